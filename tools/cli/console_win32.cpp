#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

#include "text/wide_text.h"
#include "tools/cli/console.h"

namespace pelmora::cli {
namespace {

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Bytes of `text` that end on a whole UTF-8 character: a character split
// between two writes would reach the console as two broken halves.
std::size_t WholeUtf8Prefix(const std::string& text) {
    std::size_t end = text.size();
    std::size_t back = 0;
    while (back < 3 && back < end && (static_cast<unsigned char>(text[end - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back >= end) return end;
    const auto lead = static_cast<unsigned char>(text[end - 1 - back]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return need > back + 1 ? end - 1 - back : end;
}

// Standard output or error: on a console the text goes through WriteConsoleW
// (the console's code page plays no part), anywhere else the UTF-8 bytes as
// they are. Kept until a line ends, the stream is flushed or it grows large.
class ConsoleOutBuf final : public std::streambuf {
public:
    explicit ConsoleOutBuf(DWORD which) : handle_(GetStdHandle(which)), console_(IsConsole(handle_)) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        pending_.push_back(traits_type::to_char_type(c));
        if (c == '\n' || pending_.size() >= kFlushBytes) Flush();
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<std::size_t>(n));
        if (pending_.size() >= kFlushBytes || pending_.find('\n') != std::string::npos) Flush();
        return n;
    }
    int sync() override {
        Flush();
        return 0;
    }

private:
    static constexpr std::size_t kFlushBytes = 4096;

    void Flush() {
        const std::size_t whole = WholeUtf8Prefix(pending_);
        if (whole == 0) return;
        if (console_) {
            const std::wstring wide = WideFromUtf8(std::string_view(pending_.data(), whole));
            std::size_t done = 0;
            while (done < wide.size()) {
                DWORD written = 0;
                const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
                if (!WriteConsoleW(handle_, wide.data() + done, chunk, &written, nullptr) || written == 0) break;
                done += written;
            }
        } else {
            std::size_t done = 0;
            while (done < whole) {
                DWORD written = 0;
                const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(whole - done, 1 << 20));
                if (!WriteFile(handle_, pending_.data() + done, chunk, &written, nullptr) || written == 0) break;
                done += written;
            }
        }
        pending_.erase(0, whole);
    }

    HANDLE handle_;
    bool console_;
    std::string pending_;
};

// Standard input on a console: ReadConsoleW gives the typed line as UTF-16
// (a province name typed as 北京 arrives whole, whatever the code page); it is
// handed on as UTF-8 with "\n" line ends. Ctrl-Z at the start of a line ends
// the input, as it does for the console's own readers.
class ConsoleInBuf final : public std::streambuf {
public:
    explicit ConsoleInBuf(HANDLE handle) : handle_(handle) {}

protected:
    int_type underflow() override {
        while (gptr() == egptr()) {
            if (ended_) return traits_type::eof();
            wchar_t wide[512] = {};
            DWORD read = 0;
            if (!ReadConsoleW(handle_, wide, 512, &read, nullptr) || read == 0) {
                ended_ = true;
                return traits_type::eof();
            }
            std::wstring text = carry_ + std::wstring(wide, read);
            carry_.clear();
            // A surrogate pair split between two reads is joined on the next.
            if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
                carry_ = text.back();
                text.pop_back();
            }
            if (atLineStart_ && !text.empty() && text.front() == 0x1A) {
                ended_ = true;
                return traits_type::eof();
            }
            // Enter arrives as "\r\n", or as "\r" alone (a console on a terminal):
            // either ends one line.
            std::wstring lines;
            for (wchar_t c : text) {
                const bool afterCr = lastWasCr_;
                lastWasCr_ = c == L'\r';
                if (c == L'\r') {
                    lines.push_back(L'\n');
                } else if (!(c == L'\n' && afterCr)) {
                    lines.push_back(c);
                }
            }
            if (!lines.empty()) atLineStart_ = lines.back() == L'\n';
            buffer_ = Utf8FromWide(lines);
            setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
        }
        return traits_type::to_int_type(*gptr());
    }

private:
    HANDLE handle_;
    std::string buffer_;
    std::wstring carry_;
    bool atLineStart_ = true;
    bool lastWasCr_ = false;
    bool ended_ = false;
};

// Escape sequences only where the console says it will act on them.
bool EnableEscapes(HANDLE handle) {
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

void PrepareConsole() {
    // Binary mode keeps "\n" as it is for anything still written through the C
    // library (text mode would write "\r\n").
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    static ConsoleOutBuf out(STD_OUTPUT_HANDLE);
    static ConsoleOutBuf err(STD_ERROR_HANDLE);
    static std::streambuf* const oldOut = std::cout.rdbuf(&out);
    static std::streambuf* const oldErr = std::cerr.rdbuf(&err);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    static ConsoleInBuf in(input);
    static std::streambuf* const oldIn = IsConsole(input) ? std::cin.rdbuf(&in) : std::cin.rdbuf();
    // The streams are flushed at exit after these buffers are gone: they get
    // their own back first.
    std::atexit([] {
        std::cout.flush();
        std::cerr.flush();
        std::cout.rdbuf(oldOut);
        std::cerr.rdbuf(oldErr);
        std::cin.rdbuf(oldIn);
    });
    EnableEscapes(GetStdHandle(STD_ERROR_HANDLE));
}

bool ErrorTakesEscapes() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(Utf8FromWide(wide[i]));
    LocalFree(wide);
    return out;
}

bool InputIsTerminal() { return IsConsole(GetStdHandle(STD_INPUT_HANDLE)); }
bool ErrorIsTerminal() { return IsConsole(GetStdHandle(STD_ERROR_HANDLE)); }

bool LocalTimeOf(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

}  // namespace pelmora::cli
