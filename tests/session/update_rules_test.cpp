// The window-independent rules of an update session: the update request, dropped
// files and the transfer progress text.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "config/build_config.h"
#include "device/device_link.h"
#include "device/device_settings.h"
#include "session/transfer_text_display.h"
#include "session/update_request.h"
#include "tests/shown_texts.h"

namespace pelmora {
namespace {

// One table row. The braces fill UpdateRequestState in member order; rows with five values leave
// the sixth at its default, and LastUpdateIncomplete is the one row that sets it.
struct RequestCase {
    const char* name;
    UpdateRequestState state;
    UpdateRequestAction expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name on
// failure; without it the row would be shown as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class UpdateRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(UpdateRequestTest, Decides) {
    EXPECT_EQ(DecideUpdateRequest(GetParam().state), GetParam().expected);
}

using A = UpdateRequestAction;
// The rows also fix the order of the checks: a running worker wins over a missing connection, and
// a missing connection wins over a chosen local file. With both versions known, 20250102 on the
// network against 20250101 on the device starts at once, while equal numbers ask first. A network
// number of 0 needs a rule of its own: 20250101 is not below 0, so the bare comparison would ask.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateRequestTest,
    ::testing::Values(
        RequestCase{"WorkerRunning", {true, true, false, 20250101, 20250101}, A::kIgnore},
        RequestCase{"WorkerRunningNotConnected", {true, false, false, -1, 0}, A::kIgnore},
        RequestCase{"NotConnected", {false, false, true, 20250101, 20250101}, A::kNotConnected},
        RequestCase{"SameVersion", {false, true, false, 20250101, 20250101}, A::kAskFirst},
        RequestCase{"DeviceNewer", {false, true, false, 20250101, 20250102}, A::kAskFirst},
        RequestCase{"DeviceOneDayOlder", {false, true, false, 20250102, 20250101}, A::kStart},
        RequestCase{"LocalFileChosen", {false, true, true, 20250101, 20250101}, A::kStart},
        RequestCase{"NoNetworkVersion", {false, true, false, -1, 20250101}, A::kStart},
        RequestCase{"CheckUnderWay", {false, true, false, 0, 20250101}, A::kStart},
        RequestCase{"DeviceVersionUnknown", {false, true, false, 20250101, 0}, A::kStart},
        // Compared unsigned: a device number above INT32_MAX is not below the network's.
        RequestCase{"UnsignedComparison", {false, true, false, 20250101, 0x80000000u}, A::kAskFirst},
        // A device whose last update did not end well is not up to date, whatever its version says.
        RequestCase{"LastUpdateIncomplete", {false, true, false, 20250101, 20250101, true}, A::kStart}),
    [](const auto& info) { return std::string(info.param.name); });

struct SettingsCase {
    const char* name;
    SettingsRequestState state;
    SettingsRequestAction action;
    const char* text;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class SettingsRequestTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsRequestTest, Decides) {
    const SettingsDecision d = DecideSettingsRequest(GetParam().state);
    EXPECT_EQ(d.action, GetParam().action);
    // Compares characters, not pointers. Rows that ignore or open expect an empty string, which
    // EXPECT_STREQ tells apart from null.
    EXPECT_STREQ(d.text, GetParam().text);
    // The NotConnected row carries a reason as well, but its detail is left unchecked: the reason
    // is compared just for refusals of a connected device.
    if (!GetParam().state.uncertainReason.empty() && d.action == SettingsRequestAction::kRefuse &&
        GetParam().state.connected) {
        EXPECT_EQ(d.detail, GetParam().state.uncertainReason);
    }
}

using S = SettingsRequestAction;
// Kinds -1 and 0 both count as settings that are not there, and that wins over a structure that is
// too new. The version limit is inclusive: kMaxParamVersion opens, one more is refused. The radar
// question comes last, since NewerStructure also has the radar flag set and is still refused.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsRequestTest,
    ::testing::Values(
        // Each refusal wins over every later one.
        SettingsCase{"WorkerRunning", {true, false, 0, 999, true, R(ReasonCode::kBrandNotServed)}, S::kIgnore, ""},
        SettingsCase{"NotConnected", {false, false, 0, 999, true, R(ReasonCode::kBrandNotServed)}, S::kRefuse,
                     shown::kNotConnected},
        // A failed read says which: the settings block's is the unset-up
        // device's advice, the layout's or brand's a settings text (never the
        // update's), and both carry the reason.
        SettingsCase{"SettingsBlockReadFailed", {false, true, -1, 999, true, R(ReasonCode::kBrandNotServed), true},
                     S::kRefuse, shown::kSettingsNotInitialised},
        SettingsCase{"LayoutOrBrandReadFailed", {false, true, 3, 999, true, R(ReasonCode::kBrandNotServed), false},
                     S::kRefuse, shown::kSettingsReadIncomplete},
        SettingsCase{"SettingsNotRead", {false, true, -1, 0, false, Reason()}, S::kRefuse, shown::kSettingsNotInitialised},
        SettingsCase{"NoKindOverNewerTool", {false, true, 0, 999, true, Reason()}, S::kRefuse,
                     shown::kSettingsNotInitialised},
        SettingsCase{"NewerStructure", {false, true, 3, kMaxParamVersion + 1, true, Reason()}, S::kRefuse,
                     shown::kNeedNewerTool},
        SettingsCase{"NewestHandled", {false, true, 3, kMaxParamVersion, false, Reason()}, S::kOpen, ""},
        SettingsCase{"RadarNeverDetected", {false, true, 3, 100, true, Reason()}, S::kAskFirst, shown::kRadarNeverConnected},
        SettingsCase{"Kind1", {false, true, 1, 0, false, Reason()}, S::kOpen, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share the suite name because the parameterized cases above are registered as
// Table/SettingsRequestTest.
TEST(SettingsRequestTest, RadarStatusCountsOnlyOnKind3) {
    const BuildConfig config = BrandedBuildConfig();
    DeviceLink link(config);
    // The byte stays at 0x80 through the loop, so the kind alone decides the result.
    link.info.settings.block[settings::kK3RadarStatus] = 0x80;
    for (const int32_t kind : {1, 2, 3}) {
        link.info.settingsKind = kind;
        EXPECT_EQ(SettingsRequestOf(link, false).radarNeverDetected, kind == 3) << kind;
    }
    link.info.settingsKind = 3;
    // 0x7F is the value just below 0x80: on the same kind 3 it no longer counts as never detected.
    link.info.settings.block[settings::kK3RadarStatus] = 0x7F;
    EXPECT_FALSE(SettingsRequestOf(link, false).radarNeverDetected);
}

// The extension is what follows the last dot, compared without regard to case. In
// "/home/u/data.dpq/update" that is "dpq/update", which does not match, and in "/home/u/update."
// it is empty.
TEST(DroppedFileTest, TakesOnlyPackageFilesByExtension) {
    const struct {
        const char* path;
        bool accepted;
    } cases[] = {
        {"/home/u/update.dpq", true},
        {"/home/u/UPDATE.DPQ", true},
        {"/home/u/a.b.Dpq", true},
        {"dpq", true},                   // no dot: the whole path is compared
        {"/home/u/update.dpq.bak", false},
        {"/home/u/data.dpq/update", false},  // a folder named like a package
        {"/home/u/dpq", false},
        {"/home/u/update.", false},
        {"/home/u/update.dpqx", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPackageFileName(c.path), c.accepted) << c.path;
        // With no worker running, the drop rule must agree with the name rule on each row.
        EXPECT_EQ(AcceptDroppedFile(c.path, false), c.accepted) << c.path;
    }
    EXPECT_FALSE(AcceptDroppedFile("/home/u/update.dpq", true));  // the worker runs
}

TEST(TransferTextTest, ShowsPercentAndSeconds) {
    TransferTextDisplay display;
    // 1024 of 4096 is 25.00%, and 19 ticks divided by 6 give 3 whole seconds. Once bytes are done,
    // the base text no longer appears.
    const BarDisplay bar = display.Refresh(19, 1024, 4096, "正在更新");
    EXPECT_EQ(bar.text, "已更新 25.00%   时间 3 秒");
    EXPECT_EQ(bar.position, 1024u);
}

TEST(TransferTextTest, PercentIsCappedAt100) {
    TransferTextDisplay display;
    // A total of 0 must give the cap instead of a division by zero; in the next call 9000 of 4096
    // would be about 219.73% without it.
    EXPECT_EQ(display.Refresh(6, 5, 0, "正在更新").text, "已更新 100.00%   时间 1 秒");
    EXPECT_EQ(display.Refresh(7, 9000, 4096, "x").text, "已更新 100.00%   时间 1 秒");
}

TEST(TransferTextTest, SecondsAreWholeSixTicks) {
    TransferTextDisplay display;
    // With nothing done yet, the text is the base text followed by the seconds. Ticks 1 and 5 both
    // divide down to 0, and tick 6 is the first to show 1.
    EXPECT_EQ(display.Refresh(1, 0, 4096, "正在更新").text, "正在更新时间 0   ");
    EXPECT_EQ(display.Refresh(5, 0, 4096, "ignored").text, "正在更新时间 0   ");
    EXPECT_EQ(display.Refresh(6, 0, 4096, "ignored").text, "正在更新时间 1   ");
    // 64 of 4096 is 1.5625%, shown with two decimals as 1.56.
    EXPECT_EQ(display.Refresh(6, 64, 4096, "ignored").text, "已更新 1.56%   时间 1 秒");
}

// The base text is read from the bar once per transfer: later refreshes get
// the bar's own output back and must not append to it again.
TEST(TransferTextTest, BaseTextIsReadOncePerTransfer) {
    TransferTextDisplay display;
    std::string bar = "正在更新";
    // Each result is fed back as the next bar text, as a real bar would do. Appending to it again
    // would pile up the time parts; tick 13 gives 13 / 6 = 2.
    for (uint32_t tick = 1; tick <= 13; ++tick) bar = display.Refresh(tick, 0, 100, bar).text;
    EXPECT_EQ(bar, "正在更新时间 2   ");

    // The next transfer starts counting again and takes its own base text.
    EXPECT_EQ(display.Refresh(1, 0, 100, "正在写入").text, "正在写入时间 0   ");
}

TEST(TransferTextTest, BaseTextIsCutAt1023Characters) {
    TransferTextDisplay display;
    std::string longText;
    for (int i = 0; i < 1100; ++i) longText += "更";
    display.Refresh(1, 0, 100, longText);
    // The limit counts characters, not bytes. This character takes 3 bytes in UTF-8, so 1023 of
    // them are 3069 bytes, and none is split.
    EXPECT_EQ(display.BaseText().size(), 1023u * 3);
}

TEST(TransferTextTest, CountsTicksOnTheDevicesCounters) {
    DeviceLink link(BrandedBuildConfig());
    link.transferTicks = 18;
    link.transferDone = 1024;
    link.transferTotal = 4096;
    TransferTextDisplay display;
    // The call itself advances the tick counter from 18 to 19. Both give 3 seconds, so the text
    // cannot show the step and the counter is read afterwards.
    EXPECT_EQ(display.UpdateTransferText(link, "正在更新").text, "已更新 25.00%   时间 3 秒");
    EXPECT_EQ(link.transferTicks.load(), 19u);
}

// A failed transfer's outcome gives way to the chosen package once the device
// is read again; any other status line stays.
TEST(StatusAfterDeviceReadTest, OnlyAFailedTransferGivesWayToTheChosenPackage) {
    const struct {
        const char* status;
        const char* localPath;
        bool connected;
        // No value means that the status line stays as it is.
        std::optional<std::string> expected;
    } cases[] = {
        {shown::kTransferFailed, "/p/a.dpq", true, "/p/a.dpq"},
        {shown::kTooLarge, "/p/a.dpq", true, "/p/a.dpq"},
        {shown::kNoSoundSet, "/p/a.dpq", true, "/p/a.dpq"},
        {shown::kTransferFailed, "/p/a.dpq", false, std::nullopt},
        {shown::kTransferFailed, "", true, std::nullopt},
        {shown::kUpdateSucceeded, "/p/a.dpq", true, std::nullopt},
        {shown::kLastUpdateIncomplete, "/p/a.dpq", true, std::nullopt},
    };
    // The rows change one condition at a time: the same failure text gives way with a connected
    // device and a chosen path, but not when either is missing.
    for (const auto& c : cases)
        EXPECT_EQ(StatusAfterDeviceRead(c.status, c.localPath, c.connected), c.expected)
            << c.status << " / " << c.localPath << " / " << c.connected;
}

}  // namespace
}  // namespace pelmora
