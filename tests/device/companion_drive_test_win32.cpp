// The companion-drive scan on Windows. Under wine a removable drive letter can be
// made (through wine's own mount manager, onto a folder), but its volume reports
// no disk extents, its disks' storage descriptors carry no vendor text and the
// eject request is not supported. So the scan is run over such a drive to show
// that it is examined and left alone; the vendor match, the eject and the marker
// of this scan are not reached under wine (the Linux scan's are, in a fake
// system tree).
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "device/companion_drive.h"
#include "tests/temp_folder.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine's mount manager request that maps a drive letter to a Unix folder (what
// winecfg uses); a drive type of DRIVE_NO_ROOT_DIR removes the letter again.
constexpr DWORD kDefineUnixDrive = CTL_CODE(0x6d, 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
struct UnixDriveRequest {
    ULONG size;
    ULONG type;
    ULONG fsType;
    DWORD serial;
    ULONGLONG unixDevice;
    WCHAR letter;
    USHORT mountPointOffset;
    USHORT deviceOffset;
    USHORT labelOffset;
};

bool DefineUnixDrive(wchar_t letter, UINT type, const std::string& unixFolder) {
    HANDLE manager = CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (manager == INVALID_HANDLE_VALUE) return false;
    std::vector<char> buffer(sizeof(UnixDriveRequest) + unixFolder.size() + 1, 0);
    auto* request = reinterpret_cast<UnixDriveRequest*>(buffer.data());
    request->size = static_cast<ULONG>(buffer.size());
    request->type = type;
    request->letter = letter;
    if (!unixFolder.empty()) {
        request->mountPointOffset = sizeof(UnixDriveRequest);
        std::copy(unixFolder.begin(), unixFolder.end(), buffer.begin() + sizeof(UnixDriveRequest));
    }
    DWORD bytes = 0;
    const bool ok = DeviceIoControl(manager, kDefineUnixDrive, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                                    0, &bytes, nullptr);
    CloseHandle(manager);
    return ok;
}

// The Unix path of a Windows folder, as wine maps it.
std::string UnixPathOf(const fs::path& folder) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    const auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix) return {};
    char* unix = toUnix(folder.c_str());
    if (!unix) return {};
    std::string out = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

// A removable drive letter on a fresh folder while it lives.
class RemovableDrive {
public:
    RemovableDrive() : folder_("pelmora-drive-") {
        for (wchar_t c = L'y'; c >= L'l' && !letter_; --c) {
            const wchar_t root[] = {c, L':', L'\\', 0};
            if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) letter_ = c;
        }
        const std::string unix = UnixPathOf(fs::path(folder_.Path()));
        defined_ = letter_ && !unix.empty() && DefineUnixDrive(letter_, DRIVE_REMOVABLE, unix);
    }
    ~RemovableDrive() {
        if (defined_) DefineUnixDrive(letter_, DRIVE_NO_ROOT_DIR, "");
    }
    bool Defined() const { return defined_; }
    std::wstring Root() const { return std::wstring{letter_, L':', L'\\'}; }
    const std::string& Folder() const { return folder_.Path(); }

private:
    test::TempFolder folder_;
    wchar_t letter_ = 0;
    bool defined_ = false;
};

bool MarkerOn(const std::wstring& root) {
    return GetFileAttributesW((root + L"1.txt").c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(FindCompanionDriveWin32, FixedDrivesAreLeftAlone) {
    const BuildConfig config = BrandedBuildConfig();
    std::vector<std::wstring> fixed;
    for (wchar_t c = L'c'; c <= L'z'; ++c) {
        const std::wstring root{c, L':', L'\\'};
        if (GetDriveTypeW(root.c_str()) == DRIVE_FIXED && !MarkerOn(root)) fixed.push_back(root);
    }
    EXPECT_EQ(FindCompanionDrive(config), 0);
    for (const std::wstring& root : fixed) EXPECT_FALSE(MarkerOn(root)) << Utf8FromWide(root);
}

TEST(FindCompanionDriveWin32, ARemovableDriveWithoutTheVendorIsExaminedAndLeftAlone) {
    if (!UnderWine()) GTEST_SKIP() << "drive letters are made through wine's mount manager";
    const BuildConfig config = BrandedBuildConfig();
    RemovableDrive drive;
    ASSERT_TRUE(drive.Defined()) << "wine's mount manager made no removable drive";
    ASSERT_EQ(GetDriveTypeW(drive.Root().c_str()), static_cast<UINT>(DRIVE_REMOVABLE));
    // The scan opens this drive's volume and asks for its disk; wine's answers
    // carry no vendor text, so it is no companion drive.
    EXPECT_EQ(FindCompanionDrive(config), 0);
    EXPECT_FALSE(MarkerOn(drive.Root()));
    EXPECT_TRUE(fs::is_empty(fs::path(drive.Folder())));
}

}  // namespace
}  // namespace pelmora
