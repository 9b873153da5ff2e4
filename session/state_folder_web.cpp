// The state folder in the browser: the page's in-memory file system, through the
// standard library only. It lasts as long as the page; nothing needs syncing.
#include <filesystem>
#include <fstream>
#include <system_error>

#include "session/state_folder.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

bool Failed(std::string* error, const std::string& what, const std::string& path) {
    if (error) *error = what + " " + path;
    return false;
}

}  // namespace

// With no XDG value the shared rule gives "/home/web_user/.local/state/pelmora/".
std::string StateFolder() { return StateFolderFrom(nullptr, "/home/web_user"); }

bool EnsureFolder(const std::string& folder, std::string* error) {
    if (folder.empty()) return Failed(error, "no state folder", "");
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Success is judged by what is there afterwards and not by the creation's error code, so a
    // folder that existed before passes.
    if (!fs::is_directory(fs::status(folder, ec))) return Failed(error, "not a folder:", folder);
    return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view content, std::string* error) {
    const std::string temp = path + ".tmp";
    {
        // The inner block ends the stream's life before the rename, so the file is closed by then.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) return Failed(error, "cannot write", temp);
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        return Failed(error, "cannot replace", path);
    }
    return true;
}

bool AppendLineSynced(const std::string& path, std::string_view line, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // A stream that failed to open ignores the output and stays failed, so the one check below
    // also covers the open.
    out << line << '\n';
    return out ? true : Failed(error, "cannot write", path);
}

bool ReadSmallFile(const std::string& path, std::string& content, std::size_t maxBytes, std::string* error) {
    content.clear();
    std::error_code ec;
    // A missing path ends here too, since its status is not that of a regular file.
    if (!fs::is_regular_file(fs::status(path, ec))) return Failed(error, "not a regular file:", path);
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return Failed(error, "cannot read", path);
    if (size > maxBytes) return Failed(error, "too large:", path);
    std::ifstream in(path, std::ios::binary);
    // The size was checked first, so this allocation stays within `maxBytes`.
    content.resize(static_cast<std::size_t>(size));
    in.read(content.data(), static_cast<std::streamsize>(size));
    // If the file shrank from 100 to 60 bytes meanwhile, the read fails, and clearing drops the 40
    // zero bytes that resize left at the end.
    if (!in) {
        content.clear();
        return Failed(error, "cannot read", path);
    }
    return true;
}

}  // namespace pelmora
