#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/NSDate.h"
#include "platform/ThreadSafety.h"

// A lock with a condition: lock, signal, unlock, and a wait that ends at a date.
class QV_CAPABILITY("mutex") NSCondition {
public:
    void lock() QV_ACQUIRE() { mutex_.lock(); }
    void unlock() QV_RELEASE() { mutex_.unlock(); }
    void signal() { cv_.notify_one(); }
    void broadcast() { cv_.notify_all(); }
    // Call with the lock held. False when the date passed without a wake-up; like the
    // platform's, a true result may be a spurious wake-up, so callers test their state.
    bool waitUntilDate(const NSDate& limit) QV_REQUIRES(this);
    void wait() QV_REQUIRES(this);

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
};
