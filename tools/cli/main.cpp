// pelmora-cli: the command-line front end over the Pelmora core.
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/cli/cli_context.h"
#include "tools/tool_version.h"
#include "tools/cli/console.h"

int main(int argc, char** argv) {
    using namespace pelmora::cli;
    PrepareConsole();
    // Declared before app, whose options write straight into it, so it outlives them.
    CliContext ctx;
    // Set before parsing, so --sim-dir, when given, overwrites the environment's folder.
    if (const char* dir = std::getenv("PELMORA_SIM_DIR")) ctx.simDir = dir;

    CLI::App app{"Pelmora data update service — command line"};
    // The same command lines on every system: "/tmp/x" is a path, not an option.
    app.allow_windows_style_options(false);
    // Exactly one subcommand must be given; none at all is a parse error and ends with
    // kExitBadInput.
    app.require_subcommand(1);
    app.set_version_flag("--version", pelmora::ToolVersionText("pelmora-cli"));
    app.failure_message([](const CLI::App* a, const CLI::Error& e) {
        return std::string(kErrorPrefix) + CLI::FailureMessage::simple(a, e);
    });
    app.add_option("--sim-dir", ctx.simDir,
                   "Folder of emulated devices (sim link sockets); default: the environment variable PELMORA_SIM_DIR");
    app.add_option("--trace", ctx.tracePath, "Write every device report to this file");
    app.add_flag("--verbose", ctx.verbose, "Tell more: whether the computer was kept from sleeping while writing");

    AddPackageCommands(app, ctx);
    AddDeviceCommands(app, ctx);
    AddNetCommands(app, ctx);
    AddUpdateCommand(app, ctx);
    AddHistoryCommand(app, ctx);

    std::vector<std::string> args = Utf8Arguments(argc, argv);
    std::vector<const char*> argvUtf8;
    // argvUtf8 holds pointers into the strings of args, so args must stay alive and unchanged
    // until parse returns.
    for (const std::string& a : args) argvUtf8.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argvUtf8.size()), argvUtf8.data());
    } catch (const CLI::ParseError& e) {
        // exit prints the help, version or error text. It gives 0 for --help and --version; any
        // other code is folded into kExitBadInput.
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitBadInput;
    }
    return ctx.exitCode;
}
