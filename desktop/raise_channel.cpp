/*
 * Turns a package path into a one-line request and reads it back, keeping no state. A request is
 * either "open " with a path or a bare "raise", and the reader answers an empty path for whatever
 * it cannot take as an open request.
 */
#include "desktop/raise_channel.h"

namespace pelmora {
namespace {

constexpr std::string_view kOpenPrefix = "open ";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

const std::vector<std::string>& RaiseTargetClasses() {
    static const std::vector<std::string> classes = {kWindowClassName, "VESTRIL_CLASS", "OMBRANE_CLASS"};
    return classes;
}

std::string RaiseRequestText(const std::string& packagePath) {
    // A newline would end the request early and an overlong path would be cut, so both fall back
    // to a plain raise.
    if (packagePath.empty() || packagePath.find('\n') != std::string::npos ||
        packagePath.size() + kOpenPrefix.size() + 1 > kMaxRaiseRequestBytes)
        return "raise\n";
    return std::string(kOpenPrefix) + packagePath + "\n";
}

std::string PackagePathOfRaiseRequest(std::string_view request) {
    const std::size_t end = request.find('\n');
    // A cut-off path would name another file.
    if (end == std::string_view::npos && request.size() >= kMaxRaiseRequestBytes) return std::string();
    std::string_view line = request.substr(0, end);
    if (line.size() >= kMaxRaiseRequestBytes) return std::string();
    while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
    // "open " without a path has been trimmed to "open" by now and fails this test.
    if (line.substr(0, kOpenPrefix.size()) != kOpenPrefix) return std::string();
    return std::string(line.substr(kOpenPrefix.size()));
}

}  // namespace pelmora
