// pelmora: the desktop data update service.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/pelmora_app.h"
#include "device/device_link.h"

#ifndef PELMORA_BUILD_VERSION
#define PELMORA_BUILD_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    // Answered before any window or display is needed, as the tools do.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("pelmora %s (tool version %d)\n", PELMORA_BUILD_VERSION, static_cast<int>(pelmora::kMaxParamVersion));
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("Usage: pelmora [PACKAGE.dpq]\n"
                    "The desktop data update service. A package path opens that package, as 打开 does;\n"
                    "a running window is handed the path instead.\n"
                    "PELMORA_SIM_DIR=DIR talks to the emulated devices in DIR instead of real ones.\n");
        return 0;
    }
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
