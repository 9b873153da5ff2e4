#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "tools/cli/console.h"

namespace pelmora::cli {

// Binary mode keeps "\n" as it is (text mode would write "\r\n"); the console
// shows the UTF-8 texts when its code page is UTF-8.
void PrepareConsole() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
}

bool LocalTimeOf(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

}  // namespace pelmora::cli
