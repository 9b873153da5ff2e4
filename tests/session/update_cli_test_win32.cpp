// pelmora-cli on Windows: the cases whose inputs and words are the system's
// own (a folder where a package should be, a device held by another program,
// the execution state kept while writing).
#include <string>
#include <vector>

#include "tests/shown_texts.h"
#include "tests/session/update_cli_fixture.h"

namespace pelmora::test {

std::vector<CliCase> PlatformCliCases() {
    return {
        CliCase{"NotARegularFile", {"update", "{root}/sim", "--yes"}, 2, {"不是普通文件"}},
        CliCase{"DeviceInUse", {"info"}, 1, {shown::kDeviceInUse}, true, {}, {}, true},
        CliCase{"VerboseGivesTheDeviceInUseInEnglishToo", {"--verbose", "info"}, 1,
                {shown::kDeviceInUse, "reason: the device is in use by another program"}, true, {}, {}, true},
        CliCase{"VerboseSaysTheSleepLockWasHeld", {"--verbose", "update", "{plain}", "--yes"}, 0,
                {"sleep lock taken", "sleep lock released", shown::kUpdateSucceeded}},
    };
}

void MakePlatformInputs(const std::string&) {}

}  // namespace pelmora::test
