// Port event callbacks run on library threads with the application's signal mask, so what
// they start can be stopped; the threads block signals again once the callbacks return.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ThreadSignals.h"
#include "printer/ProtoClientResponder.h"
#include "printer/QueryTestPort.h"
#include "quorvantelmise.h"
#include "support/LoopbackTcpPrinter.h"
#include "support/ScopedPortTiming.h"
#include "support/SignalMasks.h"
#include "support/TempDir.h"

// The spawn in Probe::OnClosed passes environ so the child gets this process's environment.
extern char** environ;

using namespace std::chrono_literals;

namespace {

using Blocked = qvtest::BlockedSignals;
using qvtest::ApplicationMaskOnThisThread;
using qvtest::CurrentlyBlocked;

// What the callbacks saw for one port: found by its name until its handle is known. Static
// in the tests: late events of other tests may still come.
struct Probe {
    // Guards every field below; the callbacks take it before calling Record, and the test thread
    // takes it in Reset, SetHandle, Wait and when it reads child.
    std::mutex mutex;
    std::condition_variable changed;
    std::string name;
    void* handle = nullptr;
    // When set, the close callback starts a child process so the test can check which signal mask
    // that child inherited.
    bool spawnOnClose = false;
    std::optional<Blocked> opened, closed, received;
    pid_t child = -1;

    void Reset(std::string portName, bool spawn) {
        std::lock_guard<std::mutex> lock(mutex);
        name = std::move(portName);
        handle = nullptr;
        spawnOnClose = spawn;
        opened = closed = received = std::nullopt;
        child = -1;
    }
    void SetHandle(void* h) {
        std::lock_guard<std::mutex> lock(mutex);
        handle = h;
    }
    // The member pointer picks opened, closed or received; returns false if that slot is still
    // empty after 5 s, so a missing event fails the test instead of hanging it.
    bool Wait(std::optional<Blocked> Probe::*seen) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return (this->*seen).has_value(); });
    }
    // The caller must already hold mutex, because the slot is written here and the waiters read it
    // under the same lock.
    void Record(std::optional<Blocked> Probe::*seen) {
        this->*seen = CurrentlyBlocked();
        changed.notify_all();
    }

    // Matches on the port name, not the handle: the open event can arrive before CP_Port_OpenFile
    // returns and SetHandle stores the handle.
    static void OnOpened(void*, const char* name, void* raw) {
        auto* self = static_cast<Probe*>(raw);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (name != nullptr && self->name == name) self->Record(&Probe::opened);
    }
    static void OnClosed(void* handle, void* raw) {
        auto* self = static_cast<Probe*>(raw);
        std::lock_guard<std::mutex> lock(self->mutex);
        // A null handle, or the handle of an earlier test's port, is ignored, so a late event
        // never fills this test's slots.
        if (handle == nullptr || handle != self->handle) return;
        if (self->spawnOnClose) {
            char program[] = "/bin/sleep";
            char seconds[] = "60";
            char* argv[] = {program, seconds, nullptr};
            pid_t pid = -1;
            // posix_spawn with no attributes leaves the child with the calling thread's signal
            // mask, which is the callback thread's mask. If the spawn fails, child stays -1 and
            // closed is still recorded.
            if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) self->child = pid;
        }
        self->Record(&Probe::closed);
    }
    static void OnReceived(void* handle, const unsigned char*, unsigned int, void* raw) {
        auto* self = static_cast<Probe*>(raw);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (handle != nullptr && handle == self->handle) self->Record(&Probe::received);
    }
};

Probe& probe() {
    // Allocated once and never freed, so callbacks that arrive after a test ends, or at exit,
    // still reach a live object.
    static auto* instance = new Probe;
    return *instance;
}

class CallbackSignalMask : public ::testing::Test {
protected:
    void SetUp() override {
        // Registers one Probe for all three events; a failed registration aborts the test before
        // any port is opened.
        ASSERT_TRUE(CP_Port_AddOnPortOpenedEvent(&Probe::OnOpened, &probe()));
        ASSERT_TRUE(CP_Port_AddOnPortClosedEvent(&Probe::OnClosed, &probe()));
        ASSERT_TRUE(CP_Port_AddOnPortReceivedEvent(&Probe::OnReceived, &probe()));
    }
    void TearDown() override {
        CP_Port_RemoveOnPortOpenedEvent(&Probe::OnOpened);
        CP_Port_RemoveOnPortClosedEvent(&Probe::OnClosed);
        CP_Port_RemoveOnPortReceivedEvent(&Probe::OnReceived);
    }
    qvtest::ScopedPortTiming timing_;
};

// A library thread's own mask blocks term and interrupt (see the final check of the last test), so
// seeing them open means the application's mask was in force.
void ExpectApplicationsMask(const std::optional<Blocked>& seen) {
    ASSERT_TRUE(seen.has_value());
    EXPECT_FALSE(seen->term);
    EXPECT_FALSE(seen->interrupt);
    EXPECT_TRUE(seen->usr2);  // blocked by the application itself
}

// The signals blocked in /proc/<pid>/status, or 0 when it cannot be read.
unsigned long long SignalsBlockedOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
    return 0;
}

}  // namespace

TEST_F(CallbackSignalMask, FilePortOpenedAndClosedCallbacks) {
    qvtest::TempDir dir;
    const std::string path = dir.File("mask.bin");
    Probe& p = probe();
    p.Reset(path, false);
    void* handle = nullptr;
    {
        // Both the open and the close happen under the application's mask; the close callback may
        // still run after this scope ends, so it is awaited below.
        const ApplicationMaskOnThisThread application;
        handle = CP_Port_OpenFile(path.c_str());
        ASSERT_NE(handle, nullptr);
        p.SetHandle(handle);
        ASSERT_TRUE(p.Wait(&Probe::opened));
        EXPECT_TRUE(CP_Port_Close(handle));
    }
    ExpectApplicationsMask(p.opened);
    ASSERT_TRUE(p.Wait(&Probe::closed));
    ExpectApplicationsMask(p.closed);
}

TEST_F(CallbackSignalMask, TcpPortReceivedCallbackOnTheReader) {
    qvtest::LoopbackTcpPrinter printer;
    Probe& p = probe();
    p.Reset("(tcp)", false);
    void* handle = nullptr;
    {
        const ApplicationMaskOnThisThread application;
        // The port is opened under the application's mask, but the byte is sent after that scope
        // ends, so the reader thread can only have that mask from the open.
        handle = CP_Port_OpenTcp(nullptr, qvtest::LoopbackTcpPrinter::kAddress, printer.Port(), 2000, 0);
    }
    ASSERT_NE(handle, nullptr);
    p.SetHandle(handle);
    // One byte from the printer is enough to fire the received event.
    printer.Send({0x12});
    ASSERT_TRUE(p.Wait(&Probe::received));
    ExpectApplicationsMask(p.received);
    EXPECT_TRUE(CP_Port_Close(handle));
}

TEST_F(CallbackSignalMask, ProgramSpawnedFromAClosedCallbackStopsOnSigterm) {
    qvtest::TempDir dir;
    const std::string path = dir.File("spawn.bin");
    Probe& p = probe();
    p.Reset(path, true);
    void* handle = CP_Port_OpenFile(path.c_str());
    ASSERT_NE(handle, nullptr);
    p.SetHandle(handle);
    EXPECT_TRUE(CP_Port_Close(handle));
    ASSERT_TRUE(p.Wait(&Probe::closed));
    pid_t child = -1;
    {
        // child is written by the callback thread under this mutex.
        std::lock_guard<std::mutex> lock(p.mutex);
        child = p.child;
    }
    ASSERT_GT(child, 0);
    const unsigned long long blocked = SignalsBlockedOf(child);
    // SigBlk holds signal n at bit n-1; for SIGTERM (15) that is bit 14, mask 0x4000.
    const bool termBlocked = (blocked >> (SIGTERM - 1)) & 1;
    EXPECT_FALSE(termBlocked) << std::hex << "SigBlk " << blocked;
    // If SIGTERM were blocked the child would ignore it and waitpid would wait out the 60 s sleep,
    // so SIGKILL is used instead.
    kill(child, termBlocked ? SIGKILL : SIGTERM);  // never leave it running
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), termBlocked ? SIGKILL : SIGTERM);
}

// The maintenance protocol's progress callback runs on the thread that made the call; made
// on a library thread outside any callback (one that blocks signals, with the application's
// mask adopted, as the library starts its threads), the callback still gets that mask.
TEST_F(CallbackSignalMask, MaintenanceProgressCallbackOnALibraryThread) {
    qvtest::ScriptedPort port;
    qvtest::ProtoResponder printer;  // after the port: gone before it
    // Each write goes through the protocol responder, and its replies are pushed back in through
    // port.Receive; no reply is returned directly.
    port.SetResponder([&](const Bytes& written) {
        for (const Bytes& reply : printer.Feed(written, [](Bytes) {})) port.Receive(reply);
        return std::vector<Bytes>{};
    });
    struct Seen {
        std::mutex mutex;
        std::vector<Blocked> masks;
        // Appends the current mask on each progress call, so every call's mask is checked below.
        static void Record(const char*, const char*, void* raw) {
            auto* self = static_cast<Seen*>(raw);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->masks.push_back(CurrentlyBlocked());
        }
    } seen;
    bool read = false;
    // Written by the library thread; join makes the write visible before it is read.
    Blocked afterwards;
    {
        const ApplicationMaskOnThisThread application;
        std::thread library;
        {
            // The thread is created while this guard is alive, so it inherits the guard's blocked
            // mask; the application's mask is captured by value for it to adopt.
            const AsyncSignalsBlocked blocked;
            library = std::thread([&, mask = blocked.applicationMask()] {
                AdoptApplicationSignalMask(mask);
                unsigned char flash[300];
                read = CP_Proto_ReadFlash(port.handle(), 0, flash, sizeof flash, nullptr, &Seen::Record, &seen);
                // Taken after CP_Proto_ReadFlash returns, to check that the blocked mask came back
                // once the callbacks were done.
                afterwards = CurrentlyBlocked();
            });
        }
        library.join();
    }
    ASSERT_TRUE(read);
    ASSERT_FALSE(seen.masks.empty());
    for (const Blocked& mask : seen.masks) ExpectApplicationsMask(mask);
    EXPECT_TRUE(afterwards.term && afterwards.interrupt) << "the library thread's mask did not come back";
}
