/*
 * Checks the Windows device source by sending WM_DEVICECHANGE to its message-only window and
 * reading what the handler received. OwnNotificationWindow finds that window, InterfaceRecord lays
 * out the bytes of a broadcast record, and a table pairs each record with the event expected of
 * it, or with none. SendMessageW returns only after the window's thread has handled the message,
 * so events can be counted right after each send.
 */
#include <windows.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "desktop/device_change_source.h"
#include "tests/desktop/change_recorder.h"
#include "text/little_endian.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

// This process's notification window.
HWND OwnNotificationWindow() {
    const std::wstring className = WideFromUtf8(kDeviceChangeWindowClass);
    // Another process may have a window of the same class, so the search goes on from each one
    // found until the process id matches.
    for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, className.c_str(), nullptr); w;
         w = FindWindowExW(HWND_MESSAGE, w, className.c_str(), nullptr)) {
        DWORD process = 0;
        GetWindowThreadProcessId(w, &process);
        if (process == GetCurrentProcessId()) return w;
    }
    return nullptr;
}

// A device-interface broadcast record as the system sends it, with `size`
// written into it (the record's real size when 0).
std::vector<uint8_t> InterfaceRecord(InterfaceClassPosition position, const std::wstring& name, uint32_t type,
                                     uint32_t size = 0) {
    // The header takes 28 bytes: size at 0, type at 4, a reserved word at 8, the class GUID at 12,
    // then the name. A name of two characters gives 28 + (2 + 1) * 2 = 34 bytes. The zero fill
    // supplies the reserved word and the name's terminator.
    std::vector<uint8_t> record(28 + (name.size() + 1) * 2, 0);
    // A given size changes only this field and not the buffer, so a record can claim a length it
    // doesn't have.
    WriteLe32(record.data(), size ? size : static_cast<uint32_t>(record.size()));
    WriteLe32(record.data() + 4, type);
    const ClassGuid guid = InterfaceClassGuid(position);
    std::memcpy(record.data() + 12, guid.data(), guid.size());
    for (std::size_t i = 0; i < name.size(); ++i) WriteLe16(record.data() + 28 + 2 * i, static_cast<uint16_t>(name[i]));
    return record;
}

// Needs no device: the broadcasts the system would send are sent to the
// window by hand (wine sends none of its own).
TEST(SystemDeviceSourceTest, RegistersAndTurnsBroadcastsIntoEvents) {
    test::ChangeRecorder recorder;
    std::string why;
    auto source = WatchSystemDevices(recorder.Handler(), &why);
    ASSERT_NE(source, nullptr) << "the five registrations: " << why;
    const HWND window = OwnNotificationWindow();
    ASSERT_NE(window, nullptr);

    const std::wstring hidPath = L"\\\\?\\HID#VID_0416&PID_B500#7&2a3b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    const std::wstring volumePath = L"\\\\?\\STORAGE#Volume#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
    struct Case {
        const char* name;
        WPARAM event;
        std::vector<uint8_t> record;
        int expected;  // 0: no event
        InterfaceClassPosition position;
        std::wstring path;
    };
    // Loses its two terminator bytes and gets the smaller size written back, so the size is true
    // but the name runs to the last byte and only the size tells where it ends.
    std::vector<uint8_t> unterminated = InterfaceRecord(kClassHid, L"HID#VID_0416&PID_B500#x", DBT_DEVTYP_DEVICEINTERFACE);
    unterminated.resize(unterminated.size() - 2);
    WriteLe32(unterminated.data(), static_cast<uint32_t>(unterminated.size()));
    // The last four rows expect nothing: one has another event code, one another device type, and
    // two a false size. A size of 20 ends before the name's offset of 28, while 0x7FFFFFFF runs
    // far past the buffer.
    const Case cases[] = {
        {"our device arrives", DBT_DEVICEARRIVAL, InterfaceRecord(kClassHid, hidPath, DBT_DEVTYP_DEVICEINTERFACE),
         kDeviceArrival, kClassHid, hidPath},
        {"a volume arrives", DBT_DEVICEARRIVAL, InterfaceRecord(kClassVolume, volumePath, DBT_DEVTYP_DEVICEINTERFACE),
         kDeviceArrival, kClassVolume, volumePath},
        {"our device goes", DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(kClassHid, hidPath, DBT_DEVTYP_DEVICEINTERFACE),
         kDeviceRemoveComplete, kClassHid, hidPath},
        {"a name without its end", DBT_DEVICEARRIVAL, unterminated, kDeviceArrival, kClassHid,
         L"HID#VID_0416&PID_B500#x"},
        {"removal asked, not done", DBT_DEVICEQUERYREMOVE, InterfaceRecord(kClassHid, hidPath, DBT_DEVTYP_DEVICEINTERFACE),
         0, kClassNone, L""},
        {"a volume record, not an interface", DBT_DEVICEARRIVAL, InterfaceRecord(kClassVolume, L"", DBT_DEVTYP_VOLUME),
         0, kClassNone, L""},
        {"shorter than its header", DBT_DEVICEARRIVAL, InterfaceRecord(kClassHid, hidPath, DBT_DEVTYP_DEVICEINTERFACE, 20),
         0, kClassNone, L""},
        {"claims a size beyond belief", DBT_DEVICEARRIVAL,
         InterfaceRecord(kClassHid, hidPath, DBT_DEVTYP_DEVICEINTERFACE, 0x7FFFFFFF), 0, kClassNone, L""},
    };
    // Holds only the rows that expect an event, in sending order, so index i here matches the i-th
    // recorded change. The pointers stay valid because cases is a fixed array that outlives them.
    std::vector<const Case*> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent, so it is handled before the call returns.
        SendMessageW(window, WM_DEVICECHANGE, c.event, reinterpret_cast<LPARAM>(c.record.data()));
        if (c.expected) expected.push_back(&c);
        // Compared after each row, so that a surplus or missing event is blamed on the row that
        // caused it.
        EXPECT_EQ(recorder.Changes().size(), expected.size());
    }
    // The LPARAM is 0 here, so the window has nothing to read; the count below shows that no event
    // came of it.
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);  // no record at all

    const std::vector<DeviceChange> changes = recorder.Changes();
    ASSERT_EQ(changes.size(), expected.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(expected[i]->name);
        EXPECT_EQ(changes[i].event, expected[i]->expected);
        EXPECT_EQ(MatchInterfaceClass(changes[i].classGuid.data()), expected[i]->position);
        EXPECT_EQ(changes[i].devicePath, Utf8FromWide(expected[i]->path));
    }
    EXPECT_TRUE(PathMatchesDevice(changes[0].devicePath));
    // A message sent from another thread is handled by the thread that owns the window, so the
    // recorded ids must differ from this one.
    for (std::thread::id thread : recorder.Threads()) EXPECT_NE(thread, std::this_thread::get_id());

    // Gone with its source.
    source.reset();
    EXPECT_EQ(OwnNotificationWindow(), nullptr);
}

}  // namespace
}  // namespace pelmora
