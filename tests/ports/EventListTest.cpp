// The event lists, their exported registration calls and the open and closed event threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TcpUdpTestWait.h"
#include "ports/IOHandle.h"
#include "ports/PortEventLists.h"
#include "ports/PortHooks.h"
#include "ports/RAZIThread.h"
#include "quorvantelmise.h"
#include "support/CallbackRecorder.h"
#include "support/FakeTransport.h"
#include "support/Gate.h"
#include "support/ScopedBleTiming.h"
#include "support/ScopedPortTiming.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using qvtest::EventKind;

namespace {

// Calls seen by the two test callbacks of each kind, with their private pointers.
std::mutex g_mutex;
// Each entry is (1 or 2 for which test callback ran, the private pointer it was given), kept in
// call order; note and takeCalls touch it only under g_mutex.
std::vector<std::pair<int, void*>> g_calls;

// The lambdas of the first callbacks pass 1 and the second* functions pass 2, so a check can tell
// which registration produced each call.
void note(int which, void* private_data) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.emplace_back(which, private_data);
}

// Hands back a copy and empties the list, so each check sees only the calls made since the
// previous take; the test also calls it just to discard leftovers.
std::vector<std::pair<int, void*>> takeCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto calls = g_calls;
    g_calls.clear();
    return calls;
}

// One function serves both the opened and the open-failed lists because both take (void*, const
// char*, void*); the same holds for secondData and secondCount below.
void secondOpened(void*, const char*, void* private_data) { note(2, private_data); }
void secondClosed(void*, void* private_data) { note(2, private_data); }
void secondData(void*, const unsigned char*, unsigned int, void* private_data) { note(2, private_data); }
void secondStatus(void*, int64_t, int64_t, void* private_data) { note(2, private_data); }
void secondCount(void*, unsigned int, void* private_data) { note(2, private_data); }

// The lists of each kind are separate, so the same function pointer can be registered as the
// second opened callback and as the second open-failed callback without counting as a duplicate.
const CP_OnPortOpenedEvent kSecondOpened = &secondOpened;
const CP_OnPortOpenFailedEvent kSecondOpenFailed = &secondOpened;
const CP_OnPortClosedEvent kSecondClosed = &secondClosed;
// Written and received share secondData, just as printer received and printer printed share
// secondCount.
const CP_OnPortWrittenEvent kSecondWritten = &secondData;
const CP_OnPortReceivedEvent kSecondReceived = &secondData;
const CP_OnPrinterStatusEvent kSecondStatus = &secondStatus;
const CP_OnPrinterReceivedEvent kSecondPrinterReceived = &secondCount;
const CP_OnPrinterPrintedEvent kSecondPrinted = &secondCount;

// Only its address is used, as a non-null handle for the fire calls; the test callbacks never look
// at the handle.
int g_not_a_handle;
// Two bytes, fired with length 2 by the written and received lists.
const unsigned char kData[] = {1, 2};

}  // namespace

// The same add, remove and fire sequence runs for all eight kinds, and it also checks that firing
// one kind's list never reaches another kind's callbacks.
TEST(EventLists, RegistrationRulesAndOrderForEveryKind) {
    // The first callback of each kind is one captureless lambda; store it once per kind so
    // Add and Remove see the same pointer.
    static const CP_OnPortOpenedEvent opened1 = [](void*, const char*, void* p) { note(1, p); };
    static const CP_OnPortOpenFailedEvent failed1 = [](void*, const char*, void* p) { note(1, p); };
    static const CP_OnPortClosedEvent closed1 = [](void*, void* p) { note(1, p); };
    static const CP_OnPortWrittenEvent written1 = [](void*, const unsigned char*, unsigned int, void* p) { note(1, p); };
    static const CP_OnPortReceivedEvent received1 = [](void*, const unsigned char*, unsigned int, void* p) { note(1, p); };
    static const CP_OnPrinterStatusEvent status1 = [](void*, int64_t, int64_t, void* p) { note(1, p); };
    static const CP_OnPrinterReceivedEvent preceived1 = [](void*, unsigned int, void* p) { note(1, p); };
    static const CP_OnPrinterPrintedEvent printed1 = [](void*, unsigned int, void* p) { note(1, p); };

    // Bundles the three calls of one kind so that the loop body below can be identical for every
    // kind.
    struct Kind {
        const char* name;
        std::function<bool(int, void*)> add;      // which callback (1, 2, 0 = null)
        // 1 removes the first callback and any other value removes the second; unlike add, it has
        // no null case.
        std::function<bool(int)> remove;
        // Calls the list's dispatcher directly, with no port involved; only the open-failed entry
        // passes a null handle.
        std::function<void()> fire;
    };
    // The order of the entries matters only for SCOPED_TRACE output, because each kind's list is
    // empty again before the next kind starts.
    const std::vector<Kind> kinds = {
        {"opened",
         [](int w, void* p) { return CP_Port_AddOnPortOpenedEvent(w == 1 ? opened1 : w == 2 ? kSecondOpened : nullptr, p); },
         [](int w) { return CP_Port_RemoveOnPortOpenedEvent(w == 1 ? opened1 : kSecondOpened); },
         [] { CallPortOpenedEventForStructList(&g_not_a_handle, "x"); }},
        {"open failed",
         [](int w, void* p) { return CP_Port_AddOnPortOpenFailedEvent(w == 1 ? failed1 : w == 2 ? kSecondOpenFailed : nullptr, p); },
         [](int w) { return CP_Port_RemoveOnPortOpenFailedEvent(w == 1 ? failed1 : kSecondOpenFailed); },
         [] { CallPortOpenFailedEventForStructList(nullptr, "x"); }},
        {"closed",
         [](int w, void* p) { return CP_Port_AddOnPortClosedEvent(w == 1 ? closed1 : w == 2 ? kSecondClosed : nullptr, p); },
         [](int w) { return CP_Port_RemoveOnPortClosedEvent(w == 1 ? closed1 : kSecondClosed); },
         [] { CallPortClosedEventForStructList(&g_not_a_handle); }},
        {"written",
         [](int w, void* p) { return CP_Port_AddOnPortWrittenEvent(w == 1 ? written1 : w == 2 ? kSecondWritten : nullptr, p); },
         [](int w) { return CP_Port_RemoveOnPortWrittenEvent(w == 1 ? written1 : kSecondWritten); },
         [] { CallPortWrittenEventForStructList(&g_not_a_handle, kData, 2); }},
        {"received",
         [](int w, void* p) { return CP_Port_AddOnPortReceivedEvent(w == 1 ? received1 : w == 2 ? kSecondReceived : nullptr, p); },
         [](int w) { return CP_Port_RemoveOnPortReceivedEvent(w == 1 ? received1 : kSecondReceived); },
         [] { CallPortReceivedEventForStructList(&g_not_a_handle, kData, 2); }},
        {"printer status",
         [](int w, void* p) { return CP_Printer_AddOnPrinterStatusEvent(w == 1 ? status1 : w == 2 ? kSecondStatus : nullptr, p); },
         [](int w) { return CP_Printer_RemoveOnPrinterStatusEvent(w == 1 ? status1 : kSecondStatus); },
         [] { CallPrinterStatusEventForStructList(&g_not_a_handle, 1, 2); }},
        {"printer received",
         [](int w, void* p) { return CP_Printer_AddOnPrinterReceivedEvent(w == 1 ? preceived1 : w == 2 ? kSecondPrinterReceived : nullptr, p); },
         [](int w) { return CP_Printer_RemoveOnPrinterReceivedEvent(w == 1 ? preceived1 : kSecondPrinterReceived); },
         [] { CallPrinterReceivedEventForStructList(&g_not_a_handle, 7); }},
        {"printer printed",
         [](int w, void* p) { return CP_Printer_AddOnPrinterPrintedEvent(w == 1 ? printed1 : w == 2 ? kSecondPrinted : nullptr, p); },
         [](int w) { return CP_Printer_RemoveOnPrinterPrintedEvent(w == 1 ? printed1 : kSecondPrinted); },
         [] { CallPrinterPrintedEventForStructList(&g_not_a_handle, 9); }},
    };
    // Three distinct addresses: other_data is offered only with the duplicate registration and
    // must never show up in a call.
    int first_data = 0, second_data = 0, other_data = 0;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Clears calls left over from the previous kind or from earlier tests.
        takeCalls();
        // A null callback is refused, and a remove of something never added reports false.
        EXPECT_FALSE(kind.add(0, nullptr));                // null callback
        EXPECT_FALSE(kind.remove(1));                      // never added
        EXPECT_TRUE(kind.add(1, &first_data));
        // The duplicate is refused and must not replace the private pointer: the check below
        // expects &first_data, not &other_data.
        EXPECT_FALSE(kind.add(1, &other_data));            // same callback again
        EXPECT_TRUE(kind.add(2, &second_data));
        // At this point every other kind's list is empty (earlier kinds removed both callbacks,
        // later kinds have not added any), so any recorded call would have crossed lists.
        for (const auto& other : kinds)
            if (&other != &kind) other.fire();
        EXPECT_TRUE(takeCalls().empty()) << "another kind's event reached this list";
        // With callbacks 1 and 2 registered, one fire must give exactly [(1, &first_data), (2,
        // &second_data)].
        kind.fire();
        auto calls = takeCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], std::make_pair(1, static_cast<void*>(&first_data)));  // first private pointer kept
        EXPECT_EQ(calls[1], std::make_pair(2, static_cast<void*>(&second_data)));  // registration order
        // Removal succeeds once; the second attempt finds nothing and returns false.
        EXPECT_TRUE(kind.remove(1));
        EXPECT_FALSE(kind.remove(1));
        kind.fire();
        calls = takeCalls();
        // Only callback 2 is left, so one fire records a single call from it.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, 2);
        // Removing the last callback leaves the list empty, which the next kind's cross-list check
        // relies on.
        EXPECT_TRUE(kind.remove(2));
        kind.fire();
        EXPECT_TRUE(takeCalls().empty());
    }
}

// A file under a directory that does not exist cannot be opened, so the failure is reported
// through the open-failed list.
TEST(EventThreads, FailedOpenReportsNullHandleAndNameCopyOnAnotherThread) {
    qvtest::ScopedPortTiming timing;
    qvtest::CallbackRecorder events;
    // A writable array, so the test can overwrite the caller's copy after the open call has
    // returned.
    char name[] = "/nonexistent-dir-for-test/port.bin";
    EXPECT_EQ(CP_Port_OpenFile(name), nullptr);
    const std::string expected = name;
    // Every character but the terminating NUL becomes 'x', so a reported name that still pointed
    // at the caller's buffer would no longer equal expected.
    std::memset(name, 'x', sizeof name - 1);  // the event holds its own copy
    ASSERT_TRUE(events.WaitForName(EventKind::OpenFailed, expected, 1, 2s));
    auto failed = events.Of(EventKind::OpenFailed);
    // The failed open reports a null handle, on a thread other than the caller's, and no opened
    // event follows it.
    EXPECT_EQ(failed.back().handle, nullptr);
    EXPECT_NE(failed.back().thread, std::this_thread::get_id());
    EXPECT_EQ(events.Count(EventKind::Opened), 0u);
}

TEST(EventThreads, UnavailableTransportsFailWithTheirNames) {
    qvtest::ScopedPortTiming timing;
    qvtest::ScopedBleTiming bleTiming;  // the printers are never seen: a short address search
    qvtest::CallbackRecorder events;
    struct Case {
        const char* name;
        // A plain function pointer, which the captureless lambdas below convert to.
        void* (*open)();
    };
    const Case cases[] = {
        {"COM7", [] { return CP_Port_OpenCom("COM7", 9600, CP_ComDataBits_8, CP_ComParity_NoParity, CP_ComStopBits_One, CP_ComFlowControl_XonXoff, 1); }},
        {"LPT1", [] { return CP_Port_OpenLpt("LPT1"); }},
        {"VID:0x0483,PID:0x5720", [] { return CP_Port_OpenUsb("VID:0x0483,PID:0x5720", 0); }},
        {"VID:0x0483,PID:0x5720,MI:01", [] { return CP_Port_OpenUsb("VID:0x0483,PID:0x5720,MI:01", 1); }},
        {"Printer/SN001,MI:02", [] { return CP_Port_OpenUsb("Printer/SN001,MI:02", 0); }},
        {"/dev/usb/lp0", [] { return CP_Port_OpenUsb("/dev/usb/lp0", 0); }},
        {"00:11:22:33:44:55", [] { return CP_Port_OpenBtSpp("00:11:22:33:44:55", 0); }},
        {"AA:BB:CC:DD:EE:01", [] { return CP_Port_OpenBtBle("AA:BB:CC:DD:EE:01", 0); }},
        {"AA:BB:CC:DD:EE:02", [] { return CP_Port_OpenBtBleProtoV2("AA:BB:CC:DD:EE:02", 0); }},
        {"AA:BB:CC:DD:EE:03", [] { return CP_Port_OpenBtBleProtoV3("AA:BB:CC:DD:EE:03", 0); }},
        {"AA:BB:CC:DD:EE:04", [] { return CP_Port_OpenBtBleProtoVA("AA:BB:CC:DD:EE:04", 0); }},
    };
    // Each open returns null, and one open-failed event must carry exactly the name string that
    // was passed, suffixes such as ",MI:01" included.
    for (const auto& c : cases) {
        EXPECT_EQ(c.open(), nullptr) << c.name;
        EXPECT_TRUE(events.WaitForName(EventKind::OpenFailed, c.name, 1, 2s)) << c.name;
    }
    // Null names are refused before anything is built: no event.
    EXPECT_EQ(CP_Port_OpenFile(nullptr), nullptr);
    EXPECT_EQ(CP_Port_OpenTcp("0.0.0.0", nullptr, 9100, 100, 0), nullptr);
    EXPECT_EQ(CP_Port_OpenBtBle(nullptr, 0), nullptr);
    // None of the calls above left a handle registered.
    EXPECT_EQ(ptrs().RegisteredCount(), 0u);
}

TEST(EventThreads, OpenedThenClosedOnceOnOtherThreads) {
    qvtest::ScopedPortTiming timing;
    qvtest::TempDir dir;
    qvtest::CallbackRecorder events;
    const std::string path = dir.File("out.bin");
    void* handle = CP_Port_OpenFile(path.c_str());
    ASSERT_NE(handle, nullptr);
    // Waits up to 2 seconds for one opened event of this handle.
    ASSERT_TRUE(events.WaitForHandle(EventKind::Opened, handle, 1, 2s));
    auto opened = events.Of(EventKind::Opened, handle);
    // The opened event reports the path given to CP_Port_OpenFile, and it runs on a thread other
    // than the test's.
    EXPECT_EQ(opened[0].name, path);
    EXPECT_NE(opened[0].thread, std::this_thread::get_id());
    // The first close succeeds; its closed event also arrives on another thread.
    EXPECT_TRUE(CP_Port_Close(handle));
    ASSERT_TRUE(events.WaitForHandle(EventKind::Closed, handle, 1, 2s));
    EXPECT_NE(events.Of(EventKind::Closed, handle)[0].thread, std::this_thread::get_id());
    // A second close of the same handle is refused and produces no second closed event: the count
    // stays 1.
    EXPECT_FALSE(CP_Port_Close(handle));
    EXPECT_EQ(events.Count(EventKind::Closed, handle), 1u);
}

TEST(EventThreads, MemoryPortReportsNothing) {
    qvtest::ScopedPortTiming timing;
    qvtest::CallbackRecorder events;
    qvtest::TempDir dir;
    // A memory buffer port opens at once and must report no opened event.
    void* handle = CP_Port_OpenMemoryBuffer(16);
    ASSERT_NE(handle, nullptr);
    // A file port open beside it (under a handle of its own): once its closed event is in, the
    // memory port's events would have been too.
    void* marker = CP_Port_OpenFile(dir.File("m").c_str());
    ASSERT_NE(marker, nullptr);
    const unsigned char data[] = {1, 2, 3};
    // All 3 bytes are accepted, with a timeout of 10.
    EXPECT_EQ(CP_Port_Write(handle, data, 3, 10), 3);
    EXPECT_TRUE(CP_Port_Close(handle));
    EXPECT_TRUE(CP_Port_Close(marker));
    // The marker's closed event is the point after which the memory port's events would also have
    // been delivered, so the counts below can be read without a wait.
    ASSERT_TRUE(events.WaitForHandle(EventKind::Closed, marker, 1, 2s));
    // The memory port reports neither opened nor closed, yet its write still reaches the written
    // list with the bytes {1, 2, 3}.
    EXPECT_EQ(events.Count(EventKind::Opened, handle), 0u);
    EXPECT_EQ(events.Count(EventKind::Closed, handle), 0u);
    ASSERT_EQ(events.Of(EventKind::Written, handle).size(), 1u);
    EXPECT_EQ(events.Of(EventKind::Written, handle)[0].data, qvtest::Bytes({1, 2, 3}));
}

TEST(EventThreads, ReceivedBytesReachRingAndCallbacks) {
    qvtest::ScopedPortTiming timing;
    qvtest::CallbackRecorder events;
    auto fake = std::make_shared<qvtest::FakeTransport>();
    void* handle = qvtest::OpenFakeHandle(fake);
    ASSERT_NE(handle, nullptr);
    // Four bytes, one of them a line feed, arrive in a single read of the fake transport.
    fake->PushRead({0x41, 0x42, 0x0A, 0x43});
    ASSERT_TRUE(events.WaitForHandle(EventKind::Received, handle, 1, 2s));
    // The same four bytes are passed to the received callback and kept for reading:
    // CP_Port_Available reports 4.
    EXPECT_EQ(events.Of(EventKind::Received, handle)[0].data, qvtest::Bytes({0x41, 0x42, 0x0A, 0x43}));
    EXPECT_EQ(CP_Port_Available(handle), 4);
    EXPECT_TRUE(CP_Port_Close(handle));
}

TEST(EventThreads, NoEventThreadsMeansDeliveryOnTheCaller) {
    qvtest::ScopedPortTiming timing;
    qvtest::CallbackRecorder events;
    qvtest::TempDir dir;
    const std::string path = dir.File("p");
    // The next thread start fails, so the opened event cannot get a thread of its own.
    RAZIThread::FailNextStartsForTesting(1);
    void* handle = CP_Port_OpenFile(path.c_str());  // the opened event has no thread
    ASSERT_NE(handle, nullptr);
    // ASSERT_EQ without a wait: a delivery made on the caller has already run by the time the open
    // returns.
    ASSERT_EQ(events.Count(EventKind::Opened, handle), 1u);
    EXPECT_EQ(events.Of(EventKind::Opened, handle)[0].thread, std::this_thread::get_id());
    RAZIThread::FailNextStartsForTesting(1);
    EXPECT_TRUE(CP_Port_Close(handle));  // the closed event has no thread
    ASSERT_EQ(events.Count(EventKind::Closed, handle), 1u);
    EXPECT_EQ(events.Of(EventKind::Closed, handle)[0].thread, std::this_thread::get_id());
    // The handle is unregistered by the time this close returns.
    EXPECT_FALSE(ptrs().IsRegistered(handle));
    // Restores normal thread starts for the tests that follow.
    RAZIThread::FailNextStartsForTesting(0);
}

namespace {

// What the opened and closed callbacks saw of the handle of the port named "order probe".
struct OrderProbe {
    // Written last in OnOpened, so once it is non-null, opened_ready already holds its result.
    std::atomic<void*> handle{nullptr};
    std::atomic<bool> opened_ready{false};
    std::atomic<bool> closed_seen{false};
    std::atomic<bool> closed_before_handle_close{false};

    // Filters by name because other ports opened during the test run go through the same opened
    // list.
    static void OnOpened(void* handle, const char* name, void* context) {
        auto* self = static_cast<OrderProbe*>(context);
        if (std::strcmp(name, "order probe") != 0) return;
        // opened_ready is true only if the port already reports opened and its printer's IO is the
        // active transport at the moment the callback runs.
        auto* io_handle = ptrs().Peek(handle);
        self->opened_ready = CP_Port_IsOpened(handle) &&
                             io_handle->posPrinter.GetIO() == io_handle->activeTransport;
        self->handle = handle;
    }
    static void OnClosed(void* handle, void* context) {
        auto* self = static_cast<OrderProbe*>(context);
        // Ignores closes of every handle but the probed one.
        if (handle != self->handle.load()) return;
        // True when the callbacks run after the port stopped reporting opened but before its open
        // reference was dropped.
        self->closed_before_handle_close =
            !ptrs().Peek(handle)->openReferenceDropped.load() && !CP_Port_IsOpened(handle);
        // Set last, so a waiter that sees it also sees closed_before_handle_close.
        self->closed_seen = true;
    }
};

}  // namespace

TEST(EventThreads, OpenedSeesAReadyHandleAndClosedRunsBeforeTheHandleIsClosed) {
    qvtest::ScopedPortTiming timing;
    static OrderProbe probe;  // the event threads may outlive a failed assertion
    ASSERT_TRUE(CP_Port_AddOnPortOpenedEvent(&OrderProbe::OnOpened, &probe));
    ASSERT_TRUE(CP_Port_AddOnPortClosedEvent(&OrderProbe::OnClosed, &probe));
    auto fake = std::make_shared<qvtest::FakeTransport>();
    void* handle = qvtest::OpenFakeHandle(fake, CP_PortType_Tcp, "order probe");
    ASSERT_NE(handle, nullptr);
    // Polls up to 2000 times at 1 ms, about 2 seconds, and returns the flag's final value.
    auto waitFor = [](const std::atomic<bool>& flag) {
        for (int i = 0; i < 2000 && !flag.load(); ++i) RAZISleep::SleepMs(1);
        return flag.load();
    };
    for (int i = 0; i < 2000 && probe.handle.load() == nullptr; ++i) RAZISleep::SleepMs(1);
    EXPECT_EQ(probe.handle.load(), handle);
    EXPECT_TRUE(probe.opened_ready.load());
    // A transport failure: closed callbacks first, then the close that frees the handle.
    fake->PushReadInvalid();
    ASSERT_TRUE(waitFor(probe.closed_seen));
    EXPECT_TRUE(probe.closed_before_handle_close.load());
    // The handle leaves the registry only after the closed callbacks, which the loop waits for.
    for (int i = 0; i < 2000 && ptrs().IsRegistered(handle); ++i)
        RAZISleep::SleepMs(1);
    EXPECT_FALSE(ptrs().IsRegistered(handle));
    // Unregistered so that ports opened by later tests do not reach the probe.
    EXPECT_TRUE(CP_Port_RemoveOnPortOpenedEvent(&OrderProbe::OnOpened));
    EXPECT_TRUE(CP_Port_RemoveOnPortClosedEvent(&OrderProbe::OnClosed));
}

namespace {

// An opened callback that holds the open report of the port with this name until released.
struct OpenedGate : qvtest::Gate {
    // The name the test gives OpenFakeHandle; opened events of other ports pass straight through.
    const char* name = "held open report";

    static void OnOpened(void*, const char* name, void* context) {
        auto* self = static_cast<OpenedGate*>(context);
        // Hold blocks the opened event thread inside the callback until Open is called.
        if (std::strcmp(name, self->name) == 0) self->Hold();
    }
};

}  // namespace

TEST(EventThreads, ClosedWaitsUntilTheOpenedCallbacksHaveReturned) {
    qvtest::ScopedPortTiming timing;
    qvtest::CallbackRecorder events;
    static OpenedGate gate;  // the event threads may outlive a failed assertion
    ASSERT_TRUE(CP_Port_AddOnPortOpenedEvent(&OpenedGate::OnOpened, &gate));
    auto fake = std::make_shared<qvtest::FakeTransport>();
    void* handle = qvtest::OpenFakeHandle(fake, CP_PortType_Tcp, gate.name);
    ASSERT_NE(handle, nullptr);
    // Returns once the opened callback is blocked in Hold.
    gate.WaitEntered();
    // The close succeeds even though the opened callbacks are still running.
    EXPECT_TRUE(CP_Port_Close(handle));
    // The closed event is due; the open report holds the handle until it has been heard.
    EXPECT_TRUE(WaitUntil([&] { return ptrs().Peek(handle)->ClosedEventsWaitingForOpen() == 1; }, 2000));
    // Although due, the closed event has not been delivered while the open report is held.
    EXPECT_EQ(events.Count(EventKind::Closed, handle), 0u);
    gate.Open();
    ASSERT_TRUE(events.WaitForHandle(EventKind::Closed, handle, 1, 2s));
    // After the gate opens, this handle saw opened and then closed, in that order.
    EXPECT_EQ(events.OpenedAndClosedOf(handle),
              (std::vector<EventKind>{EventKind::Opened, EventKind::Closed}));
    EXPECT_TRUE(WaitUntil([&] { return !ptrs().IsRegistered(handle); }, 2000));
    EXPECT_TRUE(CP_Port_RemoveOnPortOpenedEvent(&OpenedGate::OnOpened));
}

namespace {

// A closed callback that closes another port when a given port reports closed.
struct CloseOtherWhenClosed {
    // Only closes of trigger act; other is the port that the callback closes.
    std::atomic<void*> trigger{nullptr};
    std::atomic<void*> other{nullptr};
    std::atomic<int> result{-1};  // what its CP_Port_Close returned, once it has

    static void OnClosed(void* handle, void* context) {
        auto* self = static_cast<CloseOtherWhenClosed*>(context);
        // Records 1 or 0 from CP_Port_Close of other, only when trigger's closed event arrives.
        if (handle == self->trigger.load()) self->result = CP_Port_Close(self->other.load()) ? 1 : 0;
    }
};

// The closing hook of the port under test: holds the close that a link failure started on
// the port's close thread, before the port is withdrawn.
qvtest::Gate g_closing_gate;
// Blocks the close thread on the gate, then forwards to Port_ClosingEvent with the same context.
void heldClosing(void* context) {
    g_closing_gate.Hold();
    Port_ClosingEvent(context);
}

}  // namespace

TEST(EventThreads, ClosedCallbackClosesAPortThatIsClosingOnItsOwnThread) {
    // A printer reset Y's link, so Y's close thread is closing it; before that close has
    // withdrawn Y, X's closed callback closes Y. The callback's close finds Y's close under
    // way and drops Y's last reference while the closed list is held; Y's close thread then
    // reports Y closed with Y already gone.
    qvtest::ScopedPortTiming timing;
    qvtest::CallbackRecorder events;
    // A baseline: the served count must be back to it when both ports are gone.
    const size_t served = ptrs().ServedCount();
    static CloseOtherWhenClosed closer;  // the event threads may outlive a failed assertion
    auto x_io = std::make_shared<qvtest::FakeTransport>();
    auto y_io = std::make_shared<qvtest::FakeTransport>();
    void* x = qvtest::OpenFakeHandle(x_io, CP_PortType_File, "x");
    void* y = qvtest::OpenFakeHandle(y_io, CP_PortType_Tcp, "y");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    // Y's closing hook becomes heldClosing, and its closed hook Port_ClosedEventOnChildThread,
    // both with Y as context.
    ASSERT_TRUE(y_io->SetCloseEventsUnlessClosing(&heldClosing, &Port_ClosedEventOnChildThread, y));
    // Y's open report holds Y until its opened callbacks have run.
    ASSERT_TRUE(events.WaitForHandle(EventKind::Opened, y, 1, 2s));
    // A count of 1 leaves only the open reference, so the callback's close will drop Y's last one.
    ASSERT_TRUE(WaitUntil([&] { return ptrs().RefCount(y) == 1; }, 2000));
    // Both targets are set before the callback is registered, so it never sees only half of them.
    closer.trigger = x;
    closer.other = y;
    ASSERT_TRUE(CP_Port_AddOnPortClosedEvent(&CloseOtherWhenClosed::OnClosed, &closer));

    // A failed read breaks Y's link; Y's close thread starts and stops in heldClosing.
    y_io->PushReadInvalid();
    g_closing_gate.WaitEntered();
    // Closing X fires X's closed callbacks, and CloseOtherWhenClosed::OnClosed among them closes
    // Y.
    EXPECT_TRUE(CP_Port_Close(x));
    // X's callback has dropped Y's last reference: it waits for Y's close thread now.
    ExitIfHung(WaitUntil([&] { return !ptrs().IsRegistered(y); }, 2000),
               "X's closed callback did not reach Y's close");
    // Releases Y's close thread, which the callback's close of Y is waiting for.
    g_closing_gate.Open();
    ExitIfHung(WaitUntil([&] { return closer.result.load() >= 0; }, 2000),
               "the closed callback's close of another port never returned");
    // The callback's close of Y reports success.
    EXPECT_EQ(closer.result.load(), 1);
    ExitIfHung(events.WaitForHandle(EventKind::Closed, y, 1, 2s), "Y never reported closed");
    EXPECT_TRUE(CP_Port_RemoveOnPortClosedEvent(&CloseOtherWhenClosed::OnClosed));
    EXPECT_TRUE(events.WaitForHandle(EventKind::Closed, x, 1, 2s));
    EXPECT_EQ(events.OpenedAndClosedOf(y), (std::vector<EventKind>{EventKind::Opened, EventKind::Closed}));
    EXPECT_EQ(events.Count(EventKind::Closed, x), 1u);
    // Two paths closed Y, yet its transport's base close ran once.
    EXPECT_EQ(y_io->BaseCloseCount(), 1);
    EXPECT_TRUE(WaitUntil([&] { return !ptrs().IsRegistered(x); }, 2000));
    // Back to the baseline served count: nothing from X or Y is still served.
    EXPECT_EQ(ptrs().ServedCount(), served);
}
