#include "session/saved_settings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "session/state_folder.h"

namespace pelmora {
namespace {

using nlohmann::json;

constexpr const char* kFormat = "pelmora-settings";
constexpr int kFormatVersion = 1;

std::string ToHex(const uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts either letter case: "0aFF" gives 10 and 255. An empty string succeeds with no bytes, so
// a caller that needs a fixed length must check the size itself. After a bad digit `out` holds the
// bytes decoded so far and must not be used.
bool FromHex(const std::string& hex, std::vector<uint8_t>& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]);
        const int lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Returns false in every case so that a parse step can report and leave in one statement; `error`
// may be null.
bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// A named value of the form: shown (a value) or not on this device (null).
bool ReadOptionalInt(const json& j, const char* key, bool& visible, int& value) {
    // A missing key and a null mean the same, and `value` is left untouched for both.
    if (!j.contains(key) || j[key].is_null()) {
        visible = false;
        return true;
    }
    if (!j[key].is_number_integer()) return false;
    const int64_t v = j[key].get<int64_t>();
    // The range is checked in 64 bits before narrowing, so 3000000000 is refused instead of
    // turning into a negative int.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    visible = true;
    value = static_cast<int>(v);
    return true;
}

// `reason` must not be null; it is written only on a mismatch. Band counts are compared first, so
// they are the reason given when the sub-version differs as well.
bool SameKind3Layout(const DeviceSettings& a, const DeviceSettings& b, std::string* reason) {
    for (std::size_t i = 0; i < settings::kK3BandCountGroups; ++i)
        if (a.block[settings::kK3BandCounts + i] != b.block[settings::kK3BandCounts + i]) {
            *reason = "频段数量已改变";
            return false;
        }
    if (a.block[settings::kK3SubVersion] != b.block[settings::kK3SubVersion]) {
        *reason = "设置子版本已改变";
        return false;
    }
    return true;
}

// The dialog's own check of one value: its message, or empty when in range.
std::string RangeMessage(bool SettingsForm::*visible, int SettingsForm::*field, int value) {
    // A fresh form with just this value filled in keeps the other saved values out of the answer,
    // so one bad value does not cause the rest to be refused.
    SettingsForm probe;
    probe.*visible = true;
    probe.*field = value;
    return ValidateSettingsForm(probe);
}

}  // namespace

json SettingsFormJson(const SettingsForm& f) {
    json j;
    j["settingsKind"] = f.kind;
    j["perEntryList"] = f.perEntryList;
    json bands = json::array();
    for (std::size_t i = 0; i < f.bands.size(); ++i)
        bands.push_back({{"index", i}, {"label", f.bands[i].label}, {"on", f.bands[i].checked}});
    j["bands"] = bands;
    // A hidden value goes out as null whatever number the form holds, and ReadOptionalInt turns
    // that null back into "not visible".
    auto value = [&j](const char* key, bool visible, json v) { j[key] = visible ? v : json(nullptr); };
    value("showFrequency", f.showFrequencyVisible, f.showFrequency);
    value("timeZone", f.timeZoneVisible, f.timeZone);
    value("brightStart", f.brightStartVisible, f.brightStart);
    value("brightEnd", f.brightEndVisible, f.brightEnd);
    return j;
}

// Block and form come from the same link.info, so they describe the same state. It reads nothing
// from the device itself: link.info has to be current before the call.
SavedSettings CaptureSettings(const DeviceLink& link) {
    SavedSettings s;
    s.kind = link.info.settingsKind;
    s.block = link.info.settings;
    s.form = MakeSettingsForm(link.info.settings, link.info.settingsKind, link.info.brandBlock.data(),
                              link.info.layout, link.Config());
    s.device = IdentityOf(link.info);
    return s;
}

std::string SavedSettingsToJson(const SavedSettings& s) {
    // The form's fields and the file's own fields share one top-level object, which is why the
    // parser finds "bands" beside "kind" and "block".
    json j = SettingsFormJson(s.form);
    j["format"] = kFormat;
    j["formatVersion"] = kFormatVersion;
    j["kind"] = s.kind;
    j["block"] = ToHex(s.block.block.data(), s.block.block.size());
    // The JSON library throws when it dumps a string that is not valid UTF-8, so the GBK brand
    // bytes are written as hex. "describe" and "key" are for readers of the file; the parser
    // rebuilds the identity from the other four fields.
    j["device"] = {{"describe", s.device.Describe()},
                   {"key", s.device.Key()},
                   {"model", ToHex(s.device.modelId.data(), s.device.modelId.size())},
                   {"bootVersion", s.device.bootVersion},
                   {"memorySize", s.device.memorySize},
                   {"brandGbk", ToHex(reinterpret_cast<const uint8_t*>(s.device.brandGbk.data()),
                                      s.device.brandGbk.size())}};
    return j.dump(2) + "\n";
}

bool SavedSettingsFromJson(const std::string& text, SavedSettings& s, std::string* error) {
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail(error, "not JSON");
    if (!j.contains("format") || j["format"] != kFormat) return Fail(error, "not a settings file of this program");
    if (!j.contains("kind") || !j["kind"].is_number_integer()) return Fail(error, "no settings kind");
    const int64_t kind = j["kind"].get<int64_t>();
    if (kind < kSettingsKind1 || kind > kSettingsKind3) return Fail(error, "settings kind out of range");
    std::vector<uint8_t> block;
    if (!j.contains("block") || !j["block"].is_string() || !FromHex(j["block"].get<std::string>(), block) ||
        block.size() != kSettingsBlockSize)
        return Fail(error, "the block is not 256 bytes of hex");

    SavedSettings out;
    out.kind = static_cast<int32_t>(kind);
    std::copy(block.begin(), block.end(), out.block.block.begin());
    out.form.kind = out.kind;
    // value() would throw on a value of another type: a damaged file is refused.
    if (j.contains("perEntryList")) {
        if (!j["perEntryList"].is_boolean()) return Fail(error, "perEntryList is not true or false");
        out.form.perEntryList = j["perEntryList"].get<bool>();
    }
    if (!j.contains("bands") || !j["bands"].is_array()) return Fail(error, "no band list");
    for (const json& band : j["bands"]) {
        if (!band.is_object() || !band.contains("on") || !band["on"].is_boolean()) return Fail(error, "a band without on");
        SettingsBand b;
        b.checked = band["on"].get<bool>();
        if (band.contains("label") && band["label"].is_string()) b.label = band["label"].get<std::string>();
        out.form.bands.push_back(b);
    }
    if (j.contains("showFrequency") && !j["showFrequency"].is_null()) {
        if (!j["showFrequency"].is_boolean()) return Fail(error, "showFrequency is not true or false");
        out.form.showFrequencyVisible = true;
        out.form.showFrequency = j["showFrequency"].get<bool>();
    }
    if (!ReadOptionalInt(j, "timeZone", out.form.timeZoneVisible, out.form.timeZone) ||
        !ReadOptionalInt(j, "brightStart", out.form.brightStartVisible, out.form.brightStart) ||
        !ReadOptionalInt(j, "brightEnd", out.form.brightEndVisible, out.form.brightEnd))
        return Fail(error, "a value is not an integer");
    if (j.contains("device") && j["device"].is_object()) {
        const json& d = j["device"];
        std::vector<uint8_t> model, brand;
        if (d.contains("model") && d["model"].is_string() && FromHex(d["model"].get<std::string>(), model) &&
            model.size() == out.device.modelId.size())
            std::copy(model.begin(), model.end(), out.device.modelId.begin());
        if (d.contains("bootVersion") && d["bootVersion"].is_number_integer())
            out.device.bootVersion = static_cast<int32_t>(d["bootVersion"].get<int64_t>());
        if (d.contains("memorySize") && d["memorySize"].is_number_unsigned())
            out.device.memorySize = static_cast<uint32_t>(d["memorySize"].get<uint64_t>());
        if (d.contains("brandGbk") && d["brandGbk"].is_string() && FromHex(d["brandGbk"].get<std::string>(), brand))
            out.device.brandGbk.assign(brand.begin(), brand.end());
    }
    s = std::move(out);
    return true;
}

// The folder is joined without a separator, so a non-empty `stateFolder` must already end in '/':
// "state/" gives "state/settings/<key>.json".
std::string SavedSettingsPath(const std::string& stateFolder, const DeviceIdentity& device) {
    if (stateFolder.empty()) return std::string();
    return stateFolder + "settings/" + device.Key() + ".json";
}

bool WriteSavedSettings(const std::string& path, const SavedSettings& saved, Reason* error) {
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !EnsureFolder(path.substr(0, slash), error)) return false;
    return WriteFileAtomic(path, SavedSettingsToJson(saved), error);
}

std::optional<SavedSettings> ReadSavedSettings(const std::string& path, std::string* error) {
    std::string text;
    Reason why;
    if (!ReadSmallFile(path, text, kSavedSettingsMaxBytes, &why)) {
        if (error) *error = why.English();
        return std::nullopt;
    }
    SavedSettings saved;
    if (!SavedSettingsFromJson(text, saved, error)) return std::nullopt;
    return saved;
}

SettingsMerge MergeSavedSettings(const SavedSettings& saved, const DeviceLink& link) {
    SettingsMerge m;
    // Starting from the device's present block means that bytes no step below touches keep their
    // current values. The early returns hand this block back unchanged with `restored` empty, so
    // Changes() is false.
    m.block = link.info.settings;
    const int32_t kind = link.info.settingsKind;
    if (kind != saved.kind) {
        m.left.push_back("all: 设置类型已改变 (" + std::to_string(saved.kind) + " → " + std::to_string(kind) + ")");
        return m;
    }
    std::string reason;
    if (kind == kSettingsKind3 && !SameKind3Layout(saved.block, link.info.settings, &reason)) {
        m.left.push_back("all: " + reason);
        return m;
    }
    // This is the current state in form view. Saved values are copied into it one by one, and
    // ApplySettingsForm then turns the result back into block bytes.
    SettingsForm form = MakeSettingsForm(link.info.settings, kind, link.info.brandBlock.data(), link.info.layout,
                                         link.Config());
    const SettingsForm& was = saved.form;

    // Kinds 1 and 2 keep twelve switches whatever the dialog shows of them (five
    // boxes or one per band, after a new layout record): the saved switches are
    // taken as they were when the view changed.
    bool rawBands = false;
    if (was.perEntryList != form.perEntryList || was.bands.size() != form.bands.size()) {
        if (kind == kSettingsKind3) {
            m.left.push_back("bands: 频段列表已改变");
        } else {
            rawBands = true;
        }
    } else {
        // Only differing switches are reported. With saved on, off, on and current on, on, on,
        // just the second changes and `restored` gains "band.1".
        for (std::size_t i = 0; i < form.bands.size(); ++i) {
            if (form.bands[i].checked == was.bands[i].checked) continue;
            form.bands[i].checked = was.bands[i].checked;
            m.restored.push_back("band." + std::to_string(i));
        }
    }

    // A value that was hidden when saved is skipped without an entry in `left`, since there was
    // nothing to restore.
    if (was.showFrequencyVisible) {
        if (!form.showFrequencyVisible) {
            m.left.push_back("show-frequency: 此设备没有该项");
        } else if (form.showFrequency != was.showFrequency) {
            form.showFrequency = was.showFrequency;
            m.restored.push_back("show-frequency");
        }
    }
    struct Value {
        const char* name;
        bool SettingsForm::*visible;
        int SettingsForm::*field;
    };
    // Member pointers let one loop body handle the three integer values alike.
    for (const Value& v : {Value{"timezone", &SettingsForm::timeZoneVisible, &SettingsForm::timeZone},
                           Value{"bright-start", &SettingsForm::brightStartVisible, &SettingsForm::brightStart},
                           Value{"bright-end", &SettingsForm::brightEndVisible, &SettingsForm::brightEnd}}) {
        if (!(was.*v.visible)) continue;
        if (!(form.*v.visible)) {
            m.left.push_back(std::string(v.name) + ": 此设备没有该项");
            continue;
        }
        // The range check comes before the comparison, so an out-of-range saved value is listed in
        // `left` even when the device already holds the same number.
        const std::string message = RangeMessage(v.visible, v.field, was.*v.field);
        if (!message.empty()) {
            m.left.push_back(std::string(v.name) + ": " + message);
            continue;
        }
        if (form.*v.field == was.*v.field) continue;
        form.*v.field = was.*v.field;
        m.restored.push_back(v.name);
    }
    // This has to precede the raw band copy: the form still carries the current switches in that
    // case, and the saved bytes must have the last word.
    ApplySettingsForm(form, m.block);
    // The two band lists do not line up here, so the switches are taken from the saved block, not
    // the saved form. Equal bytes add nothing to `restored`, which keeps Changes() false when
    // there is nothing to do.
    if (rawBands) {
        const auto from = saved.block.block.begin() + settings::kOldBands;
        const auto to = m.block.block.begin() + settings::kOldBands;
        if (!std::equal(from, from + settings::kOldBandCount, to)) {
            std::copy(from, from + settings::kOldBandCount, to);
            m.restored.push_back("bands");
        }
    }
    return m;
}

bool RestoreSettings(DeviceLink& link, const SettingsMerge& merge) {
    if (!link.IsConnected()) return false;
    // A block the device did not store is not applied: applying would make the
    // settings it still holds current and call that a restore.
    const bool applied = link.WriteSettings(merge.block.block.data()) && link.ApplySettings();
    link.ReadDeviceInfo();
    return applied;
}

}  // namespace pelmora
