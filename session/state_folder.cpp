/*
 * Builds the state folder's path from two given strings alone, without touching the disk.
 */
#include "session/state_folder.h"

namespace pelmora {

std::string StateFolderFrom(const char* xdgStateHome, const char* home) {
    // A relative $XDG_STATE_HOME is invalid and is ignored.
    std::string base;
    if (xdgStateHome && xdgStateHome[0] == '/') {
        base = xdgStateHome;
    } else if (home && home[0] == '/') {
        base = std::string(home);
        // A home of "/" already ends in a slash, so the base becomes "/.local/state" and not
        // "//.local/state".
        if (base.back() != '/') base += '/';
        base += ".local/state";
    } else {
        return std::string();
    }
    if (base.back() != '/') base += '/';
    return base + "pelmora/";
}

}  // namespace pelmora
