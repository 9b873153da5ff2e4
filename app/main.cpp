// pelmora: the desktop data update service.
#include <cstdio>
#include <cstdlib>

#include "app/pelmora_app.h"

int main(int argc, char** argv) {
    int code = 0;
    bool leftWorker = false;
    {
        pelmora::CPelmoraApp app(argc, argv);
        app.InitInstance();
        code = app.ExitInstance();
        leftWorker = app.LeftWorkerRunning();
        if (leftWorker) {
            // An update worker is still ending: its device and network I/O were
            // cut, the lock is free, and nothing may be torn down under it.
            std::fflush(nullptr);
            std::_Exit(code);
        }
    }
    return code;
}
