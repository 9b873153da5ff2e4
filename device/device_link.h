// DeviceLink: the program's device object — the command layer, what is known of
// the connected device (DeviceInfo, read by ReadDeviceInfo) and the transfer
// counters — with the information, settings and session commands built on it.
// AcceptDevice decides whether this build serves the device's brand.
//
// Threads: the link has one user at a time. While a thread holds it (BeginUse:
// the window when idle, an update worker for its whole run) only that thread
// sends commands and reads or changes `info`; any thread may Close it, ask
// IsConnected and read the transfer counters. Debug builds assert this on every
// command.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "config/build_config.h"
#include "device/device_settings.h"
#include "device/flash_layout.h"
#include "device/hid_cmd.h"
#include "text/data_date.h"

namespace pelmora {

constexpr std::size_t kBrandBlockBytes = 256;

// Boot loader versions that change what the host asks.
constexpr uint32_t kBootAsksMemorySize = 1011;  // 0xFB from here on
constexpr uint32_t kBootKnowsLeave = 1010;      // 0xFA from here on
constexpr uint32_t kDefaultMemorySize = 0x800000;
constexpr int32_t kMaxParamVersion = 202;       // newest settings structure handled, the tool's version

struct DeviceInfo {
    int32_t bootVersion = 0;       // -1 command not sent, -2 reply failed
    uint32_t memorySize = 0;       // 0xFFFFFFFF / 0xFFFFFFFE when 0xFB failed (-1 / -2)
    std::array<uint8_t, 4> modelId{};  // four ASCII bytes; zero when unknown
    uint32_t firmwareVersion = 0;
    int32_t paramVersion = 0;
    int32_t settingsKind = kSettingsNotRead;
    DeviceSettings settings;
    FlashLayout layout;            // all zero when the device has none
    std::array<uint8_t, kBrandBlockBytes> brandBlock = FilledBrandBlock();
    bool brandRewritten = false;
    DataDate dataDate;

    // Where ReadDeviceInfo found things (older layout, or from the layout record).
    uint32_t brandBlockAddress = memory_map::kBrandBlockPlain;
    uint32_t soundAddress = memory_map::kDefaultSoundAddress;
    uint32_t auxAddress = memory_map::kDefaultAuxAddress;
    uint32_t pointAddress = memory_map::kDefaultPointAddress;

    bool HasLayout() const { return layout.HasMarker(); }
    uint32_t ModelIdWord() const;

    static std::array<uint8_t, kBrandBlockBytes> FilledBrandBlock() {
        std::array<uint8_t, kBrandBlockBytes> b{};
        b.fill(0xFF);
        return b;
    }
};

// Told once per transfer, synchronously on the worker, after planning and before
// the first data report: the window sets its bar range from `total`.
class TransferListener {
public:
    virtual ~TransferListener() = default;
    virtual void OnTransferStart(uint32_t total) = 0;
};

class DeviceLink {
public:
    explicit DeviceLink(BuildConfig config);
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;
    virtual ~DeviceLink();

    const BuildConfig& Config() const { return config_; }

    // Called after the information was read; false refuses the device. It may
    // rewrite the brand text in info.brandBlock (and then sets brandRewritten).
    // Empty = accept every device.
    std::function<bool(DeviceLink&)> acceptCheck;

    // The command layer. Code above the device layer goes through the methods
    // below, which keep the one-user rule; device tests may drive it directly.
    CHidCmd hid;
    DeviceInfo info;

    // Progress of a transfer. transferDone is advanced by the command layer for
    // every data report written; the window's timer reads it while transferActive.
    std::atomic<uint32_t> transferTicks{0};
    std::atomic<uint32_t> transferTotal{0};
    std::atomic<uint32_t> transferDone{0};
    std::atomic<bool> transferActive{false};
    TransferListener* transferListener = nullptr;

    // The calling thread holds the link from now on / lets it go. Holding a link
    // another thread holds is a bug (asserted in debug builds).
    void BeginUse();
    void EndUse();

    // Discovery and the handle (CHidCmd's Open, Close, IsConnected; see there).
    void SetSimDir(std::string simDir) { hid.SetSimDir(std::move(simDir)); }
    bool Open();
    const std::string& LastOpenError() const { return hid.LastOpenError(); }
    bool IsConnected() const { return hid.IsConnected(); }
    void Close() { hid.Close(); }
    // Every report moved from now on is recorded (null: none); see CHidIO.
    void SetTrace(ReportTrace* trace) { hid.io.SetTrace(trace); }
    // Changes each time a handle is attached (see CHidIO::Generation).
    uint64_t Generation() const { return hid.io.Generation(); }
    uint64_t ReportsRead() const { return hid.io.ReportsRead(); }
    uint64_t ReportsWritten() const { return hid.io.ReportsWritten(); }

    // The commands of CHidCmd, for the user of the link.
    bool SendCommand(uint8_t cmd, uint32_t argA = 0, uint32_t argB = 0, uint32_t argC = 0, uint8_t argD = 0,
                     uint32_t argE = 0);
    bool ReceiveReply(FrameBytes* out = nullptr, int timeoutMs = kReplyTimeoutMs);
    int ReadBlock(uint8_t area, uint32_t block, uint8_t* dest256);
    int WriteBlocks(uint32_t count, const uint8_t* src, int replyTimeoutMs = kReplyTimeoutMs);

    // Counters 0, transfer inactive, layout cleared, brandRewritten false, kind -1.
    void ResetDeviceInfo();
    // Reads boot version, memory size, layout record, settings, brand block and
    // data date. True = accepted; false = refused by acceptCheck (then closed).
    bool ReadDeviceInfo();
    // Copies the block into info.settings, stamps its sum for the device's kind
    // and writes it (outcome not checked, as on the device's own tool).
    void WriteSettings(const uint8_t* block256);
    // 0xF4: true when the reply is a success; nothing is sent when not connected.
    bool ApplySettings();
    // 0xF1 of the settings sector; true when sent and answered with success.
    bool EraseSettings();
    // 0xFA when connected and the boot loader knows it; reply read and ignored.
    void EndSession();
    // 0xF9; reply read and ignored.
    void FinishUpdate();

    std::string DataVersionText() const;
    uint32_t DataVersionNumber() const;

private:
    // Asserts (debug builds) that no other thread holds the link.
    void CheckUser() const;

    BuildConfig config_;
    std::atomic<std::thread::id> user_{};
};

// What a front end does to start talking to the device: open it (sim folder of
// link.hid, or real HID), reset and read its information with AcceptDevice as the
// acceptance check. False when no device opened (`error` says why) or the device
// was refused (`*refused` set, the device closed again).
bool ConnectDevice(DeviceLink& link, std::string* error, bool* refused = nullptr);

// The acceptance rule of this build, in its fixed order: neutral build; blank
// brand block (stamped with makerText); exact maker text; the acceptance table.
bool AcceptDevice(DeviceLink& link);

}  // namespace pelmora
