#include "session/update_request.h"

namespace pelmora {

UpdateRequestAction DecideUpdateRequest(const UpdateRequestState& state) {
    if (state.workerRunning) return UpdateRequestAction::kIgnore;
    if (!state.connected) return UpdateRequestAction::kNotConnected;
    if (!state.localPackageChosen && state.networkVersion > 0 && state.deviceVersion != 0 &&
        state.deviceVersion >= static_cast<uint32_t>(state.networkVersion))
        return UpdateRequestAction::kAskFirst;
    return UpdateRequestAction::kStart;
}

bool IsPackageFileName(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
    constexpr std::string_view kExtension = "dpq";
    if (extension.size() != kExtension.size()) return false;
    for (std::size_t i = 0; i < extension.size(); ++i) {
        char c = extension[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kExtension[i]) return false;
    }
    return true;
}

bool AcceptDroppedFile(std::string_view path, bool workerRunning) {
    return !workerRunning && IsPackageFileName(path);
}

}  // namespace pelmora
