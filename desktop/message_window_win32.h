// A message-only window of a class on a thread of its own: the Windows desktop
// pieces that take the system's messages (device changes, raise requests) each
// keep one. The thread registers the class, makes the window, hands its
// messages to the owner's procedure, and ends with the owner.
#pragma once

#include <windows.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace pelmora::win32 {

class MessageWindowThread {
public:
    // The owner's answer to a message; none lets the system answer it.
    using Procedure = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;
    // Run on the thread once the window exists; an error text ends the start.
    using SetUp = std::function<std::string(HWND)>;
    // Run on the thread before the window goes, also after a failed set-up.
    using TearDown = std::function<void()>;

    MessageWindowThread() = default;
    ~MessageWindowThread();  // closes the window and waits for the thread
    MessageWindowThread(const MessageWindowThread&) = delete;
    MessageWindowThread& operator=(const MessageWindowThread&) = delete;

    // Returns once the window takes messages (true), or with why it cannot.
    // `what` names the window in the error texts ("the request window").
    bool Start(const std::wstring& className, const std::string& what, Procedure procedure, SetUp setUp,
               TearDown tearDown, std::string* why);

private:
    void Run(const std::wstring& className, const std::string& what, std::promise<std::string>& started);
    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    Procedure procedure_;
    SetUp setUp_;
    TearDown tearDown_;
    HWND window_ = nullptr;  // written before Start returns, then only read
    std::thread thread_;
};

}  // namespace pelmora::win32
