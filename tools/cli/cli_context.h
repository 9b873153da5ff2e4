// Shared state of one pelmora-cli run: the global options and the exit code the
// chosen subcommand leaves. Each group of subcommands registers itself on the app.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "config/build_config.h"

namespace pelmora::cli {

// Every error line begins with the tool's name.
inline constexpr const char* kErrorPrefix = "pelmora-cli: ";

// Exit codes of every subcommand.
enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitBadInput = 2 };

struct CliContext {
    const BuildConfig* config = &DefaultBuildConfig();
    std::string simDir;     // --sim-dir, else $PELMORA_SIM_DIR; empty = real HID devices
    std::string tracePath;  // --trace: every report in both directions
    bool verbose = false;   // --verbose: what happened around the device writes (the sleep lock)
    int exitCode = kExitOk;
};

void AddPackageCommands(CLI::App& app, CliContext& ctx);  // inspect, config
void AddDeviceCommands(CLI::App& app, CliContext& ctx);   // devices, info, settings
void AddNetCommands(CLI::App& app, CliContext& ctx);      // check, fetch
void AddUpdateCommand(CLI::App& app, CliContext& ctx);    // update
void AddHistoryCommand(CLI::App& app, CliContext& ctx);   // history

}  // namespace pelmora::cli
