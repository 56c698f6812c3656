#pragma once
// A mutex and its lock that clang's thread-safety analysis understands (libstdc++'s are not
// annotated), and the annotations that tie state and functions to them. Other compilers see
// plain code.

#include <mutex>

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

class QV_CAPABILITY("mutex") Mutex {
public:
    void lock() QV_ACQUIRE() { mutex_.lock(); }
    void unlock() QV_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds a mutex (Mutex, or another capability with lock and unlock) for its scope; may let go
// earlier, and take it again, as std::unique_lock does (a std::condition_variable_any waits on
// it).
template <class M>
class QV_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(M& mutex) QV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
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
