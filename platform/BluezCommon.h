#pragma once
// What the BlueZ radio's and the bus's files share: BlueZ's names, the mapping of its errors
// to the platform's, object paths, and the clock. Internal to the radio.

#include <systemd/sd-bus.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/BluezMessage.h"
#include "platform/CBPeripheral.h"

namespace bluez {

constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kLeBearer = "org.bluez.Bearer.LE1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// The platform's error codes where BlueZ's errors have one.
constexpr int kErrorUnknown = 0;
constexpr int kErrorNotPoweredOn = 4;
constexpr int kErrorTimedOut = 6;
constexpr int kErrorDisconnected = 7;
constexpr int kErrorConnectionFailed = 10;

// Made when needed: the bus thread may still report a loss while the process exits, after
// objects of static duration are gone.
inline NSError NotPoweredOn() { return NSError{kErrorNotPoweredOn, "Bluetooth is not powered on."}; }
inline NSError LinkLost() { return NSError{kErrorDisconnected, "The specified device has disconnected from us."}; }

inline bool TimedOut(const sd_bus_error* error) {
    return sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY) || sd_bus_error_has_name(error, SD_BUS_ERROR_TIMEOUT);
}

inline NSError ErrorOf(const sd_bus_error* error, int code) {
    return NSError{TimedOut(error) ? kErrorTimedOut : code, ErrorText(error)};
}

inline const sd_bus_error* ErrorIn(sd_bus_message* reply) { return reply ? sd_bus_message_get_error(reply) : nullptr; }

// Whether path lies below parent in the object tree.
inline bool Below(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

// The entries of a map whose keys lie below the path.
template <typename Map>
auto BelowRange(Map& map, const std::string& path) {
    const std::string prefix = path + "/";
    auto first = map.lower_bound(prefix);
    auto last = first;
    while (last != map.end() && last->first.compare(0, prefix.size(), prefix) == 0) ++last;
    return std::make_pair(first, last);
}

// The last element of a path, and what lies above it.
inline std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
inline std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

inline uint64_t NowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

inline int AppendDictEntry(sd_bus_message* m, const char* key, char type, const void* value) {
    const char contents[2] = {type, '\0'};
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, key);
    if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, contents);
    if (r >= 0) r = sd_bus_message_append_basic(m, type, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

}  // namespace bluez
