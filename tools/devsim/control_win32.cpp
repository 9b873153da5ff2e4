#include <windows.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "tools/devsim/control.h"

namespace pelmora::devsim {
namespace {

// Filled by the console handler and the input reader, taken by WaitForControl.
struct Requests {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ControlRequest> queue;

    void Push(ControlRequest r) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(r);
        }
        changed.notify_all();
    }
};

Requests& Pending() {
    static Requests requests;
    return requests;
}

BOOL WINAPI OnConsoleEvent(DWORD) {
    Pending().Push(ControlRequest::kStop);
    // Closing the console ends the process when the handler returns: give the
    // main thread a moment to stop the servers and dump.
    Sleep(2000);
    return TRUE;
}

}  // namespace

void PrepareControl() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // End of input is not a request: a devsim started without input keeps running.
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "dump") Pending().Push(ControlRequest::kDump);
            if (line == "stop") Pending().Push(ControlRequest::kStop);
        }
    }).detach();
}

ControlRequest WaitForControl() {
    Requests& r = Pending();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.changed.wait(lock, [&] { return !r.queue.empty(); });
    const ControlRequest request = r.queue.front();
    r.queue.pop_front();
    return request;
}

}  // namespace pelmora::devsim
