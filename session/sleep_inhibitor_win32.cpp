// The sleep inhibitor on Windows: the thread's execution state asks the system
// to stay awake (ES_SYSTEM_REQUIRED) until the state is reset. It belongs to the
// calling thread, so Take and Release come from the same one (the worker's).
#include <windows.h>

#include "session/sleep_inhibitor.h"

namespace pelmora {
namespace {

class WindowsSleepInhibitor final : public SleepInhibitor {
public:
    ~WindowsSleepInhibitor() override { Release(); }

    bool Take(std::string* why) override {
        if (held_) return true;
        held_ = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
        if (!held_ && why) *why = "the system refused to stay awake";
        return held_;
    }
    void Release() override {
        if (!held_) return;
        SetThreadExecutionState(ES_CONTINUOUS);
        held_ = false;
    }
    bool Held() const override { return held_; }

private:
    bool held_ = false;
};

}  // namespace

std::unique_ptr<SleepInhibitor> MakeSleepInhibitor() { return std::make_unique<WindowsSleepInhibitor>(); }

}  // namespace pelmora
