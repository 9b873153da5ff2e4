// Working folders of a network update under the user's temporary folder: the
// names derived from a package address, the file-exists test, the walk that finds
// the package file in an extraction folder, and the deletion of a folder tree.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pelmora {

// Name of the extraction folder inside a work folder.
inline constexpr const char* kExtractionFolderName = "TmpTmp";
// Entries whose path is longer than this are left out of the walk.
constexpr std::size_t kMaxPathBytes = 4095;

// The user's temporary folder ending in a separator: TMPDIR, else /tmp, on POSIX
// systems; GetTempPath on Windows.
std::string TempFolder();

// TempFolder() followed by `name`. `name` is one path component: separators
// become "_", and "." or ".." become "", so the result always lies directly in
// the temporary folder.
std::string TempPathWith(std::string_view name);

// True when `path` is non-empty and names a regular file that can be opened for
// reading (it is closed again at once). Never blocks on a pipe.
bool FileExists(const std::string& path);

// What a package address turns into on disk. fileName is the text after the last
// "/" (the whole address when it has none), baseName the file name before its
// last "." ("" when it has none). Both are single components that cannot leave
// the root: "." and ".." become "", "\" counts as a separator too, NUL becomes "_".
struct PackageWorkNames {
    std::string fileName;
    std::string baseName;
    std::string workFolder;        // root + baseName (the root itself when empty)
    std::string downloadedFile;    // workFolder + "/" + fileName
    std::string extractionFolder;  // workFolder + "/TmpTmp"
};

// Names under the temporary folder, or under `root` (a folder path) when given.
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
// is removed itself). Failures are ignored; what cannot be removed stays.
void DeleteTree(const std::string& folder);

}  // namespace pelmora
