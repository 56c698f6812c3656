#include "ports/PortEventLists.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/ThreadSignals.h"
#include "ports/IOHandle.h"
#include "ports/PortOpen.h"
#include "ports/RAZIThread.h"

namespace {

// The port whose received or printer event this thread delivers: this is its reader, which
// its close waits for. A written event of a write made from those callbacks gives up waiting
// for its list once that close has begun, as the reader's own events do.
thread_local void* tl_reader_port = nullptr;

template <typename Callback>
class EventList {
public:
    bool Add(Callback callback, void* private_data) {
        if (callback == nullptr) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        const IdleTurn turn(*this, lock);
        for (const auto& entry : entries_)
            if (entry.first == callback) return false;
        entries_.emplace_back(callback, private_data);
        return true;
    }

    // Returns once no delivery runs the callback any more.
    bool Remove(Callback callback) {
        std::unique_lock<std::mutex> lock(mutex_);
        const IdleTurn turn(*this, lock);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == callback) {
                entries_.erase(it);
                return true;
            }
        }
        return false;
    }

    template <typename... Args>
    void Call(Args... args) {
        CallFor(nullptr, args...);
    }

    // One delivery at a time. A delivery that finds another under way waits for it, unless it
    // is for a port (not null) whose handle is no longer served, or stops being served while
    // it waits (WakeFor). Each end of a delivery wakes one waiter, which takes its turn and
    // passes it on: with many readers waiting, waking them all each time would starve the
    // deliveries.
    template <typename... Args>
    void CallFor(void* port, Args... args) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (delivering_) {
                if (port != nullptr && !ptrs().IsServed(port)) return;
                waitForTurn(lock, port);
            }
            delivering_ = true;
        }
        const DeliveryEnd end(*this);
        const ApplicationSignalMask applicationMask;
        // Add and Remove wait for the delivery to end, so the entries hold still meanwhile.
        for (const auto& entry : entries_)
            if (entry.first != nullptr) entry.first(args..., entry.second);
    }

    // The port's close has begun: its deliveries that wait give up.
    void WakeFor(void* port) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(waiting_.begin(), waiting_.end(), port) != waiting_.end()) changed_.notify_all();
    }

private:
    // Ends the delivery under way however its callbacks leave.
    struct DeliveryEnd {
        explicit DeliveryEnd(EventList& list) : list_(list) {}
        ~DeliveryEnd() {
            std::lock_guard<std::mutex> lock(list_.mutex_);
            list_.delivering_ = false;
            list_.passTurn();
        }
        DeliveryEnd(const DeliveryEnd&) = delete;
        DeliveryEnd& operator=(const DeliveryEnd&) = delete;
        EventList& list_;
    };

    // Add or Remove, between deliveries: the wake it may have taken goes on to the next waiter.
    struct IdleTurn {
        IdleTurn(EventList& list, std::unique_lock<std::mutex>& lock) : list_(list) {
            while (list_.delivering_) list_.waitForTurn(lock, nullptr);
        }
        ~IdleTurn() { list_.passTurn(); }
        IdleTurn(const IdleTurn&) = delete;
        IdleTurn& operator=(const IdleTurn&) = delete;
        EventList& list_;
    };

    // Under the lock: waits once for a change, listed with the port it waits for (null for
    // Add, Remove and deliveries that never give up).
    void waitForTurn(std::unique_lock<std::mutex>& lock, void* port) {
        waiting_.push_back(port);
        changed_.wait(lock);
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), port));
    }
    // Under the lock.
    void passTurn() {
        if (!waiting_.empty()) changed_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool delivering_ = false;
    std::vector<void*> waiting_;  // what each waiter waits for
    std::list<std::pair<Callback, void*>> entries_;
};

// Several kinds share a callback type, so each list is keyed by its kind.
enum class Kind { Opened, OpenFailed, Closed, Written, Received, Status, PrinterReceived, Printed };

template <Kind kind, typename Callback>
EventList<Callback>& eventList() {
    // Built once and never destroyed: detached event threads may fire them during exit.
    static auto* instance = new EventList<Callback>;
    return *instance;
}

auto& openedList() { return eventList<Kind::Opened, CP_OnPortOpenedEvent>(); }
auto& openFailedList() { return eventList<Kind::OpenFailed, CP_OnPortOpenFailedEvent>(); }
auto& closedList() { return eventList<Kind::Closed, CP_OnPortClosedEvent>(); }
auto& writtenList() { return eventList<Kind::Written, CP_OnPortWrittenEvent>(); }
auto& receivedList() { return eventList<Kind::Received, CP_OnPortReceivedEvent>(); }
auto& statusList() { return eventList<Kind::Status, CP_OnPrinterStatusEvent>(); }
auto& printerReceivedList() { return eventList<Kind::PrinterReceived, CP_OnPrinterReceivedEvent>(); }
auto& printedList() { return eventList<Kind::Printed, CP_OnPrinterPrintedEvent>(); }

}  // namespace

bool AddPortOpenedEventToStructList(CP_OnPortOpenedEvent callback, void* private_data) {
    return openedList().Add(callback, private_data);
}
bool AddPortOpenFailedEventToStructList(CP_OnPortOpenFailedEvent callback, void* private_data) {
    return openFailedList().Add(callback, private_data);
}
bool AddPortClosedEventToStructList(CP_OnPortClosedEvent callback, void* private_data) {
    return closedList().Add(callback, private_data);
}
bool AddPortWrittenEventToStructList(CP_OnPortWrittenEvent callback, void* private_data) {
    return writtenList().Add(callback, private_data);
}
bool AddPortReceivedEventToStructList(CP_OnPortReceivedEvent callback, void* private_data) {
    return receivedList().Add(callback, private_data);
}
bool AddPrinterStatusEventToStructList(CP_OnPrinterStatusEvent callback, void* private_data) {
    return statusList().Add(callback, private_data);
}
bool AddPrinterReceivedEventToStructList(CP_OnPrinterReceivedEvent callback, void* private_data) {
    return printerReceivedList().Add(callback, private_data);
}
bool AddPrinterPrintedEventToStructList(CP_OnPrinterPrintedEvent callback, void* private_data) {
    return printedList().Add(callback, private_data);
}

bool RemovePortOpenedEventFromStructList(CP_OnPortOpenedEvent callback) {
    return openedList().Remove(callback);
}
bool RemovePortOpenFailedEventFromStructList(CP_OnPortOpenFailedEvent callback) {
    return openFailedList().Remove(callback);
}
bool RemovePortClosedEventFromStructList(CP_OnPortClosedEvent callback) {
    return closedList().Remove(callback);
}
bool RemovePortWrittenEventFromStructList(CP_OnPortWrittenEvent callback) {
    return writtenList().Remove(callback);
}
bool RemovePortReceivedEventFromStructList(CP_OnPortReceivedEvent callback) {
    return receivedList().Remove(callback);
}
bool RemovePrinterStatusEventFromStructList(CP_OnPrinterStatusEvent callback) {
    return statusList().Remove(callback);
}
bool RemovePrinterReceivedEventFromStructList(CP_OnPrinterReceivedEvent callback) {
    return printerReceivedList().Remove(callback);
}
bool RemovePrinterPrintedEventFromStructList(CP_OnPrinterPrintedEvent callback) {
    return printedList().Remove(callback);
}

void CallPortOpenedEventForStructList(void* handle, const char* name) {
    openedList().Call(handle, name);
}
void CallPortOpenFailedEventForStructList(void* handle, const char* name) {
    openFailedList().Call(handle, name);
}
void CallPortClosedEventForStructList(void* handle) { closedList().Call(handle); }
void CallPortWrittenEventForStructList(void* handle, const unsigned char* data,
                                       unsigned int count) {
    writtenList().CallFor(tl_reader_port, handle, data, count);
}

namespace {

// Delivers one of a port's reader events, the thread known as that port's reader meanwhile.
template <typename List, typename... Args>
void callFromReader(List& list, void* handle, Args... args) {
    void* const outer = tl_reader_port;
    tl_reader_port = handle;
    list.CallFor(handle, handle, args...);
    tl_reader_port = outer;
}

}  // namespace

void CallPortReceivedEventForStructList(void* handle, const unsigned char* data,
                                        unsigned int count) {
    callFromReader(receivedList(), handle, data, count);
}
void CallPrinterStatusEventForStructList(void* handle, int64_t printer_error_status,
                                         int64_t printer_info_status) {
    callFromReader(statusList(), handle, printer_error_status, printer_info_status);
}
void CallPrinterReceivedEventForStructList(void* handle, unsigned int printer_received_byte_count) {
    callFromReader(printerReceivedList(), handle, printer_received_byte_count);
}
void CallPrinterPrintedEventForStructList(void* handle, unsigned int printer_printed_page_id) {
    callFromReader(printedList(), handle, printer_printed_page_id);
}

void WithdrawPortHandle(void* handle) {
    ptrs().Withdraw(handle);
    // A reader's delivery (or its callback's written one) may wait for a callback that is
    // closing this very port, and that close waits for the reader.
    writtenList().WakeFor(handle);
    receivedList().WakeFor(handle);
    statusList().WakeFor(handle);
    printerReceivedList().WakeFor(handle);
    printedList().WakeFor(handle);
}

namespace {

// The port whose opened callbacks run on this thread: its closed event, when it has to be
// delivered right here, must not wait for them.
thread_local const void* tl_reporting_opened = nullptr;

// One open's arguments, on the opening thread's stack until the event thread has copied
// them and set started.
struct PortOpenFinishedEventClass {
    void* handle = nullptr;
    IOHandle* object = nullptr;
    const char* name = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
};

void deliverOpenFinished(void* handle, IOHandle* object, const char* name) {
    if (handle == nullptr) {
        CallPortOpenFailedEventForStructList(nullptr, name);
        return;
    }
    tl_reporting_opened = handle;
    CallPortOpenedEventForStructList(handle, name);
    tl_reporting_opened = nullptr;
    if (object == nullptr) return;
    object->MarkOpenEventDelivered();
    ptrs().Release(handle);
}

void PortOpenFinishedEventFunction(void* raw) {
    auto* event = static_cast<PortOpenFinishedEventClass*>(raw);
    void* handle = event->handle;
    IOHandle* object = event->object;
    std::string name = event->name != nullptr ? event->name : "";
    {
        // Notified under the lock, our last touch: the event object may leave the opener's
        // stack as soon as the opener sees started.
        std::lock_guard<std::mutex> lock(event->mutex);
        event->started = true;
        event->changed.notify_all();
    }
    deliverOpenFinished(handle, object, name.c_str());
}

void reportClosed(void* handle) { CallPortClosedEventForStructList(handle); }

void waitForOpenedCallbacks(IOHandle& object, void* handle) {
    if (tl_reporting_opened != handle) object.WaitOpenEventDelivered();
}

void Port_ClosedEvent(void* handle) {
    // The hook's reference keeps the handle ours until here.
    IOHandle& object = *ptrs().Peek(handle);
    waitForOpenedCallbacks(object, handle);
    CallPortClosedEventForStructList(handle);
    ClosePortHandle(object);
    ptrs().Release(handle);
}

}  // namespace

void Port_OpenFinishedEventOnChildThread(void* handle, const char* name, IOHandle* object) {
    PortOpenFinishedEventClass event;
    event.handle = handle;
    event.object = object;
    event.name = name;
    if (!RAZIThread::StartThread(&PortOpenFinishedEventFunction, &event)) {
        std::string copy = name != nullptr ? name : "";
        deliverOpenFinished(handle, object, copy.c_str());
        return;
    }
    std::unique_lock<std::mutex> lock(event.mutex);
    event.changed.wait(lock, [&] { return event.started; });
}

void Port_ClosedEventOnChildThread(void* handle) {
    // Whoever closes holds a reference (the closing call, or the open's own while the reader's
    // close thread runs), so this finds the very handle the hook was installed for; the close
    // has withdrawn it already.
    if (handle == nullptr) return;
    IOHandle* object = ptrs().AddRefWithdrawn(handle);
    if (object == nullptr) {
        // The handle went while its transport was still closing, so its open report, which
        // held a reference, is over: report, nothing to close. Not here: this may be the
        // close thread that the handle's destructor waits for, in a closed callback.
        if (!RAZIThread::StartThread(&reportClosed, handle)) CallPortClosedEventForStructList(handle);
        return;
    }
    if (RAZIThread::StartThread(&Port_ClosedEvent, handle)) return;
    // No thread: report here and drop what the event thread would have. This may be the
    // close thread that the handle's destructor waits for.
    waitForOpenedCallbacks(*object, handle);
    CallPortClosedEventForStructList(handle);
    ClosePortHandle(*object);
    ReleaseFromPortThread(handle);
}
