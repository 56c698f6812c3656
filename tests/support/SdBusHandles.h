#pragma once
// Owning handles for sd-bus objects, for the fixtures that talk D-Bus themselves.
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <string>

namespace qvtest {

struct SdBusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SdBusMessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SdBusSlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusPtr = std::unique_ptr<sd_bus, SdBusClose>;
using MessagePtr = std::unique_ptr<sd_bus_message, SdBusMessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SdBusSlotUnref>;

class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    sd_bus_error* get() { return &error_; }
    std::string Name() const { return error_.name ? error_.name : ""; }
    // "name: message" when the bus gave an error, else the errno text of a failed call.
    std::string Text(int result) const {
        if (error_.name) return Name() + ": " + (error_.message ? error_.message : "");
        return std::strerror(-result);
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// A client connection to the bus at the address (never the machine's bus); null with the
// reason in why.
inline BusPtr ConnectBus(const std::string& address, std::string& why) {
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    BusPtr bus(raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
    if (r >= 0) return bus;
    why = "cannot connect to " + address + ": " + std::strerror(-r);
    return nullptr;
}

}  // namespace qvtest
