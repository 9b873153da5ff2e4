#include "device/device_link.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "package/model_id.h"

namespace pelmora {

namespace {
// The layout, settings and brand blocks are read from this area; kArea1 is used for the data date.
constexpr uint8_t kArea0 = 0;
constexpr uint8_t kArea1 = 1;

// The size test comes first so that memcmp cannot read past the block. An empty prefix matches any
// block.
bool StartsWith(const uint8_t* block, std::size_t blockSize, const std::string& prefix) {
    return prefix.size() <= blockSize && std::memcmp(block, prefix.data(), prefix.size()) == 0;
}
}  // namespace

// The leading :: is needed because the member's own name hides the free function.
uint32_t DeviceInfo::ModelIdWord() const { return ::pelmora::ModelIdWord(reinterpret_cast<const char*>(modelId.data())); }

// hid is given the address of transferDone, so it is tied to this very object; the deleted copy
// operations keep that address right.
DeviceLink::DeviceLink(BuildConfig config) : config_(std::move(config)) { hid.SetStepCounter(&transferDone); }

// The body runs before the members are destroyed, so the handle is closed while the counter lent
// to hid still exists.
DeviceLink::~DeviceLink() {
    if (hid.IsConnected()) hid.Close();
}

// Holding is not counted: if a thread calls this twice, a single EndUse lets the link go.
void DeviceLink::BeginUse() {
    CheckUser();
    user_.store(std::this_thread::get_id());
}

void DeviceLink::EndUse() {
    CheckUser();
    user_.store(std::thread::id());
}

void DeviceLink::CheckUser() const {
#ifndef NDEBUG
    // Loaded once so that both comparisons see the same value. A default id means nobody holds the
    // link, and then any thread passes.
    const std::thread::id user = user_.load();
    assert((user == std::thread::id() || user == std::this_thread::get_id()) &&
           "the device link is held by another thread");
#endif
}

bool DeviceLink::Open() {
    CheckUser();
    return hid.Open();
}

bool DeviceLink::SendCommand(uint8_t cmd, uint32_t argA, uint32_t argB, uint32_t argC, uint8_t argD, uint32_t argE) {
    CheckUser();
    return hid.SendCommand(cmd, argA, argB, argC, argD, argE);
}

bool DeviceLink::ReceiveReply(FrameBytes* out, int timeoutMs) {
    CheckUser();
    return hid.ReceiveReply(out, timeoutMs);
}

int DeviceLink::ReadBlock(uint8_t area, uint32_t block, uint8_t* dest256) {
    CheckUser();
    return hid.ReadBlock(area, block, dest256);
}

int DeviceLink::WriteBlocks(uint32_t count, const uint8_t* src, int replyTimeoutMs) {
    CheckUser();
    return hid.WriteBlocks(count, src, replyTimeoutMs);
}

std::string DeviceLink::DataVersionText() const {
    CheckUser();
    if (VersionNumber(info.dataDate) == 0) return kUnknownVersionText;
    return VersionText(info.dataDate);
}

uint32_t DeviceLink::DataVersionNumber() const {
    CheckUser();
    return VersionNumber(info.dataDate);
}

void DeviceLink::ResetDeviceInfo() {
    CheckUser();
    transferTicks.store(0);
    transferDone.store(0);
    transferActive.store(false);
    info.layout.Clear();
    info.brandRewritten = false;
    info.settingsKind = kSettingsNotRead;
    info.failedReads = 0;
    info.readFailure = Reason();
}

bool DeviceLink::ReadDeviceInfo() {
    CheckUser();
    hid.Resynchronize();
    info.failedReads = 0;
    info.readFailure = Reason();
    info.brandBlockAddress = memory_map::kBrandBlockPlain;
    info.soundAddress = memory_map::kDefaultSoundAddress;
    info.auxAddress = memory_map::kDefaultAuxAddress;
    info.pointAddress = memory_map::kDefaultPointAddress;

    ReadBootVersion();
    ReadMemorySize();
    info.modelId.fill(0);
    info.layout.Clear();
    const bool hasLayout = ReadLayoutRecord();
    ReadSettingsBlock(hasLayout);
    ReadBrandBlock();

    if (acceptCheck && !acceptCheck(*this)) {
        EndSession();
        if (hid.IsConnected()) hid.Close();
        return false;
    }
    ReadDataDate();
    return true;
}

void DeviceLink::NoteFailedRead(uint32_t read, ReasonCode what) {
    if (info.failedReads == 0) info.readFailure = R(ReasonCode::kReadingOf, {R(what)}).Because(hid.LastFailure());
    info.failedReads |= read;
}

void DeviceLink::ReadBootVersion() {
    FrameBytes reply{};
    if (!hid.SendCommand(kCmdBootVersion, config_.guardPair[0], config_.guardPair[1])) {
        info.bootVersion = -1;
        NoteFailedRead(kReadBootVersion, ReasonCode::kWordBootVersion);
    } else if (!hid.ReceiveReply(&reply)) {
        info.bootVersion = -2;
        NoteFailedRead(kReadBootVersion, ReasonCode::kWordBootVersion);
    } else {
        info.bootVersion = static_cast<int32_t>(ReadLe32(reply.data() + frame::kArgB));
    }
}

void DeviceLink::ReadMemorySize() {
    FrameBytes reply{};
    // Compared unsigned on purpose: a failed version query (-1, -2) still asks.
    if (static_cast<uint32_t>(info.bootVersion) < kBootAsksMemorySize) {
        info.memorySize = kDefaultMemorySize;
    } else if (!hid.SendCommand(kCmdMemorySize, config_.guardPair[0], config_.guardPair[1])) {
        info.memorySize = static_cast<uint32_t>(-1);
        NoteFailedRead(kReadMemorySize, ReasonCode::kWordMemorySize);
    } else if (!hid.ReceiveReply(&reply)) {
        info.memorySize = static_cast<uint32_t>(-2);
        NoteFailedRead(kReadMemorySize, ReasonCode::kWordMemorySize);
    } else {
        info.memorySize = ReadLe32(reply.data() + frame::kArgB);
    }
}

bool DeviceLink::ReadLayoutRecord() {
    std::array<uint8_t, kBlockSize> block{};
    const bool layoutRead = hid.ReadBlock(kArea0, kLayoutBlockNumber, block.data()) == static_cast<int>(kBlockSize);
    if (!layoutRead) NoteFailedRead(kReadLayout, ReasonCode::kWordLayoutRecord);
    if (!layoutRead || !ReadLayoutBlock(block.data(), info.layout)) return false;
    std::memcpy(info.modelId.data(), info.layout.record.data() + layout::kModelId, 4);
    info.firmwareVersion = info.layout.Word(layout::kFirmwareVersion);
    info.paramVersion = static_cast<int32_t>(info.layout.Word(layout::kParamVersion));
    info.brandBlockAddress = memory_map::kBrandBlockLayout;
    info.soundAddress = info.layout.Word(layout::kSoundAddress);
    info.auxAddress = info.layout.Word(layout::kAuxAddress);
    info.pointAddress = info.layout.Word(layout::kPointAddress);
    return true;
}

void DeviceLink::ReadSettingsBlock(bool hasLayout) {
    if (hid.ReadBlock(kArea0, kSettingsBlockNumber, info.settings.block.data()) != static_cast<int>(kBlockSize)) {
        NoteFailedRead(kReadSettings, ReasonCode::kWordSettingsBlock);
        return;
    }
    const uint8_t* s = info.settings.block.data();
    info.settingsKind = SettingsKindOf(s);
    if (hasLayout) return;  // the layout record gave model, firmware and settings versions
    switch (info.settingsKind) {
    case kSettingsKind3:
        info.paramVersion = static_cast<int32_t>(ReadLe32(s + settings::kK3ParamVersion));
        std::memcpy(info.modelId.data(), s + settings::kK3ModelId, 4);
        info.firmwareVersion = ReadLe32(s + settings::kK3FirmwareVersion);
        break;
    case kSettingsKind2:
        std::memcpy(info.modelId.data(), s + settings::kKind2ModelId, 4);
        info.firmwareVersion = ReadLe32(s + settings::kKind2FirmwareVersion);
        info.paramVersion = 6;
        break;
    case kSettingsKind1:
        info.firmwareVersion = 0;
        info.paramVersion = 5;
        break;
    default:
        info.firmwareVersion = 0;
        info.paramVersion = 0;
        break;
    }
}

void DeviceLink::ReadBrandBlock() {
    if (hid.ReadBlock(kArea0, info.brandBlockAddress / kBlockSize, info.brandBlock.data()) !=
        static_cast<int>(kBlockSize)) {
        info.brandBlock.fill(0xFF);
        NoteFailedRead(kReadBrand, ReasonCode::kWordBrandBlock);
    }
}

void DeviceLink::ReadDataDate() {
    std::array<uint8_t, kBlockSize> block{};
    info.dataDate = DataDate{};
    if (hid.ReadBlock(kArea1, info.pointAddress / kBlockSize, block.data()) != static_cast<int>(kBlockSize)) {
        NoteFailedRead(kReadDataDate, ReasonCode::kWordDataDate);
        return;
    }
    // An erased field is no date (it would read as 2106-02-07): unknown.
    const uint32_t seconds = ReadLe32(block.data());
    if (seconds != 0xFFFFFFFFu) info.dataDate = DateFromSeconds(seconds);
}

namespace {
std::vector<Reason> FailedReads(uint32_t failedReads) {
    static constexpr struct {
        uint32_t bit;
        ReasonCode name;
    } kReads[] = {
        {kReadBootVersion, ReasonCode::kWordBootVersionCmd}, {kReadMemorySize, ReasonCode::kWordMemorySizeCmd},
        {kReadLayout, ReasonCode::kWordLayoutRecord},        {kReadSettings, ReasonCode::kWordSettingsBlock},
        {kReadBrand, ReasonCode::kWordBrandBlock},           {kReadDataDate, ReasonCode::kWordDataDate},
    };
    std::vector<Reason> names;
    for (const auto& r : kReads)
        if (failedReads & r.bit) names.push_back(R(r.name));
    return names;
}
}  // namespace

std::vector<std::string> FailedReadNames(uint32_t failedReads) {
    std::vector<std::string> names;
    for (const Reason& name : FailedReads(failedReads)) names.push_back(name.English());
    return names;
}

namespace {
// The names of the failed reads as one argument: "、" between them in Chinese.
ReasonArg FailedReadList(uint32_t failed) {
    ReasonArg names("");
    for (const Reason& name : FailedReads(failed)) {
        names.zh += (names.zh.empty() ? "" : "、") + name.Chinese();
        names.en += (names.en.empty() ? "" : ", ") + name.English();
    }
    return names;
}
}  // namespace

Reason FailedReadsReason(const DeviceInfo& info) {
    if (info.failedReads == 0) return Reason();
    return R(ReasonCode::kInfoNotRead, {FailedReadList(info.failedReads), info.readFailure});
}

Reason UncertainInfoReason(const DeviceInfo& info, uint32_t restsOn) {
    const uint32_t failed = info.failedReads & restsOn;
    if (failed == 0) return Reason();
    const ReasonArg names = FailedReadList(failed);
    if (info.readFailure.empty()) return R(ReasonCode::kInfoIncomplete, {names});
    return R(ReasonCode::kInfoIncompleteBecause, {names, info.readFailure});
}

bool DeviceLink::WriteSettings(const uint8_t* block256) {
    CheckUser();
    hid.Resynchronize();
    std::memcpy(info.settings.block.data(), block256, kSettingsBlockSize);
    uint8_t* s = info.settings.block.data();
    const std::size_t end = SettingsSumEnd(info.settingsKind);
    // The sum must be stamped before the command is built, because the command carries a sum over
    // the whole block, this field included. The range stamped here depends on settingsKind, so the
    // device's settings must have been read first.
    WriteLe32(s + settings::kSum, ByteSum(s + settings::kSumStart, end - settings::kSumStart));
    if (!hid.SendCommand(kCmdWriteBlocks, kSettingsBlockNumber, 1, 0, kArea0, ByteSum(s, kSettingsBlockSize)))
        return false;
    return hid.WriteBlocks(1, s) == static_cast<int>(kSettingsBlockSize);
}

bool DeviceLink::ApplySettings() {
    CheckUser();
    if (!hid.IsConnected()) return false;
    if (!hid.SendCommand(kCmdApplySettings, config_.guardPair[0], config_.guardPair[1])) return false;
    return hid.ReceiveReply(nullptr);
}

bool DeviceLink::EraseSettings() {
    CheckUser();
    if (!hid.SendCommand(kCmdEraseSectors, kSettingsSector, 1)) return false;
    // The wait is worked out for one erased sector from the base reply wait, instead of using the
    // base wait alone.
    return hid.ReceiveReply(nullptr, ReplyTimeoutForErase(1, hid.ReplyWaitMs()));
}

void DeviceLink::EndSession() {
    CheckUser();
    // The cast makes a failed version query pass: -1 becomes 0xFFFFFFFF, so the leave command is
    // still sent. Version 1009 stops here, 1010 goes on.
    if (!hid.IsConnected() || static_cast<uint32_t>(info.bootVersion) < kBootKnowsLeave) return;
    hid.Resynchronize(false);
    if (hid.SendCommand(kCmdLeave)) hid.ReceiveReply(nullptr);
}

void DeviceLink::FinishUpdate() {
    CheckUser();
    if (hid.SendCommand(kCmdFinish)) hid.ReceiveReply(nullptr);
}

bool ConnectDevice(DeviceLink& link, Reason* error, bool* refused) {
    if (refused) *refused = false;
    if (!link.Open()) {
        if (error) *error = link.LastOpenError();
        return false;
    }
    link.acceptCheck = AcceptDevice;
    link.ResetDeviceInfo();
    if (!link.ReadDeviceInfo()) {
        if (refused) *refused = true;
        if (error) *error = R(ReasonCode::kBrandNotServed);
        return false;
    }
    return true;
}

bool ConnectDevice(DeviceLink& link, std::string* error, bool* refused) {
    Reason reason;
    const bool connected = ConnectDevice(link, &reason, refused);
    if (error) *error = reason.English();
    return connected;
}

bool AcceptDevice(DeviceLink& link) {
    const BuildConfig& config = link.Config();
    DeviceInfo& info = link.info;
    if (IsNeutralMaker(config.makerText)) return true;
    // An unread block looks blank, and stamping it would give the device this
    // build's brand for good.
    if (!BrandKnown(info)) return true;

    const std::size_t makerBytes = std::min(config.makerText.size(), kMakerTextLength);
    if (std::all_of(info.brandBlock.begin(), info.brandBlock.end(), [](uint8_t b) { return b == 0xFF; })) {
        std::memcpy(info.brandBlock.data(), config.makerText.data(), makerBytes);
        info.brandRewritten = true;
        return true;
    }
    if (StartsWith(info.brandBlock.data(), info.brandBlock.size(), config.makerText.substr(0, makerBytes)))
        return true;

    for (const AcceptEntry& entry : config.acceptTable) {
        if (!StartsWith(info.brandBlock.data(), info.brandBlock.size(), entry.brandPrefix)) continue;
        if (config.makerText.compare(0, entry.makerPrefix.size(), entry.makerPrefix) != 0 ||
            config.makerText.size() < entry.makerPrefix.size())
            continue;
        if (entry.replacementBrand.empty()) return true;
        if (info.settingsKind <= kSettingsKind1) {
            const std::size_t n = std::min<std::size_t>(entry.replacementBrand.size(), 5);
            std::memcpy(info.brandBlock.data(), entry.replacementBrand.data(), n);
            info.brandRewritten = true;
            return true;
        }
        // Newer settings layouts keep their brand: this entry does not apply.
    }
    return false;
}

bool BrandKnown(const DeviceInfo& info) { return (info.failedReads & kReadBrand) == 0; }

}  // namespace pelmora
