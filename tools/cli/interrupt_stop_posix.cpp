#include <pthread.h>
#include <signal.h>

#include "tools/cli/interrupt_stop.h"

namespace pelmora::cli {
namespace {

std::atomic<bool>* g_caught = nullptr;  // read by the handler only while installed
struct sigaction g_oldInt {};
struct sigaction g_oldTerm {};

// The watcher's wake: a signal whose default is to be ignored, sent to the
// watcher thread alone, which holds it blocked, so it waits for the next
// sigtimedwait if it comes early.
constexpr int kWakeSignal = SIGURG;

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, kWakeSignal);
    return set;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForStopSignal(int timeoutMs) {
    const sigset_t set = StopSignals();
    const timespec wait{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000 * 1000};
    const int caught = sigtimedwait(&set, nullptr, &wait);
    return caught >= 0 && caught != kWakeSignal;
}

void WakeStopWaiter(std::thread& waiter) { pthread_kill(waiter.native_handle(), kWakeSignal); }

void InstallStopHandlers(std::atomic<bool>* caught) {
    g_caught = caught;
    struct sigaction sa {};
    sa.sa_handler = [](int) {
        if (g_caught) g_caught->store(true);
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;  // no SA_RESTART: a blocked read returns
    ::sigaction(SIGINT, &sa, &g_oldInt);
    ::sigaction(SIGTERM, &sa, &g_oldTerm);
}

void RestoreStopHandlers() {
    ::sigaction(SIGINT, &g_oldInt, nullptr);
    ::sigaction(SIGTERM, &g_oldTerm, nullptr);
}

}  // namespace pelmora::cli
