// The window-independent decisions of an update session: whether a press of the
// update button starts the worker, asks first or is refused, whether a press of
// the settings button opens the settings, asks first or is refused, and whether
// a file dropped on the window is taken as the package to install.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/device_link.h"

namespace pelmora {

struct UpdateRequestState {
    bool workerRunning = false;       // workerThread is set
    bool connected = false;           // the device is open
    bool localPackageChosen = false;  // localPackagePath is not empty
    int32_t networkVersion = -1;      // -1 none, 0 check under way, else yyyymmdd
    uint32_t deviceVersion = 0;       // DataVersionNumber of the device, 0 = unknown
    bool lastUpdateIncomplete = false;  // the journal says the device's last update did not end well
};

enum class UpdateRequestAction {
    kIgnore,        // a worker already runs (a fast double click): nothing happens
    kNotConnected,  // show texts::kNotConnected with an error icon
    kAskFirst,      // ask texts::kAlreadyNewest; start only on Yes
    kStart,         // clear stopRequested and start the worker
};

// The update button's decision, in its fixed order: running worker, connection,
// then the up-to-date question (only without a local file, with a network
// version above 0 and a known device version not below it, compared unsigned).
// A device whose last update did not end well is never called up to date: its
// data version may be written while the rest of its data is not.
UpdateRequestAction DecideUpdateRequest(const UpdateRequestState& state);

struct SettingsRequestState {
    bool workerRunning = false;       // workerThread is set
    bool connected = false;           // the device is open
    int32_t settingsKind = kSettingsNotRead;
    int32_t paramVersion = 0;
    bool radarNeverDetected = false;  // a kind-3 device's radar status has bit 7 set
    Reason uncertainReason;           // UncertainInfoReason for kSettingsRestOn; empty = all read
    bool settingsReadFailed = false;  // of those reads, the settings block's failed
};

// The state of a press of the settings button from the device's information.
SettingsRequestState SettingsRequestOf(const DeviceLink& link, bool workerRunning);

enum class SettingsRequestAction {
    kIgnore,   // a worker runs: nothing happens
    kRefuse,   // show the decision's text with an error icon
    kAskFirst, // ask the decision's text; open the settings only on Yes
    kOpen,     // open the settings
};

struct SettingsDecision {
    SettingsRequestAction action = SettingsRequestAction::kIgnore;
    const char* text = "";  // the refusal or the question (UTF-8), empty otherwise
    Reason detail;          // the reason behind a refusal, when there is more to say
};

// The settings button's decision, in its fixed order: running worker,
// connection, a failed read of what the settings rest on (with the reason:
// nothing is written on an uncertain picture of the device; a failed settings
// block read says texts::kSettingsNotInitialised as an unread block does, a
// failed layout or brand read texts::kSettingsReadIncomplete),
// settings kind <= 0, paramVersion above kMaxParamVersion, then the radar
// question.
SettingsDecision DecideSettingsRequest(const SettingsRequestState& state);

// True when `path` names a package file by its extension: the text after its
// last "." (the whole path when it has no dot) equals "dpq" ignoring case.
bool IsPackageFileName(std::string_view path);

// A dropped file is taken only while no worker runs and only when it is a
// package file by name.
bool AcceptDroppedFile(std::string_view path, bool workerRunning);

// The worker's texts for a transfer that did not end in success; a front end
// that shows one in its status line keeps it there until the device is read
// again.
bool IsTransferOutcomeText(std::string_view text);

// The status line once the device is read again: the chosen package in place
// of a failed transfer's outcome, which is what lets the update button write it
// again; nothing to change otherwise.
std::optional<std::string> StatusAfterDeviceRead(std::string_view statusText, const std::string& localPackagePath,
                                                 bool connected);

}  // namespace pelmora
