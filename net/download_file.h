// DownloadFile: the local file a download writes into, through the system's own
// calls so that a failure carries the system's code (errno here, GetLastError
// on Windows). Paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelmora {

class DownloadFile {
public:
    DownloadFile() = default;
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    DownloadFile(DownloadFile&& other) noexcept;
    DownloadFile& operator=(DownloadFile&& other) noexcept;
    ~DownloadFile() { Close(); }

    // True when something of that name exists (a link counts, not followed).
    static bool Exists(const std::string& path);
    // Removes the file; nothing happens when it cannot.
    static void Remove(const std::string& path);
    // The system's code for a full disk, and whether a write's `error` says so.
    static int64_t DiskFullError();
    static bool IsDiskFull(int64_t error);
    // The system's words for one of these codes.
    static std::string ErrorText(int64_t error);

    // Opens `path` for writing, created when missing and emptied when `empty`;
    // others may read it meanwhile but not write it. False with the system's
    // code in `error`.
    bool Open(const std::string& path, bool empty, int64_t& error);
    // Cuts or extends the file to `length` bytes and writes on from there.
    bool SetLength(uint64_t length, int64_t& error);
    // Appends all `n` bytes.
    bool Write(const char* data, std::size_t n, int64_t& error);
    void Close();
    bool IsOpen() const { return handle_ != kClosed; }

private:
    // A file descriptor, or a HANDLE on Windows: -1 is "none" for both.
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;
};

}  // namespace pelmora
