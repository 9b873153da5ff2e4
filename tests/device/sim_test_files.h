// What the device tests make in a sim folder besides emulated devices, on each
// system (sim_test_files_<platform>.cpp): entries that are not a working device,
// and a relay that drops the link at a chosen moment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pelmora::test {

// An entry named `deviceFileName` in the sim folder that is not an emulated
// device: listening but never answering, or stale (nobody listening).
class FakeSimEntry {
public:
    FakeSimEntry(const std::string& folder, const std::string& deviceFileName, bool listening);
    ~FakeSimEntry();
    FakeSimEntry(const FakeSimEntry&) = delete;
    FakeSimEntry& operator=(const FakeSimEntry&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Takes the user's access to the device at `serverPath` away; false where the
// system gives no such thing for the sim link (the test is then skipped).
bool MakeInaccessible(const std::string& serverPath);

// Stands between the host and an emulated device and drops the link at the one
// moment the emulator cannot pick by itself: after the host's N-th report, in
// place of the device's next reply, while the host waits for it. The host finds
// it in `folder` as the device "cutter".
class ReplyCutter {
public:
    ReplyCutter(const std::string& folder, const std::string& deviceServerPath, uint64_t cutAfterHostReports);
    ~ReplyCutter();
    ReplyCutter(const ReplyCutter&) = delete;
    ReplyCutter& operator=(const ReplyCutter&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora::test
