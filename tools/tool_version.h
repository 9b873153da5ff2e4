// What `--version` prints for each of the tools: the build's version and the
// tool version the program reports to devices (the newest settings structure
// it handles).
#pragma once

#include <string>

#include "device/device_link.h"

#ifndef PELMORA_BUILD_VERSION
#define PELMORA_BUILD_VERSION "unknown"
#endif

namespace pelmora {

inline std::string ToolVersionText(const char* tool) {
    return std::string(tool) + " " + PELMORA_BUILD_VERSION + " (tool version " + std::to_string(kMaxParamVersion) + ")";
}

}  // namespace pelmora
