// FolderWake: lets the sim folder watch sleep until the folder's entries change
// (an emulated device's socket or marker file appearing or going), with its
// looks at the folder as the backstop: inotify on Linux, a change notification
// on Windows. A folder that is missing is watched once it is there.
#pragma once

#include <memory>
#include <string>

namespace pelmora {

class FolderWake {
public:
    virtual ~FolderWake() = default;
    // Waits at most timeoutMs for a change of the folder's entries. False once
    // Stop was called (then at once, every time).
    virtual bool Wait(int timeoutMs) = 0;
    // Ends the current and every later Wait; any thread may call it.
    virtual void Stop() = 0;
};

std::unique_ptr<FolderWake> MakeFolderWake(const std::string& folder);

}  // namespace pelmora
