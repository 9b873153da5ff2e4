// bench_download: how long CHttpDownload takes to fetch a file from a local
// server compared with `curl -o` fetching the same file, both run as processes,
// alternating, with the median of several runs.
//
//   bench_download FILE [RUNS]     serve FILE on 127.0.0.1 and compare (default 7 runs)
//   bench_download --get URL OUT   one download with CHttpDownload (used by the above)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/http_download.h"

namespace {

using Clock = std::chrono::steady_clock;

// A minimal HTTP/1.1 server that answers every request with the whole file
// (sendfile), so that the server is never what is measured.
class FileServer {
public:
    // The socket is already listening when the thread starts, so after a true result Port() is
    // valid and a client can connect even before Serve reaches its first accept.
    bool Start(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return false;
        path_ = path;
        // The size is taken once and used for both the Content-Length and the send loop, so the
        // file must not change while it is served.
        size_ = st.st_size;
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which getsockname reads back below.
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    // The order matters. The flag is set first, then the shutdown wakes the blocked accept, and
    // the descriptor is closed only after the join, so Serve cannot call accept on a number that
    // has been closed or reused.
    void Stop() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listen_);
    }
    int Port() const { return port_; }

private:
    void Serve() {
        while (!stop_) {
            const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept goes back to the loop condition, which is how the shutdown in Stop
            // ends the thread.
            if (c < 0) continue;
            // The new thread owns c and closes it, while this loop is free to accept the next
            // connection.
            std::thread([this, c] { Answer(c); }).detach();
        }
    }
    void Answer(int c) {
        std::string request;
        char buf[4096];
        // The blank line that ends the header may be split over two reads, so the whole text so
        // far is searched. What was asked for is not examined; the length limit stops a header
        // that never ends.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
            off_t offset = 0;
            while (offset < size_) {
                // sendfile may send less than asked for and moves offset forward itself, so the
                // next round continues from there. Zero or an error ends the answer early.
                const ssize_t n = ::sendfile(c, fd, &offset, static_cast<std::size_t>(size_ - offset));
                if (n <= 0) break;
            }
        }
        if (fd >= 0) ::close(fd);
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }
    std::string path_;
    off_t size_ = 0;
    int listen_ = -1;
    int port_ = 0;
    // Written by the thread that calls Stop and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs a program to its end; the wall time in milliseconds, or -1 when it failed.
double TimeProcess(const std::vector<std::string>& args) {
    // posix_spawnp wants writable strings and a null pointer at the end. The pointers lead into
    // copy, which therefore has to outlive the call.
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The time runs from before the spawn to the end of the wait, so both programs are charged for
    // their start-up and exit as well.
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait before the child has ended; without the retry, status would
    // say nothing about it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// Takes a copy because it sorts. An even count averages the middle pair: 1, 2, 3, 9 gives 2.5. The
// list must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct DoneOnly : pelmora::DownloadListener {
    void OnDownloadDone(uint32_t c, int64_t) override { code = c; }
    void OnDownloadSize(uint64_t, uint32_t) override {}
    void OnDownloadStatus(uint32_t) override {}
    void OnDownloadProgress(uint64_t, uint64_t) override {}
    // Starts as a failure, so a download that never reports its end is not counted as a success.
    uint32_t code = pelmora::DL_ABORTED;
};

int Get(const std::string& url, const std::string& out) {
    // Declared before dl and so destroyed after it, since the request carries its address.
    DoneOnly listener;
    pelmora::DownloadRequest r;
    r.notifyWindow = &listener;
    r.url = url;
    r.localPath = out;
    pelmora::CHttpDownload dl;
    dl.Configure(r);
    const std::string error = dl.Start(true);
    dl.Stop();
    if (!error.empty()) std::fprintf(stderr, "%s", error.c_str());
    // Success needs both an empty error text from Start and DL_OK from the listener.
    return error.empty() && listener.code == pelmora::DL_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // This is the mode in which the benchmark starts itself as a child process; the exit code
    // tells TimeProcess whether the download worked.
    if (argc == 4 && std::string(argv[1]) == "--get") return Get(argv[2], argv[3]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [RUNS] | --get URL OUT\n", argv[0]);
        return 2;
    }
    const std::string file = argv[1];
    // atoi gives 0 for text that is not a number; raising it to 1 ensures that the medians have a
    // value to work on.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    FileServer server;
    if (!server.Start(file)) {
        std::fprintf(stderr, "cannot serve %s\n", file.c_str());
        return 2;
    }
    struct stat st {};
    ::stat(file.c_str(), &st);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/file.bin";
    const std::string out = file + ".out";
    char self[4096] = {};
    // The path of the running binary makes the child the same build, however this one was started.
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string me = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : argv[0];

    std::vector<double> curlMs, oursMs, ratios;
    for (int i = 0; i < runs; ++i) {
        double c = 0, o = 0;
        // Both programs run once per round. In round i = 0 curl goes first; in round i = 1, (1 +
        // 0) % 2 is 1, so CHttpDownload does.
        for (int k = 0; k < 2; ++k) {
            ::unlink(out.c_str());
            const bool curlTurn = (i + k) % 2 == 0;  // alternate who goes first
            const double ms = curlTurn ? TimeProcess({"curl", "-s", "-o", out, url}) : TimeProcess({me, "--get", url, out});
            struct stat got {};
            // A zero exit code is not enough: the output must also have the full size. As it is
            // deleted before each turn, a file from the turn before cannot pass for this one. The
            // contents are not compared.
            if (ms < 0 || ::stat(out.c_str(), &got) != 0 || got.st_size != st.st_size) {
                std::fprintf(stderr, "run %d: %s failed\n", i + 1, curlTurn ? "curl" : "CHttpDownload");
                server.Stop();
                return 1;
            }
            (curlTurn ? c : o) = ms;
        }
        curlMs.push_back(c);
        oursMs.push_back(o);
        // Each ratio compares two neighbouring turns, so slow drift of the machine largely cancels
        // out. The median of these ratios need not equal the ratio of the two medians.
        ratios.push_back(o / c);
        std::printf("run %d: curl -o %8.1f ms   CHttpDownload %8.1f ms   ratio %.3f\n", i + 1, c, o, o / c);
    }
    ::unlink(out.c_str());
    server.Stop();
    const double mc = Median(curlMs), mo = Median(oursMs), mr = Median(ratios);
    std::printf("file %lld bytes, %d runs\n", static_cast<long long>(st.st_size), runs);
    // Bytes / 1e3 / ms equals MB/s: 200,000,000 bytes in 100 ms give 200,000 / 100 = 2000.
    std::printf("median curl -o        %8.1f ms (%.0f MB/s)\n", mc, st.st_size / 1e3 / mc);
    std::printf("median CHttpDownload  %8.1f ms (%.0f MB/s)\n", mo, st.st_size / 1e3 / mo);
    std::printf("median ratio %.3f (target <= 1.10: %s)\n", mr, mr <= 1.10 ? "met" : "NOT met");
    return 0;
}
