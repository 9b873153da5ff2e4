#include "device/transfer_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "package/package_format.h"
#include "text/gbk.h"

namespace pelmora {
namespace {

constexpr uint8_t kArea0 = 0;
constexpr uint8_t kArea1 = 1;

std::string Hex(uint64_t v) {
    char text[24] = {};
    // The longest result is "0x" plus 16 digits and the terminator, 19 characters, so the 24-byte
    // buffer never truncates.
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

Reason NoRoom(ReasonCode region, uint64_t need, uint64_t room, ReasonCode where) {
    return R(ReasonCode::kRegionNoRoom, {R(region), Hex(need), R(where), Hex(room)});
}

// The regions a transfer writes, by name: the schedule names them in English
// (traces, read-back), the owner reads them from the catalogue.
constexpr ReasonCode kRegionNames[] = {
    ReasonCode::kRegionInfoBlock, ReasonCode::kRegionFirmwareBlock, ReasonCode::kRegionAux,
    ReasonCode::kRegionExtra,     ReasonCode::kRegionPoint,         ReasonCode::kRegionSound,
    ReasonCode::kRegionBaseImage, ReasonCode::kRegionFirmwareHeader, ReasonCode::kRegionFirmwareImage,
};

std::string Name(ReasonCode region) { return R(region).English(); }

ReasonArg RegionLabel(const std::string& name) {
    for (ReasonCode code : kRegionNames)
        if (Name(code) == name) return R(code);
    return name;
}

// The brand text at the start of a brand block, as the owner sees it (GBK).
std::string BrandBlockText(const std::array<uint8_t, kBrandBlockBytes>& block) {
    return "\"" + FieldToUtf8(std::string_view(reinterpret_cast<const char*>(block.data()), kMakerTextLength)) +
           "\"";
}

// Older fixed layout, after its limits. 3 when a section does not fit.
int PlanOlderLayout(uint64_t a, uint64_t b, uint64_t c, TransferPlan& p, Reason& reason) {
    constexpr ReasonCode kWhere = ReasonCode::kOlderLayout;
    if (a > kOldSoundLimit) reason = NoRoom(ReasonCode::kRegionSound, a, kOldSoundLimit, kWhere);
    else if (b > kOldAuxLimit) reason = NoRoom(ReasonCode::kRegionAux, b, kOldAuxLimit, kWhere);
    else if (c > kOldPointLimit) reason = NoRoom(ReasonCode::kRegionPoint, c, kOldPointLimit, kWhere);
    if (!reason.empty()) return kTransferTooLarge;
    p.firmwareBlockAddress = 0;
    p.infoBlockAddress = kOldInfoBlockAddress;
    p.soundAddress = memory_map::kDefaultSoundAddress;
    p.auxAddress = memory_map::kDefaultAuxAddress;
    p.pointAddress = memory_map::kDefaultPointAddress;
    p.extraAddress = 0;
    return kTransferWritten;
}

// Region addresses from a layout record; a region the record gives no room is
// not written. A section larger than the room the record gives its region would
// run into the next region, so it is refused as too large.
int PlanFromRecord(const FlashLayout& rec, uint64_t a, uint64_t b, uint64_t c, uint64_t d, TransferPlan& p,
                   Reason& reason) {
    auto take = [&rec](std::size_t addressOffset, std::size_t sizeOffset) {
        return rec.Word(sizeOffset) > 0 ? rec.Word(addressOffset) : 0u;
    };
    p.infoBlockAddress = kLayoutInfoBlockAddress;
    p.firmwareBlockAddress = take(layout::kFirmwareBlockAddress, layout::kFirmwareBlockSize);
    p.soundAddress = take(layout::kSoundAddress, layout::kSoundSize);
    p.auxAddress = take(layout::kAuxAddress, layout::kAuxSize);
    p.pointAddress = take(layout::kPointAddress, layout::kPointSize);
    p.extraAddress = take(layout::kExtraAddress, layout::kExtraSize);

    const struct {
        ReasonCode name;
        uint32_t address;
        uint64_t need;
        std::size_t sizeOffset;
    } regions[] = {
        {ReasonCode::kRegionSound, p.soundAddress, a, layout::kSoundSize},
        {ReasonCode::kRegionAux, p.auxAddress, b, layout::kAuxSize},
        {ReasonCode::kRegionPoint, p.pointAddress, c, layout::kPointSize},
        {ReasonCode::kRegionExtra, p.extraAddress, d, layout::kExtraSize},
    };
    constexpr ReasonCode kWhere = ReasonCode::kDeviceLayoutRecord;
    for (const auto& r : regions) {
        if (r.address > 0 && r.need > rec.Word(r.sizeOffset)) {
            reason = NoRoom(r.name, r.need, rec.Word(r.sizeOffset), kWhere);
            return kTransferTooLarge;
        }
    }
    if (p.firmwareBlockAddress > 0 && rec.Word(layout::kFirmwareBlockSize) < kPlainBlockSize) {
        reason = NoRoom(ReasonCode::kTheFirmwareBlock, kPlainBlockSize, rec.Word(layout::kFirmwareBlockSize), kWhere);
        return kTransferTooLarge;
    }
    return kTransferWritten;
}

}  // namespace

// The result points into package.firmwareImages, so it becomes invalid when that vector changes or
// the package goes away. Callers must handle nullptr, which planning treats as "data only, keep
// the installed firmware".
const FirmwareImage* FindImage(const UpdatePackage& package, uint32_t modelId) {
    // An empty entry (its image could not be read) has nothing to write; it is
    // never chosen, so a device whose model id is unknown (0) cannot match one.
    if (package.firmwareImages.empty()) return nullptr;
    // Either count is enough to skip the comparison with modelId. front() is valid here because
    // the empty vector has already returned.
    if (package.firmwareCount == 1 || package.firmwareImages.size() == 1) {
        const FirmwareImage& only = package.firmwareImages.front();
        return only.IsEmpty() ? nullptr : &only;
    }
    for (const FirmwareImage& image : package.firmwareImages)
        if (!image.IsEmpty() && image.targetId == modelId) return &image;
    return nullptr;
}

// Returns a reference into the package, not a copy. DecideTransferPlan measures this section and
// ScheduleTransfer sends it, so both must ask with the same variant or the size checked would not
// be the size written.
const PackageSection& ChosenSoundSet(const UpdatePackage& package, uint32_t soundVariant) {
    if (soundVariant != 0) return package.provincesApplied ? package.provinceSoundUncompressed : package.soundUncompressed;
    return package.provincesApplied ? package.provinceSound : package.sound;
}

uint64_t RoundedSize(const PackageSection& section) {
    const uint64_t n = section.paddedLength;
    // Adding kSectorSize - 1 before the division rounds up: 1 gives 4096, 4096 stays 4096 and 4097
    // gives 8192.
    return (n + kSectorSize - 1) / kSectorSize * kSectorSize;
}

int PlanLayout(DeviceInfo& info, const FirmwareImage& image, uint64_t soundSize, uint64_t auxSize,
               uint64_t pointSize, uint64_t extraSize, uint32_t soundVariant, Reason* reason) {
    FlashLayout& rec = info.layout;
    if (!rec.HasMarker()) {
        rec.Clear();
        rec.SetWord(layout::kZero, 0);
        rec.SetWord(layout::kMarker, kRecordMarker);
        rec.SetByte(layout::kCreated, 1);
    }
    if (extraSize > 0) rec.SetByte(layout::kCreated, 1);
    rec.SetWord(layout::kModelId, image.targetId);
    rec.SetWord(layout::kFirmwareVersion, image.regionParam);
    rec.SetByte(layout::kSoundVariant, static_cast<uint8_t>(soundVariant));
    rec.SetWord(layout::kRegionBase, image.regionBase);
    rec.SetWord(layout::kDataStart, layout::kDataStartValue);

    // Computed in 64 bits: a huge region base or section must not wrap round
    // into "fits". The record's 32-bit fields then hold what does not fit only
    // in memory, never on the device.
    const uint64_t a = static_cast<uint64_t>(image.regionBase) + layout::kDataStartValue;
    const uint64_t b = a + soundSize;
    const uint64_t c = b + auxSize;
    const uint64_t d = c + pointSize;
    const uint64_t end = d + extraSize;
    rec.SetWord(layout::kSoundAddress, static_cast<uint32_t>(a));
    rec.SetWord(layout::kSoundSize, static_cast<uint32_t>(soundSize));
    rec.SetWord(layout::kAuxAddress, static_cast<uint32_t>(b));
    rec.SetWord(layout::kAuxSize, static_cast<uint32_t>(auxSize));
    rec.SetWord(layout::kPointAddress, static_cast<uint32_t>(c));
    rec.SetWord(layout::kPointSize, static_cast<uint32_t>(pointSize));
    rec.SetWord(layout::kExtraAddress, static_cast<uint32_t>(d));
    rec.SetWord(layout::kExtraSize, static_cast<uint32_t>(extraSize));
    rec.SetWord(layout::kEndAddress, static_cast<uint32_t>(end));
    rec.SetWord(layout::kMemorySize, info.memorySize);
    rec.SetWord(layout::kFirmwareBlockAddress, layout::kFirmwareBlockAddressValue);
    rec.SetWord(layout::kFirmwareBlockSize, layout::kFirmwareBlockSizeValue);
    if (info.memorySize >= end) return kTransferWritten;
    if (reason)
        *reason = R(ReasonCode::kLayoutBeyondMemory, {Hex(soundSize), Hex(auxSize), Hex(pointSize), Hex(extraSize),
                                                      Hex(a), Hex(end), Hex(info.memorySize)});
    return kTransferTooLarge;
}

int StoreLayout(DeviceLink& link, uint32_t regionBase) {
    // The record travels as one full 256-byte block, and the command carries the byte sum of that
    // same block, so the sum must be taken after the last change to link.info.layout.
    const std::array<uint8_t, 256> block = LayoutBlock(link.info.layout);
    if (link.SendCommand(kCmdWriteBlocks, kLayoutBlockNumber, 1, 0, kArea0, ByteSum(block.data(), block.size())))
        link.WriteBlocks(1, block.data());
    // A refusal of the record is not looked at, but a record write that got no
    // answer leaves the device's next reply in doubt.
    if (link.OutOfStep()) return kTransferFailed;
    // The zone runs from the data start for regionBase bytes, up to where PlanLayout puts region A
    // (regionBase + data start). A region base of 0x20000 gives 32 sectors.
    if (regionBase > 0) {
        const uint32_t first = link.info.layout.Word(layout::kDataStart) / kSectorSize;
        const uint32_t count = regionBase / kSectorSize;
        if (!link.SendCommand(kCmdEraseSectors, first, count)) return kTransferFailed;
        // Unlike the record write above, the erase must be answered with success. The wait is
        // worked out from the sector count, as one fixed wait would not suit both one sector and
        // many.
        if (!link.ReceiveReply(nullptr, ReplyTimeoutForErase(count, link.ReplyWaitMs()))) return kTransferFailed;
    }
    return kTransferWritten;
}

bool WriteRegion(DeviceLink& link, uint8_t area, uint32_t address, const uint8_t* data, uint32_t size,
                 uint32_t sectionValue, uint32_t checksum) {
    // The device is addressed in blocks: address 0x7000 becomes block 0x70 and 0x1000 bytes become
    // 16 blocks. The division drops a remainder, so address and size must both be multiples of
    // 256.
    const uint32_t blocks = size / kBlockSize;
    if (!link.SendCommand(kCmdWriteBlocks, address / kBlockSize, blocks, sectionValue, area, checksum))
        return false;
    return link.WriteBlocks(blocks, data, ReplyTimeoutForWrite(size, link.ReplyWaitMs())) == static_cast<int>(size);
}

// Takes one of three routes: an image whose table is not extended uses the older layout, an image
// with an extended table uses a record, and without an image the device's present state decides.
// `info` is never changed; the outcome is kept in the returned decision for PlanTransfer to apply.
PlanDecision DecideTransferPlan(const DeviceInfo& info, const UpdatePackage& package, const FirmwareImage* image) {
    PlanDecision d;
    d.layout = info.layout;
    TransferPlan& p = d.plan;
    // The variant comes first because it selects which sound set is measured for region A. Without
    // an image the installed firmware stays, so its record says which kind it needs.
    p.soundVariant = image ? image->soundVariant : info.layout.Byte(layout::kSoundVariant);
    const uint64_t a = RoundedSize(ChosenSoundSet(package, p.soundVariant));
    const uint64_t b = RoundedSize(package.auxData);
    const uint64_t c = RoundedSize(package.pointData);
    const uint64_t dSize = RoundedSize(package.extraData);

    if (image && !package.firmwareTableExtended) {
        d.result = PlanOlderLayout(a, b, c, p, d.reason);
        if (d.result != kTransferWritten) return d;
        // Only a device that holds a record needs the extra step; one already on the older layout
        // keeps the action kNone.
        if (info.HasLayout()) d.action = PlanDecision::LayoutAction::kReturnToOlder;
        // Cleared so that d.layout tells what the device will hold once the record has been
        // erased.
        d.layout.Clear();
        return d;
    }
    if (image) {
        d.computedLayout = true;
        // A new layout needs A, B and C together, since each start address depends on the sizes
        // before it. With one of them missing, the data is fitted into the record the device
        // already has; region D may be empty either way.
        if (a > 0 && b > 0 && c > 0) {
            // PlanLayout writes into the DeviceInfo it is given, so it works on a copy and this
            // function stays free of side effects.
            DeviceInfo scratch = info;
            d.result = PlanLayout(scratch, *image, a, b, c, dSize, p.soundVariant, &d.reason);
            d.layout = scratch.layout;
            // Set before the result is tested, because PlanTransfer takes over the record in
            // memory for a layout that is too large as well.
            d.newLayout = true;
            if (d.result != kTransferWritten) return d;
            d.action = PlanDecision::LayoutAction::kStoreNew;
            d.regionBase = image->regionBase;
        }
        // With a record just computed, regions A to D match their room exactly, so this call
        // mainly turns the record into plan addresses and checks the firmware block. With the
        // device's own record it is the real test of whether the sections fit.
        d.result = PlanFromRecord(d.layout, a, b, c, dSize, p, d.reason);
    } else if (info.HasLayout()) {
        // No image for this device. The installed firmware reads its data where
        // the record says, so the data goes there (when it fits); a new layout
        // cannot be made without an image's target and region base.
        d.computedLayout = true;
        d.result = PlanFromRecord(d.layout, a, b, c, dSize, p, d.reason);
    } else {
        // Neither image nor record: the fixed addresses apply, and computedLayout stays false,
        // which makes PlanTransfer clear the record in memory.
        d.result = PlanOlderLayout(a, b, c, p, d.reason);
    }
    // Firmware that needs an uncompressed sound set the package lacks, with no
    // region A in the plan: the transfer would skip the data and still report
    // success. It is refused as the missing sound set before anything is written.
    if (d.result == kTransferWritten && p.soundVariant != 0 && p.soundAddress == 0 &&
        !ChosenSoundSet(package, p.soundVariant).IsPresent())
        d.result = kTransferNoSoundSet;
    return d;
}

int PlanTransfer(DeviceLink& link, const UpdatePackage& package, const FirmwareImage* image, TransferPlan& plan,
                 Reason* reason) {
    const PlanDecision d = DecideTransferPlan(link.info, package, image);
    if (d.newLayout) link.info.layout = d.layout;  // changed in memory even when it does not fit
    if (d.result != kTransferWritten) {
        if (reason) *reason = d.reason;
        return d.result;
    }
    const Reason overwrite =
        BrandOverwriteReason(link, package, d.plan, d.action == PlanDecision::LayoutAction::kReturnToOlder);
    if (!overwrite.empty()) {
        if (reason) *reason = overwrite;
        return kTransferFailed;
    }
    plan = d.plan;
    auto failed = [&link, reason](ReasonCode step) {
        if (reason) *reason = R(step).Because(link.LastFailure());
        return kTransferFailed;
    };
    switch (d.action) {
    case PlanDecision::LayoutAction::kReturnToOlder:
        if (!WriteRegion(link, kArea0, kOldInfoBlockAddress, package.infoBlock.data(), kBlockSize, 0,
                         ByteSum(package.infoBlock.data(), kBlockSize)))
            return failed(ReasonCode::kStepOlderInfoBlock);
        if (!link.SendCommand(kCmdEraseSectors, kLayoutSector, 1) ||
            !link.ReceiveReply(nullptr, ReplyTimeoutForErase(1, link.ReplyWaitMs())))
            return failed(ReasonCode::kStepOlderEraseRecord);
        link.info.layout.Clear();
        break;
    case PlanDecision::LayoutAction::kStoreNew:
        if (StoreLayout(link, d.regionBase) != kTransferWritten)
            return failed(ReasonCode::kStepStoreRecord);
        break;
    case PlanDecision::LayoutAction::kNone:
        if (!d.computedLayout) link.info.layout.Clear();
        break;
    }
    return kTransferWritten;
}

TransferSchedule ScheduleTransfer(const UpdatePackage& package, const FirmwareImage* image, const TransferPlan& plan,
                                  bool brandRewritten) {
    TransferSchedule s;
    const PackageSection& soundSet = ChosenSoundSet(package, plan.soundVariant);
    auto section = [&s](ReasonCode name, uint8_t area, uint32_t address, const PackageSection& sec) {
        s.regions.push_back({Name(name), area, address, sec.data.data(), sec.paddedLength, sec.scrambledLength,
                             sec.checksum, true});
    };

    uint64_t total = package.baseImage.paddedLength + soundSet.paddedLength + package.auxData.paddedLength +
                     package.pointData.paddedLength + package.extraData.paddedLength;
    if (image) {
        total += image->image.paddedLength;
        if (plan.firmwareBlockAddress > 0) total += kPlainBlockSize;
    }
    s.total = total;

    if (plan.infoBlockAddress > 0 && brandRewritten)
        s.regions.push_back({Name(ReasonCode::kRegionInfoBlock), kArea0, plan.infoBlockAddress, package.infoBlock.data(),
                             static_cast<uint32_t>(kBlockSize), 0, ByteSum(package.infoBlock.data(), kBlockSize),
                             false});
    if (plan.firmwareBlockAddress > 0 && image)
        s.regions.push_back({Name(ReasonCode::kRegionFirmwareBlock), kArea1, plan.firmwareBlockAddress, image->plainBlock.data(),
                             static_cast<uint32_t>(kPlainBlockSize), 0,
                             ByteSum(image->plainBlock.data(), image->plainBlock.size()), true});
    if (plan.auxAddress > 0 && package.auxData.paddedLength > 0)
        section(ReasonCode::kRegionAux, kArea1, plan.auxAddress, package.auxData);
    if (plan.extraAddress > 0 && package.extraData.paddedLength > 0)
        section(ReasonCode::kRegionExtra, kArea0, plan.extraAddress, package.extraData);
    if (plan.pointAddress > 0 && package.pointData.paddedLength > 0)
        section(ReasonCode::kRegionPoint, kArea1, plan.pointAddress, package.pointData);
    if (plan.soundAddress > 0) {
        if (plan.soundVariant != 0 && !soundSet.IsPresent()) {
            s.missingSoundSet = true;
            s.missingSoundAt = s.regions.size();
            return s;
        }
        if (soundSet.paddedLength > 0) section(ReasonCode::kRegionSound, kArea1, plan.soundAddress, soundSet);
    }
    if (package.baseImage.paddedLength > 0) section(ReasonCode::kRegionBaseImage, kArea0, 0, package.baseImage);
    if (image && image->image.paddedLength > 0) {
        s.regions.push_back({Name(ReasonCode::kRegionFirmwareHeader), kArea1, memory_map::kFirmwareHeaderAddress, image->header.data(),
                             static_cast<uint32_t>(fwheader::kSize), 0,
                             ByteSum(image->header.data(), image->header.size()), true});
        section(ReasonCode::kRegionFirmwareImage, kArea1, memory_map::kFirmwareImageAddress, image->image);
    }
    return s;
}

int SendPackage(DeviceLink& link, const UpdatePackage& package, TransferSchedule* written, Reason* reason) {
    link.hid.Resynchronize();
    const Reason uncertain = UncertainInfoReason(link.info, kUpdateRestsOn);
    if (!uncertain.empty()) {
        if (reason) *reason = uncertain;
        return kTransferFailed;
    }
    const FirmwareImage* image = FindImage(package, link.info.ModelIdWord());
    TransferPlan plan;
    const int planned = PlanTransfer(link, package, image, plan, reason);
    if (planned != kTransferWritten) return planned;

    const TransferSchedule schedule = ScheduleTransfer(package, image, plan, link.info.brandRewritten);
    if (written) *written = schedule;
    const uint32_t total = static_cast<uint32_t>(std::min<uint64_t>(schedule.total, UINT32_MAX));
    link.transferTotal.store(total);
    link.transferTicks.store(0);
    link.transferDone.store(0);
    link.transferWritten.store(0);
    link.transferComplete.store(false);
    if (link.transferListener) link.transferListener->OnTransferStart(total);
    link.transferActive.store(true);

    // The bar shows a finished transfer whatever the outcome; what was really
    // written stays in transferWritten.
    auto finish = [&link](int result) {
        link.transferWritten.store(link.transferDone.load());
        link.transferComplete.store(result == kTransferWritten);
        link.transferDone.store(link.transferTotal.load());
        link.transferActive.store(false);
        return result;
    };
    auto failedAt = [&link, reason](const RegionWrite& w) {
        if (reason)
            *reason = R(ReasonCode::kWritingRegion, {RegionLabel(w.name), static_cast<unsigned>(w.area), Hex(w.address), w.size})
                          .Because(link.LastFailure());
        return kTransferFailed;
    };
    // A device closed and opened again under the transfer is not the one it
    // started on: no further region goes to it.
    const uint64_t generation = link.Generation();
    for (std::size_t i = 0; i < schedule.regions.size(); ++i) {
        if (schedule.missingSoundSet && i == schedule.missingSoundAt) return finish(kTransferNoSoundSet);
        const RegionWrite& w = schedule.regions[i];
        if (link.Generation() != generation) {
            if (reason) *reason = R(ReasonCode::kReopenedDuringTransfer, {RegionLabel(w.name)});
            return finish(kTransferFailed);
        }
        const bool ok = WriteRegion(link, w.area, w.address, w.data, w.size, w.sectionValue, w.checksum);
        // A refused information block is not looked at; one that got no answer is.
        if (!ok && (w.outcomeChecked || link.OutOfStep())) return finish(failedAt(w));
    }
    if (schedule.missingSoundSet) return finish(kTransferNoSoundSet);
    if (!link.ReadDeviceInfo()) {
        // Refused by the acceptance check: the link is closed, nothing more can
        // be sent, and the brand block is what says why.
        if (reason)
            *reason = R(ReasonCode::kBrandAfterWriteNotServed, {BrandBlockText(link.info.brandBlock)});
        return finish(kTransferFailed);
    }
    if (link.OutOfStep()) {
        if (reason) *reason = R(ReasonCode::kStepReadInfoAfterWrite).Because(link.LastFailure());
        return finish(kTransferFailed);
    }
    return finish(kTransferWritten);
}

int SendPackage(DeviceLink& link, const UpdatePackage& package, TransferSchedule* written, std::string* reason) {
    Reason why;
    const int result = SendPackage(link, package, written, &why);
    if (reason) *reason = why.English();
    return result;
}

Reason BrandOverwriteReason(DeviceLink& link, const UpdatePackage& package, const TransferPlan& plan,
                                 bool returnsToOlder) {
    const PackageSection& base = package.baseImage;
    const uint32_t at = kOldInfoBlockAddress;
    if (plan.infoBlockAddress != at || base.paddedLength <= at || !link.acceptCheck) return {};

    // What the block at 0x7000 holds once the base image is written over it.
    std::array<uint8_t, kBrandBlockBytes> after = link.info.brandBlock;
    if (returnsToOlder || link.info.brandRewritten)
        std::copy(package.infoBlock.begin(), package.infoBlock.end(), after.begin());
    const RegionWrite region{Name(ReasonCode::kRegionBaseImage), kArea0, 0, base.data.data(), base.paddedLength, base.scrambledLength,
                             base.checksum, true};
    const std::vector<uint8_t> plain = PlainContent(region, link.Config().scramblerInitialKey);
    const std::size_t covered = std::min<std::size_t>(kBrandBlockBytes, plain.size() - at);
    std::copy_n(plain.begin() + at, covered, after.begin());

    // Judged by the same check the device meets when it is next read.
    const DeviceInfo saved = link.info;
    link.info.brandBlock = after;
    link.info.brandRewritten = false;
    const bool served = link.acceptCheck(link);
    link.info = saved;
    if (served) return {};
    return R(ReasonCode::kBaseImageOverwritesBrand, {Hex(base.paddedLength), BrandBlockText(after)});
}

std::vector<uint8_t> PlainContent(const RegionWrite& region, uint32_t scramblerInitialKey) {
    std::vector<uint8_t> plain(region.data, region.data + region.size);
    // Only the first sectionValue bytes are scrambled: with a size of 0x300 and a value of 0x280,
    // the last 0x80 bytes are copied as they are. The minimum keeps the decoding inside the buffer
    // if the value exceeds the size.
    if (region.sectionValue > 0) {
        SectionScrambler scrambler(scramblerInitialKey);
        scrambler.Decode(plain.data(), std::min<std::size_t>(region.sectionValue, plain.size()));
    }
    return plain;
}

bool VerifyRegion(DeviceLink& link, const RegionWrite& region, std::string* error) {
    const std::vector<uint8_t> plain = PlainContent(region, link.Config().scramblerInitialKey);
    std::array<uint8_t, kBlockSize> block{};
    // Stops at the first block that fails or differs. An empty region returns true without a read,
    // and region.address must be a multiple of 256 for the block numbers to line up with the
    // offsets.
    for (uint32_t offset = 0; offset < region.size; offset += kBlockSize) {
        const uint32_t blockNumber = (region.address + offset) / kBlockSize;
        if (link.ReadBlock(region.area, blockNumber, block.data()) != static_cast<int>(kBlockSize)) {
            if (error) {
                char text[128] = {};
                std::snprintf(text, sizeof text, "%s: block 0x%X of area %u could not be read", region.name.c_str(),
                              blockNumber, static_cast<unsigned>(region.area));
                *error = text;
            }
            return false;
        }
        // The last block may be used only in part: for a size of 0x150 the second pass compares
        // 0x50 bytes, and what follows them in the device's block is ignored.
        const std::size_t n = std::min<std::size_t>(kBlockSize, region.size - offset);
        if (std::memcmp(block.data(), plain.data() + offset, n) != 0) {
            // memcmp tells only that the blocks differ, so this scan finds the first differing
            // byte for the message. A difference is known to exist, so it stops before n.
            std::size_t at = 0;
            while (at < n && block[at] == plain[offset + at]) ++at;
            if (error) {
                char text[160] = {};
                std::snprintf(text, sizeof text, "%s: differs at area %u address 0x%X", region.name.c_str(),
                              static_cast<unsigned>(region.area), static_cast<unsigned>(region.address + offset + at));
                *error = text;
            }
            return false;
        }
    }
    return true;
}

}  // namespace pelmora
