// Archives made by other tools for the Linux tests: Debian's 7-Zip and bsdtar,
// and Python's zipfile (names with the UTF-8 flag, or GBK names as Windows
// zips carry them). Each maker returns the archive's bytes, "" when the tool
// is missing or failed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace pelmora::test {

// Runs args[0] (a path) in `cwd` with LANG=C.UTF-8 (7-Zip reads file names in
// the locale), output discarded; its exit status, -1 when it did not run.
inline int RunTool(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> a = args;
    if (!cwd.empty()) a.insert(a.begin(), {"/usr/bin/env", "-C", cwd});
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string lang = "LANG=C.UTF-8", lcAll = "LC_ALL=C.UTF-8", path = "PATH=/usr/bin:/bin";
    char* envp[] = {lang.data(), lcAll.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

inline std::string ReadBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `files` (relative path -> bytes) below `stage`.
inline void StageFiles(const std::filesystem::path& stage, const std::map<std::string, std::string>& files) {
    std::filesystem::remove_all(stage);
    for (const auto& [rel, bytes] : files) {
        const std::filesystem::path p = stage / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
}

inline std::string SevenZipPath() {
    for (const char* p : {"/usr/bin/7zz", "/usr/bin/7z", "/usr/bin/7za"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

// 7-Zip's archive of `files`; `extra` adds switches (-tzip, -pSECRET, -mhe=on).
inline std::string MakeWith7z(const std::filesystem::path& work, const std::map<std::string, std::string>& files,
                              const std::vector<std::string>& extra = {}) {
    const std::string program = SevenZipPath();
    if (program.empty()) return "";
    const std::filesystem::path stage = work / "stage7z";
    StageFiles(stage, files);
    const std::filesystem::path out = work / "made.7z";
    std::filesystem::remove(out);
    std::vector<std::string> args{program, "a", "-bd", "-y"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out.string());
    args.push_back(".");
    const int rc = RunTool(args, stage.string());
    std::filesystem::remove_all(stage);
    return rc == 0 ? ReadBytes(out) : "";
}

// bsdtar's archive of `files` in `format` ("zip", "7zip").
inline std::string MakeWithBsdtar(const std::filesystem::path& work, const std::map<std::string, std::string>& files,
                                  const std::string& format) {
    if (::access("/usr/bin/bsdtar", X_OK) != 0) return "";
    const std::filesystem::path stage = work / "stagetar";
    StageFiles(stage, files);
    const std::filesystem::path out = work / "made.bsdtar";
    std::filesystem::remove(out);
    const int rc = RunTool({"/usr/bin/bsdtar", "--format", format, "-cf", out.string(), "."}, stage.string());
    std::filesystem::remove_all(stage);
    return rc == 0 ? ReadBytes(out) : "";
}

// Python's zipfile, deflated. "utf8": names with the UTF-8 flag, as zipfile
// writes them; "gbk": names in GBK without the flag, made by an MS-DOS host, as
// Windows archivers write them (zipfile itself writes no GBK, so an ASCII
// stand-in of the same length is replaced in the finished archive).
inline std::string MakeWithPython(const std::filesystem::path& work, const std::map<std::string, std::string>& files,
                                  const std::string& names) {
    if (::access("/usr/bin/python3", X_OK) != 0) return "";
    const std::filesystem::path stage = work / "stagepy";
    StageFiles(stage, files);
    const std::filesystem::path out = work / "made.zip";
    std::filesystem::remove(out);
    static const char* const kScript = R"PY(
import os, sys, zipfile
out, stage, names = sys.argv[1], sys.argv[2], sys.argv[3]
swaps = []
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for top, _, files in sorted(os.walk(stage)):
        for f in sorted(files):
            path = os.path.join(top, f)
            rel = os.path.relpath(path, stage).replace(os.sep, "/")
            data = open(path, "rb").read()
            if names == "gbk":
                gbk = rel.encode("gbk")
                stand_in = bytes(b if b < 0x80 else 0x51 for b in gbk)
                swaps.append((stand_in, gbk))
                info = zipfile.ZipInfo(stand_in.decode("ascii"), (2024, 1, 1, 0, 0, 0))
                info.create_system = 0
            else:
                info = zipfile.ZipInfo(rel, (2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
blob = open(out, "rb").read()
for stand_in, gbk in swaps:
    blob = blob.replace(stand_in, gbk)
open(out, "wb").write(blob)
)PY";
    const int rc = RunTool({"/usr/bin/python3", "-c", kScript, out.string(), stage.string(), names});
    std::filesystem::remove_all(stage);
    return rc == 0 ? ReadBytes(out) : "";
}

}  // namespace pelmora::test
