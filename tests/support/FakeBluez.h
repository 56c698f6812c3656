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
// Where BlueZ is less kind than a general mock, this fake is BlueZ:
// - While a write request to a characteristic is unanswered, every other WriteValue to it,
//   commands included, is refused at once with org.bluez.Error.InProgress.
// - Connect on a connected device answers success at once, whatever is scripted (a dual-mode
//   device's Device1.Connect aside).
// - Notification sessions belong to the calling client (its unique bus name): another client
//   joins, the same one asking twice gets InProgress, a client leaving the bus ends its own
//   sessions (never the link). Sessions outlive a lost link while the GATT objects stay on the
//   bus (Gatt::UpFront) and are armed again once services resolve on the next link.
// - A device's linkMtu is the MTU of its characteristics only while connected, appearing and
//   going without a signal, as BlueZ's cached GATT objects do.
// - Opt-in: a failed connect still tearing down (Answer::FailAfterLink), a link already up
//   when the device appears (DeviceSpec::connected), a dual-mode printer that Device1.Connect
//   takes to BR/EDR (DeviceSpec::dualMode) and the LE bearer's own Connect (leBearer).
// - Another program on the bus (OtherClient*): its own notification sessions, and requests to
//   a characteristic that the printer takes its time to answer.
//
// It serves from a thread of its own. Every call here may come from any thread: it runs on
// that thread and returns once it has run there (and its signals were queued to the bus), so a
// test that calls SetRssi and then waits for its central needs nothing more. Objects are
// named by their D-Bus paths, which the adding calls return.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
        enum class Kind { Ok, Error, Hold, FailAfterLink, ArmThenReply };
        Kind kind = Kind::Ok;
        std::string error;                   // a D-Bus error name, for Kind::Error and FailAfterLink
        std::string message;
        std::chrono::milliseconds delay{0};  // before the effect and the reply
        std::chrono::milliseconds teardown{0};

        static Answer Ok(std::chrono::milliseconds delay = {}) { return {Kind::Ok, {}, {}, delay}; }
        static Answer Fail(std::string error, std::string message, std::chrono::milliseconds delay = {}) {
            return {Kind::Error, std::move(error), std::move(message), delay};
        }
        // Never answered: the caller's own bound has to end its wait.
        static Answer Hold() { return {Kind::Hold, {}, {}, {}}; }
        // For Connect only: the link comes up (Connected true), the error is the reply, and
        // Connected goes false after the teardown. Until then every Connect to the device,
        // through either interface, gets the same error at once.
        static Answer FailAfterLink(std::string error, std::string message, std::chrono::milliseconds teardown) {
            return {Kind::FailAfterLink, std::move(error), std::move(message), {}, teardown};
        }
        // For StartNotify only: the session is armed and Notifying announced at the call, as
        // BlueZ announces it before it replies, and the reply comes after the delay (a loaded
        // bus, or the device's slow answer to the descriptor write, between the two). A
        // StopNotify meanwhile ends the session as any other.
        static Answer ArmThenReply(std::chrono::milliseconds delay) { return {Kind::ArmThenReply, {}, {}, delay}; }
    };

    // When a device's GATT objects are on the bus: always (a cached database), or from the
    // connection's service resolution until the link goes (BlueZ without a cache).
    enum class Gatt { UpFront, OnConnect };

    struct AdapterSpec {
        std::string address{};  // empty: 02:00:00:00:FF:<index>
        std::string name = "fake";
        bool powered = true;
        // hciN of a number of the test's choosing (one that went may come back); unset: the
        // next in order of adding.
        std::optional<int> index{};
    };

    struct DeviceSpec {
        std::string address{};                // AA:BB:CC:DD:EE:FF
        std::optional<std::string> name{};    // absent from Device1 when unset
        std::optional<int16_t> rssi{};        // unset: known before the scan, not seen yet
        ManufacturerData manufacturerData{};  // absent from Device1 when empty
        std::vector<std::string> uuids{};     // absent from Device1 when empty
        Gatt gatt = Gatt::OnConnect;
        bool resolveOnConnect = true;         // false: ServicesResolved waits for SetServicesResolved
        // The link's MTU: each characteristic without an mtu of its own has an MTU property of
        // this value while the device is connected, and none while it is not.
        std::optional<uint16_t> linkMtu{};
        // A link left up by another client: added Connected, services resolved, GATT exported.
        bool connected = false;
        // Exports org.bluez.Bearer.LE1 (Connect, Disconnect, Connected) on the device.
        bool leBearer = false;
        // Public address heard on both bearers: Device1.Connect takes BR/EDR and fails there
        // (org.bluez.Error.Failed "br-connection-page-timeout"); Bearer.LE1.Connect still works.
        bool dualMode = false;
    };

    struct CharacteristicSpec {
        std::string uuid{};
        std::vector<std::string> flags{};  // "read", "write", "write-without-response", "notify", ...
        std::optional<uint16_t> mtu{};     // always present when set; else the device's linkMtu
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
        std::string sender;  // the caller's unique bus name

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

    // Adapters: "/org/bluez/hciN", N counting from 0 in order of adding unless its index is given.
    std::string AddAdapter();
    std::string AddAdapter(const AdapterSpec& spec);
    void RemoveAdapter(const std::string& adapter);
    // Powering off ends every link of the adapter and its discovery.
    void SetPowered(const std::string& adapter, bool powered);

    // Devices: "<adapter>/dev_AA_BB_CC_DD_EE_FF". Added while a central listens, the device is
    // a sighting (InterfacesAdded with its RSSI); added before, it is known before the scan.
    std::string AddDevice(const std::string& adapter, const DeviceSpec& spec);
    void RemoveDevice(const std::string& device);
    // Many at once, in one run on the fake's thread; each device still has its own signal.
    std::vector<std::string> AddDevices(const std::string& adapter, const std::vector<DeviceSpec>& specs);
    void RemoveDevices(const std::vector<std::string>& devices);
    // Each change is one PropertiesChanged; nullopt or empty data makes the property absent
    // again (announced as invalidated).
    void SetRssi(const std::string& device, std::optional<int16_t> rssi);
    void SetManufacturerData(const std::string& device, const ManufacturerData& data);
    void SetName(const std::string& device, std::optional<std::string> name);  // Alias follows
    // Resolution held back by resolveOnConnect=false: exports the GATT objects (Gatt::OnConnect)
    // and sets ServicesResolved true; false sets it false.
    void SetServicesResolved(const std::string& device, bool resolved);
    // Another client holds the characteristic through AcquireNotify / AcquireWrite (what BlueZ
    // shows of it: NotifyAcquired, WriteAcquired).
    void SetAcquired(const std::string& characteristic, bool notify, bool write);
    // The link ends from the printer's side: ServicesResolved false, Connected false, Notifying
    // false (the sessions stay while the GATT objects do), held writes fail.
    void DropLink(const std::string& device);
    // A new MTU exchange on the link: with announce one PropertiesChanged of MTU for each
    // characteristic that takes the link's MTU, without it none.
    void SetLinkMtu(const std::string& device, uint16_t mtu, bool announce);
    // Whether the device's Connected is true now; false for a device that is not there.
    bool Connected(const std::string& device) const;
    bool WaitForConnected(const std::string& device, bool connected, std::chrono::milliseconds within) const;

    // GATT: "<device>/serviceXXXX" and "<service>/charYYYY", handles in order of adding.
    std::string AddService(const std::string& device, const std::string& uuid, bool primary = true);
    std::string AddCharacteristic(const std::string& service, const CharacteristicSpec& spec);
    // Properties.Get of a characteristic's MTU is answered after the delay, with the value it
    // has by then; zero answers at once again. Nothing else is held back meanwhile.
    void DelayMtuReads(std::chrono::milliseconds delay);
    // The cached Value, as a ReadValue returns it; no signal.
    void SetValue(const std::string& characteristic, const Bytes& value);
    // A notification: Value set and one PropertiesChanged, repeated bytes included. False (and
    // nothing sent) unless the characteristic is notifying.
    bool Notify(const std::string& characteristic, const Bytes& value);
    // The notification sessions of the characteristic's clients, armed or not; the wait ends
    // once there are exactly count.
    size_t NotifySessions(const std::string& characteristic) const;
    bool WaitForNotifySessions(const std::string& characteristic, size_t count,
                               std::chrono::milliseconds within) const;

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

    // Back-pressure: while on, unscripted WriteValue calls of type "command" to a connected
    // device are held unanswered until released (oldest first). Turning it off releases all.
    void HoldCommandWrites(bool hold);
    // StopNotify is answered before its Notifying false is announced: the radio must not take
    // a Notifying it has not yet heard turn false for another client's session.
    void AnswerStopNotifyFirst(bool first);
    size_t ReleaseCommandWrites(size_t count = SIZE_MAX);  // how many were released
    size_t HeldCommandWrites() const;
    size_t MaxHeldCommandWrites() const;  // the most held at once since the fake was made
    bool WaitForHeldCommandWrites(size_t count, std::chrono::milliseconds within) const;

    // While on, unscripted WriteValue requests (any type but "command", or none) to a connected
    // device are held unanswered until released (oldest first), and fail when their link goes.
    // Turning it off releases all.
    void HoldRequestWrites(bool hold);
    size_t ReleaseRequestWrites(size_t count = SIZE_MAX);  // how many were released
    size_t HeldRequestWrites() const;
    bool WaitForHeldRequestWrites(size_t count, std::chrono::milliseconds within) const;
    // WriteValue calls refused with InProgress because a request was unanswered.
    size_t InProgressRefusals() const;

    // A service or characteristic goes (InterfacesRemoved), with what lies below it, as when a
    // printer's GATT database changes: held writes to it fail, its sessions end unanswered.
    void RemoveGattObject(const std::string& path);

    // Runs on the fake's thread for each WriteValue it answers with success through its own
    // method (not the held ones released later), after the reply; the notifications it returns
    // (characteristic, value) are sent at once, as a printer answering on another characteristic
    // does. Replaces the one before; an empty one ends it.
    using Notification = std::pair<std::string, Bytes>;
    using WriteObserver = std::function<std::vector<Notification>(const Call&)>;
    void ObserveWrites(WriteObserver observer);

    // Another program on the bus: a client connection of the fake's own, served from its thread,
    // for what other clients of BlueZ do to a device the radio under test wants.
    // A call without arguments (StartNotify, StopNotify) from that client; the D-Bus error name
    // of the answer, empty on success.
    std::string OtherClientCall(const std::string& path, const std::string& interface, const std::string& member);
    // It leaves the bus; returns once its sessions have ended as BlueZ ends them then. A later
    // call joins anew.
    void OtherClientLeaves();
    // It writes with response to the characteristic, one request after the other: each is held
    // unanswered for hold (the printer's answer takes that long, and BlueZ refuses every other
    // write meanwhile), or, with refusalsHeld, until BlueZ has refused that many writes meanwhile
    // (so the answer comes between two writes of another client); the next goes gap after the
    // answer. Its requests are never held by HoldRequestWrites. Stopping returns once its last
    // request was answered, with how many of them BlueZ took since the start.
    void StartOtherClientWrites(const std::string& characteristic, std::chrono::milliseconds hold,
                                std::chrono::milliseconds gap, size_t refusalsHeld = 0);
    size_t StopOtherClientWrites();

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
