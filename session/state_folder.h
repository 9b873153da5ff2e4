// The folder where the program keeps state for the owner between runs (the
// update journal, saved settings per device): $XDG_STATE_HOME/pelmora/, else
// ~/.local/state/pelmora/ (on Windows %LOCALAPPDATA%\Pelmora\). Small file helpers that keep such state whole when
// the program or the machine stops half way: an atomic replace and a synced append.
//
// Every call reports failure by its result (and an error text), never throws.
#pragma once

#include <string>
#include <string_view>

#include "text/reason.h"

namespace pelmora {

// The state folder from the environment, ending in '/'; empty when neither an
// absolute $XDG_STATE_HOME nor $HOME is known (on Windows: %LOCALAPPDATA%).
// Nothing is created.
std::string StateFolder();
// The environment variables StateFolder() looks at, for the owner's reason.
std::string StateFolderVariables();
// The same rule over given values (for tests and other front ends).
std::string StateFolderFrom(const char* xdgStateHome, const char* home);

// Creates `folder` and its parents (new folders only for the owner: 0700).
bool EnsureFolder(const std::string& folder, Reason* error = nullptr);

// Replaces `path` by `content` so that a reader sees the old or the new file,
// never a part: a temporary file beside it, fsync, rename, fsync of the folder.
bool WriteFileAtomic(const std::string& path, std::string_view content, Reason* error = nullptr);

// Appends `line` (a '\n' is added) to `path`, creating it (0600), and fsyncs it
// before returning true; a link or any other kind of file in its place is refused.
bool AppendLineSynced(const std::string& path, std::string_view line, Reason* error = nullptr);

// State files are opened without following a link and without waiting: a link,
// a FIFO, a device or a folder in their place is refused with the reason, so a
// damaged state folder can neither hang the program nor lead its writes
// elsewhere; every read is bounded.
//
// The whole file, or false when it cannot be read. Files above `maxBytes` are
// refused, so a stray huge file cannot take the memory.
bool ReadSmallFile(const std::string& path, std::string& content, std::size_t maxBytes,
                   Reason* error = nullptr);

// The file's last `maxBytes` at most, from the start of a line (older lines are
// dropped), for a journal that only grows. A missing file is empty and true.
bool ReadFileTail(const std::string& path, std::string& content, std::size_t maxBytes,
                  Reason* error = nullptr);

}  // namespace pelmora
