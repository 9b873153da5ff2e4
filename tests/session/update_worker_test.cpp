// The update worker end to end on the local route: a recording host and the
// emulated device on the sim link, with the temporary folder pointed at a
// folder of the test's own. The network routes are update_worker_network_test.cpp.
#include <algorithm>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "device/device_settings.h"
#include "session/device_identity.h"
#include "session/update_journal.h"
#include "tests/shown_texts.h"
#include "tests/session/update_worker_fixture.h"
#include "text/gbk.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using test::Choose;
using test::ProvinceAnswer;
using test::ReadAll;
using test::UpdateWorkerTest;
using test::WriteAll;
using test::PlainPointData;

// The refusal is looked for in several places: the error box with its detail, one English line in
// the diagnostics, the unchanged bytes of the file, and a device on which no write was counted.
TEST_F(UpdateWorkerTest, LocalPackageOfAnotherMakerIsRefusedAndKept) {
    StartDevice();
    const std::string file = home_ + "/other.dpq";
    const std::string bytes = OtherMakersPackage();
    WriteAll(file, bytes);
    host_->fields.localPackagePath = file;

    ASSERT_TRUE(host_->Run());

    ExpectErrorEnd(shown::kWrongPackage);
    // The reason names the maker the package carries and the one this build
    // serves: in Chinese for the owner, in English for support.
    EXPECT_EQ(host_->messages[0].detail, "该升级文件是为“Someone Else Electronics Co.”制作的；本程序服务于“" +
                                             FieldToUtf8(config_.makerText) + "”");
    const std::string english = "reason: the package is made for \"Someone Else Electronics Co.\"; this program serves \"" +
                                FieldToUtf8(config_.makerText) + "\"";
    // std::find compares whole elements, so the sentence must stand as a diagnostics entry of its
    // own; an entry that merely contains it would not match.
    EXPECT_NE(std::find(host_->diagnostics.begin(), host_->diagnostics.end(), english), host_->diagnostics.end());
    EXPECT_EQ(ReadAll(file), bytes);
    EXPECT_TRUE(host_->openedFolders.empty());
    EXPECT_EQ(Counters().writesDone, 0u);
}


// --- the province question ----------------------------------------------------

TEST_F(UpdateWorkerTest, ProvincesAnsweredNoWritesTheNationalPackage) {
    StartDevice();
    const std::string file = home_ + "/update.dpq";
    const std::string bytes = SamplePackage();
    WriteAll(file, bytes);
    host_->fields.localPackagePath = file;
    host_->fields.provinceSelection = Choose({"北京"});  // an earlier answer is not used
    // One answer is queued for one question. Left at its defaults it means No, so the selection
    // set above would show up in the device's data if the worker used it after all.
    host_->provinceAnswers.push_back(ProvinceAnswer{});

    ASSERT_TRUE(host_->Run());

    ExpectSuccessEnd();
    EXPECT_EQ(host_->provinceQuestions, 1);
    UpdatePackage national;
    ASSERT_TRUE(LoadPackage(national, file, config_));
    // The expected bytes come from loading the same file again and taking its point data without
    // applying a selection. The device is read for just that length, so anything stored beyond it
    // is not compared.
    const std::vector<uint8_t> expected = PlainPointData(national, config_);
    EXPECT_EQ(DevicePointData(expected.size()), expected);
}

// The test repeats the assembly by itself: it loads the package, applies the same choice and
// compares the result with what the device holds. The worker's own assembled package is not looked
// at.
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
    // Taken before ApplyProvinceSelection, which changes the package in place; afterwards the
    // national length could no longer be read from it.
    const uint32_t nationalSize = assembled.pointData.paddedLength;
    ASSERT_TRUE(ApplyProvinceSelection(assembled, choice, config_));
    const std::vector<uint8_t> expected = PlainPointData(assembled, config_);
    // With equal lengths the comparison below would say less about whether the choice had any
    // effect, so the sample and the three provinces must keep giving a different length.
    ASSERT_NE(assembled.pointData.paddedLength, nationalSize);  // the two really differ
    EXPECT_EQ(DevicePointData(expected.size()), expected);
}

TEST_F(UpdateWorkerTest, ProvinceDialogClosedEndsQuietly) {
    StartDevice();
    const std::string file = home_ + "/update.dpq";
    WriteAll(file, SamplePackage());
    host_->fields.localPackagePath = file;
    // A marker text: finding it again after the run shows that the bar was left as it was before
    // the question.
    host_->SetBarText("before");
    // Yes without a confirmed selection stands for the closed dialog. It differs from No, which
    // goes on to write the national package.
    host_->provinceAnswers.push_back({.yes = true, .confirmed = std::nullopt});

    ASSERT_TRUE(host_->Run());

    EXPECT_TRUE(host_->messages.empty());
    EXPECT_EQ(host_->BarText(), "before");
    EXPECT_TRUE(host_->SessionButtonsEnabled());
    // The quiet end still has to clean up: the buttons are on again and the worker thread is
    // cleared exactly once, though no box was shown.
    EXPECT_EQ(host_->workerThreadCleared, 1);
    EXPECT_EQ(Counters().writesDone, 0u);
    // Erases are counted apart from writes; both at zero show that the question comes before the
    // device's memory is touched.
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
    // These three functions may be empty. The first two go to StartDevice as they are; the last
    // changes the package contents before they are packed.
    std::function<void(DeviceProfile&)> profile;
    std::function<void(EmulatedDevice&)> device;
    std::function<void(PackageContents&)> contents;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one the fixture already has.
class TransferResultTest : public UpdateWorkerTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferResultTest, EndsWithTheTransfersMessage) {
    const TransferCase& c = GetParam();
    StartDevice(c.profile, c.device);
    PackageContents contents = BuildSampleContents({}, config_);
    // Without provinces the worker has nothing to ask, and no answer is queued here. The flag and
    // the list are cleared together, before the case makes its own change.
    contents.hasProvinceTable = false;
    contents.provinces.clear();
    // Calling an empty std::function throws std::bad_function_call, hence the check.
    if (c.contents) c.contents(contents);
    const std::string file = home_ + "/update.dpq";
    WriteAll(file, PackageOf(contents));
    host_->fields.localPackagePath = file;

    // ASSERT leaves the test when the worker has not ended in time, before the results of an
    // unfinished run are read.
    ASSERT_TRUE(host_->Run(30000)) << "the worker hung";

    ExpectErrorEnd(c.message);
    EXPECT_EQ(Counters().finishes, 0u);
    EXPECT_EQ(host_->transferTextRefreshes, 1);
    // The bar (the page's is this host's) ends at the share really written.
    EXPECT_FALSE(host_->link.transferComplete.load());
    // For the unplugged case this may be part of the data. The bar has to agree with the link's
    // own count and must not jump to the end on a failure.
    EXPECT_EQ(host_->Bar().position, host_->link.transferWritten.load());
}

INSTANTIATE_TEST_SUITE_P(
    Results, TransferResultTest,
    ::testing::Values(
        TransferCase{"UnpluggedDuringWrite", shown::kTransferFailed, {},
                     [](EmulatedDevice& d) {
                         // The device disappears in the data phase of a block write, so the
                         // failure comes from a transfer already under way and not from a check
                         // before it.
                         d.Faults().unplugAt = UnplugAtCommand{kCmdWriteBlocks, FaultPhase::kData, 20};
                     },
                     {}},
        TransferCase{"NoUncompressedSoundSet", shown::kNoSoundSet, {}, {},
                     [](PackageContents& c) {
                         // All images get the same variant, so the outcome does not depend on
                         // which of them would be picked for the device.
                         for (FirmwareContent& fw : c.firmwareImages) fw.soundVariant = 1;
                         c.soundUncompressed.clear();
                     }},
        TransferCase{"DataTooLarge", shown::kTooLarge, [](DeviceProfile& p) { p.memorySize = 0x30000; }, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the update journal ----------------------------------------------------------

struct JournalCase {
    const char* name;
    const char* result;  // of the end line; nullptr: no line at all (nothing was written)
    std::function<void(EmulatedDevice&)> device;
    // Packs the other maker's package, which is refused before a write begins and so leaves no
    // start line.
    bool badPackage = false;
    // Unlike stopBefore, this stop falls after the write was announced: the journal gets both its
    // lines, the end one as interrupted, although no command goes out.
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
    // Version and identity are taken before the run, so the start line is compared with the state
    // the write began from and not with what the link holds afterwards.
    const uint32_t versionBefore = host_->link.DataVersionNumber();
    const DeviceIdentity identity = IdentityOf(host_->link.info);

    ASSERT_TRUE(host_->Run(30000));

    // A second UpdateJournal reads the path again, so the checks see what reached the file and not
    // what the host's journal object remembers.
    const std::vector<JournalEntry> entries = UpdateJournal(path).Read();
    if (!c.result) {
        EXPECT_TRUE(entries.empty());
        EXPECT_TRUE(host_->deviceWriteLog.empty());
        EXPECT_EQ(Counters().commands, 0u);
        return;
    }
    // The host is told once that a write begins and once that it is over, also when the write
    // fails or is stopped.
    EXPECT_EQ(host_->deviceWriteLog, (std::vector<bool>{true, false}));
    // Must be an ASSERT: the two references below would index past the end of a shorter list.
    ASSERT_EQ(entries.size(), 2u);
    const JournalEntry& start = entries[0];
    const JournalEntry& end = entries[1];
    EXPECT_EQ(start.event, JournalEntry::Event::kStart);
    EXPECT_EQ(end.event, JournalEntry::Event::kEnd);
    EXPECT_EQ(start.run, end.run);
    EXPECT_EQ(start.device, identity);
    EXPECT_EQ(start.versionBefore, versionBefore);
    EXPECT_EQ(start.route, "local");
    // The whole path in the system's own form (on Windows with backslashes).
    EXPECT_EQ(start.source, Utf8FromPath(PathFromUtf8(file).lexically_normal()));
    EXPECT_EQ(start.provinces, "national");
    EXPECT_EQ(end.result, c.result);
    // The duration varies from run to run, so just its sign can be checked.
    EXPECT_GE(end.seconds, 0.0);
    // Wrapping in std::string compares the text, not the addresses. A null result has returned
    // above, which matters because a std::string must not be built from a null pointer.
    const bool succeeded = std::string(c.result) == journal_result::kSucceeded;
    // The two must agree: a success carries no reason, and a failed, interrupted or unplugged run
    // has to give one.
    EXPECT_EQ(end.reason.empty(), succeeded) << end.reason;
    // Any of the failing results here leaves the device marked as incompletely updated, found
    // through the identity the start line recorded.
    EXPECT_EQ(LastUpdateIncomplete(entries, identity), !succeeded);
    if (succeeded) {
        EXPECT_EQ(end.versionAfter, host_->link.DataVersionNumber());
        ExpectSuccessEnd();
    } else {
        ExpectErrorEnd(shown::kTransferFailed);
        EXPECT_EQ(Counters().finishes, 0u);
    }
    if (c.stopAtStart) {
        // rfind with position 0 can match at the very start alone, so this is a prefix test; the
        // reason may go on after the expected words.
        EXPECT_EQ(end.reason.rfind(std::string(shown::kTransferFailed) + " (" + shown::kWriteStoppedReason, 0), 0u)
            << end.reason;
        EXPECT_EQ(host_->messages[0].detail.rfind("写入在完成之前被停止", 0), 0u) << host_->messages[0].detail;
        EXPECT_EQ(end.reasonCodes.rfind("kWriteStopped", 0), 0u) << end.reasonCodes;
        EXPECT_EQ(Counters().commands, 0u) << "no command goes out once the owner stopped the write";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Journal, JournalTest,
    ::testing::Values(JournalCase{"Succeeded", journal_result::kSucceeded, {}, false, false, false},
                      // Also on a host with no removal handler to close the link
                      // (the command line): the link knows the device went away.
                      JournalCase{"Unplugged", journal_result::kUnplugged,
                                  [](EmulatedDevice& d) {
                                      d.Faults().unplugAt = UnplugAtCommand{kCmdWriteBlocks, FaultPhase::kData, 20};
                                  }},
                      JournalCase{"RefusedWrite", journal_result::kFailed,
                                  [](EmulatedDevice& d) { d.Faults().refuse.push_back({kCmdWriteBlocks, 0}); }},
                      JournalCase{"StoppedByTheOwner", journal_result::kInterrupted, {}, false, true},
                      JournalCase{"StoppedBeforeTheWrite", nullptr, {}, false, false, true},
                      JournalCase{"BadPackageWritesNothing", nullptr, {}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- no state folder ---------------------------------------------------------------

// The update erases the settings block and journals its write: a host that
// keeps the owner's state but has no folder for it writes nothing; one that
// keeps none (a benchmark) writes as before.
TEST_F(UpdateWorkerTest, NoStateFolderNoWrite) {
    struct Case {
        const char* name;
        bool keepsOwnerState;
        bool written;
    };
    // The folder is missing in both rounds; they differ in ownerStateRequired alone, so that flag
    // decides between refusing and writing.
    for (const Case& c : {Case{"KeepsOwnerStateButHasNoFolder", true, false}, Case{"KeepsNone", false, true}}) {
        SCOPED_TRACE(c.name);
        StartDevice();
        const std::string file = home_ + "/update.dpq";
        WriteAll(file, WithoutProvinces());
        host_->fields.localPackagePath = file;
        // Has to follow StartDevice(), which sets up the host anew for each round.
        host_->stateFolder.clear();
        host_->ownerStateRequired = c.keepsOwnerState;

        ASSERT_TRUE(host_->Run());

        if (c.written) {
            ExpectSuccessEnd();
            EXPECT_GT(Counters().writesDone, 0u);
        } else {
            ExpectErrorEnd(texts::kTransferFailed);
            // The box has to help the owner: it names the variables that set the state folder and
            // says that nothing was written to the device.
            EXPECT_NE(host_->messages[0].detail.find(StateFolderVariables()), std::string::npos)
                << host_->messages[0].detail;
            EXPECT_NE(host_->messages[0].detail.find("没有向设备写入任何数据"), std::string::npos);
            EXPECT_EQ(Counters().writesDone, 0u);
            EXPECT_EQ(Counters().erases, 0u);
            // The refusal comes before the host is told of a write, so there is no begin without
            // an end.
            EXPECT_TRUE(host_->deviceWriteLog.empty());
        }
        // The next round starts its own host and device. The host, which holds the link, is
        // released before the server.
        host_.reset();
        server_.reset();
    }
}

// --- a closing host -----------------------------------------------------------------

TEST_F(UpdateWorkerTest, ClosingHostGetsNoSuccessBoxEither) {
    StartDevice();
    const std::string file = home_ + "/update.dpq";
    WriteAll(file, WithoutProvinces());
    host_->fields.localPackagePath = file;
    // This flag silences the closing box but does not cancel the update, as the finish counted
    // below shows; writeStop in JournalTest is what keeps a run from the device.
    host_->fields.stopRequested = true;

    ASSERT_TRUE(host_->RunAsIs());

    EXPECT_TRUE(host_->messages.empty());
    EXPECT_EQ(host_->workerThreadCleared, 1);
    EXPECT_EQ(Counters().finishes, 1u);  // the update itself went through
}

}  // namespace
}  // namespace pelmora
