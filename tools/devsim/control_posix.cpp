#include <pthread.h>
#include <signal.h>

#include "tools/devsim/control.h"

namespace pelmora::devsim {
namespace {

sigset_t ControlSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

}  // namespace

// The servers' threads inherit the mask, so sigwait on this thread takes them all.
void PrepareControl() {
    const sigset_t signals = ControlSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

ControlRequest WaitForControl() {
    const sigset_t signals = ControlSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        return signal == SIGUSR1 ? ControlRequest::kDump : ControlRequest::kStop;
    }
}


}  // namespace pelmora::devsim
