/*
 * Plays BlueZ's org.bluez service on a test's D-Bus, so a central under test finds adapters,
 * devices, services and characteristics and can call them. All bus work runs on one thread owned
 * by Impl: test calls are posted as tasks through an eventfd-woken queue, and their results come
 * back through futures. Incoming method calls are recorded and checked against what bluetoothd
 * refuses by itself. They are then matched with scripted answers, and held, delayed on timers, or
 * answered by per-member handlers. What the test's threads read is mirrored under stateMutex_ and
 * announced through a condition variable. A second connection can act as another program whose
 * write requests compete for a characteristic.
 */
#include "support/FakeBluez.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "support/BusValueText.h"

#if defined(__SANITIZE_THREAD__)
// Set when the build is for ThreadSanitizer, detected through GCC's macro or Clang's feature test.
#define QV_FAKE_BLUEZ_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_FAKE_BLUEZ_TSAN 1
#endif
#endif

#ifdef QV_FAKE_BLUEZ_TSAN
// libsystemd gives each of its tables that outgrows its inline slots a fresh key, written by
// getrandom into one static shared by every thread, unlocked. With the fake's thread and a
// central's bus thread both in libsystemd (thousands of objects make it near certain), that
// write is a race ThreadSanitizer sees; it is libsystemd's own, and any bytes serve as a key.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:getrandom\n";
}
#endif

namespace qvtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServiceName = "org.bluez";
constexpr const char* kAdapter1 = "org.bluez.Adapter1";
constexpr const char* kDevice1 = "org.bluez.Device1";
constexpr const char* kBearerLE1 = "org.bluez.Bearer.LE1";
constexpr const char* kGattService1 = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic1 = "org.bluez.GattCharacteristic1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

struct SlotUnref {
    // Lets a unique_ptr release an sd-bus slot; releasing a slot unregisters what it registered.
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// A received method call kept for a later reply.
class Msg {
public:
    // Takes its own reference, so the call stays alive after its handler returns and can be
    // answered later from a timer or a queue.
    explicit Msg(sd_bus_message* m) : m_(sd_bus_message_ref(m)) {}
    Msg(const Msg& other) : m_(sd_bus_message_ref(other.m_)) {}
    Msg& operator=(const Msg&) = delete;
    ~Msg() { sd_bus_message_unref(m_); }
    sd_bus_message* get() const { return m_; }

private:
    sd_bus_message* m_;
};

// A type of its own, so that Append sends an object path ('o') instead of a string.
struct ObjectPath {
    std::string value;
};

int Append(sd_bus_message* m, const std::string& v) { return sd_bus_message_append_basic(m, 's', v.c_str()); }
int Append(sd_bus_message* m, const ObjectPath& v) { return sd_bus_message_append_basic(m, 'o', v.value.c_str()); }
int Append(sd_bus_message* m, bool v) {
    // A D-Bus boolean is sent as an int, 0 or 1.
    const int b = v;
    return sd_bus_message_append_basic(m, 'b', &b);
}
int Append(sd_bus_message* m, int16_t v) { return sd_bus_message_append_basic(m, 'n', &v); }
int Append(sd_bus_message* m, uint16_t v) { return sd_bus_message_append_basic(m, 'q', &v); }
int Append(sd_bus_message* m, const FakeBluez::Bytes& v) {
    return sd_bus_message_append_array(m, 'y', v.data(), v.size());
}

int Append(sd_bus_message* m, const std::vector<std::string>& v) {
    // Each step runs only while the ones before succeeded, and the first negative result is what
    // the function returns.
    int r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& s : v) {
        if (r >= 0) r = Append(m, s);
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

int Append(sd_bus_message* m, const FakeBluez::ManufacturerData& data) {
    // Builds a{qv}: each company id maps to a variant holding that company's bytes as ay.
    int r = sd_bus_message_open_container(m, 'a', "{qv}");
    for (const auto& [company, bytes] : data) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'e', "qv");
        if (r >= 0) r = Append(m, company);
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ay");
        if (r >= 0) r = Append(m, bytes);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

template <class T>
int Append(sd_bus_message* m, const std::optional<T>& v) {
    // An absent optional returns -ENOENT, which fails the property Get; optional properties are
    // registered only while they are present.
    return v ? Append(m, *v) : -ENOENT;
}

// Recovers the class a member pointer belongs to, so Get<&Device::address> can cast its userdata
// to a Device.
template <class>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
    using Class = C;
};

std::string Hex4(unsigned value) {
    char text[8];
    // Four lowercase hex digits of the low 16 bits: 1 gives "0001", and 0x1234 gives "1234".
    std::snprintf(text, sizeof text, "%04x", value & 0xffff);
    return text;
}

std::string DeviceSegment(std::string address) {
    // Turns an address into a path segment: "aa:bb:cc:dd:ee:ff" gives "dev_AA_BB_CC_DD_EE_FF".
    std::transform(address.begin(), address.end(), address.begin(), [](char c) {
        return c == ':' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    return "dev_" + address;
}

int MsUntil(Clock::time_point when) {
    // Rounded up, so poll never wakes before a timer is due, and clamped to 0..60000 ms, so the
    // timeout is never negative and fits an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

// sd-bus deadlines are CLOCK_MONOTONIC microseconds, the clock steady_clock reads on Linux.
Clock::time_point FromMonotonicUsec(uint64_t usec) { return Clock::time_point(std::chrono::microseconds(usec)); }

}  // namespace

std::string FakeBluez::Call::Arg(const std::string& key) const {
    // The first pair with the key wins, and a missing key gives empty text.
    for (const auto& [k, v] : args) {
        if (k == key) return v;
    }
    return {};
}

// Holds the fake's whole state. The test's threads reach the thread-owned part only through Post
// and Run; they read the shared part only under its mutexes.
struct FakeBluez::Impl {
    // One exported object: one org.bluez interface, whose optional properties each get a
    // vtable of their own, registered only while the property is present.
    struct Node {
        // Set by Insert; the static sd-bus callbacks reach the Impl through it.
        Impl* owner = nullptr;
        std::string path;
        // The registration of the node's main interface; resetting it takes the interface off the
        // bus.
        Slot slot;
        // One slot per optional property registered now, keyed by property name.
        std::map<std::string, Slot> optional;
        // True between Export and Unexport while the bus is up; property signals are emitted only
        // for exported nodes.
        bool exported = false;

        virtual ~Node() = default;
        virtual const char* Interface() const = 0;
        virtual const sd_bus_vtable* Vtable() const = 0;
        virtual std::vector<std::string> OptionalNames() const { return {}; }
        virtual bool Has(const std::string&) const { return false; }
        virtual const char* OptionalInterface(const std::string&) const { return Interface(); }
        // Services and characteristics override this, so they stay off the bus while their
        // device's GATT objects are not shown.
        virtual bool Visible() const { return true; }
    };

    struct Adapter final : Node {
        std::string address;
        std::string name;
        bool powered = false;
        bool discovering = false;
        const char* Interface() const override { return kAdapter1; }
        const sd_bus_vtable* Vtable() const override;
    };

    struct Device final : Node {
        std::string address;
        std::optional<std::string> name;
        ObjectPath adapter;
        std::optional<int16_t> rssi;
        ManufacturerData manufacturerData;
        std::vector<std::string> uuids;
        bool connected = false;
        bool servicesResolved = false;
        // OnConnect objects appear when services resolve and go with the link; UpFront objects are
        // shown from the start and survive a lost link.
        Gatt gatt = Gatt::OnConnect;
        // Whether a successful Connect resolves services at once, or leaves that to
        // SetServicesResolved.
        bool resolveOnConnect = true;
        bool gattShown = false;  // its GATT objects belong on the bus now
        // The link's MTU, shown on characteristics without an MTU of their own while the device is
        // connected.
        std::optional<uint16_t> linkMtu;
        bool leBearer = false;
        // A dual-mode device refuses Device1.Connect with a BR/EDR page timeout, even while its LE
        // link is up.
        bool dualMode = false;
        // A failed connect BlueZ is still tearing down; the token tells its timer from a later one.
        struct Teardown {
            std::string error, message;
            uint64_t token = 0;
        };
        // Set by FailAfterLink; while present, every Connect gets the same error.
        std::optional<Teardown> teardown;
        // The next attribute handle, used in path names: a service takes one handle, a
        // characteristic two.
        unsigned nextHandle = 1;
        const char* Interface() const override { return kDevice1; }
        const sd_bus_vtable* Vtable() const override;
        std::vector<std::string> OptionalNames() const override {
            // Each is registered only while Has is true; the LE bearer is a separate interface and
            // not a Device1 property.
            return {"Name", "RSSI", "ManufacturerData", "UUIDs", kBearerLE1};
        }
        bool Has(const std::string& property) const override {
            if (property == "Name") return name.has_value();
            if (property == "RSSI") return rssi.has_value();
            if (property == "ManufacturerData") return !manufacturerData.empty();
            if (property == kBearerLE1) return leBearer;
            // An empty list counts as no UUIDs property at all.
            return property == "UUIDs" && !uuids.empty();
        }
        const char* OptionalInterface(const std::string& name) const override {
            // Only the bearer lives on its own interface; the other optional properties belong to
            // Device1.
            return name == kBearerLE1 ? kBearerLE1 : kDevice1;
        }
    };

    struct Service final : Node {
        // Not owned: a service's path lies below its device's, so RemoveTree removes the service
        // together with the device, children first.
        Device* device = nullptr;
        std::string uuid;
        bool primary = true;
        ObjectPath devicePath;
        const char* Interface() const override { return kGattService1; }
        const sd_bus_vtable* Vtable() const override;
        bool Visible() const override { return device->gattShown; }
    };

    struct Characteristic final : Node {
        Device* device = nullptr;
        std::string uuid;
        ObjectPath service;
        std::vector<std::string> flags;
        Bytes value;
        bool notifying = false;
        // NotifyAcquired and WriteAcquired, shown once a test has a client acquire it.
        bool acquirable = false;
        bool notifyAcquired = false;
        bool writeAcquired = false;
        std::optional<uint16_t> mtu;
        std::set<std::string> sessions;  // the unique bus names of the clients that started notifying
        uint64_t requestInFlight = 0;    // the token of the unanswered write request, 0 for none
        const char* Interface() const override { return kGattCharacteristic1; }
        const sd_bus_vtable* Vtable() const override;
        std::vector<std::string> OptionalNames() const override { return {"MTU", "NotifyAcquired", "WriteAcquired"}; }
        bool Has(const std::string& property) const override {
            // MTU exists whenever Mtu() gives a value, which depends on the link for a
            // characteristic without its own MTU.
            if (property == "MTU") return Mtu().has_value();
            return acquirable && (property == "NotifyAcquired" || property == "WriteAcquired");
        }
        std::optional<uint16_t> Mtu() const {
            // A characteristic's own MTU takes precedence. Otherwise it takes the link's MTU, and
            // only while connected: with mtu unset and linkMtu 247, the result is 247 while
            // connected and none otherwise.
            if (mtu || !device->connected) return mtu;
            return device->linkMtu;
        }
        bool Visible() const override { return device->gattShown; }
        // Flags are the strings given in the spec, such as "notify" or "indicate", checked by
        // ArmNotify.
        bool Flag(const std::string& flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
    };

    using Method = void (Impl::*)(const Msg&, const Call&);

    explicit Impl(std::string address);
    ~Impl();

    // The thread and its loop.
    template <class F>
    auto Run(F task) -> decltype(task());
    void Post(std::function<void()> task);
    void Loop();
    void RunPosted();
    void RunDueTimers();
    void ProcessBus();
    void WaitForWork();

    // The connection.
    bool Start();
    void Stop();
    void ForgetLinks();
    void SetProblem(const std::string& problem);

    // Objects and their signals.
    template <class T>
    T* Find(const std::string& path);
    std::vector<Node*> Subtree(const std::string& path);
    template <class T>
    T& Insert(std::unique_ptr<T> node);
    void RemoveTree(const std::string& path);
    void Export(Node& node);
    void Unexport(Node& node);
    void AddOptional(Node& node, const std::string& name);
    void EmitChanged(Node& node, const char* property, const char* interface = nullptr);
    void EmitInvalidated(Node& node, const std::string& property);
    void ChangeOptional(Node& node, const std::string& property, bool had);
    void Change(Node& node, bool& field, bool value, const char* property);

    // What the test scripts.
    std::string AddAdapter(const AdapterSpec& spec);
    std::string AddDevice(const std::string& adapter, const DeviceSpec& spec);
    bool RemoveDevice(const std::string& device);
    std::string AddService(const std::string& device, const std::string& uuid, bool primary);
    std::string AddCharacteristic(const std::string& service, const CharacteristicSpec& spec);
    bool SetPowered(const std::string& adapter, bool powered);
    template <class V>
    bool SetDeviceProperty(const std::string& device, V Device::*field, V value, const std::string& property);
    bool SetServicesResolved(const std::string& device, bool resolved);
    bool SetAcquired(const std::string& characteristic, bool notify, bool write);
    bool DropLink(const std::string& device);
    bool SetLinkMtu(const std::string& device, uint16_t mtu, bool announce);
    bool SetValue(const std::string& characteristic, const Bytes& value);
    bool Notify(const std::string& characteristic, const Bytes& value);
    size_t ReleaseParked(size_t count);
    size_t ReleaseRequests(size_t count);
    void FailParked(const std::string& prefix);
    void NoteParked();

    // Link state.
    void SetConnected(Device& device, bool connected);
    void SyncLinkMtu(Device& device);
    void Resolve(Device& device);
    void LoseLink(Device& device);
    void EndTeardown(const std::string& device, uint64_t token);
    void EndWrite(const std::string& characteristic, uint64_t token);
    void SetNotifying(Characteristic& c, bool notifying);
    void EndSessionsOf(const std::string& client);
    void NoteDevice(const Device& device);
    void NoteSessions(const Characteristic& c);
    void Forget(const Node& node);

    // Method calls.
    static int OnMethod(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnMtuRead(sd_bus_message* m, void* userdata, sd_bus_error* error);
    void AnswerMtuRead(const Msg& m, const std::string& path);
    static int OnSetPowered(sd_bus* bus, const char* path, const char* interface, const char* property,
                            sd_bus_message* value, void* userdata, sd_bus_error* error);
    static int GetAlias(sd_bus* bus, const char* path, const char* interface, const char* property,
                        sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int GetMtu(sd_bus* bus, const char* path, const char* interface, const char* property,
                      sd_bus_message* reply, void* userdata, sd_bus_error* error);
    template <auto Field>
    static int Get(sd_bus* bus, const char* path, const char* interface, const char* property,
                   sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static const sd_bus_vtable* OptionalVtable(const std::string& property);

    static const std::map<std::string, Method>& Methods();
    void Dispatch(const Msg& m, const std::string& path);
    bool AnsweredByBluez(const Msg& m, const Call& call);
    bool HoldWrite(const Msg& m, const Call& call, const std::optional<Answer>& scripted);
    Call ReadCall(sd_bus_message* m, const std::string& path);
    void Record(Call call);
    std::optional<Answer> NextAnswer(const std::string& path, const std::string& member);
    void Finish(const Msg& m, const Call& call, const Answer& answer);
    void FailAfterLink(const Msg& m, const Call& call, const Answer& answer);
    void Reply(const Msg& m);
    void ReplyError(const Msg& m, const char* name, const char* message);
    void ConnectMethod(const Msg& m, const Call& call);
    void DisconnectMethod(const Msg& m, const Call& call);
    void StartDiscoveryMethod(const Msg& m, const Call& call);
    void StopDiscoveryMethod(const Msg& m, const Call& call);
    void ReplyOnlyMethod(const Msg& m, const Call& call);
    void RemoveDeviceMethod(const Msg& m, const Call& call);
    void StartNotifyMethod(const Msg& m, const Call& call);
    bool ArmNotify(const Msg& m, const Call& call);
    void StopNotifyMethod(const Msg& m, const Call& call);
    void WriteValueMethod(const Msg& m, const Call& call);
    void ReadValueMethod(const Msg& m, const Call& call);
    template <class T>
    T* FindOrReply(const Msg& m, const std::string& path);
    Characteristic* ConnectedCharacteristic(const Msg& m, const Call& call);

    // Another program on the bus.
    bool RemoveGattObject(const std::string& path);
    bool OtherJoin();
    void OtherLeave();
    using OtherAnswer = std::function<void(sd_bus_message* reply)>;
    bool OtherSend(sd_bus_message* call, OtherAnswer answered);
    void OtherWrite(uint64_t stream);
    void HoldOtherRequest(const Msg& m, const Call& call);
    void AnswerOtherRequest(uint64_t token);

    const std::string address_;

    // Owned by the fake's thread.
    sd_bus* bus_ = nullptr;
    // The object manager at "/", which gives clients InterfacesAdded, InterfacesRemoved and
    // GetManagedObjects.
    Slot manager_;
    // The NameOwnerChanged match, which ends the sessions of clients that leave.
    Slot clientWatch_;
    // The filter that delays MTU Gets while mtuReadDelay_ is positive.
    Slot mtuReads_;
    std::chrono::milliseconds mtuReadDelay_{0};
    // Sorted by path. Every valid path character sorts after '/', so a node's descendants follow
    // it without gaps, and Subtree relies on this.
    std::map<std::string, std::unique_ptr<Node>> nodes_;
    // The lowest adapter index that AddAdapter tries when no index is given.
    int nextAdapter_ = 0;
    // Answers that apply to every matching call, keyed by (path, member); an empty path matches
    // any object.
    std::map<std::pair<std::string, std::string>, Answer> standing_;
    // Queues of answers used once each, consulted before the standing ones.
    std::map<std::pair<std::string, std::string>, std::deque<Answer>> once_;
    // Tasks by due time; tasks with the same time run in insertion order.
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    // Calls answered with Hold; they get no reply until Stop drops them.
    std::vector<Msg> held_;
    std::deque<std::pair<Msg, std::string>> parked_;  // command writes and their characteristic
    // While set, unscripted command writes to a connected device are parked instead of answered.
    bool holdCommands_ = false;
    // Makes StopNotify reply before Notifying turns false instead of after.
    bool stopAnsweredFirst_ = false;
    struct HeldRequest {
        Msg m;
        std::string path;
        uint64_t token;
    };
    // Unscripted write requests held while holdRequests_ is set, each with the token that blocks
    // its characteristic.
    std::deque<HeldRequest> heldRequests_;
    bool holdRequests_ = false;
    // Starts at 1, so 0 can mean "no request in flight" and "no write" in timers.
    uint64_t nextToken_ = 1;
    std::set<std::string> departed_;  // unique names that left the bus; never given again
    bool quit_ = false;
    WriteObserver observer_;
    struct Other {
        sd_bus* bus = nullptr;
        std::string name;  // its unique name
        std::string writing;  // the characteristic it writes to, while it does
        std::chrono::milliseconds hold{0}, gap{0};
        uint64_t stream = 0;  // tells the timers of a stopped stream from a later one's
        bool awaiting = false;  // a request of its own is unanswered
        // Successful replies to its writes since the last start, returned by
        // StopOtherClientWrites.
        size_t written = 0;
        // Its request the fake holds, and the writes refused meanwhile.
        struct Held {
            // Shared, so copies of Held share one message reference.
            std::shared_ptr<const Msg> m;
            Call call;
            uint64_t token;
        };
        std::optional<Held> held;
        size_t refusalsHeld = 0;  // 0: held for the whole hold
        size_t refusals = 0;
        std::shared_ptr<std::promise<size_t>> stopped;  // once that last request is answered
    } other_;
    std::map<std::string, std::shared_ptr<std::promise<void>>> leaving_;  // by unique name

    // Shared with the test's threads.
    std::mutex queueMutex_;
    std::vector<std::function<void()>> queue_;
    // An eventfd that Post increments and RunPosted drains, so poll wakes for posted work.
    int wakeFd_ = -1;

    // Guards the mirror below; each change notifies stateChanged_, so the test's waits see it.
    mutable std::mutex stateMutex_;
    mutable std::condition_variable stateChanged_;
    // Every method call received, in order, including refused ones.
    std::vector<Call> calls_;
    // The parked command writes now, and the largest count seen.
    size_t parkedNow_ = 0;
    size_t parkedMax_ = 0;
    size_t heldRequestsNow_ = 0;
    // How many writes were refused with InProgress because a request was in flight.
    size_t inProgressRefusals_ = 0;
    // Paths of connected devices, kept by NoteDevice.
    std::set<std::string> connectedNow_;
    // Session counts by characteristic path; characteristics without sessions are absent.
    std::map<std::string, size_t> sessionsNow_;
    // True from a successful Start until Stop; read by Ok.
    bool running_ = false;
    std::string problem_;

    std::thread thread_;
};

// ---- vtables --------------------------------------------------------------------------------

template <auto Field>
int FakeBluez::Impl::Get(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error*) {
    using Class = typename MemberOf<decltype(Field)>::Class;
    // The userdata is the Node pointer given at registration, so the cast goes through Node* to
    // the member's class.
    const auto* object = static_cast<const Class*>(static_cast<Node*>(userdata));
    // Append picks the wire type from the C++ type of the field.
    return Append(reply, object->*Field);
}

int FakeBluez::Impl::GetMtu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                            sd_bus_error*) {
    // With no MTU, Append fails, and so does the Get.
    return Append(reply, static_cast<const Characteristic*>(static_cast<Node*>(userdata))->Mtu());
}

int FakeBluez::Impl::GetAlias(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                              void* userdata, sd_bus_error*) {
    const auto* device = static_cast<const Device*>(static_cast<Node*>(userdata));
    // Without a Name, the alias is the address with dashes: "AA:BB:CC:DD:EE:FF" gives
    // "AA-BB-CC-DD-EE-FF".
    if (device->name) return Append(reply, *device->name);
    std::string alias = device->address;
    std::replace(alias.begin(), alias.end(), ':', '-');
    return Append(reply, alias);
}

const sd_bus_vtable* FakeBluez::Impl::Adapter::Vtable() const {
    // Constant properties are never announced, and EMITS_CHANGE ones go out with their value on
    // EmitChanged. Every method here goes to OnMethod, which dispatches by member.
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Address", "s", Get<&Adapter::address>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Name", "s", Get<&Adapter::name>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_WRITABLE_PROPERTY("Powered", "b", Get<&Adapter::powered>, OnSetPowered, 0,
                                 SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE | SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("Discovering", "b", Get<&Adapter::discovering>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_METHOD("SetDiscoveryFilter", "a{sv}", "", OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("StartDiscovery", "", "", OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("StopDiscovery", "", "", OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("RemoveDevice", "o", "", OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    return kVtable;
}

const sd_bus_vtable* FakeBluez::Impl::Device::Vtable() const {
    // Connect and Disconnect here and on the LE bearer both reach OnMethod, and AnsweredByBluez
    // and ConnectMethod tell the two apart by interface.
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Address", "s", Get<&Device::address>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Alias", "s", GetAlias, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_PROPERTY("Adapter", "o", Get<&Device::adapter>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Connected", "b", Get<&Device::connected>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_PROPERTY("ServicesResolved", "b", Get<&Device::servicesResolved>, 0,
                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_METHOD("Connect", "", "", OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Disconnect", "", "", OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    return kVtable;
}

const sd_bus_vtable* FakeBluez::Impl::Service::Vtable() const {
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("UUID", "s", Get<&Service::uuid>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Primary", "b", Get<&Service::primary>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Device", "o", Get<&Service::devicePath>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END};
    return kVtable;
}

const sd_bus_vtable* FakeBluez::Impl::Characteristic::Vtable() const {
    // The declared arguments are what ReadCall reads: WriteValue's ay and then a{sv}, and
    // ReadValue's a{sv}.
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("UUID", "s", Get<&Characteristic::uuid>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Service", "o", Get<&Characteristic::service>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Flags", "as", Get<&Characteristic::flags>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Value", "ay", Get<&Characteristic::value>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_PROPERTY("Notifying", "b", Get<&Characteristic::notifying>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_METHOD("StartNotify", "", "", OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("StopNotify", "", "", OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("WriteValue", "aya{sv}", "", OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ReadValue", "a{sv}", "ay", OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    return kVtable;
}

// Each optional property has a vtable of its own (sd-bus has no per-property "exists" test).
const sd_bus_vtable* FakeBluez::Impl::OptionalVtable(const std::string& property) {
    static const sd_bus_vtable kName[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Name", "s", Get<&Device::name>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE), SD_BUS_VTABLE_END};
    static const sd_bus_vtable kRssi[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("RSSI", "n", Get<&Device::rssi>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE), SD_BUS_VTABLE_END};
    static const sd_bus_vtable kManufacturerData[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("ManufacturerData", "a{qv}", Get<&Device::manufacturerData>, 0,
                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable kUuids[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("UUIDs", "as", Get<&Device::uuids>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE), SD_BUS_VTABLE_END};
    static const sd_bus_vtable kMtu[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("MTU", "q", GetMtu, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable kNotifyAcquired[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("NotifyAcquired", "b", Get<&Characteristic::notifyAcquired>, 0,
                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable kWriteAcquired[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("WriteAcquired", "b", Get<&Characteristic::writeAcquired>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_VTABLE_END};
    // Registered under the LE bearer interface on the device path; Connected is read from the same
    // field as on Device1.
    static const sd_bus_vtable kBearer[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Connected", "b", Get<&Device::connected>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_METHOD("Connect", "", "", OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Disconnect", "", "", OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    static const std::map<std::string, const sd_bus_vtable*> kByName = {
        {"Name", kName},   {"RSSI", kRssi}, {"ManufacturerData", kManufacturerData},
        {"UUIDs", kUuids}, {"MTU", kMtu},   {"NotifyAcquired", kNotifyAcquired}, {"WriteAcquired", kWriteAcquired},
        {kBearerLE1, kBearer}};
    // at throws for a name without a table, and callers pass only names from OptionalNames.
    return kByName.at(property);
}

// ---- the thread -----------------------------------------------------------------------------

FakeBluez::Impl::Impl(std::string address) : address_(std::move(address)) {
    // Non-blocking, so the read in RunPosted returns at once when nothing was posted.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The loop starts with no bus; the FakeBluez constructor then runs Start on this thread.
    thread_ = std::thread([this] { Loop(); });
}

FakeBluez::Impl::~Impl() {
    // quit_ is set on the fake's own thread, so it needs no lock; the loop then leaves the other
    // client's bus and stops the service before join returns.
    Post([this] { quit_ = true; });
    thread_.join();
    close(wakeFd_);
}

void FakeBluez::Impl::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(task));
    }
    const uint64_t one = 1;
    // Adds one to the eventfd counter, which makes it readable, so WaitForWork returns.
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

// Runs the task on the fake's thread and returns its result; the task owns copies of what it
// uses, so a run that outlasts the bound touches nothing of the caller's.
template <class F>
auto FakeBluez::Impl::Run(F task) -> decltype(task()) {
    using R = decltype(task());
    // Shared, so the posted task keeps the packaged task alive even after the caller has stopped
    // waiting.
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(task));
    auto result = packaged->get_future();
    Post([packaged] { (*packaged)(); });
    // kRunBound caps the wait. On timeout, a failure is recorded and a default result, such as an
    // empty path or false, is returned while the task may still run later.
    if (result.wait_for(kRunBound) != std::future_status::ready) {
        ADD_FAILURE() << "FakeBluez: its thread did not run a scripting call within " << kRunBound.count() << " s";
        if constexpr (std::is_void_v<R>) return;
        else return R{};
    }
    return result.get();
}

void FakeBluez::Impl::Loop() {
    while (!quit_) {
        // Each pass runs posted tasks, then due timers, then bus messages, and sleeps only after
        // all three, so a task or reply queued by one stage is seen before sleeping.
        RunPosted();
        RunDueTimers();
        ProcessBus();
        if (!quit_) WaitForWork();
    }
    // After quit, the other client leaves first and then the service stops, dropping every held
    // reply.
    OtherLeave();
    Stop();
}

void FakeBluez::Impl::RunPosted() {
    uint64_t count = 0;
    // Reading resets the counter; the count itself is not used, since the whole queue is swapped
    // out below.
    [[maybe_unused]] const ssize_t n = read(wakeFd_, &count, sizeof count);
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Swapped out under the lock and run outside it, so a task can Post more work without
        // deadlock; that work runs on the next pass.
        tasks.swap(queue_);
    }
    for (auto& task : tasks) task();
}

void FakeBluez::Impl::RunDueTimers() {
    // A task may add timers, and one that is already due runs in this same loop.
    while (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
        // Moved out and erased before running, so a task that changes timers_ invalidates no
        // iterator in use.
        auto task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        task();
    }
}

void FakeBluez::Impl::ProcessBus() {
    while (other_.bus) {
        // sd_bus_process handles one message per call and returns 0 when nothing is left.
        const int r = sd_bus_process(other_.bus, nullptr);
        if (r == 0) break;
        // A broken other-client connection is closed, which also ends this loop, because
        // other_.bus becomes null.
        if (r < 0) OtherLeave();
    }
    while (bus_) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r == 0) return;
        if (r < 0) {
            // Losing the service's bus records the reason and stops the service; Stop nulls bus_,
            // which ends the loop.
            SetProblem(std::string("lost the bus: ") + std::strerror(-r));
            Stop();
        }
    }
}

void FakeBluez::Impl::WaitForWork() {
    // Slot 0 is the wake eventfd, slot 1 the service's bus and slot 2 the other client's; poll
    // ignores a slot whose descriptor is -1.
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    int timeoutMs = -1;
    // A timeout of -1 means no deadline, and each source can only shorten the wait.
    auto earlier = [&timeoutMs](int ms) { timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms); };
    auto watch = [&](sd_bus* bus, pollfd& fd) {
        if (!bus) return;
        fd = {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
        uint64_t usec = 0;
        // UINT64_MAX means sd-bus has no deadline pending.
        if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) earlier(MsUntil(FromMonotonicUsec(usec)));
    };
    watch(bus_, fds[1]);
    watch(other_.bus, fds[2]);
    if (!timers_.empty()) earlier(MsUntil(timers_.begin()->first));
    // Returns on posted work, on bus traffic, or at the earliest timer or bus deadline.
    poll(fds, 3, timeoutMs);
}

// ---- the connection -------------------------------------------------------------------------

void FakeBluez::Impl::SetProblem(const std::string& problem) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    problem_ = problem;
}

bool FakeBluez::Impl::Start() {
    // Already running counts as success, and nothing more is done.
    if (bus_) return true;
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
    // As a bus client, the connection does the Hello handshake and gets a unique name.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
        // The partly set-up connection is released here.
        sd_bus_flush_close_unref(bus);
        SetProblem("could not connect to " + address_ + ": " + std::strerror(-r));
        return false;
    }
    bus_ = bus;
    sd_bus_slot* manager = nullptr;
    // From here on, each step runs only while the ones before succeeded; a slot that was never
    // made resets to empty.
    r = sd_bus_add_object_manager(bus_, &manager, "/");
    manager_.reset(manager);
    // Clients' notification sessions end when they leave the bus.
    sd_bus_slot* watch = nullptr;
    if (r >= 0) {
        r = sd_bus_match_signal(bus_, &watch, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameOwnerChanged", OnNameOwnerChanged, this);
    }
    clientWatch_.reset(watch);
    sd_bus_slot* mtuReads = nullptr;
    if (r >= 0) r = sd_bus_add_filter(bus_, &mtuReads, OnMtuRead, this);
    mtuReads_.reset(mtuReads);
    // The objects are there before the name, as a central that sees the name appear expects.
    for (auto& [path, node] : nodes_) Export(*node);
    // The name is requested last, and any failure before or here stops the bus again.
    if (r >= 0) r = sd_bus_request_name(bus_, kServiceName, 0);
    if (r < 0) {
        SetProblem(std::string("could not serve org.bluez: ") + std::strerror(-r));
        Stop();
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Any earlier problem is cleared once a start succeeds.
    running_ = true;
    problem_.clear();
    return true;
}

// Held replies are dropped unsent: the bus tells their callers that the service went.
void FakeBluez::Impl::Stop() {
    // Pending timers are dropped too, so no delayed reply or teardown fires after a restart.
    timers_.clear();
    held_.clear();
    parked_.clear();
    heldRequests_.clear();
    // Publishes the emptied held and parked counts to the test's threads.
    NoteParked();
    for (auto& [path, node] : nodes_) {
        // Slots are dropped without InterfacesRemoved signals, because the connection is closed
        // below.
        node->slot.reset();
        node->optional.clear();
        node->exported = false;
    }
    manager_.reset();
    clientWatch_.reset();
    mtuReads_.reset();
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    // Link state is reset, so a restart begins with nothing connected or notifying.
    ForgetLinks();
    std::lock_guard<std::mutex> lock(stateMutex_);
    running_ = false;
}

// What a restarted bluetoothd does not know yet.
void FakeBluez::Impl::ForgetLinks() {
    for (auto& [path, node] : nodes_) {
        // The dynamic casts pick the node's kind.
        if (auto* adapter = dynamic_cast<Adapter*>(node.get())) adapter->discovering = false;
        if (auto* c = dynamic_cast<Characteristic*>(node.get())) {
            c->notifying = false;
            c->sessions.clear();
            c->requestInFlight = 0;
            NoteSessions(*c);
        }
        if (auto* device = dynamic_cast<Device*>(node.get())) {
            device->connected = false;
            device->servicesResolved = false;
            device->rssi.reset();
            // UpFront GATT objects are shown again after a restart; OnConnect ones wait for the
            // next Resolve.
            device->gattShown = device->gatt == Gatt::UpFront;
            // A failed connect being torn down is forgotten with everything else.
            device->teardown.reset();
            NoteDevice(*device);
        }
    }
}

// ---- objects and signals --------------------------------------------------------------------

template <class T>
T* FakeBluez::Impl::Find(const std::string& path) {
    auto it = nodes_.find(path);
    // Null for a missing path or for a node of another kind.
    return it == nodes_.end() ? nullptr : dynamic_cast<T*>(it->second.get());
}

// The node and those below it, parents first.
std::vector<FakeBluez::Impl::Node*> FakeBluez::Impl::Subtree(const std::string& path) {
    std::vector<Node*> nodes;
    // The trailing slash keeps "/org/bluez/hci1" from claiming "/org/bluez/hci10" and its
    // children.
    const std::string prefix = path + "/";
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return nodes;
    nodes.push_back(it->second.get());
    // Descendants sort right after their node, so the scan stops at the first path outside the
    // subtree.
    for (++it; it != nodes_.end() && it->first.starts_with(prefix); ++it) nodes.push_back(it->second.get());
    return nodes;
}

template <class T>
T& FakeBluez::Impl::Insert(std::unique_ptr<T> node) {
    T& inserted = *node;
    // Export registers the node's address, which stays valid because the node lives on the heap
    // under nodes_.
    node->owner = this;
    nodes_[node->path] = std::move(node);
    Export(inserted);
    return inserted;
}

void FakeBluez::Impl::RemoveTree(const std::string& path) {
    // Held writes below the path are refused with "Not connected" before their objects go.
    FailParked(path + "/");
    auto nodes = Subtree(path);
    // Children first, so each InterfacesRemoved signal comes before its parent's.
    std::reverse(nodes.begin(), nodes.end());
    for (Node* node : nodes) {
        Unexport(*node);
        Forget(*node);
        // The path is copied, because erasing the node frees the string it lives in.
        const std::string gone = node->path;
        nodes_.erase(gone);
    }
}

void FakeBluez::Impl::Export(Node& node) {
    // Nothing happens without a bus, for a node already exported, or for hidden GATT objects;
    // Start or Resolve exports them later.
    if (!bus_ || node.exported || !node.Visible()) return;
    sd_bus_slot* slot = nullptr;
    // The node itself is the userdata that every getter and method callback receives.
    const int r = sd_bus_add_object_vtable(bus_, &slot, node.path.c_str(), node.Interface(), node.Vtable(), &node);
    if (r < 0) return SetProblem("could not export " + node.path + ": " + std::strerror(-r));
    node.slot.reset(slot);
    for (const auto& name : node.OptionalNames()) {
        // Optional properties present now are registered before the object is announced, so
        // InterfacesAdded lists them.
        if (node.Has(name)) AddOptional(node, name);
    }
    node.exported = true;
    // InterfacesAdded lists every interface registered on the path, optional ones included.
    sd_bus_emit_object_added(bus_, node.path.c_str());
}

void FakeBluez::Impl::Unexport(Node& node) {
    if (!node.exported) return;
    // Announced while the interfaces are still registered, so the signal names them.
    sd_bus_emit_object_removed(bus_, node.path.c_str());
    node.optional.clear();
    node.slot.reset();
    node.exported = false;
}

void FakeBluez::Impl::AddOptional(Node& node, const std::string& name) {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_object_vtable(bus_, &slot, node.path.c_str(), node.OptionalInterface(name),
                                           OptionalVtable(name), static_cast<Node*>(&node));
    if (r < 0) return SetProblem("could not export " + node.path + " " + name + ": " + std::strerror(-r));
    node.optional[name].reset(slot);
}

void FakeBluez::Impl::EmitChanged(Node& node, const char* property, const char* interface) {
    if (!node.exported) return;
    // Sends the property's current value, read through its getter; the interface defaults to the
    // node's own.
    sd_bus_emit_properties_changed(bus_, node.path.c_str(), interface ? interface : node.Interface(), property,
                                   nullptr);
}

// sd-bus announces a property either by value or as invalidated, fixed per property; one
// that goes away is announced by hand.
void FakeBluez::Impl::EmitInvalidated(Node& node, const std::string& property) {
    sd_bus_message* signal = nullptr;
    int r = sd_bus_message_new_signal(bus_, &signal, node.path.c_str(), kProperties, "PropertiesChanged");
    // The interface name, an empty dictionary of changed values, and one invalidated name.
    if (r >= 0) r = sd_bus_message_append(signal, "sa{sv}as", node.Interface(), 0, 1, property.c_str());
    if (r >= 0) sd_bus_send(bus_, signal, nullptr);
    sd_bus_message_unref(signal);
}

void FakeBluez::Impl::ChangeOptional(Node& node, const std::string& property, bool had) {
    if (!node.exported) return;
    const bool has = node.Has(property);
    // A property that appears gets its table before the change is announced, so its getter exists
    // when a client reads it.
    if (has && !had) AddOptional(node, property);
    if (has) return EmitChanged(node, property.c_str());
    if (!had) return;
    // A property that goes is announced as invalidated first and then unregistered.
    EmitInvalidated(node, property);
    node.optional.erase(property);
}

void FakeBluez::Impl::Change(Node& node, bool& field, bool value, const char* property) {
    // No signal when the value is unchanged, so clients see each real change once.
    if (field == value) return;
    field = value;
    EmitChanged(node, property);
}

// ---- scripting ------------------------------------------------------------------------------

std::string FakeBluez::Impl::AddAdapter(const AdapterSpec& spec) {
    auto pathOf = [](int index) { return "/org/bluez/hci" + std::to_string(index); };
    // Without an index, the lowest free index at or after nextAdapter_ is used: with hci0 and hci1
    // present, the new adapter is hci2.
    if (!spec.index) {
        while (nodes_.count(pathOf(nextAdapter_))) ++nextAdapter_;
    }
    const int index = spec.index ? *spec.index : nextAdapter_++;
    // A negative index, or one already taken, gives an empty path, which the test side reports as
    // a failure.
    if (index < 0 || nodes_.count(pathOf(index))) return {};
    auto adapter = std::make_unique<Adapter>();
    adapter->path = pathOf(index);
    // The default address ends in the index's low byte: index 3 gives "02:00:00:00:FF:03".
    adapter->address = spec.address.empty() ? "02:00:00:00:FF:" + Hex4(index).substr(2) : spec.address;
    adapter->name = spec.name;
    adapter->powered = spec.powered;
    return Insert(std::move(adapter)).path;
}

std::string FakeBluez::Impl::AddDevice(const std::string& adapter, const DeviceSpec& spec) {
    const std::string path = adapter + "/" + DeviceSegment(spec.address);
    // A missing adapter, a duplicate, or an address that makes no valid object path gives an empty
    // path.
    if (!Find<Adapter>(adapter) || nodes_.count(path) || !sd_bus_object_path_is_valid(path.c_str())) return {};
    auto device = std::make_unique<Device>();
    device->path = path;
    device->address = spec.address;
    device->name = spec.name;
    device->adapter = {adapter};
    device->rssi = spec.rssi;
    device->manufacturerData = spec.manufacturerData;
    device->uuids = spec.uuids;
    device->gatt = spec.gatt;
    device->resolveOnConnect = spec.resolveOnConnect;
    device->linkMtu = spec.linkMtu;
    device->leBearer = spec.leBearer;
    device->dualMode = spec.dualMode;
    device->connected = spec.connected;
    // A device added connected starts resolved, with its GATT objects shown.
    device->servicesResolved = spec.connected;
    device->gattShown = spec.gatt == Gatt::UpFront || spec.connected;
    Device& inserted = Insert(std::move(device));
    // Mirrors the starting link state for Connected and WaitForConnected.
    NoteDevice(inserted);
    return inserted.path;
}

bool FakeBluez::Impl::RemoveDevice(const std::string& path) {
    if (!Find<Device>(path)) return false;
    RemoveTree(path);
    return true;
}

std::string FakeBluez::Impl::AddService(const std::string& devicePath, const std::string& uuid, bool primary) {
    Device* device = Find<Device>(devicePath);
    if (!device) return {};
    auto service = std::make_unique<Service>();
    // The first service of a device, at handle 1, gets "service0001"; a characteristic added next
    // gets "char0002", and the handle moves on to 4.
    service->path = devicePath + "/service" + Hex4(device->nextHandle);
    device->nextHandle += 1;
    service->device = device;
    service->uuid = uuid;
    service->primary = primary;
    service->devicePath = {devicePath};
    return Insert(std::move(service)).path;
}

std::string FakeBluez::Impl::AddCharacteristic(const std::string& servicePath, const CharacteristicSpec& spec) {
    Service* service = Find<Service>(servicePath);
    if (!service) return {};
    auto c = std::make_unique<Characteristic>();
    c->path = servicePath + "/char" + Hex4(service->device->nextHandle);
    service->device->nextHandle += 2;  // declaration and value
    c->device = service->device;
    c->uuid = spec.uuid;
    c->service = {servicePath};
    c->flags = spec.flags;
    c->mtu = spec.mtu;
    // Inserted hidden unless the device's GATT objects are shown; Resolve exports it later.
    return Insert(std::move(c)).path;
}

bool FakeBluez::Impl::SetPowered(const std::string& path, bool powered) {
    Adapter* adapter = Find<Adapter>(path);
    if (!adapter) return false;
    if (!powered) {
        // Powering off drops every device link below the adapter, then ends discovery, and only
        // then announces Powered.
        for (Node* node : Subtree(path)) {
            if (auto* device = dynamic_cast<Device*>(node)) LoseLink(*device);
        }
        Change(*adapter, adapter->discovering, false, "Discovering");
    }
    Change(*adapter, adapter->powered, powered, "Powered");
    return true;
}

template <class V>
bool FakeBluez::Impl::SetDeviceProperty(const std::string& path, V Device::*field, V value,
                                        const std::string& property) {
    Device* device = Find<Device>(path);
    if (!device) return false;
    // Whether the property was present before decides if ChangeOptional adds it, announces it, or
    // invalidates it.
    const bool had = device->Has(property);
    device->*field = std::move(value);
    ChangeOptional(*device, property, had);
    // Alias follows Name, so it is announced as well.
    if (property == "Name") EmitChanged(*device, "Alias");
    return true;
}

bool FakeBluez::Impl::SetServicesResolved(const std::string& path, bool resolved) {
    Device* device = Find<Device>(path);
    if (!device) return false;
    if (resolved) Resolve(*device);
    else Change(*device, device->servicesResolved, false, "ServicesResolved");
    return true;
}

bool FakeBluez::Impl::SetAcquired(const std::string& path, bool notify, bool write) {
    Characteristic* c = Find<Characteristic>(path);
    if (!c) return false;
    // The first call makes both properties appear; later calls only announce the values that
    // changed.
    if (!c->acquirable) {
        c->acquirable = true;
        c->notifyAcquired = notify;
        c->writeAcquired = write;
        ChangeOptional(*c, "NotifyAcquired", false);
        ChangeOptional(*c, "WriteAcquired", false);
        return true;
    }
    Change(*c, c->notifyAcquired, notify, "NotifyAcquired");
    Change(*c, c->writeAcquired, write, "WriteAcquired");
    return true;
}

bool FakeBluez::Impl::DropLink(const std::string& path) {
    Device* device = Find<Device>(path);
    if (!device) return false;
    LoseLink(*device);
    return true;
}

bool FakeBluez::Impl::SetLinkMtu(const std::string& path, uint16_t mtu, bool announce) {
    Device* device = Find<Device>(path);
    if (!device) return false;
    // Applies while disconnected as well; the MTU appears once the link comes up.
    device->linkMtu = mtu;
    SyncLinkMtu(*device);
    if (!announce) return true;
    for (Node* node : Subtree(path)) {
        auto* c = dynamic_cast<Characteristic*>(node);
        // Only characteristics that take the link's MTU and show it now are announced.
        if (c && !c->mtu && c->Has("MTU")) EmitChanged(*c, "MTU");
    }
    return true;
}

bool FakeBluez::Impl::SetValue(const std::string& path, const Bytes& value) {
    Characteristic* c = Find<Characteristic>(path);
    if (!c) return false;
    c->value = value;
    // Stored without a signal; a client sees it on its next ReadValue or Get.
    return true;
}

bool FakeBluez::Impl::Notify(const std::string& path, const Bytes& value) {
    Characteristic* c = Find<Characteristic>(path);
    // Refused unless some client has notifications on, and no failure is recorded for it.
    if (!c || !c->notifying) return false;
    c->value = value;
    // The new value goes out as a PropertiesChanged signal, which is how the central receives a
    // notification.
    EmitChanged(*c, "Value");
    return true;
}

size_t FakeBluez::Impl::ReleaseParked(size_t count) {
    size_t released = 0;
    // Oldest first, each answered with success.
    for (; released < count && !parked_.empty(); ++released) {
        Reply(parked_.front().first);
        parked_.pop_front();
    }
    NoteParked();
    return released;
}

size_t FakeBluez::Impl::ReleaseRequests(size_t count) {
    size_t released = 0;
    for (; released < count && !heldRequests_.empty(); ++released) {
        // Copied before pop_front, because popping frees the entry.
        const HeldRequest held = heldRequests_.front();
        heldRequests_.pop_front();
        Reply(held.m);
        // Frees the characteristic for the next request, but only while its token still matches.
        EndWrite(held.path, held.token);
    }
    NoteParked();
    return released;
}

// Held writes below the prefix fail as BlueZ fails writes on a link that went.
void FakeBluez::Impl::FailParked(const std::string& prefix) {
    // Rebuilt rather than erased in place, so the kept entries stay in order.
    std::deque<std::pair<Msg, std::string>> kept;
    for (auto& [m, path] : parked_) {
        if (path.starts_with(prefix)) ReplyError(m, "org.bluez.Error.Failed", "Not connected");
        else kept.emplace_back(m, path);
    }
    parked_.swap(kept);
    std::deque<HeldRequest> keptRequests;
    for (auto& held : heldRequests_) {
        if (!held.path.starts_with(prefix)) {
            keptRequests.push_back(held);
            continue;
        }
        ReplyError(held.m, "org.bluez.Error.Failed", "Not connected");
        EndWrite(held.path, held.token);
    }
    heldRequests_.swap(keptRequests);
    NoteParked();
}

void FakeBluez::Impl::NoteParked() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    parkedNow_ = parked_.size();
    // parkedMax_ only grows, recording the largest backlog of parked writes since the fake
    // started.
    parkedMax_ = std::max(parkedMax_, parkedNow_);
    heldRequestsNow_ = heldRequests_.size();
    stateChanged_.notify_all();
}

// ---- link state -----------------------------------------------------------------------------

// The MTU follows the link before Connected is announced, so a client that asks on the signal
// gets it.
void FakeBluez::Impl::SetConnected(Device& device, bool connected) {
    if (device.connected == connected) return;
    device.connected = connected;
    SyncLinkMtu(device);
    // The test sees the change before any client can have heard it and acted.
    NoteDevice(device);
    // The LE bearer interface shows the same field, so Connected is announced there too.
    EmitChanged(device, "Connected");
    if (device.leBearer) EmitChanged(device, "Connected", kBearerLE1);
}

// BlueZ announces no MTU for a link coming up or going: the property appears and goes silently.
void FakeBluez::Impl::SyncLinkMtu(Device& device) {
    for (Node* node : Subtree(device.path)) {
        auto* c = dynamic_cast<Characteristic*>(node);
        // Characteristics that are not exported have nothing registered to add or remove.
        if (!c || !c->exported) continue;
        const bool has = c->Has("MTU");
        const bool shown = c->optional.count("MTU") != 0;
        if (has && !shown) AddOptional(*c, "MTU");
        // Removed without a signal, as the function's rule says.
        if (!has && shown) c->optional.erase("MTU");
    }
}

// The GATT objects come before ServicesResolved, as a central reading them then expects; the
// sessions that outlived the last link are armed once the client is ready again.
void FakeBluez::Impl::Resolve(Device& device) {
    // Set first, because Visible reads it and Export skips hidden nodes.
    device.gattShown = true;
    auto below = Subtree(device.path);
    for (Node* node : below) Export(*node);
    // Exported before ServicesResolved turns true, so a client that reacts to the signal finds
    // every object.
    Change(device, device.servicesResolved, true, "ServicesResolved");
    for (Node* node : below) {
        auto* c = dynamic_cast<Characteristic*>(node);
        // Each characteristic that kept sessions from before turns Notifying on again.
        if (c && !c->sessions.empty()) SetNotifying(*c, true);
    }
}

// Sessions stay with objects that stay; objects BlueZ removes take their sessions along.
void FakeBluez::Impl::LoseLink(Device& device) {
    // Ends a failed connect in progress, so later Connects are no longer refused by its teardown.
    device.teardown.reset();
    // ServicesResolved goes false before Connected does.
    Change(device, device.servicesResolved, false, "ServicesResolved");
    SetConnected(device, false);
    FailParked(device.path + "/");
    auto below = Subtree(device.path);
    const bool objectsGo = device.gatt == Gatt::OnConnect;
    if (objectsGo) {
        device.gattShown = false;
        // Walks backwards, children first, and stops at the device itself, which stays exported.
        for (auto it = below.rbegin(); it != below.rend() && *it != &device; ++it) Unexport(**it);
    }
    for (Node* node : below) {
        auto* c = dynamic_cast<Characteristic*>(node);
        if (!c) continue;
        // A write request cut off by the link is no longer in flight.
        c->requestInFlight = 0;
        SetNotifying(*c, false);
        if (!objectsGo) continue;
        // Objects that went take their sessions along; UpFront objects keep theirs for the next
        // Resolve.
        c->sessions.clear();
        NoteSessions(*c);
    }
}

void FakeBluez::Impl::EndTeardown(const std::string& path, uint64_t token) {
    Device* device = Find<Device>(path);
    // A timer from an earlier failed connect finds a different token, or no teardown, and does
    // nothing.
    if (device && device->teardown && device->teardown->token == token) LoseLink(*device);
}

void FakeBluez::Impl::EndWrite(const std::string& path, uint64_t token) {
    Characteristic* c = Find<Characteristic>(path);
    // A token of 0, or a stale one, leaves a newer request in place.
    if (c && c->requestInFlight == token) c->requestInFlight = 0;
}

void FakeBluez::Impl::SetNotifying(Characteristic& c, bool notifying) {
    Change(c, c.notifying, notifying, "Notifying");
}

void FakeBluez::Impl::EndSessionsOf(const std::string& client) {
    // Remembered, so that a delayed StartNotify answered after the client left arms nothing.
    departed_.insert(client);
    // Wakes an OtherClientLeaves call waiting for this name.
    if (auto left = leaving_.extract(client)) left.mapped()->set_value();
    for (auto& [path, node] : nodes_) {
        auto* c = dynamic_cast<Characteristic*>(node.get());
        if (!c || !c->sessions.erase(client)) continue;
        NoteSessions(*c);
        // Notifying stays on while another client's session remains.
        if (c->sessions.empty()) SetNotifying(*c, false);
    }
}

void FakeBluez::Impl::NoteDevice(const Device& device) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (device.connected) connectedNow_.insert(device.path);
    else connectedNow_.erase(device.path);
    stateChanged_.notify_all();
}

void FakeBluez::Impl::NoteSessions(const Characteristic& c) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (c.sessions.empty()) sessionsNow_.erase(c.path);
    else sessionsNow_[c.path] = c.sessions.size();
    stateChanged_.notify_all();
}

// What the test's threads see of a node that goes.
void FakeBluez::Impl::Forget(const Node& node) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    connectedNow_.erase(node.path);
    sessionsNow_.erase(node.path);
    stateChanged_.notify_all();
}

// ---- method calls ---------------------------------------------------------------------------

int FakeBluez::Impl::OnMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* node = static_cast<Node*>(userdata);
    // Returning 1 tells sd-bus the call is handled, even when the reply comes later or not at all.
    node->owner->Dispatch(Msg(m), node->path);
    return 1;
}

int FakeBluez::Impl::OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    // A unique name with no new owner means that client left the bus; well-known names and changes
    // of owner are ignored.
    if (name[0] == ':' && after[0] == '\0') static_cast<Impl*>(userdata)->EndSessionsOf(name);
    // Returning 0 leaves the signal to any other handlers as well.
    return 0;
}

// A filter, since a property's getter answers at once: a Get of a characteristic's MTU is
// answered later while a delay is set.
int FakeBluez::Impl::OnMtuRead(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    // Without a delay, or for anything but a Properties.Get, the filter lets the message pass.
    if (self->mtuReadDelay_.count() <= 0 || !sd_bus_message_is_method_call(m, kProperties, "Get")) return 0;
    const char* path = sd_bus_message_get_path(m);
    Characteristic* c = path ? self->Find<Characteristic>(path) : nullptr;
    if (!c || !c->exported) return 0;
    const char* interface = nullptr;
    const char* property = nullptr;
    const int r = sd_bus_message_read(m, "ss", &interface, &property);
    const bool mtu = r >= 0 && std::strcmp(interface, kGattCharacteristic1) == 0 && std::strcmp(property, "MTU") == 0;
    // The arguments were read to check them, and rewinding lets the normal getter read them again
    // when the filter lets the message pass.
    sd_bus_message_rewind(m, 1);
    if (!mtu) return 0;
    // Answered from a timer with the MTU as it is then, not as it is now.
    self->timers_.emplace(Clock::now() + self->mtuReadDelay_,
                          [self, msg = Msg(m), at = std::string(path)] { self->AnswerMtuRead(msg, at); });
    // Returning 1 keeps sd-bus from answering the Get itself.
    return 1;
}

void FakeBluez::Impl::AnswerMtuRead(const Msg& m, const std::string& path) {
    Characteristic* c = Find<Characteristic>(path);
    const std::optional<uint16_t> mtu = c && c->exported ? c->Mtu() : std::nullopt;
    // An object or MTU that is gone by then fails like an absent property.
    if (!mtu) return ReplyError(m, "org.freedesktop.DBus.Error.UnknownProperty", "Unknown property");
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m.get(), &reply);
    // The reply is a variant holding the MTU as q, the form of a Properties.Get reply.
    if (r >= 0) r = sd_bus_message_append(reply, "v", "q", *mtu);
    // A null bus sends the reply through the bus the message belongs to.
    if (r >= 0) sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
}

int FakeBluez::Impl::OnSetPowered(sd_bus*, const char* path, const char*, const char*, sd_bus_message* value,
                                  void* userdata, sd_bus_error*) {
    int powered = 0;
    const int r = sd_bus_message_read_basic(value, 'b', &powered);
    if (r < 0) return r;
    Impl* self = static_cast<Node*>(userdata)->owner;
    const char* sender = sd_bus_message_get_sender(value);
    // Recorded as a call, so tests see property writes among the method calls.
    self->Record({path, kProperties, "Set", {{"Powered", powered ? "true" : "false"}}, {}, {}, sender ? sender : ""});
    self->SetPowered(path, powered != 0);
    return 1;
}

namespace {

bool IsWriteRequest(const FakeBluez::Call& call) {
    // A WriteValue without type "command" counts as a request, including one that has no type at
    // all.
    return call.member == "WriteValue" && call.Arg("type") != "command";
}

}  // namespace

void FakeBluez::Impl::Dispatch(const Msg& m, const std::string& path) {
    Call call = ReadCall(m.get(), path);
    // Every call is recorded before it is answered, so tests see refused calls as well.
    Record(call);
    // bluetoothd's own refusals come before scripts, so no script can override them.
    if (AnsweredByBluez(m, call)) return;
    const std::optional<Answer> scripted = NextAnswer(path, call.member);
    // An unscripted write request from the other program is held, as if a slow printer took its
    // time to answer.
    if (!scripted && IsWriteRequest(call) && !other_.name.empty() && call.sender == other_.name) {
        return HoldOtherRequest(m, call);
    }
    if (HoldWrite(m, call, scripted)) return;
    const Answer answer = scripted.value_or(Answer::Ok());
    // ArmThenReply arms the session now and replies after the delay; if ArmNotify refused the
    // call, no timer is set.
    if (answer.kind == Answer::Kind::ArmThenReply && call.member == "StartNotify") {
        if (ArmNotify(m, call)) timers_.emplace(Clock::now() + answer.delay, [this, m] { Reply(m); });
        return;
    }
    // A held or delayed answer leaves the call open for now.
    const bool waits = answer.kind == Answer::Kind::Hold || answer.delay.count() > 0;
    uint64_t write = 0;
    Characteristic* c = IsWriteRequest(call) && waits ? Find<Characteristic>(path) : nullptr;
    // A waiting write request to a connected device marks the characteristic busy under a fresh
    // token, so later writes are refused with InProgress until it ends.
    if (c && c->device->connected) c->requestInFlight = write = nextToken_++;
    // Held calls get no reply for as long as the bus stays.
    if (answer.kind == Answer::Kind::Hold) return held_.push_back(m);
    if (!waits) return Finish(m, call, answer);
    // The timer keeps copies of m, call and answer; a write of 0 makes EndWrite change nothing.
    timers_.emplace(Clock::now() + answer.delay, [this, m, call, answer, write] {
        EndWrite(call.path, write);
        Finish(m, call, answer);
    });
}

// What bluetoothd answers itself, before anything reaches the radio or a script.
bool FakeBluez::Impl::AnsweredByBluez(const Msg& m, const Call& call) {
    if (call.member == "WriteValue") {
        Characteristic* c = Find<Characteristic>(call.path);
        // With no request in flight, or no such characteristic, the write goes on through
        // Dispatch.
        if (!c || !c->requestInFlight) return false;
        ReplyError(m, "org.bluez.Error.InProgress", "In Progress");
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            ++inProgressRefusals_;
        }
        auto& held = other_.held;
        // Each refusal counts while the other program's request is held. Once refusalsHeld
        // refusals are reached, its request is answered early: with refusalsHeld 3, on the third
        // refusal.
        if (held && held->token == c->requestInFlight && other_.refusalsHeld > 0 &&
            ++other_.refusals >= other_.refusalsHeld) {
            AnswerOtherRequest(held->token);
        }
        return true;
    }
    if (call.member == "Connect") {
        Device* device = Find<Device>(call.path);
        if (!device) return false;
        if (device->teardown) {
            // During a failed connect's teardown, every Connect gets that connect's error.
            ReplyError(m, device->teardown->error.c_str(), device->teardown->message.c_str());
            return true;
        }
        // A dual-mode device's Device1.Connect goes for BR/EDR even beside an LE link.
        if (!device->connected || (device->dualMode && call.interface == kDevice1)) return false;
        // An already connected device answers Connect at once, whatever is scripted.
        Reply(m);
        return true;
    }
    if (call.member == "StartNotify" || call.member == "StopNotify") {
        Characteristic* c = Find<Characteristic>(call.path);
        if (!c) return false;
        // Sessions are per client: another client's StartNotify passes, while a second one from
        // the same client is refused.
        const bool started = c->sessions.count(call.sender) != 0;
        if (call.member == "StartNotify" && started) {
            ReplyError(m, "org.bluez.Error.InProgress", "In Progress");
            return true;
        }
        if (call.member == "StopNotify" && !started) {
            ReplyError(m, "org.bluez.Error.Failed", "No notify session started");
            return true;
        }
    }
    return false;
}

// Back-pressure staged by the test; a write BlueZ would refuse at once is not held.
bool FakeBluez::Impl::HoldWrite(const Msg& m, const Call& call, const std::optional<Answer>& scripted) {
    // A scripted answer takes precedence over holding.
    if (scripted || call.member != "WriteValue") return false;
    const bool request = IsWriteRequest(call);
    if (request ? !holdRequests_ : !holdCommands_) return false;
    Characteristic* c = Find<Characteristic>(call.path);
    // Writes to a missing characteristic or a disconnected device go on to be answered normally,
    // which refuses them.
    if (!c || !c->device->connected) return false;
    if (request) {
        // A held request blocks later writes, as a request in flight does.
        c->requestInFlight = nextToken_++;
        heldRequests_.push_back({m, call.path, c->requestInFlight});
    } else {
        parked_.emplace_back(m, call.path);
    }
    NoteParked();
    return true;
}

FakeBluez::Call FakeBluez::Impl::ReadCall(sd_bus_message* m, const std::string& path) {
    Call call;
    call.path = path;
    call.interface = sd_bus_message_get_interface(m);
    call.member = sd_bus_message_get_member(m);
    if (const char* sender = sd_bus_message_get_sender(m)) call.sender = sender;
    if (call.member == "WriteValue") {
        const void* data = nullptr;
        size_t size = 0;
        // The byte array is WriteValue's first argument, so it is read before the options.
        if (sd_bus_message_read_array(m, 'y', &data, &size) >= 0) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            call.value.assign(bytes, bytes + size);
        }
    }
    // RemoveDevice's one argument is the object path of the device to remove.
    if (call.member == "RemoveDevice") call.args = {{"device", ReadValueText(m)}};
    if (call.member == "SetDiscoveryFilter" || call.member == "WriteValue" || call.member == "ReadValue") {
        call.args = ReadDictText(m);
    }
    // A command write of bytes 1b 40 gives "value=1b40 type=command".
    call.detail = JoinDictText(call.args);
    if (call.member == "WriteValue") {
        call.detail = "value=" + HexText(call.value.data(), call.value.size()) + (call.args.empty() ? "" : " ") +
                      call.detail;
    }
    return call;
}

void FakeBluez::Impl::Record(Call call) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    calls_.push_back(std::move(call));
    stateChanged_.notify_all();
}

std::optional<FakeBluez::Answer> FakeBluez::Impl::NextAnswer(const std::string& path, const std::string& member) {
    // Per-path answers come before any-path ones, and one-shot before standing: a ScriptOnce for
    // any path beats a Script for this path.
    for (const auto& key : {std::make_pair(path, member), std::make_pair(std::string(), member)}) {
        auto it = once_.find(key);
        // A queue that has run empty stays in the map and is skipped.
        if (it == once_.end() || it->second.empty()) continue;
        Answer answer = it->second.front();
        it->second.pop_front();
        return answer;
    }
    for (const auto& key : {std::make_pair(path, member), std::make_pair(std::string(), member)}) {
        auto it = standing_.find(key);
        if (it != standing_.end()) return it->second;
    }
    return std::nullopt;
}

const std::map<std::string, FakeBluez::Impl::Method>& FakeBluez::Impl::Methods() {
    // The members with handlers: Script checks names against this table, and Finish dispatches
    // through it.
    static const std::map<std::string, Method> kMethods = {
        {"Connect", &Impl::ConnectMethod},
        {"Disconnect", &Impl::DisconnectMethod},
        {"StartDiscovery", &Impl::StartDiscoveryMethod},
        {"StopDiscovery", &Impl::StopDiscoveryMethod},
        {"SetDiscoveryFilter", &Impl::ReplyOnlyMethod},
        {"RemoveDevice", &Impl::RemoveDeviceMethod},
        {"StartNotify", &Impl::StartNotifyMethod},
        {"StopNotify", &Impl::StopNotifyMethod},
        {"WriteValue", &Impl::WriteValueMethod},
        {"ReadValue", &Impl::ReadValueMethod},
    };
    return kMethods;
}

void FakeBluez::Impl::Finish(const Msg& m, const Call& call, const Answer& answer) {
    // FailAfterLink is taken only for Connect; for any other member it falls through to the plain
    // error reply below.
    if (answer.kind == Answer::Kind::FailAfterLink && call.member == "Connect") return FailAfterLink(m, call, answer);
    // Any other answer that is not Ok becomes an error reply with the scripted name and message.
    if (answer.kind != Answer::Kind::Ok) return ReplyError(m, answer.error.c_str(), answer.message.c_str());
    (this->*Methods().at(call.member))(m, call);
}

void FakeBluez::Impl::FailAfterLink(const Msg& m, const Call& call, const Answer& answer) {
    Device* device = FindOrReply<Device>(m, call.path);
    if (!device) return;
    // A device is removed along with its adapter, so its adapter exists while the device does.
    if (!Find<Adapter>(device->adapter.value)->powered) {
        return ReplyError(m, "org.bluez.Error.NotReady", "Resource Not Ready");
    }
    // The link comes up and then the call fails; the device stays connected until the teardown
    // timer ends the link.
    SetConnected(*device, true);
    ReplyError(m, answer.error.c_str(), answer.message.c_str());
    const uint64_t token = nextToken_++;
    device->teardown = Device::Teardown{answer.error, answer.message, token};
    // The token keeps a stale timer from ending a later teardown.
    timers_.emplace(Clock::now() + answer.teardown, [this, path = call.path, token] { EndTeardown(path, token); });
}

void FakeBluez::Impl::Reply(const Msg& m) { sd_bus_reply_method_return(m.get(), nullptr); }

void FakeBluez::Impl::ReplyError(const Msg& m, const char* name, const char* message) {
    // The %s format keeps any % in the message from being read as a directive.
    sd_bus_reply_method_errorf(m.get(), name, "%s", message);
}

// A delayed answer may find its object gone.
template <class T>
T* FakeBluez::Impl::FindOrReply(const Msg& m, const std::string& path) {
    T* object = Find<T>(path);
    // The error goes out here, so callers only return on null.
    if (!object) ReplyError(m, "org.freedesktop.DBus.Error.UnknownObject", "Does Not Exist");
    return object;
}

void FakeBluez::Impl::ConnectMethod(const Msg& m, const Call& call) {
    Device* device = FindOrReply<Device>(m, call.path);
    if (!device) return;
    if (!Find<Adapter>(device->adapter.value)->powered) {
        return ReplyError(m, "org.bluez.Error.NotReady", "Resource Not Ready");
    }
    if (device->dualMode && call.interface == kDevice1) {
        return ReplyError(m, "org.bluez.Error.Failed", "br-connection-page-timeout");
    }
    // Connected is announced before the reply, and services resolve after it.
    SetConnected(*device, true);
    Reply(m);
    if (device->resolveOnConnect) Resolve(*device);
}

void FakeBluez::Impl::DisconnectMethod(const Msg& m, const Call& call) {
    Device* device = FindOrReply<Device>(m, call.path);
    if (!device) return;
    // A device that is not connected is refused, and nothing is torn down.
    if (!device->connected) return ReplyError(m, "org.bluez.Error.NotConnected", "Not Connected");
    LoseLink(*device);
    Reply(m);
}

void FakeBluez::Impl::StartDiscoveryMethod(const Msg& m, const Call& call) {
    Adapter* adapter = FindOrReply<Adapter>(m, call.path);
    if (!adapter) return;
    if (!adapter->powered) return ReplyError(m, "org.bluez.Error.NotReady", "Resource Not Ready");
    if (adapter->discovering) return ReplyError(m, "org.bluez.Error.InProgress", "Operation already in progress");
    Reply(m);
    // The reply goes out before Discovering turns true.
    Change(*adapter, adapter->discovering, true, "Discovering");
}

void FakeBluez::Impl::StopDiscoveryMethod(const Msg& m, const Call& call) {
    Adapter* adapter = FindOrReply<Adapter>(m, call.path);
    if (!adapter) return;
    if (!adapter->discovering) return ReplyError(m, "org.bluez.Error.Failed", "No discovery started");
    Reply(m);
    Change(*adapter, adapter->discovering, false, "Discovering");
}

void FakeBluez::Impl::ReplyOnlyMethod(const Msg& m, const Call&) { Reply(m); }

void FakeBluez::Impl::RemoveDeviceMethod(const Msg& m, const Call& call) {
    const std::string target = call.Arg("device");
    Device* device = Find<Device>(target);
    // The device must belong to the adapter the call was made on.
    if (!device || device->adapter.value != call.path) {
        return ReplyError(m, "org.bluez.Error.DoesNotExist", "Does Not Exist");
    }
    // The link goes first, which fails held writes and ends notifying, and only then are the
    // objects removed.
    LoseLink(*device);
    RemoveTree(target);
    Reply(m);
}

FakeBluez::Impl::Characteristic* FakeBluez::Impl::ConnectedCharacteristic(const Msg& m, const Call& call) {
    Characteristic* c = FindOrReply<Characteristic>(m, call.path);
    // A missing characteristic has already been answered by FindOrReply.
    if (!c || c->device->connected) return c;
    ReplyError(m, "org.bluez.Error.Failed", "Not connected");
    return nullptr;
}

void FakeBluez::Impl::StartNotifyMethod(const Msg& m, const Call& call) {
    if (ArmNotify(m, call)) Reply(m);
}

// The session armed and announced; false when the call was answered otherwise (or needs no
// answer: its client is gone).
bool FakeBluez::Impl::ArmNotify(const Msg& m, const Call& call) {
    Characteristic* c = ConnectedCharacteristic(m, call);
    if (!c) return false;
    // Only a characteristic flagged notify or indicate can start notifying.
    if (!c->Flag("notify") && !c->Flag("indicate")) {
        ReplyError(m, "org.bluez.Error.NotSupported", "Operation is not supported");
        return false;
    }
    // A delayed answer may find the client's session started, or the client gone.
    if (c->sessions.count(call.sender)) {
        ReplyError(m, "org.bluez.Error.InProgress", "In Progress");
        return false;
    }
    // A client that has left gets no reply, because it is no longer on the bus.
    if (departed_.count(call.sender)) return false;
    c->sessions.insert(call.sender);
    NoteSessions(*c);
    SetNotifying(*c, true);
    return true;
}

void FakeBluez::Impl::StopNotifyMethod(const Msg& m, const Call& call) {
    Characteristic* c = FindOrReply<Characteristic>(m, call.path);
    if (!c) return;
    // A client without a session gets the same error that AnsweredByBluez gives.
    if (!c->sessions.erase(call.sender)) return ReplyError(m, "org.bluez.Error.Failed", "No notify session started");
    NoteSessions(*c);
    // stopAnsweredFirst_ decides whether the reply goes out before or after Notifying turns false.
    if (stopAnsweredFirst_) Reply(m);
    if (c->sessions.empty()) SetNotifying(*c, false);
    if (!stopAnsweredFirst_) Reply(m);
}

void FakeBluez::Impl::WriteValueMethod(const Msg& m, const Call& call) {
    if (!ConnectedCharacteristic(m, call)) return;
    Reply(m);
    if (!observer_) return;
    // The observer returns pairs of characteristic and value, sent as notifications after the
    // reply; Notify skips characteristics nobody is notifying on.
    for (const auto& [characteristic, value] : observer_(call)) Notify(characteristic, value);
}

// ---- another program on the bus ---------------------------------------------------------

bool FakeBluez::Impl::RemoveGattObject(const std::string& path) {
    if (!Find<Service>(path) && !Find<Characteristic>(path)) return false;
    for (Node* node : Subtree(path)) {
        // Held writes to each characteristic in the subtree fail before the objects go.
        if (dynamic_cast<Characteristic*>(node)) FailParked(node->path);
    }
    RemoveTree(path);
    return true;
}

bool FakeBluez::Impl::OtherJoin() {
    if (other_.bus) return true;
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    const char* name = nullptr;
    if (r >= 0) r = sd_bus_get_unique_name(bus, &name);  // the daemon answers Hello, not this thread
    if (r < 0) {
        sd_bus_flush_close_unref(bus);
        return false;
    }
    other_.bus = bus;
    // The name is copied into other_.name, which keeps it for matching the senders of calls.
    other_.name = name;
    return true;
}

void FakeBluez::Impl::OtherLeave() {
    if (!other_.bus) return;
    // Frees the characteristic that its held request was blocking.
    if (other_.held) EndWrite(other_.held->call.path, other_.held->token);
    sd_bus_flush_close_unref(other_.bus);
    // The stream number survives the reset, one higher, so replies and timers from before the
    // leave see a stale stream.
    const uint64_t stream = other_.stream + 1;
    other_ = Other{};
    other_.stream = stream;
}

// Answered on this thread as the fake serves the call; a client that leaves first drops it.
bool FakeBluez::Impl::OtherSend(sd_bus_message* call, OtherAnswer answered) {
    using Handler = OtherAnswer;
    // Kept on the heap because the C callback gets only a pointer; the slot's destroy callback
    // frees it.
    auto* owned = new Handler(std::move(answered));
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_async(
        other_.bus, &slot, call,
        [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
            (*static_cast<Handler*>(userdata))(reply);
            // The handler's result is not used by sd-bus beyond this reply.
            return 0;
        },
        owned, 0);
    // The call message is released here on every path.
    sd_bus_message_unref(call);
    if (r < 0) {
        delete owned;
        return false;
    }
    sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<Handler*>(userdata); });
    // A floating slot lives with the bus until the reply arrives or the bus goes, and destroying
    // it deletes the handler.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    return true;
}

// The printer takes its time to answer the other program's request; BlueZ refuses every write
// to the characteristic meanwhile.
void FakeBluez::Impl::HoldOtherRequest(const Msg& m, const Call& call) {
    Characteristic* c = Find<Characteristic>(call.path);
    // With no link, the write is answered at once, and the handler refuses it.
    if (!c || !c->device->connected) return Finish(m, call, Answer::Ok());
    const uint64_t token = nextToken_++;
    c->requestInFlight = token;
    other_.held = Other::Held{std::make_shared<const Msg>(m), call, token};
    other_.refusals = 0;
    // Answered after hold unless enough refusals answer it first; the token then makes the later
    // timer do nothing.
    timers_.emplace(Clock::now() + other_.hold, [this, token] { AnswerOtherRequest(token); });
}

void FakeBluez::Impl::AnswerOtherRequest(uint64_t token) {
    if (!other_.held || other_.held->token != token) return;
    // Copied before the reset, because Finish still needs it.
    const Other::Held held = *other_.held;
    other_.held.reset();
    EndWrite(held.call.path, token);
    Finish(*held.m, held.call, Answer::Ok());
}

void FakeBluez::Impl::OtherWrite(uint64_t stream) {
    // A stopped stream, no target, or no bus ends the chain of writes.
    if (stream != other_.stream || other_.writing.empty() || !other_.bus) return;
    sd_bus_message* call = nullptr;
    // Each write carries one marker byte, sent as a request.
    const uint8_t byte = 0xEE;
    int r = sd_bus_message_new_method_call(other_.bus, &call, kServiceName, other_.writing.c_str(),
                                           kGattCharacteristic1, "WriteValue");
    if (r >= 0) r = sd_bus_message_append_array(call, 'y', &byte, 1);
    if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 1, "type", "s", "request");
    if (r < 0) {
        sd_bus_message_unref(call);
        return;
    }
    // Each reply starts the next write, after gap when one is set. A reply for a stopped stream
    // fulfils the stop promise with the count instead.
    other_.awaiting = OtherSend(call, [this, stream](sd_bus_message* reply) {
        other_.awaiting = false;
        // Only successful replies count as written.
        if (!sd_bus_message_is_method_error(reply, nullptr)) ++other_.written;
        if (stream != other_.stream) {
            if (other_.stopped) other_.stopped->set_value(other_.written);
            other_.stopped.reset();
            return;
        }
        // With no gap, the next write is sent from inside this reply handler.
        if (other_.gap.count() == 0) return OtherWrite(stream);
        timers_.emplace(Clock::now() + other_.gap, [this, stream] { OtherWrite(stream); });
    });
}

void FakeBluez::Impl::ReadValueMethod(const Msg& m, const Call& call) {
    Characteristic* c = ConnectedCharacteristic(m, call);
    if (!c) return;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m.get(), &reply);
    // ReadValue's options are not read; the reply is the stored value.
    if (r >= 0) r = Append(reply, c->value);
    if (r >= 0) sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
}

// ---- the test's side ------------------------------------------------------------------------

namespace {

void Check(bool found, const char* call, const std::string& path) {
    // One message for both cases: the object was not found, or its path was already taken.
    if (!found) ADD_FAILURE() << "FakeBluez::" << call << ": no such object, or one already there: " << path;
}

std::string Checked(std::string path, const char* call, const std::string& parent) {
    // An empty path from the fake's thread means the call failed.
    Check(!path.empty(), call, parent);
    return path;
}

}  // namespace

// Starts the service at once; Ok and Error tell whether it came up.
FakeBluez::FakeBluez(std::string busAddress) : impl_(std::make_unique<Impl>(std::move(busAddress))) {
    StartService();
}

FakeBluez::~FakeBluez() = default;

bool FakeBluez::Ok() const {
    std::lock_guard<std::mutex> lock(impl_->stateMutex_);
    return impl_->running_;
}

std::string FakeBluez::Error() const {
    std::lock_guard<std::mutex> lock(impl_->stateMutex_);
    return impl_->problem_;
}

std::string FakeBluez::AddAdapter() { return AddAdapter(AdapterSpec{}); }

std::string FakeBluez::AddAdapter(const AdapterSpec& spec) {
    // Each scripting call runs on the fake's thread through Run with copies of its arguments, and
    // an empty result is recorded as a failure.
    return Checked(impl_->Run([impl = impl_.get(), spec] { return impl->AddAdapter(spec); }), "AddAdapter",
                   spec.index ? "hci" + std::to_string(*spec.index) : "the next adapter");
}

void FakeBluez::RemoveAdapter(const std::string& adapter) {
    Check(impl_->Run([impl = impl_.get(), adapter] {
        if (!impl->Find<Impl::Adapter>(adapter)) return false;
        impl->RemoveTree(adapter);
        return true;
    }), "RemoveAdapter", adapter);
}

void FakeBluez::SetPowered(const std::string& adapter, bool powered) {
    Check(impl_->Run([impl = impl_.get(), adapter, powered] { return impl->SetPowered(adapter, powered); }),
          "SetPowered", adapter);
}

std::string FakeBluez::AddDevice(const std::string& adapter, const DeviceSpec& spec) {
    return Checked(impl_->Run([impl = impl_.get(), adapter, spec] { return impl->AddDevice(adapter, spec); }),
                   "AddDevice", adapter + " " + spec.address);
}

void FakeBluez::RemoveDevice(const std::string& device) {
    Check(impl_->Run([impl = impl_.get(), device] { return impl->RemoveDevice(device); }), "RemoveDevice", device);
}

std::vector<std::string> FakeBluez::AddDevices(const std::string& adapter, const std::vector<DeviceSpec>& specs) {
    auto paths = impl_->Run([impl = impl_.get(), adapter, specs] {
        std::vector<std::string> added;
        added.reserve(specs.size());
        for (const auto& spec : specs) added.push_back(impl->AddDevice(adapter, spec));
        return added;
    });
    if (paths.size() != specs.size()) return std::vector<std::string>(specs.size());  // the stuck run failed already
    for (size_t i = 0; i < specs.size(); ++i) Checked(paths[i], "AddDevices", adapter + " " + specs[i].address);
    return paths;
}

void FakeBluez::RemoveDevices(const std::vector<std::string>& devices) {
    const auto removed = impl_->Run([impl = impl_.get(), devices] {
        // char instead of bool, because a vector<bool> packs bits and has no addressable elements.
        std::vector<char> found;
        found.reserve(devices.size());
        for (const auto& device : devices) found.push_back(impl->RemoveDevice(device));
        return found;
    });
    if (removed.size() != devices.size()) return;  // the stuck run failed already
    for (size_t i = 0; i < devices.size(); ++i) Check(removed[i], "RemoveDevices", devices[i]);
}

void FakeBluez::SetRssi(const std::string& device, std::optional<int16_t> rssi) {
    Check(impl_->Run([impl = impl_.get(), device, rssi] {
        // std::nullopt removes the RSSI property with an invalidation signal.
        return impl->SetDeviceProperty(device, &Impl::Device::rssi, rssi, "RSSI");
    }), "SetRssi", device);
}

void FakeBluez::SetManufacturerData(const std::string& device, const ManufacturerData& data) {
    Check(impl_->Run([impl = impl_.get(), device, data] {
        // Empty data removes the ManufacturerData property.
        return impl->SetDeviceProperty(device, &Impl::Device::manufacturerData, data, "ManufacturerData");
    }), "SetManufacturerData", device);
}

void FakeBluez::SetName(const std::string& device, std::optional<std::string> name) {
    Check(impl_->Run([impl = impl_.get(), device, name] {
        return impl->SetDeviceProperty(device, &Impl::Device::name, name, "Name");
    }), "SetName", device);
}

void FakeBluez::SetServicesResolved(const std::string& device, bool resolved) {
    Check(impl_->Run([impl = impl_.get(), device, resolved] { return impl->SetServicesResolved(device, resolved); }),
          "SetServicesResolved", device);
}

void FakeBluez::SetAcquired(const std::string& characteristic, bool notify, bool write) {
    Check(impl_->Run([impl = impl_.get(), characteristic, notify, write] {
              return impl->SetAcquired(characteristic, notify, write);
          }),
          "SetAcquired", characteristic);
}

void FakeBluez::DropLink(const std::string& device) {
    Check(impl_->Run([impl = impl_.get(), device] { return impl->DropLink(device); }), "DropLink", device);
}

void FakeBluez::SetLinkMtu(const std::string& device, uint16_t mtu, bool announce) {
    Check(impl_->Run([impl = impl_.get(), device, mtu, announce] { return impl->SetLinkMtu(device, mtu, announce); }),
          "SetLinkMtu", device);
}

bool FakeBluez::Connected(const std::string& device) const {
    std::lock_guard<std::mutex> lock(impl_->stateMutex_);
    return impl_->connectedNow_.count(device) != 0;
}

bool FakeBluez::WaitForConnected(const std::string& device, bool connected, std::chrono::milliseconds within) const {
    std::unique_lock<std::mutex> lock(impl_->stateMutex_);
    // Reads the mirror that NoteDevice keeps, so it sees a change before any client can have acted
    // on it.
    return impl_->stateChanged_.wait_for(lock, within,
                                         [&] { return (impl_->connectedNow_.count(device) != 0) == connected; });
}

std::string FakeBluez::AddService(const std::string& device, const std::string& uuid, bool primary) {
    return Checked(impl_->Run([impl = impl_.get(), device, uuid, primary] {
        return impl->AddService(device, uuid, primary);
    }), "AddService", device);
}

std::string FakeBluez::AddCharacteristic(const std::string& service, const CharacteristicSpec& spec) {
    return Checked(impl_->Run([impl = impl_.get(), service, spec] { return impl->AddCharacteristic(service, spec); }),
                   "AddCharacteristic", service);
}

void FakeBluez::SetValue(const std::string& characteristic, const Bytes& value) {
    Check(impl_->Run([impl = impl_.get(), characteristic, value] { return impl->SetValue(characteristic, value); }),
          "SetValue", characteristic);
}

void FakeBluez::DelayMtuReads(std::chrono::milliseconds delay) {
    // Only Gets that arrive after this are affected; ones already delayed keep their time.
    impl_->Run([impl = impl_.get(), delay] { impl->mtuReadDelay_ = delay; });
}

bool FakeBluez::Notify(const std::string& characteristic, const Bytes& value) {
    // No failure is recorded: false means no such characteristic, or nobody notifying on it.
    return impl_->Run([impl = impl_.get(), characteristic, value] { return impl->Notify(characteristic, value); });
}

size_t FakeBluez::NotifySessions(const std::string& characteristic) const {
    std::lock_guard<std::mutex> lock(impl_->stateMutex_);
    auto it = impl_->sessionsNow_.find(characteristic);
    return it == impl_->sessionsNow_.end() ? 0 : it->second;
}

bool FakeBluez::WaitForNotifySessions(const std::string& characteristic, size_t count,
                                      std::chrono::milliseconds within) const {
    std::unique_lock<std::mutex> lock(impl_->stateMutex_);
    return impl_->stateChanged_.wait_for(lock, within, [&] {
        auto it = impl_->sessionsNow_.find(characteristic);
        // Waits for exactly count, so it can also wait for sessions to fall.
        return (it == impl_->sessionsNow_.end() ? 0 : it->second) == count;
    });
}

void FakeBluez::StopService() {
    // Drops held and parked calls and every link; scripts, objects and recorded calls stay for a
    // restart.
    impl_->Run([impl = impl_.get()] { impl->Stop(); });
}

bool FakeBluez::StartService() {
    return impl_->Run([impl = impl_.get()] { return impl->Start(); });
}

namespace {

void CheckScript(const char* call, const std::string& member, const FakeBluez::Answer& answer) {
    // A misplaced kind is reported here, because Dispatch and Finish use each special kind only
    // for its own member.
    if (answer.kind == FakeBluez::Answer::Kind::FailAfterLink && member != "Connect") {
        ADD_FAILURE() << "FakeBluez::" << call << ": FailAfterLink answers Connect, not " << member;
    }
    if (answer.kind == FakeBluez::Answer::Kind::ArmThenReply && member != "StartNotify") {
        ADD_FAILURE() << "FakeBluez::" << call << ": ArmThenReply answers StartNotify, not " << member;
    }
}

}  // namespace

void FakeBluez::Script(const std::string& path, const std::string& member, const Answer& answer) {
    // An unknown member is reported but still stored.
    if (!Impl::Methods().count(member)) ADD_FAILURE() << "FakeBluez::Script: no method " << member;
    CheckScript("Script", member, answer);
    // Replaces any standing answer for the same path and member.
    impl_->Run([impl = impl_.get(), path, member, answer] { impl->standing_[{path, member}] = answer; });
}

void FakeBluez::ScriptOnce(const std::string& path, const std::string& member, const Answer& answer) {
    if (!Impl::Methods().count(member)) ADD_FAILURE() << "FakeBluez::ScriptOnce: no method " << member;
    CheckScript("ScriptOnce", member, answer);
    // Queued behind earlier one-shot answers for the same key.
    impl_->Run([impl = impl_.get(), path, member, answer] { impl->once_[{path, member}].push_back(answer); });
}

void FakeBluez::ClearScripts() {
    impl_->Run([impl = impl_.get()] {
        impl->standing_.clear();
        impl->once_.clear();
    });
}

void FakeBluez::RemoveGattObject(const std::string& path) {
    Check(impl_->Run([impl = impl_.get(), path] { return impl->RemoveGattObject(path); }), "RemoveGattObject", path);
}

void FakeBluez::ObserveWrites(WriteObserver observer) {
    // Later writes call the new observer; it runs on the fake's thread.
    impl_->Run([impl = impl_.get(), observer = std::move(observer)] { impl->observer_ = observer; });
}

std::string FakeBluez::OtherClientCall(const std::string& path, const std::string& interface,
                                       const std::string& member) {
    // The promise is shared with the reply handler, which may run after this function has stopped
    // waiting.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = answer->get_future();
    const bool sent = impl_->Run([impl = impl_.get(), path, interface, member, answer] {
        sd_bus_message* call = nullptr;
        if (!impl->OtherJoin() || sd_bus_message_new_method_call(impl->other_.bus, &call, kServiceName, path.c_str(),
                                                                 interface.c_str(), member.c_str()) < 0) {
            return false;
        }
        return impl->OtherSend(call, [answer](sd_bus_message* reply) {
            const sd_bus_error* error = sd_bus_message_get_error(reply);
            // A successful reply gives empty text; an error reply gives the error's name.
            answer->set_value(error && error->name ? error->name : "");
        });
    });
    if (!sent) {
        ADD_FAILURE() << "FakeBluez::OtherClientCall: could not send " << member << " to " << path;
        return "not sent";
    }
    if (answered.wait_for(kRunBound) != std::future_status::ready) {
        ADD_FAILURE() << "FakeBluez::OtherClientCall: " << member << " to " << path << " was not answered";
        return "not answered";
    }
    return answered.get();
}

void FakeBluez::OtherClientLeaves() {
    auto left = std::make_shared<std::promise<void>>();
    auto seen = left->get_future();
    const bool joined = impl_->Run([impl = impl_.get(), left] {
        auto& other = impl->other_;
        if (!other.bus) return false;
        // A stop waiting on the last request gets the count now, because leaving drops that
        // request.
        if (other.stopped) other.stopped->set_value(other.written);
        // Registered before leaving, so EndSessionsOf can fulfil it when the bus reports the name
        // gone.
        impl->leaving_[other.name] = left;
        impl->OtherLeave();
        return true;
    });
    // Waits until the fake has handled NameOwnerChanged, so the client's sessions are ended before
    // the test goes on.
    if (joined && seen.wait_for(kRunBound) != std::future_status::ready) {
        ADD_FAILURE() << "FakeBluez::OtherClientLeaves: the bus did not tell the fake that the client left";
    }
}

void FakeBluez::StartOtherClientWrites(const std::string& characteristic, std::chrono::milliseconds hold,
                                       std::chrono::milliseconds gap, size_t refusalsHeld) {
    Check(impl_->Run([impl = impl_.get(), characteristic, hold, gap, refusalsHeld] {
        if (!impl->Find<Impl::Characteristic>(characteristic) || !impl->OtherJoin()) return false;
        auto& other = impl->other_;
        other.writing = characteristic;
        other.hold = hold;
        other.gap = gap;
        other.refusalsHeld = refusalsHeld;
        other.written = 0;
        // A new stream number makes the replies and timers of any earlier stream end their chain.
        impl->OtherWrite(++other.stream);
        return true;
    }), "StartOtherClientWrites", characteristic);
}

size_t FakeBluez::StopOtherClientWrites() {
    auto stopped = std::make_shared<std::promise<size_t>>();
    auto written = stopped->get_future();
    impl_->Run([impl = impl_.get(), stopped] {
        auto& other = impl->other_;
        other.writing.clear();
        ++other.stream;
        // With a request still awaiting its reply, the count is given when that reply arrives, so
        // it includes that write.
        if (other.awaiting) {
            other.stopped = stopped;
        } else {
            stopped->set_value(other.written);
        }
    });
    if (written.wait_for(kRunBound) != std::future_status::ready) {
        ADD_FAILURE() << "FakeBluez::StopOtherClientWrites: its last request was not answered";
        return 0;
    }
    return written.get();
}

void FakeBluez::AnswerStopNotifyFirst(bool first) {
    impl_->Run([impl = impl_.get(), first] { impl->stopAnsweredFirst_ = first; });
}

void FakeBluez::HoldCommandWrites(bool hold) {
    impl_->Run([impl = impl_.get(), hold] {
        impl->holdCommands_ = hold;
        // Turning holding off also releases every parked command write, oldest first.
        if (!hold) impl->ReleaseParked(SIZE_MAX);
    });
}

size_t FakeBluez::ReleaseCommandWrites(size_t count) {
    return impl_->Run([impl = impl_.get(), count] { return impl->ReleaseParked(count); });
}

size_t FakeBluez::HeldCommandWrites() const {
    std::lock_guard<std::mutex> lock(impl_->stateMutex_);
    return impl_->parkedNow_;
}

void FakeBluez::HoldRequestWrites(bool hold) {
    impl_->Run([impl = impl_.get(), hold] {
        impl->holdRequests_ = hold;
        // Turning holding off answers every held request and frees its characteristic.
        if (!hold) impl->ReleaseRequests(SIZE_MAX);
    });
}

size_t FakeBluez::ReleaseRequestWrites(size_t count) {
    return impl_->Run([impl = impl_.get(), count] { return impl->ReleaseRequests(count); });
}

size_t FakeBluez::HeldRequestWrites() const {
    std::lock_guard<std::mutex> lock(impl_->stateMutex_);
    return impl_->heldRequestsNow_;
}

bool FakeBluez::WaitForHeldRequestWrites(size_t count, std::chrono::milliseconds within) const {
    std::unique_lock<std::mutex> lock(impl_->stateMutex_);
    // Waits for at least count, unlike the exact wait for sessions.
    return impl_->stateChanged_.wait_for(lock, within, [&] { return impl_->heldRequestsNow_ >= count; });
}

size_t FakeBluez::InProgressRefusals() const {
    std::lock_guard<std::mutex> lock(impl_->stateMutex_);
    return impl_->inProgressRefusals_;
}

size_t FakeBluez::MaxHeldCommandWrites() const {
    std::lock_guard<std::mutex> lock(impl_->stateMutex_);
    return impl_->parkedMax_;
}

bool FakeBluez::WaitForHeldCommandWrites(size_t count, std::chrono::milliseconds within) const {
    std::unique_lock<std::mutex> lock(impl_->stateMutex_);
    return impl_->stateChanged_.wait_for(lock, within, [&] { return impl_->parkedNow_ >= count; });
}

std::vector<FakeBluez::Call> FakeBluez::Calls() const {
    std::lock_guard<std::mutex> lock(impl_->stateMutex_);
    return impl_->calls_;
}

std::vector<FakeBluez::Call> FakeBluez::CallsOf(const std::string& member) const {
    std::vector<Call> calls = Calls();
    // Filters a copy, so the lock is held only while copying.
    std::erase_if(calls, [&](const Call& call) { return call.member != member; });
    return calls;
}

size_t FakeBluez::CountCalls(const std::string& member) const { return CallsOf(member).size(); }

bool FakeBluez::WaitForCalls(const std::string& member, size_t count, std::chrono::milliseconds within) const {
    std::unique_lock<std::mutex> lock(impl_->stateMutex_);
    return impl_->stateChanged_.wait_for(lock, within, [&] {
        // Counts all recorded calls of the member, including those before the wait began.
        return static_cast<size_t>(std::count_if(impl_->calls_.begin(), impl_->calls_.end(),
                                                 [&](const Call& call) { return call.member == member; })) >= count;
    });
}

void FakeBluez::ClearCalls() {
    std::lock_guard<std::mutex> lock(impl_->stateMutex_);
    // Only the record is cleared; later waits count from what remains.
    impl_->calls_.clear();
}

}  // namespace qvtest
