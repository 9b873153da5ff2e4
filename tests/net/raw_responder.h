// RawResponder: a peer on 127.0.0.1 that answers one connection with the given
// bytes, whatever they are, and hangs up; for answers no HTTP server would give.
#pragma once

#include <asio.hpp>

#include <string>
#include <thread>

namespace pelmora::test {

class RawResponder {
public:
    explicit RawResponder(std::string answer) : answer_(std::move(answer)), acceptor_(io_) {
        asio::error_code ec;
        const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(4, ec);
        if (!ec) port_ = acceptor_.local_endpoint(ec).port();
        if (ec) return;
        thread_ = std::thread([this] {
            asio::ip::tcp::socket peer(io_);
            asio::error_code error;
            acceptor_.accept(peer, error);
            if (error) return;
            char request[4096];
            peer.read_some(asio::buffer(request), error);
            asio::write(peer, asio::buffer(answer_), error);
            peer.shutdown(asio::socket_base::shutdown_both, error);
        });
    }
    ~RawResponder() {
        // Wakes an accept that no client came to.
        if (thread_.joinable()) {
            asio::ip::tcp::socket wake(io_);
            asio::error_code ec;
            wake.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
            wake.close(ec);
            thread_.join();
        }
    }
    RawResponder(const RawResponder&) = delete;
    RawResponder& operator=(const RawResponder&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v.txt"; }

private:
    std::string answer_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace pelmora::test
