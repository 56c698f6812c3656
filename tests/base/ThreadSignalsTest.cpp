// Library threads block asynchronous signals, but run application callbacks with the mask of
// the application thread that made them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/ThreadSignals.h"
#include "platform/DispatchQueue.h"
#include "ports/RAZIThread.h"
#include "support/SignalMasks.h"

using namespace std::chrono_literals;

namespace {

using Blocked = qvtest::BlockedSignals;
using qvtest::ApplicationMaskOnThisThread;
using qvtest::CurrentlyBlocked;

// Expected outside any guard on a library thread: all three tracked signals blocked, which the
// loop checks both before and after the guards.
constexpr Blocked kAllBlocked{true, true, true};
// Expected inside a guard: the mask the creating thread had under ApplicationMaskOnThisThread,
// with only the last of the three signals blocked.
constexpr Blocked kApplications{false, false, true};

// What one thread saw around a callback (with another nested in it).
struct Sightings {
    // Filled in by Observe on the observed thread and read by the test only once done is ready.
    Blocked before, inNested, inOuterAfterNested, after;
    std::promise<void> done;
};

// Samples the mask before two nested guards, inside them and after them. done is set last, so
// every field is written before the test's future becomes ready.
void Observe(Sightings& s) {
    s.before = CurrentlyBlocked();
    {
        const ApplicationSignalMask outer;
        {
            const ApplicationSignalMask nested;
            s.inNested = CurrentlyBlocked();
        }
        // Taken after the inner guard ends. Its exit must leave the outer guard's mask in place
        // rather than put back the library mask.
        s.inOuterAfterNested = CurrentlyBlocked();
    }
    s.after = CurrentlyBlocked();
    s.done.set_value();
}

void ObserveOnRaziThread(std::shared_ptr<Sightings> s) {
    // StartThread takes only a function and a void pointer, so the shared_ptr goes on the heap.
    // The captureless lambda adopts it into a unique_ptr and frees it when Observe returns.
    auto* held = new std::shared_ptr<Sightings>(std::move(s));
    const bool started = RAZIThread::StartThread(
        [](void* raw) {
            std::unique_ptr<std::shared_ptr<Sightings>> owned(static_cast<std::shared_ptr<Sightings>*>(raw));
            Observe(**owned);
        },
        held);
    // Ownership stays here only when no thread started.
    if (!started) delete held;
    // ASSERT_TRUE in a void helper returns from this function only. The test then also fails on
    // its ten-second wait, since done is never set.
    ASSERT_TRUE(started);
}

struct Runner {
    const char* name;
    std::function<void(std::shared_ptr<Sightings>)> run;
};

}  // namespace

TEST(ApplicationSignalMask, CallbacksOnLibraryThreadsSeeTheApplicationsMask) {
    const Runner runners[] = {
        {"detached thread", [](std::shared_ptr<Sightings> s) { ObserveOnRaziThread(std::move(s)); }},
        {"dispatch queue",
         [](std::shared_ptr<Sightings> s) {
             DispatchQueue queue("signals", DispatchQueue::Kind::Serial);
             queue.async([s] { Observe(*s); });
         }},
        {"concurrent queue",
         [](std::shared_ptr<Sightings> s) {
             DispatchQueue queue("signals", DispatchQueue::Kind::Concurrent);
             queue.async([s] { Observe(*s); });
         }},
        // Made by library code outside any callback: the creator's mask is the blocked one.
        {"thread started by a queue's task",
         [](std::shared_ptr<Sightings> s) {
             DispatchQueue queue("signals", DispatchQueue::Kind::Serial);
             queue.async([s] { ObserveOnRaziThread(s); });
         }},
        {"queue made on a library thread",
         [](std::shared_ptr<Sightings> s) {
             DispatchQueue outer("signals", DispatchQueue::Kind::Serial);
             outer.async([s] {
                 DispatchQueue inner("inner", DispatchQueue::Kind::Serial);
                 inner.async([s] { Observe(*s); });
             });
         }},
        {"thread started by a callback",
         [](std::shared_ptr<Sightings> s) {
             DispatchQueue queue("signals", DispatchQueue::Kind::Serial);
             queue.async([s] {
                 // Even under a callback's guard, the thread started here must begin with every
                 // signal blocked, as the loop's check of before requires.
                 const ApplicationSignalMask callback;
                 ObserveOnRaziThread(s);
             });
         }},
    };
    for (const Runner& runner : runners) {
        SCOPED_TRACE(runner.name);
        auto sightings = std::make_shared<Sightings>();
        auto done = sightings->done.get_future();
        {
            // The application mask holds only while run creates the thread or queue. Callbacks
            // that run later must still see it inside their guards.
            const ApplicationMaskOnThisThread application;
            runner.run(sightings);
        }
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(sightings->before, kAllBlocked);
        EXPECT_EQ(sightings->inNested, kApplications);
        EXPECT_EQ(sightings->inOuterAfterNested, kApplications);
        EXPECT_EQ(sightings->after, kAllBlocked);
    }
}

TEST(ApplicationSignalMask, LeavesAnApplicationThreadAlone) {
    for (const bool termBlocked : {false, true}) {
        SCOPED_TRACE(termBlocked ? "SIGTERM blocked" : "SIGTERM open");
        Blocked inside, after;
        std::thread([&] {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            // Sets SIGTERM one way or the other on this plain std::thread, then checks that the
            // guard changes that state neither inside nor after it.
            pthread_sigmask(termBlocked ? SIG_BLOCK : SIG_UNBLOCK, &term, nullptr);
            {
                const ApplicationSignalMask guard;
                inside = CurrentlyBlocked();
            }
            after = CurrentlyBlocked();
        }).join();
        EXPECT_EQ(inside.term, termBlocked);
        EXPECT_EQ(after.term, termBlocked);
    }
}
