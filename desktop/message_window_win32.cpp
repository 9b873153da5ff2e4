/*
 * Runs a hidden window and its message loop on a separate thread and routes the messages to
 * callbacks given by the owner. Start launches the thread and blocks on a promise until Run
 * reports success or an error text. The window carries a pointer to its object, through which the
 * static window procedure reaches the callbacks. Destruction posts a stop message, which leads to
 * tear-down, window destruction and the end of the loop, in that order.
 */
#include "desktop/message_window_win32.h"

#include "text/win32_support.h"

namespace pelmora::win32 {
namespace {

// Asks the window's thread to close the window and end.
constexpr UINT kStopMessage = WM_APP + 1;

}  // namespace

// A window can be destroyed only by the thread that made it, so the request is posted. Without a
// running thread, as after a failed Start, there is nothing to do.
MessageWindowThread::~MessageWindowThread() {
    if (!thread_.joinable()) return;
    PostMessageW(window_, kStopMessage, 0, 0);
    thread_.join();
}

bool MessageWindowThread::Start(const std::wstring& className, const std::string& what, Procedure procedure,
                                SetUp setUp, TearDown tearDown, std::string* why) {
    procedure_ = std::move(procedure);
    setUp_ = std::move(setUp);
    tearDown_ = std::move(tearDown);
    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    // The references to Start's locals hold because Start waits for the result, and on failure
    // also for the thread's end.
    thread_ = std::thread([this, &className, &what, &started] { Run(className, what, started); });
    const std::string error = result.get();
    if (error.empty()) return true;
    thread_.join();
    if (why) *why = error;
    return false;
}

void MessageWindowThread::Run(const std::wstring& className, const std::string& what,
                              std::promise<std::string>& started) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &MessageWindowThread::WindowProcedure;
    wc.hInstance = instance;
    wc.lpszClassName = className.c_str();
    // A second window of the class in this process shares the registration.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        started.set_value("cannot register the window class: " + ErrorText(GetLastError()));
        return;
    }
    // The last argument comes back in WM_NCCREATE, which is sent during this call, before window_
    // is assigned.
    window_ = CreateWindowExW(0, className.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    if (!window_) {
        started.set_value("cannot make " + what + ": " + ErrorText(GetLastError()));
        return;
    }
    const std::string error = setUp_ ? setUp_(window_) : std::string();
    if (!error.empty()) {
        // A set-up may fail halfway, so tear-down has to cope with a partly finished one.
        if (tearDown_) tearDown_();
        DestroyWindow(window_);
        started.set_value(error);
        return;
    }
    // From here Start's own variables may be gone.
    started.set_value(std::string());
    MSG msg{};
    // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

LRESULT CALLBACK MessageWindowThread::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Still null for messages that arrive before WM_NCCREATE, hence the checks on self below.
    auto* self = reinterpret_cast<MessageWindowThread*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == kStopMessage) {
        // What the owner set up goes first, while the window still exists.
        if (self && self->tearDown_) self->tearDown_();
        DestroyWindow(window);
        return 0;
    }
    // Quitting is posted here, so the loop in Run also ends when the window is destroyed in
    // another way.
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    if (self && self->procedure_) {
        if (const std::optional<LRESULT> answer = self->procedure_(window, message, wParam, lParam)) return *answer;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace pelmora::win32
