#pragma once
// A central's plain sd-bus view of org.bluez, for tests that check BlueZoo and the printers
// on it without the library: method calls, property reads, the objects under a device, and
// waits driven by the service's signals. One connection, used from the test's thread only.
//
//   qvtest::BluezCentral central(bus.Address());
//   ASSERT_EQ(central.Call(qvtest::Bluezoo::kHostAdapter, "org.bluez.Adapter1", "StartDiscovery"), "");
//   ASSERT_TRUE(central.WaitForObject(printer.DevicePath()));
//
// It also stands for another program on the printer, one that is not this library:
//
//   ASSERT_EQ(central.Hold(printer.DevicePath(), kCharacteristic, qvtest::BluezCentral::Holding::AcquireNotify), "");
//   ... the library must leave that link alone ...
//   central.Release();                                // closes the socket, as that program's end would
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/SdBusHandles.h"

namespace qvtest {

class BluezCentral {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr std::chrono::milliseconds kWait{5000};

    explicit BluezCentral(const std::string& busAddress);
    ~BluezCentral();
    BluezCentral(const BluezCentral&) = delete;
    BluezCentral& operator=(const BluezCentral&) = delete;

    // How another client uses a link it made: each is one a real program of another maker
    // uses, and each shows differently (or not at all) to a third client.
    enum class Holding {
        StartNotify,    // a notification session: Notifying true
        AcquireNotify,  // the notifications through a socket: NotifyAcquired true, Notifying false
        Writes,         // writes alone (a write with response when Hold returns): nothing shows
        Silent,         // connected, and nothing more
    };

    bool Ok() const { return bus_ != nullptr; }
    const std::string& Error() const { return error_; }

    // A call without arguments; "" on success, else "error.Name: message".
    std::string Call(const std::string& path, const std::string& interface, const std::string& method);
    // GattCharacteristic1.WriteValue with {"type": type} in the options (none when empty).
    std::string WriteValue(const std::string& characteristic, const Bytes& bytes, const std::string& type);

    std::optional<bool> GetBool(const std::string& path, const std::string& interface, const std::string& property);
    std::optional<uint16_t> GetUint16(const std::string& path, const std::string& interface,
                                      const std::string& property);
    std::optional<std::string> GetString(const std::string& path, const std::string& interface,
                                         const std::string& property);
    std::optional<std::vector<std::string>> GetStrings(const std::string& path, const std::string& interface,
                                                       const std::string& property);
    // Device1.ManufacturerData read as BlueZ types it, a{qv} holding ay; nothing otherwise.
    std::optional<std::map<uint16_t, Bytes>> GetManufacturerData(const std::string& device);

    // The path of the object under the prefix with the interface and UUID (any case); "" if none.
    std::string Find(const std::string& prefix, const std::string& interface, const std::string& uuid);

    // Finds the device on hci0 (scanning until it is listed, when it is not yet), connects and
    // holds the link the given way on the characteristic; "" on success, else what failed.
    std::string Hold(const std::string& device, const std::string& characteristicUuid, Holding holding);
    // GattCharacteristic1.AcquireNotify: keeps the socket until Release. "" on success.
    std::string AcquireNotify(const std::string& characteristic);
    // Ends what Hold set up, as the client's program would by itself: StopNotify, or closing
    // the socket. The link stays.
    std::string Release();
    // One notification from the AcquireNotify socket, waiting up to the deadline; none then.
    std::optional<Bytes> ReadAcquired(std::chrono::milliseconds deadline = kWait);
    // The characteristic a Hold is on; "" before one.
    const std::string& Held() const { return held_; }

    // Processes the service's signals until the condition holds; false at the deadline.
    bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kWait);
    bool WaitForObject(const std::string& device, std::chrono::milliseconds deadline = kWait);
    bool WaitForBool(const std::string& path, const std::string& interface, const std::string& property,
                     bool value, std::chrono::milliseconds deadline = kWait);

    // Value changes of a characteristic, in the order their signals came.
    std::vector<Bytes> Values(const std::string& characteristic) const;
    void ClearValues() { values_.clear(); }
    // Announced changes of a boolean property of a device or characteristic, in order.
    std::vector<bool> Changes(const std::string& path, const std::string& property) const;

private:
    MessagePtr Get(const std::string& path, const std::string& interface, const std::string& property,
                   const char* type);
    static int OnPropertiesChanged(sd_bus_message* signal, void* userdata, sd_bus_error* error);

    std::string Discover(const std::string& device);

    BusPtr bus_;
    SlotPtr match_;
    std::string held_;
    Holding holding_ = Holding::Silent;
    int acquired_ = -1;  // the socket of AcquireNotify
    std::string error_;
    std::vector<std::pair<std::string, Bytes>> values_;
    struct Change {
        std::string path;
        std::string property;
        bool value;
    };
    std::vector<Change> changes_;
};

}  // namespace qvtest
