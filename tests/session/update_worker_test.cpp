// The update worker end to end: a recording host, the emulated device on the sim
// link, a local HTTP server and the real archivers, with the temporary folder
// pointed at a folder of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "device/device_settings.h"
#include "device/transfer_plan.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "net/work_folders.h"
#include "package/package_writer.h"
#include "package/province_names.h"
#include "package/sample_package.h"
#include "package/update_package.h"
#include "recording_host.h"
#include "session/update_texts.h"
#include "session/device_identity.h"
#include "session/update_journal.h"
#include "session_test_util.h"
#include "text/gbk.h"
#include "tests/net/archive_writers.h"
#include "tests/net/test_http_server.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::ProvinceAnswer;
using test::ReadAll;
using test::RecordingHost;
using test::RunProgram;
using test::SevenZipProgram;
using test::WriteAll;

std::string AsString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every path below `folder` (links not followed), relative to it.
std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(fs::relative(it->path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

bool AnyExtractionFolder(const std::string& folder) {
    for (const std::string& p : Listing(folder))
        if (fs::path(p).filename() == kExtractionFolderName) return true;
    return false;
}

// The point data a package writes, as the device stores it.
std::vector<uint8_t> PlainPointData(const UpdatePackage& package, const BuildConfig& config) {
    RegionWrite region;
    region.data = package.pointData.data.data();
    region.size = package.pointData.paddedLength;
    region.sectionValue = package.pointData.scrambledLength;
    return PlainContent(region, config.scramblerInitialKey);
}

ProvinceSelection Choose(std::initializer_list<const char*> utf8Names) {
    ProvinceSelection s;
    s.mode = 1;
    for (const char* name : utf8Names)
        for (std::size_t i = 0; i < kProvinceCount; ++i)
            if (std::string(ProvinceNames()[i].utf8) == name) s.selected[i] = 1;
    return s;
}

class UpdateWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pelmora-ses-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        tmp_ = root_ + "/tmp";
        own_ = tmp_ + "/pelmora-" + std::to_string(::geteuid());
        sim_ = root_ + "/sim";
        home_ = root_ + "/home";
        for (const std::string& d : {tmp_, sim_, home_}) fs::create_directories(d);
        if (const char* old = std::getenv("TMPDIR")) oldTmpdir_ = old;
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        ASSERT_TRUE(http_.Start());
    }

    void TearDown() override {
        host_.reset();
        server_.reset();
        http_.Stop();
        if (oldTmpdir_) ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        if (oldPath_) ::setenv("PATH", oldPath_->c_str(), 1);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A kind-3 device served on the sim link and a host connected to it.
    void StartDevice(const std::function<void(DeviceProfile&)>& editProfile = {},
                     const std::function<void(EmulatedDevice&)>& editDevice = {}) {
        std::optional<DeviceProfile> profile = MakeProfile("kind3", config_);
        ASSERT_TRUE(profile);
        if (editProfile) editProfile(*profile);
        EmulatedDevice device(*profile, config_);
        device.SetStrict(true);
        if (editDevice) editDevice(device);
        server_ = std::make_unique<SimLinkServer>(sim_, "ses", std::move(device));
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        host_ = std::make_unique<RecordingHost>(config_);
        host_->link.SetSimDir(sim_);
        ASSERT_TRUE(ConnectDevice(host_->link, &error)) << error;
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
        const uint32_t address = host_->link.info.pointAddress;
        return server_->WithDevice(
            [&](EmulatedDevice& d) { return d.Peek(1, address, static_cast<uint32_t>(size)); });
    }

    std::string SamplePackage(SampleOptions options = {}) { return AsString(BuildSamplePackage(options, config_)); }
    std::string PackageOf(const PackageContents& contents) {
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(WritePackage(contents, config_, bytes, &error)) << error;
        return AsString(bytes);
    }
    std::string WithoutProvinces() {
        PackageContents c = BuildSampleContents({}, config_);
        c.hasProvinceTable = false;
        c.provinces.clear();
        return PackageOf(c);
    }
    std::string OtherMakersPackage() {
        SampleOptions o;
        o.makerText = std::string("Someone Else Electronics Co.").substr(0, kMakerTextLength);
        return SamplePackage(o);
    }

    // A 7z archive made by 7-Zip itself from `files` (relative path -> bytes).
    std::string SevenZip(const std::map<std::string, std::string>& files) {
        const std::string program = SevenZipProgram();
        if (program.empty()) {
            ADD_FAILURE() << "no 7-Zip program on PATH";
            return std::string();
        }
        const std::string stage = root_ + "/stage" + std::to_string(++stages_);
        std::vector<std::string> args{program, "a", "-t7z", "-bd", "-y", stage + ".7z"};
        std::vector<std::string> tops;
        for (const auto& [name, bytes] : files) {
            WriteAll(stage + "/" + name, bytes);
            const std::string top = stage + "/" + fs::path(name).begin()->string();
            if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
        }
        args.insert(args.end(), tops.begin(), tops.end());
        EXPECT_EQ(RunProgram(args), 0);
        return ReadAll(stage + ".7z");
    }

    std::string Zip(const std::map<std::string, std::string>& files) {
        std::vector<ArchiveEntry> entries;
        for (const auto& [name, bytes] : files) entries.push_back({name, bytes});
        return test::MakeStoredZip(entries);
    }

    // The package address on the test server, serving `body` there.
    std::string ServeAt(const std::string& path, const std::string& body) {
        http_.Serve(path, {.body = body});
        return http_.Url(path);
    }

    void HideArchivers() {
        if (const char* old = std::getenv("PATH")) oldPath_ = old;
        const std::string empty = root_ + "/no-programs";
        fs::create_directories(empty);
        ::setenv("PATH", empty.c_str(), 1);
    }

    // What every run that ended in an error box shares.
    void ExpectErrorEnd(const std::string& message) {
        ASSERT_EQ(host_->messages.size(), 1u);
        EXPECT_EQ(host_->messages[0].text, message);
        EXPECT_EQ(host_->messages[0].icon, MessageIcon::kError);
        EXPECT_EQ(host_->messages[0].caption, "");
        EXPECT_EQ(host_->BarText(), "");
        EXPECT_TRUE(host_->SessionButtonsEnabled());
        EXPECT_EQ(host_->workerThreadCleared, 1);
        EXPECT_FALSE(AnyExtractionFolder(tmp_));
    }

    void ExpectSuccessEnd() {
        ASSERT_EQ(host_->messages.size(), 1u);
        EXPECT_EQ(host_->messages[0].text, texts::kUpdateSucceeded);
        EXPECT_EQ(host_->messages[0].icon, MessageIcon::kInformation);
        EXPECT_EQ(host_->messages[0].caption, texts::kCaption);
        EXPECT_TRUE(host_->SessionButtonsEnabled());
        EXPECT_EQ(host_->workerThreadCleared, 1);
        EXPECT_TRUE(host_->openedFolders.empty());
        EXPECT_FALSE(AnyExtractionFolder(tmp_));
        // The settings block is erased after the last write, then the finish command.
        const std::vector<CommandRecord> log = CommandLog();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.back().frame.cmd, kCmdFinish);
        const CommandRecord& erase = log[log.size() - 2];
        EXPECT_EQ(erase.frame.cmd, kCmdEraseSectors);
        EXPECT_EQ(erase.frame.argA, kSettingsSector);
        EXPECT_EQ(Counters().finishes, 1u);
    }

    BuildConfig config_ = BrandedBuildConfig();
    std::string root_, tmp_, own_, sim_, home_;
    std::optional<std::string> oldTmpdir_, oldPath_;
    test::TestHttpServer http_;
    std::unique_ptr<SimLinkServer> server_;
    std::unique_ptr<RecordingHost> host_;
    int stages_ = 0;
};

// --- routes that end well -------------------------------------------------

TEST_F(UpdateWorkerTest, LocalPackageIsWrittenAndKept) {
    StartDevice();
    const std::string file = home_ + "/update.dpq";
    const std::string bytes = SamplePackage();
    WriteAll(file, bytes);
    host_->fields.localPackagePath = file;
    host_->fields.packageUrl = http_.Url("/never.7z");  // the local route wins
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    EXPECT_EQ(ReadAll(file), bytes);
    EXPECT_TRUE(Listing(tmp_).empty());  // no work folder on the local route
    EXPECT_EQ(http_.Requests("/never.7z").count, 0);
    // The buttons went off first, and the transfer display was refreshed once.
    ASSERT_FALSE(host_->buttonLog.empty());
    EXPECT_FALSE(host_->buttonLog.front());
    EXPECT_EQ(host_->transferTextRefreshes, 1);
    EXPECT_NE(host_->BarText().find("已更新 100.00%"), std::string::npos) << host_->BarText();
}

struct NetworkSuccessCase {
    const char* name;
    const char* urlPath;
    bool sevenZip;            // 7z made by 7-Zip, else a stored zip
    const char* packageName;  // its path inside the archive
};

void PrintTo(const NetworkSuccessCase& c, std::ostream* os) { *os << c.name; }

class NetworkSuccessTest : public UpdateWorkerTest, public ::testing::WithParamInterface<NetworkSuccessCase> {};

TEST_P(NetworkSuccessTest, DownloadsUnpacksAndWrites) {
    const NetworkSuccessCase& c = GetParam();
    StartDevice();
    const std::string package = SamplePackage();
    const std::map<std::string, std::string> files{{c.packageName, package}, {"readme.txt", "data"}};
    const std::string archive = c.sevenZip ? SevenZip(files) : Zip(files);
    host_->fields.packageUrl = ServeAt(c.urlPath, archive);
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    const PackageWorkNames names = MakePackageWorkNames(host_->fields.packageUrl);
    EXPECT_EQ(ReadAll(names.downloadedFile), archive);  // the archive stays
    UpdatePackage loaded;
    ASSERT_TRUE(LoadPackageFromBuffer(loaded, reinterpret_cast<const uint8_t*>(package.data()), package.size(),
                                      config_));
    const std::vector<uint8_t> expected = PlainPointData(loaded, config_);
    EXPECT_EQ(DevicePointData(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, NetworkSuccessTest,
    ::testing::Values(NetworkSuccessCase{"SevenZip", "/pkg/update.7z", true, "update.dpq"},
                      NetworkSuccessCase{"PackageInSubFolder", "/pkg/update.zip", false, "data/2025/Update.DPQ"},
                      NetworkSuccessCase{"SevenZipSubFolder", "/a.b/update.7z", true, "data/update.dpq"}),
    [](const auto& info) { return std::string(info.param.name); });

// Leftovers of an earlier run are not trusted: the old download is replaced
// (even when it is a link out of the temporary folder), and an old package in
// the extraction folder is not taken for the new one.
TEST_F(UpdateWorkerTest, EarlierRunLeftoversAreReplaced) {
    StartDevice();
    const std::string victim = home_ + "/victim.txt";
    WriteAll(victim, "keep me");
    const std::string url = ServeAt("/pkg/update.zip", Zip({{"update.dpq", SamplePackage()}}));
    const PackageWorkNames names = MakePackageWorkNames(url);
    fs::create_directories(names.workFolder);
    fs::create_symlink(victim, names.downloadedFile);
    WriteAll(names.extractionFolder + "/aaa.dpq", "not a package");
    host_->fields.packageUrl = url;
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    EXPECT_EQ(ReadAll(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(names.downloadedFile));
    EXPECT_EQ(http_.Requests("/pkg/update.zip").count, 1);
}

// A work folder that is a link elsewhere is replaced by a real folder.
TEST_F(UpdateWorkerTest, WorkFolderLinkIsNotFollowed) {
    StartDevice();
    const std::string elsewhere = home_ + "/elsewhere";
    fs::create_directories(elsewhere);
    const std::string url = ServeAt("/pkg/update.zip", Zip({{"update.dpq", SamplePackage()}}));
    fs::create_directories(own_);
    fs::create_directory_symlink(elsewhere, MakePackageWorkNames(url).workFolder);
    host_->fields.packageUrl = url;
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    EXPECT_TRUE(Listing(elsewhere).empty());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(MakePackageWorkNames(url).workFolder)));
}

// --- routes that end in an error box ----------------------------------------

enum class Body { kNone, kPackage, kZipOfPackage, kRarOfPackage, kZipWithoutPackage, kZipOfGarbage, kZipOfOtherMaker };

struct FailureCase {
    const char* name;
    const char* url;   // a path on the test server, or a whole address; "" = no route
    Body body;
    const char* message;
    bool messageIsPrefix = false;
    const char* openedFolder = nullptr;  // relative to the own work folder ("" = itself)
    bool archiveKept = false;            // the downloaded file is still there
    bool hideArchivers = false;
    bool hostLagging = false;            // the host does not record the download failure
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WorkerFailureTest : public UpdateWorkerTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    std::string BodyBytes(Body body) {
        const std::map<std::string, std::string> package{{"update.dpq", SamplePackage()}};
        switch (body) {
        case Body::kNone: return std::string();
        case Body::kPackage: return SamplePackage();
        case Body::kZipOfPackage: return Zip(package);
        case Body::kRarOfPackage: return test::MakeStoredRar({{"update.dpq", SamplePackage()}});
        case Body::kZipWithoutPackage: return Zip({{"readme.txt", "no package here"}, {"data/update.dpq.txt", "x"}});
        case Body::kZipOfGarbage: return Zip({{"update.dpq", std::string(4096, 'g')}});
        case Body::kZipOfOtherMaker: return Zip({{"sub/update.dpq", OtherMakersPackage()}});
        }
        return std::string();
    }
};

TEST_P(WorkerFailureTest, EndsWithItsMessage) {
    const FailureCase& c = GetParam();
    StartDevice();
    std::string url = c.url;
    if (!url.empty() && url[0] == '/') {
        url = http_.Url(c.url);
        if (c.body != Body::kNone) http_.Serve(c.url, {.body = BodyBytes(c.body)});
    }
    host_->fields.packageUrl = url;
    host_->recordDownloadErrors = !c.hostLagging;
    if (c.hideArchivers) HideArchivers();

    ASSERT_TRUE(host_->Run());

    if (c.messageIsPrefix) {
        ASSERT_EQ(host_->messages.size(), 1u);
        EXPECT_EQ(host_->messages[0].text.rfind(c.message, 0), 0u) << host_->messages[0].text;
        host_->messages[0].text = c.message;
    }
    ExpectErrorEnd(c.message);
    if (c.openedFolder) {
        ASSERT_EQ(host_->openedFolders.size(), 1u);
        EXPECT_EQ(fs::path(host_->openedFolders[0]).lexically_normal(),
                  fs::path(own_ + "/" + c.openedFolder).lexically_normal());
    } else {
        EXPECT_TRUE(host_->openedFolders.empty());
    }
    if (!url.empty() && c.body != Body::kNone) {
        const PackageWorkNames names = MakePackageWorkNames(url);
        EXPECT_EQ(fs::exists(names.downloadedFile), c.archiveKept) << names.downloadedFile;
    }
    EXPECT_EQ(Counters().writesDone, 0u);
    EXPECT_EQ(host_->provinceQuestions, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerFailureTest,
    ::testing::Values(
        FailureCase{"NoRoute", "", Body::kNone, texts::kWrongPackage},
        FailureCase{"DownloaderRefusesAddress", "ftp://127.0.0.1/update.7z", Body::kNone,
                    "Failed to parse the URL", true},
        FailureCase{"DownloadFails", "/pkg/update.7z", Body::kNone, texts::kDownloadFailed},
        FailureCase{"AddressNamesNoFile", "/pkg/a/", Body::kZipOfPackage, texts::kDownloadFailed, true},
        FailureCase{"AddressNamesParent", "/pkg/a/..", Body::kZipOfPackage, texts::kDownloadFailed, true},
        FailureCase{"DownloadFailsHostLagging", "/pkg/update.7z", Body::kNone, texts::kDownloadFailed, false, nullptr,
                    false, false, true},
        FailureCase{"UpperCaseRarIsNoArchive", "/pkg/update.RAR", Body::kRarOfPackage, texts::kPackageNotFound, false,
                    "update", true},
        FailureCase{"AddressWithoutDot", "/pkg/update", Body::kPackage, texts::kPackageNotFound, false, "", true},
        FailureCase{"NoArchiver", "/pkg/update.zip", Body::kZipOfPackage, texts::kNoArchiver, false, "update", true,
                    true},
        FailureCase{"NoPackageInArchive", "/pkg/update.zip", Body::kZipWithoutPackage, texts::kPackageNotFound, false,
                    "update", true},
        FailureCase{"BadPackageInArchive", "/pkg/update.zip", Body::kZipOfGarbage, texts::kWrongPackage, false,
                    nullptr, false},
        FailureCase{"OtherMakerInArchive", "/pkg/update.zip", Body::kZipOfOtherMaker, texts::kWrongPackage, false,
                    nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateWorkerTest, LocalPackageOfAnotherMakerIsRefusedAndKept) {
    StartDevice();
    const std::string file = home_ + "/other.dpq";
    const std::string bytes = OtherMakersPackage();
    WriteAll(file, bytes);
    host_->fields.localPackagePath = file;

    ASSERT_TRUE(host_->Run());

    ExpectErrorEnd(texts::kWrongPackage);
    // The reason names the maker the package carries and the one this build serves.
    EXPECT_EQ(host_->messages[0].detail, "the package is made for \"Someone Else Electronics Co.\"; this program serves \"" +
                                             FieldToUtf8(config_.makerText) + "\"");
    EXPECT_EQ(ReadAll(file), bytes);
    EXPECT_TRUE(host_->openedFolders.empty());
    EXPECT_EQ(Counters().writesDone, 0u);
}

// The archive with no package stays with its work folder; only TmpTmp goes.
TEST_F(UpdateWorkerTest, ArchiveWithoutPackageLeavesOnlyTheArchive) {
    StartDevice();
    host_->fields.packageUrl = ServeAt("/pkg/update.zip", Zip({{"readme.txt", "x"}}));
    ASSERT_TRUE(host_->Run());
    ExpectErrorEnd(texts::kPackageNotFound);
    EXPECT_EQ(Listing(own_), (std::vector<std::string>{"update", "update/update.zip"}));
}

// --- the province question ----------------------------------------------------

TEST_F(UpdateWorkerTest, ProvincesAnsweredNoWritesTheNationalPackage) {
    StartDevice();
    const std::string file = home_ + "/update.dpq";
    const std::string bytes = SamplePackage();
    WriteAll(file, bytes);
    host_->fields.localPackagePath = file;
    host_->fields.provinceSelection = Choose({"北京"});  // an earlier answer is not used
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    EXPECT_EQ(host_->provinceQuestions, 1);
    UpdatePackage national;
    ASSERT_TRUE(LoadPackage(national, file, config_));
    const std::vector<uint8_t> expected = PlainPointData(national, config_);
    EXPECT_EQ(DevicePointData(expected.size()), expected);
}

TEST_F(UpdateWorkerTest, ProvincesChosenAreAssembledOnTheDevice) {
    StartDevice();
    const std::string file = home_ + "/update.dpq";
    WriteAll(file, SamplePackage());
    host_->fields.localPackagePath = file;
    const ProvinceSelection choice = Choose({"北京", "上海", "广东"});
    host_->provinceAnswers.push_back({.yes = true, .confirmed = choice});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    UpdatePackage assembled;
    ASSERT_TRUE(LoadPackage(assembled, file, config_));
    const uint32_t nationalSize = assembled.pointData.paddedLength;
    ASSERT_TRUE(ApplyProvinceSelection(assembled, choice, config_));
    const std::vector<uint8_t> expected = PlainPointData(assembled, config_);
    ASSERT_NE(assembled.pointData.paddedLength, nationalSize);  // the two really differ
    EXPECT_EQ(DevicePointData(expected.size()), expected);
}

TEST_F(UpdateWorkerTest, ProvinceDialogClosedEndsQuietly) {
    StartDevice();
    const std::string file = home_ + "/update.dpq";
    WriteAll(file, SamplePackage());
    host_->fields.localPackagePath = file;
    host_->SetBarText("before");
    host_->provinceAnswers.push_back({.yes = true, .confirmed = std::nullopt});

    ASSERT_TRUE(host_->Run());

    EXPECT_TRUE(host_->messages.empty());
    EXPECT_EQ(host_->BarText(), "before");
    EXPECT_TRUE(host_->SessionButtonsEnabled());
    EXPECT_EQ(host_->workerThreadCleared, 1);
    EXPECT_EQ(Counters().writesDone, 0u);
    EXPECT_EQ(Counters().erases, 0u);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(UpdateWorkerTest, PackageWithoutProvincesAsksNothing) {
    StartDevice();
    const std::string file = home_ + "/update.dpq";
    WriteAll(file, WithoutProvinces());
    host_->fields.localPackagePath = file;

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    EXPECT_EQ(host_->provinceQuestions, 0);
}

// --- the transfer's results -----------------------------------------------------

struct TransferCase {
    const char* name;
    const char* message;
    std::function<void(DeviceProfile&)> profile;
    std::function<void(EmulatedDevice&)> device;
    std::function<void(PackageContents&)> contents;
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class TransferResultTest : public UpdateWorkerTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferResultTest, EndsWithTheTransfersMessage) {
    const TransferCase& c = GetParam();
    StartDevice(c.profile, c.device);
    PackageContents contents = BuildSampleContents({}, config_);
    contents.hasProvinceTable = false;
    contents.provinces.clear();
    if (c.contents) c.contents(contents);
    const std::string file = home_ + "/update.dpq";
    WriteAll(file, PackageOf(contents));
    host_->fields.localPackagePath = file;

    ASSERT_TRUE(host_->Run(30000)) << "the worker hung";

    ExpectErrorEnd(c.message);
    EXPECT_EQ(Counters().finishes, 0u);
    EXPECT_EQ(host_->transferTextRefreshes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Results, TransferResultTest,
    ::testing::Values(
        TransferCase{"UnpluggedDuringWrite", texts::kTransferFailed, {},
                     [](EmulatedDevice& d) {
                         d.Faults().unplugAt = UnplugAtCommand{kCmdWriteBlocks, FaultPhase::kData, 20};
                     },
                     {}},
        TransferCase{"NoUncompressedSoundSet", texts::kNoSoundSet, {}, {},
                     [](PackageContents& c) {
                         for (FirmwareContent& fw : c.firmwareImages) fw.soundVariant = 1;
                         c.soundUncompressed.clear();
                     }},
        TransferCase{"DataTooLarge", texts::kTooLarge, [](DeviceProfile& p) { p.memorySize = 0x30000; }, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the update journal ----------------------------------------------------------

struct JournalCase {
    const char* name;
    const char* result;  // of the end line; nullptr: no line at all (nothing was written)
    std::function<void(EmulatedDevice&)> device;
    bool badPackage = false;
    bool stopAtStart = false;
    bool stopBefore = false;  // the owner stopped the run before it reached the device
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class JournalTest : public UpdateWorkerTest, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalTest, RecordsEachDeviceWrite) {
    const JournalCase& c = GetParam();
    StartDevice({}, c.device);
    const std::string path = home_ + "/state/pelmora/updates.jsonl";
    host_->journal.emplace(path);
    host_->stopWhenWriteStarts = c.stopAtStart;
    host_->writeStop = c.stopBefore;
    const std::string file = home_ + "/update.dpq";
    WriteAll(file, c.badPackage ? OtherMakersPackage() : SamplePackage());
    host_->fields.localPackagePath = file;
    host_->provinceAnswers.push_back(ProvinceAnswer{});  // No: national
    const uint32_t versionBefore = host_->link.DataVersionNumber();
    const DeviceIdentity identity = IdentityOf(host_->link.info);

    ASSERT_TRUE(host_->Run(30000));

    const std::vector<JournalEntry> entries = UpdateJournal(path).Read();
    if (!c.result) {
        EXPECT_TRUE(entries.empty());
        EXPECT_TRUE(host_->deviceWriteLog.empty());
        EXPECT_EQ(Counters().commands, 0u);
        return;
    }
    EXPECT_EQ(host_->deviceWriteLog, (std::vector<bool>{true, false}));
    ASSERT_EQ(entries.size(), 2u);
    const JournalEntry& start = entries[0];
    const JournalEntry& end = entries[1];
    EXPECT_EQ(start.event, JournalEntry::Event::kStart);
    EXPECT_EQ(end.event, JournalEntry::Event::kEnd);
    EXPECT_EQ(start.run, end.run);
    EXPECT_EQ(start.device, identity);
    EXPECT_EQ(start.versionBefore, versionBefore);
    EXPECT_EQ(start.route, "local");
    EXPECT_EQ(start.source, file);
    EXPECT_EQ(start.provinces, "national");
    EXPECT_EQ(end.result, c.result);
    EXPECT_GE(end.seconds, 0.0);
    const bool succeeded = std::string(c.result) == journal_result::kSucceeded;
    EXPECT_EQ(end.reason.empty(), succeeded) << end.reason;
    EXPECT_EQ(LastUpdateIncomplete(entries, identity), !succeeded);
    if (succeeded) {
        EXPECT_EQ(end.versionAfter, host_->link.DataVersionNumber());
        ExpectSuccessEnd();
    } else {
        ExpectErrorEnd(texts::kTransferFailed);
        EXPECT_EQ(Counters().finishes, 0u);
    }
    if (c.stopAtStart) {
        EXPECT_EQ(end.reason.rfind(std::string(texts::kTransferFailed) + " (" + texts::kWriteStoppedReason, 0), 0u)
            << end.reason;
        EXPECT_EQ(host_->messages[0].detail.rfind(texts::kWriteStoppedReason, 0), 0u) << host_->messages[0].detail;
        EXPECT_EQ(Counters().commands, 0u) << "no command goes out once the owner stopped the write";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Journal, JournalTest,
    ::testing::Values(JournalCase{"Succeeded", journal_result::kSucceeded, {}, false, false, false},
                      // This host has no removal handler to close the link, so the
                      // worker cannot tell an unplug from a refusal.
                      JournalCase{"Unplugged", journal_result::kFailed,
                                  [](EmulatedDevice& d) {
                                      d.Faults().unplugAt = UnplugAtCommand{kCmdWriteBlocks, FaultPhase::kData, 20};
                                  }},
                      JournalCase{"RefusedWrite", journal_result::kFailed,
                                  [](EmulatedDevice& d) { d.Faults().refuse.push_back({kCmdWriteBlocks, 0}); }},
                      JournalCase{"StoppedByTheOwner", journal_result::kInterrupted, {}, false, true},
                      JournalCase{"StoppedBeforeTheWrite", nullptr, {}, false, false, true},
                      JournalCase{"BadPackageWritesNothing", nullptr, {}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a closing host -----------------------------------------------------------------

TEST_F(UpdateWorkerTest, ClosingHostGetsNoErrorBox) {
    StartDevice();
    host_->fields.packageUrl = http_.Url("/missing.7z");
    host_->fields.stopRequested = true;

    ASSERT_TRUE(host_->RunAsIs());

    EXPECT_TRUE(host_->messages.empty());
    EXPECT_FALSE(host_->SessionButtonsEnabled());  // left as they are
    EXPECT_EQ(host_->workerThreadCleared, 1);
    EXPECT_FALSE(AnyExtractionFolder(tmp_));
}

TEST_F(UpdateWorkerTest, ClosingHostGetsNoSuccessBoxEither) {
    StartDevice();
    const std::string file = home_ + "/update.dpq";
    WriteAll(file, WithoutProvinces());
    host_->fields.localPackagePath = file;
    host_->fields.stopRequested = true;

    ASSERT_TRUE(host_->RunAsIs());

    EXPECT_TRUE(host_->messages.empty());
    EXPECT_EQ(host_->workerThreadCleared, 1);
    EXPECT_EQ(Counters().finishes, 1u);  // the update itself went through
}

}  // namespace
}  // namespace pelmora
