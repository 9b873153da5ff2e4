// Tiny writers of "stored" (uncompressed) zip, RAR 4 and RAR 5 archives for
// tests. They can write what real archivers refuse to make: entries with "..",
// absolute names, symbolic links and entries flagged as encrypted. There is no
// RAR writer in Debian, so every rar fixture comes from here.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace pelmora::test {

struct ArchiveEntry {
    enum Kind { kFile, kFolder, kSymlink };
    std::string name;  // stored as given, with "/" between folders
    std::string data;  // file contents, or the link target
    Kind kind = kFile;
    bool encrypted = false;  // only the flag is set: the data stays plain
    bool continues = false;  // RAR: flagged as going on in the next volume (its first part)
};

namespace detail {

inline void Put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

inline void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, (v >> 16) & 0xFFFF);
}

inline uint32_t Crc32(const std::string& s) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline uint32_t UnixMode(const ArchiveEntry& e) {
    switch (e.kind) {
    case ArchiveEntry::kFolder: return 0040755;
    case ArchiveEntry::kSymlink: return 0120777;
    case ArchiveEntry::kFile: break;
    }
    return 0100644;
}

constexpr uint32_t kDosTime = 0;                    // 00:00:00
constexpr uint32_t kDosDate = (44u << 9) | (1u << 5) | 1u;  // 2024-01-01

}  // namespace detail

// A zip archive with every entry stored, made on a Unix host (so that the
// mode bits, links included, are honoured).
inline std::string MakeStoredZip(const std::vector<ArchiveEntry>& entries) {
    using namespace detail;
    std::string out;
    std::string central;
    for (const ArchiveEntry& e : entries) {
        const std::string name = e.kind == ArchiveEntry::kFolder && (e.name.empty() || e.name.back() != '/')
                                     ? e.name + "/"
                                     : e.name;
        const std::string& data = e.kind == ArchiveEntry::kFolder ? std::string() : e.data;
        const uint32_t crc = Crc32(data);
        const uint32_t flags = e.encrypted ? 1u : 0u;
        const auto offset = static_cast<uint32_t>(out.size());

        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, flags);
        Put16(out, 0);
        Put16(out, kDosTime);
        Put16(out, kDosDate);
        Put32(out, crc);
        Put32(out, static_cast<uint32_t>(data.size()));
        Put32(out, static_cast<uint32_t>(data.size()));
        Put16(out, static_cast<uint32_t>(name.size()));
        Put16(out, 0);
        out += name;
        out += data;

        Put32(central, 0x02014b50);
        Put16(central, (3u << 8) | 20u);
        Put16(central, 20);
        Put16(central, flags);
        Put16(central, 0);
        Put16(central, kDosTime);
        Put16(central, kDosDate);
        Put32(central, crc);
        Put32(central, static_cast<uint32_t>(data.size()));
        Put32(central, static_cast<uint32_t>(data.size()));
        Put16(central, static_cast<uint32_t>(name.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, (UnixMode(e) << 16) | (e.kind == ArchiveEntry::kFolder ? 0x10u : 0u));
        Put32(central, offset);
        central += name;
    }
    const auto centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}

// A zip archive of one deflated file of `size` zero bytes (below 4 GiB): a few
// kilobytes that unpack to `size`. Made in a stream, so a large bomb costs no
// memory of that size.
inline std::string MakeZeroBombZip(const std::string& name, uint64_t size) {
    using namespace detail;
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string packed;
    char buffer[1 << 16];
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        const uInt n = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), n);
        left -= n;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = n;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            packed.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);

    std::string out;
    const auto header = [&](std::string& to, bool central) {
        Put32(to, central ? 0x02014b50 : 0x04034b50);
        if (central) Put16(to, (3u << 8) | 20u);
        Put16(to, 20);
        Put16(to, 0);
        Put16(to, 8);  // deflated
        Put16(to, kDosTime);
        Put16(to, kDosDate);
        Put32(to, static_cast<uint32_t>(crc));
        Put32(to, static_cast<uint32_t>(packed.size()));
        Put32(to, static_cast<uint32_t>(size));
        Put16(to, static_cast<uint32_t>(name.size()));
        Put16(to, 0);
        if (central) {
            Put16(to, 0);
            Put16(to, 0);
            Put16(to, 0);
            Put32(to, 0100644u << 16);
            Put32(to, 0);
        }
        to += name;
    };
    header(out, false);
    out += packed;
    std::string central;
    header(central, true);
    const auto centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, 1);
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}

// UTF-8 to UTF-16 code units (the tests' own names only: no checks).
inline std::u16string Utf16Of(const std::string& utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = c;
        int more = 0;
        if (c >= 0xF0) cp = c & 0x07, more = 3;
        else if (c >= 0xE0) cp = c & 0x0F, more = 2;
        else if (c >= 0xC0) cp = c & 0x1F, more = 1;
        for (int k = 1; k <= more && i + k < utf8.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<std::size_t>(more) + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// A RAR 4 name as WinRAR writes a non-ASCII one: a plain part, a zero byte,
// then the Unicode name encoded (a high byte, then per four characters a flag
// byte; flag 2 = the character's low and high byte follow).
inline std::string RarUnicodeName(const std::string& utf8) {
    std::string out;
    for (const char c : utf8) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '_');
    out.push_back('\0');
    out.push_back('\0');  // high byte, unused with flag 2
    const std::u16string wide = Utf16Of(utf8);
    for (std::size_t i = 0; i < wide.size(); i += 4) {
        const std::size_t n = std::min<std::size_t>(4, wide.size() - i);
        uint32_t flags = 0;
        for (std::size_t k = 0; k < 4; ++k) flags = (flags << 2) | (k < n ? 2u : 0u);
        out.push_back(static_cast<char>(flags));
        for (std::size_t k = 0; k < n; ++k) {
            out.push_back(static_cast<char>(wide[i + k] & 0xFF));
            out.push_back(static_cast<char>(wide[i + k] >> 8));
        }
    }
    return out;
}

// A RAR 4 archive (marker, main header, one stored file header per entry, end of
// archive) made on a Unix host; non-ASCII names are stored in WinRAR's Unicode
// form.
inline std::string MakeStoredRar(const std::vector<ArchiveEntry>& entries) {
    using namespace detail;
    // Each header starts with the low 16 bits of the CRC-32 of the rest of it.
    const auto block = [](const std::string& body) {
        std::string out;
        Put16(out, Crc32(body) & 0xFFFF);
        return out + body;
    };
    const bool volume = std::any_of(entries.begin(), entries.end(), [](const ArchiveEntry& e) { return e.continues; });
    std::string out("Rar!\x1a\x07\x00", 7);
    std::string main;
    main.push_back(static_cast<char>(0x73));
    Put16(main, volume ? 0x0001 : 0);
    Put16(main, 13);
    Put16(main, 0);
    Put32(main, 0);
    out += block(main);
    for (const ArchiveEntry& e : entries) {
        const std::string& data = e.kind == ArchiveEntry::kFolder ? std::string() : e.data;
        uint32_t flags = 0x8000;  // the data size field is present
        if (e.encrypted) flags |= 0x0004;
        if (e.continues) flags |= 0x0002;
        if (e.kind == ArchiveEntry::kFolder) flags |= 0x00E0;
        const bool ascii = std::all_of(e.name.begin(), e.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const std::string name = ascii ? e.name : RarUnicodeName(e.name);
        if (!ascii) flags |= 0x0200;
        std::string h;
        h.push_back(static_cast<char>(0x74));
        Put16(h, flags);
        Put16(h, static_cast<uint32_t>(32 + name.size()));
        Put32(h, static_cast<uint32_t>(data.size()));
        Put32(h, static_cast<uint32_t>(data.size()));
        h.push_back(3);  // Unix
        Put32(h, Crc32(data));
        Put32(h, (kDosDate << 16) | kDosTime);
        h.push_back(20);    // version needed to extract: 2.0
        h.push_back(0x30);  // stored
        Put16(h, static_cast<uint32_t>(name.size()));
        Put32(h, UnixMode(e));
        h += name;
        out += block(h) + data;
    }
    std::string end;
    end.push_back(static_cast<char>(0x7B));
    Put16(end, 0x4000);
    Put16(end, 7);
    out += block(end);
    return out;
}

namespace detail {

inline void PutVint(std::string& out, uint64_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
}

// A RAR 5 header: CRC-32 of what follows it, the size of the rest, the rest.
inline std::string Rar5Block(const std::string& body) {
    std::string sized;
    PutVint(sized, body.size());
    sized += body;
    std::string out;
    Put32(out, Crc32(sized));
    return out + sized;
}

}  // namespace detail

// A RAR 5 archive (signature, main header, one stored file header per entry,
// end of archive) made on a Unix host; names are UTF-8 as RAR 5 keeps them.
inline std::string MakeStoredRar5(const std::vector<ArchiveEntry>& entries) {
    using namespace detail;
    std::string out("Rar!\x1a\x07\x01\x00", 8);
    std::string main;
    const bool volume = std::any_of(entries.begin(), entries.end(), [](const ArchiveEntry& e) { return e.continues; });
    PutVint(main, 1);            // main archive header
    PutVint(main, 0);            // header flags
    PutVint(main, volume ? 1 : 0);  // archive flags: a volume
    out += Rar5Block(main);
    for (const ArchiveEntry& e : entries) {
        const bool folder = e.kind == ArchiveEntry::kFolder;
        const std::string& data = folder ? std::string() : e.data;
        std::string h;
        PutVint(h, 2);                               // file header
        PutVint(h, e.continues ? 0x12u : 0x02u);     // a data area follows (and goes on in the next volume)
        PutVint(h, data.size());
        PutVint(h, (folder ? 0x01u : 0x00u) | 0x04u);  // directory; CRC-32 present
        PutVint(h, data.size());                        // unpacked size
        PutVint(h, UnixMode(e));
        Put32(h, Crc32(data));
        PutVint(h, 0);  // compression: version 0, stored
        PutVint(h, 1);  // Unix
        PutVint(h, e.name.size());
        h += e.name;
        out += Rar5Block(h) + data;
    }
    std::string end;
    PutVint(end, 5);  // end of archive
    PutVint(end, 0);
    PutVint(end, 0);
    out += Rar5Block(end);
    return out;
}

}  // namespace pelmora::test
