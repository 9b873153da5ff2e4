// GBK conversion on POSIX systems, with iconv.
#include <iconv.h>

#include <cerrno>
#include <memory>

#include "text/gbk.h"

namespace pelmora {
namespace {

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle Open(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure as -1, not null; mapping it to null keeps IconvCloser from
    // closing an invalid descriptor.
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    return IconvHandle(cd);
}

// Converts `in`; on an invalid or incomplete sequence either skips one byte and
// appends `replacement`, or fails when replacement is null.
std::optional<std::string> Convert(const char* to, const char* from, std::string_view in,
                                   const char* replacement) {
    IconvHandle cd = Open(to, from);
    if (!cd) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 2 + 4);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buffer[256];
    while (srcLeft > 0) {
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        size_t rc = iconv(static_cast<iconv_t>(cd.get()), &src, &srcLeft, &dst, &dstLeft);
        // Appended before the error check, so text converted ahead of a bad byte is kept.
        out.append(buffer, static_cast<size_t>(dst - buffer));
        if (rc != static_cast<size_t>(-1)) continue;
        // Only the 256-byte buffer was full; src and srcLeft have already advanced, so the next
        // pass goes on from there.
        if (errno == E2BIG) continue;
        if (!replacement) return std::nullopt;
        out += replacement;
        // iconv stops at the start of the bad sequence, so without this step the loop would never
        // end. 41 FF 42 becomes "A", U+FFFD, "B".
        ++src;
        --srcLeft;
        iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
    // With a replacement given, Convert fails only when iconv_open does; the result is then empty.
    return Convert("UTF-8", "GBK", gbk, "\xEF\xBF\xBD").value_or(std::string());
}

std::optional<std::string> Utf8ToGbk(std::string_view utf8) {
    return Convert("GBK", "UTF-8", utf8, nullptr);
}

}  // namespace pelmora
