// A signal for one child process of a test. kill() with 0 or -1 would signal the
// whole process group or every process the user may signal, the test runner
// included: a pid that is not a started child's is refused (false).
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace pelmora::test {

inline bool SignalProcess(pid_t pid, int signal) { return pid > 0 && ::kill(pid, signal) == 0; }

}  // namespace pelmora::test
