// libFuzzer target: the update journal's reader on arbitrary text must never
// crash, hang or read out of bounds, whatever a damaged or foreign journal
// holds; every entry it reads writes back to a line that reads as the same entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/update_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t skipped = 0;
    const std::vector<JournalEntry> entries = ParseJournal(text, &skipped);
    for (const JournalEntry& e : entries) {
        const std::string line = ToJsonLine(e);
        if (line.find('\n') != std::string::npos) __builtin_trap();
        JournalEntry again;
        if (!FromJsonLine(line, again) || ToJsonLine(again) != line) __builtin_trap();
        (void)LastUpdateIncomplete(entries, e.device);
    }
    const std::vector<JournalRun> runs = RunsNewestFirst(entries);
    if (runs.size() > entries.size()) __builtin_trap();
    return 0;
}
