#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/ThreadSafety.h"

// Line logger of the Bluetooth LE layer: printf-style, one line per call, written to stderr
// with a time stamp unless a test has put a sink in its place.
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test-only: every later line goes to sink (without time stamp or newline); an empty sink
// restores stderr. The sink may be called from any thread, one line at a time.
void SetLogSinkForTesting(std::function<void(const std::string&)> sink);

// A thread's lines wait while it holds a lock that other threads need, and are written when
// it lets go of the last such lock: a full stderr pipe then stalls only the thread that
// logs, never every thread that waits for the lock. Calls pair up and nest.
void HoldLogLines();
void ReleaseLogLines();

// A mutex whose holder's log lines wait until it is released.
class QV_CAPABILITY("mutex") LogHoldingMutex {
public:
    void lock() QV_ACQUIRE() {
        mutex_.lock();
        HoldLogLines();
    }
    void unlock() QV_RELEASE() {
        mutex_.unlock();
        ReleaseLogLines();
    }
    bool try_lock() QV_TRY_ACQUIRE(true) {
        if (!mutex_.try_lock()) return false;
        HoldLogLines();
        return true;
    }

private:
    std::mutex mutex_;
};
