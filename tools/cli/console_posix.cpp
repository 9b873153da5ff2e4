#include "tools/cli/console.h"

namespace pelmora::cli {

// A POSIX terminal takes the bytes as they are.
void PrepareConsole() {}

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool LocalTimeOf(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

}  // namespace pelmora::cli
