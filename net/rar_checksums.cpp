#include "net/rar_checksums.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace pelmora {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A package archive holds a few entries; no header is larger than this.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxEntries = 1000000;

bool ReadAt(std::FILE* f, uint64_t offset, std::size_t n, std::vector<uint8_t>& out) {
    out.assign(n, 0);
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return false;
    return std::fread(out.data(), 1, n, f) == n;
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint32_t Le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

std::optional<std::vector<RarEntryChecksum>> ReadRar4(std::FILE* f, uint64_t size) {
    std::vector<RarEntryChecksum> out;
    uint64_t at = 7;
    std::vector<uint8_t> h;
    while (at + 7 <= size && out.size() < kMaxEntries) {
        if (!ReadAt(f, at, 7, h)) return std::nullopt;
        const uint8_t type = h[2];
        const uint32_t flags = Le16(&h[3]);
        const uint32_t headSize = Le16(&h[5]);
        if (headSize < 7) return std::nullopt;
        if (type == 0x7B) break;  // end of archive
        uint64_t addSize = 0;
        if (type == 0x74) {
            // File header: packed size, unpacked size, host, CRC-32, ...
            if (headSize < 32 || !ReadAt(f, at, headSize, h)) return std::nullopt;
            addSize = Le32(&h[7]);
            if ((flags & 0x0100) && headSize >= 40) addSize |= static_cast<uint64_t>(Le32(&h[32])) << 32;
            RarEntryChecksum c;
            c.folder = (flags & 0x00E0) == 0x00E0;
            c.hasCrc = !c.folder;
            c.continues = (flags & 0x0003) != 0;  // from the previous volume, into the next
            c.crc = Le32(&h[16]);
            out.push_back(c);
        } else if (flags & 0x8000) {
            if (!ReadAt(f, at, 11, h)) return std::nullopt;
            addSize = Le32(&h[7]);
        }
        at += headSize + addSize;
    }
    return out;
}

// RAR 5's variable-length integers, at most 10 bytes.
bool Vint(const std::vector<uint8_t>& b, std::size_t& at, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70 && at < b.size(); shift += 7) {
        const uint8_t byte = b[at++];
        v |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

std::optional<std::vector<RarEntryChecksum>> ReadRar5(std::FILE* f, uint64_t size) {
    std::vector<RarEntryChecksum> out;
    uint64_t at = 8;
    std::vector<uint8_t> h;
    while (at + 5 <= size && out.size() < kMaxEntries) {
        // CRC-32, then the header's size as a vint of up to 3 bytes here.
        if (!ReadAt(f, at, static_cast<std::size_t>(std::min<uint64_t>(size - at, 7)), h)) return std::nullopt;
        std::size_t p = 4;
        uint64_t headSize = 0;
        if (!Vint(h, p, headSize) || headSize == 0 || headSize > kMaxHeaderBytes) return std::nullopt;
        const uint64_t bodyAt = at + p;
        if (bodyAt + headSize > size || !ReadAt(f, bodyAt, static_cast<std::size_t>(headSize), h)) return std::nullopt;
        p = 0;
        uint64_t type = 0, flags = 0, extraSize = 0, dataSize = 0;
        if (!Vint(h, p, type) || !Vint(h, p, flags)) return std::nullopt;
        if ((flags & 0x01) && !Vint(h, p, extraSize)) return std::nullopt;
        if ((flags & 0x02) && !Vint(h, p, dataSize)) return std::nullopt;
        if (type == 5) break;  // end of archive
        if (type == 4) return std::nullopt;  // encrypted headers: nothing to read here
        if (type == 2) {
            uint64_t fileFlags = 0, unpacked = 0, attributes = 0;
            if (!Vint(h, p, fileFlags) || !Vint(h, p, unpacked) || !Vint(h, p, attributes)) return std::nullopt;
            if (fileFlags & 0x02) p += 4;  // modification time
            RarEntryChecksum c;
            c.folder = (fileFlags & 0x01) != 0;
            c.hasCrc = (fileFlags & 0x04) != 0;
            c.continues = (flags & 0x18) != 0;  // from the previous volume, into the next
            if (c.hasCrc) {
                if (p + 4 > h.size()) return std::nullopt;
                c.crc = Le32(&h[p]);
            }
            out.push_back(c);
        }
        at = bodyAt + headSize + dataSize;
    }
    return out;
}

}  // namespace

std::optional<std::vector<RarEntryChecksum>> ReadRarChecksums(const std::string& path) {
    const File f(std::fopen(path.c_str(), "rb"));
    if (!f) return std::nullopt;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return std::nullopt;
    const long end = std::ftell(f.get());
    if (end < 0) return std::nullopt;
    const auto size = static_cast<uint64_t>(end);
    std::vector<uint8_t> marker;
    if (!ReadAt(f.get(), 0, 8, marker)) return std::nullopt;
    if (std::memcmp(marker.data(), "Rar!\x1a\x07\x00", 7) == 0) return ReadRar4(f.get(), size);
    if (std::memcmp(marker.data(), "Rar!\x1a\x07\x01\x00", 8) == 0) return ReadRar5(f.get(), size);
    return std::nullopt;
}

}  // namespace pelmora
