#pragma once
// A scripted org.bluez of the test's own on a private bus, for the cases a general mock cannot
// stage on cue: links lost from either side, error replies, held replies, small MTUs, devices
// known before the scan, back-pressure on write commands, a service that stops and restarts.
//
//   qvtest::PrivateBus bus;
//   if (!bus.Ok()) GTEST_SKIP() << bus.SkipReason();
//   qvtest::FakeBluez bluez(bus.Address());
//   ASSERT_TRUE(bluez.Ok()) << bluez.Error();
//   auto adapter = bluez.AddAdapter();
//   auto device = bluez.AddDevice(adapter, {.address = "02:00:00:00:00:01", .rssi = -60});
//   auto service = bluez.AddService(device, kServiceUuid);
//   auto tx = bluez.AddCharacteristic(service, {.uuid = kTxUuid, .flags = {"write-without-response"}});
//   bluez.Script(device, "Connect", qvtest::FakeBluez::Answer::Fail("org.bluez.Error.Failed", "..."));
//   ... the central under test scans, connects, writes ...
//   ASSERT_TRUE(bluez.WaitForCalls("WriteValue", 3, 2s));
//
// It serves from a thread of its own. Every call here may come from any thread: it runs on
// that thread and returns once it has run there (and its signals were queued to the bus), so a
// test that calls SetRssi and then waits for its central needs nothing more. Objects are
// named by their D-Bus paths, which the adding calls return.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

class FakeBluez {
public:
    using Bytes = std::vector<uint8_t>;
    // Company identifier to data, as Device1.ManufacturerData carries it.
    using ManufacturerData = std::map<uint16_t, Bytes>;

    // How a method call is answered. Unscripted calls get Ok(): the method's effect, then its
    // reply, as BlueZ gives them when the radio cooperates.
    struct Answer {
        enum class Kind { Ok, Error, Hold };
        Kind kind = Kind::Ok;
        std::string error;                   // a D-Bus error name, for Kind::Error
        std::string message;
        std::chrono::milliseconds delay{0};  // before the effect and the reply

        static Answer Ok(std::chrono::milliseconds delay = {}) { return {Kind::Ok, {}, {}, delay}; }
        static Answer Fail(std::string error, std::string message, std::chrono::milliseconds delay = {}) {
            return {Kind::Error, std::move(error), std::move(message), delay};
        }
        // Never answered: the caller's own bound has to end its wait.
        static Answer Hold() { return {Kind::Hold, {}, {}, {}}; }
    };

    // When a device's GATT objects are on the bus: always (a cached database), or from the
    // connection's service resolution until the link goes (BlueZ without a cache).
    enum class Gatt { UpFront, OnConnect };

    struct AdapterSpec {
        std::string address{};  // empty: 02:00:00:00:FF:<index>
        std::string name = "fake";
        bool powered = true;
    };

    struct DeviceSpec {
        std::string address{};                // AA:BB:CC:DD:EE:FF
        std::optional<std::string> name{};    // absent from Device1 when unset
        std::optional<int16_t> rssi{};        // unset: known before the scan, not seen yet
        ManufacturerData manufacturerData{};  // absent from Device1 when empty
        std::vector<std::string> uuids{};     // absent from Device1 when empty
        Gatt gatt = Gatt::OnConnect;
        bool resolveOnConnect = true;         // false: ServicesResolved waits for SetServicesResolved
    };

    struct CharacteristicSpec {
        std::string uuid{};
        std::vector<std::string> flags{};  // "read", "write", "write-without-response", "notify", ...
        std::optional<uint16_t> mtu{};     // absent from GattCharacteristic1 when unset
    };

    // A method call (or a property Set) the fake received.
    struct Call {
        std::string path;
        std::string interface;
        std::string member;  // "Connect", "WriteValue", "Set", ...
        // The dictionary argument, values as text (UUIDs "[a,b]", booleans "true"), in the order
        // sent: SetDiscoveryFilter's filter, WriteValue's and ReadValue's options; for
        // RemoveDevice {"device", path}; for Set {property, value}.
        std::vector<std::pair<std::string, std::string>> args;
        Bytes value;         // WriteValue's bytes
        std::string detail;  // "key=value ..." of args (WriteValue: "value=<hex>" first), for messages

        // The text of an argument, empty when it was not sent.
        std::string Arg(const std::string& key) const;
    };

    // Bound on each scripting call's run on the fake's thread; reached only when that thread
    // is stuck, which fails the test.
    static constexpr std::chrono::seconds kRunBound{5};

    // Connects to the bus at the address (unix:path=...) and owns org.bluez there.
    explicit FakeBluez(std::string busAddress);
    ~FakeBluez();
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    // False when the service is not on the bus: it could not connect, or is stopped.
    bool Ok() const;
    // Why the last start failed; empty after a good one.
    std::string Error() const;

    // Adapters: "/org/bluez/hciN", N counting from 0 in order of adding.
    std::string AddAdapter();
    std::string AddAdapter(const AdapterSpec& spec);
    void RemoveAdapter(const std::string& adapter);
    // Powering off ends every link of the adapter and its discovery.
    void SetPowered(const std::string& adapter, bool powered);

    // Devices: "<adapter>/dev_AA_BB_CC_DD_EE_FF". Added while a central listens, the device is
    // a sighting (InterfacesAdded with its RSSI); added before, it is known before the scan.
    std::string AddDevice(const std::string& adapter, const DeviceSpec& spec);
    void RemoveDevice(const std::string& device);
    // Each change is one PropertiesChanged; nullopt or empty data makes the property absent
    // again (announced as invalidated).
    void SetRssi(const std::string& device, std::optional<int16_t> rssi);
    void SetManufacturerData(const std::string& device, const ManufacturerData& data);
    void SetName(const std::string& device, std::optional<std::string> name);  // Alias follows
    // Resolution held back by resolveOnConnect=false: exports the GATT objects (Gatt::OnConnect)
    // and sets ServicesResolved true; false sets it false.
    void SetServicesResolved(const std::string& device, bool resolved);
    // The link ends from the printer's side: ServicesResolved false, Connected false, notify
    // sessions end, write commands still held fail.
    void DropLink(const std::string& device);

    // GATT: "<device>/serviceXXXX" and "<service>/charYYYY", handles in order of adding.
    std::string AddService(const std::string& device, const std::string& uuid, bool primary = true);
    std::string AddCharacteristic(const std::string& service, const CharacteristicSpec& spec);
    // The cached Value, as a ReadValue returns it; no signal.
    void SetValue(const std::string& characteristic, const Bytes& value);
    // A notification: Value set and one PropertiesChanged, repeated bytes included. False (and
    // nothing sent) unless the characteristic is notifying.
    bool Notify(const std::string& characteristic, const Bytes& value);

    // The service stops (its connection goes, and org.bluez with it; held replies are never
    // sent) and starts again with a fresh connection, exporting the same adapters and devices,
    // none connected, none with an RSSI yet, none discovering. StartService returns Ok().
    void StopService();
    bool StartService();

    // Scripted answers for one method on one path ("" for every path). A standing answer holds
    // until replaced or cleared; answers given once are used first, in order.
    void Script(const std::string& path, const std::string& member, const Answer& answer);
    void ScriptOnce(const std::string& path, const std::string& member, const Answer& answer);
    void ClearScripts();

    // Back-pressure: while on, unscripted WriteValue calls of type "command" are held unanswered
    // until released (oldest first). Turning it off releases all.
    void HoldCommandWrites(bool hold);
    size_t ReleaseCommandWrites(size_t count = SIZE_MAX);  // how many were released
    size_t HeldCommandWrites() const;
    size_t MaxHeldCommandWrites() const;  // the most held at once since the fake was made
    bool WaitForHeldCommandWrites(size_t count, std::chrono::milliseconds within) const;

    // The calls received, in order.
    std::vector<Call> Calls() const;
    std::vector<Call> CallsOf(const std::string& member) const;
    size_t CountCalls(const std::string& member) const;
    // True once at least count calls of the member were recorded.
    bool WaitForCalls(const std::string& member, size_t count, std::chrono::milliseconds within) const;
    void ClearCalls();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvtest
