/*
 * Runs one background thread that owns an sd-bus system-bus connection and performs all bus work.
 * Other threads queue closures with Post, which locks mutex_ and then signals an eventfd.
 * PostAndFlush and Flush also block on a futex until the loop has drained the connection's write
 * queue. Each loop pass reconnects if needed, throttled by reconnectMs, then runs posted work and
 * due timers, processes traffic, completes flushes and polls. Calls and matches give
 * heap-allocated handlers to floating slots that free them, and the Listener hears BusConnected
 * and BusUnavailable.
 */
#include "platform/BluezBus.h"

#include <poll.h>
#include <pthread.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/ThreadSignals.h"
#include "platform/BluezCommon.h"
#include "platform/BluezTiming.h"
#include "platform/ForkedChild.h"
#include "platform/NSLog.h"

using bluez::NowUs;

namespace {

// Non-positive values map to zero; 250 gives 250000 and -5 gives 0.
uint64_t Us(int ms) { return ms > 0 ? static_cast<uint64_t>(ms) * 1000u : 0u; }

// Trampoline from an sd-bus callback to the stored handler; returning 0 reports success to sd-bus,
// and the error argument is ignored.
template <typename Handler>
int Invoke(sd_bus_message* message, void* userdata, sd_bus_error*) {
    (*static_cast<Handler*>(userdata))(message);
    return 0;
}

template <typename Handler>
void Destroy(void* userdata) {
    delete static_cast<Handler*>(userdata);
}

// The slot frees the handler when it goes: after the reply, or with the connection.
template <typename Handler>
void Float(sd_bus_slot* slot) {
    // The destroy callback is set before floating and dropping our reference, so from then on the
    // slot alone owns the handler and frees it.
    sd_bus_slot_set_destroy_callback(slot, Destroy<Handler>);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
}

}  // namespace

// Only the loop thread records itself in busThread_; other threads read it through OnBusThread.
constinit ThreadRole BluezBus::busThreadRole_;

// Never destroyed, so the detached loop thread never sees a dead object.
BluezBus& BluezBus::Instance() {
    static auto* bus = new BluezBus;  // its thread runs until the process ends
    return *bus;
}

// Only the first call has effect; a later listener is ignored. The thread is spawned inside the
// AsyncSignalsBlocked scope and adopts the mask it captured. If eventfd fails, wakeFd_ holds -1
// and Wake does nothing.
void BluezBus::Start(Listener& listener) {
    MutexLock lock(mutex_);
    if (started_) return;
    started_ = true;
    listener_ = &listener;
    wakeFd_.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    AsyncSignalsBlocked blocked;
    std::thread([this, mask = blocked.applicationMask()] {
        AdoptApplicationSignalMask(mask);
        Loop();
    }).detach();
}

// Work posted before Start stays queued until the thread runs; in a forked child it is dropped.
void BluezBus::Post(Work work) {
    if (InForkedChild()) return;
    {
        MutexLock lock(mutex_);
        posted_.push_back(std::move(work));
    }
    // Outside the lock: an exit handler that interrupts this thread here must find it free.
    Wake();
}

// The eventfd adds to a counter, so several wakes collapse into the one read in Wait.
void BluezBus::Wake() {
    const uint64_t one = 1;
    const int fd = wakeFd_.load();
    if (fd >= 0) (void)!write(fd, &one, sizeof one);  // never blocks: a counter
}

bool BluezBus::Flush(int timeoutMs) { return PostAndFlush(nullptr, timeoutMs); }

// Refused on the bus thread, because waiting there would block the loop that completes the flush.
// A negative timeout checks once, and even the lock wait is bounded by the deadline. The flush
// marker is queued after the work, so RunPosted runs the work first and CompleteFlushes sees the
// marker in the same pass. The shared_ptr keeps FlushDone alive if the waiter times out. Before
// Start, only a flush with nothing posted reports true.
bool BluezBus::PostAndFlush(Work work, int timeoutMs) {
    if (OnBusThread() || InForkedChild()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    auto flush = std::make_shared<FlushDone>();
    const bool posting = static_cast<bool>(work);
    {
        if (!TryLockUntil(mutex_, deadline)) return false;
        MutexLock lock(mutex_, std::adopt_lock);
        if (posting) posted_.push_back(std::move(work));
        if (!started_) return !posting;  // what is posted waits for the thread
        posted_.push_back([this, flush] {
            AssertOnBusThread();
            flushing_.push_back(flush);
        });
    }
    Wake();
    return WaitForFlush(flush->done, deadline);
}

// A futex wait: no lock, and a signal handler may do it.
bool BluezBus::WaitForFlush(std::atomic<uint32_t>& done, std::chrono::steady_clock::time_point deadline) {
    while (done.load() == 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&done), FUTEX_WAIT_PRIVATE, 0u, &wait, nullptr, 0);
    }
    return true;
}

// Order matters: posted work runs after a reconnect so it can use the new bus, and flushes
// complete after Process has written queued messages.
void BluezBus::Loop() {
    busThread_ = std::this_thread::get_id();
    AssertOnBusThread();
    loopWakeFd_ = wakeFd_.load();
    pthread_setname_np(pthread_self(), "bluez-bus");
    for (;;) {
        if (!bus_ && NowUs() >= nextConnectUs_) Connect();
        RunPosted();
        RunDueTimers();
        if (bus_) Process();
        CompleteFlushes();
        Wait();
    }
}

// The check runs only in builds where assert is active.
void BluezBus::AssertOnBusThread() { assert(Instance().OnBusThread()); }

// Synchronous flush on the bus thread. It returns true once nothing is queued or there is no bus,
// and false on a processing error or when the deadline passes. While there is nothing to process,
// it waits out the remaining time.
bool BluezBus::FlushHere(int timeoutMs) {
    const uint64_t deadline = NowUs() + Us(timeoutMs);
    while (bus_) {
        uint64_t queued = 0;
        if (sd_bus_get_n_queued_write(bus_, &queued) < 0 || queued == 0) return true;
        // Fails inside a callback of this connection (no nesting): the messages stay queued.
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return false;
        const uint64_t now = NowUs();
        if (now >= deadline) return false;
        if (r == 0) sd_bus_wait(bus_, deadline - now);
    }
    return true;
}

// Holds every waiter while writes remain queued. With no bus, or if the queue cannot be read, all
// waiters are released anyway, each woken through its futex.
void BluezBus::CompleteFlushes() {
    if (flushing_.empty()) return;
    uint64_t queued = 0;
    if (bus_ && sd_bus_get_n_queued_write(bus_, &queued) >= 0 && queued > 0) return;
    for (auto& flush : flushing_) {
        flush->done.store(1);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&flush->done), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
    }
    flushing_.clear();
}

// The failure is logged once until a connection becomes ready again, but the listener hears every
// failed attempt.
void BluezBus::Connect() {
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) {
        if (!unreachableLogged_) NSLog("BlueZ: no system bus (%s)", strerror(-r));
        unreachableLogged_ = true;
        nextConnectUs_ = NowUs() + Us(GetBluezTiming().reconnectMs);
        listener_->BusUnavailable();
        return;
    }
    bus_ = bus;
    listener_->BusConnected();
}

// Processes until sd_bus_process reports nothing more to do; any error drops the connection.
void BluezBus::Process() {
    // A connection that got as far as being ready counts as the bus being back.
    if (unreachableLogged_ && sd_bus_is_ready(bus_) > 0) unreachableLogged_ = false;
    for (;;) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r == 0) return;
        if (r < 0) {
            Lost();
            return;
        }
    }
}

// sd_bus_flush_close_unref writes what is still queued before closing. A reconnect is then
// scheduled after reconnectMs.
void BluezBus::Lost() {
    if (!unreachableLogged_) NSLog("BlueZ: system bus connection lost");
    unreachableLogged_ = true;
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    nextConnectUs_ = NowUs() + Us(GetBluezTiming().reconnectMs);
    listener_->BusUnavailable();
}

// The lock is released while each item runs, so work may Post more, and those items run in the
// same pass.
void BluezBus::RunPosted() {
    for (;;) {
        Work work;
        {
            MutexLock lock(mutex_);
            if (posted_.empty()) return;
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        work();
    }
}

// Due timers are collected before any runs, so a timer calling After does not disturb the
// iteration; new timers wait for the next pass.
void BluezBus::RunDueTimers() {
    const uint64_t now = NowUs();
    std::vector<Work> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->dueUs <= now) {
            due.push_back(std::move(it->work));
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& work : due) work();
}

// The sleep is the earliest of the bus timeout, the reconnect time and the timers. It is rounded
// up to whole milliseconds (1500us gives 2ms) and capped at 60000ms; with nothing pending it is
// -1, which waits indefinitely.
void BluezBus::Wait() {
    uint64_t wakeUs = UINT64_MAX;
    pollfd fds[2] = {{loopWakeFd_, POLLIN, 0}, {-1, 0, 0}};
    if (bus_) {
        fds[1].fd = sd_bus_get_fd(bus_);
        const int events = sd_bus_get_events(bus_);
        fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
        uint64_t busUs = UINT64_MAX;
        if (sd_bus_get_timeout(bus_, &busUs) >= 0) wakeUs = std::min(wakeUs, busUs);
    } else {
        wakeUs = std::min(wakeUs, nextConnectUs_);
    }
    for (const auto& timer : timers_) wakeUs = std::min(wakeUs, timer.dueUs);
    int timeoutMs = -1;
    if (wakeUs != UINT64_MAX) {
        const uint64_t now = NowUs();
        timeoutMs = wakeUs <= now ? 0 : static_cast<int>(std::min<uint64_t>((wakeUs - now + 999) / 1000, 60000));
    }
    // Reading resets the eventfd counter so the next poll blocks again.
    if (poll(fds, fds[1].fd >= 0 ? 2 : 1, timeoutMs) > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count = 0;
        (void)!read(loopWakeFd_, &count, sizeof count);
    }
}

// Auto-start is off, so the call does not activate the service when it is not running.
sd_bus_message* BluezBus::NewCall(const std::string& path, const char* interface, const char* member) {
    if (!bus_) return nullptr;
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus_, &call, "org.bluez", path.c_str(), interface, member) < 0) return nullptr;
    sd_bus_message_set_auto_start(call, 0);
    return call;
}

sd_bus_message* BluezBus::NewDaemonCall(const char* member) {
    if (!bus_) return nullptr;
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", member) < 0) {
        return nullptr;
    }
    return call;
}

// The reference to call is released on every path. After success the slot owns the handler; on
// failure it is deleted here.
bool BluezBus::Call(sd_bus_message* call, int timeoutMs, ReplyHandler handler) {
    if (!call) return false;
    if (!bus_) {
        sd_bus_message_unref(call);
        return false;
    }
    auto* owned = new ReplyHandler(std::move(handler));
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_async(bus_, &slot, call, Invoke<ReplyHandler>, owned, Us(timeoutMs));
    sd_bus_message_unref(call);
    if (r < 0) {
        delete owned;
        return false;
    }
    Float<ReplyHandler>(slot);
    return true;
}

// The handler runs for each matching signal, and the slot frees it when the connection goes.
bool BluezBus::Match(const std::string& rule, SignalHandler handler) {
    if (!bus_) return false;
    auto* owned = new SignalHandler(std::move(handler));
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match_async(bus_, &slot, rule.c_str(), Invoke<SignalHandler>, nullptr, owned) < 0) {
        delete owned;
        return false;
    }
    Float<SignalHandler>(slot);
    return true;
}

// Off the bus thread it reposts itself, so timers_ is touched only by the loop. The delay then
// counts from when the loop runs it.
void BluezBus::After(int ms, Work work) {
    if (!OnBusThread()) {
        Post([this, ms, work = std::move(work)]() mutable { After(ms, std::move(work)); });
        return;
    }
    AssertOnBusThread();
    timers_.push_back(Timer{NowUs() + Us(ms), std::move(work)});
}
