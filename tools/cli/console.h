// The terminal as pelmora-cli uses it: UTF-8 text with "\n" line ends on every
// system, so output can be compared byte for byte across systems.
#pragma once

namespace pelmora::cli {

// Call once at start, before anything is written.
void PrepareConsole();

}  // namespace pelmora::cli
