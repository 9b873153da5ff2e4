// pelmora_wine_desktop: holds wine's desktop for a run of the Windows tests.
// Wine starts a desktop process (explorer.exe) for the first program that
// makes a window and ends it with the last such program, so without a holder
// every windowed test starts one of its own, and such a start, like any under
// load, now and then fails (the test's window is then refused). Started once
// in the stage's wine session, it keeps one desktop up until the session ends.
#include <windows.h>

#include <cstdio>

int wmain() {
    HWND window = nullptr;
    // The desktop's own start may meet the same failure; it is asked again.
    for (int attempt = 0; attempt < 5 && !window; ++attempt) {
        window = CreateWindowExW(0, L"Message", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                                 nullptr);
        if (!window) Sleep(200);
    }
    if (!window) {
        std::fprintf(stderr, "pelmora_wine_desktop: no window could be made (error %lu)\n", GetLastError());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
