#include <unistd.h>

#include "tools/cli/console.h"

namespace pelmora::cli {

// A POSIX terminal takes the bytes as they are.
void PrepareConsole() {}

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool ErrorTakesEscapes() { return true; }

bool InputIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }
bool ErrorIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

bool LocalTimeOf(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

}  // namespace pelmora::cli
