// Saved settings: the owner's device settings kept across an update. The worker
// saves the settings block before the first device write (the update erases it
// and the device recreates its factory settings when it next starts); when the
// device comes back with other settings, the owner's fields — only those the
// settings dialog edits — are merged into its new block and written again.
// The same file form serves pelmora-cli settings export / import.
//
// File: JSON with the settings form's named fields (as `settings show --json`
// names them), "kind", the raw block as hex and the device identity. One file
// per device identity in <state folder>/settings/, replaced atomically.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/build_config.h"
#include "device/device_link.h"
#include "device/device_settings.h"
#include "device/settings_form.h"
#include "session/device_identity.h"

namespace pelmora {

inline constexpr const char* kRestoreSettingsQuestion = "检测到更新前的设备配置，是否恢复？";
inline constexpr const char* kRestoreSettingsFailed = "恢复配置失败！";
inline constexpr const char* kRestoreSettingsLeft = "未恢复：";
// Saved files above this size are not ours.
constexpr std::size_t kSavedSettingsMaxBytes = 64 * 1024;

struct SavedSettings {
    int32_t kind = kSettingsNone;
    DeviceSettings block;  // the whole block as the device held it
    SettingsForm form;     // the owner's fields, as the settings dialog showed them
    DeviceIdentity device;
};

// The settings form as named fields (`settings show --json`): a value the
// device does not have is null.
nlohmann::json SettingsFormJson(const SettingsForm& form);

// What the device holds now, as the saved form of it.
SavedSettings CaptureSettings(const DeviceLink& link);

// JSON text and back. The form's named fields win over the block: an edited file
// restores what it says. False (with `error`) for text that is not ours.
std::string SavedSettingsToJson(const SavedSettings& saved);
bool SavedSettingsFromJson(const std::string& text, SavedSettings& saved, std::string* error = nullptr);

// <stateFolder>settings/<identity key>.json; empty when stateFolder is empty.
std::string SavedSettingsPath(const std::string& stateFolder, const DeviceIdentity& device);

// Writes `saved` to `path` (folders made, atomic replace).
bool WriteSavedSettings(const std::string& path, const SavedSettings& saved, Reason* error = nullptr);
// Reads a file written by WriteSavedSettings or by export; nullopt when missing or damaged.
std::optional<SavedSettings> ReadSavedSettings(const std::string& path, std::string* error = nullptr);

// The merge of saved owner fields into the device's current block.
struct SettingsMerge {
    DeviceSettings block;               // the current block with the restored fields
    std::vector<std::string> restored;  // fields that change, by their `settings set` names
    std::vector<std::string> left;      // saved fields left at the device's value, with the reason
    bool Changes() const { return !restored.empty(); }
};

// Takes the dialog-edited fields of `saved` into `link`'s current block: only
// when the kind is the same and, for kind 3, the band counts and sub-version
// too; a field the current block does not have, or whose value fails the
// dialog's range check, is left. Everything the firmware owns stays as the
// device has it.
SettingsMerge MergeSavedSettings(const SavedSettings& saved, const DeviceLink& link);

// Writes the merged block, applies it and reads the information again. True
// when the device stored the block and accepted it (0xF3 and 0xF4 answered
// with success); a refused write is not applied.
bool RestoreSettings(DeviceLink& link, const SettingsMerge& merge);

}  // namespace pelmora
