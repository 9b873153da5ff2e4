// The update worker's test fixture: a recording host, the emulated device on
// the sim link and the temporary folder pointed at a folder of the test's own.
// The network routes add a local HTTP server and the archivers
// (update_worker_network_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "device/transfer_plan.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "net/work_folders.h"
#include "package/package_writer.h"
#include "package/province_names.h"
#include "package/sample_package.h"
#include "package/update_package.h"
#include "tests/shown_texts.h"
#include "tests/session/recording_host.h"
#include "tests/session/session_test_util.h"
#include "tests/temp_folder.h"

namespace pelmora::test {

namespace fs = std::filesystem;


// Copies by range, so zero bytes inside the data are kept.
inline std::string AsString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every path below `folder` (links not followed), relative to it.
inline std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // Errors go to ec instead of being thrown: a missing folder gives an empty list, and a failed
    // step ends the walk with what was found so far.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(fs::relative(it->path(), folder).generic_string());
    // Directory order is unspecified; sorting lets tests compare the whole list exactly.
    std::sort(out.begin(), out.end());
    return out;
}

// Finds the name at any depth, and answers false for a folder that does not exist.
inline bool AnyExtractionFolder(const std::string& folder) {
    for (const std::string& p : Listing(folder))
        if (fs::path(p).filename() == kExtractionFolderName) return true;
    return false;
}

// The point data a package writes, as the device stores it.
inline std::vector<uint8_t> PlainPointData(const UpdatePackage& package, const BuildConfig& config) {
    // The region points into the package's own buffer, so the package must outlive the call. The
    // size is the padded length, while the section value carries the scrambled length; the two are
    // not interchangeable.
    RegionWrite region;
    region.data = package.pointData.data.data();
    region.size = package.pointData.paddedLength;
    region.sectionValue = package.pointData.scrambledLength;
    return PlainContent(region, config.scramblerInitialKey);
}

// Names are compared by content with the UTF-8 province table, and the matching index is marked. A
// name that is not in the table selects nothing.
inline ProvinceSelection Choose(std::initializer_list<const char*> utf8Names) {
    ProvinceSelection s;
    s.mode = 1;
    for (const char* name : utf8Names)
        for (std::size_t i = 0; i < kProvinceCount; ++i)
            if (std::string(ProvinceNames()[i].utf8) == name) s.selected[i] = 1;
    return s;
}

// Tests call StartDevice first, then fill in host_, run it and end with one of the Expect helpers.
// Until StartDevice has run, host_ and server_ are null.
class UpdateWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        root_ = folder_.Path();
        tmp_ = root_ + "/tmp";
        sim_ = root_ + "/sim";
        home_ = root_ + "/home";
        for (const std::string& d : {tmp_, sim_, home_}) fs::create_directories(d);
        // The temporary folder has to be redirected before WorkRootPath is asked, or own_ would
        // name a folder outside the test's own.
        tempFolder_ = std::make_unique<ScopedTempFolder>(tmp_);
        own_ = WorkRootPath();
        while (!own_.empty() && own_.back() == '/') own_.pop_back();
    }

    void TearDown() override {
        // The host goes first, so its link is closed while the server still runs. Both resets do
        // nothing if StartDevice was not called.
        host_.reset();
        server_.reset();
    }

    // A kind-3 device served on the sim link and a host connected to it.
    void StartDevice(const std::function<void(DeviceProfile&)>& editProfile = {},
                     const std::function<void(EmulatedDevice&)>& editDevice = {}) {
        std::optional<DeviceProfile> profile = MakeProfile("kind3", config_);
        ASSERT_TRUE(profile);
        // The profile is edited before the device is built from it; editDevice runs later, after
        // strict mode is set, and can therefore change that too.
        if (editProfile) editProfile(*profile);
        EmulatedDevice device(*profile, config_);
        device.SetStrict(true);
        if (editDevice) editDevice(device);
        // The device moves into the server here. From now on it is reached through WithDevice, not
        // through the local variable.
        server_ = std::make_unique<SimLinkServer>(sim_, "ses", std::move(device));
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        host_ = std::make_unique<RecordingHost>(config_);
        // Must be the folder the server was given, or the link would not find it.
        host_->link.SetSimDir(sim_);
        ASSERT_TRUE(ConnectDevice(host_->link, &error)) << error;
        // Connecting already talks to the device; clearing afterwards leaves the counters to the
        // run under test.
        server_->WithDevice([](EmulatedDevice& d) {
            d.ClearCounters();
            return 0;
        });
    }

    DeviceCounters Counters() {
        return server_->WithDevice([](EmulatedDevice& d) { return d.Counters(); });
    }
    std::vector<CommandRecord> CommandLog() {
        return server_->WithDevice([](EmulatedDevice& d) { return d.CommandLog(); });
    }
    std::vector<uint8_t> DevicePointData(std::size_t size) {
        // The address comes from what the host read when it connected, so this needs a StartDevice
        // that succeeded.
        const uint32_t address = host_->link.info.pointAddress;
        return server_->WithDevice(
            [&](EmulatedDevice& d) { return d.Peek(1, address, static_cast<uint32_t>(size)); });
    }

    std::string SamplePackage(SampleOptions options = {}) { return AsString(BuildSamplePackage(options, config_)); }
    std::string PackageOf(const PackageContents& contents) {
        std::vector<uint8_t> bytes;
        std::string error;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(WritePackage(contents, config_, bytes, &error)) << error;
        return AsString(bytes);
    }
    std::string WithoutProvinces() {
        PackageContents c = BuildSampleContents({}, config_);
        // The flag and the list are cleared together, so the contents do not contradict each
        // other.
        c.hasProvinceTable = false;
        c.provinces.clear();
        return PackageOf(c);
    }
    std::string OtherMakersPackage() {
        SampleOptions o;
        // Cut to the length of the maker field, so the text fits whatever that length is.
        o.makerText = std::string("Someone Else Electronics Co.").substr(0, kMakerTextLength);
        return SamplePackage(o);
    }

    // What every run that ended in an error box shares.
    void ExpectErrorEnd(const std::string& message) {
        // Exactly one box; the check also guards the messages[0] reads below.
        ASSERT_EQ(host_->messages.size(), 1u);
        EXPECT_EQ(host_->messages[0].text, message);
        EXPECT_EQ(host_->messages[0].icon, MessageIcon::kError);
        EXPECT_EQ(host_->messages[0].caption, "");
        EXPECT_EQ(host_->BarText(), "");
        EXPECT_TRUE(host_->SessionButtonsEnabled());
        EXPECT_EQ(host_->workerThreadCleared, 1);
        // Searches the whole temporary folder, not just the work folder, for anything left
        // unpacked.
        EXPECT_FALSE(AnyExtractionFolder(tmp_));
    }

    void ExpectSuccessEnd() {
        ASSERT_EQ(host_->messages.size(), 1u);
        EXPECT_EQ(host_->messages[0].text, shown::kUpdateSucceeded);
        EXPECT_EQ(host_->messages[0].icon, MessageIcon::kInformation);
        EXPECT_EQ(host_->messages[0].caption, shown::kCaption);
        EXPECT_TRUE(host_->SessionButtonsEnabled());
        EXPECT_EQ(host_->workerThreadCleared, 1);
        EXPECT_TRUE(host_->openedFolders.empty());
        EXPECT_FALSE(AnyExtractionFolder(tmp_));
        // The settings block is erased after the last write, then the finish command.
        const std::vector<CommandRecord> log = CommandLog();
        // Guards the two reads from the end of the log; with fewer than two records, size() - 2
        // would wrap around.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.back().frame.cmd, kCmdFinish);
        const CommandRecord& erase = log[log.size() - 2];
        EXPECT_EQ(erase.frame.cmd, kCmdEraseSectors);
        EXPECT_EQ(erase.frame.argA, kSettingsSector);
        EXPECT_EQ(Counters().finishes, 1u);
    }

    BuildConfig config_ = BrandedBuildConfig();
    const TempFolder folder_{"pelmora-ses-"};
    // Declared after folder_ and so destroyed before it: the redirection ends while the folder
    // still exists.
    std::unique_ptr<ScopedTempFolder> tempFolder_;
    std::string root_, tmp_, own_, sim_, home_;
    std::unique_ptr<SimLinkServer> server_;
    std::unique_ptr<RecordingHost> host_;
};


}  // namespace pelmora::test
