// A small HTTP/1.1 server over asio with the part of cpp-httplib's server
// interface that TestHttpServer uses, for builds where only cpp-httplib's
// declarations exist (Debian ships its implementation as a Linux library): the
// Windows cross-build. One request per connection, plain HTTP only.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelmora::test::socket_http {

// Answers HTTP requests through a single handler, with synchronous socket calls and a thread for
// each connection. bind_to_any_port has to succeed first; listen_after_bind then occupies its
// calling thread until stop() comes from another thread or accepting fails. On a connection, the
// bytes read become a Request, the handler fills a Response, and that is written as a head
// followed by a body that is held whole, streamed to a known length or streamed in chunks. The
// stop flag and the mutex-guarded list of open sockets are what let stop() reach threads blocked
// on a client.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        // The characters are taken as unsigned because std::tolower is undefined for negative
        // values, which a plain char above 127 can give.
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
            return std::tolower(x) < std::tolower(y);
        });
    }
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// Serve supplies both functions, and they refer to its local variables, so a provider must not
// keep the sink after returning. A false from write means the data did not go out and the provider
// should give up.
struct DataSink {
    std::function<bool(const char* data, std::size_t length)> write;
    std::function<void()> done;
};

using ContentProvider = std::function<bool(std::size_t offset, std::size_t length, DataSink& sink)>;
using ChunkedContentProvider = std::function<bool(std::size_t offset, DataSink& sink)>;

struct Request {
    std::string method;
    std::string path;  // the request target without its query
    Headers headers;
    std::vector<std::pair<long long, long long>> ranges;  // never filled: the handler reads "Range" itself

    // An absent header and one with an empty value both give an empty string.
    std::string get_header_value(const std::string& key) const {
        const auto it = headers.find(key);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A handler picks one form of body: set_content, a provider of known length, or a chunked
// provider. Serve adds the length or transfer coding and the Connection header itself, so handlers
// leave those out.
struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::size_t contentLength = 0;
    ContentProvider provider;
    ChunkedContentProvider chunkedProvider;

    // Adds without replacing: setting the same key twice sends two header lines.
    void set_header(const std::string& key, const std::string& value) { headers.emplace(key, value); }
    void set_content(const std::string& content, const std::string& type) {
        body = content;
        set_header("Content-Type", type);
    }
    void set_content_provider(std::size_t length, const std::string& type, ContentProvider p) {
        contentLength = length;
        provider = std::move(p);
        set_header("Content-Type", type);
    }
    void set_chunked_content_provider(const std::string& type, ChunkedContentProvider p) {
        chunkedProvider = std::move(p);
        set_header("Content-Type", type);
    }
};

class Server {
public:
    using Handler = std::function<void(const Request&, Response&)>;

    Server() : acceptor_(io_) {}
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    virtual ~Server() { stop(); }

    bool is_valid() const { return true; }
    void set_keep_alive_max_count(std::size_t) {}  // always one request per connection
    // The pattern is ignored and the last handler registered gets every request, whatever its
    // method or path, so the handler must tell paths apart itself.
    void Get(const std::string&, Handler handler) { handler_ = std::move(handler); }

    // The port bound on `host`, or -1.
    int bind_to_any_port(const std::string& host, int = 0) {
        asio::error_code ec;
        // Port 0 lets the system choose a free port, which is read back below.
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host, ec), 0);
        if (ec) return -1;
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        // Accepting must not block, or the loop in listen_after_bind could not notice stop() while
        // no client comes.
        if (!ec) acceptor_.non_blocking(true, ec);
        if (ec) return -1;
        return acceptor_.local_endpoint(ec).port();
    }

    // Accepts until stop(), each connection on a thread of its own.
    bool listen_after_bind() {
        running_ = true;
        while (!stopping_) {
            auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
            asio::error_code ec;
            acceptor_.accept(*socket, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (ec) break;
            // Reads and writes on the connection should wait for the client, not return
            // would_block as the acceptor does.
            socket->non_blocking(false, ec);
            // Held until the thread is stored, so a connection that ends at once cannot remove its
            // socket before it was listed.
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.push_back(socket);
            threads_.emplace_back([this, socket] {
                Serve(*socket);
                std::lock_guard<std::mutex> lock(mutex_);
                connections_.remove(socket);
            });
        }
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The threads are taken out under the lock but joined without it: each needs mutex_ to
            // remove its socket before it can end, so joining under the lock would deadlock.
            threads.swap(threads_);
        }
        for (std::thread& t : threads) t.join();
        asio::error_code ec;
        acceptor_.close(ec);
        running_ = false;
        return true;
    }

    bool is_running() const { return running_; }

    // Ends the accepting and every open connection.
    void stop() {
        // Set before the sockets are shut down, so a thread woken by the shutdown already sees it.
        // It is never cleared, so a stopped server cannot listen again.
        stopping_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& socket : connections_) {
            asio::error_code ec;
            // Shutting down wakes a blocked read or write but leaves the socket object to its
            // serving thread. Joining is left to listen_after_bind.
            socket->shutdown(asio::socket_base::shutdown_both, ec);
        }
    }

private:
    static const char* Reason(int status) {
        switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 407: return "Proxy Authentication Required";
        case 500: return "Internal Server Error";
        default: return "Status";
        }
    }

    // Expects the head with the line break of its last header but without the blank line. "GET
    // /v.txt?x=1 HTTP/1.1" has spaces at 3 and 14, so the target is the 10 characters from 4 and
    // the path "/v.txt". A whole address, as sent to a proxy, stays whole in the path.
    static bool ParseHead(const std::string& head, Request& req) {
        std::size_t lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        const std::size_t sp1 = line.find(' ');
        const std::size_t sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
        req.method = line.substr(0, sp1);
        const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.path = target.substr(0, target.find('?'));
        while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string header = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const std::size_t colon = header.find(':');
            if (colon == std::string::npos) continue;
            const std::size_t valueStart = header.find_first_not_of(' ', colon + 1);
            req.headers.emplace(header.substr(0, colon),
                                valueStart == std::string::npos ? std::string() : header.substr(valueStart));
        }
        return true;
    }

    void Serve(asio::ip::tcp::socket& socket) {
        std::string head;
        char buffer[4096];
        asio::error_code ec;
        while (head.find("\r\n\r\n") == std::string::npos) {
            // Bounds a head that never ends; checked before each read, so it can be passed by less
            // than one buffer.
            if (head.size() > 64 * 1024) return;
            const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
            if (ec) return;
            head.append(buffer, n);
        }
        Request req;
        if (!ParseHead(head.substr(0, head.find("\r\n\r\n") + 2), req)) return;
        Response res;
        if (handler_) handler_(req, res);

        auto send = [&](const char* data, std::size_t n) {
            if (stopping_) return false;
            asio::error_code writeError;
            asio::write(socket, asio::buffer(data, n), writeError);
            return !writeError;
        };
        std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
        for (const auto& [key, value] : res.headers) out += key + ": " + value + "\r\n";
        if (res.chunkedProvider)
            out += "Transfer-Encoding: chunked\r\n";
        else
            out += "Content-Length: " + std::to_string(res.provider ? res.contentLength : res.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (!send(out.data(), out.size())) return;

        if (res.provider) {
            std::size_t offset = 0;
            bool ok = true;
            DataSink sink;
            sink.write = [&](const char* data, std::size_t n) {
                if (!send(data, n)) return ok = false;
                offset += n;
                return true;
            };
            sink.done = [] {};
            // A provider may deliver in portions: after 4 of 10 bytes it is called again with
            // offset 4 and length 6.
            while (ok && offset < res.contentLength)
                if (!res.provider(offset, res.contentLength - offset, sink)) return;  // the connection just closes
        } else if (res.chunkedProvider) {
            std::size_t offset = 0;
            bool ok = true;
            bool finished = false;
            DataSink sink;
            sink.write = [&](const char* data, std::size_t n) {
                char size[32];
                // A chunk's size goes out in hexadecimal, 26 bytes as "1a". A provider must not
                // write 0 bytes, since a chunk of size 0 ends the body.
                std::snprintf(size, sizeof(size), "%zx\r\n", n);
                if (!send(size, std::char_traits<char>::length(size)) || !send(data, n) || !send("\r\n", 2))
                    return ok = false;
                // Counts the body's bytes only, without the chunk framing.
                offset += n;
                return true;
            };
            sink.done = [&] {
                finished = true;
                ok = send("0\r\n\r\n", 5) && ok;
            };
            while (ok && !finished)
                if (!res.chunkedProvider(offset, sink)) return;
        } else if (!res.body.empty()) {
            if (!send(res.body.data(), res.body.size())) return;
        }
        // Only the sending side is ended, so the client sees the end of the answer while the loop
        // below still reads until it closes.
        socket.shutdown(asio::socket_base::shutdown_send, ec);
        // Lets the client read to the end before the connection is closed.
        while (!stopping_ && !ec) socket.read_some(asio::buffer(buffer), ec);
    }

    // Declared before the acceptor, which is built on it and must be destroyed first. It is never
    // run, as every operation here is synchronous.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    // Guards connections_ and threads_.
    std::mutex mutex_;
    std::list<std::shared_ptr<asio::ip::tcp::socket>> connections_;
    std::vector<std::thread> threads_;
};

}  // namespace pelmora::test::socket_http
