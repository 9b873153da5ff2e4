// SimClient: a bare sim-link host for the emulator tests. It speaks the socket
// protocol directly (SOCK_SEQPACKET, one 65-byte report per message), without the
// project's transport, so the tests see exactly what the device sends.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "device/command_frame.h"

namespace pelmora::test {

class SimClient {
public:
    SimClient() = default;
    explicit SimClient(const std::string& path) { Connect(path); }
    ~SimClient() { Close(); }
    SimClient(const SimClient&) = delete;
    SimClient& operator=(const SimClient&) = delete;

    // The platform part (sim_client_<platform>.cpp): a socket, or a named pipe
    // in message mode on Windows.
    bool Connect(const std::string& path);
    void Close();
    bool IsOpen() const { return handle_ != kNone; }
    bool SendBytes(const uint8_t* data, std::size_t size);
    bool Send(const Report& r) { return SendBytes(r.data(), r.size()); }
    bool Command(uint8_t cmd, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint8_t d = 0, uint32_t e = 0) {
        CommandFrame f;
        f.cmd = cmd;
        f.argA = a;
        f.argB = b;
        f.argC = c;
        f.argD = d;
        f.argE = e;
        return Send(MakeCommandReport(f));
    }

    // One message; nullopt on timeout or when the device closed the link.
    std::optional<std::vector<uint8_t>> Receive(int timeoutMs = 10000);
    // True when the device closed the link (end of stream) within the time.
    bool PeerClosed(int timeoutMs = 10000);

    // A reply frame: the 27 frame bytes when the message is a valid reply.
    struct Reply {
        bool valid = false;
        CommandFrame frame;
        std::size_t size = 0;
    };
    std::optional<Reply> ReceiveReply(int timeoutMs = 10000) {
        auto msg = Receive(timeoutMs);
        if (!msg) return std::nullopt;
        Reply r;
        r.size = msg->size();
        if (msg->size() == kReportSize && FrameIsValid(msg->data() + 1)) {
            r.valid = true;
            r.frame = CommandFrame::Decode(msg->data() + 1);
        }
        return r;
    }

    // 0xF3 with its data phase; the reply.
    std::optional<Reply> Write(uint8_t area, uint32_t block, const std::vector<uint8_t>& data, uint32_t argC,
                               uint32_t argE) {
        if (!Command(kCmdWriteBlocks, block, static_cast<uint32_t>(data.size() / kBlockSize), argC, area, argE))
            return std::nullopt;
        for (std::size_t i = 0; i < data.size(); i += kReportPayload)
            if (!Send(MakeDataReport(data.data() + i))) return std::nullopt;
        return ReceiveReply();
    }

private:
    static constexpr intptr_t kNone = -1;
    intptr_t handle_ = kNone;  // a descriptor, or a HANDLE on Windows
};

// True while the emulated device `name` of `folder` is plugged in: its socket
// exists (on Windows its marker file).
bool SimEntryExists(const std::string& folder, const std::string& name);

}  // namespace pelmora::test
