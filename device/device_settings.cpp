/*
 * Recognises which layout a settings block has, maps the shared fields to its offsets and seals a
 * block after a change. SettingsKindOf and StampSettings must agree on the byte range of each
 * kind, or a stamped block is not recognised on the next read.
 */
#include "device/device_settings.h"

#include "device/command_frame.h"
#include "text/byte_sum.h"

namespace pelmora {

using namespace settings;

SettingsFieldMap SettingsFieldsFor(int32_t kind) {
    SettingsFieldMap m;
    if (kind == kSettingsKind3) {
        m.displayFlags = kK3DisplayFlags;
        m.timeZone = kK3TimeZone;
        m.brightStart = kK3BrightStart;
        m.brightEnd = kK3BrightEnd;
        m.modelId = kK3ModelId;
    }
    return m;
}

int32_t SettingsKindOf(const uint8_t* b) {
    const uint32_t s = ReadLe32(b + kSum);
    if (ReadLe32(b + kK3Marker) == kRecordMarker && ByteSum(b + kSumStart, kKind3SumEnd - kSumStart) == s)
        return kSettingsKind3;
    if (ByteSum(b + kSumStart, kKind2SumEnd - kSumStart) == s) return kSettingsKind2;
    if (ByteSum(b + kSumStart, kKind1SumEnd - kSumStart) == s) return kSettingsKind1;
    return kSettingsNone;
}

std::size_t SettingsSumEnd(int32_t kind) {
    if (kind == kSettingsKind3) return kKind3SumEnd;
    if (kind == kSettingsKind2) return kKind2SumEnd;
    return kKind1SumEnd;
}

void StampSettings(uint8_t* b, int32_t kind) {
    // The marker's bytes 59 to 62 lie inside the 4 to 62 that the kind-3 sum covers, so it must be
    // in place before the sum is taken.
    if (kind == kSettingsKind3) WriteLe32(b + kK3Marker, kRecordMarker);
    const std::size_t end = SettingsSumEnd(kind);
    WriteLe32(b + kSum, ByteSum(b + kSumStart, end - kSumStart));
}

}  // namespace pelmora
