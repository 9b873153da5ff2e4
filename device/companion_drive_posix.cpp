// Finding the companion drive on Linux: sysfs for the removable flag and the
// vendor text, the mount table for its file systems, an ioctl to eject it.
#include <fcntl.h>
#include <linux/cdrom.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "device/companion_drive.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSystemFile = 1 << 20;  // sysfs attributes and the mount table

std::string ReadSystemFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::string();
    std::string s;
    char chunk[4096];
    while (s.size() < kMaxSystemFile && in.read(chunk, sizeof chunk).gcount() > 0)
        s.append(chunk, static_cast<std::size_t>(in.gcount()));
    return s;
}

// The mount table writes blanks, tabs, newlines and backslashes as \ooo.
std::string UnescapeMountField(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
            bool octal = true;
            int v = 0;
            for (std::size_t k = 1; octal && k <= 3; ++k) {
                if (i + k >= s.size() || s[i + k] < '0' || s[i + k] > '7') {
                    octal = false;
                } else {
                    v = v * 8 + (s[i + k] - '0');
                }
            }
            if (octal) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

struct Mount {
    std::string device;  // e.g. /dev/sdb1
    std::string dir;     // mount point as the system sees it
};

std::vector<Mount> ReadMounts(const fs::path& root) {
    std::vector<Mount> mounts;
    std::istringstream in(ReadSystemFile(root / "proc/self/mounts"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device;
        std::string dir;
        if (fields >> device >> dir) mounts.push_back({UnescapeMountField(device), UnescapeMountField(dir)});
    }
    return mounts;
}

// The disk and its partitions, as /dev names.
std::vector<std::string> NodesOf(const fs::path& blockDir, const std::string& disk) {
    std::vector<std::string> nodes = {"/dev/" + disk};
    std::error_code ec;
    for (fs::directory_iterator it(blockDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code pec;
        if (name.rfind(disk, 0) == 0 && fs::exists(it->path() / "partition", pec)) nodes.push_back("/dev/" + name);
    }
    return nodes;
}

// The marker goes down to the medium before the eject request, which would
// leave a later write nowhere to go.
void WriteMarker(const fs::path& mountDir, const std::string& marker) {
    const fs::path file = mountDir / "1.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    const std::string bytes = marker.substr(0, 7);
    [[maybe_unused]] const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ::fsync(fd);
    ::close(fd);
}

// CD-ROM style eject first, then the SCSI START STOP UNIT that USB drives take.
void RequestEject(const fs::path& node) {
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    if (::ioctl(fd, CDROMEJECT) != 0) {
        auto scsi = [fd](unsigned char op, unsigned char arg4) {
            unsigned char cdb[6] = {op, 0, 0, 0, arg4, 0};
            unsigned char sense[32] = {};
            sg_io_hdr_t io{};
            io.interface_id = 'S';
            io.cmd_len = sizeof cdb;
            io.cmdp = cdb;
            io.dxfer_direction = SG_DXFER_NONE;
            io.mx_sb_len = sizeof sense;
            io.sbp = sense;
            io.timeout = 10000;
            return ::ioctl(fd, SG_IO, &io) == 0;
        };
        if (scsi(0x1E, 0)) scsi(0x1B, 0x02);  // allow removal, then stop and eject
    }
    ::close(fd);
}

}  // namespace

int FindCompanionDrive(const BuildConfig& config, const std::string& rootText) {
    const fs::path root = rootText.empty() ? fs::path("/") : fs::path(rootText);
    const fs::path blockDir = root / "sys/block";
    std::vector<std::string> disks;
    std::error_code ec;
    for (fs::directory_iterator it(blockDir, ec), end; !ec && it != end; it.increment(ec))
        disks.push_back(it->path().filename().string());
    std::sort(disks.begin(), disks.end());

    const std::vector<Mount> mounts = ReadMounts(root);
    int found = 0;
    for (const std::string& disk : disks) {
        const fs::path dir = blockDir / disk;
        if (TrimDescriptorText(ReadSystemFile(dir / "removable")) != "1") continue;  // never touched otherwise
        std::string field = ReadSystemFile(dir / "device/vendor");
        if (!field.empty() && field.back() == '\n') field.pop_back();  // sysfs ends its attributes so
        const std::string vendor = DecodeDescriptorText(field);
        if (!IsCompanionVendor(config, vendor)) continue;
        found = 1;
        for (const std::string& node : NodesOf(dir, disk))
            for (const Mount& m : mounts)
                if (m.device == node) WriteMarker(root / fs::path(m.dir).relative_path(), config.markerText);
        RequestEject(root / fs::path("/dev/" + disk).relative_path());
    }
    return found;
}

}  // namespace pelmora
