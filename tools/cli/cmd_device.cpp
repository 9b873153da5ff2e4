// pelmora-cli devices | info | settings show | settings set: the device's
// information and settings from the terminal.

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/device_link.h"
#include "device/hid_transport.h"
#include "device/interface_class.h"
#include "device/report_trace.h"
#include "device/settings_form.h"
#include "session/device_identity.h"
#include "session/saved_settings.h"
#include "session/update_journal.h"
#include "session/update_request.h"
#include "session/update_texts.h"
#include "text/gbk.h"
#include "tools/cli/cli_context.h"
#include "tools/cli/console.h"

namespace pelmora::cli {
namespace {

// Trace first, link second: the link's I/O records into the trace until it is gone.
struct CliDevice {
    explicit CliDevice(const BuildConfig& config) : link(config) {}
    ReportTrace trace;
    DeviceLink link;
};

// Opens the trace (when asked) and connects. Prints the reason and sets the exit
// code on failure. `allowRefused`: a refused device still counts (for `info`).
std::unique_ptr<CliDevice> Connect(CliContext& ctx, bool allowRefused, bool* accepted) {
    // The object lives on the heap, so the trace pointer handed to the link stays valid when the
    // unique_ptr is returned to the caller.
    auto dev = std::make_unique<CliDevice>(*ctx.config);
    // An empty path means no trace was asked for. The file is opened before the link does
    // anything, so a bad path ends the command without touching the device, with the bad-input
    // code rather than the device-failure one.
    if (!ctx.tracePath.empty()) {
        if (!dev->trace.Open(ctx.tracePath)) {
            std::cerr << kErrorPrefix << "cannot create the trace file " << ctx.tracePath << "\n";
            ctx.exitCode = kExitBadInput;
            return nullptr;
        }
        dev->link.SetTrace(&dev->trace);
    }
    // The trace and the simulation folder are both set before ConnectDevice, so the connection
    // itself is already recorded and already uses that folder.
    dev->link.SetSimDir(ctx.simDir);
    Reason error;
    bool refused = false;
    const bool ok = ConnectDevice(dev->link, &error, &refused);
    // `accepted` is filled before the return below, because a refused device may be returned as a
    // valid pointer. A caller that allows refusal must test this flag, not the pointer; the others
    // pass null.
    if (accepted) *accepted = ok;
    // Two ways lead to a usable link: the connection succeeded, or it was refused and the caller
    // takes refused devices. A plain connection failure always falls through to the messages.
    if (ok || (refused && allowRefused)) return dev;
    std::cerr << kErrorPrefix << texts::kNotConnected << "\n" << kErrorPrefix << error.Chinese() << "\n";
    // Support's wording too, as an update's reason is given under --verbose.
    if (ctx.verbose && !error.empty()) std::cerr << "reason: " << error.English() << "\n";
    ctx.exitCode = kExitFailed;
    return nullptr;
}

// Keeps only the printable ASCII bytes of the id, so the text goes into the terminal and the JSON
// without control bytes or invalid UTF-8. Skipped bytes leave no gap: 50 4C 00 31 (hex) gives
// "PL1", and an id with no printable byte gives an empty string.
std::string ModelText(const std::array<uint8_t, 4>& id) {
    std::string s;
    for (uint8_t c : id)
        if (c >= 0x20 && c < 0x7F) s.push_back(static_cast<char>(c));
    return s;
}

std::string BrandText(const DeviceInfo& info) {
    // The view gets an explicit length, so the field needs no terminating zero; bytes of the block
    // past kMakerTextLength are left out.
    return FieldToUtf8(std::string_view(reinterpret_cast<const char*>(info.brandBlock.data()), kMakerTextLength));
}

// Prints each interface as it is found, matching or not, and counts the matches on the way. With
// three interfaces and no match, the user sees three unmarked lines and then "no device found (3
// HID interfaces)".
void RunDevices(CliContext& ctx) {
    const std::vector<HidInterfaceInfo> list = EnumerateHidInterfaces(ctx.simDir);
    int matching = 0;
    for (const HidInterfaceInfo& i : list) {
        const bool match = PathMatchesDevice(i.devicePath);
        matching += match ? 1 : 0;
        Print("%s %s%s%s\n", match ? "*" : " ", i.devicePath.c_str(), i.product.empty() ? "" : "  ",
                    i.product.c_str());
    }
    // No match is a failure for the exit code even though the list was printed, so a script can
    // use the command to test for the device.
    if (matching == 0) {
        Print("no device found (%zu HID interface%s)\n", list.size(), list.size() == 1 ? "" : "s");
        ctx.exitCode = kExitFailed;
    }
}

// Reads through Connect with refusal allowed, so a device the program will not work with can still
// be looked at. Refusal and failed reads do not stop the output; they show in the fields and in
// the exit code set at the end.
void RunInfo(CliContext& ctx, bool json) {
    bool accepted = false;
    auto dev = Connect(ctx, true, &accepted);
    if (!dev) return;
    const DeviceInfo& info = dev->link.info;
    // A brand that was not read is not judged, whatever the acceptance said.
    accepted = accepted && BrandKnown(info);
    Reason journalError;
    // The journal is matched against the identity of the connected device, so an unfinished update
    // of another device is not what this asks about. A journal that cannot be read is only
    // reported on stderr: it does not change the exit code, and JSON on stdout stays parseable.
    const bool incomplete = LastUpdateIncomplete(
        UpdateJournal(UpdateJournal::DefaultPath()).Read(nullptr, &journalError), IdentityOf(info));
    if (!journalError.empty()) std::cerr << "pelmora-cli: " << journalError.Chinese() << "\n";
    if (json) {
        nlohmann::json j;
        j["bootVersion"] = info.bootVersion;
        j["memorySize"] = info.memorySize;
        j["modelId"] = ModelText(info.modelId);
        j["firmwareVersion"] = info.firmwareVersion;
        j["paramVersion"] = info.paramVersion;
        j["settingsKind"] = info.settingsKind;
        j["dataVersion"] = dev->link.DataVersionNumber();
        // An unread brand becomes JSON null, which a reader can tell from a brand that was read
        // and is empty text.
        j["brandText"] = BrandKnown(info) ? nlohmann::json(BrandText(info)) : nlohmann::json();
        j["hasLayout"] = info.HasLayout();
        j["accepted"] = accepted;
        j["lastUpdateIncomplete"] = incomplete;
        j["failedReads"] = FailedReadNames(info.failedReads);
        std::cout << j.dump(2) << "\n";
    } else {
        Print("boot version      %d\n", info.bootVersion);
        Print("memory size       %u bytes (0x%X)\n", info.memorySize, info.memorySize);
        Print("model id          \"%s\"\n", ModelText(info.modelId).c_str());
        Print("程序版本          %u\n", info.firmwareVersion);
        Print("param version     %d\n", info.paramVersion);
        Print("settings kind     %d\n", info.settingsKind);
        Print("data version      %s\n", dev->link.DataVersionText().c_str());
        Print("brand             %s\n",
              BrandKnown(info) ? BrandText(info).c_str() : "unknown (the brand block could not be read)");
        Print("layout record     %s\n", info.HasLayout() ? "yes" : "no");
        Print("accepted          %s\n", accepted ? "yes" : "no");
        if (incomplete) Print("%s\n", texts::kLastUpdateIncomplete);
    }
    // Values of a failed read are shown as the device link keeps them; the
    // reading as a whole has failed.
    if (info.failedReads != 0) {
        std::cerr << "pelmora-cli: " << FailedReadsReason(info).Chinese() << "\n";
        ctx.exitCode = kExitFailed;
    }
    // Connect also lets a refused device through here, so the session is ended only while the link
    // still reports a connection.
    if (dev->link.IsConnected()) dev->link.EndSession();
    // Set last and after all output: a refused device, or one whose brand could not be read, gets
    // its full listing and still exits with failure.
    if (!accepted) ctx.exitCode = kExitFailed;
}

// The checks the window makes before it opens the settings dialog. Empty = go on;
// else the text, then on its own line the reason when there is one.
std::string SettingsRefusal(const SettingsDecision& decision) {
    // kAskFirst also passes as empty here. RunSettingsSet looks at that action itself, so a caller
    // that tests only this string goes on without asking.
    if (decision.action != SettingsRequestAction::kRefuse) return std::string();
    // Callers put their prefix before the whole string, which covers the first line only; the
    // second line therefore brings its own.
    return decision.detail.empty() ? std::string(decision.text)
                                   : std::string(decision.text) + "\npelmora-cli: " + decision.detail.Chinese();
}

// Builds the form from what the link already holds in `info`, with no read of its own. It must be
// called after a successful Connect, and show and set start from the same form because both come
// here.
SettingsForm FormOf(const DeviceLink& link) {
    return MakeSettingsForm(link.info.settings, link.info.settingsKind, link.info.brandBlock.data(), link.info.layout,
                            link.Config());
}

// JSON gets the whole form through SettingsFormJson, while the text output leaves out fields whose
// visible flag is off. Those flags also decide what ApplyAssignment accepts, so a line printed
// here names a setting that can be changed.
void PrintForm(const SettingsForm& f, bool json) {
    if (json) {
        std::cout << SettingsFormJson(f).dump(2) << "\n";
        return;
    }
    Print("settings kind %d, %s\n", f.kind, f.perEntryList ? "one switch per band entry" : "five band switches");
    // The index printed is the one `band.I` and `bands=I,J` take, so it must stay the zero-based
    // position in `f.bands`.
    for (std::size_t i = 0; i < f.bands.size(); ++i)
        Print("  band.%-2zu %-3s %s\n", i, f.bands[i].checked ? "on" : "off", f.bands[i].label.c_str());
    if (f.showFrequencyVisible) Print("  show-frequency  %s   是否显示频点\n", f.showFrequency ? "on" : "off");
    if (f.timeZoneVisible) Print("  timezone        %d   时区(-12~13)\n", f.timeZone);
    if (f.brightStartVisible) Print("  bright-start    %d   白天亮度开始时间(3~10)\n", f.brightStart);
    if (f.brightEndVisible) Print("  bright-end      %d   白天亮度结束时间(15~23)\n", f.brightEnd);
}

// The whole text must be a decimal integer: empty text, trailing characters and values outside int
// all return false. On false `out` may already be changed, for "5x" stores 5 before the end test
// fails, so callers must drop the result.
bool ParseInt(const std::string& text, int& out) {
    const char* first = text.data();
    const char* last = first + text.size();
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over to
    // let "+8" read as 8. A lone "+" leaves nothing to parse and is refused.
    if (first != last && *first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last && first != last;
}

// The words are compared exactly, so "ON" is refused. `out` is written only for a known word and
// keeps its value otherwise.
bool ParseSwitch(const std::string& text, bool& out) {
    if (text == "on" || text == "1" || text == "yes" || text == "true") return out = true, true;
    if (text == "off" || text == "0" || text == "no" || text == "false") return out = false, true;
    return false;
}

// Applies one KEY=VALUE to the form. Empty = fine, else the reason it is refused.
std::string ApplyAssignment(SettingsForm& f, const std::string& assignment) {
    // Splits at the first '=', so a further one belongs to the value. Only form fields are changed
    // here; number ranges are left to ValidateSettingsForm, which runs once all assignments are
    // in.
    const std::size_t eq = assignment.find('=');
    if (eq == std::string::npos) return "expected KEY=VALUE: " + assignment;
    const std::string key = assignment.substr(0, eq);
    const std::string value = assignment.substr(eq + 1);
    // Shared by the integer settings: visibility is tested before parsing, so a field this device
    // lacks is named as such whatever the value is. `name` is the spelling used in messages, which
    // is why time-zone is reported as timezone.
    auto integer = [&](bool visible, int& field, const char* name) -> std::string {
        if (!visible) return std::string(name) + " cannot be set on this device";
        if (!ParseInt(value, field)) return std::string(name) + ": not an integer: " + value;
        return std::string();
    };
    if (key == "timezone" || key == "time-zone") return integer(f.timeZoneVisible, f.timeZone, "timezone");
    if (key == "bright-start") return integer(f.brightStartVisible, f.brightStart, "bright-start");
    if (key == "bright-end") return integer(f.brightEndVisible, f.brightEnd, "bright-end");
    if (key == "show-frequency") {
        if (!f.showFrequencyVisible) return "show-frequency cannot be set on this device";
        return ParseSwitch(value, f.showFrequency) ? std::string() : "show-frequency: expected on or off";
    }
    // A prefix test: rfind with position 0 can match only at the start. The key "bands" does not
    // match, since it has no dot, and reaches its own branch below.
    if (key.rfind("band.", 0) == 0) {
        int index = -1;
        // The tests rely on their order: the index must parse and be non-negative before the cast
        // to size_t, where -1 would become a huge number.
        if (!ParseInt(key.substr(5), index) || index < 0 || static_cast<std::size_t>(index) >= f.bands.size())
            return "no such band: " + key + " (see `settings show`)";
        bool on = false;
        if (!ParseSwitch(value, on)) return key + ": expected on or off";
        f.bands[static_cast<std::size_t>(index)].checked = on;
        return std::string();
    }
    if (key == "bands") {
        // Sets the whole selection rather than adding to it: bands not listed end up off.
        // Assignments run in order, so "bands=none band.2=on" leaves only band 2 on, while the
        // reverse order leaves none.
        std::vector<bool> on(f.bands.size(), value == "all");
        if (value != "all" && value != "none") {
            std::size_t start = 0;
            // With five bands, "0,2" gives item "0", moves start to 2, gives item "2", finds no
            // further comma and stops: on, off, on, off, off. The test is <= so that an empty item
            // after a trailing comma, as in "1,", is still looked at and refused, as is an empty
            // value.
            while (start <= value.size()) {
                const std::size_t comma = value.find(',', start);
                const std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                int index = -1;
                if (!ParseInt(item, index) || index < 0 || static_cast<std::size_t>(index) >= f.bands.size())
                    return "bands: no such band index: " + item;
                // Marks go into the local list, so a bad index later in the value leaves the form
                // as it was. A repeated index simply sets the same mark again.
                on[static_cast<std::size_t>(index)] = true;
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        for (std::size_t i = 0; i < f.bands.size(); ++i) f.bands[i].checked = on[i];
        return std::string();
    }
    return "unknown setting: " + key;
}

void RunSettingsShow(CliContext& ctx, bool json) {
    auto dev = Connect(ctx, false, nullptr);
    if (!dev) return;
    // A refusal is printed and sets the exit code, but both branches meet at EndSession, because
    // Connect has already opened the session.
    const std::string refusal = SettingsRefusal(DecideSettingsRequest(SettingsRequestOf(dev->link, false)));
    if (!refusal.empty()) {
        std::cerr << kErrorPrefix << refusal << "\n";
        ctx.exitCode = kExitFailed;
    } else {
        PrintForm(FormOf(dev->link), json);
    }
    dev->link.EndSession();
}

// Runs in fixed stages: connect, refusal check, confirmation, all assignments, validation, and
// only then the write. A stage that fails returns at once, so one bad KEY=VALUE means none of the
// others reaches the device. Every return after Connect must end the session first.
void RunSettingsSet(CliContext& ctx, const std::vector<std::string>& assignments, bool yes) {
    auto dev = Connect(ctx, false, nullptr);
    if (!dev) return;
    DeviceLink& link = dev->link;
    const SettingsDecision decision = DecideSettingsRequest(SettingsRequestOf(link, false));
    const std::string refusal = SettingsRefusal(decision);
    if (!refusal.empty()) {
        std::cerr << kErrorPrefix << refusal << "\n";
        ctx.exitCode = kExitFailed;
        link.EndSession();
        return;
    }
    // There is no prompt here: without --yes the command prints the question's text and stops with
    // the bad-input code, so it never waits for input in a script.
    if (decision.action == SettingsRequestAction::kAskFirst && !yes) {
        std::cerr << kErrorPrefix << decision.text << "\n" << kErrorPrefix << "(add --yes to go on)\n";
        ctx.exitCode = kExitBadInput;
        link.EndSession();
        return;
    }
    SettingsForm form = FormOf(link);
    for (const std::string& a : assignments) {
        const std::string problem = ApplyAssignment(form, a);
        if (!problem.empty()) {
            std::cerr << kErrorPrefix << problem << "\n";
            ctx.exitCode = kExitBadInput;
            link.EndSession();
            return;
        }
    }
    // Validates the finished form rather than each assignment, so the order of KEY=VALUE arguments
    // cannot make a value fail against one that is about to be replaced.
    const std::string message = ValidateSettingsForm(form);
    if (!message.empty()) {
        std::cerr << kErrorPrefix << message << "\n";
        ctx.exitCode = kExitBadInput;
        link.EndSession();
        return;
    }
    // Works on a copy of the settings read from the device. Whatever ApplySettingsForm does not
    // touch goes back as it was read, because the block is written as a whole, and `link.info`
    // keeps the old values.
    DeviceSettings working = link.info.settings;
    ApplySettingsForm(form, working);
    if (link.IsConnected()) {
        // The window shows its message whatever the device did; the command
        // line tells the truth: the success text only for a write applied.
        const bool written = link.WriteSettings(working.block.data());
        // The reason is fetched straight after the write, before any other call on the link. It is
        // used only when the write failed.
        const Reason writeFailure = written ? Reason() : link.LastFailure();
        // ApplySettings is sent only after a successful write; a failed write skips it, so
        // `applied` is true only when both steps worked.
        const bool applied = written && link.ApplySettings();
        if (applied) std::cout << texts::kSettingsDone << "\n";
        if (!applied) {
            // Two different failures are told apart: settings that never reached the device, and
            // settings written but not applied. Each carries the link's own reason for its step.
            std::cerr << "pelmora-cli: "
                      << (written ? R(ReasonCode::kSettingsNotApplied).Because(link.LastFailure())
                                  : R(ReasonCode::kSettingsNotWritten).Because(writeFailure))
                             .Chinese()
                      << "\n";
            ctx.exitCode = kExitFailed;
        }
    }
    link.EndSession();
}

void RunSettingsExport(CliContext& ctx, const std::string& file) {
    auto dev = Connect(ctx, false, nullptr);
    if (!dev) return;
    DeviceLink& link = dev->link;
    const std::string refusal = SettingsRefusal(DecideSettingsRequest(SettingsRequestOf(link, false)));
    Reason error;
    // The settings are captured only in the second test, so a refused device produces no file. A
    // failed file write is reported by its reason, and all three outcomes go on to end the
    // session.
    if (!refusal.empty()) {
        std::cerr << kErrorPrefix << refusal << "\n";
        ctx.exitCode = kExitFailed;
    } else if (!WriteSavedSettings(file, CaptureSettings(link), &error)) {
        std::cerr << kErrorPrefix << error.Chinese() << "\n";
        ctx.exitCode = kExitFailed;
    } else {
        std::cout << "settings saved to " << file << "\n";
    }
    link.EndSession();
}

// Lists what the merge would write and what it leaves alone, before any question is asked. Entries
// under "left" can appear together with the last line, since only the absence of changes triggers
// that line.
void PrintMerge(const SettingsMerge& merge) {
    for (const std::string& name : merge.restored) std::cout << "restore  " << name << "\n";
    for (const std::string& left : merge.left) std::cout << "left     " << left << "\n";
    if (!merge.Changes()) std::cout << "nothing to restore: the device has these settings\n";
}

void RunSettingsImport(CliContext& ctx, const std::string& file, bool yes) {
    std::string error;
    // The file is read before the device is opened, so a missing or damaged file ends the command
    // with the bad-input code and no session to close.
    const std::optional<SavedSettings> saved = ReadSavedSettings(file, &error);
    if (!saved) {
        std::cerr << kErrorPrefix << "cannot read " << file << ": " << error << "\n";
        ctx.exitCode = kExitBadInput;
        return;
    }
    auto dev = Connect(ctx, false, nullptr);
    if (!dev) return;
    DeviceLink& link = dev->link;
    const std::string refusal = SettingsRefusal(DecideSettingsRequest(SettingsRequestOf(link, false)));
    if (!refusal.empty()) {
        std::cerr << kErrorPrefix << refusal << "\n";
        ctx.exitCode = kExitFailed;
        link.EndSession();
        return;
    }
    const SettingsMerge merge = MergeSavedSettings(*saved, link);
    PrintMerge(merge);
    // With nothing to restore, neither the question nor the write happens and the command
    // succeeds, also without --yes.
    if (merge.Changes()) {
        bool go = yes;
        if (!yes) {
            if (InputIsTerminal()) {
                // The question goes to stderr, which keeps stdout for results, and is flushed
                // because it has no line end and the program now waits.
                std::cerr << kRestoreSettingsQuestion << " [y/N] " << std::flush;
                std::string answer;
                // Only exactly y, Y or 是 agrees. An empty line, the word "yes" or end of input
                // leaves `go` false, and declining does not count as a failure: the exit code
                // stays as it was.
                go = std::getline(std::cin, answer) && (answer == "y" || answer == "Y" || answer == "是");
            } else {
                // Without a terminal nobody can answer, so the write is refused instead of reading
                // an answer from piped input; `go` is still false here.
                std::cerr << kErrorPrefix << "writing needs confirmation: add --yes\n";
                ctx.exitCode = kExitBadInput;
            }
        }
        if (go) {
            if (RestoreSettings(link, merge)) {
                std::cout << texts::kSettingsDone << "\n";
            } else {
                std::cerr << kErrorPrefix << kRestoreSettingsFailed << "\n";
                ctx.exitCode = kExitFailed;
            }
        }
    }
    // Asked again because the restore ran in between: the session is ended only if the link is
    // still connected.
    if (link.IsConnected()) link.EndSession();
}

}  // namespace

// Only registers the commands; the work runs later, when CLI11 parses the arguments and calls the
// callbacks. `ctx` is captured by reference and must therefore outlive the parsing.
void AddDeviceCommands(CLI::App& app, CliContext& ctx) {
    CLI::App* devices = app.add_subcommand("devices", "List HID interfaces; * marks the device (0416:b500)");
    devices->callback([&ctx] { RunDevices(ctx); });

    CLI::App* info = app.add_subcommand("info", "Read the device's information");
    // CLI11 keeps a reference to the variable behind an option, and this function has returned by
    // the time it is written. The shared_ptr held in the callback keeps that variable alive; a
    // plain local would dangle. The other options here follow the same pattern.
    auto infoJson = std::make_shared<bool>(false);
    info->add_flag("--json", *infoJson, "Print JSON");
    info->callback([&ctx, infoJson] { RunInfo(ctx, *infoJson); });

    CLI::App* settingsCmd = app.add_subcommand("settings", "Show or change the device's settings");
    // Exactly one of show, set, export or import must follow, so a bare `settings` is a usage
    // error.
    settingsCmd->require_subcommand(1);
    CLI::App* show = settingsCmd->add_subcommand("show", "Show the settings as the settings dialog would");
    auto showJson = std::make_shared<bool>(false);
    show->add_flag("--json", *showJson, "Print JSON");
    show->callback([&ctx, showJson] { RunSettingsShow(ctx, *showJson); });

    CLI::App* set = settingsCmd->add_subcommand(
        "set", "Change settings: timezone=N bright-start=N bright-end=N show-frequency=on|off band.I=on|off "
               "bands=all|none|I,J,...");
    auto assignments = std::make_shared<std::vector<std::string>>();
    auto yes = std::make_shared<bool>(false);
    // At least one assignment is needed, so RunSettingsSet does not write an unchanged form for an
    // empty command line.
    set->add_option("assignments", *assignments, "KEY=VALUE ...")->required();
    set->add_flag("--yes", *yes, "Go on even when the radar module was never detected");
    set->callback([&ctx, assignments, yes] { RunSettingsSet(ctx, *assignments, *yes); });

    CLI::App* exportCmd = settingsCmd->add_subcommand("export", "Save the device's settings to a JSON file");
    auto exportFile = std::make_shared<std::string>();
    exportCmd->add_option("file", *exportFile, "The JSON file")->required();
    exportCmd->callback([&ctx, exportFile] { RunSettingsExport(ctx, *exportFile); });

    CLI::App* importCmd = settingsCmd->add_subcommand(
        "import", "Bring saved settings back (a file of settings export, or one saved before an update)");
    auto importFile = std::make_shared<std::string>();
    auto importYes = std::make_shared<bool>(false);
    importCmd->add_option("file", *importFile, "The JSON file")->required();
    importCmd->add_flag("--yes", *importYes, "Do not ask before writing");
    importCmd->callback([&ctx, importFile, importYes] { RunSettingsImport(ctx, *importFile, *importYes); });
}

}  // namespace pelmora::cli
