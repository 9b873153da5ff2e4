// The state folder in the browser: the page's in-memory file system, through the
// standard library only. It lasts as long as the page; nothing needs syncing.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "session/state_folder.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

bool Failed(Reason* error, ReasonCode what, const std::string& path) {
    if (error) *error = R(what, {path});
    return false;
}

}  // namespace

// With no XDG value the shared rule gives "/home/web_user/.local/state/pelmora/".
std::string StateFolder() { return StateFolderFrom(nullptr, "/home/web_user"); }

std::string StateFolderVariables() { return "HOME"; }

bool EnsureFolder(const std::string& folder, Reason* error) {
    if (folder.empty()) {
        if (error) *error = R(ReasonCode::kStateFolderUnset, {StateFolderVariables()});
        return false;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(fs::status(folder, ec))) return Failed(error, ReasonCode::kStateNotAFolder, folder);
    return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view content, Reason* error) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) return Failed(error, ReasonCode::kStateCannotWrite, temp);
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        return Failed(error, ReasonCode::kStateCannotReplace, path);
    }
    return true;
}

namespace {

// The page's file system has no FIFOs or devices of its own, but a link or a
// folder in a state file's place is refused as on the desktop.
bool IsStateFile(const std::string& path, Reason* error, bool* missing = nullptr) {
    if (missing) *missing = false;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (!fs::exists(st)) {
        if (missing) *missing = true;
        return Failed(error, ReasonCode::kStateCannotOpen, path);
    }
    if (fs::is_symlink(st)) return Failed(error, ReasonCode::kStateIsALink, path);
    if (!fs::is_regular_file(st)) return Failed(error, ReasonCode::kStateNotRegular, path);
    return true;
}

}  // namespace

bool AppendLineSynced(const std::string& path, std::string_view line, Reason* error) {
    bool missing = false;
    if (!IsStateFile(path, error, &missing) && !missing) return false;
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << line << '\n';
    return out ? true : Failed(error, ReasonCode::kStateCannotWrite, path);
}

bool ReadSmallFile(const std::string& path, std::string& content, std::size_t maxBytes, Reason* error) {
    content.clear();
    if (!IsStateFile(path, error)) return false;
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return Failed(error, ReasonCode::kStateCannotRead, path);
    if (size > maxBytes) return Failed(error, ReasonCode::kStateTooLarge, path);
    std::ifstream in(path, std::ios::binary);
    content.resize(static_cast<std::size_t>(size));
    in.read(content.data(), static_cast<std::streamsize>(size));
    if (!in) {
        content.clear();
        return Failed(error, ReasonCode::kStateCannotRead, path);
    }
    return true;
}

bool ReadFileTail(const std::string& path, std::string& content, std::size_t maxBytes, Reason* error) {
    content.clear();
    bool missing = false;
    if (!IsStateFile(path, error, &missing)) return missing;
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return Failed(error, ReasonCode::kStateCannotRead, path);
    // One byte before the newest maxBytes too: it tells whether they begin
    // with a whole line.
    const bool cut = size > maxBytes;
    const uintmax_t take = cut ? maxBytes + 1 : size;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - take));
    content.resize(static_cast<std::size_t>(take));
    in.read(content.data(), static_cast<std::streamsize>(take));
    if (!in) {
        content.clear();
        return Failed(error, ReasonCode::kStateCannotRead, path);
    }
    if (cut) content.erase(0, std::min(content.size(), content.find('\n') + 1));
    return true;
}

}  // namespace pelmora
