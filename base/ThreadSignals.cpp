#include "base/ThreadSignals.h"

#include <pthread.h>

#include <initializer_list>

AsyncSignalsBlocked::AsyncSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, synchronous);
    blocked_ = pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
    if (blocked_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}
