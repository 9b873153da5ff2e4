// Text forms of the emulator's fault settings, as pelmora-devsim takes them on its
// command line:
//   CMD                     command code, two hex digits: "F3", "f3" or "0xF3"
//   unplug at               CMD[:PHASE[:N]]   PHASE = command | data | reply (default command)
//   corrupt                 KIND[:CMD[:TIMES]] KIND = length | tag | sum | short
//   refuse                  CMD[:TIMES[:SKIP]] TIMES 0 or absent = every time; the
//                                             first SKIP of them are answered normally
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "emulator/emulated_device.h"

namespace pelmora {

std::optional<uint8_t> ParseCommandCode(std::string_view text);
std::optional<UnplugAtCommand> ParseUnplugAt(std::string_view text, std::string* error = nullptr);
std::optional<CorruptReply> ParseCorrupt(std::string_view text, std::string* error = nullptr);
std::optional<RefuseCommand> ParseRefuse(std::string_view text, std::string* error = nullptr);

// "YYYYMMDD" as seconds since 1970 at midnight; nullopt for a date that does not exist.
std::optional<uint32_t> ParseDataDate(std::string_view text);

}  // namespace pelmora
