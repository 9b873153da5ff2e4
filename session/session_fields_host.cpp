#include "session/session_fields_host.h"

#include <chrono>
#include <thread>

#include "session/transfer_text_display.h"
#include "session/update_worker.h"

namespace pelmora {

void SessionFieldsHost::ClearWorkerThread() {
    std::lock_guard<std::mutex> lock(endMutex_);
    fields.workerRunning = false;
    ended_.notify_all();
}

void SessionFieldsHost::RunWorker(DeviceLink& link) {
    fields.workerRunning = true;
    std::thread worker([this] { UpdateWorkerThread(*this); });
    {
        std::unique_lock<std::mutex> lock(endMutex_);
        while (!ended_.wait_for(lock, std::chrono::milliseconds(kProgressTimerMs),
                                [this] { return !fields.workerRunning.load(); })) {
            lock.unlock();
            if (link.transferActive.load()) UpdateTransferText();
            lock.lock();
        }
    }
    worker.join();
}

}  // namespace pelmora
