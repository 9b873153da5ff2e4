// The command line's watcher of Ctrl-C and SIGTERM ends with the work: its wait
// is woken instead of running to its timeout, and a wake is never a stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tools/cli/interrupt_stop.h"

namespace pelmora::cli {
namespace {

// A wait far longer than the test's bound, so only the wake can end it in time.
constexpr int kLongWaitMs = 120 * 1000;
constexpr auto kBound = std::chrono::seconds(20);

// Runs `body` in a thread that holds the stop signals blocked, as the command
// line's main thread does before it starts any other, so this test's own
// thread keeps its signal mask.
template <typename Body>
void WithBlockedSignals(Body body) {
    std::thread holder([&] {
        BlockStopSignals();
        body();
    });
    holder.join();
}

TEST(StopWatcher, AWakeEndsTheWaitWithoutAStop) {
    for (const bool wakeBeforeTheWait : {false, true}) {
        SCOPED_TRACE(wakeBeforeTheWait ? "wake before the wait" : "wake during the wait");
        WithBlockedSignals([&] {
            std::promise<void> ready;
            std::promise<bool> result;
            std::promise<void> go;
            std::shared_future<void> goSignal = go.get_future().share();
            std::thread waiter([&] {
                ready.set_value();
                if (wakeBeforeTheWait) goSignal.wait();
                result.set_value(WaitForStopSignal(kLongWaitMs));
            });
            ready.get_future().wait();
            WakeStopWaiter(waiter);
            go.set_value();
            std::future<bool> stopped = result.get_future();
            const bool ended = stopped.wait_for(kBound) == std::future_status::ready;
            EXPECT_TRUE(ended) << "the wait was not woken";
            if (ended) {
                EXPECT_FALSE(stopped.get());
            }
            waiter.join();
        });
    }
}

}  // namespace
}  // namespace pelmora::cli
