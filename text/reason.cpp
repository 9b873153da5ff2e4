/*
 * Renders a failure as one sentence, in Chinese or English. A reason's code picks a catalogue
 * entry, its arguments fill that entry's pattern, and its cause is rendered the same way and
 * appended, so the outermost context comes first.
 */
#include "text/reason.h"

namespace pelmora {
namespace {

// The enum expands the same list after kNone, so an entry's position equals its code; Render and
// Codes index by it.
const ReasonEntry kEntries[] = {
    {ReasonCode::kNone, "kNone", "", ""},
#define PELMORA_REASON(code, zh, en) {ReasonCode::code, #code, zh, en},
#include "text/reason_catalogue.inc"
#undef PELMORA_REASON
};
static_assert(sizeof kEntries / sizeof kEntries[0] == static_cast<std::size_t>(ReasonCode::kCount));

// Puts the arguments where {0}, {1}… stand; a missing argument leaves nothing.
std::string Fill(std::string_view pattern, const std::vector<ReasonArg>& args, bool chinese) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 1] >= '0' && pattern[i + 1] <= '9' &&
            pattern[i + 2] == '}') {
            const std::size_t n = static_cast<std::size_t>(pattern[i + 1] - '0');
            // Inserted text is not scanned again, so a "{0}" inside an argument stays as it is.
            if (n < args.size()) out += chinese ? args[n].zh : args[n].en;
            i += 2;
            continue;
        }
        out += pattern[i];
    }
    return out;
}

}  // namespace

// Both wordings are rendered here, causes included, so the argument keeps no reference to the
// reason.
ReasonArg::ReasonArg(const Reason& reason) : zh(reason.Chinese()), en(reason.English()) {}

const std::vector<ReasonEntry>& ReasonCatalogue() {
    static const std::vector<ReasonEntry> entries(std::begin(kEntries), std::end(kEntries));
    return entries;
}

Reason Reason::Because(Reason cause) const {
    Reason out = *this;
    // A new cause replaces one already set; an empty cause leaves it in place.
    if (!cause.empty()) out.cause_ = std::make_shared<const Reason>(std::move(cause));
    return out;
}

std::string Reason::Render(bool chinese) const {
    const std::size_t index = static_cast<std::size_t>(code_);
    if (code_ == ReasonCode::kNone || index >= ReasonCatalogue().size()) return "";
    const ReasonEntry& entry = ReasonCatalogue()[index];
    std::string out = Fill(chinese ? entry.zh : entry.en, args_, chinese);
    if (cause_) out += (chinese ? "：" : ": ") + cause_->Render(chinese);
    return out;
}

std::string Reason::Codes() const {
    if (empty()) return "";
    const std::size_t index = static_cast<std::size_t>(code_);
    // An out-of-range code gives "?" here, while Render gives an empty text and drops the cause.
    std::string out = index < ReasonCatalogue().size() ? ReasonCatalogue()[index].name : "?";
    if (cause_) out += "/" + cause_->Codes();
    return out;
}

std::string Reason::Chinese() const { return Render(true); }
std::string Reason::English() const { return Render(false); }

}  // namespace pelmora
