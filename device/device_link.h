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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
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

// The information reads of ReadDeviceInfo, as bits of DeviceInfo::failedReads.
// A failed read is not an absent record: the values stay as the reset state
// (for display), but nothing is written on top of them.
enum InfoRead : uint32_t {
    kReadBootVersion = 1u << 0,  // 0xF7
    kReadMemorySize = 1u << 1,   // 0xFB
    kReadLayout = 1u << 2,       // layout record block
    kReadSettings = 1u << 3,     // settings block
    kReadBrand = 1u << 4,        // brand block
    kReadDataDate = 1u << 5,     // first block of region C
};
// What an update rests on (the plan, the fit check, the image, the brand
// stamping) and what a settings write rests on (kind, versions, brand texts,
// and the boot loader and memory the block's place and form follow from). The
// data date decides nothing that is written: when it cannot be read it is
// unknown (shown and journalled so, and never taken as up to date), and a
// device whose data cannot be read can still be updated.
constexpr uint32_t kUpdateRestsOn = kReadBootVersion | kReadMemorySize | kReadLayout | kReadSettings | kReadBrand;
constexpr uint32_t kSettingsRestOn = kReadBootVersion | kReadMemorySize | kReadLayout | kReadSettings | kReadBrand;

// Shown for a data version that is not known: the date was not read, or its
// field is erased (a device whose data was never written, or half written).
inline constexpr const char* kUnknownVersionText = "未知";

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

    // InfoRead bits of the reads that failed in the last ReadDeviceInfo, and why
    // the first of them did.
    uint32_t failedReads = 0;
    Reason readFailure;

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
    // The bytes really written by the last transfer and whether it wrote
    // everything, kept when it ends (transferDone is then set to the total);
    // the front ends' last refresh shows these.
    std::atomic<uint32_t> transferWritten{0};
    std::atomic<bool> transferComplete{false};
    TransferListener* transferListener = nullptr;

    // The calling thread holds the link from now on / lets it go. Holding a link
    // another thread holds is a bug (asserted in debug builds).
    void BeginUse();
    void EndUse();

    // Discovery and the handle (CHidCmd's Open, Close, IsConnected; see there).
    void SetSimDir(std::string simDir) { hid.SetSimDir(std::move(simDir)); }
    bool Open();
    const Reason& LastOpenError() const { return hid.LastOpenError(); }
    bool IsConnected() const { return hid.IsConnected(); }
    // The device ended the link (unplugged), or the link was closed: also true
    // on a host with no removal handler to close it.
    bool DeviceGone() const { return !hid.io.IsOpen(); }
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
    // Waits < 0: the command layer's base wait (ReplyWaitMs).
    bool ReceiveReply(FrameBytes* out = nullptr, int timeoutMs = -1);
    int ReadBlock(uint8_t area, uint32_t block, uint8_t* dest256);
    int WriteBlocks(uint32_t count, const uint8_t* src, int replyTimeoutMs = -1);

    // Staying in step and why the last exchange failed (see CHidCmd).
    bool OutOfStep() const { return hid.OutOfStep(); }
    Reason LastFailure() const { return hid.LastFailure(); }
    int ReplyWaitMs() const { return hid.ReplyWaitMs(); }
    void SetReplyWaitMs(int ms) { hid.SetReplyWaitMs(ms); }
    // The last Open found the device held by another program.
    bool LastOpenFoundBusy() const { return hid.LastOpenFoundBusy(); }

    // Counters 0, transfer inactive, layout cleared, brandRewritten false, kind -1,
    // no failed read.
    void ResetDeviceInfo();
    // Reads boot version, memory size, layout record, settings, brand block and
    // data date, recording in info.failedReads which reads failed. Starts a new
    // exchange (late reports are drained first). True = accepted; false =
    // refused by acceptCheck (then closed).
    bool ReadDeviceInfo();
    // Copies the block into info.settings, stamps its sum for the device's kind
    // and writes it. Starts a new exchange. The window does not look at the
    // result (as on the device's own tool); true when the device took the block.
    bool WriteSettings(const uint8_t* block256);
    // 0xF4: true when the reply is a success; nothing is sent when not connected.
    bool ApplySettings();
    // 0xF1 of the settings sector; true when sent and answered with success.
    bool EraseSettings();
    // 0xFA when connected and the boot loader knows it; reply read and ignored.
    void EndSession();
    // 0xF9; reply read and ignored.
    void FinishUpdate();

    // The data version as yyyymmdd; kUnknownVersionText / 0 when not known.
    std::string DataVersionText() const;
    uint32_t DataVersionNumber() const;

private:
    // Asserts (debug builds) that no other thread holds the link.
    void CheckUser() const;

    // The reads of ReadDeviceInfo, in its order; a failed one is noted in
    // info.failedReads (the first one's reason in info.readFailure).
    void NoteFailedRead(uint32_t read, ReasonCode what);
    void ReadBootVersion();
    void ReadMemorySize();
    bool ReadLayoutRecord();  // true when the device has a valid layout record
    void ReadSettingsBlock(bool hasLayout);
    void ReadBrandBlock();
    void ReadDataDate();

    BuildConfig config_;
    std::atomic<std::thread::id> user_{};
};

// The names of the InfoRead bits set in `failedReads`, in reading order.
std::vector<std::string> FailedReadNames(uint32_t failedReads);

// Which reads of the last ReadDeviceInfo failed and why the first did; none
// when all were read.
Reason FailedReadsReason(const DeviceInfo& info);

// None when none of the reads in `restsOn` failed; else a reason naming the reads
// that failed and why the first did, ending with the advice to read the device
// again.
Reason UncertainInfoReason(const DeviceInfo& info, uint32_t restsOn);

// What a front end does to start talking to the device: open it (sim folder of
// link.hid, or real HID), reset and read its information with AcceptDevice as the
// acceptance check. False when no device opened (`error` says why) or the device
// was refused (`*refused` set, the device closed again).
bool ConnectDevice(DeviceLink& link, Reason* error, bool* refused = nullptr);
// The same with the reason in support's wording (tools' logs, tests).
bool ConnectDevice(DeviceLink& link, std::string* error, bool* refused = nullptr);
inline bool ConnectDevice(DeviceLink& link, std::nullptr_t, bool* refused = nullptr) {
    return ConnectDevice(link, static_cast<Reason*>(nullptr), refused);
}

// The acceptance rule of this build, in its fixed order: neutral build; blank
// brand block (stamped with makerText); exact maker text; the acceptance table.
// A brand block that could not be read is not judged: the device stays open
// (its reads can be tried again), nothing is stamped and BrandKnown is false.
bool AcceptDevice(DeviceLink& link);

// False when the brand block could not be read: the brand is unknown and the
// device is not accepted until it is read.
bool BrandKnown(const DeviceInfo& info);

}  // namespace pelmora
