/*
 * Turns update records into single lines of JSON, appends them to the journal file and answers
 * questions about a device's history from the lines read back. Writing goes from Append through
 * ToJsonLine to a synced append; reading goes from the file's tail through ParseJournal, which
 * hands each line to FromJsonLine and drops those it refuses. LastUpdateIncomplete and
 * RunsNewestFirst work on the resulting list, pair starts with ends by run id and rely on it being
 * in file order, oldest first. The journal object holds nothing but its path, so each Read goes to
 * the file again.
 */
#include "session/update_journal.h"

#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "session/state_folder.h"
#include "text/gbk.h"

namespace pelmora {
namespace {

using nlohmann::json;

// FromJsonLine demands this mark and this format number, so changing any of the three makes the
// lines already in owners' journals read as foreign.
constexpr const char* kMarkKey = "pelmora";
constexpr const char* kMarkValue = "update";
constexpr int kFormat = 1;

// JSON strings must be UTF-8, which raw GBK or model bytes need not be; two hex digits a byte keep
// them exact.
std::string ToHex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // The cast matters where char is signed: byte 0xB0 would be negative and index before the
        // table. As uint8_t it gives 11 and 0, so "b0".
        out += digits[static_cast<uint8_t>(c) >> 4];
        out += digits[static_cast<uint8_t>(c) & 15];
    }
    return out;
}

// Accepts both letter cases; empty input gives empty bytes and true. After a bad digit `out` holds
// the bytes decoded so far, so a caller must not use it on false.
bool FromHex(std::string_view hex, std::string& out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

// Typed reads that never throw: a missing key keeps the default, a key of the
// wrong type makes the line damaged.
bool Get(const json& j, const char* key, std::string& out) {
    const auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}
template <typename Int>
bool GetInt(const json& j, const char* key, Int& out) {
    const auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_number_integer()) return false;
    out = static_cast<Int>(it->get<int64_t>());
    return true;
}
// Takes whole numbers as well as fractions, unlike GetInt, which refuses 5.0.
bool GetNumber(const json& j, const char* key, double& out) {
    const auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
}

}  // namespace

// The dump has no indentation and JSON escapes control characters, so a newline inside a reason or
// a path cannot split the entry over two lines.
std::string ToJsonLine(const JournalEntry& e) {
    json j;
    j[kMarkKey] = kMarkValue;
    j["format"] = kFormat;
    j["event"] = e.event == JournalEntry::Event::kStart ? "start" : "end";
    j["run"] = e.run;
    j["time"] = e.time;
    j["model"] = ToHex(std::string_view(reinterpret_cast<const char*>(e.device.modelId.data()), 4));
    j["bootVersion"] = e.device.bootVersion;
    j["memorySize"] = e.device.memorySize;
    j["brand"] = GbkToUtf8(e.device.brandGbk);  // for people; brandGbk is the identity
    j["brandGbk"] = ToHex(e.device.brandGbk);
    j["versionBefore"] = e.versionBefore;
    j["route"] = e.route;
    j["source"] = e.source;
    j["provinces"] = e.provinces;
    // A start line carries none of these keys; reading it back leaves those fields at their
    // defaults.
    if (e.event == JournalEntry::Event::kEnd) {
        j["versionAfter"] = e.versionAfter;
        j["result"] = e.result;
        j["reason"] = e.reason;
        // Only when there is one: lines of earlier versions have none.
        if (!e.reasonCodes.empty()) j["reasonCodes"] = e.reasonCodes;
        j["seconds"] = e.seconds;
    }
    // A path that is not UTF-8 must not stop the line from being written.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Fills a local entry and moves it out at the very end, so `entry` is unchanged whenever the
// result is false.
bool FromJsonLine(std::string_view line, JournalEntry& entry) {
    // With exceptions switched off, a syntax error gives a discarded value instead of a throw.
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    const auto mark = j.find(kMarkKey);
    if (mark == j.end() || *mark != kMarkValue) return false;
    // Starts at 0 so that a line without a format number is refused too, since GetInt accepts a
    // missing key.
    int format = 0;
    if (!GetInt(j, "format", format) || format != kFormat) return false;

    JournalEntry e;
    std::string event;
    std::string model;
    std::string brandHex;
    std::string brand;
    // Missing keys pass here. A missing event or model is caught below, because an empty event
    // matches neither name and an empty model is not four bytes; a missing brandGbk yields an
    // empty brand.
    const bool ok = Get(j, "event", event) && Get(j, "run", e.run) && GetInt(j, "time", e.time) &&
                    Get(j, "model", model) && GetInt(j, "bootVersion", e.device.bootVersion) &&
                    GetInt(j, "memorySize", e.device.memorySize) && Get(j, "brandGbk", brandHex) &&
                    GetInt(j, "versionBefore", e.versionBefore) && GetInt(j, "versionAfter", e.versionAfter) &&
                    Get(j, "route", e.route) && Get(j, "source", e.source) && Get(j, "provinces", e.provinces) &&
                    Get(j, "result", e.result) && Get(j, "reason", e.reason) && Get(j, "reasonCodes", e.reasonCodes) && GetNumber(j, "seconds", e.seconds);
    if (!ok) return false;
    if (event == "start") {
        e.event = JournalEntry::Event::kStart;
    } else if (event == "end") {
        e.event = JournalEntry::Event::kEnd;
    } else {
        return false;
    }
    std::string modelBytes;
    if (!FromHex(model, modelBytes) || modelBytes.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) e.device.modelId[i] = static_cast<uint8_t>(modelBytes[i]);
    if (!FromHex(brandHex, e.device.brandGbk)) return false;
    entry = std::move(e);
    return true;
}

// Two draws of the random device make the 64-bit seed. The zero padding keeps the length fixed:
// 0x1f becomes 000000000000001f, and the 17th char is the terminator.
std::string NewRunId() {
    std::random_device random;
    std::mt19937_64 gen((static_cast<uint64_t>(random()) << 32) ^ random());
    char text[17] = {};
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(gen()));
    return text;
}

std::string UpdateJournal::DefaultPath() {
    const std::string folder = StateFolder();
    return folder.empty() ? std::string() : folder + "updates.jsonl";
}

bool UpdateJournal::Append(const JournalEntry& entry, Reason* error) const {
    if (path_.empty()) {
        if (error) *error = R(ReasonCode::kStateFolderUnset, {StateFolderVariables()});
        return false;
    }
    const std::size_t slash = path_.find_last_of('/');
    // "/a/b/updates.jsonl" needs "/a/b" to exist. A bare file name or one directly under "/" has
    // no folder to create.
    if (slash != std::string::npos && slash > 0 && !EnsureFolder(path_.substr(0, slash), error)) return false;
    return AppendLineSynced(path_, ToJsonLine(entry), error);
}

std::vector<JournalEntry> UpdateJournal::Read(std::size_t* skippedLines, Reason* error) const {
    std::string text;
    // Kept locally because `error` may be null; it becomes the cause behind the journal's own
    // reason.
    Reason why;
    if (!ReadFileTail(path_, text, kMaxReadBytes, &why)) {
        if (skippedLines) *skippedLines = 0;
        if (error) *error = R(ReasonCode::kJournalUnreadable).Because(why);
        return {};
    }
    if (error) *error = Reason();
    return ParseJournal(text, skippedLines);
}

std::vector<JournalEntry> ParseJournal(std::string_view text, std::size_t* skippedLines) {
    std::vector<JournalEntry> entries;
    std::size_t skipped = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The last line may lack its newline. npos + 1 would wrap to 0, remove nothing and loop
        // forever, so the whole rest is removed instead.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Empty lines are passed over without being counted as skipped.
        if (line.empty()) continue;
        JournalEntry e;
        // A last line cut short by a crash is skipped like any damage.
        if (line.size() <= UpdateJournal::kMaxLineBytes && FromJsonLine(line, e)) {
            entries.push_back(std::move(e));
        } else {
            ++skipped;
        }
    }
    if (skippedLines) *skippedLines = skipped;
    return entries;
}


bool LastUpdateIncomplete(const std::vector<JournalEntry>& entries, const DeviceIdentity& device) {
    // The newest start of this device decides; its end, if any, comes after it.
    for (std::size_t i = entries.size(); i-- > 0;) {
        // Walks from the last entry to the first; an empty journal skips the loop.
        const JournalEntry& start = entries[i];
        if (start.event != JournalEntry::Event::kStart || !(start.device == device)) continue;
        // Ends of other runs in between are passed over, so what counts is the run id, not the
        // next line.
        for (std::size_t k = i + 1; k < entries.size(); ++k) {
            const JournalEntry& end = entries[k];
            if (end.event == JournalEntry::Event::kEnd && end.run == start.run)
                return end.result != journal_result::kSucceeded;
        }
        return true;  // started writing and never ended
    }
    // No start of this device was found; an end line left alone does not count.
    return false;
}

// Runs are listed by where their first surviving line stands, then reversed: start A, start B, end
// A gives B, then A.
std::vector<JournalRun> RunsNewestFirst(const std::vector<JournalEntry>& entries) {
    std::vector<JournalRun> runs;
    // Holds indexes, not pointers, because `runs` moves its elements when it grows.
    std::map<std::string, std::size_t> openRuns;  // run id -> index in runs
    for (const JournalEntry& e : entries) {
        if (e.event == JournalEntry::Event::kStart) {
            JournalRun run;
            run.started = true;
            run.start = e;
            // A repeated id points to the newer start from here on; the older run stays without an
            // end.
            openRuns[e.run] = runs.size();
            runs.push_back(std::move(run));
            continue;
        }
        const auto it = openRuns.find(e.run);
        if (it != openRuns.end() && !runs[it->second].ended) {
            runs[it->second].ended = true;
            runs[it->second].end = e;
            // A second end with the same id then finds no open run and is listed alone.
            openRuns.erase(it);
        } else {
            JournalRun run;
            run.ended = true;
            run.end = e;
            runs.push_back(std::move(run));
        }
    }
    return {runs.rbegin(), runs.rend()};
}

}  // namespace pelmora
