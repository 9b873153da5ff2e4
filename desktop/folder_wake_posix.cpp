// FolderWake on Linux: an inotify watch on the folder and a wake-up pipe, polled
// together.
#include "desktop/folder_wake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace pelmora {
namespace {

// Only names coming and going count; writes to a file in the folder wake nobody. The two SELF
// events tell that the folder itself was deleted or moved.
constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

class InotifyWake final : public FolderWake {
public:
    explicit InotifyWake(std::string folder) : folder_(std::move(folder)) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        int wake[2] = {-1, -1};
        if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) == 0) {
            wakeRead_ = wake[0];
            wakeWrite_ = wake[1];
        }
        AddWatch();
    }
    ~InotifyWake() override {
        for (int fd : {inotify_, wakeRead_, wakeWrite_})
            if (fd >= 0) ::close(fd);
    }

    // True means "look at the folder again", whether after a change, a timeout or an interrupted
    // poll.
    bool Wait(int timeoutMs) override {
        if (stopped_) return false;
        // A folder that was missing or went away may be there now.
        if (watch_ < 0) AddWatch();
        // poll skips a negative descriptor, so with no watch this is a plain timed wait that Stop
        // can still end.
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {watch_ >= 0 ? inotify_ : -1, POLLIN, 0}};
        const int n = ::poll(fds, 2, timeoutMs);
        // The byte is never read, so the pipe stays readable.
        if (stopped_ || fds[0].revents != 0) return false;
        if (n > 0 && fds[1].revents != 0) Drain();
        return true;
    }

    void Stop() override {
        // The flag is set before the write, so a Wait woken by the byte finds it set. A Stop that
        // falls between Wait's first check and its poll still ends that poll through the pipe.
        stopped_ = true;
        const char byte = 1;
        if (wakeWrite_ >= 0) [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
    }

private:
    void AddWatch() {
        if (inotify_ >= 0) watch_ = ::inotify_add_watch(inotify_, folder_.c_str(), kEntryEvents);
    }

    void Drain() {
        alignas(inotify_event) char buffer[4096];
        // Reads until the queue is empty, so a burst of changes causes one wake-up rather than
        // several.
        for (;;) {
            const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            if (n <= 0) return;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The folder itself went: watch it again once it is back.
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    // A watch follows a moved folder to its new place, so it is removed and the
                    // next Wait adds one by path.
                    if (watch_ >= 0) ::inotify_rm_watch(inotify_, watch_);
                    watch_ = -1;
                }
                // Records vary in length, as each is followed by len bytes of name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::string folder_;
    int inotify_ = -1;
    int watch_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<FolderWake> MakeFolderWake(const std::string& folder) { return std::make_unique<InotifyWake>(folder); }

}  // namespace pelmora
