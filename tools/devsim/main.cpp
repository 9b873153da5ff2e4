// pelmora-devsim: runs emulated devices on sim-link sockets until it is stopped,
// so the desktop program, pelmora-cli and test scripts can talk to them.
#include <CLI/CLI.hpp>


#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "device/report_trace.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/fault_options.h"
#include "emulator/sim_link_server.h"
#include "text/gbk.h"
#include "tools/tool_version.h"
#include "text/wide_text.h"
#include "tools/cli/console.h"
#include "tools/devsim/control.h"

namespace {

using namespace pelmora;

// Exit codes as main gives them: 2 for a command line CLI11 refuses, a bad device or fault option,
// or a device whose server reports a live one already there; 1 for a trace, memory load, server
// start, ready file or final dump that failed. A dump that fails on request is printed but leaves
// the code at 0.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;

// The command line as typed, before any checking beyond CLI11's number parsing. A std::optional
// marks an option whose zero or empty value differs from leaving it out: --brand "" still replaces
// the profile's brand block. For the plain strings, empty means not given.
struct Options {
    std::string simDir;
    std::vector<std::string> devices;
    std::optional<std::string> brand;
    std::string dataDate;
    uint32_t reportUs = 0;
    uint32_t eraseUs = 0;
    std::optional<uint64_t> unplugAfter;
    std::string unplugAt;
    std::optional<uint32_t> replugMs;
    std::optional<uint32_t> flipAfterWrite;
    uint32_t restartMs = 1000;  // the device's own start-up after an update
    bool noRestart = false;
    std::vector<std::string> corrupt;
    std::vector<std::string> refuse;
    uint32_t delayMs = 0;
    std::string delayCmd;
    std::string dumpDir;
    std::string loadDir;
    std::string tracePath;
    std::string readyFile;
    bool strict = false;
};

// One checked --device entry, with --brand and --data-date already worked into the profile.
struct DeviceChoice {
    std::string name;
    DeviceProfile profile;
};

// The devices' threads log too, and the console's streams (cli/console.h, the
// same way to a Windows console as pelmora-cli's) are one writer at a time.
std::mutex& OutputMutex() {
    // Built on first use, which C++ makes safe even when two threads get here together.
    static std::mutex m;
    return m;
}

// Returns false so that a caller can print and fail in one statement, as in `return Fail(...)`. It
// takes OutputMutex, which is not recursive, so calling it with that mutex held would deadlock.
bool Fail(const std::string& message) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    cli::PrintError("pelmora-devsim: %s\n", message.c_str());
    return false;
}

// Device names become socket file names: keep them one plain path component.
bool NameIsSafe(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The cast matters where char is signed: the bytes of a Chinese name in UTF-8 are 0x80 and
    // above, would compare as negative and be refused as control characters.
    for (char c : name)
        if (c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// Turns the --device texts into choices, stopping at the first bad one with its message printed.
// `out` may then hold the entries before it, so it is of use only after true.
bool BuildDevices(const Options& o, const BuildConfig& config, std::vector<DeviceChoice>& out) {
    std::vector<std::string> choices = o.devices;
    if (choices.empty()) choices.push_back("emu:kind2");
    std::set<std::string> names;
    for (const std::string& choice : choices) {
        // Split at the last colon, so a name may hold colons itself: "a:b:kind2" is device "a:b"
        // with profile "kind2". ":kind2" gives an empty name, which NameIsSafe refuses.
        const std::size_t colon = choice.rfind(':');
        if (colon == std::string::npos) return Fail("--device wants NAME:PROFILE, got " + choice);
        DeviceChoice d;
        d.name = choice.substr(0, colon);
        if (!NameIsSafe(d.name)) return Fail("device name not usable as a file name: " + d.name);
        // insert's second is false when the name is already in the set; two devices of one name
        // would want the same socket.
        if (!names.insert(d.name).second) return Fail("device name given twice: " + d.name);
        const auto profile = MakeProfile(choice.substr(colon + 1), config);
        if (!profile) return Fail("unknown profile: " + choice.substr(colon + 1));
        d.profile = *profile;
        // Tests whether the option was given, not whether it has text, so an empty brand goes
        // through here too.
        if (o.brand) {
            const auto gbk = Utf8ToGbk(*o.brand);
            if (!gbk) return Fail("brand text cannot be written in GBK: " + *o.brand);
            d.profile.brandBlock = MakeBrandBlock(*gbk);
        }
        if (!o.dataDate.empty()) {
            const auto seconds = ParseDataDate(o.dataDate);
            if (!seconds) return Fail("--data-date wants YYYYMMDD, got " + o.dataDate);
            d.profile.dataSeconds = *seconds;
        }
        out.push_back(std::move(d));
    }
    return true;
}

// Translates the fault options into the one FaultSettings that main assigns to each device. Like
// BuildDevices it stops at the first bad text, and `error` holds the reason from the parser just
// called.
bool BuildFaults(const Options& o, FaultSettings& faults) {
    std::string error;
    faults.unplugAfterReports = o.unplugAfter;
    faults.replugAfterMs = o.replugMs;
    if (!o.unplugAt.empty()) {
        faults.unplugAt = ParseUnplugAt(o.unplugAt, &error);
        if (!faults.unplugAt) return Fail("--unplug-at " + o.unplugAt + ": " + error);
    }
    for (const std::string& text : o.corrupt) {
        const auto c = ParseCorrupt(text, &error);
        if (!c) return Fail("--corrupt " + text + ": " + error);
        faults.corrupt.push_back(*c);
    }
    for (const std::string& text : o.refuse) {
        const auto r = ParseRefuse(text, &error);
        if (!r) return Fail("--refuse " + text + ": " + error);
        faults.refuse.push_back(*r);
    }
    faults.flipAfterWrite = o.flipAfterWrite;
    faults.replyDelayMs = o.delayMs;
    // Without --delay-cmd the field keeps its initial value. ParseCommandCode gives no reason of
    // its own, so the message quotes the text.
    if (!o.delayCmd.empty()) {
        faults.delayCmd = ParseCommandCode(o.delayCmd);
        if (!faults.delayCmd) return Fail("--delay-cmd: not a command code: " + o.delayCmd);
    }
    return true;
}

// Goes on after a failure, so one device that cannot be written does not cost the others their
// dump. `ok` is only ever changed to false, so a later success does not hide an earlier failure.
bool DumpAll(const std::vector<std::unique_ptr<SimLinkServer>>& servers, const std::string& dir) {
    bool ok = true;
    for (const auto& server : servers) {
        std::string error;
        const bool dumped =
            server->WithDevice([&](EmulatedDevice& d) { return d.DumpMemory(dir, server->Name(), &error); });
        if (!dumped) ok = Fail(error);
    }
    return ok;
}

// Written whole under another name and renamed, so a waiting script never reads half.
bool WriteReadyFile(const std::string& path, const std::vector<std::unique_ptr<SimLinkServer>>& servers) {
    // In the same folder as the target, because a rename cannot cross file systems.
    const std::string temp = path + ".tmp";
    {
        // The inner block closes the stream before the rename; Windows does not rename a file that
        // is open this way.
        std::ofstream file(PathFromUtf8(temp), std::ios::trunc);
        for (const auto& server : servers) file << server->SocketPath() << "\n";
        if (!file) return Fail("cannot write " + temp);
    }
    // With an error_code, rename reports failure here instead of throwing out of main.
    std::error_code ec;
    std::filesystem::rename(PathFromUtf8(temp), PathFromUtf8(path), ec);
    if (ec) return Fail("cannot write " + path + ": " + ec.message());
    return true;
}

}  // namespace

// Parses and checks the options, holds back the control signals, then starts one server per device
// and announces them. After that the main thread only waits for requests, dumping on each kDump
// until a stop, while the servers do the work.
int main(int argc, char** argv) {
    cli::PrepareConsole();
    // add_option keeps references to these fields and parse writes through them, so `o` has to
    // outlive `app`'s parsing.
    Options o;
    CLI::App app{
        "pelmora-devsim: emulated radar warning devices on sim-link sockets.\n"
        "Each device is a socket 'hid#vid_0416&pid_b500#NAME' in --sim-dir (on Windows a\n"
        "named pipe under the folder's pipe prefix); it runs until SIGINT or SIGTERM (on\n"
        "Windows Ctrl-C or the input line 'stop'), and SIGUSR1 (the line 'dump') dumps its memory. Profiles: old (boot loader 1010,\n"
        "8 MiB, kind-1 settings), kind2 (model 'K2S '), p68 (model 'P68 '), kind3 (model\n"
        "'AMI ', 16 MiB, layout record). Commands are hex codes (F1..FB). Faults apply to\n"
        "every device."};
    // The same command lines on every system: "/tmp/x" is a path, not an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", ToolVersionText("pelmora-devsim"));
    app.failure_message([](const CLI::App* a, const CLI::Error& e) {
        return "pelmora-devsim: " + CLI::FailureMessage::simple(a, e);
    });
    app.add_option("--sim-dir", o.simDir,
                   "Folder for the device sockets (the other tools find it by --sim-dir or PELMORA_SIM_DIR)")
        ->required();
    app.add_option("--device", o.devices, "NAME:PROFILE, repeatable (default emu:kind2)");
    app.add_option("--brand", o.brand, "Brand text (UTF-8, stored as GBK); \"\" = blank brand block");
    app.add_option("--data-date", o.dataDate, "Build date YYYYMMDD of the data the devices hold");
    app.add_option("--report-us", o.reportUs, "Link time per report in microseconds (1000 = USB full speed)");
    app.add_option("--erase-us", o.eraseUs, "Busy time per erased sector in microseconds");
    app.add_option("--unplug-after", o.unplugAfter, "Unplug once N host reports were handled");
    app.add_option("--unplug-at", o.unplugAt,
                   "Unplug at CMD[:PHASE[:N]], PHASE command|data|reply, N = data report (1-based)");
    app.add_option("--replug-ms", o.replugMs, "After an injected unplug, plug in again after N ms");
    app.add_option("--restart-ms", o.restartMs,
                   "After the finish command of an update the device restarts: gone, back after N ms (default 1000)");
    app.add_flag("--no-restart", o.noRestart, "Stay on the link after the finish command of an update");
    app.add_option("--corrupt", o.corrupt, "Corrupt replies: KIND[:CMD[:TIMES]], KIND length|tag|sum|short");
    app.add_option("--refuse", o.refuse, "Fail command CMD[:TIMES[:SKIP]] (TIMES 0 = always; the first SKIP answered normally)");
    app.add_option("--flip-after-write", o.flipAfterWrite,
                   "The Nth stored 0xF3 (1-based) replies success, then its first stored byte changes");
    app.add_option("--delay-ms", o.delayMs, "Delay every reply by N ms");
    app.add_option("--delay-cmd", o.delayCmd, "Delay only replies to this command");
    app.add_option("--dump", o.dumpDir, "Dump memory to DIR/NAME.area0.bin and .area1.bin on exit and SIGUSR1");
    app.add_option("--load", o.loadDir, "Start from memory dumped earlier into DIR");
    app.add_option("--trace", o.tracePath, "Write every report to FILE (one trace for all devices)");
    app.add_option("--ready-file", o.readyFile, "Write the socket paths to PATH once the devices are ready");
    app.add_flag("--strict", o.strict,
                 "Refuse commands the protocol does not allow as sent (unused arguments not zero, fill not 0xCC, "
                 "a command not allowed at that point); they are logged on stderr either way");
    // UTF-8 on every system: folders, device names and the ready file may be Chinese.
    const std::vector<std::string> args = cli::Utf8Arguments(argc, argv);
    // Pointers into the strings of `args`, which must stay alive and unchanged until parse
    // returns.
    std::vector<const char*> argvUtf8;
    for (const std::string& a : args) argvUtf8.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argvUtf8.size()), argvUtf8.data());
    } catch (const CLI::ParseError& e) {
        // --help and --version arrive here as exceptions too; exit prints their text and returns
        // 0. CLI11's various error codes all become 2.
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }

    const BuildConfig& config = DefaultBuildConfig();
    std::vector<DeviceChoice> choices;
    FaultSettings faults;
    // Checked before the trace is opened and any server started, so a mistyped option leaves
    // nothing behind.
    if (!BuildDevices(o, config, choices) || !BuildFaults(o, faults)) return kExitUsage;

    // Stays null without --trace; otherwise the servers share this one object.
    std::shared_ptr<ReportTrace> trace;
    if (!o.tracePath.empty()) {
        trace = std::make_shared<ReportTrace>();
        if (!trace->Open(o.tracePath)) {
            Fail("cannot create trace " + o.tracePath);
            return kExitFailed;
        }
    }

    // Has to come before the first server starts, since threads inherit the signal mask: a SIGTERM
    // delivered to an unmasked thread would end the program without the final dump. A stop sent
    // during start-up is held until WaitForControl.
    devsim::PrepareControl();

    std::vector<std::unique_ptr<SimLinkServer>> servers;
    for (DeviceChoice& choice : choices) {
        // Set up completely as a local, then moved into its server; from there on it is reached
        // through WithDevice.
        EmulatedDevice device(choice.profile, config);
        std::string error;
        if (!o.loadDir.empty()) {
            if (!device.LoadMemory(o.loadDir, choice.name, &error)) {
                Fail(error);
                return kExitFailed;
            }
            // Powered on with that memory: a blank settings block (an update's
            // end) gets the factory settings, as the firmware does at every start.
            device.Restart();
        }
        device.Faults() = faults;
        device.SetStrict(o.strict);
        // Captures copies, so the log does not depend on the loop's variables. It takes
        // OutputMutex because it can run on a server's thread. With --strict a line reads
        // "pelmora-devsim: emu: refused: ...", without it the "refused: " is left out.
        device.SetViolationLog([name = choice.name, strict = o.strict](const std::string& line) {
            std::lock_guard<std::mutex> lock(OutputMutex());
            cli::PrintError("pelmora-devsim: %s: %s%s\n", name.c_str(), strict ? "refused: " : "", line.c_str());
        });
        device.Timing().reportUs = o.reportUs;
        device.Timing().eraseSectorUs = o.eraseUs;
        if (!o.noRestart) device.Timing().restartAfterFinishMs = o.restartMs;
        auto server = std::make_unique<SimLinkServer>(o.simDir, choice.name, std::move(device));
        server->SetTrace(trace);
        if (!server->Start(&error)) {
            Fail(error);
            // Returning here also destroys the servers already started, as `servers` owns them.
            return server->FoundLiveServer() ? kExitUsage : kExitFailed;
        }
        servers.push_back(std::move(server));
    }

    // Each name brings its own leading space, which is why the format below has none after
    // "ready:".
    std::string names;
    for (const auto& server : servers) names += " " + server->Name();
    {
        std::lock_guard<std::mutex> lock(OutputMutex());
        cli::Print("pelmora-devsim ready:%s in %s\n", names.c_str(), o.simDir.c_str());
        // Output to a pipe is buffered, and the program now blocks: without the flush a script
        // waiting for this line might not see it.
        std::cout.flush();
    }
    if (!o.readyFile.empty() && !WriteReadyFile(o.readyFile, servers)) return kExitFailed;

    int exitCode = kExitOk;
    // Without --dump a dump request is taken and has no effect.
    while (devsim::WaitForControl() == devsim::ControlRequest::kDump) {
        if (!o.dumpDir.empty()) DumpAll(servers, o.dumpDir);
    }
    // Stopped first, so the final dump is taken after the links have ended, while a dump on
    // request is taken with the servers running. When a Windows console closes, both steps have to
    // fit in the two seconds its handler sleeps.
    for (const auto& server : servers) server->Stop();
    if (!o.dumpDir.empty() && !DumpAll(servers, o.dumpDir)) exitCode = kExitFailed;
    return exitCode;
}
