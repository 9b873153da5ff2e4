// The removable-drive form of the device does not exist for a page: a browser
// sees no drives, and WebHID only shows the device once it is a HID device.
#include "device/companion_drive.h"

namespace pelmora {

int FindCompanionDrive(const BuildConfig& /*config*/, const std::string& /*root*/) { return 0; }

}  // namespace pelmora
