#include "tools/cli/cli_context.h"

namespace pelmora::cli {

void AddPackageCommands(CLI::App& /*app*/, CliContext& /*ctx*/) {}

}  // namespace pelmora::cli
