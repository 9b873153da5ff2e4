// The state folder's Windows side: it lies in %LOCALAPPDATA%, and a named pipe
// in the reader's way does not hang it.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "session/state_folder.h"
#include "tests/session/session_test_util.h"
#include "text/wide_text.h"

namespace pelmora {
namespace {

// Points LOCALAPPDATA at a folder without and then with a trailing backslash, where both must give
// the same state folder, and then unsets it, which must give an empty path. The second test reads
// from a pipe that it serves itself.
TEST(StateFolder, FromLocalAppData) {
    {
        const test::ScopedEnv local("LOCALAPPDATA", "C:\\Users\\o\\AppData\\Local");
        EXPECT_EQ(StateFolder(), "C:\\Users\\o\\AppData\\Local\\Pelmora\\");
    }
    {
        const test::ScopedEnv local("LOCALAPPDATA", "C:\\Users\\o\\AppData\\Local\\");
        EXPECT_EQ(StateFolder(), "C:\\Users\\o\\AppData\\Local\\Pelmora\\");
    }
    {
        const test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
        EXPECT_EQ(StateFolder(), "");
        Reason error;
        // With nothing to create, EnsureFolder has to fail and name the variable in both
        // languages.
        EXPECT_FALSE(EnsureFolder(StateFolder(), &error));
        EXPECT_NE(error.English().find("LOCALAPPDATA"), std::string::npos) << error;
        EXPECT_NE(error.Chinese().find("LOCALAPPDATA"), std::string::npos) << error.Chinese();
    }
}

TEST(StateFolder, BoundedReadOfAPipeDoesNotHang) {
    const std::string name = "\\\\.\\pipe\\pelmora-state-test-" + test::ProcessIdText();
    // The server end stays open and nothing is written to it, so a reader that waited for data
    // would not come back.
    const HANDLE server = CreateNamedPipeW(WideFromUtf8(name).c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::string content;
    EXPECT_FALSE(ReadSmallFile(name, content, 100)) << "a pipe must not hang the reader";
    CloseHandle(server);
}

}  // namespace
}  // namespace pelmora
