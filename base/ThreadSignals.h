#pragma once

#include <signal.h>

// Threads the library starts take no asynchronous signals, so that a signal sent to the
// process runs on one of the application's threads, where its handler may call anything.
// Made around the creation of a thread: the new thread inherits the blocked mask from its
// first instruction, and the creating thread gets its own mask back when this goes.
// The synchronous signals (a fault of the thread itself) stay deliverable.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked();
    ~AsyncSignalsBlocked();
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

private:
    sigset_t saved_;
    bool blocked_ = false;
};
