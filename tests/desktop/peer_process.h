// PeerProcess: the desktop tests' second process, desktop_peer beside the test
// program, so that the lock and the raise channel meet another process as they
// do in use (peer_process_<platform>.cpp start and end it).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pelmora::test {

// What desktop_peer answers with.
inline constexpr int kPeerTaken = 0;
inline constexpr int kPeerBusy = 1;
inline constexpr int kPeerFailed = 2;
inline constexpr int kPeerNoneAnswered = 3;
inline constexpr int kPeerUsage = 4;
// `raise` ends with kPeerAnswered + the index of the class that answered.
inline constexpr int kPeerAnswered = 10;

class PeerProcess {
public:
    // Starts desktop_peer with `args`.
    explicit PeerProcess(const std::vector<std::string>& args);
    ~PeerProcess();  // ends it abruptly when it still runs
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool Started() const;
    // Why it did not start; empty when it did.
    const std::string& Why() const;
    // Its exit code; -1 when it has not ended within timeoutMs.
    int Wait(int timeoutMs);
    // Ends it abruptly (as a crash would) and waits for its end.
    void Kill();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The program's arguments after its name, as UTF-8 (Windows passes main() the
// ANSI code page's).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Waits until `path` exists (at most timeoutMs); true when it does.
bool WaitForFile(const std::string& path, int timeoutMs);

}  // namespace pelmora::test
