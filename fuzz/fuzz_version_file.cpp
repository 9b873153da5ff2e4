// Fuzz target: the version file a brand's server sends. Whatever the bytes, the
// parser ends, reads nothing out of bounds, and a result it gives holds a
// version that is not negative (0: line 1 had no digits) and lines no longer
// than a line may be (the address with the "http://" an address without a
// scheme is given).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "net/version_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = pelmora::ParseVersionFile(text);
    if (parsed) {
        if (parsed->networkVersion < 0) std::abort();
        if (parsed->versionLine.size() > pelmora::kVersionLineChars ||
            parsed->packageUrl.size() > pelmora::kVersionLineChars + std::strlen("http://"))
            std::abort();
    }
    return 0;
}
