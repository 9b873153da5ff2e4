// GBK in the browser: decoding with the page's TextDecoder('gbk'); encoding (only
// the build's fixed texts need it) through a reverse table the same decoder
// fills once.
#include <emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "text/gbk.h"

namespace pelmora {
namespace {

// Decodes `size` GBK bytes into a malloc'd buffer: [length:int32][UTF-8 bytes].
EM_JS(char*, PelmoraGbkDecode, (const char* bytes, int size), {
    const text = new TextDecoder('gbk').decode(HEAPU8.slice(bytes, bytes + size));
    const utf8 = new TextEncoder().encode(text);
    const out = _malloc(4 + utf8.length);
    HEAP32[out >> 2] = utf8.length;
    HEAPU8.set(utf8, out + 4);
    return out;
});

// Encodes `size` UTF-8 bytes as GBK into a malloc'd buffer: [length:int32][bytes];
// null when a character has no GBK form (or the UTF-8 is invalid).
EM_JS(char*, PelmoraGbkEncode, (const char* utf8, int size), {
    if (!Module.pelmoraGbkTable) {
        // Every two-byte GBK code, decoded once: code point -> code.
        const table = new Map();
        const decoder = new TextDecoder('gbk');
        const pair = new Uint8Array(2);
        for (let lead = 0x81; lead <= 0xFE; ++lead) {
            for (let trail = 0x40; trail <= 0xFE; ++trail) {
                if (trail === 0x7F) continue;
                pair[0] = lead;
                pair[1] = trail;
                const ch = decoder.decode(pair);
                if (ch.length === 1 && ch !== '\uFFFD' && !table.has(ch)) table.set(ch, (lead << 8) | trail);
            }
        }
        Module.pelmoraGbkTable = table;
    }
    let text;
    try {
        text = new TextDecoder('utf-8', {fatal: true}).decode(HEAPU8.slice(utf8, utf8 + size));
    } catch (e) {
        return 0;
    }
    const bytes = [];
    for (const ch of text) {
        const cp = ch.codePointAt(0);
        if (cp < 0x80) {
            bytes.push(cp);
            continue;
        }
        const code = Module.pelmoraGbkTable.get(ch);
        if (code === undefined) return 0;
        bytes.push(code >> 8, code & 0xFF);
    }
    const out = _malloc(4 + bytes.length);
    HEAP32[out >> 2] = bytes.length;
    HEAPU8.set(bytes, out + 4);
    return out;
});

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// The bytes of a [length:int32][bytes] buffer.
std::string Unpack(const char* buffer) {
    int32_t length = 0;
    std::memcpy(&length, buffer, sizeof length);
    return std::string(buffer + 4, static_cast<std::size_t>(length));
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
    const std::unique_ptr<char, FreeDeleter> text(PelmoraGbkDecode(gbk.data(), static_cast<int>(gbk.size())));
    return text ? Unpack(text.get()) : std::string();
}

std::optional<std::string> Utf8ToGbk(std::string_view utf8) {
    const std::unique_ptr<char, FreeDeleter> out(PelmoraGbkEncode(utf8.data(), static_cast<int>(utf8.size())));
    if (!out) return std::nullopt;
    return Unpack(out.get());
}

}  // namespace pelmora
