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

    // The mask the application's callbacks on the new thread run with: the creating thread's
    // own, or, when a library thread creates it, the one that thread adopted.
    const sigset_t& applicationMask() const { return application_; }

private:
    sigset_t saved_;
    sigset_t application_;
    bool blocked_ = false;
};

// The first thing a library thread does, with its creator's applicationMask().
void AdoptApplicationSignalMask(const sigset_t& mask);

// Around a call into application code on a library thread: what the callback starts (a
// program it spawns, a thread it creates) must not inherit the library's blocked mask. The
// thread is blocked again once the outermost guard goes. Does nothing on a thread that
// adopted no mask (the application's own) or whose masks are equal.
class ApplicationSignalMask {
public:
    ApplicationSignalMask();
    ~ApplicationSignalMask();
    ApplicationSignalMask(const ApplicationSignalMask&) = delete;
    ApplicationSignalMask& operator=(const ApplicationSignalMask&) = delete;

private:
    bool active_ = false;
};
