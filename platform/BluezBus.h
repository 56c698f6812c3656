#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadSafety.h"

// The process's one connection to the system bus, and the one thread that alone touches it.
// Other threads post work to that thread; replies and signals are handled there. The thread
// sleeps in poll until the bus, posted work or a timer of its own needs it. When the bus goes
// (or cannot be reached), the listener hears of it and a new connection is tried later.
class BluezBus {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // On the bus thread, each time a connection is made (install matches, ask for state).
        virtual void BusConnected() = 0;
        // On the bus thread: no connection, from the first failed attempt or when one is lost.
        virtual void BusUnavailable() = 0;
    };
    using Work = std::function<void()>;
    // A method reply or an error reply (sd_bus_message_get_error tells); a call that is not
    // answered in time, or whose connection is lost, gets an error reply made by sd-bus.
    using ReplyHandler = std::function<void(sd_bus_message* reply)>;
    using SignalHandler = std::function<void(sd_bus_message* signal)>;

    static BluezBus& Instance();

    // Starts the thread, and with it the first connection, on the first call; later calls do
    // nothing. The listener must live for the whole process.
    void Start(Listener& listener) QV_EXCLUDES(mutex_);
    // Runs work on the bus thread, in the order posted. Dropped in a forked child, where
    // there is no bus thread.
    void Post(Work work) QV_EXCLUDES(mutex_);
    // From any thread but the bus thread: waits until the work posted before it has run and
    // every message it sent has been written to the bus (not answered), or the connection is
    // gone, for at most timeoutMs. False when the wait ran out, and at once on the bus thread
    // and in a forked child.
    bool Flush(int timeoutMs) QV_EXCLUDES(mutex_);
    // Posts work (none: a plain Flush) and flushes, all within timeoutMs, and safe in a signal
    // handler that interrupted a holder of the queue's lock: the lock is only tried, until the
    // deadline (false, nothing posted, when it stays held), and the wait for the flush takes
    // no lock.
    bool PostAndFlush(Work work, int timeoutMs) QV_EXCLUDES(mutex_);
    // Bus thread only, for a flush that cannot wait for the loop (exit() called on this
    // thread): writes what is queued here, handling what arrives meanwhile, for at most
    // timeoutMs. False when that ran out or the bus could not be processed from here.
    bool FlushHere(int timeoutMs) QV_REQUIRES(busThreadRole_) QV_EXCLUDES(mutex_);
    bool OnBusThread() const { return busThread_.load() == std::this_thread::get_id(); }
    // The bus thread's role, for the analysis. Static, as the bus is a process singleton, so
    // that the functions of others that run only on that thread can name it. What runs only
    // there requires it, and a call from another thread does not compile; only the thread's
    // own entry points claim it: its loop, and the first line of posted work, reply and signal
    // handlers, timers and the listener's callbacks.
    static ThreadRole busThreadRole_;
    // Claims the bus thread's role for the analysis (checked at run time in debug builds).
    static void AssertOnBusThread() QV_ASSERT_CAPABILITY(busThreadRole_);

    // Test-only: holds the queue's lock as a thread interrupted in Post would.
    void LockForTesting() QV_ACQUIRE(mutex_) { mutex_.lock(); }
    void UnlockForTesting() QV_RELEASE(mutex_) { mutex_.unlock(); }

    // Bus thread only. A method call to org.bluez that does not start bluetoothd when it is not running. Null
    // when there is no connection or the message cannot be made.
    sd_bus_message* NewCall(const std::string& path, const char* interface, const char* member)
        QV_REQUIRES(busThreadRole_);
    // Bus thread only. A method call to the bus itself (org.freedesktop.DBus).
    sd_bus_message* NewDaemonCall(const char* member) QV_REQUIRES(busThreadRole_);
    // Sends the call (and drops the caller's reference); the handler runs once, on this
    // thread. False when it could not be sent: the handler then never runs.
    bool Call(sd_bus_message* call, int timeoutMs, ReplyHandler handler) QV_REQUIRES(busThreadRole_);
    bool Match(const std::string& rule, SignalHandler handler) QV_REQUIRES(busThreadRole_);
    // Runs work on the bus thread once ms have passed (or when a lost connection ends them:
    // timers outlive connections). From another thread the timer is posted there first.
    void After(int ms, Work work) QV_EXCLUDES(mutex_);

private:
    BluezBus() = default;
    void Loop();
    void Connect() QV_REQUIRES(busThreadRole_);
    void Process() QV_REQUIRES(busThreadRole_);
    void Lost() QV_REQUIRES(busThreadRole_);
    void RunPosted() QV_REQUIRES(busThreadRole_) QV_EXCLUDES(mutex_);
    void RunDueTimers() QV_REQUIRES(busThreadRole_);
    void Wait() QV_REQUIRES(busThreadRole_);
    void CompleteFlushes() QV_REQUIRES(busThreadRole_) QV_EXCLUDES(mutex_);
    void Wake();
    static bool WaitForFlush(std::atomic<uint32_t>& done, std::chrono::steady_clock::time_point deadline);

    Listener* listener_ = nullptr;  // set once, before the thread starts
    std::atomic<std::thread::id> busThread_{};
    // Posted work, from any thread.
    Mutex mutex_;
    std::atomic<int> wakeFd_{-1};  // written to after mutex_ is let go
    std::deque<Work> posted_ QV_GUARDED_BY(mutex_);
    bool started_ QV_GUARDED_BY(mutex_) = false;
    // A flush's end, which its waiter sees without a lock (a futex word).
    struct FlushDone {
        std::atomic<uint32_t> done{0};
    };
    // Bus thread: flushes whose work has run, waiting for the writes to leave.
    std::vector<std::shared_ptr<FlushDone>> flushing_ QV_GUARDED_BY(busThreadRole_);
    // Bus thread only.
    int loopWakeFd_ QV_GUARDED_BY(busThreadRole_) = -1;
    sd_bus* bus_ QV_GUARDED_BY(busThreadRole_) = nullptr;
    uint64_t nextConnectUs_ QV_GUARDED_BY(busThreadRole_) = 0;
    // Whether the bus's absence or loss was logged since it last worked: logged once.
    bool unreachableLogged_ QV_GUARDED_BY(busThreadRole_) = false;
    struct Timer {
        uint64_t dueUs;
        Work work;
    };
    std::vector<Timer> timers_ QV_GUARDED_BY(busThreadRole_);
};
