// Every text of an update session is, character for character, the one the
// owner is meant to read.
#include <gtest/gtest.h>

#include <string>

#include "session/update_texts.h"
#include "tests/shown_texts.h"

namespace pelmora {
namespace {

// Compares the wording constants the program uses with a second copy of the same wording kept for
// the tests. One table pairs the two by name, and a single loop compares each pair as strings, so
// a change made to one side alone fails here. The table is written by hand: a constant without a
// row is not checked.
TEST(ShownTexts, EachConstantIsTheTextWordForWord) {
    struct Case {
        // Goes only into the failure message, to tell which row differed.
        const char* name;
        const char* constant;
        const char* literal;
    };
    // Each row names its constant three times: as text, from texts and from shown. A row that took
    // both pointers from one namespace would compare a text with itself and could not fail.
    const Case cases[] = {
        {"kCaption", texts::kCaption, shown::kCaption},
        {"kDefaultCaption", texts::kDefaultCaption, shown::kDefaultCaption},
        {"kNotConnected", texts::kNotConnected, shown::kNotConnected},
        {"kConnecting", texts::kConnecting, shown::kConnecting},
        {"kConnected", texts::kConnected, shown::kConnected},
        {"kCurrentVersion", texts::kCurrentVersion, shown::kCurrentVersion},
        {"kChooseFile", texts::kChooseFile, shown::kChooseFile},
        {"kChooseFileOrConnect", texts::kChooseFileOrConnect, shown::kChooseFileOrConnect},
        {"kCheckingVersion", texts::kCheckingVersion, shown::kCheckingVersion},
        {"kVersionCheckFailed", texts::kVersionCheckFailed, shown::kVersionCheckFailed},
        {"kNetworkVersion", texts::kNetworkVersion, shown::kNetworkVersion},
        {"kAlreadyNewest", texts::kAlreadyNewest, shown::kAlreadyNewest},
        {"kSettingsTitle", texts::kSettingsTitle, shown::kSettingsTitle},
        {"kSettingsNotInitialised", texts::kSettingsNotInitialised, shown::kSettingsNotInitialised},
        {"kNeedNewerTool", texts::kNeedNewerTool, shown::kNeedNewerTool},
        {"kRadarNeverConnected", texts::kRadarNeverConnected, shown::kRadarNeverConnected},
        {"kSettingsDone", texts::kSettingsDone, shown::kSettingsDone},
        {"kProvinceQuestion", texts::kProvinceQuestion, shown::kProvinceQuestion},
        {"kUnpacking", texts::kUnpacking, shown::kUnpacking},
        {"kUpdating", texts::kUpdating, shown::kUpdating},
        {"kUpdateSucceeded", texts::kUpdateSucceeded, shown::kUpdateSucceeded},
        {"kWrongPackage", texts::kWrongPackage, shown::kWrongPackage},
        {"kDownloadFailed", texts::kDownloadFailed, shown::kDownloadFailed},
        {"kPackageNotFound", texts::kPackageNotFound, shown::kPackageNotFound},
        {"kNoArchiver", texts::kNoArchiver, shown::kNoArchiver},
        {"kTransferFailed", texts::kTransferFailed, shown::kTransferFailed},
        {"kNoSoundSet", texts::kNoSoundSet, shown::kNoSoundSet},
        {"kTooLarge", texts::kTooLarge, shown::kTooLarge},
        {"kReadDeviceAgain", texts::kReadDeviceAgain, shown::kReadDeviceAgain},
        {"kLastUpdateIncomplete", texts::kLastUpdateIncomplete, shown::kLastUpdateIncomplete},
        {"kCloseWhileWriting", texts::kCloseWhileWriting, shown::kCloseWhileWriting},
        {"kSettingsReadIncomplete", texts::kSettingsReadIncomplete, shown::kSettingsReadIncomplete},
    };
    // The std::string copies make EXPECT_EQ compare characters, where two const char* would be
    // compared by address. EXPECT lets the loop go on after a mismatch, so one run reports every
    // row that differs.
    for (const Case& c : cases) EXPECT_EQ(std::string(c.constant), std::string(c.literal)) << c.name;
}

}  // namespace
}  // namespace pelmora
