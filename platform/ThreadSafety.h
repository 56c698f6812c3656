#pragma once
// A mutex and its lock that clang's thread-safety analysis understands (libstdc++'s are not
// annotated), and the annotations that tie state and functions to them. Other compilers see
// plain code.

#include <chrono>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define QV_CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QV_ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
#define QV_RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

class QV_CAPABILITY("mutex") Mutex {
public:
    void lock() QV_ACQUIRE() { mutex_.lock(); }
    void unlock() QV_RELEASE() { mutex_.unlock(); }
    bool try_lock() QV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// A role that one thread plays, as a capability: what is guarded by it is that thread's alone,
// and a function that requires it runs only there. Nothing is locked: the role is claimed,
// through an assert function of the owner, only where that thread's own code starts (its
// loop, and the work and callbacks it runs).
class QV_CAPABILITY("role") ThreadRole {};
// Takes the mutex if it comes free by the deadline, trying in short steps: for the exit path,
// which may run in a signal handler on the very thread that holds it.
template <class M>
bool TryLockUntil(M& mutex, std::chrono::steady_clock::time_point deadline) QV_TRY_ACQUIRE(true, mutex) {
    for (;;) {
        if (mutex.try_lock()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Holds a mutex (Mutex, or another capability with lock and unlock) for its scope; may let go
// earlier, and take it again, as std::unique_lock does (a std::condition_variable_any waits on
// it).
template <class M>
class QV_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(M& mutex) QV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    // Takes over a mutex the caller already holds.
    MutexLock(M& mutex, std::adopt_lock_t) QV_REQUIRES(mutex) : mutex_(mutex) {}
    ~MutexLock() QV_RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() QV_RELEASE() {
        mutex_.unlock();
        held_ = false;
    }
    void lock() QV_ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }

private:
    M& mutex_;
    bool held_ = true;
};
