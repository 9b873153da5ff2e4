// Real HID devices on Windows: the interfaces of the HID class through SetupAPI,
// their attributes through hid.dll, reports through overlapped ReadFile and
// WriteFile on the interface's handle.
#include <windows.h>
// Order matters: the SetupAPI and HID headers need windows.h first.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <vector>

#include "device/hid_backends.h"
#include "device/overlapped_transport_win32.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

using win32::UniqueHandle;

std::string LowerAscii(std::string s) {
    // Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
    // in a path pass through unchanged.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

Reason AccessHint(const std::string& path, DWORD error) {
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
        return R(ReasonCode::kDeviceHeldByAnother, {path});
    return R(ReasonCode::kDeviceCannotOpen, {path}).Because(R(ReasonCode::kSystemSaid, {win32::ErrorText(error)}));
}

}  // namespace

std::vector<HidInterfaceInfo> EnumerateSystemHidInterfaces() {
    std::vector<HidInterfaceInfo> out;
    GUID hidGuid{};
    HidD_GetHidGuid(&hidGuid);
    // Lists only interfaces that are present now. The set has to be destroyed at the end, so a
    // skipped interface uses continue and not return.
    HDEVINFO set = SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, index, &iface); ++index) {
        DWORD needed = 0;
        // This call only asks for the size: with no buffer it fails as expected and fills needed,
        // so its result is ignored. If needed stays 0, the check below skips the interface.
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // SetupAPI expects the size of the fixed structure here, not of the buffer; the path text
        // runs on behind it, which is why the buffer is allocated by needed.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, nullptr, nullptr)) continue;
        const std::wstring widePath = detail->DevicePath;

        HidInterfaceInfo info;
        // Keeps the spelling Windows gave, since OpenSystemHidTransport later passes this text to
        // CreateFileW; only devicePath is lower-cased.
        info.openPath = Utf8FromWide(widePath);
        // Windows' own interface path already carries "vid_xxxx&pid_xxxx".
        info.devicePath = LowerAscii(info.openPath);
        info.backend = HidBackend::kHidapi;
        // No access rights are needed to read the attributes, also of a device
        // another program holds.
        UniqueHandle h(CreateFileW(widePath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   0, nullptr));
        if (h.Valid()) {
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof attributes;
            if (HidD_GetAttributes(h.Get(), &attributes)) {
                info.vendorId = attributes.VendorID;
                info.productId = attributes.ProductID;
            }
            wchar_t product[128] = {};
            // The size is in bytes, as the call wants, not in characters. Each UTF-16 unit outside
            // ASCII becomes one '?', and if the call fails the product stays empty.
            if (HidD_GetProductString(h.Get(), product, sizeof product))
                for (const wchar_t* w = product; *w; ++w) info.product.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
        } else {
            // Without a handle the ids come from the path text, so the interface is still listed
            // with them; they stay 0 if the path has none.
            ParseDeviceIds(info.devicePath, info);
        }
        out.push_back(std::move(info));
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

std::unique_ptr<HidTransport> OpenSystemHidTransport(const HidInterfaceInfo& info, Reason* error) {
    HANDLE h = CreateFileW(WideFromUtf8(info.openPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = AccessHint(info.openPath, GetLastError());
        return nullptr;
    }
    return std::make_unique<win32::OverlappedTransport>(h);
}

}  // namespace pelmora
