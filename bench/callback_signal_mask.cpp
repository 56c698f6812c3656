// Cost of running an application callback with the application's signal mask on a library
// thread (ApplicationSignalMask around the call), against the bare call of an empty callback.
// The benchmark thread is made to look like a library thread: asynchronous signals blocked and
// an application mask adopted, either the mask it had (masks differ: two pthread_sigmask calls
// per callback) or the blocked one itself (masks equal: no system call).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>

#include "base/ThreadSignals.h"

namespace {

void EmptyCallback(void* context) { benchmark::DoNotOptimize(context); }

void (*volatile g_callback)(void*) = &EmptyCallback;

enum Mode { kBare = 0, kGuardMasksEqual = 1, kGuardMasksDiffer = 2 };

// Blocks the asynchronous signals on this thread, as a library thread has them, for its
// lifetime; the thread counts as the application's again afterwards.
class AsLibraryThread {
public:
    explicit AsLibraryThread(bool masksDiffer) {
        pthread_sigmask(SIG_SETMASK, nullptr, &own_);
        {
            // Its destructor gives the thread its mask back: take the blocked mask from inside.
            AsyncSignalsBlocked blocked;
            pthread_sigmask(SIG_SETMASK, nullptr, &library_);
        }
        pthread_sigmask(SIG_SETMASK, &library_, nullptr);
        AdoptApplicationSignalMask(masksDiffer ? own_ : library_);
    }
    ~AsLibraryThread() {
        pthread_sigmask(SIG_SETMASK, &own_, nullptr);
        AdoptApplicationSignalMask(own_);  // equal masks: the guard does nothing here any more
    }

private:
    sigset_t own_;
    sigset_t library_;
};

void BM_CallbackSignalMask(benchmark::State& state) {
    const auto mode = static_cast<Mode>(state.range(0));
    const AsLibraryThread library(mode == kGuardMasksDiffer);
    int context = 0;
    for (auto _ : state) {
        if (mode == kBare) {
            g_callback(&context);
        } else {
            const ApplicationSignalMask applicationMask;
            g_callback(&context);
        }
    }
    state.SetLabel(mode == kBare ? "bare call" : mode == kGuardMasksEqual ? "guard, masks equal" : "guard, masks differ");
}

BENCHMARK(BM_CallbackSignalMask)->Arg(kBare)->Arg(kGuardMasksEqual)->Arg(kGuardMasksDiffer);

}  // namespace
