// Finding the companion drive on Windows: removable drive letters, the disk
// behind each volume, its storage descriptor's vendor text, the eject request
// and the marker file.
#include <windows.h>
#include <winioctl.h>

#include <array>
#include <string>

#include "device/companion_drive.h"
#include "text/win32_support.h"

namespace pelmora {
namespace {

using win32::UniqueHandle;

constexpr std::size_t kDescriptorBuffer = 1024;

// The vendor text of the disk holding `volume`, "" when it cannot be asked.
std::string VendorOfVolume(HANDLE volume) {
    // The buffer has room for one disk extent. A volume spread over several disks makes the call
    // fail for lack of space, so it yields "" rather than the vendor of one of its disks.
    std::array<uint8_t, 32> extentsBuffer{};
    DWORD bytes = 0;
    if (!DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extentsBuffer.data(),
                         static_cast<DWORD>(extentsBuffer.size()), &bytes, nullptr))
        return std::string();
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(extentsBuffer.data());
    if (bytes < sizeof(VOLUME_DISK_EXTENTS) || extents->NumberOfDiskExtents == 0) return std::string();
    const std::wstring diskPath = L"\\\\.\\PhysicalDrive" + std::to_wstring(extents->Extents[0].DiskNumber);
    // Zero access rights are enough to query a disk's properties; opening a physical drive for
    // reading would need administrator rights.
    UniqueHandle disk(CreateFileW(diskPath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
    if (!disk.Valid()) return std::string();
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::array<uint8_t, kDescriptorBuffer> descriptor{};
    if (!DeviceIoControl(disk.Get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, descriptor.data(),
                         static_cast<DWORD>(descriptor.size()), &bytes, nullptr))
        return std::string();
    const auto* d = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data());
    // VendorIdOffset counts from the start of the descriptor, so the whole buffer is passed,
    // limited to the bytes really returned.
    return DecodeDescriptorText(descriptor.data(), std::min<std::size_t>(bytes, descriptor.size()),
                                static_cast<int64_t>(d->VendorIdOffset));
}

void WriteMarker(const std::wstring& root, const std::string& marker) {
    UniqueHandle file(CreateFileW((root + L"1.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return;
    // At most seven bytes go out: a ten-byte marker loses its last three, a shorter one is written
    // whole, and an empty one leaves a zero-length file.
    const std::string bytes = marker.substr(0, 7);
    DWORD written = 0;
    WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    FlushFileBuffers(file.Get());
}

}  // namespace

// `root` names a fake system tree for the Linux tests; Windows has drive letters.
int FindCompanionDrive(const BuildConfig& config, const std::string& /*root*/) {
    int found = 0;
    // Runs from Z down to C and does not stop at a match, so several matching drives are all
    // handled in one call.
    for (wchar_t letter = L'z'; letter >= L'c'; --letter) {
        const std::wstring root = std::wstring(1, letter) + L":\\";
        if (GetDriveTypeW(root.c_str()) != DRIVE_REMOVABLE) continue;  // never opened otherwise
        const std::wstring volumePath = L"\\\\.\\" + std::wstring(1, letter) + L":";
        // Without a trailing backslash the path names the volume itself, not its root folder. The
        // eject request below needs the read access.
        UniqueHandle volume(CreateFileW(volumePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
        if (!volume.Valid()) continue;
        if (!IsCompanionVendor(config, VendorOfVolume(volume.Get()))) continue;
        // Set before the eject and the marker, whose outcomes are not checked: 1 means a matching
        // drive was recognised, not that either step worked.
        found = 1;
        DWORD bytes = 0;
        DeviceIoControl(volume.Get(), IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &bytes, nullptr);
        WriteMarker(root, config.markerText);
    }
    return found;
}

}  // namespace pelmora
