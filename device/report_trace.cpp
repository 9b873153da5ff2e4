#include "device/report_trace.h"

#include <charconv>
#include <cstdlib>

#include "text/wide_text.h"

namespace pelmora {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Gives -1 for anything but a lower-case hex digit, 'A' to 'F' included; 'c' gives 12.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool ReportTrace::Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Opened by its UTF-8 path: a narrow open on Windows would read the name in
    // the ANSI code page and miss a Chinese folder.
    file_.close();
    file_.clear();
    const std::filesystem::path at = PathFromUtf8(path);
    if (!at.empty()) file_.open(at, std::ios::out | std::ios::trunc);
    start_ = std::chrono::steady_clock::now();
    return file_.is_open();
}

bool ReportTrace::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_.is_open();
}

void ReportTrace::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    file_.close();
}

void ReportTrace::Record(TraceDirection direction, const uint8_t* report65) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_.is_open()) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const std::string line = FormatTraceLine(seconds, direction, report65) + "\n";
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    file_.flush();
}

namespace {
const char* DirectionText(TraceDirection direction) {
    switch (direction) {
    case TraceDirection::kOut: return "OUT";
    case TraceDirection::kIn: return "IN";
    case TraceDirection::kLate: return "LATE";
    }
    return "IN";
}
}  // namespace

std::string FormatTraceLine(double seconds, TraceDirection direction, const uint8_t* report65) {
    char head[48] = {};
    std::snprintf(head, sizeof head, "%.6f %s ", seconds, DirectionText(direction));
    std::string line(head);
    line.reserve(line.size() + 2 * kReportSize);
    for (std::size_t i = 0; i < kReportSize; ++i) {
        line.push_back(kHexDigits[report65[i] >> 4]);
        line.push_back(kHexDigits[report65[i] & 0x0F]);
    }
    return line;
}

std::optional<TraceRecord> ParseTraceLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;

    TraceRecord rec;
    // strtod needs a terminated text; the time field is short.
    const std::string timeText(line.substr(0, sp1));
    char* end = nullptr;
    rec.seconds = std::strtod(timeText.c_str(), &end);
    // The whole field has to be a number: for "1.5x" strtod stops at the x and the line is
    // refused.
    if (end != timeText.c_str() + timeText.size() || rec.seconds < 0) return std::nullopt;

    const std::string_view dir = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (dir == "OUT") {
        rec.direction = TraceDirection::kOut;
    } else if (dir == "IN") {
        rec.direction = TraceDirection::kIn;
    } else if (dir == "LATE") {
        rec.direction = TraceDirection::kLate;
    } else {
        return std::nullopt;
    }

    const std::string_view hex = line.substr(sp2 + 1);
    // The exact length keeps the indexes below inside the text and refuses trailing characters.
    if (hex.size() != 2 * kReportSize) return std::nullopt;
    for (std::size_t i = 0; i < kReportSize; ++i) {
        const int hi = HexValue(hex[2 * i]);
        const int lo = HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        rec.report[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return rec;
}

std::optional<std::vector<TraceRecord>> ParseTrace(std::string_view text, std::size_t* badLine) {
    std::vector<TraceRecord> out;
    std::size_t lineNo = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // A last line without a newline must empty the text here: npos + 1 wraps to 0, so substr
        // would return the same text and the loop would never end.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Blank lines are counted as well, so badLine matches the line number in the file.
        ++lineNo;
        if (line.empty() || line == "\r") continue;
        auto rec = ParseTraceLine(line);
        if (!rec) {
            if (badLine) *badLine = lineNo;
            return std::nullopt;
        }
        out.push_back(*rec);
    }
    return out;
}

}  // namespace pelmora
