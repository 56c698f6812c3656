#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/CBUUID.h"

// The properties of BlueZ's objects that the radio follows, as read from one a{sv}
// dictionary: those present are set. A property of another type than BlueZ gives it is
// skipped, as if absent.
struct BluezProperties {
    std::optional<std::string> address, name, adapter, uuid, device, service;
    std::optional<bool> powered, connected, servicesResolved, notifying, notifyAcquired, writeAcquired;
    std::optional<int> rssi, mtu;
    std::optional<std::vector<uint8_t>> value;
    // One entry per company id, each the id (little-endian) followed by its data.
    std::optional<std::vector<std::vector<uint8_t>>> manufacturerData;
    std::optional<std::vector<std::string>> uuids, flags;
};

// Reads an a{sv} at the message's read position into properties; negative on a malformed
// message.
int ReadProperties(sd_bus_message* message, BluezProperties& properties);

// Reads an a{sa{sv}} (interfaces and their properties); calls each with the interface name.
int ReadInterfaces(sd_bus_message* message,
                   const std::function<void(const std::string& interface, const BluezProperties&)>& each);

// Reads an "as" into texts.
int ReadStrings(sd_bus_message* message, std::vector<std::string>& texts);

// BlueZ's UUID text ("0000180f-0000-1000-8000-00805f9b34fb") in the platform's form: a
// Bluetooth-base UUID as its 4 (or 8) upper-case digits, any other as 36 upper-case characters.
CBUUID CanonicalUuid(const std::string& text);
// The other way: the 128-bit lower-case form that BlueZ takes.
std::string BluezUuid(const CBUUID& uuid);

// GATT characteristic flags as the platform's property bits.
int PropertiesFromFlags(const std::vector<std::string>& flags);

// The error text of a D-Bus error reply: its message, or its name when it has none.
std::string ErrorText(const sd_bus_error* error);
