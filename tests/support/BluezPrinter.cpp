/*
 * Plays a printer peripheral on a BlueZoo adapter. Start opens its own bus, adds and powers an
 * adapter, exports a GATT application (an object manager, a GattService1 object per service, a
 * GattCharacteristic1 object per characteristic) and an LEAdvertisement1 object, registers both
 * with the adapter, then runs Run on its own thread. That thread pumps sd-bus and answers reads,
 * writes and notification requests; writes are logged in writes_ and passed to an optional
 * handler, while notify on the test thread queues an EmitValue task and wakes the loop through an
 * eventfd. mutex_ guards the state both threads share, and changed_ is signalled when writes,
 * notifying states or running handlers change, so waitWrites and waitNotifying can block on it.
 * Services and MTUs are read by Export, so they must be set before Start.
 */
#include "support/BluezPrinter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/CBPeripheral.h"
#include "platform/CBUUID.h"

namespace qvtest {

struct BluezPrinter::Characteristic {
    // Lets the static sd-bus callbacks, which receive only this struct as userdata, reach the
    // printer's mutex, handlers and write log.
    BluezPrinter* owner = nullptr;
    std::string uuid;         // as SimulatedWrite names it
    std::string longUuid;     // as D-Bus carries it
    std::string serviceUuid;
    std::string path;
    std::string servicePath;
    int properties = 0;
    int mtu = 0;              // 0: no MTU property
    // Guarded by the owner's mutex.
    bool notifying = false;
    // Served by ReadValue and the Value property; set by EmitValue.
    std::vector<uint8_t> value;
};

// userdata of the GattService1 object; characteristics are held by unique_ptr so their addresses,
// given to sd-bus as userdata, stay fixed as the vector grows.
struct BluezPrinter::Service {
    std::string uuid;
    std::string longUuid;
    std::string path;
    std::vector<std::unique_ptr<Characteristic>> characteristics;
};

namespace {

constexpr const char* kService = "org.bluez";
constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* kNotPermitted = "org.bluez.Error.NotPermitted";
constexpr const char* kNotSupported = "org.bluez.Error.NotSupported";
// The value sd_bus_get_timeout reports when no timeout is pending.
constexpr uint64_t kNoTimeout = UINT64_MAX;

using Clock = std::chrono::steady_clock;

// Addresses are kept upper-case, e.g. "aa:bb" becomes "AA:BB", so DevicePath and the adapter use
// one form.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Emits the flag strings in the table's order for each set bit, e.g. Read|Notify gives ["read",
// "notify"].
int AppendFlags(sd_bus_message* reply, int properties) {
    static const std::pair<int, const char*> kFlags[] = {
        {CBCharacteristicPropertyRead, "read"},
        {CBCharacteristicPropertyWriteWithoutResponse, "write-without-response"},
        {CBCharacteristicPropertyWrite, "write"},
        {CBCharacteristicPropertyNotify, "notify"},
        {CBCharacteristicPropertyIndicate, "indicate"},
    };
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& [bit, flag] : kFlags) {
        if (r >= 0 && (properties & bit)) r = sd_bus_message_append(reply, "s", flag);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

// The options' "type" ("" when absent); the rest is skipped.
int ReadWriteType(sd_bus_message* call, std::string& type) {
    int r = sd_bus_message_enter_container(call, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
        const char* key = nullptr;
        r = sd_bus_message_read(call, "s", &key);
        if (r >= 0 && std::string(key) == "type") {
            const char* value = nullptr;
            r = sd_bus_message_read(call, "v", "s", &value);
            // A later "type" entry overrides an earlier one.
            if (r >= 0) type = value;
        } else if (r >= 0) {
            r = sd_bus_message_skip(call, "v");
        }
        if (r >= 0) r = sd_bus_message_exit_container(call);
    }
    return r < 0 ? r : sd_bus_message_exit_container(call);
}

// "command" means without response and any other given type with response; with no type, the
// characteristic's Write property decides: a characteristic with only WriteWithoutResponse gets a
// write without response.
int WriteTypeOf(const std::string& type, int properties) {
    if (type == "command") return CBCharacteristicWriteWithoutResponse;
    if (!type.empty()) return CBCharacteristicWriteWithResponse;  // "request", "reliable"
    return (properties & CBCharacteristicPropertyWrite) ? CBCharacteristicWriteWithResponse
                                                         : CBCharacteristicWriteWithoutResponse;
}

// Checks the property bit matching the chosen write type, so a "command" write to a Write-only
// characteristic is refused.
bool Allows(int properties, int type) {
    return properties & (type == CBCharacteristicWriteWithResponse ? CBCharacteristicPropertyWrite
                                                                    : CBCharacteristicPropertyWriteWithoutResponse);
}

// A null bus makes sd_bus_send use the call's own bus; the reply is released by MessagePtr after
// sending.
int ReplyBytes(sd_bus_message* call, const std::vector<uint8_t>& bytes) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    MessagePtr reply(raw);
    if (r >= 0) r = sd_bus_message_append_array(raw, 'y', bytes.data(), bytes.size());
    return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
}

// Value and Notifying emit changes, so sd_bus_emit_properties_changed carries their new values in
// the signal; the MTU property is present only when withMtu.
std::vector<sd_bus_vtable> CharacteristicVtable(bool withMtu, sd_bus_property_get_t get,
                                                sd_bus_message_handler_t read, sd_bus_message_handler_t write,
                                                sd_bus_message_handler_t start, sd_bus_message_handler_t stop,
                                                sd_bus_message_handler_t confirm) {
    constexpr auto kChanges = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
    std::vector<sd_bus_vtable> vtable = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("UUID", "s", get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Service", "o", get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Flags", "as", get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Value", "ay", get, 0, kChanges),
        SD_BUS_PROPERTY("Notifying", "b", get, 0, kChanges),
        SD_BUS_METHOD("ReadValue", "a{sv}", "ay", read, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("WriteValue", "aya{sv}", "", write, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("StartNotify", "", "", start, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("StopNotify", "", "", stop, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Confirm", "", "", confirm, SD_BUS_VTABLE_UNPRIVILEGED),
    };
    if (withMtu) vtable.push_back(SD_BUS_PROPERTY("MTU", "q", get, 0, SD_BUS_VTABLE_PROPERTY_CONST));
    vtable.push_back(SD_BUS_VTABLE_END);
    return vtable;
}

}  // namespace

// root_ depends on the adapter id, e.g. adapter 1 gives "/org/qvtest/printer1", keeping objects of
// several printers apart.
BluezPrinter::BluezPrinter(const Bluezoo& zoo, int adapterId, std::string address, std::optional<std::string> name,
                           std::vector<uint8_t> manufacturerData)
    : busAddress_(zoo.BusAddress()),
      startDeadline_(zoo.Timing().startDeadline),
      adapterId_(adapterId),
      address_(Upper(std::move(address))),
      name_(std::move(name)),
      manufacturerData_(std::move(manufacturerData)),
      root_("/org/qvtest/printer" + std::to_string(adapterId)) {}

BluezPrinter::~BluezPrinter() { Stop(); }

// Paths come from counts: the first characteristic of the second service gets root_ +
// "/service1/char0"; both the short and the long UUID form are stored.
void BluezPrinter::addService(const std::string& uuid, std::vector<SimulatedCharacteristic> characteristics) {
    auto service = std::make_unique<Service>();
    service->uuid = CBUUID(uuid).UUIDString();
    service->longUuid = BluezUuid(uuid);
    service->path = root_ + "/service" + std::to_string(services_.size());
    for (const auto& given : characteristics) {
        auto c = std::make_unique<Characteristic>();
        c->owner = this;
        c->uuid = CBUUID(given.uuid).UUIDString();
        c->longUuid = BluezUuid(given.uuid);
        c->serviceUuid = service->uuid;
        c->path = service->path + "/char" + std::to_string(service->characteristics.size());
        c->servicePath = service->path;
        c->properties = given.properties;
        service->characteristics.push_back(std::move(c));
    }
    services_.push_back(std::move(service));
}

// An unknown characteristic is ignored; Export reads mtu, so a change takes effect only for a
// later Start.
void BluezPrinter::setMtu(const std::string& characteristic, int mtu) {
    if (Characteristic* c = Find(characteristic)) c->mtu = mtu;
}

// Only the without-response length counts; e.g. 182 gives a default MTU of 185, applied in Export
// to characteristics left at 0.
void BluezPrinter::setMaximumWriteLength(int type, int length) {
    if (type == CBCharacteristicWriteWithoutResponse) defaultMtu_ = length + 3;
}

void BluezPrinter::setWriteHandler(WriteHandler handler) {
    std::unique_lock<std::mutex> lock(mutex_);
    writeHandler_ = std::move(handler);
    // Returns only when no handler is running, so what the old handler captured may be destroyed
    // afterwards.
    WaitForHandlers(lock);
}

void BluezPrinter::setSubscribeHandler(SubscribeHandler handler) {
    std::unique_lock<std::mutex> lock(mutex_);
    subscribeHandler_ = std::move(handler);
    WaitForHandlers(lock);
}

// So that the owner of a replaced handler may go: not on the printer's thread, which would
// wait for itself.
void BluezPrinter::WaitForHandlers(std::unique_lock<std::mutex>& lock) {
    // loopThread_ is read here with mutex_ held, as Run wrote it.
    if (std::this_thread::get_id() == loopThread_) return;
    changed_.wait(lock, [&] { return handlersRunning_ == 0; });
}

void BluezPrinter::EndHandler() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Decremented under the lock, then waiters in WaitForHandlers are woken to re-check the
        // count.
        --handlersRunning_;
    }
    changed_.notify_all();
}

// E.g. "AA:BB:CC:DD:EE:FF" under "/org/bluez/hci0" gives "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF".
std::string BluezPrinter::DevicePath(const std::string& centralAdapter) const {
    std::string device = address_;
    std::replace(device.begin(), device.end(), ':', '_');
    return centralAdapter + "/dev_" + device;
}

std::vector<SimulatedWrite> BluezPrinter::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock.
    return writes_;
}

void BluezPrinter::clearWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.clear();
}

bool BluezPrinter::waitWrites(const std::function<bool(const std::vector<SimulatedWrite>&)>& done,
                              std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // done runs under the lock each time changed_ wakes; false when the deadline passes first.
    return changed_.wait_for(lock, deadline, [&] { return done(writes_); });
}

bool BluezPrinter::isNotifying(const std::string& characteristic) const {
    const Characteristic* c = Find(characteristic);
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown characteristic reads as not notifying.
    return c && c->notifying;
}

bool BluezPrinter::waitNotifying(const std::string& characteristic, bool on,
                                 std::chrono::milliseconds deadline) const {
    const Characteristic* c = Find(characteristic);
    if (!c) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return c->notifying == on; });
}

// true only means the value was queued: EmitValue runs later on the loop thread, and a value for
// an unknown, stopped or non-notifying characteristic is refused.
bool BluezPrinter::notify(const std::string& characteristic, const std::vector<uint8_t>& value) {
    Characteristic* c = Find(characteristic);
    if (!c) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || !c->notifying) return false;
        // The value is captured by copy, so the caller's vector may go away before the task runs.
        posted_.push_back([this, c, value] { EmitValue(*c, value); });
        Wake();
    }
    return true;
}

// Compares long UUID forms, so short and long spellings find the same characteristic; the first
// match in service order wins.
BluezPrinter::Characteristic* BluezPrinter::Find(const std::string& uuid) const {
    const std::string wanted = BluezUuid(uuid);
    for (const auto& service : services_) {
        for (const auto& c : service->characteristics) {
            if (c->longUuid == wanted) return c.get();
        }
    }
    return nullptr;
}

// ---- Start and stop ----

bool BluezPrinter::Start() {
    // A running printer is left as it is.
    if (thread_.joinable()) return true;
    error_.clear();
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The order matters: the GATT objects exist before RegisterApplication, which reads them back,
    // and the advertisement before RegisterAdvertisement; any failure makes Stop undo what was set
    // up.
    if (wake_ < 0 || !Connect() || !Export() ||
        !Register("org.bluez.GattManager1", "RegisterApplication", root_) || !ExportAdvertisement() ||
        !Register("org.bluez.LEAdvertisingManager1", "RegisterAdvertisement", root_ + "/advertisement")) {
        if (error_.empty()) error_ = "could not start the printer";
        Stop();
        return false;
    }
    {
        // The flags are set before the thread starts, so Run never sees a stale stopping_.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
        stopping_ = false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void BluezPrinter::Stop() {
    // The flag and the wake-up are set under the lock, so the eventfd cannot be closed in between;
    // join then waits for Run to see the flag.
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            Wake();
        }
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Also reached after a failed Start with no thread; queued notifications are dropped and
        // notifying states cleared without signals.
        running_ = false;
        posted_.clear();
        for (auto& service : services_) {
            for (auto& c : service->characteristics) c->notifying = false;
        }
        if (wake_ >= 0) close(wake_);
        wake_ = -1;
    }
    changed_.notify_all();
    // Slots go before the bus and vtables last, as exported objects point into the vtables until
    // their slots are freed.
    slots_.clear();
    bus_.reset();
    vtables_.clear();
}

bool BluezPrinter::Connect() {
    bus_ = ConnectBus(busAddress_, error_);
    if (!bus_) return false;
    // Calls made during start-up, such as setting Powered, are bounded by the start deadline in
    // microseconds.
    sd_bus_set_method_call_timeout(bus_.get(),
                                   std::chrono::duration_cast<std::chrono::microseconds>(startDeadline_).count());
    if (!AddBluezooAdapter(bus_.get(), adapterId_, address_, error_)) return false;
    BusError error;
    // The adapter must be powered after AddBluezooAdapter created it.
    const int r = sd_bus_set_property(bus_.get(), kService, AdapterPath().c_str(), "org.bluez.Adapter1", "Powered",
                                      error.get(), "b", 1);
    if (r < 0) error_ = "powering " + AdapterPath() + " failed: " + error.Text(r);
    return r >= 0;
}

bool BluezPrinter::Export() {
    sd_bus_slot* slot = nullptr;
    // The object manager at root_ lets GetManagedObjects on it list the whole tree below.
    int r = sd_bus_add_object_manager(bus_.get(), &slot, root_.c_str());
    slots_.emplace_back(slot);
    for (auto& service : services_) {
        vtables_.push_back({
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("UUID", "s", GetService, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Primary", "b", GetService, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_VTABLE_END,
        });
        // After the first failure, r stays negative: vtables are still built but no further object
        // is added, and that first error is reported.
        if (r >= 0) {
            r = sd_bus_add_object_vtable(bus_.get(), &slot, service->path.c_str(), "org.bluez.GattService1",
                                         vtables_.back().data(), service.get());
            slots_.emplace_back(slot);
        }
        for (auto& c : service->characteristics) {
            // A characteristic without its own MTU takes defaultMtu_; the MTU property exists only
            // when the result is positive.
            if (c->mtu == 0) c->mtu = defaultMtu_;
            vtables_.push_back(CharacteristicVtable(c->mtu > 0, GetCharacteristic, OnRead, OnWrite, OnStartNotify,
                                                    OnStopNotify, OnPlainReturn));
            if (r < 0) continue;
            r = sd_bus_add_object_vtable(bus_.get(), &slot, c->path.c_str(), kCharacteristicInterface,
                                         vtables_.back().data(), c.get());
            slots_.emplace_back(slot);
        }
    }
    if (r < 0) error_ = std::string("exporting the GATT application failed: ") + std::strerror(-r);
    return r >= 0;
}

bool BluezPrinter::ExportAdvertisement() {
    constexpr auto kConst = SD_BUS_VTABLE_PROPERTY_CONST;
    std::vector<sd_bus_vtable> vtable = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Type", "s", GetAdvertisement, 0, kConst),
        SD_BUS_PROPERTY("ServiceUUIDs", "as", GetAdvertisement, 0, kConst),
        SD_BUS_PROPERTY("Discoverable", "b", GetAdvertisement, 0, kConst),
        SD_BUS_METHOD("Release", "", "", OnPlainReturn, SD_BUS_VTABLE_UNPRIVILEGED),
    };
    // LocalName is exported only when a name was given, which GetAdvertisement relies on.
    if (name_) vtable.push_back(SD_BUS_PROPERTY("LocalName", "s", GetAdvertisement, 0, kConst));
    // At least two bytes are needed for the company id that GetAdvertisement reads from the front.
    if (manufacturerData_.size() >= 2) {
        vtable.push_back(SD_BUS_PROPERTY("ManufacturerData", "a{qv}", GetAdvertisement, 0, kConst));
    }
    vtable.push_back(SD_BUS_VTABLE_END);
    vtables_.push_back(std::move(vtable));
    sd_bus_slot* slot = nullptr;
    const std::string path = root_ + "/advertisement";
    const int r = sd_bus_add_object_vtable(bus_.get(), &slot, path.c_str(), "org.bluez.LEAdvertisement1",
                                           vtables_.back().data(), this);
    slots_.emplace_back(slot);
    if (r < 0) error_ = std::string("exporting the advertisement failed: ") + std::strerror(-r);
    return r >= 0;
}

// Asynchronously, as BlueZ(oo) reads the objects back while the call is pending.
bool BluezPrinter::Register(const std::string& interface, const std::string& method, const std::string& path) {
    // Both flags are reset because Register runs once per registration.
    registered_ = false;
    registerError_.clear();
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_method_async(bus_.get(), &slot, kService, AdapterPath().c_str(), interface.c_str(),
                                     method.c_str(), OnRegistered, this, "oa{sv}", path.c_str(), 0);
    // The pending call's slot is owned locally, so it is released when Register returns, timeout
    // or not.
    SlotPtr pending(slot);
    // The loop thread is not running yet, so Pump drives the bus here until OnRegistered sets
    // registered_ or the start deadline passes.
    if (r >= 0 && !Pump(registered_, Clock::now() + startDeadline_)) r = -ETIMEDOUT;
    if (r >= 0 && registerError_.empty()) return true;
    error_ = method + " failed: " + (registerError_.empty() ? std::strerror(-r) : registerError_);
    return false;
}

int BluezPrinter::OnRegistered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& printer = *static_cast<BluezPrinter*>(userdata);
    // Set for error replies too, which ends Pump; registerError_ tells the two apart.
    printer.registered_ = true;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        printer.registerError_ = std::string(error->name) + ": " + (error->message ? error->message : "");
    }
    return 0;
}

// ---- The loop ----

bool BluezPrinter::Pump(const bool& done, Clock::time_point deadline) {
    while (!done) {
        const int r = sd_bus_process(bus_.get(), nullptr);
        if (r < 0) return false;
        // A positive result may leave more queued, so processing continues before any wait.
        if (r > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        WaitBus(true, static_cast<int>(left));
    }
    return true;
}

void BluezPrinter::Run() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded so WaitForHandlers called from a handler on this thread returns instead of
        // waiting for itself.
        loopThread_ = std::this_thread::get_id();
    }
    bool connected = true;
    // Each round runs queued tasks first; RunPosted returns false once stopping_ was set.
    while (RunPosted()) {
        if (connected) {
            const int r = sd_bus_process(bus_.get(), nullptr);
            if (r > 0) continue;
            connected = r == 0;  // a lost bus leaves only the wake-up to wait for
        }
        // With -1 the wait ends only on a wake-up, bus activity or sd-bus's own next timeout.
        WaitBus(connected, -1);
    }
}

namespace {

// Milliseconds until sd-bus's next timeout, or -1 for none.
int BusTimeoutMs(sd_bus* bus) {
    uint64_t until = kNoTimeout;
    // sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC time in microseconds.
    if (sd_bus_get_timeout(bus, &until) < 0 || until == kNoTimeout) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    // Rounds up, e.g. 1500 µs left gives 2 ms; a deadline already passed gives 0 so poll returns
    // at once.
    return until > nowUs ? static_cast<int>((until - nowUs + 999) / 1000) : 0;
}

// -1 means unbounded, so the other value wins: Sooner(-1, 250) is 250, Sooner(100, 250) is 100.
int Sooner(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

}  // namespace

// Waits for a wake-up, and for the bus too when withBus, at most timeoutMs (-1: no bound).
void BluezPrinter::WaitBus(bool withBus, int timeoutMs) {
    // poll ignores the second entry while its descriptor is -1, so without the bus only the
    // eventfd is watched.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
    if (withBus) {
        fds[1] = {sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0};
        timeoutMs = Sooner(timeoutMs, BusTimeoutMs(bus_.get()));
    }
    // The eventfd is read only when it is readable; one read resets its counter, so several Wake
    // calls collapse into one wake-up.
    if (poll(fds, 2, timeoutMs) <= 0 || !(fds[0].revents & POLLIN)) return;
    uint64_t count = 0;
    if (read(wake_, &count, sizeof count) < 0) return;
}

bool BluezPrinter::RunPosted() {
    std::deque<std::function<void()>> tasks;
    bool stop = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The queue is taken whole under the lock and run outside it, since tasks such as
        // EmitValue lock mutex_ themselves.
        tasks.swap(posted_);
        stop = stopping_;
    }
    // Tasks queued before Stop still run in this round, even though it ends the loop.
    for (auto& task : tasks) task();
    return !stop;
}

// With the lock held, so that the descriptor is not closed meanwhile.
void BluezPrinter::Wake() {
    const uint64_t one = 1;
    // Each write adds one to the eventfd counter, making it readable for WaitBus.
    if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) return;
}

void BluezPrinter::EmitValue(Characteristic& c, const std::vector<uint8_t>& value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock is released before the signal is emitted: building it calls GetCharacteristic,
        // which locks the same mutex.
        c.value = value;
    }
    sd_bus_emit_properties_changed(bus_.get(), c.path.c_str(), kCharacteristicInterface, "Value", nullptr);
}

void BluezPrinter::EmitNotifying(Characteristic& c) {
    sd_bus_emit_properties_changed(bus_.get(), c.path.c_str(), kCharacteristicInterface, "Notifying", nullptr);
}

// ---- Calls from BlueZ(oo), on the printer's thread ----

int BluezPrinter::OnWrite(sd_bus_message* call, void* userdata, sd_bus_error*) {
    // A negative return from a parse failure lets sd-bus answer the call with an error.
    auto& c = *static_cast<Characteristic*>(userdata);
    const void* data = nullptr;
    size_t size = 0;
    std::string type;
    int r = sd_bus_message_read_array(call, 'y', &data, &size);
    if (r >= 0) r = ReadWriteType(call, type);
    if (r < 0) return r;
    const int writeType = WriteTypeOf(type, c.properties);
    if (!Allows(c.properties, writeType)) {
        return sd_bus_reply_method_errorf(call, kNotPermitted, "Writing is not permitted.");
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied out of the call before TakeWrite.
    return c.owner->TakeWrite(call, c, std::vector<uint8_t>(bytes, bytes + size), writeType);
}

int BluezPrinter::TakeWrite(sd_bus_message* call, Characteristic& c, std::vector<uint8_t> bytes, int type) {
    SimulatedWrite write{c.serviceUuid, c.uuid, std::move(bytes), type};
    WriteHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The write is logged before any handler runs, so waitWrites can see it while the handler
        // is busy.
        writes_.push_back(write);
        handler = writeHandler_;
        // Counting the running handler lets a setter on another thread wait until it returns.
        handlersRunning_ += handler ? 1 : 0;
    }
    changed_.notify_all();
    // With no handler, a write with response is confirmed and one without response gets the empty
    // return below.
    WriteAnswer answer = type == CBCharacteristicWriteWithResponse ? WriteAnswer::Confirm : WriteAnswer::None;
    if (handler) {
        answer = handler(write);
        EndHandler();
    }
    switch (answer) {
    case WriteAnswer::Confirm:
        return sd_bus_reply_method_return(call, "");
    case WriteAnswer::Error:
        return sd_bus_reply_method_errorf(call, kNotPermitted, "Writing is not permitted.");
    case WriteAnswer::None:
        break;
    }
    // Without response the call is always answered; a write with response answered None returns 1
    // with no reply, so the caller's call stays pending.
    return type == CBCharacteristicWriteWithoutResponse ? sd_bus_reply_method_return(call, "") : 1;
}

int BluezPrinter::OnRead(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& c = *static_cast<Characteristic*>(userdata);
    // The call's options are not read; only the Read property is checked.
    if (!(c.properties & CBCharacteristicPropertyRead)) {
        return sd_bus_reply_method_errorf(call, kNotPermitted, "Reading is not permitted.");
    }
    std::vector<uint8_t> value;
    {
        std::lock_guard<std::mutex> lock(c.owner->mutex_);
        // Copied under the lock, then sent outside it.
        value = c.value;
    }
    return ReplyBytes(call, value);
}

int BluezPrinter::OnStartNotify(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& c = *static_cast<Characteristic*>(userdata);
    // Either Notify or Indicate allows the subscription.
    if (!(c.properties & (CBCharacteristicPropertyNotify | CBCharacteristicPropertyIndicate))) {
        return sd_bus_reply_method_errorf(call, kNotSupported, "Notifications are not supported.");
    }
    return c.owner->TakeStartNotify(call, c);
}

int BluezPrinter::TakeStartNotify(sd_bus_message* call, Characteristic& c) {
    bool was = false;
    SubscribeHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        was = c.notifying;
        c.notifying = true;
        // The handler runs only on a change from off to on; a repeated StartNotify is just
        // answered.
        if (!was) handler = subscribeHandler_;
        handlersRunning_ += handler ? 1 : 0;
    }
    changed_.notify_all();
    if (!was) EmitNotifying(c);
    // The reply goes out before the handler runs, so the caller's StartNotify has completed by the
    // time the handler acts.
    const int r = sd_bus_reply_method_return(call, "");
    if (handler) {
        handler(c.uuid);
        EndHandler();
    }
    return r;
}

int BluezPrinter::OnStopNotify(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& c = *static_cast<Characteristic*>(userdata);
    return c.owner->TakeStopNotify(call, c);
}

int BluezPrinter::TakeStopNotify(sd_bus_message* call, Characteristic& c) {
    // StopNotify always succeeds; a signal is emitted only when notifying was on.
    bool was = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        was = c.notifying;
        c.notifying = false;
    }
    changed_.notify_all();
    if (was) EmitNotifying(c);
    return sd_bus_reply_method_return(call, "");
}

// Answers Confirm and the advertisement's Release.
int BluezPrinter::OnPlainReturn(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "");
}

// ---- Properties ----

int BluezPrinter::GetCharacteristic(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                                    void* userdata, sd_bus_error*) {
    // The first four properties are read without the lock; Notifying and Value, changed from both
    // threads, are read under it, and any other name is answered as Value.
    const auto& c = *static_cast<Characteristic*>(userdata);
    const std::string name = property;
    if (name == "UUID") return sd_bus_message_append(reply, "s", c.longUuid.c_str());
    if (name == "Service") return sd_bus_message_append(reply, "o", c.servicePath.c_str());
    if (name == "Flags") return AppendFlags(reply, c.properties);
    if (name == "MTU") return sd_bus_message_append(reply, "q", static_cast<uint16_t>(c.mtu));
    std::lock_guard<std::mutex> lock(c.owner->mutex_);
    if (name == "Notifying") return sd_bus_message_append(reply, "b", static_cast<int>(c.notifying));
    return sd_bus_message_append_array(reply, 'y', c.value.data(), c.value.size());
}

int BluezPrinter::GetService(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void* userdata, sd_bus_error*) {
    const auto& service = *static_cast<Service*>(userdata);
    if (std::string(property) == "UUID") return sd_bus_message_append(reply, "s", service.longUuid.c_str());
    // Any property other than UUID is answered as Primary, always true.
    return sd_bus_message_append(reply, "b", 1);  // Primary
}

int BluezPrinter::GetAdvertisement(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                                   void* userdata, sd_bus_error*) {
    const auto& printer = *static_cast<BluezPrinter*>(userdata);
    const std::string name = property;
    if (name == "Type") return sd_bus_message_append(reply, "s", "peripheral");
    // name_ holds a value here, as LocalName is exported only then.
    if (name == "LocalName") return sd_bus_message_append(reply, "s", printer.name_->c_str());
    if (name == "Discoverable") return sd_bus_message_append(reply, "b", 1);
    if (name == "ServiceUUIDs") {
        int r = sd_bus_message_open_container(reply, 'a', "s");
        for (const auto& service : printer.services_) {
            if (r >= 0) r = sd_bus_message_append(reply, "s", service->longUuid.c_str());
        }
        return r < 0 ? r : sd_bus_message_close_container(reply);
    }
    // ManufacturerData: {company id: bytes}.
    const auto& data = printer.manufacturerData_;
    // The first two bytes form the company id, low byte first: {0x34, 0x12, ...} gives 0x1234, and
    // the rest is the payload.
    const uint16_t company = static_cast<uint16_t>(data[0] | (data[1] << 8));
    int r = sd_bus_message_open_container(reply, 'a', "{qv}");
    if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "qv");
    if (r >= 0) r = sd_bus_message_append(reply, "q", company);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "ay");
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', data.data() + 2, data.size() - 2);
    // Closes the variant, the dict entry and the array, in that order.
    for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(reply);
    return r;
}

}  // namespace qvtest
