/*
 * Checks how a later start hands its request to a running copy. The first test covers the text
 * alone, one line that says raise, or open with a path. The others run real servers in a temporary
 * folder and ask them through RaiseRunningWindow, from this process or from desktop_peer. A server
 * is known by its window class name, the request goes to the first listed class that answers, and
 * a RaiseRecorder keeps what the handler was given.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

#include "desktop/raise_channel.h"
#include "tests/desktop/peer_process.h"
#include "tests/desktop/raise_recorder.h"
#include "tests/desktop/unique_name.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

TEST(RaiseRequestTest, TextsAndWhatTheyAsk) {
    EXPECT_EQ(RaiseRequestText(""), "raise\n");
    // A path with spaces needs no quotes, as everything between the command word and the line end
    // belongs to it.
    EXPECT_EQ(RaiseRequestText("/数据/更新 包.dpq"), "open /数据/更新 包.dpq\n");
    // What cannot travel as one line asks for the raise only.
    EXPECT_EQ(RaiseRequestText("/a\nb.dpq"), "raise\n");
    // The path alone is one byte longer than the limit, even before the command word is added.
    EXPECT_EQ(RaiseRequestText("/" + std::string(kMaxRaiseRequestBytes, 'a')), "raise\n");

    struct Case {
        std::string request;
        std::string package;  // empty: the raise only
    };
    // Anything but a lower-case open with a path gives an empty package. The two long rows lie on
    // either side of the limit N = kMaxRaiseRequestBytes: the first has 5 + N bytes, too many,
    // while the second has 5 + 1 + (N - 8) + 1 = N - 1 and its path comes back whole.
    const Case cases[] = {
        {"raise\n", ""},
        {"open /数据/更新 包.dpq\n", "/数据/更新 包.dpq"},
        {"open /a.dpq", "/a.dpq"},                   // no line end: the peer's end closes it
        {"  open /a.dpq \r\n", "/a.dpq"},            // whitespace around the line
        {"open /a.dpq\nopen /b.dpq\n", "/a.dpq"},    // the first line counts
        {"open \n", ""},
        {"open\n", ""},
        {"close\n", ""},
        {"", ""},
        {"OPEN /a.dpq\n", ""},
        {"open " + std::string(kMaxRaiseRequestBytes, 'a'), ""},  // cut off: not a path of ours
        {"open /" + std::string(kMaxRaiseRequestBytes - 8, 'a') + "\n", "/" + std::string(kMaxRaiseRequestBytes - 8, 'a')},
    };
    for (const Case& c : cases) {
        // Forty bytes tell the rows apart without printing the long ones in full.
        SCOPED_TRACE(c.request.substr(0, 40));
        EXPECT_EQ(PackagePathOfRaiseRequest(c.request), c.package);
    }
    // Every text RaiseRequestText makes asks for what it was made from.
    for (const std::string& path : {std::string(), std::string("/x/y z.dpq"), std::string("C:\\包\\a.dpq")})
        EXPECT_EQ(PackagePathOfRaiseRequest(RaiseRequestText(path)), path);
}

class RaiseChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }

    // Callers declare the recorder before the server, so that the server is destroyed first and
    // its handler has a live recorder to the end. A failed start is reported here and still
    // returned as null.
    std::unique_ptr<RaiseServer> Serve(const std::string& className, test::RaiseRecorder& recorder) {
        std::string why;
        auto server = ServeRaiseRequests(folder_.Path(), className, recorder.Handler(), &why);
        EXPECT_NE(server, nullptr) << why;
        return server;
    }

    test::TempFolder folder_{"pelmora-raise-"};
};

TEST_F(RaiseChannelTest, RequestsReachTheServerOnItsOwnThread) {
    const std::string own = test::UniqueName(kWindowClassName);
    test::RaiseRecorder recorder;
    auto server = Serve(own, recorder);
    ASSERT_NE(server, nullptr);

    EXPECT_EQ(RaiseRunningWindow(folder_.Path(), {own}, "", 2000), own);
    const std::string package = "/下载/数据 包.dpq";
    EXPECT_EQ(RaiseRunningWindow(folder_.Path(), {own}, package, 2000), own);
    // The answer to the asker is not taken as proof that the handler has run, so both records are
    // waited for before they are read.
    ASSERT_TRUE(recorder.WaitFor(2, 5000));
    EXPECT_EQ(recorder.Packages(), (std::vector<std::string>{"", package}));
    for (std::thread::id thread : recorder.Threads()) EXPECT_NE(thread, std::this_thread::get_id());

    // Gone with the server: nobody answers, and nothing more is handled.
    server.reset();
    EXPECT_EQ(RaiseRunningWindow(folder_.Path(), {own}, "", 500), "");
    EXPECT_EQ(recorder.Packages().size(), 2u);
}

TEST_F(RaiseChannelTest, TheFirstClassThatAnswersIsAsked) {
    const std::string classes[] = {test::UniqueName("PELMORA_CLASS"), test::UniqueName("VESTRIL_CLASS"),
                                   test::UniqueName("OMBRANE_CLASS")};
    const std::vector<std::string> order(std::begin(classes), std::end(classes));
    struct Case {
        const char* name;
        // Indexes into classes, in the order in which their servers are started.
        std::vector<int> serving;
        int asked;  // -1: nobody answers
    };
    // The rows with two servers start them in reverse: {2, 0} brings up class 2 first, and class 0
    // must still answer. So the order of the asked list decides, not the order of the starts.
    const Case cases[] = {
        {"own window", {0}, 0},
        {"only the program updater", {1}, 1},
        {"only the data updater", {2}, 2},
        {"own window before a sibling", {2, 0}, 0},
        {"program updater before data updater", {2, 1}, 1},
        {"nobody", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A map keeps its elements in place as more are added, which matters because servers
        // already running use them. Declared before servers, it is also destroyed after them.
        std::map<int, test::RaiseRecorder> recorders;
        std::vector<std::unique_ptr<RaiseServer>> servers;
        for (int index : c.serving) servers.push_back(Serve(classes[index], recorders[index]));
        // The time goes only into the failure message, where it helps to tell a timeout from a
        // wrong answer.
        const auto asking = std::chrono::steady_clock::now();
        const std::string answered = RaiseRunningWindow(folder_.Path(), order, "", 2000);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asking).count();
        EXPECT_EQ(answered, c.asked < 0 ? std::string() : classes[c.asked]) << "asked for " << tookMs << " ms";
        if (c.asked >= 0) {
            EXPECT_TRUE(recorders[c.asked].WaitFor(1, 5000));
        }
        servers.clear();  // no request is handled after this
        // There is one recorder for each class served, so this also shows that a server passed
        // over saw no request: with {2, 0}, recorder 0 holds one and recorder 2 none.
        for (auto& [index, recorder] : recorders)
            EXPECT_EQ(recorder.Packages().size(), index == c.asked ? 1u : 0u) << classes[index];
    }
}

// A later start is another process: it finds the running copy by its class.
TEST_F(RaiseChannelTest, ALaterStartInAnotherProcessHandsItsPackageOver) {
    const std::string own = test::UniqueName(kWindowClassName);
    const std::string sibling = test::UniqueName("VESTRIL_CLASS");
    test::RaiseRecorder recorder;
    auto server = Serve(own, recorder);
    ASSERT_NE(server, nullptr);

    const std::string package = "/下载/数据 包.dpq";
    test::PeerProcess later({"raise", folder_.Path(), package, own, sibling});
    ASSERT_TRUE(later.Started()) << later.Why();
    // The peer adds the index of the answering class to 10. Its own class comes first in the list
    // it was given, so it ends with 10 + 0.
    EXPECT_EQ(later.Wait(30000), test::kPeerAnswered + 0);
    ASSERT_TRUE(recorder.WaitFor(1, 5000));
    EXPECT_EQ(recorder.Packages(), std::vector<std::string>{package});

    server.reset();
    // The dash means no package. The same two classes are asked, but the only server is gone, so
    // the peer ends with 3.
    test::PeerProcess none({"raise", folder_.Path(), "-", own, sibling});
    EXPECT_EQ(none.Wait(30000), test::kPeerNoneAnswered);
}

}  // namespace
}  // namespace pelmora
