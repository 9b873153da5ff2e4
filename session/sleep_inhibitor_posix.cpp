// The sleep inhibitor on Linux: logind's, over sd-bus. Inhibit returns a file
// descriptor, and the lock lasts exactly as long as that descriptor stays open.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

#include "session/sleep_inhibitor.h"

namespace pelmora {
namespace {

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

std::string ErrnoText(const char* what, int negErrno) { return std::string(what) + ": " + std::strerror(-negErrno); }

class LogindSleepInhibitor final : public SleepInhibitor {
public:
    ~LogindSleepInhibitor() override { Release(); }

    bool Take(std::string* why) override {
        if (fd_ >= 0) return true;
        std::string problem;
        fd_ = Inhibit(&problem);
        if (fd_ < 0 && why) *why = problem;
        return fd_ >= 0;
    }

    void Release() override {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
    }

    bool Held() const override { return fd_ >= 0; }

private:
    // The lock's descriptor (ours, close-on-exec), or -1 with `problem` set.
    static int Inhibit(std::string* problem) {
        sd_bus* rawBus = nullptr;
        int r = sd_bus_open_system(&rawBus);
        if (r < 0) {
            *problem = ErrnoText("no system bus", r);
            return -1;
        }
        std::unique_ptr<sd_bus, BusUnref> bus(rawBus);

        sd_bus_message* rawCall = nullptr;
        r = sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "Inhibit");
        std::unique_ptr<sd_bus_message, MessageUnref> call(rawCall);
        if (r >= 0) r = sd_bus_message_append(call.get(), "ssss", kSleepLockWhat, kSleepLockWho, kSleepLockWhy,
                                              kSleepLockMode);
        if (r < 0) {
            *problem = ErrnoText("cannot build the logind call", r);
            return -1;
        }

        // SD_BUS_ERROR_NULL spelled as C++ (the macro is a C compound literal).
        sd_bus_error error{nullptr, nullptr, 0};
        sd_bus_message* rawReply = nullptr;
        r = sd_bus_call(bus.get(), call.get(), uint64_t{kSleepLockCallTimeoutMs} * 1000, &error, &rawReply);
        std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
        if (r < 0) {
            *problem = std::string("logind refused or is not there: ") +
                       (error.message ? error.message : std::strerror(-r));
            sd_bus_error_free(&error);
            return -1;
        }
        sd_bus_error_free(&error);

        int fd = -1;
        r = sd_bus_message_read(reply.get(), "h", &fd);
        if (r < 0 || fd < 0) {
            *problem = "logind's answer carries no lock";
            return -1;
        }
        // The reply owns its descriptor and closes it with the message.
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (own < 0) *problem = "cannot keep the lock's descriptor";
        return own;
    }

    int fd_ = -1;
};

}  // namespace

std::unique_ptr<SleepInhibitor> MakeSleepInhibitor() { return std::make_unique<LogindSleepInhibitor>(); }

}  // namespace pelmora
