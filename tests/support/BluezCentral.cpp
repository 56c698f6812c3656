#include "support/BluezCentral.h"

#include <cstdlib>

#include "support/Bluezoo.h"

namespace qvtest {
namespace {

constexpr const char* kService = "org.bluez";
constexpr auto kCallTimeout = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

int ReadBytes(sd_bus_message* message, std::vector<uint8_t>& out) {
    const void* data = nullptr;
    size_t size = 0;
    const int r = sd_bus_message_read_array(message, 'y', &data, &size);
    if (r >= 0) out.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return r;
}

// In a{sa{sv}} (the interfaces of one object): whether it has the interface with this UUID.
int MatchInterfaces(sd_bus_message* m, const std::string& interface, const std::string& uuid, bool& found) {
    int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
        const char* name = nullptr;
        r = sd_bus_message_read(m, "s", &name);
        if (r >= 0 && name != interface) r = sd_bus_message_skip(m, "a{sv}");
        else if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
        while (r >= 0 && name == interface && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            const char* value = nullptr;
            r = sd_bus_message_read(m, "s", &key);
            if (r >= 0 && std::string(key) == "UUID") {
                r = sd_bus_message_read(m, "v", "s", &value);
                if (r >= 0) found = found || BluezUuid(value) == uuid;
            } else if (r >= 0) {
                r = sd_bus_message_skip(m, "v");
            }
            if (r >= 0) r = sd_bus_message_exit_container(m);
        }
        if (r >= 0 && name == interface) r = sd_bus_message_exit_container(m);
        if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

}  // namespace

BluezCentral::BluezCentral(const std::string& busAddress) {
    bus_ = ConnectBus(busAddress, error_);
    if (!bus_) return;
    sd_bus_set_method_call_timeout(bus_.get(), std::chrono::microseconds(kCallTimeout).count());
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_match(bus_.get(), &slot,
                                   "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
                                   "member='PropertiesChanged'",
                                   OnPropertiesChanged, this);
    match_.reset(slot);
    if (r >= 0) {
        // Every other signal of the service wakes the waits too.
        sd_bus_add_match(bus_.get(), nullptr, "type='signal',sender='org.bluez'",
                         [](sd_bus_message*, void*, sd_bus_error*) { return 0; }, nullptr);
        return;
    }
    error_ = std::string("adding the signal match failed: ") + std::strerror(-r);
    bus_.reset();
}

std::string BluezCentral::Call(const std::string& path, const std::string& interface, const std::string& method) {
    BusError error;
    sd_bus_message* reply = nullptr;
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
    if (r >= 0 && type.empty()) r = sd_bus_message_append(raw, "a{sv}", 0);
    if (r >= 0 && !type.empty()) r = sd_bus_message_append(raw, "a{sv}", 1, "type", "s", type.c_str());
    BusError error;
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(bus_.get(), raw, 0, error.get(), &reply);
    MessagePtr owned(reply);
    return r >= 0 ? "" : error.Text(r);
}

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
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
    while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        bool found = false;
        r = sd_bus_message_read(reply, "o", &path);
        if (r >= 0) r = MatchInterfaces(reply, interface, BluezUuid(uuid), found);
        if (r >= 0 && found && std::string(path).rfind(prefix + "/", 0) == 0) return path;
        if (r >= 0) r = sd_bus_message_exit_container(reply);
    }
    return {};
}

bool BluezCentral::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (!condition()) {
        int r = 0;
        while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
        }
        if (r < 0) return false;
        if (condition()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        sd_bus_wait(bus_.get(), static_cast<uint64_t>(left));
    }
    return true;
}

bool BluezCentral::WaitForObject(const std::string& device, std::chrono::milliseconds deadline) {
    return WaitUntil([&] { return GetString(device, "org.bluez.Device1", "Address").has_value(); }, deadline);
}

bool BluezCentral::WaitForBool(const std::string& path, const std::string& interface, const std::string& property,
                               bool value, std::chrono::milliseconds deadline) {
    return WaitUntil([&] { return GetBool(path, interface, property) == value; }, deadline);
}

std::vector<BluezCentral::Bytes> BluezCentral::Values(const std::string& characteristic) const {
    std::vector<Bytes> out;
    for (const auto& [path, value] : values_) {
        if (path == characteristic) out.push_back(value);
    }
    return out;
}

int BluezCentral::OnPropertiesChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto& central = *static_cast<BluezCentral*>(userdata);
    const char* interface = nullptr;
    int r = sd_bus_message_read(signal, "s", &interface);
    if (r < 0 || std::string(interface) != "org.bluez.GattCharacteristic1") return 0;
    r = sd_bus_message_enter_container(signal, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(signal, 'e', "sv")) > 0) {
        const char* name = nullptr;
        r = sd_bus_message_read(signal, "s", &name);
        if (r >= 0 && std::string(name) == "Value") {
            Bytes value;
            r = sd_bus_message_enter_container(signal, 'v', "ay");
            if (r >= 0) r = ReadBytes(signal, value);
            if (r >= 0) r = sd_bus_message_exit_container(signal);
            if (r >= 0) central.values_.emplace_back(sd_bus_message_get_path(signal), std::move(value));
        } else if (r >= 0) {
            r = sd_bus_message_skip(signal, "v");
        }
        if (r >= 0) r = sd_bus_message_exit_container(signal);
    }
    return 0;
}

}  // namespace qvtest
