// libFuzzer target: the saved-settings reader (the state folder's copies and
// `settings import` files) on arbitrary text must never crash, hang or read out
// of bounds; what it accepts writes back to text that reads as the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "session/saved_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora;
    if (size > kSavedSettingsMaxBytes) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    SavedSettings saved;
    std::string error;
    if (!SavedSettingsFromJson(text, saved, &error)) return 0;
    const std::string json = SavedSettingsToJson(saved);
    SavedSettings again;
    if (!SavedSettingsFromJson(json, again, &error)) __builtin_trap();
    if (SavedSettingsToJson(again) != json) __builtin_trap();
    return 0;
}
