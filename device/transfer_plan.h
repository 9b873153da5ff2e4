// Package transfer: writes a loaded UpdatePackage into the device. It picks the
// firmware image for the device, plans where each section goes (the older fixed
// layout, or a layout computed from the package and stored on the device as its
// FlashLayout record), checks that everything fits, and writes region by region
// with 0xF3. The planning and the list of writes are pure functions, so the
// command line can show a plan without writing and read the regions back after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "package/update_package.h"

namespace pelmora {

// Results of SendPackage (and of the planning steps).
enum TransferResult : int {
    kTransferWritten = 0,
    kTransferFailed = 1,        // a write, the layout erase or the return to the older layout failed
    kTransferNoSoundSet = 2,    // the firmware wants uncompressed sound; the package lacks it
    kTransferTooLarge = 3,      // a section or the whole layout does not fit
};

// Limits of the older layout (rounded sizes).
constexpr uint32_t kOldSoundLimit = 0x200000;
constexpr uint32_t kOldAuxLimit = 0xC8000;  // 819200
constexpr uint32_t kOldPointLimit = 0x522000;
constexpr uint32_t kOldInfoBlockAddress = 0x7000;
constexpr uint32_t kLayoutInfoBlockAddress = 0x18000;

struct TransferPlan {
    uint32_t firmwareBlockAddress = 0;        // area 1; 0 = not written
    uint32_t infoBlockAddress = kOldInfoBlockAddress;  // area 0
    uint32_t soundAddress = memory_map::kDefaultSoundAddress;  // region A, area 1
    uint32_t auxAddress = memory_map::kDefaultAuxAddress;      // region B, area 1
    uint32_t pointAddress = memory_map::kDefaultPointAddress;  // region C, area 1
    uint32_t extraAddress = 0xFFFFFFFF;       // region D, area 0; 0 = not written
    uint32_t soundVariant = 0;                // nonzero = uncompressed sound sets
};

// The firmware image meant for `modelId`: none without a table; the only image
// of a one-image table whatever its target; else the first with that target.
const FirmwareImage* FindImage(const UpdatePackage& package, uint32_t modelId);

// The sound set the transfer writes for `soundVariant` (province sets once
// provinces were applied). May be an absent section.
const PackageSection& ChosenSoundSet(const UpdatePackage& package, uint32_t soundVariant);

// paddedLength rounded up to whole 4096-byte sectors (0 stays 0). In 64 bits: a
// section just below 4 GiB must not round to 0 and pass every limit.
uint64_t RoundedSize(const PackageSection& section);

// Fills info.layout for a new computed layout behind `image`'s region base.
// 3 when it would end beyond info.memorySize (the record is changed even then;
// `reason`, when given, then says where it ends).
int PlanLayout(DeviceInfo& info, const FirmwareImage& image, uint64_t soundSize, uint64_t auxSize,
               uint64_t pointSize, uint64_t extraSize, uint32_t soundVariant, Reason* reason = nullptr);

// Writes info.layout to the device (outcome not checked) and, when regionBase > 0,
// erases the zone reserved for the firmware's own use. 1 when that erase fails.
int StoreLayout(DeviceLink& link, uint32_t regionBase);

// 0xF3 of size / 256 blocks at address in `area`, then the data. True when sent,
// all bytes written and the reply was a success. Sizes are multiples of 256.
bool WriteRegion(DeviceLink& link, uint8_t area, uint32_t address, const uint8_t* data, uint32_t size,
                 uint32_t sectionValue, uint32_t checksum);

// What planning decided, before anything is written.
struct PlanDecision {
    enum class LayoutAction {
        kNone,
        kReturnToOlder,  // write the info block to 0x7000 and erase the layout record
        kStoreNew,       // store `layout` and erase the reserved zone behind regionBase
    };
    int result = kTransferWritten;  // 0, 2 or 3 (a layout action may still fail with 1)
    Reason reason;                  // with 3: which region, how big, how much room
    TransferPlan plan;
    LayoutAction action = LayoutAction::kNone;
    FlashLayout layout;             // the device's record after planning (new, current or cleared)
    uint32_t regionBase = 0;
    bool computedLayout = false;    // the plan comes from a layout record (new or current)
    bool newLayout = false;         // a new record was computed (also when it does not fit)
};

// Pure planning: no command is sent. `info` is the device as read.
PlanDecision DecideTransferPlan(const DeviceInfo& info, const UpdatePackage& package, const FirmwareImage* image);

// Planning with its device side: decides, then carries out the layout action.
// 0, 1, 2 or 3; info.layout is updated as the device's record now is. `reason`
// (optional) says why for 1 and 3.
int PlanTransfer(DeviceLink& link, const UpdatePackage& package, const FirmwareImage* image, TransferPlan& plan,
                 Reason* reason = nullptr);

// Empty when the device keeps a brand this build serves after the transfer.
// On the older layout the brand block lies at area 0 address 0x7000, inside the
// area a large base image is written to; the brand the device will then hold is
// judged by the link's acceptCheck (none: every brand is served). Otherwise a
// text saying that the base image would overwrite the brand, and with what.
Reason BrandOverwriteReason(DeviceLink& link, const UpdatePackage& package, const TransferPlan& plan,
                                 bool returnsToOlder);

// One region write of a transfer, in the order they are made.
struct RegionWrite {
    std::string name;
    uint8_t area = 0;
    uint32_t address = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t sectionValue = 0;  // scrambled length, 0 for plain data
    uint32_t checksum = 0;
    bool outcomeChecked = true;  // the information block is written without looking at the reply
};

struct TransferSchedule {
    std::vector<RegionWrite> regions;
    // The chosen uncompressed sound set is missing: the transfer stops with
    // result 2 when this many regions have been written.
    bool missingSoundSet = false;
    std::size_t missingSoundAt = 0;
    uint64_t total = 0;  // transferTotal (the 256-byte blocks are not counted)
};

TransferSchedule ScheduleTransfer(const UpdatePackage& package, const FirmwareImage* image,
                                  const TransferPlan& plan, bool brandRewritten);

// Writes the package. Requires an open device whose information was read; a
// device whose information reads failed (kUpdateRestsOn) gets nothing written
// and result 1. A wait that ended with no reply fails the transfer with 1 at
// every step, also where a refusal is not looked at (information block, layout
// record, the information read at the end), since the device's next report
// could belong to an earlier command. `written` (optional) receives the
// schedule of the transfer, for a read-back; `reason` (optional) says why for
// 1 and 3: the step, its region, and what the device answered or that it went
// away; the region, its size and its room.
int SendPackage(DeviceLink& link, const UpdatePackage& package, TransferSchedule* written = nullptr,
                Reason* reason = nullptr);
// The same with the reason in support's wording (benchmarks, tests).
int SendPackage(DeviceLink& link, const UpdatePackage& package, TransferSchedule* written, std::string* reason);
// The same with the reason in support's wording (benchmarks, tests).
int SendPackage(DeviceLink& link, const UpdatePackage& package, TransferSchedule* written, std::string* reason);

// The bytes the device holds after storing `region`: a scrambled stream
// (sectionValue > 0) is descrambled from a reset state, the rest is as sent.
std::vector<uint8_t> PlainContent(const RegionWrite& region, uint32_t scramblerInitialKey);

// Reads `region` back block by block and compares it with PlainContent. False on a
// read failure (`error` says where) or a difference (`error` gives the offset).
bool VerifyRegion(DeviceLink& link, const RegionWrite& region, std::string* error = nullptr);

}  // namespace pelmora
