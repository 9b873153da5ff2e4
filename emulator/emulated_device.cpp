/*
 * Emulates the device's side of a report-based command protocol over two memory areas held in RAM.
 * A report is taken as a command unless a write is open, in which case it is taken as the next
 * piece of that write's data until the expected count has arrived. Handlers work out a status,
 * then build the reply, and injected faults (refusals, corrupted replies, unplugging) are checked
 * at fixed points along that path. Counters, the command log and the fault rules' use counts
 * outlast a restart, while an open write does not. Dumping and loading move both areas to and from
 * files.
 */
#include "emulator/emulated_device.h"
#include "text/wide_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "device/device_settings.h"
#include "device/flash_layout.h"
#include "package/package_format.h"
#include "text/byte_sum.h"

namespace pelmora {
namespace {

// Length of a reply cut short by a fault: the leading zero byte and the 19 bytes after it.
constexpr std::size_t kShortReplySize = 20;
constexpr uint8_t kReplyFill = 0x00;

// Tells whether a command has data reports between the command and its reply. An unplug fault
// aimed at the data of any other command is moved to its reply.
bool HasDataPhase(uint8_t cmd) { return cmd == kCmdReadBlock || cmd == kCmdWriteBlocks; }

std::string AreaFile(const std::string& dir, const std::string& baseName, int area) {
    return dir + "/" + baseName + ".area" + std::to_string(area) + ".bin";
}

}  // namespace

// Both areas start as erased flash (0xFF), and the factory blocks are then laid over them. The
// settings go into the same block that Restart and ApplySettings check later.
EmulatedDevice::EmulatedDevice(const DeviceProfile& profile, const BuildConfig& config)
    : profile_(profile),
      guardPair_(config.guardPair),
      scramblerKey_(config.scramblerInitialKey),
      area0_(profile.memorySize, 0xFF),
      area1_(profile.memorySize, 0xFF) {
    // Factory state: default settings, brand, layout record and the data's build time.
    Poke(0, kSettingsBlockNumber * kBlockSize,
         std::vector<uint8_t>(profile_.defaultSettings.begin(), profile_.defaultSettings.end()));
    Poke(0, BrandBlockAddress(profile_), std::vector<uint8_t>(profile_.brandBlock.begin(), profile_.brandBlock.end()));
    if (profile_.layout) {
        const std::array<uint8_t, 256> block = LayoutBlock(*profile_.layout);
        Poke(0, memory_map::kLayoutAddress, std::vector<uint8_t>(block.begin(), block.end()));
    }
    // With a build time of 0 the regions stay erased. Otherwise both get the same 8-byte head: the
    // time in the first four bytes, zero in the next four.
    if (profile_.dataSeconds != 0) {
        std::vector<uint8_t> head(8, 0);
        WriteLe32(head.data(), profile_.dataSeconds);  // build time; record count 0
        Poke(1, PointRegionAddress(profile_), head);
        Poke(1, AuxRegionAddress(profile_), head);
    }
}

// Writes straight into memory, past the protocol: no counter, log entry or fault rule is touched.
// It copies the whole range or, when the area or range is bad, nothing.
bool EmulatedDevice::Poke(int area, uint32_t address, const std::vector<uint8_t>& bytes) {
    if ((area != 0 && area != 1) || !AreaRangeOk(static_cast<uint8_t>(area), address, bytes.size())) return false;
    std::copy(bytes.begin(), bytes.end(), MutableArea(area).begin() + address);
    return true;
}

// An empty result means a bad area or range, but a request for 0 bytes gives one too.
std::vector<uint8_t> EmulatedDevice::Peek(int area, uint32_t address, uint32_t size) const {
    if ((area != 0 && area != 1) || !AreaRangeOk(static_cast<uint8_t>(area), address, size)) return {};
    const std::vector<uint8_t>& a = Area(area);
    return std::vector<uint8_t>(a.begin() + address, a.begin() + address + size);
}

// Compares the size with the room left instead of adding it to the address, so huge values cannot
// wrap. With 0x800000 bytes of memory, address 0x7FFF00 leaves 0x100: size 256 passes, 257 fails.
// The end address itself passes only with size 0.
bool EmulatedDevice::AreaRangeOk(uint8_t area, uint64_t address, uint64_t size) const {
    return area <= 1 && address <= profile_.memorySize && size <= profile_.memorySize - address;
}

bool EmulatedDevice::GuardOk(const CommandFrame& f) const {
    return f.argA == guardPair_[0] && f.argB == guardPair_[1];
}

// Violations and fault rules stay as they are. Since writesDone returns to 0, a flipAfterWrite
// fault still waiting counts its writes from here.
void EmulatedDevice::ClearCounters() {
    counters_ = DeviceCounters{};
    log_.clear();
}

// Drops a half-received write, so the next report is read as a command. Memory and counters keep
// their values.
void EmulatedDevice::ResetLink() { pending_.reset(); }

// Models a power cycle: the open write is lost and the report count used by unplugAfterReports
// starts again, but flash content stays. The settings block is replaced by the defaults only when
// its detected kind differs from the one this firmware writes.
void EmulatedDevice::Restart() {
    pending_.reset();
    reportsSinceStart_ = 0;
    ++counters_.restarts;
    uint8_t* block = area0_.data() + kSettingsBlockNumber * kBlockSize;
    if (SettingsKindOf(block) != profile_.settingsKind) {
        std::copy(profile_.defaultSettings.begin(), profile_.defaultSettings.end(), block);
        ++counters_.settingsRecreated;
    }
}

// Commands cut off by an unplug are logged as well, with answered false. Malformed reports do not
// reach the log; they are found in the violations.
void EmulatedDevice::Record(const CommandFrame& f, uint32_t status, bool answered) {
    log_.push_back(CommandRecord{f, status, answered});
}

// Decides whether a rule refuses this command, and uses that rule up by one. A rule first lets
// `skip` matching commands pass, then refuses `times` of them, where 0 means no limit. With skip 2
// and times 1, the first two pass, the third is refused and the fourth passes. A command let
// through by one rule is still offered to the rules after it.
bool EmulatedDevice::ConsumeRefuse(uint8_t cmd) {
    refuseUsed_.resize(faults_.refuse.size(), 0);
    refuseSkipped_.resize(faults_.refuse.size(), 0);
    for (std::size_t i = 0; i < faults_.refuse.size(); ++i) {
        const RefuseCommand& r = faults_.refuse[i];
        if (r.cmd != cmd) continue;
        if (refuseSkipped_[i] < r.skip) {
            ++refuseSkipped_[i];
            continue;
        }
        if (r.times != 0 && refuseUsed_[i] >= r.times) continue;
        ++refuseUsed_[i];
        return true;
    }
    return false;
}

// Answers true once at most: after firing, the fault stays spent. Callers ask at each phase and
// must stop the command when it fires. Data reports are numbered from 1, and a configured 0 counts
// as 1.
bool EmulatedDevice::UnplugFires(uint8_t cmd, FaultPhase phase, uint32_t dataReport) {
    if (unplugAtFired_ || !faults_.unplugAt) return false;
    const UnplugAtCommand& u = *faults_.unplugAt;
    if (u.cmd != cmd) return false;
    FaultPhase wanted = u.phase;
    if (wanted == FaultPhase::kData && !HasDataPhase(cmd)) wanted = FaultPhase::kReply;
    if (wanted != phase) return false;
    if (phase == FaultPhase::kData && dataReport != std::max<uint32_t>(u.dataReport, 1)) return false;
    unplugAtFired_ = true;
    return true;
}

// Encodes a correct reply first, then lets the first matching corrupt rule that is not used up
// damage it. A rule without a command matches every reply. A reply that an unplug prevents does
// not get here, so it uses up no rule and adds no failure.
OutgoingReport EmulatedDevice::MakeReply(uint8_t cmd, uint32_t status, uint32_t value) {
    CommandFrame f;
    f.cmd = cmd;
    f.argA = status;
    f.argB = value;
    FrameBytes bytes = f.Encode();
    OutgoingReport out;
    std::size_t size = kReportSize;

    corruptUsed_.resize(faults_.corrupt.size(), 0);
    for (std::size_t i = 0; i < faults_.corrupt.size(); ++i) {
        const CorruptReply& c = faults_.corrupt[i];
        if (c.cmd && *c.cmd != cmd) continue;
        if (c.times != 0 && corruptUsed_[i] >= c.times) continue;
        ++corruptUsed_[i];
        switch (c.kind) {
            case CorruptKind::kLength:
                bytes[frame::kLength] = kFrameLength + 1;
                // The sum is made right again for the changed length, so a host that checks sums
                // finds the length as the one thing wrong. The tag case does the same.
                WriteLe32(&bytes[frame::kSum], ByteSum(bytes.data(), frame::kSum));
                break;
            case CorruptKind::kTag:
                std::reverse(bytes.begin() + frame::kTag, bytes.begin() + frame::kTag + 4);
                WriteLe32(&bytes[frame::kSum], ByteSum(bytes.data(), frame::kSum));
                break;
            case CorruptKind::kSum:
                // Here the fields stay intact and the sum alone is off by one.
                WriteLe32(&bytes[frame::kSum], ReadLe32(&bytes[frame::kSum]) + 1);
                break;
            case CorruptKind::kShort:
                size = kShortReplySize;
                break;
        }
        break;
    }

    out.bytes.assign(kReportSize, kReplyFill);
    out.bytes[0] = 0;
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin() + 1);
    // Shortening comes last, after the whole report is laid out, so a short reply is a true prefix
    // of the normal one.
    out.bytes.resize(size);
    if (faults_.replyDelayMs > 0 && (!faults_.delayCmd || *faults_.delayCmd == cmd))
        out.delayUs = uint64_t{faults_.replyDelayMs} * 1000;
    if (status != kStatusOk) ++counters_.failures;
    return out;
}

// The caller must supply kReportPayload readable bytes; they follow the leading zero byte. Data
// pieces carry no frame and no sum of their own.
OutgoingReport EmulatedDevice::MakeDataPiece(const uint8_t* data64) {
    OutgoingReport out;
    out.bytes.assign(kReportSize, 0);
    std::copy(data64, data64 + kReportPayload, out.bytes.begin() + 1);
    return out;
}

// Closes the handling of each report. Once enough reports have arrived since the last start, the
// device unplugs after handling the current one, so reports already in `out` stay there and are
// counted.
void EmulatedDevice::AfterReport(DeviceOutput& out) {
    if (out.unplug) pending_.reset();
    if (faults_.unplugAfterReports && reportsSinceStart_ >= *faults_.unplugAfterReports) {
        faults_.unplugAfterReports.reset();  // one unplug; the device comes back clean
        out.unplug = true;
        pending_.reset();
    }
    counters_.reportsOut += out.reports.size();
}

DeviceOutput EmulatedDevice::HandleReport(const uint8_t* data, std::size_t size) {
    ++counters_.reportsIn;
    ++reportsSinceStart_;
    // The open write alone decides how a report is read. A command sent before all data has
    // arrived is therefore stored as data, not executed.
    DeviceOutput out = pending_ ? HandleData(data, size) : HandleCommand(data, size);
    AfterReport(out);
    return out;
}

DeviceOutput EmulatedDevice::HandleCommand(const uint8_t* data, std::size_t size) {
    // A report that is not a well-formed command gets a failure reply, echoing
    // whatever command byte it carries.
    if (size != kReportSize || data[0] != 0 || !FrameIsValid(data + 1)) {
        ++counters_.malformed;
        // An empty report has no command byte to echo, so 0 stands in for it.
        const uint8_t cmd = size > 1 ? data[1] : 0;
        // Data reports come only inside an open write; anything else here is not a command.
        const std::string violation = "a report that is not a command frame, outside any write";
        violations_.push_back(violation);
        if (violationLog_) violationLog_(violation);
        DeviceOutput out;
        out.reports.push_back(MakeReply(cmd, kStatusMalformed, 0));
        return out;
    }
    const CommandFrame f = CommandFrame::Decode(data + 1);
    ++counters_.commands;
    if (const std::string violation = ViolationOf(f, data); !violation.empty()) {
        violations_.push_back(violation);
        if (violationLog_) violationLog_(violation);
        // Strict mode answers here, before refuse rules are consulted and before a write is
        // opened. Data reports the host sends after a rejected write command are then treated as
        // malformed commands.
        if (strict_) return Reply(f, {kStatusNotAllowed});
    }
    // Checked before ConsumeRefuse, so a command lost to the unplug does not use up a refusal.
    if (UnplugFires(f.cmd, FaultPhase::kCommand, 0)) {
        Record(f, kStatusOk, false);
        DeviceOutput out;
        out.unplug = true;
        return out;
    }
    // Asked once per command, ahead of the handlers. The refusal is spent even when a handler
    // answers with another error, such as a bad guard.
    const bool refused = ConsumeRefuse(f.cmd);
    switch (f.cmd) {
        case kCmdEraseSectors: return Reply(f, EraseCommand(f, refused));
        case kCmdReadBlock: return ReadBlockCommand(f, refused);
        case kCmdWriteBlocks: return WriteBlocksCommand(f, refused);
        case kCmdApplySettings: return Reply(f, ApplySettingsCommand(f, refused));
        case kCmdBootVersion: return Reply(f, BootVersionCommand(f, refused));
        case kCmdMemorySize: return Reply(f, MemorySizeCommand(f, refused));
        case kCmdFinish: {
            ++counters_.finishes;
            DeviceOutput out = Reply(f, {refused ? kStatusFailed : kStatusOk});
            // The restart is scheduled only when the finish was accepted and its reply was not cut
            // off by an unplug.
            if (!refused && !out.unplug) out.restartMs = timing_.restartAfterFinishMs;
            return out;
        }
        case kCmdLeave:
            ++counters_.leaves;
            return Reply(f, {refused ? kStatusFailed : kStatusOk});
        default:
            return Reply(f, {kStatusUnknown});
    }
}

// Returns the first breach found, or an empty string when the report keeps to the protocol. The
// order is fill bytes, command, unused arguments, then boot loader version, so a report with
// several breaches shows just one.
std::string EmulatedDevice::ViolationOf(const CommandFrame& f, const uint8_t* report) const {
    char cmd[8] = {};
    std::snprintf(cmd, sizeof cmd, "0x%02X", f.cmd);
    for (std::size_t i = 1 + kFrameSize; i < kReportSize; ++i)
        if (report[i] != kReportFill) return std::string(cmd) + ": report fill is not 0xCC at byte " + std::to_string(i);
    // Which of the five arguments each command uses; the rest must be zero.
    struct Uses {
        bool a, b, c, d, e;
    };
    Uses uses{false, false, false, false, false};
    switch (f.cmd) {
        case kCmdEraseSectors: uses = {true, true, false, false, false}; break;
        case kCmdReadBlock: uses = {true, true, false, true, false}; break;
        case kCmdWriteBlocks: uses = {true, true, true, true, true}; break;
        case kCmdApplySettings:
        case kCmdBootVersion:
        case kCmdMemorySize: uses = {true, true, false, false, false}; break;
        case kCmdFinish:
        case kCmdLeave: break;
        default: return std::string(cmd) + ": not a command of the protocol";
    }
    const std::pair<bool, bool> args[] = {{uses.a, f.argA != 0}, {uses.b, f.argB != 0}, {uses.c, f.argC != 0},
                                          {uses.d, f.argD != 0}, {uses.e, f.argE != 0}};
    const char names[] = "ABCDE";
    // Pairs each "is used" flag with "is nonzero". A finish command uses no argument, so argA = 1
    // is reported as unused argument A.
    for (std::size_t i = 0; i < 5; ++i)
        if (!args[i].first && args[i].second) return std::string(cmd) + ": unused argument " + names[i] + " is not zero";
    if (f.cmd == kCmdMemorySize && profile_.bootVersion < 1011)
        return std::string(cmd) + ": not known to boot loader " + std::to_string(profile_.bootVersion);
    return std::string();
}

// Ends a command with its reply, or with an unplug in its place. `out` may already hold data
// pieces, which are kept in both cases and go ahead of the reply.
DeviceOutput EmulatedDevice::Reply(const CommandFrame& f, const CommandOutcome& outcome, DeviceOutput out) {
    if (UnplugFires(f.cmd, FaultPhase::kReply, 0)) {
        Record(f, outcome.status, false);
        out.unplug = true;
        return out;
    }
    Record(f, outcome.status, true);
    OutgoingReport reply = MakeReply(f.cmd, outcome.status, outcome.value);
    // Time spent on the work is added to any delay a fault put on the reply.
    reply.delayUs += outcome.busyUs;
    out.reports.push_back(std::move(reply));
    return out;
}

// A refused erase touches no sector and takes no busy time.
EmulatedDevice::CommandOutcome EmulatedDevice::EraseCommand(const CommandFrame& f, bool refused) {
    CommandOutcome o;
    o.status = refused ? kStatusFailed : EraseSectors(f, &o.busyUs);
    return o;
}

DeviceOutput EmulatedDevice::ReadBlockCommand(const CommandFrame& f, bool refused) {
    // The data phase always runs, so the host stays in step; a refused read
    // sends blank data and a failure reply.
    uint32_t status = kStatusOk;
    // Widened before the multiplication, so a large block number cannot wrap round to a valid
    // address.
    const uint64_t address = uint64_t{f.argA} * kBlockSize;
    if (f.argB != 1 || !AreaRangeOk(f.argD, address, kBlockSize)) status = kStatusBadArgument;
    if (refused) status = kStatusFailed;
    std::array<uint8_t, kBlockSize> block;
    block.fill(0xFF);
    // Memory is copied for a good read and for a refused one whose address is in range. Other
    // reads keep the 0xFF fill.
    if (status == kStatusOk || refused) {
        if (AreaRangeOk(f.argD, address, kBlockSize))
            std::copy_n(Area(f.argD).begin() + static_cast<std::ptrdiff_t>(address), kBlockSize, block.begin());
    }
    DeviceOutput out;
    for (uint32_t piece = 0; piece < kBlockSize / kReportPayload; ++piece) {
        // Asked before the piece is queued: an unplug at data report 3 leaves two pieces in the
        // output and no reply.
        if (UnplugFires(f.cmd, FaultPhase::kData, piece + 1)) {
            Record(f, status, false);
            out.unplug = true;
            return out;
        }
        out.reports.push_back(MakeDataPiece(block.data() + piece * kReportPayload));
    }
    if (status == kStatusOk) ++counters_.blocksRead;
    return Reply(f, {status}, std::move(out));
}

// Opens the write and settles its status at once, but a bad or refused write still takes in all
// its data reports. The host learns the status from the reply after the last one.
DeviceOutput EmulatedDevice::WriteBlocksCommand(const CommandFrame& f, bool refused) {
    PendingWrite w;
    w.frame = f;
    w.reportsLeft = uint64_t{f.argB} * (kBlockSize / kReportPayload);
    const uint64_t size64 = uint64_t{f.argB} * kBlockSize;
    // The scrambled part (argC) is a prefix of the data, so it may not be longer than the data.
    if (f.argB == 0 || !AreaRangeOk(f.argD, uint64_t{f.argA} * kBlockSize, size64) || f.argC > size64)
        w.status = kStatusBadArgument;
    else if (refused)
        w.status = kStatusFailed;
    // Memory is reserved only for a write that passed the range check, so a huge block count in a
    // bad command costs nothing.
    if (w.status == kStatusOk) w.data.reserve(static_cast<std::size_t>(size64));
    const bool nothingToReceive = w.reportsLeft == 0;
    pending_ = std::move(w);
    // The reply follows the data; with no data to receive it comes at once.
    return nothingToReceive ? FinishWrite() : DeviceOutput{};
}

EmulatedDevice::CommandOutcome EmulatedDevice::ApplySettingsCommand(const CommandFrame& f, bool refused) {
    // A wrong guard pair wins over a refusal, here and in the two queries below.
    if (!GuardOk(f)) return {kStatusBadGuard};
    if (refused) return {kStatusFailed};
    return {ApplySettings()};
}

EmulatedDevice::CommandOutcome EmulatedDevice::BootVersionCommand(const CommandFrame& f, bool refused) {
    if (!GuardOk(f)) return {kStatusBadGuard};
    if (refused) return {kStatusFailed};
    return {kStatusOk, static_cast<uint32_t>(profile_.bootVersion)};
}

EmulatedDevice::CommandOutcome EmulatedDevice::MemorySizeCommand(const CommandFrame& f, bool refused) {
    // Boot loaders before 1011 do not know the memory-size query.
    if (profile_.bootVersion < 1011) return {kStatusUnknown};
    if (!GuardOk(f)) return {kStatusBadGuard};
    if (refused) return {kStatusFailed};
    return {kStatusOk, profile_.memorySize};
}

// Takes one piece of the open write, which must exist. Each report counts towards the expected
// number whether its bytes are kept or not, so a bad write ends at the same report as a good one.
DeviceOutput EmulatedDevice::HandleData(const uint8_t* data, std::size_t size) {
    PendingWrite& w = *pending_;
    ++w.reportsSeen;
    // The open write is left in place here; AfterReport drops it when it sees the unplug.
    if (UnplugFires(w.frame.cmd, FaultPhase::kData, static_cast<uint32_t>(std::min<uint64_t>(w.reportsSeen, UINT32_MAX)))) {
        Record(w.frame, w.status, false);
        ++counters_.writesRefused;
        DeviceOutput out;
        out.unplug = true;
        return out;
    }
    if (size != kReportSize || data[0] != 0) {
        // The piece is lost; the write can no longer be right.
        if (w.status == kStatusOk) w.status = kStatusMalformed;
    }
    if (w.status == kStatusOk) w.data.insert(w.data.end(), data + 1, data + 1 + kReportPayload);
    --w.reportsLeft;
    if (w.reportsLeft > 0) return DeviceOutput{};
    return FinishWrite();
}

// Takes the write out of pending_ before anything else, so the next report is read as a command
// whatever the outcome. Memory is changed only after the sum has been checked.
DeviceOutput EmulatedDevice::FinishWrite() {
    PendingWrite w = std::move(*pending_);
    pending_.reset();
    const CommandFrame& f = w.frame;
    uint32_t status = w.status;

    if (status == kStatusOk) {
        // The first argC bytes arrive as one scrambled stream; the firmware stores
        // them plain. Everything it stores must sum to argE.
        if (f.argC > 0) {
            // A new scrambler for each write starts from the initial key, so no write depends on
            // the ones before it.
            SectionScrambler scrambler(scramblerKey_);
            scrambler.Decode(w.data.data(), f.argC);
        }
        // Taken after decoding and over the whole data, the plain tail behind the first argC bytes
        // included.
        if (ByteSum(w.data.data(), w.data.size()) != f.argE) status = kStatusBadChecksum;
    }

    DeviceOutput out;
    if (UnplugFires(f.cmd, FaultPhase::kReply, 0)) {
        // Power lost before the reply: whether the data reached the flash is
        // not knowable by the host; the model stores it.
        if (status == kStatusOk) {
            std::copy(w.data.begin(), w.data.end(), MutableArea(f.argD).begin() + uint64_t{f.argA} * kBlockSize);
            ++counters_.writesDone;
            counters_.bytesWritten += w.data.size();
        }
        Record(f, status, false);
        out.unplug = true;
        return out;
    }
    if (status == kStatusOk) {
        const auto at = MutableArea(f.argD).begin() + uint64_t{f.argA} * kBlockSize;
        std::copy(w.data.begin(), w.data.end(), at);
        ++counters_.writesDone;
        counters_.bytesWritten += w.data.size();
        // writesDone already includes this write, so a value of 3 damages the third one. Its first
        // byte is inverted (0x5A becomes 0xA5) while the reply still says OK, so the host can find
        // the damage only by reading back.
        if (faults_.flipAfterWrite && counters_.writesDone == *faults_.flipAfterWrite && !w.data.empty()) {
            faults_.flipAfterWrite.reset();
            *at = static_cast<uint8_t>(~*at);
        }
    } else {
        ++counters_.writesRefused;
    }
    Record(f, status, true);
    out.reports.push_back(MakeReply(f.cmd, status, 0));
    return out;
}

uint32_t EmulatedDevice::EraseSectors(const CommandFrame& f, uint64_t* busyUs) {
    // Sector numbers are flat: below the first data sector they address area 0,
    // from it on area 1, each at sector x 4096 within its area.
    const uint64_t first = f.argA;
    const uint64_t count = f.argB;
    // Checked before the first sector is touched, so a bad range erases nothing. Both numbers are
    // 64 bits wide here and their sum cannot wrap.
    if (count == 0 || (first + count) * kSectorSize > profile_.memorySize) return kStatusBadArgument;
    for (uint64_t s = first; s < first + count; ++s) {
        // The area is chosen per sector, so one command may run across the boundary and erase in
        // both areas.
        std::vector<uint8_t>& area = MutableArea(s < memory_map::kAreaOneFirstSector ? 0 : 1);
        std::fill_n(area.begin() + static_cast<std::ptrdiff_t>(s * kSectorSize), kSectorSize, uint8_t{0xFF});
    }
    ++counters_.erases;
    counters_.sectorsErased += count;
    *busyUs = count * timing_.eraseSectorUs;
    return kStatusOk;
}

// Checks the block already in memory and copies nothing; the host must have written it beforehand.
uint32_t EmulatedDevice::ApplySettings() {
    // The firmware takes the new settings only when the block carries a valid sum
    // of its own layout.
    const uint8_t* block = area0_.data() + kSettingsBlockNumber * kBlockSize;
    if (SettingsKindOf(block) != profile_.settingsKind) return kStatusBadSettings;
    ++counters_.settingsApplied;
    return kStatusOk;
}

bool EmulatedDevice::DumpMemory(const std::string& dir, const std::string& baseName, std::string* error) const {
    // Each file is written beside its name and then renamed over it, so a reader
    // finds the whole previous dump or the whole new one; area 1 is renamed last.
    for (int area = 0; area < 2; ++area) {
        const std::string path = AreaFile(dir, baseName, area);
        const std::filesystem::path target = PathFromUtf8(path);
        const std::filesystem::path part = PathFromUtf8(path + ".part");
        std::ofstream file(part, std::ios::binary | std::ios::trunc);
        const std::vector<uint8_t>& bytes = Area(area);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closed before the state is tested, because buffered bytes may fail to reach the disk
        // only at this point.
        file.close();
        std::error_code ec;
        if (file) {
            std::filesystem::rename(part, target, ec);
            if (ec) {  // a system that does not rename over an existing file
                std::filesystem::remove(target, ec);
                // This call overwrites the error of the removal, so the last rename alone decides
                // success.
                std::filesystem::rename(part, target, ec);
            }
        }
        if (!file || ec) {
            std::filesystem::remove(part, ec);
            if (error) *error = "cannot write " + path;
            return false;
        }
    }
    return true;
}

// Both files are read into temporaries and swapped in at the end, so a failure leaves the current
// memory whole. The size must equal the profile's, since range checks rely on that number and not
// on the vectors' length. An open write is dropped.
bool EmulatedDevice::LoadMemory(const std::string& dir, const std::string& baseName, std::string* error) {
    std::vector<uint8_t> loaded[2];
    for (int area = 0; area < 2; ++area) {
        const std::string path = AreaFile(dir, baseName, area);
        std::error_code ec;
        const auto size = std::filesystem::file_size(PathFromUtf8(path), ec);
        if (ec || size != profile_.memorySize) {
            if (error) *error = path + (ec ? ": " + ec.message() : " does not hold " + std::to_string(profile_.memorySize) + " bytes");
            return false;
        }
        std::ifstream file(PathFromUtf8(path), std::ios::binary);
        loaded[area].resize(profile_.memorySize);
        file.read(reinterpret_cast<char*>(loaded[area].data()), static_cast<std::streamsize>(loaded[area].size()));
        if (!file || file.gcount() != static_cast<std::streamsize>(loaded[area].size())) {
            if (error) *error = "cannot read " + path;
            return false;
        }
    }
    area0_ = std::move(loaded[0]);
    area1_ = std::move(loaded[1]);
    pending_.reset();
    return true;
}

// Gives the index of the first unequal byte, or the shorter length when one is a prefix of the
// other: {1,2,3} against {1,2} gives 2. Equal vectors, two empty ones included, give nullopt.
std::optional<std::size_t> FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ia == a.end() && ib == b.end()) return std::nullopt;
    return static_cast<std::size_t>(ia - a.begin());
}

}  // namespace pelmora
