// The terminal as pelmora-cli uses it: UTF-8 text with "\n" line ends on every
// system, so output can be compared byte for byte across systems.
#pragma once

#include <ctime>

namespace pelmora::cli {

// Call once at start, before anything is written.
void PrepareConsole();

// The local time of `t`, thread-safe; false when it cannot be expressed.
bool LocalTimeOf(std::time_t t, std::tm& out);

}  // namespace pelmora::cli
