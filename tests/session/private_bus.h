// PrivateBus: a dbus-daemon of the test's own (a socket in a temporary folder,
// no service activation) with python3-dbusmock services on it, so the desktop
// services the program talks to — logind, the notification daemon — are real
// D-Bus peers without touching the machine's buses. The test points
// DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS at Address().
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/signal_process.h"
#include "tests/temp_folder.h"

// Starts child processes with posix_spawn and keeps the pids of those that go on running, so that
// the destructor can end them. Start comes first: it writes the configuration, starts the daemon
// and reads the address that StartMock and WaitForName then hand to their own children. A child
// gets a copy of this process's environment with some entries replaced, so the test's own
// variables stay as they are. Failures come back as false, with a text for the caller.
extern char** environ;

namespace pelmora::test {

class PrivateBus {
public:
    PrivateBus() = default;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() {
        // Last started, first stopped: the mocks go before the daemon they are connected to. The
        // temporary folder is a member and so outlives this loop.
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) Stop(*it);
    }

    // Starts the daemon; false (and `error`) when it cannot.
    bool Start(std::string* error) {
        if (tempFolder_.Path().empty()) return Fail(error, "cannot make the bus folder");
        folder_ = tempFolder_.Path();
        const std::string config = folder_ + "/bus.conf";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the daemon reads it.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << folder_
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        std::string output;
        // One line is enough. The daemon keeps running after it has printed its address, so
        // waiting for end of file would only run into the poll bound.
        const pid_t pid = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                                 "--print-address=1"},
                                {}, &output, 1);
        if (pid <= 0) return Fail(error, "cannot start dbus-daemon");
        // Recorded before the output is checked, so that the destructor also stops a daemon that
        // printed no address.
        children_.push_back(pid);
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
        if (output.empty()) return Fail(error, "dbus-daemon printed no address");
        address_ = output;
        return true;
    }

    // Empty until Start has succeeded. The reference is good for as long as this object lives.
    const std::string& Address() const { return address_; }
    const std::string& Folder() const { return folder_; }

    // Starts python3-dbusmock's `templateName` on this bus, as a system service
    // or a session one, logging the calls it gets to `logPath` (when given), and
    // waits until it owns `busName`.
    bool StartMock(const std::string& templateName, const std::string& busName, bool system, std::string* error,
                   const std::string& logPath = std::string()) {
        std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock", system ? "--system" : "--session",
                                         "--template", templateName};
        if (!logPath.empty()) args.insert(args.end(), {"-l", logPath});
        // Both variables name this bus, so the mock lands here whether it was given --system or
        // --session.
        const pid_t pid = Spawn(args, {{"DBUS_SYSTEM_BUS_ADDRESS", address_}, {"DBUS_SESSION_BUS_ADDRESS", address_}},
                                nullptr, 0);
        if (pid <= 0) return Fail(error, "cannot start python3-dbusmock");
        children_.push_back(pid);
        return WaitForName(busName, error);
    }

    // True once `busName` has an owner; a generous bound, for loaded machines.
    bool WaitForName(const std::string& busName, std::string* error, int boundMs = 60000) {
        // The bound is checked between queries, so the call can outlast it by the time one
        // dbus-send takes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (std::chrono::steady_clock::now() < end) {
            std::string output;
            const pid_t pid = Spawn({"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply",
                                     "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.NameHasOwner", "string:" + busName},
                                    {}, &output, 0);
            if (pid > 0) {
                int status = 0;
                ::waitpid(pid, &status, 0);
                // The exit status is not looked at: an error and a "false" both lead to another
                // query 100 ms later.
                if (output.find("boolean true") != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return Fail(error, busName + " did not appear on the bus");
    }

private:
    // Returns false so that a caller can report and leave in one statement; a null `error` is
    // allowed.
    static bool Fail(std::string* error, const std::string& text) {
        if (error) *error = text;
        return false;
    }

    // Runs `args` with extra environment variables. With `output`, its standard
    // output is read until end of file, or only up to `lines` lines (a program
    // that goes on running).
    static pid_t Spawn(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& extraEnv, std::string* output,
                       int lines) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            // The "=" keeps longer names apart: for a variable A, the entry "AB=1" does not start
            // with "A=" and is kept.
            for (const auto& [name, value] : extraEnv) replaced = replaced || entry.rfind(name + "=", 0) == 0;
            if (!replaced) env.push_back(entry);
        }
        for (const auto& [name, value] : extraEnv) env.push_back(name + "=" + value);
        // These arrays point into the strings of args and env, which must not change until
        // posix_spawn has returned. Both end with a null pointer, as the call requires.
        std::vector<char*> argv, envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        int pipeFds[2] = {-1, -1};
        // O_CLOEXEC closes both pipe ends in the child; the copy that adddup2 makes at descriptor
        // 1 does not carry the flag and stays open.
        if (output && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (output) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its write end, or the read below would not see end of file even
        // after the child has exited.
        if (output) ::close(pipeFds[1]);
        if (rc != 0) {
            if (output) ::close(pipeFds[0]);
            return -1;
        }
        if (output) {
            int seen = 0;
            char buffer[512];
            pollfd p{pipeFds[0], POLLIN, 0};
            // The 30 seconds bound each wait, not the whole output. A hang-up also wakes poll;
            // read then returns 0 and ends the loop.
            while ((lines == 0 || seen < lines) && ::poll(&p, 1, 30000) > 0) {
                const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
                if (n <= 0) break;
                output->append(buffer, static_cast<std::size_t>(n));
                for (ssize_t i = 0; i < n; ++i) seen += buffer[i] == '\n';
            }
            ::close(pipeFds[0]);
        }
        return pid;
    }

    // After SIGTERM the child gets 100 checks 50 ms apart, about five seconds, before SIGKILL. The
    // waitpid calls also collect it, so that it does not stay behind as a zombie.
    static void Stop(pid_t pid) {
        if (!test::SignalProcess(pid, SIGTERM)) return;
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        test::SignalProcess(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }

    TempFolder tempFolder_{"pelmora-bus-"};
    std::string folder_;
    std::string address_;
    // In start order. The dbus-send children are not listed, since WaitForName collects them
    // itself.
    std::vector<pid_t> children_;
};

}  // namespace pelmora::test
