// InterruptStop: Ctrl-C and SIGTERM on the terminal while a download or an
// archiver runs.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/http_download.h"

namespace pelmora::cli {

// While one lives, SIGINT or SIGTERM is the terminal's stop: `stop` is set (as
// the window sets stopRequested when it closes) and the download is aborted, so
// a running archiver's whole process group is killed and its tree removed
// instead of the archiver (in a session of its own) running on. A second
// signal ends the program at once.
class InterruptStop {
public:
    // `downloader` may be null.
    InterruptStop(std::atomic<bool>& stop, CHttpDownload* downloader) {
        Caught().store(false);
        struct sigaction sa {};
        sa.sa_handler = [](int) { Caught().store(true); };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;  // no SA_RESTART: a blocked read returns
        ::sigaction(SIGINT, &sa, &oldInt_);
        ::sigaction(SIGTERM, &sa, &oldTerm_);
        // The handler may only set the flag; this thread does the rest.
        watcher_ = std::thread([this, &stop, downloader] {
            while (!done_.load()) {
                if (Caught().load() && !stop.load()) {
                    stop = true;
                    if (downloader) downloader->RequestAbort();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    InterruptStop(const InterruptStop&) = delete;
    InterruptStop& operator=(const InterruptStop&) = delete;
    ~InterruptStop() {
        done_ = true;
        watcher_.join();
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    bool Interrupted() const { return Caught().load(); }

private:
    // The one flag a signal handler can reach; lock-free, so safe to set there.
    static std::atomic<bool>& Caught() {
        static std::atomic<bool> caught{false};
        return caught;
    }
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

}  // namespace pelmora::cli
