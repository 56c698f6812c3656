/*
 * Acts as a test's own BlueZ client over sd-bus. Call, WriteValue and the typed getters built on
 * Get make one synchronous request each, and Find walks GetManagedObjects for an object by path
 * prefix, interface and UUID. The constructor adds a PropertiesChanged match whose callback,
 * OnPropertiesChanged, appends boolean changes to changes_ and characteristic values to values_.
 * Those callbacks are dispatched when WaitUntil drives sd_bus_process, so Values and Changes
 * report what arrived during earlier waits. Hold chains discovery, Connect, the wait for
 * ServicesResolved, Find and one holding action, recording held_, holding_ and acquired_ for
 * Release to undo.
 */
#include "support/BluezCentral.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/Bluezoo.h"

namespace qvtest {
namespace {

// Destination name for every call and property read made here.
constexpr const char* kService = "org.bluez";
// Applied to the bus in the constructor as the default method-call timeout, so one unanswered call
// blocks for at most 10 s.
constexpr auto kCallTimeout = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// Passes the sd-bus result back so callers can chain on r >= 0; out is assigned only when the read
// did not fail, and is left unchanged otherwise.
int ReadBytes(sd_bus_message* message, std::vector<uint8_t>& out) {
    const void* data = nullptr;
    size_t size = 0;
    const int r = sd_bus_message_read_array(message, 'y', &data, &size);
    if (r >= 0) out.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return r;
}

// In a{sa{sv}} (the interfaces of one object): whether it has the interface with this UUID.
int MatchInterfaces(sd_bus_message* m, const std::string& interface, const std::string& uuid, bool& found) {
    // Each dict entry is entered, read and exited in turn; the inner loop ends when entering
    // returns 0 (no more entries) or a negative error.
    int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
        const char* name = nullptr;
        r = sd_bus_message_read(m, "s", &name);
        // Comparing the const char* to a std::string compares text; the property dict of any other
        // interface is skipped whole.
        if (r >= 0 && name != interface) r = sd_bus_message_skip(m, "a{sv}");
        else if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
        // Only the wanted interface's properties are walked; its non-UUID entries are skipped as
        // variants.
        while (r >= 0 && name == interface && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            const char* value = nullptr;
            r = sd_bus_message_read(m, "s", &key);
            if (r >= 0 && std::string(key) == "UUID") {
                r = sd_bus_message_read(m, "v", "s", &value);
                // found is only ever set, never cleared, so a later non-matching UUID cannot undo
                // a match; the caller passes uuid already through BluezUuid, so both sides are
                // compared in the same form.
                if (r >= 0) found = found || BluezUuid(value) == uuid;
            } else if (r >= 0) {
                r = sd_bus_message_skip(m, "v");
            }
            if (r >= 0) r = sd_bus_message_exit_container(m);
        }
        // The a{sv} was entered only for the wanted interface, so it is exited only then; the next
        // line exits the dict entry itself.
        if (r >= 0 && name == interface) r = sd_bus_message_exit_container(m);
        if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    // A loop that ended with r == 0 still leaves the outer array open, which is closed here.
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

}  // namespace

// On a failed connection ConnectBus fills error_ and bus_ stays null, which Ok() reports.
BluezCentral::BluezCentral(const std::string& busAddress) {
    bus_ = ConnectBus(busAddress, error_);
    if (!bus_) return;
    // The conversion turns 10 s into 10,000,000 µs, the unit sd-bus expects.
    sd_bus_set_method_call_timeout(bus_.get(), std::chrono::microseconds(kCallTimeout).count());
    sd_bus_slot* slot = nullptr;
    // The slot is handed to match_ before r is checked, so whatever sd-bus returned is owned on
    // both paths.
    const int r = sd_bus_add_match(bus_.get(), &slot,
                                   "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
                                   "member='PropertiesChanged'",
                                   OnPropertiesChanged, this);
    match_.reset(slot);
    // The second match passes no slot pointer, so sd-bus ties it to the bus's lifetime; its
    // callback does nothing and exists only so that delivery happens.
    if (r >= 0) {
        // Every other signal of the service wakes the waits too.
        sd_bus_add_match(bus_.get(), nullptr, "type='signal',sender='org.bluez'",
                         [](sd_bus_message*, void*, sd_bus_error*) { return 0; }, nullptr);
        return;
    }
    // Resetting bus_ makes Ok() false, so a half-set-up central is never used.
    error_ = std::string("adding the signal match failed: ") + std::strerror(-r);
    bus_.reset();
}

BluezCentral::~BluezCentral() {
    // Covers a socket from AcquireNotify that Release never closed.
    if (acquired_ >= 0) close(acquired_);
}

// Returns "" at once when the device already answers its Address property, without scanning.
std::string BluezCentral::Discover(const std::string& device) {
    if (GetString(device, "org.bluez.Device1", "Address")) return {};
    // The adapter is the path up to the last '/', e.g. "/org/bluez/hci0/dev_AA_BB" gives
    // "/org/bluez/hci0"; a path with no '/' gives npos and keeps the whole string.
    const std::string adapter = device.substr(0, device.rfind('/'));
    std::string failure = Call(adapter, "org.bluez.Adapter1", "StartDiscovery");
    if (!failure.empty()) return "StartDiscovery: " + failure;
    const bool found = WaitForObject(device);
    // Discovery is stopped whether or not the device appeared, and StopDiscovery's own result is
    // ignored.
    Call(adapter, "org.bluez.Adapter1", "StopDiscovery");
    return found ? "" : device + " was not found";
}

std::string BluezCentral::Hold(const std::string& device, const std::string& characteristicUuid, Holding holding) {
    // Each step runs only if the previous one left failure empty, so the first error is the one
    // returned.
    std::string failure = Discover(device);
    if (failure.empty()) failure = Call(device, "org.bluez.Device1", "Connect");
    if (!failure.empty()) return failure;
    // Connect answers at once on a link that is up already; its services may come later.
    if (!WaitForBool(device, "org.bluez.Device1", "ServicesResolved", true)) return "the services were not resolved";
    // Passing the device path as prefix limits the search to characteristics under that device.
    const std::string characteristic = Find(device, "org.bluez.GattCharacteristic1", characteristicUuid);
    if (characteristic.empty()) return "no characteristic " + characteristicUuid + " under " + device;
    switch (holding) {
    case Holding::StartNotify:
        failure = Call(characteristic, "org.bluez.GattCharacteristic1", "StartNotify");
        break;
    case Holding::AcquireNotify:
        failure = AcquireNotify(characteristic);
        break;
    case Holding::Writes:
        // The type "request" makes it a write with response, so Hold returns only after the
        // peripheral answered.
        failure = WriteValue(characteristic, {'F', 'O', 'R', 'E', 'I', 'G', 'N', '\n'}, "request");
        break;
    case Holding::Silent:
        break;
    }
    // held_ and holding_ change only after every step succeeded; a Silent hold still records the
    // characteristic.
    if (!failure.empty()) return failure;
    held_ = characteristic;
    holding_ = holding;
    return {};
}

std::string BluezCentral::AcquireNotify(const std::string& characteristic) {
    BusError error;
    sd_bus_message* reply = nullptr;
    // The options dict is sent empty.
    int r = sd_bus_call_method(bus_.get(), kService, characteristic.c_str(), "org.bluez.GattCharacteristic1",
                               "AcquireNotify", error.get(), &reply, "a{sv}", 0);
    // The reply is owned before r is checked, so it is freed on every return path.
    MessagePtr owned(reply);
    if (r < 0) return error.Text(r);
    int fd = -1;
    uint16_t mtu = 0;
    // 'h' yields a descriptor that stays owned by the reply; the MTU is read only to consume the
    // reply's layout.
    r = sd_bus_message_read(reply, "hq", &fd, &mtu);
    if (r < 0) return std::string("the reply to AcquireNotify is not (fd, mtu): ") + std::strerror(-r);
    // The message owns its descriptor.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return std::string("dup failed: ") + std::strerror(errno);
    // A socket from an earlier AcquireNotify is closed before being replaced.
    if (acquired_ >= 0) close(acquired_);
    acquired_ = own;
    return {};
}

std::optional<BluezCentral::Bytes> BluezCentral::ReadAcquired(std::chrono::milliseconds deadline) {
    if (acquired_ < 0) return std::nullopt;
    pollfd p{acquired_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both give nullopt; the deadline is narrowed to int
    // milliseconds.
    if (poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
    // At most 512 bytes are taken from one recv; the vector is then shrunk to the count received.
    Bytes value(512);
    const ssize_t n = recv(acquired_, value.data(), value.size(), MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    value.resize(static_cast<size_t>(n));
    return value;
}

std::string BluezCentral::Release() {
    std::string failure;
    // Only a StartNotify hold needs a call back to the service; the socket of AcquireNotify is
    // ended just by closing it.
    if (holding_ == Holding::StartNotify && !held_.empty()) {
        failure = Call(held_, "org.bluez.GattCharacteristic1", "StopNotify");
    }
    if (acquired_ >= 0) {
        close(acquired_);
        acquired_ = -1;
    }
    // State goes back to that of no hold even when StopNotify failed; its error text is still
    // returned.
    held_.clear();
    holding_ = Holding::Silent;
    return failure;
}

std::string BluezCentral::Call(const std::string& path, const std::string& interface, const std::string& method) {
    BusError error;
    sd_bus_message* reply = nullptr;
    // The empty signature sends no arguments; the reply body is discarded.
    const int r = sd_bus_call_method(bus_.get(), kService, path.c_str(), interface.c_str(), method.c_str(),
                                     error.get(), &reply, "");
    MessagePtr owned(reply);
    return r >= 0 ? "" : error.Text(r);
}

std::string BluezCentral::WriteValue(const std::string& characteristic, const Bytes& bytes, const std::string& type) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, kService, characteristic.c_str(),
                                           "org.bluez.GattCharacteristic1", "WriteValue");
    MessagePtr call(raw);
    if (r >= 0) r = sd_bus_message_append_array(raw, 'y', bytes.data(), bytes.size());
    // The options dict holds either no entries or one "type" entry with a string variant.
    if (r >= 0 && type.empty()) r = sd_bus_message_append(raw, "a{sv}", 0);
    if (r >= 0 && !type.empty()) r = sd_bus_message_append(raw, "a{sv}", 1, "type", "s", type.c_str());
    BusError error;
    sd_bus_message* reply = nullptr;
    // A timeout of 0 makes sd_bus_call use the bus default set in the constructor.
    if (r >= 0) r = sd_bus_call(bus_.get(), raw, 0, error.get(), &reply);
    MessagePtr owned(reply);
    return r >= 0 ? "" : error.Text(r);
}

// Returns the reply positioned at the value of the given D-Bus type; any failure yields nullptr
// and its error text is dropped.
MessagePtr BluezCentral::Get(const std::string& path, const std::string& interface, const std::string& property,
                             const char* type) {
    BusError error;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_get_property(bus_.get(), kService, path.c_str(), interface.c_str(), property.c_str(),
                                      error.get(), &reply, type);
    MessagePtr owned(reply);
    return r >= 0 ? std::move(owned) : nullptr;
}

std::optional<bool> BluezCentral::GetBool(const std::string& path, const std::string& interface,
                                          const std::string& property) {
    MessagePtr reply = Get(path, interface, property, "b");
    int value = 0;
    // sd-bus reads a 'b' into an int, which is then turned into bool.
    if (!reply || sd_bus_message_read(reply.get(), "b", &value) < 0) return std::nullopt;
    return value != 0;
}

std::optional<uint16_t> BluezCentral::GetUint16(const std::string& path, const std::string& interface,
                                                const std::string& property) {
    MessagePtr reply = Get(path, interface, property, "q");
    uint16_t value = 0;
    if (!reply || sd_bus_message_read(reply.get(), "q", &value) < 0) return std::nullopt;
    return value;
}

std::optional<std::string> BluezCentral::GetString(const std::string& path, const std::string& interface,
                                                   const std::string& property) {
    MessagePtr reply = Get(path, interface, property, "s");
    const char* value = nullptr;
    if (!reply || sd_bus_message_read(reply.get(), "s", &value) < 0) return std::nullopt;
    return std::string(value);
}

std::optional<std::vector<std::string>> BluezCentral::GetStrings(const std::string& path,
                                                                 const std::string& interface,
                                                                 const std::string& property) {
    MessagePtr reply = Get(path, interface, property, "as");
    char** strings = nullptr;
    // sd_bus_message_read_strv hands over ownership, so each string and the array are freed after
    // copying; a null array yields an empty vector.
    if (!reply || sd_bus_message_read_strv(reply.get(), &strings) < 0) return std::nullopt;
    std::vector<std::string> out;
    for (char** s = strings; s && *s; ++s) {
        out.emplace_back(*s);
        free(*s);
    }
    free(strings);
    return out;
}

std::optional<std::map<uint16_t, BluezCentral::Bytes>> BluezCentral::GetManufacturerData(const std::string& device) {
    MessagePtr reply = Get(device, "org.bluez.Device1", "ManufacturerData", "a{qv}");
    if (!reply) return std::nullopt;
    sd_bus_message* m = reply.get();
    std::map<uint16_t, Bytes> out;
    int r = sd_bus_message_enter_container(m, 'a', "{qv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "qv")) > 0) {
        uint16_t company = 0;
        r = sd_bus_message_read(m, "q", &company);
        if (r >= 0) r = sd_bus_message_enter_container(m, 'v', "ay");
        // out[company] creates the entry before reading; a failure discards the whole map, and a
        // repeated company id keeps the later bytes.
        if (r >= 0) r = ReadBytes(m, out[company]);
        if (r >= 0) r = sd_bus_message_exit_container(m);
        if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r < 0) return std::nullopt;
    return out;
}

std::string BluezCentral::Find(const std::string& prefix, const std::string& interface, const std::string& uuid) {
    BusError error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_.get(), kService, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                               error.get(), &reply, "");
    MessagePtr owned(reply);
    // The reply is a{oa{sa{sv}}}: object path mapped to its interfaces and their properties.
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
    while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        bool found = false;
        r = sd_bus_message_read(reply, "o", &path);
        if (r >= 0) r = MatchInterfaces(reply, interface, BluezUuid(uuid), found);
        // Matching prefix + "/" at position 0 requires the object to lie strictly below prefix:
        // ".../dev_X/service0/char1" matches prefix ".../dev_X", but ".../dev_XY/..." does not.
        if (r >= 0 && found && std::string(path).rfind(prefix + "/", 0) == 0) return path;
        if (r >= 0) r = sd_bus_message_exit_container(reply);
    }
    // An empty result covers both no match and a failed call or parse.
    return {};
}

bool BluezCentral::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    // The condition is checked before any processing, so a condition already true returns at once.
    while (!condition()) {
        int r = 0;
        // sd_bus_process returns > 0 while it handled something, so this drains every queued
        // message, dispatching OnPropertiesChanged, before the condition is checked again.
        while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
        }
        if (r < 0) return false;
        if (condition()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        // The wait is bounded by the microseconds left; its result is ignored because the loop
        // re-checks the deadline.
        sd_bus_wait(bus_.get(), static_cast<uint64_t>(left));
    }
    return true;
}

bool BluezCentral::WaitForObject(const std::string& device, std::chrono::milliseconds deadline) {
    // A device counts as listed once its Device1.Address can be read.
    return WaitUntil([&] { return GetString(device, "org.bluez.Device1", "Address").has_value(); }, deadline);
}

bool BluezCentral::WaitForBool(const std::string& path, const std::string& interface, const std::string& property,
                               bool value, std::chrono::milliseconds deadline) {
    // An unreadable property yields nullopt, which never equals value, so the wait continues.
    return WaitUntil([&] { return GetBool(path, interface, property) == value; }, deadline);
}

// Entries for the characteristic are kept in the order their signals were handled.
std::vector<BluezCentral::Bytes> BluezCentral::Values(const std::string& characteristic) const {
    std::vector<Bytes> out;
    for (const auto& [path, value] : values_) {
        if (path == characteristic) out.push_back(value);
    }
    return out;
}

std::vector<bool> BluezCentral::Changes(const std::string& path, const std::string& property) const {
    std::vector<bool> out;
    for (const auto& change : changes_) {
        if (change.path == path && change.property == property) out.push_back(change.value);
    }
    return out;
}

// Always returns 0; a parse error only ends the walk, and entries recorded before it stay.
int BluezCentral::OnPropertiesChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto& central = *static_cast<BluezCentral*>(userdata);
    const char* interface = nullptr;
    int r = sd_bus_message_read(signal, "s", &interface);
    if (r < 0) return 0;
    const std::string iface = interface;
    // Signals for other interfaces are ignored.
    if (iface != "org.bluez.GattCharacteristic1" && iface != "org.bluez.Device1") return 0;
    // The path recorded is that of the object that sent the signal.
    const char* path = sd_bus_message_get_path(signal);
    r = sd_bus_message_enter_container(signal, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(signal, 'e', "sv")) > 0) {
        const char* name = nullptr;
        const char* type = nullptr;
        r = sd_bus_message_read(signal, "s", &name);
        // Peeking at the variant gives its contents signature, so any boolean property is recorded
        // whatever its name.
        if (r >= 0) r = sd_bus_message_peek_type(signal, nullptr, &type);
        if (r >= 0 && type && std::string(type) == "b") {
            int value = 0;
            r = sd_bus_message_read(signal, "v", "b", &value);
            if (r >= 0) central.changes_.push_back({path, name, value != 0});
        } else if (r >= 0 && std::string(name) == "Value") {
            Bytes value;
            r = sd_bus_message_enter_container(signal, 'v', "ay");
            if (r >= 0) r = ReadBytes(signal, value);
            if (r >= 0) r = sd_bus_message_exit_container(signal);
            if (r >= 0) central.values_.emplace_back(path, std::move(value));
        } else if (r >= 0) {
            r = sd_bus_message_skip(signal, "v");
        }
        if (r >= 0) r = sd_bus_message_exit_container(signal);
    }
    return 0;
}

}  // namespace qvtest
