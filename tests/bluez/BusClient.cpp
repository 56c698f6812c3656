/*
 * Wraps an sd-bus connection to a private bus address so a test can talk to org.bluez. The
 * constructor registers one match for every signal. Signals, and replies to asynchronous Sends,
 * become text lines in events_ only while sd_bus_process runs, which happens in Drain as called by
 * WaitFor, Sync and TakeEvents. Call, Get and ManagedObjects build their message through NewCall
 * and block for the reply up to a bound. Pending entries sit in a std::list, so the pointer handed
 * to sd-bus stays valid as more are added.
 */
#include "bluez/BusClient.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "support/BusValueText.h"

namespace qvtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBluez = "org.bluez";
constexpr auto kSyncBound = std::chrono::seconds(5);

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Rounds up to whole microseconds and never returns less than 1: 1500 ns gives 2, while zero or a
// negative duration gives 1, so a used-up deadline never reaches sd-bus as 0.
uint64_t Usec(Clock::duration d) {
    return static_cast<uint64_t>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::microseconds>(d).count()));
}

// A null path gives an empty string; "/org/bluez/hci0" gives "hci0", and "/" stays "/".
std::string Short(const char* path) {
    const std::string text = path ? path : "";
    const std::string prefix = "/org/bluez/";
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// Returns null if the message can't be created or the Args callback fails; in the second case the
// unique_ptr releases the half-built message.
MessagePtr NewCall(sd_bus* bus, const std::string& path, const char* interface, const char* member,
                   const BusClient::Args& args) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus, &m, kBluez, path.c_str(), interface, member) < 0) return nullptr;
    MessagePtr call(m);
    if (args && args(m) < 0) return nullptr;
    return call;
}

// Reads a{sa{sv}}: interface -> property -> signature of the value in its variant.
void ReadInterfaces(sd_bus_message* m, std::map<std::string, std::map<std::string, std::string>>& interfaces) {
    sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
    while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
        const char* interface = nullptr;
        sd_bus_message_read(m, "s", &interface);
        auto& properties = interfaces[interface];
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            char type = 0;
            const char* contents = nullptr;
            sd_bus_message_read(m, "s", &name);
            sd_bus_message_peek_type(m, &type, &contents);
            // Only the signature inside the variant is kept, such as "b" for a boolean; the value
            // itself is skipped.
            properties[name] = contents ? contents : "";
            sd_bus_message_skip(m, "v");
            sd_bus_message_exit_container(m);
        }
        // The first exit leaves the {sv} array and the second leaves the interface's dict entry.
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
}

}  // namespace

// Each step runs only while r stays non-negative. On any failure the bus is closed and bus_ stays
// null, so Ok() returns false.
BusClient::BusClient(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    // The match takes every signal from every sender and passes this as userdata; Handle picks out
    // the ones it knows.
    if (r >= 0) r = sd_bus_add_match(bus, nullptr, "type='signal'", OnSignal, this);
    if (r < 0) {
        sd_bus_flush_close_unref(bus);
        return;
    }
    bus_ = bus;
}

BusClient::~BusClient() {
    if (bus_) sd_bus_flush_close_unref(bus_);
}

BusClient::Result BusClient::Call(const std::string& path, const char* interface, const char* member,
                                  std::chrono::milliseconds timeout, const Args& args) {
    MessagePtr call = NewCall(bus_, path, interface, member, args);
    // The call is not sent, and the failure looks like -EINVAL with empty strings.
    if (!call) return {-EINVAL, {}, {}, {}};
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    Result result;
    result.r = sd_bus_call(bus_, call.get(), Usec(timeout), &error, &reply);
    if (error.name) result.error = error.name;
    if (error.message) result.message = error.message;
    if (reply) result.text = ReadValueText(reply);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result;
}

void BusClient::Send(const std::string& path, const char* interface, const char* member, const std::string& tag,
                     const Args& args) {
    MessagePtr call = NewCall(bus_, path, interface, member, args);
    // The entry is added even when sending fails, so its tag outlives any reply that could arrive.
    Pending& pending = pending_.emplace_back(Pending{this, tag});
    // With a null slot the pending call is bound to the bus; its reply reaches OnReply with this
    // entry's address.
    if (!call || sd_bus_call_async(bus_, nullptr, call.get(), OnReply, &pending, 0) < 0) {
        events_.push_back("error " + tag + " not sent");
    }
}

BusClient::Result BusClient::Get(const std::string& path, const char* interface, const char* property) {
    return Call(path, "org.freedesktop.DBus.Properties", "Get", kSyncBound,
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, property); });
}

BusClient::Objects BusClient::ManagedObjects() {
    Objects objects;
    MessagePtr call = NewCall(bus_, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", {});
    sd_bus_message* reply = nullptr;
    // A failed call yields an empty map, the same as a bus with no objects.
    if (!call || sd_bus_call(bus_, call.get(), Usec(kSyncBound), nullptr, &reply) < 0) return objects;
    MessagePtr owned(reply);
    sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
    while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
        const char* path = nullptr;
        sd_bus_message_read(reply, "o", &path);
        // Objects are keyed by their full path, not the shortened one.
        ReadInterfaces(reply, objects[path]);
        sd_bus_message_exit_container(reply);
    }
    return objects;
}

// Also matches lines that arrived before this call and were not taken. For example, with 100 ms
// and no match after 40 ms, it waits at most 60 ms more.
bool BusClient::WaitFor(const std::string& event, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    for (;;) {
        Drain();
        if (std::any_of(events_.begin(), events_.end(), [&](const std::string& e) { return e.starts_with(event); })) {
            return true;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        sd_bus_wait(bus_, Usec(left));
    }
}

bool BusClient::Sync() {
    // sd_bus_call queues the other messages that arrive before the reply, and Drain then
    // dispatches them.
    const Result ping = Call("/", "org.freedesktop.DBus.Peer", "Ping", kSyncBound);
    Drain();
    return ping.r >= 0;
}

std::vector<std::string> BusClient::TakeEvents() {
    Drain();
    std::vector<std::string> events;
    events.swap(events_);
    return events;
}

void BusClient::Drain() {
    // sd_bus_process returns a positive value while it handled something; the loop ends at 0 or at
    // an error.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
}

int BusClient::OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    static_cast<BusClient*>(userdata)->Handle(m);
    return 0;
}

// An error reply becomes "error <tag> <name>: <message>", and any other reply becomes "reply
// <tag>" without its contents.
int BusClient::OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    const sd_bus_error* error = sd_bus_message_get_error(m);
    pending->client->events_.push_back(error ? "error " + pending->tag + " " + error->name + ": " +
                                                   (error->message ? error->message : "")
                                             : "reply " + pending->tag);
    return 0;
}

void BusClient::Handle(sd_bus_message* m) {
    const std::string path = Short(sd_bus_message_get_path(m));
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged")) {
        // Skips the interface name. ReadDictText then reads the changed properties' a{sv}, and the
        // invalidated names follow as as.
        sd_bus_message_skip(m, "s");
        for (const auto& [name, value] : ReadDictText(m)) events_.push_back(path + " " + name + "=" + value);
        char** invalidated = nullptr;
        // read_strv allocates the array and each string, and the loop frees both.
        if (sd_bus_message_read_strv(m, &invalidated) < 0) return;
        for (char** name = invalidated; name && *name; ++name) {
            events_.push_back(path + " " + *name + " invalidated");
            free(*name);
        }
        free(invalidated);
        return;
    }
    const char* object = nullptr;
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded") &&
        sd_bus_message_read(m, "o", &object) >= 0) {
        events_.push_back("added " + Short(object));
        // Cleared so that only the latest InterfacesAdded for this object is kept.
        auto& interfaces = added_[object];
        interfaces.clear();
        ReadInterfaces(m, interfaces);
    }
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved") &&
        sd_bus_message_read(m, "o", &object) >= 0) {
        events_.push_back("removed " + Short(object));
    }
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged") &&
        sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && std::string(name) == kBluez) {
        events_.push_back(std::string(kBluez) + (*after ? " owned" : " gone"));
    }
}

}  // namespace qvtest
