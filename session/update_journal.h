// The update journal: one JSON line when an update starts writing to a device
// and one when it ends (time, device identity, versions before and after,
// route, provinces, result, reason, seconds), kept in the state folder so that
// the owner can read the history and the program can tell, the next time the
// device is connected, that its last update did not finish.
//
// Lines are appended with fsync: the start line is on disk before the first
// device write, the end line after the last. A damaged or foreign line is
// skipped when reading, never fatal; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/device_identity.h"

namespace pelmora {

// Results of an update as the journal names them.
namespace journal_result {
inline constexpr const char* kSucceeded = "succeeded";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kInterrupted = "interrupted";  // the owner stopped the write
inline constexpr const char* kUnplugged = "unplugged";      // the device went away during the update
}  // namespace journal_result

struct JournalEntry {
    enum class Event { kStart, kEnd };
    Event event = Event::kStart;
    std::string run;          // pairs a start with its end
    int64_t time = 0;         // seconds since 1970-01-01 UTC
    DeviceIdentity device;
    int64_t versionBefore = 0;  // the device's data version (yyyymmdd) when the update began; 0 when unknown
    int64_t versionAfter = 0;   // end only: read again after the write; 0 when unknown
    std::string route;          // "local" or "network"
    std::string source;         // the package file or the package address
    std::string provinces;      // "national", or the chosen names joined by ","; empty: no province blocks
    std::string result;         // end only: a journal_result
    std::string reason;         // end only: the message and its reason in English (UTF-8)
    std::string reasonCodes;    // end only: the reason's catalogue codes (Reason::Codes); empty: none
    double seconds = 0;         // end only: from the start line to the end
};

// One line of JSON (no '\n'), and back. FromJsonLine is false for a line that
// is not one of ours or is damaged.
std::string ToJsonLine(const JournalEntry& entry);
bool FromJsonLine(std::string_view line, JournalEntry& entry);

// The entries of a journal's text, oldest first: empty, damaged, foreign and
// overlong lines are skipped (and counted).
std::vector<JournalEntry> ParseJournal(std::string_view text, std::size_t* skippedLines = nullptr);

// A new run id: random, 16 hex digits.
std::string NewRunId();

class UpdateJournal {
public:
    // Lines longer than this are damage and are skipped.
    static constexpr std::size_t kMaxLineBytes = 16 * 1024;

    explicit UpdateJournal(std::string path) : path_(std::move(path)) {}
    // "updates.jsonl" in StateFolder(); empty when there is no state folder.
    static std::string DefaultPath();

    const std::string& Path() const { return path_; }

    // Creates the folder when needed, appends and fsyncs. False with the reason.
    bool Append(const JournalEntry& entry, Reason* error = nullptr) const;
    // What is read of a journal: its newest part up to this size.
    static constexpr std::size_t kMaxReadBytes = 16 * 1024 * 1024;

    // Every readable entry, oldest first. A missing journal is empty; one that
    // cannot be read (a link, a FIFO, a device, no access) is empty too, with the
    // reason in `error` (cleared when it was read).
    std::vector<JournalEntry> Read(std::size_t* skippedLines = nullptr, Reason* error = nullptr) const;

private:
    std::string path_;
};

// True when the device's last update in the journal did not end in success:
// its last start has no end (the program stopped), or its end's result is not
// "succeeded".
bool LastUpdateIncomplete(const std::vector<JournalEntry>& entries, const DeviceIdentity& device);

// One finished or unfinished update: a start line and its end line.
struct JournalRun {
    bool started = false;
    JournalEntry start;  // valid when started
    bool ended = false;
    JournalEntry end;    // valid when ended
};
// The runs of the journal, newest first. An end without its start is shown
// alone (its start line was damaged).
std::vector<JournalRun> RunsNewestFirst(const std::vector<JournalEntry>& entries);

}  // namespace pelmora
