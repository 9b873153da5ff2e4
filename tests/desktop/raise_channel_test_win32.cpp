/*
 * Checks the Windows side of the raise channel, where requests travel as WM_COPYDATA messages. One
 * test sends such messages by hand to the server's message-only window and reads the outcome from
 * a RaiseRecorder. The other puts up a minimised window of a second class and lets
 * RaiseRunningWindow find and raise it. Both take unique class names, because other programs in
 * the session could own windows of the plain ones.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/raise_channel.h"
#include "tests/desktop/raise_recorder.h"
#include "tests/desktop/unique_name.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

// This process's request window of `className`.
HWND OwnRequestWindow(const std::wstring& className) {
    // Passing the last window found as the starting point continues the search behind it, so
    // windows of the same class in other processes are stepped over.
    for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, className.c_str(), nullptr); w;
         w = FindWindowExW(HWND_MESSAGE, w, className.c_str(), nullptr)) {
        DWORD process = 0;
        GetWindowThreadProcessId(w, &process);
        if (process == GetCurrentProcessId()) return w;
    }
    return nullptr;
}

// SendMessageW returns only once the receiver has handled the message, so the borrowed bytes need
// to live no longer than this call. The result is the window's own answer.
LRESULT Send(HWND window, ULONG_PTR tag, const std::string& bytes) {
    COPYDATASTRUCT data{};
    data.dwData = tag;
    data.cbData = static_cast<DWORD>(bytes.size());
    data.lpData = const_cast<char*>(bytes.data());
    return SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

TEST(RaiseWindowTest, TheRequestWindowTakesOnlyOurRequests) {
    const std::string className = test::UniqueName(kWindowClassName);
    test::RaiseRecorder recorder;
    std::string why;
    auto server = ServeRaiseRequests("", className, recorder.Handler(), &why);
    ASSERT_NE(server, nullptr) << why;
    const HWND window = OwnRequestWindow(WideFromUtf8(className));
    ASSERT_NE(window, nullptr);

    EXPECT_EQ(Send(window, 0x1234, "open /x.dpq\n"), FALSE);  // not our tag
    EXPECT_EQ(Send(window, kRaiseRequestTag, "open C:\\下载\\数据 包.dpq\n"), TRUE);
    // The text is 9 bytes over the limit (8 before the filler, 1 line end). It is still accepted,
    // but reaches the handler as an empty package.
    EXPECT_EQ(Send(window, kRaiseRequestTag, "open C:\\" + std::string(kMaxRaiseRequestBytes, 'a') + "\n"), TRUE);
    EXPECT_EQ(Send(window, kRaiseRequestTag, ""), TRUE);
    // Four messages were sent, but the one with the foreign tag must not reach the handler, so
    // three are expected.
    ASSERT_TRUE(recorder.WaitFor(3, 5000));
    EXPECT_EQ(recorder.Packages(), (std::vector<std::string>{"C:\\下载\\数据 包.dpq", "", ""}));
    // The handler must not run on the thread that sent the requests.
    for (std::thread::id thread : recorder.Threads()) EXPECT_NE(thread, std::this_thread::get_id());

    server.reset();
    EXPECT_EQ(OwnRequestWindow(WideFromUtf8(className)), nullptr);
}

// A sibling tool's top-level window, minimised, on a thread with its own loop.
class SiblingWindow {
public:
    explicit SiblingWindow(const std::wstring& className) : className_(className) {
        std::promise<HWND> made;
        auto result = made.get_future();
        thread_ = std::thread([this, &made] {
            // Stored before the promise is fulfilled, so the destructor can rely on it once the
            // constructor has returned.
            threadId_ = GetCurrentThreadId();
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = DefWindowProcW;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = className_.c_str();
            RegisterClassExW(&wc);
            HWND w = CreateWindowExW(0, className_.c_str(), L"数据更新 (a title that changes)", WS_OVERLAPPEDWINDOW, 10,
                                     10, 300, 200, nullptr, nullptr, wc.hInstance, nullptr);
            if (w) ShowWindow(w, SW_SHOWMINIMIZED);
            // Has to come before the message loop, or the constructor would wait for ever. A
            // failed creation is passed on as null, and the thread then ends.
            made.set_value(w);
            if (!w) return;
            MSG msg{};
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            // Only the thread that created a window can destroy it, so this is done here and not
            // in the destructor.
            DestroyWindow(w);
        });
        window_ = result.get();
    }
    ~SiblingWindow() {
        // WM_QUIT makes GetMessageW return 0 and ends the loop. Without a window the thread has
        // already left, and only the join remains.
        if (window_) PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }
    HWND Get() const { return window_; }

private:
    std::wstring className_;
    HWND window_ = nullptr;
    DWORD threadId_ = 0;
    std::thread thread_;
};

// Needs a window system: wine without a display makes no top-level windows.
TEST(RaiseWindowTest, ASiblingsMinimisedWindowIsRestoredAndRaised) {
    const std::string own = test::UniqueName(kWindowClassName);
    const std::string sibling = test::UniqueName("VESTRIL_CLASS");
    SiblingWindow window(WideFromUtf8(sibling));
    if (!window.Get()) GTEST_SKIP() << "no top-level windows here (no display)";
    ASSERT_TRUE(IsIconic(window.Get()));

    // Nobody serves the first class, so the call has to move on to the second; the name returned
    // tells which one was found.
    EXPECT_EQ(RaiseRunningWindow("", {own, sibling}, "/a.dpq", 2000), sibling);
    EXPECT_FALSE(IsIconic(window.Get()));
    EXPECT_TRUE(IsWindowVisible(window.Get()));
    // Lifted above the others and back: not left topmost.
    EXPECT_EQ(GetWindowLongW(window.Get(), GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_EQ(GetForegroundWindow(), window.Get());
}

}  // namespace
}  // namespace pelmora
