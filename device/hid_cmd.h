// CHidCmd: the command layer over CHidIO. It finds and opens the device, sends
// command frames, validates replies and runs the two data phases (reading one
// 256-byte block, writing a run of blocks). Every device operation is built from
// SendCommand, ReceiveReply, ReadBlock and WriteBlocks.
//
// Threads: one command is in flight at a time, on the thread that calls (the
// window's or the update worker's, never both at once). Close and IsConnected may
// be called from any thread; a Close makes the pending and every later call fail.
//
// Staying in step: the device answers every command exactly once, but may answer
// after the host stopped waiting. A wait that ends with no report at all (or a
// report of an exchange that could not be written) therefore puts the link out
// of step: the device may still answer, or still wait for data, and its next
// report would be taken for the answer to another command. From then on every
// command is refused, so the operation in progress ends as failed, until the
// next operation calls Resynchronize, which drains the late reports (recorded in
// the trace as LATE). Reports that are waiting when a command is about to be
// sent are late by definition (the device sends nothing unasked) and drained too.
// The reply's command byte is not compared: a device need not echo it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "device/command_frame.h"
#include "device/hid_io.h"
#include "text/reason.h"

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

    // While *flag is true no command is sent and a data phase stops at the next
    // report boundary (the owner stopped a write); both then fail. Null: never.
    void SetStopFlag(const std::atomic<bool>* flag) { stopFlag_.store(flag); }
    bool StopRequested() const {
        const std::atomic<bool>* flag = stopFlag_.load();
        return flag && flag->load();
    }

    // Device discovery: the first matching interface (enumeration order) that
    // opens wins. False when already connected, when none matches or none opens;
    // LastOpenError then says why (a permission problem names its remedy).
    bool Open();
    const Reason& LastOpenError() const { return lastOpenError_; }
    // The last Open found a matching device that another program has open (and
    // none it could open): the window treats that as not connected and tries again.
    bool LastOpenFoundBusy() const { return lastOpenBusy_; }

    // The base wait for a reply or a data report (kReplyTimeoutMs); waits for an
    // erase or a long write add to it. Tests shorten it.
    void SetReplyWaitMs(int ms) { replyWaitMs_ = ms; }
    int ReplyWaitMs() const { return replyWaitMs_; }

    // See "Staying in step" above.
    bool OutOfStep() const { return outOfStep_.load(); }
    // Drains every waiting report; after the link went out of step it also gives
    // the device up to one base wait (counted from when the wait ran out) to send
    // what it still owes, unless `waitForLate` is false (leaving the device).
    // Puts the link back in step. Returns the reports drained.
    int Resynchronize(bool waitForLate = true);

    // Why the last exchange that failed did, in words ("0xF3: no reply within
    // 5000 ms"); empty while none has failed since the last Open.
    Reason LastFailure() const;

    // Writes one command report. True when the report was written. Refused
    // (false) while the link is out of step.
    bool SendCommand(uint8_t cmd, uint32_t argA = 0, uint32_t argB = 0, uint32_t argC = 0, uint8_t argD = 0,
                     uint32_t argE = 0);

    // Reads one reply and validates it (length 23, tag "HIDC", checksum). A valid
    // frame is copied to `out` even when its status is a failure; `out` is cleared
    // first. True only for a valid frame with status 0.
    // `timeoutMs` < 0: the base wait.
    bool ReceiveReply(FrameBytes* out = nullptr, int timeoutMs = -1);

    // 0xF2 with its data phase and reply. 256 on success, -1 when the command could
    // not be sent, -2 when the data arrived but the reply was not a success, else
    // the bytes received before a data report failed.
    int ReadBlock(uint8_t area, uint32_t block, uint8_t* dest256);

    // Data phase of a 0xF3 already sent: count x 256 bytes, then the reply. The
    // bytes written on success, -2 when all was written but the reply was not a
    // success, else the bytes written before a report failed.
    int WriteBlocks(uint32_t count, const uint8_t* src, int replyTimeoutMs = -1);

    // CloseHandles and clear `connected` (removal, refusal, destruction).
    void Close();
    bool IsConnected() const { return connected.load(); }

    CHidIO io;
    std::atomic<bool> connected{false};  // true exactly while the handle is open

private:
    void NoteFailure(Reason text, bool outOfStep);
    Reason NoReport(ReasonCode what, int waitedMs) const;

    std::string simDir_;
    Reason lastOpenError_;
    bool lastOpenBusy_ = false;
    std::atomic<std::atomic<uint32_t>*> stepCounter_{nullptr};
    std::atomic<const std::atomic<bool>*> stopFlag_{nullptr};
    Report buffer_{};  // reused for every report
    uint64_t commandGeneration_ = 0;  // handle generation of the last command sent
    uint8_t lastCmd_ = 0;
    int replyWaitMs_ = kReplyTimeoutMs;
    std::atomic<bool> outOfStep_{false};
    std::chrono::steady_clock::time_point outOfStepAt_{};
    int graceMs_ = kReplyTimeoutMs;  // the base wait when the link went out of step
    mutable std::mutex failureMutex_;  // LastFailure may be read from another thread
    Reason lastFailure_;
    Reason outOfStepCause_;  // the failure that put the link out of step
};

}  // namespace pelmora
