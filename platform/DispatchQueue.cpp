/*
 * Runs queued closures on worker threads that share one reference-counted State with the queue, so
 * a worker can outlive the queue object. async appends under the state's mutex and wakes a worker.
 * That worker pops the front task and runs it unlocked. The destructor sets stopping, yet workers
 * exit only once the deque is empty. DispatchStrand keeps order with its own deque and at most one
 * draining task posted to the underlying queue.
 */
#include "platform/DispatchQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ThreadSignals.h"
#include "platform/ThreadSafety.h"

namespace {
thread_local const DispatchQueue* t_current = nullptr;
}

struct DispatchQueue::State {
    const DispatchQueue* owner = nullptr;
    Mutex mutex;
    std::condition_variable_any wake;
    std::condition_variable_any idle;
    std::deque<std::function<void()>> tasks QV_GUARDED_BY(mutex);
    int running QV_GUARDED_BY(mutex) = 0;
    bool stopping QV_GUARDED_BY(mutex) = false;
    std::vector<std::thread> threads QV_GUARDED_BY(mutex);
};

DispatchQueue::DispatchQueue(std::string label, Kind kind)
    : label_(std::move(label)), kind_(kind), state_(std::make_shared<State>()) {
    state_->owner = this;
    const int width = kind == Kind::Serial ? 1 : kConcurrentWidth;
    AsyncSignalsBlocked blocked;
    for (int i = 0; i < width; ++i) state_->threads.emplace_back(Work, state_, blocked.applicationMask());
}

DispatchQueue::~DispatchQueue() {
    std::vector<std::thread> threads;
    {
        MutexLock lock(state_->mutex);
        state_->stopping = true;
        // Swapping the threads out under the lock leaves the join loop working on a local list, so
        // it never holds the mutex that workers need in order to finish.
        threads.swap(state_->threads);
    }
    state_->wake.notify_all();
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // the worker holds the state and ends after this task
        } else {
            thread.join();
        }
    }
}

void DispatchQueue::Work(std::shared_ptr<State> state, sigset_t applicationMask) {
    AdoptApplicationSignalMask(applicationMask);
    MutexLock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&]() QV_REQUIRES(state->mutex) { return state->stopping || !state->tasks.empty(); });
        // The predicate held, so an empty deque here means stopping is set; while tasks remain, a
        // stopping queue still runs them.
        if (state->tasks.empty()) return;  // stopping and drained
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        ++state->running;
        // Once stopping is set the DispatchQueue may be mid-destruction, so Current() reports null
        // for tasks run during the final drain.
        const DispatchQueue* owner = state->stopping ? nullptr : state->owner;
        lock.unlock();
        t_current = owner;
        task();
        task = nullptr;  // destroy captures before counting the task done
        t_current = nullptr;
        lock.lock();
        --state->running;
        // Only the worker that leaves nothing queued or running wakes waitIdle callers; with two
        // tasks running, the first to finish sees running 1 and stays silent.
        if (state->running == 0 && state->tasks.empty()) state->idle.notify_all();
    }
}

void DispatchQueue::async(std::function<void()> task) {
    if (!task) return;
    // Notify under the lock: once it is released the task may run and destroy this queue.
    MutexLock lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    state_->wake.notify_one();
}

void DispatchQueue::waitIdle() {
    if (t_current == this) return;
    MutexLock lock(state_->mutex);
    state_->idle.wait(lock, [&]() QV_REQUIRES(state_->mutex) { return state_->running == 0 && state_->tasks.empty(); });
}

const DispatchQueue* DispatchQueue::Current() { return t_current; }

struct DispatchStrand::State {
    Mutex mutex;
    std::deque<std::function<void()>> tasks QV_GUARDED_BY(mutex);
    bool draining QV_GUARDED_BY(mutex) = false;
};

DispatchStrand::DispatchStrand(std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)), state_(std::make_shared<State>()) {}

void DispatchStrand::async(std::function<void()> task) {
    if (!task || !queue_) return;
    // Copies, so that nothing of this strand is touched once the lock is released.
    auto queue = queue_;
    auto state = state_;
    {
        MutexLock lock(state->mutex);
        state->tasks.push_back(std::move(task));
        // A Drain is already posted or running and will reach this task in its loop; posting
        // another would let two of the strand's tasks run at once.
        if (state->draining) return;
        state->draining = true;
    }
    queue->async([state] { Drain(state); });
}

void DispatchStrand::Drain(std::shared_ptr<State> state) {
    for (;;) {
        std::function<void()> task;
        {
            MutexLock lock(state->mutex);
            if (state->tasks.empty()) {
                // Cleared in the same locked section that found the deque empty, so a racing async
                // either sees draining set and its task is popped by this loop, or sees it cleared
                // and posts a new Drain.
                state->draining = false;
                return;
            }
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        task();
    }
}
