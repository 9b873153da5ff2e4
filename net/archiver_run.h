// The portable steps of running an archiver program (Windows) around the
// platform's own process handling:
// measuring the extraction folder against its bounds, and what is done with the
// folder once the archiver has ended.
#pragma once

#include <string>

#include "net/archiver.h"

namespace pelmora {

// Measures `folder` against the size and entry bounds; kNone while within them
// (and at once, without measuring, when neither is set).
ExtractionBound MeasureExtraction(const std::string& folder, const ExtractionBounds& bounds);

// After the archiver (and all it started) has ended: a run that passed a bound
// loses its folder; otherwise the folder is measured once more, since an archiver
// may be quicker than one measuring step, and its exit code is judged: a failure
// loses the folder too. What stays loses its unsafe entries, removed by the
// platform's `removeUnsafe`.
ArchiverRun FinishArchiverRun(const ArchiverCommand& command, const ExtractionBounds& bounds, ArchiverRun run,
                              int (*removeUnsafe)(const std::string& folder));

}  // namespace pelmora
