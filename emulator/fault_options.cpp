/*
 * Turns colon-separated option text into the emulator's fault structs, and eight-digit dates into
 * seconds. The struct parsers share one path: split the text, refuse more than three parts, then
 * convert the parts from left to right and stop at the first bad one with nullopt and, if the
 * caller passed a string, a message. Optional parts that are left out keep the struct's defaults.
 * Nothing is kept between calls.
 */
#include "emulator/fault_options.h"

#include <charconv>
#include <vector>

#include "text/data_date.h"

namespace pelmora {
namespace {

// Gives one part more than there are colons, so even empty text yields one empty part and parts[0]
// can be read unchecked. "sum::2" becomes "sum", "" and "2". The parts are views into the caller's
// text and must not outlive it.
std::vector<std::string_view> SplitColons(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) return parts;
        start = colon + 1;
    }
}

// Accepts digits only: from_chars takes no blank, plus sign or, for an unsigned type, minus sign.
// The end check refuses "12x", and a value beyond 32 bits comes back as an error, not wrapped.
std::optional<uint32_t> ParseCount(std::string_view text) {
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// T appears only in the return type, so callers have to name it. A null error just drops the
// message.
template <class T>
std::optional<T> Fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return std::nullopt;
}

}  // namespace

std::optional<uint8_t> ParseCommandCode(std::string_view text) {
    // from_chars does not take a 0x prefix itself. A bare "0x" is left as it is and then fails,
    // because x is no hex digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.size() != 2) return std::nullopt;  // two hex digits, as in a trace
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<uint8_t>(value);
}

std::optional<UnplugAtCommand> ParseUnplugAt(std::string_view text, std::string* error) {
    const auto parts = SplitColons(text);
    if (parts.size() > 3) return Fail<UnplugAtCommand>(error, "expected CMD[:PHASE[:N]]");
    UnplugAtCommand u;
    const auto cmd = ParseCommandCode(parts[0]);
    if (!cmd) return Fail<UnplugAtCommand>(error, "not a command code: " + std::string(parts[0]));
    u.cmd = *cmd;
    if (parts.size() >= 2) {
        if (parts[1] == "command")
            u.phase = FaultPhase::kCommand;
        else if (parts[1] == "data")
            u.phase = FaultPhase::kData;
        else if (parts[1] == "reply")
            u.phase = FaultPhase::kReply;
        else
            return Fail<UnplugAtCommand>(error, "phase must be command, data or reply");
    }
    if (parts.size() == 3) {
        const auto n = ParseCount(parts[2]);
        // The phase is already set here, so "F3:data:3" passes while "F3:reply:3" and "F3:data:0"
        // are refused.
        if (!n || *n == 0 || u.phase != FaultPhase::kData)
            return Fail<UnplugAtCommand>(error, "N (1 or more) belongs to the data phase");
        u.dataReport = *n;
    }
    return u;
}

std::optional<CorruptReply> ParseCorrupt(std::string_view text, std::string* error) {
    const auto parts = SplitColons(text);
    if (parts.size() > 3) return Fail<CorruptReply>(error, "expected KIND[:CMD[:TIMES]]");
    CorruptReply c;
    if (parts[0] == "length")
        c.kind = CorruptKind::kLength;
    else if (parts[0] == "tag")
        c.kind = CorruptKind::kTag;
    else if (parts[0] == "sum")
        c.kind = CorruptKind::kSum;
    else if (parts[0] == "short")
        c.kind = CorruptKind::kShort;
    else
        return Fail<CorruptReply>(error, "kind must be length, tag, sum or short");
    // An empty CMD leaves cmd unset, which lets TIMES be given for replies to any command:
    // "sum::2".
    if (parts.size() >= 2 && !parts[1].empty()) {
        c.cmd = ParseCommandCode(parts[1]);
        if (!c.cmd) return Fail<CorruptReply>(error, "not a command code: " + std::string(parts[1]));
    }
    if (parts.size() == 3) {
        const auto n = ParseCount(parts[2]);
        if (!n) return Fail<CorruptReply>(error, "TIMES must be a number");
        c.times = *n;
    }
    return c;
}

std::optional<RefuseCommand> ParseRefuse(std::string_view text, std::string* error) {
    const auto parts = SplitColons(text);
    if (parts.size() > 3) return Fail<RefuseCommand>(error, "expected CMD[:TIMES[:SKIP]]");
    RefuseCommand r;
    const auto cmd = ParseCommandCode(parts[0]);
    if (!cmd) return Fail<RefuseCommand>(error, "not a command code: " + std::string(parts[0]));
    r.cmd = *cmd;
    if (parts.size() >= 2) {
        // SKIP can only follow a TIMES, so "F2:0:5" is the way to say: answer five, then refuse
        // from there on.
        const auto n = ParseCount(parts[1]);
        if (!n) return Fail<RefuseCommand>(error, "TIMES must be a number");
        r.times = *n;
    }
    if (parts.size() == 3) {
        const auto n = ParseCount(parts[2]);
        if (!n) return Fail<RefuseCommand>(error, "SKIP must be a number");
        r.skip = *n;
    }
    return r;
}

std::optional<uint32_t> ParseDataDate(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    const auto value = ParseCount(text);
    if (!value) return std::nullopt;
    // 20240229 splits into 2024, 202402 % 100 = 2, and 29.
    const int year = static_cast<int>(*value / 10000);
    const int month = static_cast<int>(*value / 100 % 100);
    const int day = static_cast<int>(*value % 100);
    // Seconds in 32 unsigned bits run out early in 2106, so 2105 is the last year that fits whole.
    if (year < 1970 || year > 2105 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    const uint32_t seconds = SecondsFromDate(year, month, day);
    // 20240231 would roll over into March: not a date.
    if (VersionNumber(DateFromSeconds(seconds)) != *value) return std::nullopt;
    return seconds;
}

}  // namespace pelmora
