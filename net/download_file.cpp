// The download's local file: what every system's file does alike.
#include "net/download_file.h"

#include <utility>

namespace pelmora {

DownloadFile::DownloadFile(DownloadFile&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, kClosed);
    }
    return *this;
}

}  // namespace pelmora
