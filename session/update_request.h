// The window-independent decisions of an update session: whether a press of the
// update button starts the worker, asks first or is refused, and whether a file
// dropped on the window is taken as the package to install.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelmora {

struct UpdateRequestState {
    bool workerRunning = false;       // workerThread is set
    bool connected = false;           // the device is open
    bool localPackageChosen = false;  // localPackagePath is not empty
    int32_t networkVersion = -1;      // -1 none, 0 check under way, else yyyymmdd
    uint32_t deviceVersion = 0;       // DataVersionNumber of the device, 0 = unknown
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
UpdateRequestAction DecideUpdateRequest(const UpdateRequestState& state);

// True when `path` names a package file by its extension: the text after its
// last "." (the whole path when it has no dot) equals "dpq" ignoring case.
bool IsPackageFileName(std::string_view path);

// A dropped file is taken only while no worker runs and only when it is a
// package file by name.
bool AcceptDroppedFile(std::string_view path, bool workerRunning);

}  // namespace pelmora
