/*
 * Runs desktop_peer as a Windows process: the constructor joins the program and its arguments into
 * one command line, Wait and Kill work on the process handle, and the destructor ends a running
 * peer and closes the handles. A null hProcess means that the start failed, a negative status that
 * no end has been seen yet. Text is UTF-8 towards the tests and UTF-16 towards the system.
 */
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/desktop/peer_process.h"
#include "text/win32_support.h"
#include "text/wide_text.h"

namespace pelmora::test {
namespace {

// One argument as the C runtime splits a command line again.
std::wstring Quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are plain characters to the C runtime unless a quote follows, so they are
        // counted until the next character is known. Before a quote, n of them become 2n + 1, the
        // last one escaping the quote: one becomes three. Before anything else they stay n.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // These stand before the closing quote and would escape it, so they are doubled: a folder that
    // ends in one backslash gets two.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

struct PeerProcess::Impl {
    PROCESS_INFORMATION info{};
    int status = -1;
    std::string why;
};

PeerProcess::PeerProcess(const std::vector<std::string>& args) : impl_(std::make_unique<Impl>()) {
    wchar_t self[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring program = (std::filesystem::path(std::wstring(self, n)).parent_path() / L"desktop_peer.exe").wstring();
    std::wstring line = Quoted(program);
    for (const std::string& arg : args) line += L" " + Quoted(WideFromUtf8(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (win32::StartProcess(program.c_str(), line, FALSE, 0, nullptr, startup, impl_->info)) return;
    // Cleared so that hProcess is null after a failed start, which the other methods take as the
    // sign of it.
    impl_->info = PROCESS_INFORMATION{};
    impl_->why = "cannot start " + Utf8FromWide(program) + ": " + win32::ErrorText(GetLastError());
}

PeerProcess::~PeerProcess() {
    if (!impl_->info.hProcess) return;
    // Kill needs the process handle, so this comes before the handles are closed.
    if (impl_->status < 0) Kill();
    CloseHandle(impl_->info.hThread);
    CloseHandle(impl_->info.hProcess);
}

bool PeerProcess::Started() const { return impl_->info.hProcess != nullptr; }

const std::string& PeerProcess::Why() const { return impl_->why; }

int PeerProcess::Wait(int timeoutMs) {
    if (!impl_->info.hProcess) return -1;
    if (impl_->status >= 0) return impl_->status;
    // A timeout leaves status as it was, so Wait can be called again later.
    if (WaitForSingleObject(impl_->info.hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(impl_->info.hProcess, &code);
    impl_->status = static_cast<int>(code);
    return impl_->status;
}

void PeerProcess::Kill() {
    if (!impl_->info.hProcess || impl_->status >= 0) return;
    TerminateProcess(impl_->info.hProcess, 137);
    // TerminateProcess returns before the process is gone. Without this wait, a caller that then
    // tries the lock would race with its end.
    WaitForSingleObject(impl_->info.hProcess, INFINITE);
    impl_->status = 137;
}

std::vector<std::string> ProgramArguments(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!args) return out;
    // Index 0 is the program itself. The array and its strings are one block, which the single
    // LocalFree below gives back.
    for (int i = 1; i < n; ++i) out.push_back(Utf8FromWide(args[i]));
    LocalFree(args);
    return out;
}

bool WaitForFile(const std::string& path, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::error_code ec;
    // Widened first, because a path made from a narrow string would be read in the ANSI code page.
    const std::filesystem::path file(WideFromUtf8(path));
    while (!std::filesystem::exists(file, ec)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace pelmora::test
