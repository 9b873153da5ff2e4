// The raise channel: how a later start reaches the running copy. The running
// copy serves its window class, "PELMORA_CLASS"; a later start asks the first of
// "PELMORA_CLASS", "VESTRIL_CLASS" and "OMBRANE_CLASS" that answers to bring its
// window to the front and, when it was given one, to open a package file.
//
// A request is one line of UTF-8: "raise", or "open " and the package's
// absolute path. POSIX: a Unix stream socket named after the class in the
// runtime folder; the requester writes the line and closes. Windows: a
// message-only window of that class, sent the same text as WM_COPYDATA; a
// top-level window of the class (a sibling tool's) is brought to the front by
// the requester itself.
//
// Threads: a server calls its handler on a thread of its own, one request at a
// time; RaiseRunningWindow may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

inline constexpr char kWindowClassName[] = "PELMORA_CLASS";

// The classes a later start looks for, in this order.
const std::vector<std::string>& RaiseTargetClasses();

// A request is a path at most; anything longer is not ours.
inline constexpr std::size_t kMaxRaiseRequestBytes = 8192;
// How long a server waits for a connected requester's line (POSIX).
inline constexpr int kRaiseRequestWaitMs = 2000;
// WM_COPYDATA's tag for a request (Windows): "PLMR".
inline constexpr unsigned long kRaiseRequestTag = 0x524D4C50ul;

// "raise\n", or "open PATH\n" for a package (a path with a line break in it
// cannot be sent and asks for the raise only).
std::string RaiseRequestText(const std::string& packagePath);
// The package a request asks to open: the text after "open " of its first line,
// without the whitespace around the line; empty when it asks for the raise only
// (every request asks for that), also for an unknown or over-long request.
std::string PackagePathOfRaiseRequest(std::string_view request);

// Called once per request with the package to open, empty for none; on the
// server's thread. It should only hand the request on (to the window's thread).
using RaiseHandler = std::function<void(const std::string& packagePath)>;

class RaiseServer {
public:
    // Stops serving: when it returns no handler runs, and none runs later.
    virtual ~RaiseServer() = default;
};

// Serves `className` (in `folder` on POSIX, where a socket file left by a copy
// that died is replaced; the caller should hold the instance lock). Null, with
// `why` (may be null), when it cannot be served.
std::unique_ptr<RaiseServer> ServeRaiseRequests(const std::string& folder, const std::string& className,
                                                RaiseHandler handler, std::string* why);

// A later start: asks the first of `classes` that answers to raise its window
// (and to open `packagePath` when not empty). Each class is given at most
// timeoutMs. Returns the class that answered, empty when none did.
std::string RaiseRunningWindow(const std::string& folder, const std::vector<std::string>& classes,
                               const std::string& packagePath, int timeoutMs);

// Where `className` is served on POSIX; empty on Windows.
std::string RaiseSocketPath(const std::string& folder, const std::string& className);

}  // namespace pelmora
