// Reason: why something failed, as a value — a code from the catalogue of
// reasons (reason_catalogue.inc), the few arguments its sentence takes and an
// optional cause it wraps ("writing region B" around "0xF3: status 1"). The
// owner is shown Chinese(); support reads English() (--verbose, traces, the
// update journal). Each reason's wording lives once, in the catalogue.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

enum class ReasonCode : uint16_t {
    kNone = 0,  // no reason: renders as an empty text
#define PELMORA_REASON(code, zh, en) code,
#include "text/reason_catalogue.inc"
#undef PELMORA_REASON
    kCount,
};

class Reason;

// One argument of a reason's sentence, in both wordings. Numbers, hex codes,
// paths, hosts and the system's own texts are the same in both; a nested
// Reason (a region's name, say) brings its two wordings.
struct ReasonArg {
    std::string zh;
    std::string en;
    ReasonArg(std::string text) : zh(text), en(std::move(text)) {}  // NOLINT: implicit on purpose
    ReasonArg(const char* text) : ReasonArg(std::string(text ? text : "")) {}  // NOLINT
    ReasonArg(std::string_view text) : ReasonArg(std::string(text)) {}  // NOLINT
    ReasonArg(int value) : ReasonArg(std::to_string(value)) {}  // NOLINT
    ReasonArg(long value) : ReasonArg(std::to_string(value)) {}  // NOLINT
    ReasonArg(long long value) : ReasonArg(std::to_string(value)) {}  // NOLINT
    ReasonArg(unsigned value) : ReasonArg(std::to_string(value)) {}  // NOLINT
    ReasonArg(unsigned long value) : ReasonArg(std::to_string(value)) {}  // NOLINT
    ReasonArg(unsigned long long value) : ReasonArg(std::to_string(value)) {}  // NOLINT
    ReasonArg(const Reason& reason);  // NOLINT
};

class Reason {
public:
    Reason() = default;
    explicit Reason(ReasonCode code, std::vector<ReasonArg> args = {}) : code_(code), args_(std::move(args)) {}

    // This reason as the context of `cause`: "context：cause" / "context: cause".
    Reason Because(Reason cause) const;

    ReasonCode Code() const { return code_; }
    const Reason* Cause() const { return cause_.get(); }
    bool empty() const { return code_ == ReasonCode::kNone; }
    explicit operator bool() const { return !empty(); }

    // The owner's wording (UTF-8), cause included.
    std::string Chinese() const;
    // Support's wording, cause included; what the journal stores.
    std::string English() const;
    // The catalogue names of this reason and its causes, outermost first,
    // joined by "/" ("kWritingRegion/kCmdStatus"); empty for no reason.
    std::string Codes() const;

    bool operator==(const Reason& other) const { return English() == other.English() && code_ == other.code_; }

private:
    std::string Render(bool chinese) const;

    ReasonCode code_ = ReasonCode::kNone;
    std::vector<ReasonArg> args_;
    std::shared_ptr<const Reason> cause_;  // immutable once made, so copies may share it
};

// Support's wording on a stream (traces, logs, test messages).
inline std::ostream& operator<<(std::ostream& out, const Reason& reason) { return out << reason.English(); }

// Shorthand for a reason: R(ReasonCode::kHttpStatus, {404}).
inline Reason R(ReasonCode code, std::vector<ReasonArg> args = {}) { return Reason(code, std::move(args)); }

// The catalogue, for tests and tools: a code's name ("kHttpStatus") and its two
// sentences with {0}, {1}… where the arguments go.
struct ReasonEntry {
    ReasonCode code;
    const char* name;
    const char* zh;
    const char* en;
};
const std::vector<ReasonEntry>& ReasonCatalogue();

}  // namespace pelmora
