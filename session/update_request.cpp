/*
 * Decides what a button press, a dropped file or a fresh device read should lead to, without
 * carrying any of it out. Each decision works on the values passed in and returns an action or a
 * text for the caller to act on. For the settings button, SettingsRequestOf first takes a snapshot
 * of the device's information and DecideSettingsRequest then judges it. The checks run in order
 * and the first that applies wins, so moving one changes which message the owner sees.
 */
#include "session/update_request.h"

#include "device/device_settings.h"
#include "session/update_texts.h"

namespace pelmora {

UpdateRequestAction DecideUpdateRequest(const UpdateRequestState& state) {
    if (state.workerRunning) return UpdateRequestAction::kIgnore;
    if (!state.connected) return UpdateRequestAction::kNotConnected;
    // Without the test above 0, a check still under way (0) would count as not newer than any
    // known device version. With network version 20260301, a device at 20260301 asks first and one
    // at 20260215 starts at once.
    if (!state.localPackageChosen && !state.lastUpdateIncomplete && state.networkVersion > 0 &&
        state.deviceVersion != 0 &&
        state.deviceVersion >= static_cast<uint32_t>(state.networkVersion))
        return UpdateRequestAction::kAskFirst;
    return UpdateRequestAction::kStart;
}

SettingsRequestState SettingsRequestOf(const DeviceLink& link, bool workerRunning) {
    const DeviceInfo& info = link.info;
    SettingsRequestState state;
    state.workerRunning = workerRunning;
    state.connected = link.IsConnected();
    state.settingsKind = info.settingsKind;
    state.paramVersion = info.paramVersion;
    // The status byte is looked at for kinds above 2 alone; for others the flag stays false and no
    // radar question is asked.
    state.radarNeverDetected = info.settingsKind > 2 && (info.settings.block[settings::kK3RadarStatus] & 0x80) != 0;
    state.uncertainReason = UncertainInfoReason(info, kSettingsRestOn);
    state.settingsReadFailed = (info.failedReads & kReadSettings) != 0;
    return state;
}

SettingsDecision DecideSettingsRequest(const SettingsRequestState& state) {
    using A = SettingsRequestAction;
    if (state.workerRunning) return {A::kIgnore, "", {}};
    if (!state.connected) return {A::kRefuse, texts::kNotConnected, {}};
    // Comes before the settings kind, so that a failed read is refused with its reason attached
    // rather than with the bare text below.
    if (!state.uncertainReason.empty())
        return {A::kRefuse, state.settingsReadFailed ? texts::kSettingsNotInitialised : texts::kSettingsReadIncomplete,
                state.uncertainReason};
    if (state.settingsKind <= 0) return {A::kRefuse, texts::kSettingsNotInitialised, {}};
    if (state.paramVersion > kMaxParamVersion) return {A::kRefuse, texts::kNeedNewerTool, {}};
    if (state.radarNeverDetected) return {A::kAskFirst, texts::kRadarNeverConnected, {}};
    return {A::kOpen, "", {}};
}

bool IsPackageFileName(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    // "a.b.DPQ" gives "DPQ" and passes; "x.dpq/readme" gives "dpq/readme" and fails on length.
    const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
    constexpr std::string_view kExtension = "dpq";
    if (extension.size() != kExtension.size()) return false;
    for (std::size_t i = 0; i < extension.size(); ++i) {
        char c = extension[i];
        // Folds ASCII letters by hand, so the result does not depend on the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kExtension[i]) return false;
    }
    return true;
}

bool AcceptDroppedFile(std::string_view path, bool workerRunning) {
    return !workerRunning && IsPackageFileName(path);
}

// Compares whole texts, so a status line with anything added to one of these no longer matches.
bool IsTransferOutcomeText(std::string_view text) {
    return text == texts::kTransferFailed || text == texts::kNoSoundSet || text == texts::kTooLarge;
}

std::optional<std::string> StatusAfterDeviceRead(std::string_view statusText, const std::string& localPackagePath,
                                                 bool connected) {
    // nullopt tells the caller to leave the status line alone.
    if (!connected || localPackagePath.empty() || !IsTransferOutcomeText(statusText)) return std::nullopt;
    return localPackagePath;
}

}  // namespace pelmora
