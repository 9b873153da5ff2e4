// libFuzzer target: a device that answers anything. The input is the stream of
// reports a device sends back; it is fed through a transport of this harness
// into connect (the information reads and the acceptance check), the settings
// read, merge and write, and a whole transfer of a small package with a
// read-back of its first region. None of it may read out of bounds, crash or
// hang, whatever the device answers, however late, and whenever it goes away.
//
// Stream: one op byte per report the host reads.
//   op & 0x80   the report is already waiting (a late one, taken by a drain);
//               without it a drain sees nothing and the op waits for a real read
//   op & 0x07   0 no report within the wait      1 a valid reply to the last
//               command (status byte, then argB as 4 bytes)
//               2 a raw report (length byte, then that many bytes)
//               3 a data report (64 bytes)      4 the device goes away
//               5..7 a success reply with argB 4 bytes (a likely answer)
// The end of the stream is the device going away.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "config/build_config.h"
#include "device/command_frame.h"
#include "device/device_link.h"
#include "device/hid_transport.h"
#include "device/transfer_plan.h"
#include "package/sample_package.h"
#include "package/update_package.h"
#include "session/saved_settings.h"

namespace {

using namespace pelmora;

class StreamTransport final : public HidTransport {
public:
    StreamTransport(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Read(uint8_t* report65, std::size_t* count, int timeoutMs) override {
        *count = 0;
        if (!open_) return false;
        if (pos_ >= size_) {
            open_ = false;
            return false;
        }
        const uint8_t op = data_[pos_];
        if (timeoutMs == 0 && !(op & 0x80)) return false;
        ++pos_;
        std::memset(report65, 0, kReportSize);
        switch (op & 0x07) {
        case 0:
            return false;
        case 1: {
            const uint8_t status = Next();
            Reply(report65, status, Next32());
            break;
        }
        case 2: {
            const std::size_t n = std::min<std::size_t>(Next(), kReportPayload);
            for (std::size_t i = 0; i < n; ++i) report65[1 + i] = Next();
            *count = 1 + n;
            return true;
        }
        case 3:
            for (std::size_t i = 0; i < kReportPayload; ++i) report65[1 + i] = Next();
            break;
        case 4:
            open_ = false;
            return false;
        default:
            Reply(report65, 0, Next32());
            break;
        }
        *count = kReportSize;
        return true;
    }

    bool Write(const uint8_t* report65, std::size_t* count, int) override {
        *count = 0;
        if (!open_) return false;
        // A command report is a valid frame; data reports are not remembered.
        if (FrameIsValid(report65 + 1)) lastCmd_ = report65[1 + frame::kCmd];
        *count = kReportSize;
        return true;
    }

    void Close() override { open_ = false; }
    bool IsOpen() const override { return open_; }

private:
    uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t Next32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Next()) << (8 * i);
        return v;
    }
    void Reply(uint8_t* report65, uint8_t status, uint32_t argB) const {
        CommandFrame f;
        f.cmd = lastCmd_;
        f.argA = status;
        f.argB = argB;
        const Report r = MakeCommandReport(f);
        std::memcpy(report65, r.data(), kReportSize);
    }

    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool open_ = true;
    uint8_t lastCmd_ = 0;
};

const UpdatePackage& SmallPackage(const BuildConfig& config) {
    static UpdatePackage pkg;
    static bool loaded = false;
    if (!loaded) {
        const std::vector<uint8_t> bytes = BuildSamplePackage({}, config);
        if (!LoadPackageFromBuffer(pkg, bytes.data(), bytes.size(), config)) __builtin_trap();
        loaded = true;
    }
    return pkg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const BuildConfig config = BrandedBuildConfig();
    const UpdatePackage& pkg = SmallPackage(config);

    DeviceLink link(config);
    link.BeginUse();
    // The shortest waits: the stream's transport answers at once or never (a
    // wait of 0 would be taken for a drain).
    link.SetReplyWaitMs(1);
    link.hid.io.Attach(std::make_unique<StreamTransport>(data, size));
    link.hid.connected.store(true);
    link.acceptCheck = AcceptDevice;
    link.ResetDeviceInfo();
    if (link.ReadDeviceInfo()) {
        (void)UncertainInfoReason(link.info, kUpdateRestsOn);
        (void)link.DataVersionText();
        const SavedSettings saved = CaptureSettings(link);
        // What the device held writes back to a file that reads as the same
        // (a block of no known kind is not saved).
        SavedSettings back;
        if (saved.kind >= kSettingsKind1 && saved.kind <= kSettingsKind3 &&
            (!SavedSettingsFromJson(SavedSettingsToJson(saved), back) ||
             SavedSettingsToJson(back) != SavedSettingsToJson(saved)))
            __builtin_trap();
        const SettingsMerge merge = MergeSavedSettings(back, link);
        if (merge.Changes()) (void)RestoreSettings(link, merge);
        (void)link.WriteSettings(link.info.settings.block.data());

        TransferSchedule written;
        std::string reason;
        const int result = SendPackage(link, pkg, &written, &reason);
        if (result == kTransferWritten && !written.regions.empty()) (void)VerifyRegion(link, written.regions[0]);
    }
    link.Close();
    link.EndUse();
    return 0;
}
