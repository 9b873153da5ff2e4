// Working folders of a network update in Pelmora's own folder under the user's
// temporary folder: the names derived from a package address, the file-exists
// test, the walk that finds the package file in an extraction folder, the
// measure and the deletion of a folder tree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "text/reason.h"

namespace pelmora {

// Name of the extraction folder inside a work folder.
inline constexpr const char* kExtractionFolderName = "TmpTmp";
// Entries whose path is longer than this are left out of the walk.
constexpr std::size_t kMaxPathBytes = 4095;

// The user's temporary folder ending in a separator: TMPDIR, else /tmp, on POSIX
// systems; GetTempPath on Windows.
std::string TempFolder();

// Pelmora's own folder for work files: "pelmora-<uid>" in the user's temporary
// folder (TempFolder), ending in "/". Names taken from a server can then
// reach only what Pelmora made.
std::string WorkRootPath();

// Makes sure the own folder exists (created 0700), is a real folder (not a link)
// and belongs to this user; its mode is narrowed to 0700 when wider. False with
// an English reason otherwise: nothing may then be written or removed in it.
bool PrepareWorkRoot(Reason* reason);

// The own folder (WorkRootPath) followed by `name`. `name` is one path component:
// separators become "_", and "." or ".." become "", so the result always lies
// directly in the own folder.
std::string TempPathWith(std::string_view name);

// Bytes an unprivileged user may still write on the file system that holds
// `path` (its folder when `path` does not exist); nullopt when unknown.
std::optional<uint64_t> FreeBytesAt(const std::string& path);

// True when `path` is non-empty and names a regular file that can be opened for
// reading (it is closed again at once). Never blocks on a pipe.
bool FileExists(const std::string& path);

// What a package address turns into on disk. fileName is the text after the last
// "/" (the whole address when it has none), baseName the file name before its
// last "." ("" when it has none). Both are single components that cannot leave
// the root: "." and ".." become "", "\" counts as a separator too, NUL becomes "_".
// An address whose file name comes out empty ("…/a/", "…/..") names no file and
// is refused (usable false): its names would be the root folder itself.
struct PackageWorkNames {
    bool usable = false;
    std::string fileName;
    std::string baseName;
    std::string workFolder;        // root + baseName (the root itself when empty)
    std::string downloadedFile;    // workFolder + "/" + fileName
    std::string extractionFolder;  // workFolder + "/TmpTmp"
};

// Names under the own folder (WorkRootPath), or under `root` when given.
PackageWorkNames MakePackageWorkNames(std::string_view packageUrl);
PackageWorkNames MakePackageWorkNames(std::string_view packageUrl, const std::string& root);

// The update worker's archive test on the downloaded file's path, case-sensitive:
// it ends in "rar", "zip" or "7z".
bool IsArchivePath(std::string_view path);

// Called for every entry the walk hands over; non-zero stops the current folder.
using EnumerateCallback = std::function<int(const std::string& path, bool isFolder)>;

// Walks `folder` in name order, handing regular files to `callback` (and, without
// recurse, sub-folders too); with recurse set it descends into sub-folders, whose
// stop ends only their own listing. Symbolic links, devices and pipes are never
// handed over nor followed, and the walk never leaves `folder`. Returns the number
// of entries handed over (those of sub-folders included), or -1 when `folder` is
// not a real folder or cannot be listed.
int EnumerateFiles(const std::string& folder, const EnumerateCallback& callback, bool recurse);

// The package-file test for EnumerateFiles: a file whose extension (text after
// the last ".", compared in lower case) is "dpq" is stored in `packagePath` with
// its letter case unchanged, and the answer is 1; folders and other files give 0.
int MatchPackageFile(const std::string& path, bool isFolder, std::string& packagePath);

// Removes `folder` and everything below it without ever following a link (a link
// is removed itself). The walk works relative to each folder's descriptor and
// holds one at a time, so neither path length nor depth limits it. Failures are
// ignored; what cannot be removed stays.
void DeleteTree(const std::string& folder);

struct TreeMeasure {
    uint64_t bytes = 0;    // apparent sizes of everything but folders
    uint64_t entries = 0;  // every entry below the folder, folders included
    bool complete = true;  // false when the walk stopped at a limit
};

// Measures the tree below `folder` the way DeleteTree walks it. The walk stops
// once bytes pass `maxBytes` or entries pass `maxEntries` (0 = no limit).
TreeMeasure MeasureTree(const std::string& folder, uint64_t maxBytes = 0, uint64_t maxEntries = 0);

}  // namespace pelmora
