#include "device/hid_cmd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "device/interface_class.h"

namespace pelmora {

namespace {
std::string CommandName(uint8_t cmd) {
    char text[8] = {};
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(cmd));
    return text;
}
}  // namespace

CHidCmd::~CHidCmd() {
    if (connected.load()) Close();
}

bool CHidCmd::Open() {
    if (connected.load()) return false;
    lastOpenError_ = Reason();
    lastOpenBusy_ = false;
    bool matched = false;
    for (const HidInterfaceInfo& info : EnumerateHidInterfaces(simDir_)) {
        if (!PathMatchesDevice(info.devicePath)) continue;
        matched = true;
        Reason error;
        bool busy = false;
        std::unique_ptr<HidTransport> transport = OpenHidTransport(info, &error, &busy);
        if (!transport) {
            if (lastOpenError_.empty()) lastOpenError_ = R(ReasonCode::kDeviceNotOpened, {error});
            lastOpenBusy_ = lastOpenBusy_ || busy;
            continue;
        }
        io.Attach(std::move(transport));
        outOfStep_.store(false);
        {
            std::lock_guard<std::mutex> lock(failureMutex_);
            lastFailure_ = Reason();
        }
        connected.store(true);
        lastOpenError_ = Reason();
        lastOpenBusy_ = false;
        return true;
    }
    if (!matched)
        lastOpenError_ = simDir_.empty() ? R(ReasonCode::kNoDeviceFound) : R(ReasonCode::kNoDeviceInSimFolder, {simDir_});
    return false;
}

void CHidCmd::Close() {
    io.CloseHandles();
    connected.store(false);
}

void CHidCmd::NoteFailure(Reason text, bool outOfStep) {
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (outOfStep && !outOfStep_.exchange(true)) {
        outOfStepAt_ = std::chrono::steady_clock::now();
        graceMs_ = replyWaitMs_;
        outOfStepCause_ = text;
    }
    lastFailure_ = std::move(text);
}

Reason CHidCmd::LastFailure() const {
    std::lock_guard<std::mutex> lock(failureMutex_);
    return lastFailure_;
}

// A wait that ended with nothing: the device went away, or it is silent.
Reason CHidCmd::NoReport(ReasonCode what, int waitedMs) const {
    if (!io.IsOpen()) return R(ReasonCode::kCmdDeviceGoneBefore, {CommandName(lastCmd_), R(what)});
    return R(ReasonCode::kCmdNoReportWithin, {CommandName(lastCmd_), R(what), waitedMs});
}

int CHidCmd::Resynchronize(bool waitForLate) {
    int drained = 0;
    while (io.DrainReport(buffer_.data())) ++drained;
    if (outOfStep_.load() && waitForLate) {
        const auto until = outOfStepAt_ + std::chrono::milliseconds(graceMs_);
        while (io.IsOpen() && std::chrono::steady_clock::now() < until) {
            if (io.DrainReport(buffer_.data())) {
                ++drained;
                continue;
            }
            // Never past the grace: a short one ends when it says.
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                              until - std::chrono::steady_clock::now()));
        }
        while (io.DrainReport(buffer_.data())) ++drained;
    }
    outOfStep_.store(false);
    return drained;
}

bool CHidCmd::SendCommand(uint8_t cmd, uint32_t argA, uint32_t argB, uint32_t argC, uint8_t argD, uint32_t argE) {
    lastCmd_ = cmd;
    if (StopRequested()) {
        NoteFailure(R(ReasonCode::kCmdNotSentStopped, {CommandName(cmd)}), false);
        return false;
    }
    if (outOfStep_.load()) {
        Reason cause;
        {
            std::lock_guard<std::mutex> lock(failureMutex_);
            cause = outOfStepCause_;
        }
        NoteFailure(R(ReasonCode::kCmdNotSentOutOfStep, {CommandName(cmd), cause}), true);
        return false;
    }
    // Anything waiting now came after its wait had ended.
    while (io.DrainReport(buffer_.data())) {
    }
    CommandFrame f;
    f.cmd = cmd;
    f.argA = argA;
    f.argB = argB;
    f.argC = argC;
    f.argD = argD;
    f.argE = argE;
    buffer_ = MakeCommandReport(f);
    // The data phase and the reply belong to the handle the command went to.
    commandGeneration_ = io.Generation();
    if (io.WriteReport(buffer_.data(), nullptr, commandGeneration_)) return true;
    NoteFailure(R(io.IsOpen() ? ReasonCode::kCmdReportNotWritten : ReasonCode::kCmdDeviceGone, {CommandName(cmd)}),
                true);
    return false;
}

bool CHidCmd::ReceiveReply(FrameBytes* out, int timeoutMs) {
    if (out) out->fill(0);
    if (timeoutMs < 0) timeoutMs = replyWaitMs_;
    FrameBytes local{};
    std::size_t n = 0;
    buffer_.fill(0);
    if (!io.ReadReport(buffer_.data(), &n, timeoutMs, commandGeneration_)) {
        NoteFailure(NoReport(ReasonCode::kWordReply, timeoutMs), true);
        return false;
    }
    if (n > 1) std::memcpy(local.data(), buffer_.data() + 1, std::min(n - 1, kFrameSize));
    if (!FrameIsValid(local.data())) {
        NoteFailure(R(ReasonCode::kCmdInvalidReply, {CommandName(lastCmd_)}), false);
        return false;
    }
    if (out) *out = local;
    const uint32_t status = ReadLe32(local.data() + frame::kArgA);
    if (status == 0) return true;
    NoteFailure(R(ReasonCode::kCmdStatus, {CommandName(lastCmd_), status}), false);
    return false;
}

int CHidCmd::ReadBlock(uint8_t area, uint32_t block, uint8_t* dest256) {
    if (!SendCommand(kCmdReadBlock, block, 1, 0, area, 0)) return -1;
    int received = 0;
    while (received < static_cast<int>(kBlockSize)) {
        std::size_t n = 0;
        // A report without payload would never finish the block: treat it as a
        // failed data report.
        if (!io.ReadReport(buffer_.data(), &n, replyWaitMs_, commandGeneration_) || n <= 1) {
            NoteFailure(NoReport(ReasonCode::kWordDataReport, replyWaitMs_), true);
            return received;
        }
        const std::size_t room = kBlockSize - static_cast<std::size_t>(received);
        const std::size_t take = std::min(n - 1, room);
        std::memcpy(dest256 + received, buffer_.data() + 1, take);
        received += static_cast<int>(take);
    }
    if (!ReceiveReply(nullptr)) return -2;
    return received;
}

int CHidCmd::WriteBlocks(uint32_t count, const uint8_t* src, int replyTimeoutMs) {
    // Data reports go out in batches; the device takes them one by one all the
    // same, and progress still advances by 64 bytes per report written.
    constexpr std::size_t kBatchReports = 64;
    const uint64_t totalReports = static_cast<uint64_t>(count) * (kBlockSize / kReportPayload);
    std::vector<uint8_t> batch(kBatchReports * kReportSize, kReportFill);
    uint64_t sentReports = 0;
    while (sentReports < totalReports) {
        if (StopRequested()) {
            // The device still waits for the rest of this write.
            NoteFailure(R(ReasonCode::kCmdWriteStoppedAfter, {CommandName(lastCmd_), sentReports, totalReports}),
                        true);
            return static_cast<int>(sentReports * kReportPayload);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kBatchReports, totalReports - sentReports));
        for (std::size_t i = 0; i < n; ++i) {
            uint8_t* r = batch.data() + i * kReportSize;
            r[0] = 0;
            std::memcpy(r + 1, src + (sentReports + i) * kReportPayload, kReportPayload);
        }
        std::size_t written = 0;
        const bool ok = io.WriteReports(batch.data(), n, &written, commandGeneration_);
        if (std::atomic<uint32_t>* counter = stepCounter_.load())
            counter->fetch_add(static_cast<uint32_t>(written * kReportPayload), std::memory_order_relaxed);
        sentReports += written;
        if (!ok) {
            NoteFailure(io.IsOpen() ? R(ReasonCode::kCmdDataReportNotWritten,
                                        {CommandName(lastCmd_), sentReports + 1, totalReports})
                                    : R(ReasonCode::kCmdDeviceGoneAfter, {CommandName(lastCmd_), sentReports, totalReports}),
                        true);
            return static_cast<int>(sentReports * kReportPayload);
        }
    }
    if (!ReceiveReply(nullptr, replyTimeoutMs)) return -2;
    return static_cast<int>(sentReports * kReportPayload);
}

}  // namespace pelmora
