// A page reaches no sim folder: its devices come through WebHID only (tests put
// a WebHID stand-in bridged to the emulator in the browser instead).
#include "device/hid_backends.h"

namespace pelmora {

std::vector<HidInterfaceInfo> EnumerateSimLinkInterfaces(const std::string& /*simDir*/) { return {}; }

std::unique_ptr<HidTransport> OpenSimLinkTransport(const HidInterfaceInfo& info, Reason* error) {
    if (error) *error = R(ReasonCode::kSimNotInBrowser, {info.openPath});
    return nullptr;
}

}  // namespace pelmora
