// Largest single allocation made through operator new since the last reset, so
// tests can show that hostile counts are refused without allocating for them.
// Unavailable (Available() false) in sanitizer builds, which own operator new.
#pragma once

#include <cstddef>

namespace pelmora::test {

bool AllocProbeAvailable();
void ResetLargestAllocation();
std::size_t LargestAllocation();

}  // namespace pelmora::test
