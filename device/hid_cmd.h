// CHidCmd: the command layer over CHidIO. It finds and opens the device, sends
// command frames, validates replies and runs the two data phases (reading one
// 256-byte block, writing a run of blocks). Every device operation is built from
// SendCommand, ReceiveReply, ReadBlock and WriteBlocks.
//
// Threads: one command is in flight at a time, on the thread that calls (the
// window's or the update worker's, never both at once). Close and IsConnected may
// be called from any thread; a Close makes the pending and every later call fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device/command_frame.h"
#include "device/hid_io.h"

namespace pelmora {

class CHidCmd {
public:
    CHidCmd() = default;
    CHidCmd(const CHidCmd&) = delete;
    CHidCmd& operator=(const CHidCmd&) = delete;
    virtual ~CHidCmd();

    // Where discovery looks: empty = real HID devices (hidapi), else the sim folder.
    void SetSimDir(std::string simDir) { simDir_ = std::move(simDir); }
    const std::string& SimDir() const { return simDir_; }

    // Every data report written adds its payload bytes (64) to *counter; this is
    // how transfer progress reaches the window's timer. Null: not counted.
    void SetStepCounter(std::atomic<uint32_t>* counter) { stepCounter_.store(counter); }

    // Device discovery: the first matching interface (enumeration order) that
    // opens wins. False when already connected, when none matches or none opens;
    // LastOpenError then says why (a permission problem names its remedy).
    bool Open();
    const std::string& LastOpenError() const { return lastOpenError_; }

    // Writes one command report. True when the report was written.
    bool SendCommand(uint8_t cmd, uint32_t argA = 0, uint32_t argB = 0, uint32_t argC = 0, uint8_t argD = 0,
                     uint32_t argE = 0);

    // Reads one reply and validates it (length 23, tag "HIDC", checksum). A valid
    // frame is copied to `out` even when its status is a failure; `out` is cleared
    // first. True only for a valid frame with status 0.
    bool ReceiveReply(FrameBytes* out = nullptr, int timeoutMs = kReplyTimeoutMs);

    // 0xF2 with its data phase and reply. 256 on success, -1 when the command could
    // not be sent, -2 when the data arrived but the reply was not a success, else
    // the bytes received before a data report failed.
    int ReadBlock(uint8_t area, uint32_t block, uint8_t* dest256);

    // Data phase of a 0xF3 already sent: count x 256 bytes, then the reply. The
    // bytes written on success, -2 when all was written but the reply was not a
    // success, else the bytes written before a report failed.
    int WriteBlocks(uint32_t count, const uint8_t* src, int replyTimeoutMs = kReplyTimeoutMs);

    // CloseHandles and clear `connected` (removal, refusal, destruction).
    void Close();
    bool IsConnected() const { return connected.load(); }

    CHidIO io;
    std::atomic<bool> connected{false};  // true exactly while the handle is open

private:
    std::string simDir_;
    std::string lastOpenError_;
    std::atomic<std::atomic<uint32_t>*> stepCounter_{nullptr};
    Report buffer_{};  // reused for every report
    uint64_t commandGeneration_ = 0;  // handle generation of the last command sent
};

}  // namespace pelmora
