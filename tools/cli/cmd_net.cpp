#include "tools/cli/cli_context.h"

namespace pelmora::cli {

void AddNetCommands(CLI::App& /*app*/, CliContext& /*ctx*/) {}

}  // namespace pelmora::cli
