#include "base/ThreadSignals.h"

#include <pthread.h>

#include <initializer_list>

namespace {

// Trivially constructed and destroyed: no thread exit work.
struct ThreadMasks {
    sigset_t application;
    sigset_t library;
    bool differ = false;
    bool adopted = false;
    int depth = 0;  // guards alive on this thread while the masks differ
};

thread_local ThreadMasks t_masks;

// sigset_t is wider than the kernel's mask, and its tail is left as found: compare members.
bool SameSignals(const sigset_t& a, const sigset_t& b) {
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&a, signal) != sigismember(&b, signal)) return false;
    return true;
}

}  // namespace

AsyncSignalsBlocked::AsyncSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, synchronous);
    blocked_ = pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
    // Outside a callback a library thread's own mask is the blocked one, not the application's.
    if (t_masks.adopted && t_masks.depth == 0) {
        application_ = t_masks.application;
    } else if (blocked_) {
        application_ = saved_;
    } else {
        pthread_sigmask(SIG_SETMASK, nullptr, &application_);
    }
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
    if (blocked_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void AdoptApplicationSignalMask(const sigset_t& mask) {
    ThreadMasks& masks = t_masks;
    if (pthread_sigmask(SIG_SETMASK, nullptr, &masks.library) != 0) return;
    masks.application = mask;
    masks.adopted = true;
    masks.depth = 0;
    masks.differ = !SameSignals(masks.application, masks.library);
}

ApplicationSignalMask::ApplicationSignalMask() {
    ThreadMasks& masks = t_masks;
    if (!masks.differ) return;
    active_ = true;
    if (masks.depth++ == 0) pthread_sigmask(SIG_SETMASK, &masks.application, nullptr);
}

ApplicationSignalMask::~ApplicationSignalMask() {
    if (!active_) return;
    ThreadMasks& masks = t_masks;
    if (--masks.depth == 0) pthread_sigmask(SIG_SETMASK, &masks.library, nullptr);
}
