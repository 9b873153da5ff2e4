// ByteSum: the unsigned, wrapping 32-bit sum of a byte range. Every checksum
// exchanged with the device and every package checksum is one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmora {

inline uint32_t ByteSum(const uint8_t* data, std::size_t n) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += data[i];
    return sum;
}

}  // namespace pelmora
