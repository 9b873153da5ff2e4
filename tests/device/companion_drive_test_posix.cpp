// The device's removable-drive form, found in a fake system tree: which drives
// are marked, and that every drive is examined.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/build_config.h"
#include "device/companion_drive.h"
#include "tests/device/sim_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// Builds, under a root folder, the block-device entries and the mount table that the scan is
// pointed at, and reads back the marker files it leaves.
class FakeSystem {
public:
    explicit FakeSystem(const std::string& root) : root_(root) {}
    // A block device; `mountDir` empty = not mounted; a partition 1 carries the mount.
    void AddDisk(const std::string& name, bool removable, const std::string& vendor, const std::string& mountDir) {
        const fs::path dir = root_ / "sys/block" / name;
        fs::create_directories(dir / "device");
        Write(dir / "removable", removable ? "1\n" : "0\n");
        Write(dir / "device/vendor", vendor + "\n");
        // An unmounted disk gets neither a partition nor a mount line, only its removable flag and
        // vendor.
        if (mountDir.empty()) return;
        fs::create_directories(dir / (name + "1"));
        Write(dir / (name + "1") / "partition", "1\n");
        // The leading slash has to go: joining an absolute path would drop the root and reach into
        // the real system.
        fs::create_directories(root_ / fs::path(mountDir).relative_path());
        mounts_ += "/dev/" + name + "1 " + Escape(mountDir) + " vfat rw,nosuid 0 0\n";
        fs::create_directories(root_ / "proc/self");
        // The table is written anew each time from all the mounts so far, so disks added earlier
        // stay listed.
        Write(root_ / "proc/self/mounts", "proc /proc proc rw 0 0\n" + mounts_);
    }
    std::string Marker(const std::string& mountDir) const {
        // A missing file reads as empty text, so an empty result means that no marker was written.
        std::ifstream in(root_ / fs::path(mountDir).relative_path() / "1.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    // The parent folder must exist already; a failed open is not reported.
    static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string Escape(const std::string& s) {
        std::string out;
        // Mount table fields are separated by blanks, so one inside a path is written as octal
        // 040: "RADAR ONE" becomes "RADAR\040ONE".
        for (char c : s) out += c == ' ' ? std::string("\\040") : std::string(1, c);
        return out;
    }
    fs::path root_;
    std::string mounts_;
};

TEST(FindCompanionDrive, MarksEveryMatchingRemovableDrive) {
    const BuildConfig config = BrandedBuildConfig();
    test::TempFolder root;
    FakeSystem sys(root.Path());
    sys.AddDisk("sdb", true, "QORVATG ", "/media/user/RADAR ONE");
    sys.AddDisk("sdc", false, "qorvatg", "/media/user/fixed");  // not removable: left alone
    sys.AddDisk("sdd", true, "716f72766174672020", "/media/user/radar2");
    sys.AddDisk("sde", true, "Kingston", "/media/user/stick");
    sys.AddDisk("sdf", true, "qorvatg", "");  // matching but not mounted: still found
    // A node that takes neither eject request (a file here): both are tried,
    // and the node is only asked, never written.
    fs::create_directories(fs::path(root.Path()) / "dev");
    const fs::path node = fs::path(root.Path()) / "dev/sdb";
    std::ofstream(node, std::ios::binary) << "disk";

    EXPECT_EQ(FindCompanionDrive(config, root.Path()), 1);
    EXPECT_EQ(fs::file_size(node), 4u);
    EXPECT_EQ(sys.Marker("/media/user/RADAR ONE"), config.markerText);
    EXPECT_EQ(config.markerText.size(), 7u);
    EXPECT_EQ(sys.Marker("/media/user/radar2"), config.markerText);
    EXPECT_EQ(sys.Marker("/media/user/fixed"), "");
    EXPECT_EQ(sys.Marker("/media/user/stick"), "");
}

TEST(FindCompanionDrive, NothingToFind) {
    const BuildConfig config = BrandedBuildConfig();
    test::TempFolder root;
    // The root is still empty here, and a missing tree counts as nothing found.
    EXPECT_EQ(FindCompanionDrive(config, root.Path()), 0) << "no sys tree at all";
    FakeSystem sys(root.Path());
    sys.AddDisk("sdb", true, "Generic", "/media/user/x");
    EXPECT_EQ(FindCompanionDrive(config, root.Path()), 0);
}

}  // namespace
}  // namespace pelmora
