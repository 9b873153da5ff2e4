// No logind here: the write goes on without a lock.
#include "session/sleep_inhibitor.h"

namespace pelmora {

std::unique_ptr<SleepInhibitor> MakeSleepInhibitor() { return MakeNoSleepInhibitor(); }

}  // namespace pelmora
