// Model ids: four ASCII bytes (trailing blank included) that name a device model
// in its settings and layout record; a firmware table entry's targetId is the
// model id read as a little-endian word.
#pragma once

#include <cstdint>

namespace pelmora {

namespace model_id {
constexpr char kP68[] = "P68 ";    // kind-2 settings, one switch per band entry
constexpr char kKind2[] = "K2S ";  // kind-2 settings
constexpr char kKind3[] = "AMI ";  // kind-3 settings and a layout record
// Kind-1 settings carry no model id (the host reads 0).
}  // namespace model_id

// The 32-bit little-endian word of a four-character model id ("P68 " -> 0x20383650).
constexpr uint32_t ModelIdWord(const char* id4) {
    return static_cast<uint32_t>(static_cast<uint8_t>(id4[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(id4[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(id4[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(id4[3])) << 24;
}

}  // namespace pelmora
