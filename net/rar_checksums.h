// The CRC-32 each file header of a RAR 4 or RAR 5 archive records for its
// entry's data, in the order of the headers, and whether the data goes on in a
// next volume. libarchive checks the CRC only for compressed entries and reads
// the first part of a volume set as if it were whole; the unpacking checks both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmora {

struct RarEntryChecksum {
    bool folder = false;
    bool hasCrc = false;
    uint32_t crc = 0;
    bool continues = false;  // its data is split with another volume of a multi-volume archive
};

// The file headers of the RAR archive at `path`, one per entry; nullopt when the
// file is not a RAR archive this reads (another format, a self-extractor, a
// header cut short or past the file's end).
std::optional<std::vector<RarEntryChecksum>> ReadRarChecksums(const std::string& path);

}  // namespace pelmora
