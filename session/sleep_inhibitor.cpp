/*
 * Supplies an inhibitor that holds nothing: Take fails with a fixed reason, so a caller runs the
 * same code on systems without a lock.
 */
#include "session/sleep_inhibitor.h"

namespace pelmora {
namespace {

class NoSleepInhibitor final : public SleepInhibitor {
public:
    bool Take(std::string* why) override {
        if (why) *why = "this system offers no sleep inhibitor";
        return false;
    }
    void Release() override {}
    bool Held() const override { return false; }
};

}  // namespace

std::unique_ptr<SleepInhibitor> MakeNoSleepInhibitor() { return std::make_unique<NoSleepInhibitor>(); }

}  // namespace pelmora
