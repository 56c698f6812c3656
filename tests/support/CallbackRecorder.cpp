/*
 * Collects the library's port and printer callbacks as RecordedEvent values in every live
 * CallbackRecorder. A single process-wide Hub is added once as the library's listener for eight
 * callback kinds. Each callback builds an event stamped with the calling thread and hands it,
 * under the hub's lock, to every recorder in the hub's set. Each recorder stores events under its
 * own mutex and wakes its waiters, which count matching events until enough have arrived or the
 * deadline passes. A recorder joins the hub in its constructor and leaves it in its destructor.
 */
#include "support/CallbackRecorder.h"

#include <algorithm>
#include <set>

#include "quorvantelmise.h"

namespace qvtest {
namespace {

// The recorders alive now. Forwarding callbacks run during their list's delivery and take
// this lock; a recorder attaches and detaches without touching the lists, so this lock is
// never held while waiting for a delivery.
struct Hub {
    // Guards the set and is held across each forward, so a recorder cannot leave while an event is
    // being delivered to it.
    std::mutex mutex;
    std::set<CallbackRecorder*> recorders;

    void forward(const RecordedEvent& event) {
        std::lock_guard<std::mutex> lock(mutex);
        for (CallbackRecorder* recorder : recorders) recorder->Record(event);
    }
};

Hub& hub() {
    // Made once on the heap and never deleted, so a forwarder that runs during static destruction
    // still finds a live hub.
    static auto* instance = new Hub;
    return *instance;
}

RecordedEvent make(EventKind kind, void* handle) {
    RecordedEvent event;
    event.kind = kind;
    event.handle = handle;
    // The thread lets a test check which thread delivered the callback.
    event.thread = std::this_thread::get_id();
    return event;
}

void onOpened(void* handle, const char* name, void*) {
    RecordedEvent event = make(EventKind::Opened, handle);
    // A null name is kept as empty text, since a std::string cannot be built from a null pointer.
    event.name = name != nullptr ? name : "";
    hub().forward(event);
}

void onOpenFailed(void* handle, const char* name, void*) {
    RecordedEvent event = make(EventKind::OpenFailed, handle);
    event.name = name != nullptr ? name : "";
    hub().forward(event);
}

void onClosed(void* handle, void*) { hub().forward(make(EventKind::Closed, handle)); }

void onWritten(void* handle, const unsigned char* data, unsigned int count, void*) {
    RecordedEvent event = make(EventKind::Written, handle);
    // Copies count bytes; a null pointer leaves the data empty whatever the count.
    if (data != nullptr) event.data.assign(data, data + count);
    hub().forward(event);
}

void onReceived(void* handle, const unsigned char* data, unsigned int count, void*) {
    RecordedEvent event = make(EventKind::Received, handle);
    if (data != nullptr) event.data.assign(data, data + count);
    hub().forward(event);
}

void onStatus(void* handle, int64_t error_status, int64_t info_status, void*) {
    RecordedEvent event = make(EventKind::PrinterStatus, handle);
    // The two statuses go to value1 and value2, in the order the library passes them.
    event.value1 = error_status;
    event.value2 = info_status;
    hub().forward(event);
}

void onPrinterReceived(void* handle, unsigned int count, void*) {
    RecordedEvent event = make(EventKind::PrinterReceived, handle);
    // The printer events with one number reuse value1: a count here, a page id in
    // onPrinterPrinted.
    event.value1 = count;
    hub().forward(event);
}

void onPrinterPrinted(void* handle, unsigned int page_id, void*) {
    RecordedEvent event = make(EventKind::PrinterPrinted, handle);
    event.value1 = page_id;
    hub().forward(event);
}

void registerForwardersOnce() {
    static std::once_flag once;
    // call_once adds the forwarders to the library only once per process, however many recorders
    // are built; the hub then fans each callback out to every recorder.
    std::call_once(once, [] {
        CP_Port_AddOnPortOpenedEvent(&onOpened, nullptr);
        CP_Port_AddOnPortOpenFailedEvent(&onOpenFailed, nullptr);
        CP_Port_AddOnPortClosedEvent(&onClosed, nullptr);
        CP_Port_AddOnPortWrittenEvent(&onWritten, nullptr);
        CP_Port_AddOnPortReceivedEvent(&onReceived, nullptr);
        CP_Printer_AddOnPrinterStatusEvent(&onStatus, nullptr);
        CP_Printer_AddOnPrinterReceivedEvent(&onPrinterReceived, nullptr);
        CP_Printer_AddOnPrinterPrintedEvent(&onPrinterPrinted, nullptr);
    });
}

}  // namespace

CallbackRecorder::CallbackRecorder() {
    // Registration comes before joining, and events delivered before this recorder joins are not
    // in it.
    registerForwardersOnce();
    std::lock_guard<std::mutex> lock(hub().mutex);
    hub().recorders.insert(this);
}

CallbackRecorder::~CallbackRecorder() {
    std::lock_guard<std::mutex> lock(hub().mutex);
    // Taking the hub's lock waits for any delivery in progress, so no forward can reach this
    // recorder after it is gone.
    hub().recorders.erase(this);
}

void CallbackRecorder::Record(RecordedEvent event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Events are kept in arrival order, which OpenedAndClosedOf and the Of filters preserve.
        events_.push_back(std::move(event));
    }
    // The notification is sent after the lock is released, so woken waiters do not block on it
    // straight away.
    recorded_.notify_all();
}

std::vector<RecordedEvent> CallbackRecorder::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so the caller can read it while new events keep arriving.
    return events_;
}

std::vector<RecordedEvent> CallbackRecorder::Of(EventKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedEvent> matching;
    // A recorder with no events, or no events of the kind, gives an empty vector.
    for (const auto& event : events_)
        if (event.kind == kind) matching.push_back(event);
    return matching;
}

std::vector<RecordedEvent> CallbackRecorder::Of(EventKind kind, void* handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedEvent> matching;
    for (const auto& event : events_)
        if (event.kind == kind && event.handle == handle) matching.push_back(event);
    return matching;
}

// Both counts go through Of, which copies the matching events first.
size_t CallbackRecorder::Count(EventKind kind) const { return Of(kind).size(); }
size_t CallbackRecorder::Count(EventKind kind, void* handle) const { return Of(kind, handle).size(); }

std::vector<EventKind> CallbackRecorder::OpenedAndClosedOf(void* handle) const {
    std::vector<EventKind> kinds;
    // Works on a snapshot from Events and keeps arrival order: a port opened, closed and opened
    // again gives Opened, Closed, Opened.
    for (const RecordedEvent& e : Events())
        if (e.handle == handle && (e.kind == EventKind::Opened || e.kind == EventKind::Closed))
            kinds.push_back(e.kind);
    return kinds;
}

bool CallbackRecorder::WaitFor(EventKind kind, size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before the first wait and after each wake, so events already
    // recorded count. A count of 0 is met at once, and the result is false when the deadline
    // passes with fewer matches.
    return recorded_.wait_for(lock, deadline, [&] {
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                 [&](const RecordedEvent& e) { return e.kind == kind; })) >= count;
    });
}

bool CallbackRecorder::WaitForHandle(EventKind kind, void* handle, size_t count,
                                     std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Same as WaitFor, counting only events with this handle.
    return recorded_.wait_for(lock, deadline, [&] {
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const RecordedEvent& e) {
                   return e.kind == kind && e.handle == handle;
               })) >= count;
    });
}

bool CallbackRecorder::WaitForName(EventKind kind, const std::string& name, size_t count,
                                   std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only Opened and OpenFailed events are given a name by the forwarders, so those kinds are the
    // ones worth matching here.
    return recorded_.wait_for(lock, deadline, [&] {
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const RecordedEvent& e) {
                   return e.kind == kind && e.name == name;
               })) >= count;
    });
}

void CallbackRecorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Waiters count from the emptied list, so a later WaitFor sees only events recorded after
    // this.
    events_.clear();
}

}  // namespace qvtest
