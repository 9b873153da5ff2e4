#include "tools/cli/cli_context.h"

namespace pelmora::cli {

void AddDeviceCommands(CLI::App& /*app*/, CliContext& /*ctx*/) {}

}  // namespace pelmora::cli
