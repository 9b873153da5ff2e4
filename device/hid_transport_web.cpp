// HidTransport in the browser: WebHID. The page keeps the granted devices and
// their input reports (Module.pelmoraHid, web/src/webhid.ts); this file turns
// them into the transport contract: a 65-byte output report becomes
// sendReport(0, its 64 data bytes), an input report's 64 bytes become the
// 65-byte report with id 0. Every wait is bounded by the caller's timeout.
#include <emscripten.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/command_frame.h"
#include "device/hid_backends.h"
#include "device/hid_transport.h"

namespace pelmora {
namespace {

// The granted devices as "vid pid index\n" lines in a malloc'd text.
EM_ASYNC_JS(char*, PelmoraHidList, (), {
    const devices = Module.pelmoraHid ? await Module.pelmoraHid.list() : [];
    const text = devices.map(d => d.vendorId + ' ' + d.productId + ' ' + d.index + '\n').join(String());
    const length = lengthBytesUTF8(text) + 1;
    const out = _malloc(length);
    stringToUTF8(text, out, length);
    return out;
});

// Opens the device at `index`; a handle > 0, or 0.
EM_ASYNC_JS(int, PelmoraHidOpen, (int index), {
    return Module.pelmoraHid ? await Module.pelmoraHid.open(index) : 0;
});

// Waits at most timeoutMs for the next input report: 1 with its 64 bytes in
// `out`, 0 on timeout or failure.
EM_ASYNC_JS(int, PelmoraHidRead, (int handle, uint8_t* out, int timeoutMs), {
    const data = await Module.pelmoraHid.read(handle, timeoutMs);
    if (!data) return 0;
    HEAPU8.set(data.subarray(0, 64), out);
    return 1;
});

// Sends one output report (report id 0, 64 bytes); 1 once it was sent.
EM_ASYNC_JS(int, PelmoraHidWrite, (int handle, const uint8_t* data, int timeoutMs), {
    return await Module.pelmoraHid.write(handle, HEAPU8.slice(data, data + 64), timeoutMs) ? 1 : 0;
});

EM_JS(void, PelmoraHidClose, (int handle), {
    if (Module.pelmoraHid) Module.pelmoraHid.close(handle);
});

EM_JS(int, PelmoraHidIsOpen, (int handle), {
    return Module.pelmoraHid && Module.pelmoraHid.isOpen(handle) ? 1 : 0;
});

constexpr std::size_t kDataBytes = kReportSize - 1;

class WebHidTransport final : public HidTransport {
public:
    explicit WebHidTransport(int handle) : handle_(handle) {}
    ~WebHidTransport() override { Close(); }

    bool Read(uint8_t* report65, std::size_t* count, int timeoutMs) override {
        *count = 0;
        if (!IsOpen()) return false;
        uint8_t data[kDataBytes] = {};
        if (!PelmoraHidRead(handle_, data, timeoutMs < 0 ? 0 : timeoutMs)) return false;
        report65[0] = 0;
        std::memcpy(report65 + 1, data, kDataBytes);
        *count = kReportSize;
        return true;
    }

    bool Write(const uint8_t* report65, std::size_t* count, int timeoutMs) override {
        *count = 0;
        if (!IsOpen()) return false;
        if (!PelmoraHidWrite(handle_, report65 + 1, timeoutMs < 0 ? 0 : timeoutMs)) return false;
        *count = kReportSize;
        return true;
    }

    // The page's disconnect handling closes the device on the page's side too; a
    // handle the page has let go of counts as closed.
    void Close() override {
        if (handle_ == 0) return;
        PelmoraHidClose(handle_);
        handle_ = 0;
    }
    bool IsOpen() const override { return handle_ != 0 && PelmoraHidIsOpen(handle_); }

private:
    int handle_ = 0;
};

}  // namespace

// The page's granted devices, each with a device path of the usual form.
std::vector<HidInterfaceInfo> EnumerateSystemHidInterfaces() {
    std::vector<HidInterfaceInfo> out;
    char* list = PelmoraHidList();
    if (!list) return out;
    const std::string text = list;
    std::free(list);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        unsigned vid = 0;
        unsigned pid = 0;
        int index = -1;
        if (std::sscanf(line.c_str(), "%u %u %d", &vid, &pid, &index) != 3 || vid > 0xFFFF || pid > 0xFFFF) continue;
        HidInterfaceInfo info;
        info.devicePath = DevicePathFor(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid),
                                        "webhid-" + std::to_string(index));
        info.openPath = std::to_string(index);
        info.backend = HidBackend::kHidapi;
        info.vendorId = static_cast<uint16_t>(vid);
        info.productId = static_cast<uint16_t>(pid);
        out.push_back(std::move(info));
    }
    return out;
}

std::unique_ptr<HidTransport> OpenSystemHidTransport(const HidInterfaceInfo& info, Reason* error) {
    const int handle = PelmoraHidOpen(std::atoi(info.openPath.c_str()));
    if (handle <= 0) {
        if (error) *error = R(ReasonCode::kBrowserRefusedDevice, {info.devicePath});
        return nullptr;
    }
    return std::make_unique<WebHidTransport>(handle);
}

}  // namespace pelmora
