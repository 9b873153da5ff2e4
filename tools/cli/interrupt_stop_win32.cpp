#include <windows.h>

#include "tools/cli/interrupt_stop.h"

namespace pelmora::cli {
namespace {

std::atomic<bool>* g_caught = nullptr;

// The first Ctrl-C or Ctrl-Break is a stop; the second one (or closing the
// console) is left to the system, which ends the program.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if ((event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) || !g_caught || g_caught->load()) return FALSE;
    g_caught->store(true);
    return TRUE;
}

// BlockStopSignals' events: counted here, taken by WaitForStopSignal.
HANDLE g_signalled = nullptr;
// WakeStopWaiter's event: ends one wait without a stop.
HANDLE g_wake = nullptr;

BOOL WINAPI OnHeldConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    ReleaseSemaphore(g_signalled, 1, nullptr);
    return TRUE;
}

}  // namespace

void BlockStopSignals() {
    if (!g_signalled) g_signalled = CreateSemaphoreW(nullptr, 0, 1000, nullptr);
    if (!g_wake) g_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnHeldConsoleEvent, TRUE);
}

bool WaitForStopSignal(int timeoutMs) {
    if (!g_signalled || !g_wake) return false;
    const HANDLE handles[] = {g_signalled, g_wake};
    return WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

void WakeStopWaiter(std::thread&) {
    if (g_wake) SetEvent(g_wake);
}

void InstallStopHandlers(std::atomic<bool>* caught) {
    g_caught = caught;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void RestoreStopHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

}  // namespace pelmora::cli
