// EmulatedDevice: the firmware model of the radar warning device. It takes the
// host's output reports one at a time and gives back the input reports the real
// firmware would send, keeping the device's two memory areas. It checks what the
// firmware checks (frame, guard pair, ranges, every checksum) and can be told to
// misbehave (unplug, corrupt or refuse replies, answer slowly).
//
// Not thread-safe: one caller at a time (SimLinkServer serialises its access).
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "device/command_frame.h"
#include "emulator/device_profile.h"

namespace pelmora {

// Status words of a reply (argA). The host only tells 0 from the rest; the values
// say why in a trace.
enum ReplyStatus : uint32_t {
    kStatusOk = 0,
    kStatusFailed = 1,      // refused by fault injection
    kStatusBadArgument = 2, // address, count or area out of range
    kStatusBadChecksum = 3, // 0xF3 data does not sum to argE
    kStatusBadGuard = 4,    // guard pair missing
    kStatusMalformed = 5,   // not a valid command frame / data report
    kStatusUnknown = 6,     // command the firmware does not know
    kStatusBadSettings = 7, // 0xF4 with a settings block the firmware cannot use
    kStatusNotAllowed = 8,  // strict: a report the protocol does not allow as sent
};

// Where, within one command, an injected unplug happens.
enum class FaultPhase {
    kCommand,  // as the command report arrives; the command is not acted upon
    kData,     // during the data phase (0xF2: before sending data report N; 0xF3:
               // as data report N arrives, nothing stored); other commands: as kReply
    kReply,    // the command is carried out, but the link drops instead of the reply
};

struct UnplugAtCommand {
    uint8_t cmd = 0;
    FaultPhase phase = FaultPhase::kCommand;
    uint32_t dataReport = 1;  // N of kData, 1-based
};

enum class CorruptKind {
    kLength,  // length byte 24 (sum recomputed, so only the length is wrong)
    kTag,     // tag "CDIH" (sum recomputed)
    kSum,     // checksum off by one
    kShort,   // reply message of 20 bytes instead of 65
};

struct CorruptReply {
    CorruptKind kind = CorruptKind::kSum;
    std::optional<uint8_t> cmd;  // only replies to this command; every reply when unset
    uint32_t times = 0;          // how many replies to corrupt; 0 = all of them
};

struct RefuseCommand {
    uint8_t cmd = 0;
    uint32_t times = 0;  // how many times; 0 = always
    uint32_t skip = 0;   // answer this many of them normally first
};

struct FaultSettings {
    // The link drops once this many host reports (counted from the device's last
    // start: construction, Restart, plug-in) were handled and answered. Fires once.
    std::optional<uint64_t> unplugAfterReports;
    std::optional<UnplugAtCommand> unplugAt;     // fires once, at the first matching command
    std::optional<uint32_t> replugAfterMs;       // after an injected unplug the device comes back
    std::vector<CorruptReply> corrupt;
    std::vector<RefuseCommand> refuse;
    // Memory that does not hold what it accepted: the Nth 0xF3 that stores its
    // data (1-based, as writesDone counts) replies success, then the first
    // byte it stored changes (all bits inverted). Fires once.
    std::optional<uint32_t> flipAfterWrite;
    uint32_t replyDelayMs = 0;                   // extra time before replies
    std::optional<uint8_t> delayCmd;             // only replies to this command; all when unset
};

// The link and the flash are slow in real life. Every report, in either direction,
// occupies the link for reportUs; each erased sector keeps the device busy for
// eraseSectorUs before its reply. Zero means as fast as possible.
struct TimingModel {
    uint32_t reportUs = 0;
    uint32_t eraseSectorUs = 0;
    // The device restarts after answering the finish command (0xF9) of an
    // update, as the firmware does: it leaves the link and comes back (a
    // restart, which recreates blank settings) this many ms later. Unset: it
    // stays on the link, as tests that look at it right after an update want.
    std::optional<uint32_t> restartAfterFinishMs;
};
// USB full speed: 64 bytes per millisecond, one report per millisecond.
constexpr uint32_t kFullSpeedReportUs = 1000;

struct DeviceCounters {
    uint64_t reportsIn = 0;      // host reports taken in (commands and data)
    uint64_t reportsOut = 0;     // reports handed back
    uint64_t commands = 0;       // valid command frames
    uint64_t malformed = 0;      // reports refused as command frames
    uint64_t failures = 0;       // failure replies
    uint64_t blocksRead = 0;     // successful 0xF2
    uint64_t writesDone = 0;     // 0xF3 stored
    uint64_t writesRefused = 0;  // 0xF3 that stored nothing
    uint64_t bytesWritten = 0;   // bytes stored by 0xF3
    uint64_t erases = 0;         // successful 0xF1
    uint64_t sectorsErased = 0;
    uint64_t settingsApplied = 0;  // successful 0xF4
    uint64_t finishes = 0;         // 0xF9
    uint64_t leaves = 0;           // 0xFA
    uint64_t restarts = 0;
    uint64_t settingsRecreated = 0;  // restarts that wrote the default settings
};

// One command the device answered (or that was cut off by an unplug).
struct CommandRecord {
    CommandFrame frame;
    uint32_t status = kStatusOk;
    bool answered = true;
};

// One input report for the host and the device time spent before it is sent.
struct OutgoingReport {
    std::vector<uint8_t> bytes;  // 65 bytes, fewer for a short-reply fault
    uint64_t delayUs = 0;        // device busy time before this report (erase, reply delay)
};

struct DeviceOutput {
    std::vector<OutgoingReport> reports;  // in the order the protocol gives
    bool unplug = false;                  // drop the link after sending `reports`
    // Restart after sending `reports`: leave the link and plug in again this
    // many ms later.
    std::optional<uint32_t> restartMs;
};

class EmulatedDevice {
public:
    EmulatedDevice(const DeviceProfile& profile, const BuildConfig& config);

    // One output report from the host (normally 65 bytes, byte 0 the report id 0).
    DeviceOutput HandleReport(const uint8_t* data, std::size_t size);
    DeviceOutput HandleReport(const Report& report) { return HandleReport(report.data(), report.size()); }

    // Simulated power cycle: a half-received command is dropped and, when the
    // settings block is not a valid block of the device's kind (blank after an
    // erase), the default settings are written again. Memory otherwise survives.
    void Restart();
    // The host went away: a half-received command is dropped.
    void ResetLink();

    const DeviceProfile& Profile() const { return profile_; }
    uint32_t MemorySize() const { return profile_.memorySize; }
    const std::vector<uint8_t>& Area(int area) const { return area == 0 ? area0_ : area1_; }
    // Test set-up: writes straight into memory; false when out of range.
    bool Poke(int area, uint32_t address, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> Peek(int area, uint32_t address, uint32_t size) const;

    // Raw files <dir>/<baseName>.area0.bin and .area1.bin. False (and `error`) on failure.
    bool DumpMemory(const std::string& dir, const std::string& baseName, std::string* error = nullptr) const;
    // Loads such a pair back; sizes must equal memorySize.
    bool LoadMemory(const std::string& dir, const std::string& baseName, std::string* error = nullptr);

    const DeviceCounters& Counters() const { return counters_; }
    const std::vector<CommandRecord>& CommandLog() const { return log_; }
    void ClearCounters();

    FaultSettings& Faults() { return faults_; }
    const FaultSettings& Faults() const { return faults_; }
    TimingModel& Timing() { return timing_; }
    const TimingModel& Timing() const { return timing_; }

    // True while a 0xF3 data phase is in progress.
    bool InDataPhase() const { return pending_.has_value(); }

    // A stricter peer than a forgiving firmware: a command whose unused argument
    // fields are not zero or whose report fill is not 0xCC, and a command the
    // protocol does not allow at that point (0xFB on a boot loader before 1011),
    // are always recorded here; with `strict` they are also refused (status
    // kStatusNotAllowed). Data reports are not checked: their bytes are data.
    void SetStrict(bool strict) { strict_ = strict; }
    bool Strict() const { return strict_; }
    const std::vector<std::string>& Violations() const { return violations_; }
    // Told of every violation as it happens (pelmora-devsim logs them); may be empty.
    void SetViolationLog(std::function<void(const std::string&)> log) { violationLog_ = std::move(log); }

private:
    struct PendingWrite {
        CommandFrame frame;
        uint64_t reportsLeft = 0;
        uint64_t reportsSeen = 0;
        uint32_t status = kStatusOk;  // already known to fail when not kStatusOk
        std::vector<uint8_t> data;    // collected only while status is Ok
    };

    // What a command's reply carries, and how long the device is busy first.
    struct CommandOutcome {
        uint32_t status = kStatusOk;
        uint32_t value = 0;
        uint64_t busyUs = 0;
    };

    // A command report: checked, then handed to the handler of its command.
    DeviceOutput HandleCommand(const uint8_t* data, std::size_t size);
    // The reply of `f` after `out` (the data phase of a read), unless the
    // device is unplugged at the reply.
    DeviceOutput Reply(const CommandFrame& f, const CommandOutcome& outcome, DeviceOutput out = {});
    CommandOutcome EraseCommand(const CommandFrame& f, bool refused);
    DeviceOutput ReadBlockCommand(const CommandFrame& f, bool refused);
    DeviceOutput WriteBlocksCommand(const CommandFrame& f, bool refused);
    CommandOutcome ApplySettingsCommand(const CommandFrame& f, bool refused);
    CommandOutcome BootVersionCommand(const CommandFrame& f, bool refused);
    CommandOutcome MemorySizeCommand(const CommandFrame& f, bool refused);
    DeviceOutput HandleData(const uint8_t* data, std::size_t size);
    DeviceOutput FinishWrite();
    uint32_t EraseSectors(const CommandFrame& f, uint64_t* busyUs);
    uint32_t ApplySettings();
    bool GuardOk(const CommandFrame& f) const;
    bool AreaRangeOk(uint8_t area, uint64_t address, uint64_t size) const;
    bool ConsumeRefuse(uint8_t cmd);
    OutgoingReport MakeReply(uint8_t cmd, uint32_t status, uint32_t value);
    OutgoingReport MakeDataPiece(const uint8_t* data64);
    void AfterReport(DeviceOutput& out);
    void Record(const CommandFrame& f, uint32_t status, bool answered);
    bool UnplugFires(uint8_t cmd, FaultPhase phase, uint32_t dataReport);
    // The protocol's complaint about a valid command report, "" when none.
    std::string ViolationOf(const CommandFrame& f, const uint8_t* report) const;
    std::vector<uint8_t>& MutableArea(int area) { return area == 0 ? area0_ : area1_; }

    DeviceProfile profile_;
    std::array<uint32_t, 2> guardPair_{};
    uint32_t scramblerKey_ = 0;
    std::vector<uint8_t> area0_;
    std::vector<uint8_t> area1_;
    std::optional<PendingWrite> pending_;
    DeviceCounters counters_;
    std::vector<CommandRecord> log_;
    FaultSettings faults_;
    TimingModel timing_;
    bool unplugAtFired_ = false;
    uint64_t reportsSinceStart_ = 0;
    std::vector<uint32_t> corruptUsed_;  // per entry of faults_.corrupt
    std::vector<uint32_t> refuseUsed_;   // per entry of faults_.refuse
    std::vector<uint32_t> refuseSkipped_;  // per entry: matching commands let through
    bool strict_ = false;
    std::vector<std::string> violations_;
    std::function<void(const std::string&)> violationLog_;
};

// A device that refuses what the protocol does not allow, as the end-to-end
// tests run it.
inline EmulatedDevice StrictDevice(const DeviceProfile& profile, const BuildConfig& config) {
    EmulatedDevice device(profile, config);
    device.SetStrict(true);
    return device;
}

// Offset of the first byte where two memory images differ; nullopt when equal
// (images of different sizes differ at the shorter one's end).
std::optional<std::size_t> FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace pelmora
