// desktop_peer: the other process of the desktop tests.
//   desktop_peer lock FOLDER NAME             ends 0 when it took the lock, 1 busy, 2 failed
//   desktop_peer hold FOLDER NAME READY       takes the lock, writes READY, and holds it
//                                             until it is ended (at most a minute)
//   desktop_peer raise FOLDER PACKAGE CLASS... asks the classes as a later start does
//                                             ("-": no package); ends 10 + the index of
//                                             the class that answered, 3 when none did
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/instance_lock.h"
#include "desktop/raise_channel.h"
#include "tests/desktop/peer_process.h"

namespace {

int Lock(const std::string& folder, const std::string& name, const std::string* ready) {
    auto lock = pelmora::MakeInstanceLock(folder, name);
    switch (lock->TryLock(nullptr)) {
    case pelmora::InstanceLockState::kTaken: break;
    case pelmora::InstanceLockState::kBusy: return pelmora::test::kPeerBusy;
    case pelmora::InstanceLockState::kFailed: return pelmora::test::kPeerFailed;
    }
    if (!ready) return pelmora::test::kPeerTaken;
    std::ofstream(std::filesystem::path(std::u8string(ready->begin(), ready->end()))) << "held\n";
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return pelmora::test::kPeerTaken;
}

int Raise(const std::string& folder, const std::string& package, const std::vector<std::string>& classes) {
    const std::string answered =
        pelmora::RaiseRunningWindow(folder, classes, package == "-" ? std::string() : package, 2000);
    for (std::size_t i = 0; i < classes.size(); ++i)
        if (classes[i] == answered) return pelmora::test::kPeerAnswered + static_cast<int>(i);
    return pelmora::test::kPeerNoneAnswered;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = pelmora::test::ProgramArguments(argc, argv);
    if (args.size() == 3 && args[0] == "lock") return Lock(args[1], args[2], nullptr);
    if (args.size() == 4 && args[0] == "hold") return Lock(args[1], args[2], &args[3]);
    if (args.size() >= 4 && args[0] == "raise")
        return Raise(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    return pelmora::test::kPeerUsage;
}
