// The fixture of the pelmora-cli tests: the program run against an emulated
// device in a folder of the test's own, which also holds its temporary folder
// and the owner's state folder, and a table case's run and checks. The cases
// that reach a server add a local HTTP server (update_cli_network_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/build_config.h"
#include "device/device_link.h"
#include "device/device_settings.h"
#include "device/flash_layout.h"
#include "device/transfer_plan.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "net/work_folders.h"
#include "package/package_writer.h"
#include "package/province_names.h"
#include "package/update_package.h"
#include "package/sample_package.h"
#include "session/state_folder.h"
#include "text/gbk.h"
#include "tests/session/session_test_util.h"
#include "tests/temp_folder.h"
#include "text/wide_text.h"

namespace pelmora::test {

// What the emulated device holds after a case's run.
enum class DeviceAfter {
    kNotLooked,        // no device, or nothing to say about its memory
    kAsBefore,         // every byte as before the run
    kHoldsThePackage,  // every byte as the same update, written here, leaves a device of the same profile
    kNotThePackage,    // changed, but not to what the update leaves
    kNewSettings,      // the settings block changed, nothing else
};

struct CliCase {
    const char* name;
    std::vector<std::string> args;  // after "--sim-dir DIR"; {file} {plain} {garbage} {base} ... are filled in
    int exitCode;
    std::vector<std::string> output;  // texts the output must hold
    bool withDevice = true;
    FaultSettings faults = {};            // the device's misbehaviour
    std::vector<std::string> absent = {}; // texts the output must not hold
    bool holdDevice = false;              // this test process has the device open meanwhile
    const char* profile = "kind3";        // the emulated device's profile
    DeviceAfter device = DeviceAfter::kNotLooked;
};

inline void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

inline FaultSettings Refusing(RefuseCommand refuse) {
    FaultSettings f;
    f.refuse = {refuse};
    return f;
}

inline FaultSettings FlippedAfterWrite(uint32_t write) {
    FaultSettings f;
    f.flipAfterWrite = write;
    return f;
}

inline FaultSettings Corrupting(CorruptReply corrupt) {
    FaultSettings f;
    f.corrupt = {corrupt};
    return f;
}

inline FaultSettings UnpluggedAfter(uint64_t reports) {
    FaultSettings f;
    f.unplugAfterReports = reports;
    return f;
}

// The cases of one system only (update_cli_test_<platform>.cpp), and the files
// they need made in the test's folder.
std::vector<CliCase> PlatformCliCases();
void MakePlatformInputs(const std::string& root);

class UpdateCliTest : public ::testing::TestWithParam<CliCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        root_ = folder_.Path();
        std::filesystem::create_directories(root_ + "/tmp");
        std::filesystem::create_directories(root_ + "/sim");
        tempFolder_.emplace(root_ + "/tmp");  // the program inherits it
        // No system bus, so no run takes a real sleep lock on the machine running the tests.
        systemBus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root_ + "/no-bus");
        // The journal and the saved settings stay in the test's folder.
        stateHome_.emplace(root_ + "/state");
        stateFolder_ = StateFolder();

        const BuildConfig& config = DefaultBuildConfig();
        const std::vector<uint8_t> sample = BuildSamplePackage({}, config);
        package_.assign(sample.begin(), sample.end());
        WriteAll(root_ + "/update.dpq", package_);
        PackageContents plain = BuildSampleContents({}, config);
        plain.hasProvinceTable = false;
        plain.provinces.clear();
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(WritePackage(plain, config, bytes));
        WriteAll(root_ + "/plain.dpq", std::string(bytes.begin(), bytes.end()));
        WriteAll(root_ + "/garbage.dpq", std::string(3000, 'x'));
        SampleOptions other;
        other.makerText = Utf8ToGbk("别的公司").value_or("");
        const std::vector<uint8_t> otherBytes = BuildSamplePackage(other, config);
        WriteAll(root_ + "/other.dpq", std::string(otherBytes.begin(), otherBytes.end()));
        MakePlatformInputs(root_);
    }

    void TearDown() override {
        server_.reset();
        stateHome_.reset();
        systemBus_.reset();
        tempFolder_.reset();
    }

    // `reportUs`: time the emulated link takes per report (0: as fast as it can).
    void StartDevice(const FaultSettings& faults = {}, uint32_t reportUs = 0, const char* profileName = "kind3") {
        const BuildConfig& config = DefaultBuildConfig();
        const std::optional<DeviceProfile> profile = MakeProfile(profileName, config);
        ASSERT_TRUE(profile);
        EmulatedDevice device(*profile, config);
        device.SetStrict(true);
        device.Faults() = faults;
        device.Timing().reportUs = reportUs;
        server_ = std::make_unique<SimLinkServer>(root_ + "/sim", "cli", std::move(device));
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }

    // A package without firmware whose sound set is one sector larger than the
    // room the emulated device's layout record gives region A; made only for
    // the case that names it.
    void WriteBigPackage() const {
        PackageContents big = BuildSampleContents({}, DefaultBuildConfig());
        big.hasProvinceTable = false;
        big.provinces.clear();
        big.hasFirmwareTable = false;
        big.firmwareImages.clear();
        big.sound.assign(0x200000 + 0x1000, 0x5A);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(WritePackage(big, DefaultBuildConfig(), bytes));
        WriteAll(root_ + "/big.dpq", std::string(bytes.begin(), bytes.end()));
    }

    static constexpr const char* kChineseName = "北京 数据.dpq";

    std::string Fill(std::string arg) const {
        if (arg.find("{big}") != std::string::npos && !std::filesystem::exists(root_ + "/big.dpq")) WriteBigPackage();
        // A package under a Chinese name with a blank, as owners' downloads are
        // often named: the path is UTF-8 text all the way to the system.
        if (arg.find("{chinese}") != std::string::npos) {
            std::error_code ec;
            std::filesystem::copy_file(PathFromUtf8(root_ + "/plain.dpq"), PathFromUtf8(root_ + "/" + kChineseName),
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        std::vector<std::pair<std::string, std::string>> names = {{"{file}", root_ + "/update.dpq"},
                                                                  {"{plain}", root_ + "/plain.dpq"},
                                                                  {"{garbage}", root_ + "/garbage.dpq"},
                                                                  {"{other}", root_ + "/other.dpq"},
                                                                  {"{fifo}", root_ + "/pipe.dpq"},
                                                                  {"{big}", root_ + "/big.dpq"},
                                                                  {"{chinese}", root_ + "/" + kChineseName},
                                                                  {"{pid}", ProcessIdText()},
                                                                  {"{state}", stateFolder_},
                                                                  {"{root}", root_}};
        names.insert(names.end(), moreNames_.begin(), moreNames_.end());
        for (const auto& [key, value] : names)
            for (std::size_t at = arg.find(key); at != std::string::npos; at = arg.find(key))
                arg.replace(at, key.size(), value);
        return arg;
    }

    // Area 0, then area 1.
    static std::vector<uint8_t> BothAreas(EmulatedDevice& d) {
        std::vector<uint8_t> both = d.Area(0);
        both.insert(both.end(), d.Area(1).begin(), d.Area(1).end());
        return both;
    }
    std::vector<uint8_t> DeviceMemory() const { return server_->WithDevice(BothAreas); }

    // Both memory areas of a device of the case's profile after the update the case's
    // arguments ask for (package, provinces) is written here through the
    // device link: the transfer, the settings erase and the finish command.
    std::vector<uint8_t> MemoryAfterTheUpdate(const CliCase& c) const {
        const BuildConfig& config = DefaultBuildConfig();
        std::string packagePath;
        std::optional<std::string> provinces;
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            if (c.args[i].rfind("{", 0) == 0 && packagePath.empty()) packagePath = Fill(c.args[i]);
            if (c.args[i] == "--provinces" && i + 1 < c.args.size()) provinces = c.args[i + 1];
        }
        UpdatePackage package;
        EXPECT_TRUE(LoadPackage(package, PathFromUtf8(packagePath), config)) << packagePath;
        if (provinces) {
            ProvinceSelection selection;
            selection.mode = 1;
            std::size_t start = 0;
            while (start <= provinces->size()) {
                const std::size_t end = std::min(provinces->find(',', start), provinces->size());
                const std::string name = provinces->substr(start, end - start);
                for (std::size_t i = 0; i < kProvinceCount; ++i)
                    if (name == ProvinceNames()[i].utf8) selection.selected[i] = 1;
                start = end + 1;
            }
            EXPECT_TRUE(ApplyProvinceSelection(package, selection, config));
        }
        std::filesystem::create_directories(root_ + "/reference");
        const std::optional<DeviceProfile> profile = MakeProfile(c.profile, config);
        SimLinkServer reference(root_ + "/reference", "cli", StrictDevice(*profile, config));
        std::string error;
        EXPECT_TRUE(reference.Start(&error)) << error;
        {
            DeviceLink link(config);
            link.SetSimDir(root_ + "/reference");
            EXPECT_TRUE(link.Open());
            EXPECT_TRUE(link.ReadDeviceInfo());
            EXPECT_EQ(SendPackage(link, package), kTransferWritten);
            EXPECT_TRUE(link.EraseSettings());
            link.FinishUpdate();
        }
        return reference.WithDevice(BothAreas);
    }

    // Runs the case's command line on its device and checks the exit code, the
    // output and what the device holds.
    void RunCase(const CliCase& c) {
        if (c.withDevice) StartDevice(c.faults, 0, c.profile);
        const std::vector<uint8_t> before = c.device == DeviceAfter::kNotLooked ? std::vector<uint8_t>{} : DeviceMemory();
        DeviceLink holder(DefaultBuildConfig());
        if (c.holdDevice) {
            holder.SetSimDir(root_ + "/sim");
            ASSERT_TRUE(holder.Open());
        }
        std::vector<std::string> args{PELMORA_CLI_PATH, "--sim-dir", root_ + "/sim"};
        for (const std::string& a : c.args) args.push_back(Fill(a));
        const std::string outputPath = root_ + "/output.txt";

        const int rc = RunProgram(args, outputPath);

        const std::string output = ReadAll(outputPath);
        EXPECT_EQ(rc, c.exitCode) << output;
        for (const std::string& text : c.output)
            EXPECT_NE(output.find(Fill(text)), std::string::npos) << Fill(text) << "\n" << output;
        for (const std::string& text : c.absent)
            EXPECT_EQ(output.find(text), std::string::npos) << text << "\n" << output;
        if (c.device != DeviceAfter::kNotLooked) {
            const std::vector<uint8_t> after = DeviceMemory();
            const std::optional<std::size_t> changed = FirstDifference(before, after);
            if (c.device == DeviceAfter::kAsBefore) {
                EXPECT_FALSE(changed) << "the device's memory changed at 0x" << std::hex << changed.value_or(0);
            } else if (c.device == DeviceAfter::kNewSettings) {
                constexpr std::size_t kSettingsAt = memory_map::kSettingsAddress;
                ASSERT_TRUE(changed) << "the settings did not change";
                EXPECT_GE(*changed, kSettingsAt) << std::hex << *changed;
                std::vector<uint8_t> outside = after;
                std::copy_n(before.begin() + kSettingsAt, kSettingsBlockSize, outside.begin() + kSettingsAt);
                const std::optional<std::size_t> elsewhere = FirstDifference(before, outside);
                EXPECT_FALSE(elsewhere) << "changed outside the settings block at 0x" << std::hex << elsewhere.value_or(0);
            } else {
                const std::optional<std::size_t> unlike = FirstDifference(MemoryAfterTheUpdate(c), after);
                if (c.device == DeviceAfter::kHoldsThePackage) {
                    EXPECT_FALSE(unlike) << "the device differs from the update at 0x" << std::hex << unlike.value_or(0)
                                         << " (area 1 from 0x" << before.size() / 2 << ")";
                } else {
                    EXPECT_TRUE(changed) << "nothing was written";
                    EXPECT_TRUE(unlike) << "the device holds the update";
                }
            }
        }
        // Whatever happened, no extraction folder is left behind.
        EXPECT_FALSE(std::filesystem::exists(WorkRootPath() + "update/TmpTmp"));
        EXPECT_TRUE(std::filesystem::exists(root_ + "/update.dpq"));
    }

    const TempFolder folder_{"pelmora-ses-cli-"};
    std::optional<ScopedTempFolder> tempFolder_;
    std::optional<ScopedEnv> systemBus_;
    std::optional<ScopedStateHome> stateHome_;
    std::string root_;
    std::string stateFolder_;  // the program's, from the environment above
    std::vector<std::pair<std::string, std::string>> moreNames_;  // further {names} of a derived fixture
    std::string package_;
    std::unique_ptr<SimLinkServer> server_;
};

}  // namespace pelmora::test
