/*
 * Exercises the raise channel's Unix socket from both ends. The fixture serves in a fresh
 * temporary folder, and the tests reach that server through RaiseRunningWindow or through a bare
 * socket that can send pieces, stay silent or hang up. What the server hands on collects in a
 * RaiseRecorder, so a test calls WaitFor before it reads the packages. The recorder is declared
 * ahead of the server because the handler keeps a pointer to it and must not outlive it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "desktop/raise_channel.h"
#include "tests/desktop/raise_recorder.h"
#include "tests/temp_folder.h"

namespace pelmora {
namespace {

// A requester that speaks to the socket directly, byte by byte as it likes.
class RawPeer {
public:
    explicit RawPeer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address starts zeroed and at most size - 1 bytes are copied, so the path stays
        // terminated. A longer path would be cut short and name another file.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // On a listening Unix socket this can succeed before the server accepts, so being
        // connected does not mean that anybody has read yet.
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawPeer() { Close(); }
    bool Connected() const { return connected_; }
    void Send(const std::string& bytes) {
        // With MSG_NOSIGNAL a server that has already hung up makes send fail here, where SIGPIPE
        // would end the whole test program. The assertion leaves only this method; the calling
        // test goes on.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the descriptor as gone, so the destructor after an explicit Close does not close a
        // number that may have been reused.
        fd_ = -1;
    }
    // True once the server has closed its end (read gives 0, or a reset when
    // it closed with bytes of ours unread).
    bool ServerClosed() {
        char byte = 0;
        // Does not block: a connection that is open but quiet gives -1 with EAGAIN, which counts
        // as not closed, so callers can poll.
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class RaiseSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        path_ = RaiseSocketPath(folder_.Path(), kWindowClassName);
        EXPECT_EQ(path_, folder_.Path() + "/" + kWindowClassName);
    }
    std::unique_ptr<RaiseServer> Serve(test::RaiseRecorder& recorder, std::string* why = nullptr) {
        return ServeRaiseRequests(folder_.Path(), kWindowClassName, recorder.Handler(), why);
    }

    test::TempFolder folder_{"pelmora-raise-"};
    std::string path_;
};

TEST_F(RaiseSocketTest, TheSocketIsTheUsersAndGoesWithTheServer) {
    // A socket file left by a copy that died is replaced.
    {
        RawPeer stale(path_);  // nobody serves yet
        EXPECT_FALSE(stale.Connected());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        // Binding creates the socket file and closing the descriptor does not remove it, which
        // leaves a path that exists with nobody listening.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        ASSERT_TRUE(std::filesystem::exists(path_));
    }
    test::RaiseRecorder recorder;
    auto server = Serve(recorder);
    ASSERT_NE(server, nullptr);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link to a socket would not pass.
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps the group's and others' bits: 0700 gives 0, while 0755 would leave 0055 and
    // fail.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(RaiseRunningWindow(folder_.Path(), {kWindowClassName}, "", 1000), kWindowClassName);

    server.reset();
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(RaiseSocketTest, AFileThatIsNoSocketIsLeftAlone) {
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before the server looks at the path.
    std::ofstream(path_) << "not ours\n";
    test::RaiseRecorder recorder;
    std::string why;
    EXPECT_EQ(Serve(recorder, &why), nullptr);
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(std::filesystem::exists(path_));
    // With no server listening the requester gets an empty name back.
    EXPECT_EQ(RaiseRunningWindow(folder_.Path(), {kWindowClassName}, "", 500), "");
}

TEST_F(RaiseSocketTest, EachPeerIsAnsweredOnceWhateverItSends) {
    test::RaiseRecorder recorder;
    auto server = Serve(recorder);
    ASSERT_NE(server, nullptr);
    struct Case {
        const char* name;
        std::string bytes;
        bool close;           // the peer ends after sending
        std::string package;  // what the server hands on
    };
    // An empty package stands for a request that only wants the window. The over-long case has no
    // line end and its peer stays, so the server has to answer on size alone or when its wait runs
    // out.
    const Case cases[] = {
        {"open with its line end, peer stays", "open /a.dpq\n", false, "/a.dpq"},
        {"line in pieces, then the end", "open /b", true, "/b"},
        {"says nothing and ends", "", true, ""},
        {"over-long, peer stays", std::string(kMaxRaiseRequestBytes + 100, 'x'), false, ""},
        {"unknown request", "close\n", true, ""},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(path_);
        ASSERT_TRUE(peer.Connected());
        if (!c.bytes.empty()) peer.Send(c.bytes);
        if (c.close) peer.Close();
        // The recorder is shared by all cases, so the count to wait for grows by one with each:
        // the third case waits for 3 requests in total.
        ASSERT_TRUE(recorder.WaitFor(++seen, 1500));
        EXPECT_EQ(recorder.Packages().back(), c.package);
        // The handler may run before the server closes its end, so the close is polled for up to
        // 100 times 10 ms. A peer that closed itself has no descriptor left to ask.
        if (!c.close) {
            // Answered: the server has closed its end.
            for (int i = 0; i < 100 && !peer.ServerClosed(); ++i) usleep(10000);
            EXPECT_TRUE(peer.ServerClosed());
        }
    }
    // Leaves time for a wrong second answer to turn up before the total is compared.
    usleep(100000);
    EXPECT_EQ(recorder.Packages().size(), seen);
}

TEST_F(RaiseSocketTest, ASilentPeerHoldsUpNobodyAndIsAnsweredInTheEnd) {
    test::RaiseRecorder recorder;
    auto server = Serve(recorder);
    ASSERT_NE(server, nullptr);
    // Taken before the silent peer connects, so the time measured below covers the server's whole
    // wait for it.
    const auto start = std::chrono::steady_clock::now();
    RawPeer silent(path_);
    ASSERT_TRUE(silent.Connected());

    EXPECT_EQ(RaiseRunningWindow(folder_.Path(), {kWindowClassName}, "/c.dpq", 1000), kWindowClassName);
    ASSERT_TRUE(recorder.WaitFor(1, 1000));
    EXPECT_EQ(recorder.Packages(), std::vector<std::string>{"/c.dpq"});

    // The silent one still asks for the window, once it has been waited for.
    ASSERT_TRUE(recorder.WaitFor(2, kRaiseRequestWaitMs + 3000));
    // Guards against giving up on the peer too early; the 100 ms are slack for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kRaiseRequestWaitMs - 100));
    EXPECT_EQ(recorder.Packages().back(), "");
    EXPECT_TRUE(silent.ServerClosed());
}

}  // namespace
}  // namespace pelmora
