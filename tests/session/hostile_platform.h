// What the hostile cases look at that only the system can tell.
#pragma once

#include <string>
#include <vector>

namespace pelmora::test {

// Processes whose command line names something in `folder` (an archiver left
// running there), one "<id>: <command line>" each.
std::vector<std::string> ProcessesUsing(const std::string& folder);

}  // namespace pelmora::test
