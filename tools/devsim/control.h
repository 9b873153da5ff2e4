// How pelmora-devsim is told to dump the devices' memory or to stop: signals on
// POSIX systems (SIGUSR1 dumps; SIGINT, SIGTERM stop), on Windows the console's
// Ctrl-C, Ctrl-Break or close, and the lines "dump" and "stop" on its input.
#pragma once

#include <string>
#include <vector>

namespace pelmora::devsim {

enum class ControlRequest { kDump, kStop };

// Call first, before any thread starts: the requests then reach only the thread
// that waits for them.
void PrepareControl();

// Blocks until the next request.
ControlRequest WaitForControl();

}  // namespace pelmora::devsim
