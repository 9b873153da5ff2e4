// SessionFieldsHost: the part of an UpdateHost that a host without a window (the
// command line, the benchmarks) has in common — the session fields kept in one
// UpdateSessionFields, and a run of the worker on its own thread while the
// calling thread plays the window's 166 ms progress timer.
//
// Threads: the fields are set before Run and read or written by the worker (and
// the host's answers to it) while it runs; Run's thread start and join order
// those accesses, so they need no lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "session/update_host.h"

namespace pelmora {

class SessionFieldsHost : public UpdateHost {
public:
    UpdateSessionFields fields;

    std::string LocalPackagePath() override { return fields.localPackagePath; }
    std::string PackageUrl() override { return fields.packageUrl; }
    std::string DownloadError() override { return fields.downloadError; }
    void ClearDownloadError() override { fields.downloadError.clear(); }
    ProvinceSelection GetProvinceSelection() override { return fields.provinceSelection; }
    const std::atomic<bool>& StopRequested() override { return fields.stopRequested; }
    void ClearWorkerThread() override;

protected:
    // Runs UpdateWorkerThread on a thread of its own and, every 166 ms while
    // `link` transfers, calls UpdateTransferText; returns once the worker ended.
    void RunWorker(DeviceLink& link);

private:
    std::mutex endMutex_;
    std::condition_variable ended_;
};

}  // namespace pelmora
