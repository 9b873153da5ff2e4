// InterruptStop: Ctrl-C and SIGTERM on the terminal while a download or the
// unpacking runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/http_download.h"

namespace pelmora::cli {

// Routes SIGINT and SIGTERM (on Windows the console's Ctrl-C and Ctrl-Break) to
// `*caught` until RestoreStopHandlers; a second one ends the program at once.
// One InterruptStop at a time (interrupt_stop_<platform>.cpp).
void InstallStopHandlers(std::atomic<bool>* caught);
void RestoreStopHandlers();

// The other way to take them, for a watcher thread of its own: from
// BlockStopSignals on (called before any thread starts) SIGINT and SIGTERM (the
// console's Ctrl-C and Ctrl-Break) are held for WaitForStopSignal, which is true
// when one came within timeoutMs.
// WakeStopWaiter makes the wait of `waiter` (the thread in WaitForStopSignal,
// or its next wait) return false at once, so a watcher ends with the work
// instead of at the end of its timeout.
void BlockStopSignals();
bool WaitForStopSignal(int timeoutMs);
void WakeStopWaiter(std::thread& waiter);

// While one lives, SIGINT or SIGTERM is the terminal's stop: `stop` is set (as
// the window sets stopRequested when it closes) and the download is aborted;
// the unpacking reads `stop` between blocks and removes its tree (on Windows the
// archiver's job is ended). A second signal ends the program at once.
class InterruptStop {
public:
    // `downloader` may be null.
    InterruptStop(std::atomic<bool>& stop, CHttpDownload* downloader) {
        Caught().store(false);
        InstallStopHandlers(&Caught());
        // The handler may only set the flag; this thread does the rest.
        watcher_ = std::thread([this, &stop, downloader] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!done_) {
                if (Caught().load() && !stop.load()) {
                    stop = true;
                    if (downloader) downloader->RequestAbort();
                }
                doneChanged_.wait_for(lock, std::chrono::milliseconds(20));
            }
        });
    }
    InterruptStop(const InterruptStop&) = delete;
    InterruptStop& operator=(const InterruptStop&) = delete;
    ~InterruptStop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        doneChanged_.notify_all();  // the program ends with its work, not a poll later
        watcher_.join();
        RestoreStopHandlers();
    }
    bool Interrupted() const { return Caught().load(); }

private:
    // The one flag a signal handler can reach; lock-free, so safe to set there.
    static std::atomic<bool>& Caught() {
        static std::atomic<bool> caught{false};
        return caught;
    }
    std::mutex mutex_;
    std::condition_variable doneChanged_;
    bool done_ = false;  // under mutex_
    std::thread watcher_;
};

}  // namespace pelmora::cli
