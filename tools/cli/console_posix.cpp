#include "tools/cli/console.h"

namespace pelmora::cli {

// A POSIX terminal takes the bytes as they are.
void PrepareConsole() {}

}  // namespace pelmora::cli
