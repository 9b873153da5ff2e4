// How long a test waits before it says that something did not happen: whatever
// was already on its way (a queued call, a box, a message on a bus) has arrived
// by then, also on a loaded machine with two cores. Where the absence can be
// seen directly (a later event that must come first), tests look at that instead.
#pragma once

namespace pelmora::test {

inline constexpr int kNothingHappensMs = 1000;

}  // namespace pelmora::test
