// The device's removable-drive form: some devices first appear as a USB drive.
// FindCompanionDrive finds such drives by the vendor text their storage device
// reports, leaves the marker file "1.txt" on them and asks the system to eject
// them, after which the device comes back as the HID device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/build_config.h"

namespace pelmora {

constexpr std::size_t kMaxDescriptorText = 103;

// One text field of a storage descriptor as plain text: read as hexadecimal
// digits of the text when the whole field is such (some drivers report it so),
// else taken as it is when printable (empty when not); trimmed at both ends; at
// most 103 characters. `offset` <= 0 or beyond the buffer gives the empty text.
std::string DecodeDescriptorText(const uint8_t* buffer, std::size_t size, int64_t offset);
// The same on a field already cut out (it ends at the first NUL or its end).
std::string DecodeDescriptorText(std::string_view field);

// The text trimmed of white space at both ends (white space only stays as it is).
std::string TrimDescriptorText(const std::string& s);

// True when a drive's decoded vendor text names the companion drive: it equals
// config.driveVendorText, ignoring case.
bool IsCompanionVendor(const BuildConfig& config, const std::string& vendor);

// Scans the removable block devices below `root` (sys/block/*/removable and
// device/vendor, the mount table proc/self/mounts): every drive whose vendor text
// equals config.driveVendorText, ignoring case, gets "1.txt" holding the 7 marker
// bytes in the root of each of its mounted file systems (when writable) and an
// eject request (a failure to eject is not an error). Every drive is examined.
// Returns 1 when at least one drive matched, else 0. `root` is "/" in the
// program; tests point it at a fake tree. On Windows the drive letters z: to c:
// are scanned instead (removable ones only, their disk's storage descriptor,
// IOCTL_STORAGE_EJECT_MEDIA, then the marker), and `root` is not used.
int FindCompanionDrive(const BuildConfig& config, const std::string& root = "/");

}  // namespace pelmora
