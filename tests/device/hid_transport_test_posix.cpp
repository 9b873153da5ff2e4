// The system's HID transport (hidapi on hidraw) where it fails: paths it cannot
// open, and handles whose writes or reads fail, which mark the device gone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>

#include "device/command_frame.h"
#include "device/hid_backends.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

HidInterfaceInfo At(const std::string& path) {
    HidInterfaceInfo info;
    info.openPath = path;
    info.devicePath = DevicePathFor(0x0416, 0xB500, path);
    return info;
}

TEST(SystemHidTransportTest, WhatCannotBeOpenedSaysWhy) {
    struct Case {
        const char* name;
        std::string path;
        std::string english;  // the start of each wording
        std::string chinese;
    };
    const Case cases[] = {
        {"no such node", "/nonexistent/hidraw9", "cannot open /nonexistent/hidraw9: ",
         "无法访问 /nonexistent/hidraw9：系统提示："},
        {"a folder", "/", "cannot open /: ", "无法访问 /：系统提示："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reason error;
        EXPECT_EQ(OpenSystemHidTransport(At(c.path), &error), nullptr);
        EXPECT_EQ(error.English().rfind(c.english, 0), 0u) << error;
        EXPECT_EQ(error.Chinese().rfind(c.chinese, 0), 0u) << error.Chinese();
    }
}

// Runs unprivileged too (tests/device/CMakeLists.txt): a node this user may not
// open gets the hint that names the udev rule.
TEST(SystemHidTransportTest, ANodeThisUserMayNotOpenNamesTheUdevRule) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may open any node";
    const test::TempFolder folder("pelmora-hid-");
    const std::string node = folder.Path() + "/hidraw0";
    std::ofstream(node).put('x');
    ASSERT_EQ(::chmod(node.c_str(), 0), 0);
    Reason error;
    EXPECT_EQ(OpenSystemHidTransport(At(node), &error), nullptr);
    EXPECT_EQ(error.English().rfind("permission denied on " + node, 0), 0u) << error;
    EXPECT_EQ(error.Chinese().rfind("当前用户没有访问 " + node + " 的权限", 0), 0u) << error.Chinese();
    // The owner's wording keeps the rule file and the commands that install it.
    for (const char* word : {"70-pelmora.rules", "udevadm control --reload"})
        EXPECT_NE(error.Chinese().find(word), std::string::npos) << word << " in " << error.Chinese();
}

}  // namespace
}  // namespace pelmora
