// pelmora-cli history [--json]: the update journal, newest update first — when,
// which device, the data versions before and after, the route, the provinces,
// how it ended and why.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "session/state_folder.h"
#include "session/update_journal.h"
#include "tools/cli/cli_context.h"
#include "tools/cli/console.h"

namespace pelmora::cli {
namespace {

constexpr const char* kUnfinished = "unfinished";  // a start line without its end: the program stopped

// The journal keeps the chosen provinces as one text ("national", or the names
// joined by ","); JSON readers get the names as a list and the national
// package as its own flag.
nlohmann::json ProvinceList(const std::string& provinces) {
    nlohmann::json list = nlohmann::json::array();
    // The national package yields an empty list, the same as no provinces at all; the separate
    // "national" field in RunHistory tells the two apart.
    if (provinces == "national") return list;
    std::size_t start = 0;
    while (start < provinces.size()) {
        std::size_t comma = provinces.find(',', start);
        // The last name has no comma after it, so the end of the text stands in for one, and
        // `start` then passes the end and stops the loop.
        if (comma == std::string::npos) comma = provinces.size();
        // Empty names are dropped: "A,,B," gives A and B.
        if (comma > start) list.push_back(provinces.substr(start, comma - start));
        start = comma + 1;
    }
    return list;
}

std::string LocalTime(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    // A time that cannot be converted is shown as its plain number of seconds, so a strange
    // journal line still gets a row.
    if (!LocalTimeOf(t, tm)) return std::to_string(seconds);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Reads the journal, groups its lines into runs and prints them as JSON or text. Errors and the
// count of skipped lines go to stderr in both modes, which leaves stdout parseable.
void RunHistory(CliContext& ctx, bool json) {
    const std::string path = UpdateJournal::DefaultPath();
    if (path.empty()) {
        std::cerr << "pelmora-cli: " << R(ReasonCode::kStateFolderUnset, {StateFolderVariables()}).Chinese() << "\n";
        ctx.exitCode = kExitFailed;
        return;
    }
    std::size_t skipped = 0;
    Reason error;
    const std::vector<JournalRun> runs = RunsNewestFirst(UpdateJournal(path).Read(&skipped, &error));
    // Tested before the empty case below, so an unreadable journal is a failure and is not
    // reported as "no updates recorded".
    if (!error.empty()) {
        std::cerr << "pelmora-cli: " << error.Chinese() << "\n";
        ctx.exitCode = kExitFailed;
        return;
    }
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const JournalRun& r : runs) {
            // A run can lack its start line, and then its end line supplies the shared fields.
            // Fields that exist only at the end are read from `r.end` under `r.ended`.
            const JournalEntry& e = r.started ? r.start : r.end;
            nlohmann::json j;
            j["run"] = e.run;
            j["time"] = e.time;
            j["device"] = e.device.Describe();
            j["deviceKey"] = e.device.Key();
            j["versionBefore"] = e.versionBefore;
            // Null marks a run without an end, which a reader can tell from a recorded version of
            // 0; `seconds` below does the same.
            j["versionAfter"] = r.ended ? nlohmann::json(r.end.versionAfter) : nlohmann::json(nullptr);
            j["route"] = e.route;
            j["source"] = e.source;
            j["provinces"] = ProvinceList(e.provinces);
            j["national"] = e.provinces == "national";
            j["result"] = r.ended ? r.end.result : kUnfinished;
            j["reason"] = r.ended ? r.end.reason : "";
            j["seconds"] = r.ended ? nlohmann::json(r.end.seconds) : nlohmann::json(nullptr);
            list.push_back(std::move(j));
        }
        // Journal text may hold bytes that are not UTF-8. The default handler would throw on them;
        // this one puts a replacement character there, so one bad entry does not cost the whole
        // listing.
        std::cout << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (runs.empty()) {
        std::cout << "no updates recorded in " << path << "\n";
    } else {
        for (const JournalRun& r : runs) {
            const JournalEntry& e = r.started ? r.start : r.end;
            const std::string result = r.ended ? r.end.result : kUnfinished;
            Print("%s  %-11s  %s\n", LocalTime(e.time).c_str(), result.c_str(), e.device.Describe().c_str());
            // Versions of 0 or less count as unknown: a run that began at 120 and never ended
            // prints "120 -> ?". JSON keeps the raw numbers.
            std::string versions = (e.versionBefore > 0 ? std::to_string(e.versionBefore) : "?") + " -> ";
            versions += r.ended && r.end.versionAfter > 0 ? std::to_string(r.end.versionAfter) : "?";
            Print("    data %s, %s %s", versions.c_str(), e.route.c_str(), e.source.c_str());
            if (!e.provinces.empty()) Print(", provinces %s", e.provinces.c_str());
            if (r.ended) Print(", %.1f s", r.end.seconds);
            Print("\n");
            if (r.ended && !r.end.reason.empty()) Print("    %s\n", r.end.reason.c_str());
        }
    }
    if (skipped > 0) std::cerr << "pelmora-cli: " << skipped << " damaged or foreign journal lines skipped\n";
}

}  // namespace

void AddHistoryCommand(CLI::App& app, CliContext& ctx) {
    CLI::App* history = app.add_subcommand("history", "Show the update journal, newest update first");
    // The callback holds this pointer because the flag is filled in at parsing, after this
    // function has returned.
    auto json = std::make_shared<bool>(false);
    history->add_flag("--json", *json, "Print the updates as JSON");
    history->callback([&ctx, json] { RunHistory(ctx, *json); });
}

}  // namespace pelmora::cli
