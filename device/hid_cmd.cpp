#include "device/hid_cmd.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/interface_class.h"

namespace pelmora {

CHidCmd::~CHidCmd() {
    if (connected.load()) Close();
}

bool CHidCmd::Open() {
    if (connected.load()) return false;
    lastOpenError_.clear();
    bool matched = false;
    for (const HidInterfaceInfo& info : EnumerateHidInterfaces(simDir_)) {
        if (!PathMatchesDevice(info.devicePath)) continue;
        matched = true;
        std::string error;
        std::unique_ptr<HidTransport> transport = OpenHidTransport(info, &error);
        if (!transport) {
            if (lastOpenError_.empty()) lastOpenError_ = error;
            continue;
        }
        io.Attach(std::move(transport));
        connected.store(true);
        lastOpenError_.clear();
        return true;
    }
    if (!matched) lastOpenError_ = simDir_.empty() ? "no device found (USB 0416:b500)"
                                                   : "no device found in the sim folder " + simDir_;
    return false;
}

void CHidCmd::Close() {
    io.CloseHandles();
    connected.store(false);
}

bool CHidCmd::SendCommand(uint8_t cmd, uint32_t argA, uint32_t argB, uint32_t argC, uint8_t argD, uint32_t argE) {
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
    return io.WriteReport(buffer_.data(), nullptr, commandGeneration_);
}

bool CHidCmd::ReceiveReply(FrameBytes* out, int timeoutMs) {
    if (out) out->fill(0);
    FrameBytes local{};
    std::size_t n = 0;
    buffer_.fill(0);
    if (!io.ReadReport(buffer_.data(), &n, timeoutMs, commandGeneration_)) return false;
    if (n > 1) std::memcpy(local.data(), buffer_.data() + 1, std::min(n - 1, kFrameSize));
    if (!FrameIsValid(local.data())) return false;
    if (out) *out = local;
    return ReadLe32(local.data() + frame::kArgA) == 0;
}

int CHidCmd::ReadBlock(uint8_t area, uint32_t block, uint8_t* dest256) {
    if (!SendCommand(kCmdReadBlock, block, 1, 0, area, 0)) return -1;
    int received = 0;
    while (received < static_cast<int>(kBlockSize)) {
        std::size_t n = 0;
        // A report without payload would never finish the block: treat it as a
        // failed data report.
        if (!io.ReadReport(buffer_.data(), &n, kReportTimeoutMs, commandGeneration_) || n <= 1) return received;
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
        if (!ok) return static_cast<int>(sentReports * kReportPayload);
    }
    if (!ReceiveReply(nullptr, replyTimeoutMs)) return -2;
    return static_cast<int>(sentReports * kReportPayload);
}

}  // namespace pelmora
