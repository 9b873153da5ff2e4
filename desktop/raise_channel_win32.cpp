// The raise channel on Windows: the running copy keeps a message-only window of
// its class on a thread of its own and takes requests as WM_COPYDATA; a later
// start finds that window by its class, lets the running copy take the
// foreground and sends it the request. A top-level window of a class (a sibling
// tool's) is brought to the front from here.
#include <windows.h>

#include <optional>
#include <string_view>

#include "desktop/message_window_win32.h"
#include "desktop/raise_channel.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

class WindowRaiseServer final : public RaiseServer {
public:
    explicit WindowRaiseServer(RaiseHandler handler) : handler_(std::move(handler)) {}

    bool Start(const std::wstring& className, std::string* why) {
        return window_.Start(
            className, "the request window",
            [this](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
                if (message != WM_COPYDATA) return std::nullopt;
                const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
                if (!data || data->dwData != kRaiseRequestTag) return FALSE;
                // An over-long request still asks for the window, without a package.
                std::string_view request;
                if (data->lpData && data->cbData <= kMaxRaiseRequestBytes)
                    request = std::string_view(static_cast<const char*>(data->lpData), data->cbData);
                handler_(PackagePathOfRaiseRequest(request));
                return TRUE;
            },
            nullptr, nullptr, why);
    }

private:
    RaiseHandler handler_;
    // Last, so its thread ends before the handler goes.
    win32::MessageWindowThread window_;
};

// The running copy's request window of `className`, null when none.
HWND FindRequestWindow(const std::wstring& className) {
    return FindWindowExW(HWND_MESSAGE, nullptr, className.c_str(), nullptr);
}

bool SendRequest(HWND target, const std::string& request, int timeoutMs) {
    DWORD process = 0;
    GetWindowThreadProcessId(target, &process);
    // The running copy may then take the foreground from us.
    if (process) AllowSetForegroundWindow(process);
    COPYDATASTRUCT data{};
    data.dwData = kRaiseRequestTag;
    data.cbData = static_cast<DWORD>(request.size());
    data.lpData = const_cast<char*>(request.data());
    DWORD_PTR answer = 0;
    const LRESULT sent = SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                             SMTO_ABORTIFHUNG | SMTO_BLOCK, static_cast<UINT>(timeoutMs), &answer);
    return sent != 0 && answer != 0;
}

// Lifts another program's window above all others and makes it the foreground
// window, with this thread's input attached to the foreground's meanwhile.
void BringToFront(HWND target) {
    const HWND foreground = GetForegroundWindow();
    const DWORD foregroundThread = foreground ? GetWindowThreadProcessId(foreground, nullptr) : 0;
    const DWORD self = GetCurrentThreadId();
    const bool attached = foregroundThread && foregroundThread != self && AttachThreadInput(self, foregroundThread, TRUE);
    ShowWindow(target, SW_SHOWNORMAL);
    SetWindowPos(target, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetWindowPos(target, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(target);
    if (attached) AttachThreadInput(self, foregroundThread, FALSE);
}

}  // namespace

std::string RaiseSocketPath(const std::string&, const std::string&) { return std::string(); }

std::unique_ptr<RaiseServer> ServeRaiseRequests(const std::string&, const std::string& className, RaiseHandler handler,
                                                std::string* why) {
    const std::wstring wide = WideFromUtf8(className);
    if (wide.empty()) {
        if (why) *why = "the window class is not valid text";
        return nullptr;
    }
    auto server = std::make_unique<WindowRaiseServer>(std::move(handler));
    if (!server->Start(wide, why)) return nullptr;
    return server;
}

std::string RaiseRunningWindow(const std::string&, const std::vector<std::string>& classes,
                               const std::string& packagePath, int timeoutMs) {
    const std::string request = RaiseRequestText(packagePath);
    for (const std::string& className : classes) {
        const std::wstring wide = WideFromUtf8(className);
        if (wide.empty()) continue;
        const HWND server = FindRequestWindow(wide);
        if (server && SendRequest(server, request, timeoutMs)) return className;
        // Window titles are not compared: the class alone names the program.
        // (Wine's search also finds the request window, which has no front.)
        const HWND window = FindWindowW(wide.c_str(), nullptr);
        if (window && window != server) {
            BringToFront(window);
            return className;
        }
    }
    return std::string();
}

}  // namespace pelmora
