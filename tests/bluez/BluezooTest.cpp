// BlueZoo with its mends and the printer programs on it, seen from a central that talks
// D-Bus itself: discovery, the advertised data, connections, GATT objects, notifications,
// writes, disconnection and reconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bluez/BusClient.h"
#include "platform/CBPeripheral.h"
#include "support/BluezCentral.h"
#include "support/BluezPrinter.h"
#include "support/Bluezoo.h"
#include "support/BluezooFixture.h"
#include "support/PrivateBus.h"
#include "support/SimulatedBle.h"
#include "support/SimulatedCreditPrinter.h"
#include "support/SimulatedProtoV2Printer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Answer = SimulatedPrinter::WriteAnswer;
using qvtest::Bluezoo;
using qvtest::BluezPrinter;

// The D-Bus interface names the central reads and calls on. The two plain UUIDs are what
// PlainPrinter offers through addService and what Find searches for, so a change here must be made
// in both places.
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kPlainService = "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2";
constexpr const char* kPlainCharacteristic = "BEF8D6C9-9C21-4C9E-B632-BD58C1009F9F";
// The three property bits are ORed into one mask. The connection test reads them back from the
// characteristic's "Flags" as write-without-response, write and notify, so adding or removing a
// bit changes that expected list.
constexpr int kPlainProperties =
    CBCharacteristicPropertyWrite | CBCharacteristicPropertyWriteWithoutResponse | CBCharacteristicPropertyNotify;

// The library is no part of these tests: its radio, left running by other suites, must not
// scan here (the fixture keeps it off the bus).
class BluezooTest : public qvtest::BluezooFixture<> {
protected:
    // The printers were built on *zoo_, so they are destroyed before the zoo, with the central in
    // between. Reordering these resets would leave the printers holding a reference to a zoo that
    // is already gone.
    void TearDown() override {
        printers.clear();
        central_.reset();
        zoo_.reset();
    }

    // The address appends the id in decimal to a fixed prefix. Id 2 gives "AA:BB:CC:00:00:02", but
    // id 12 would give a three-digit last octet, so the tests use single-digit ids.
    BluezPrinter& AddPrinter(int id, std::optional<std::string> name, Bytes advert) {
        const std::string address = "AA:BB:CC:00:00:0" + std::to_string(id);
        // Each printer is held by a unique_ptr, so the reference returned below stays valid when
        // later pushes make the vector grow.
        printers.push_back(std::make_unique<BluezPrinter>(*zoo_, id, address, std::move(name), std::move(advert)));
        return *printers.back();
    }

    // The plain profile: one characteristic, written with and without response, notifying.
    BluezPrinter& PlainPrinter(int id = 1) {
        // Here id 1 gives address AA:BB:CC:00:00:01. The advert bytes are the payload the
        // discovery test expects back under the ManufacturerData key.
        BluezPrinter& printer = AddPrinter(id, "P58", qvtest::PrinterAdvert({1, 2, 3, 4, 5, 6}));
        printer.addService(kPlainService, {{kPlainCharacteristic, kPlainProperties}});
        return printer;
    }

    // Returns the call's error text, which is empty on success. That is why callers compare the
    // result with "" and use rfind(..., 0) to match an error name at its start.
    std::string Adapter(const std::string& method) { return central_->Call(Bluezoo::kHostAdapter, kAdapter, method); }

    // Scans on hci0 until the printer is listed there.
    void Discover(const BluezPrinter& printer) {
        // An ASSERT failure here returns only from this void helper, not from the test. Callers
        // that go on afterwards then fail at their own next check.
        ASSERT_EQ(Adapter("StartDiscovery"), "");
        ASSERT_TRUE(central_->WaitForObject(printer.DevicePath()));
        ASSERT_EQ(Adapter("StopDiscovery"), "");
    }

    // Connects hci0 to the printer; the path of one of its characteristics there.
    std::string Connect(const BluezPrinter& printer, const std::string& uuid) {
        // EXPECT rather than ASSERT lets the helper still return Find's result after a failed
        // Connect. Every caller then checks that result against "".
        EXPECT_EQ(central_->Call(printer.DevicePath(), kDevice, "Connect"), "");
        EXPECT_EQ(central_->GetBool(printer.DevicePath(), kDevice, "ServicesResolved"), true);
        // Searches under the device path for an object with the characteristic interface and this
        // UUID. The callers treat an empty result as not found.
        return central_->Find(printer.DevicePath(), kCharacteristic, uuid);
    }

    // Like Adapter, this returns the error text. A second StartNotify from the same client comes
    // back starting with org.bluez.Error.InProgress.
    std::string StartNotify(const std::string& characteristic) {
        return central_->Call(characteristic, kCharacteristic, "StartNotify");
    }

    // Polls through the central's WaitUntil until the values recorded for the characteristic
    // contain this exact byte string. Any recorded value can match, not only the last one, so
    // later notifications do not hide an earlier match.
    bool WaitForValue(const std::string& characteristic, const Bytes& value) {
        return central_->WaitUntil([&] {
            const auto values = central_->Values(characteristic);
            return std::find(values.begin(), values.end(), value) != values.end();
        });
    }

    // Owns every printer a test adds. TearDown clears it before the zoo is reset.
    std::vector<std::unique_ptr<BluezPrinter>> printers;
};

// Powered is checked before any printer exists, so it reflects the host adapter alone.
TEST_F(BluezooTest, AnAdvertisingPrinterIsListedWithItsNameServicesAndManufacturerData) {
    EXPECT_EQ(central_->GetBool(Bluezoo::kHostAdapter, kAdapter, "Powered"), true);
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);

    const std::string device = printer.DevicePath();
    const auto data = central_->GetManufacturerData(device);
    ASSERT_TRUE(data) << "ManufacturerData is not a{qv}";
    // The advert given to PrinterAdvert appears as the payload under a single key. A second entry,
    // or a changed payload, fails the comparison.
    EXPECT_EQ(*data, (std::map<uint16_t, Bytes>{{0x434B, {1, 2, 3, 4, 5, 6}}}));
    EXPECT_EQ(central_->GetString(device, kDevice, "Name"), "P58");
    EXPECT_EQ(central_->GetString(device, kDevice, "Address"), printer.Address());
    // BlueZ lists UUIDs in its own textual form, so the expected value goes through BluezUuid
    // instead of using kPlainService as written.
    EXPECT_EQ(central_->GetStrings(device, kDevice, "UUIDs"),
              std::vector<std::string>{qvtest::BluezUuid(kPlainService)});
}

TEST_F(BluezooTest, ConnectExportsTheGattObjectsAndANotificationReachesTheCharacteristicsValue) {
    BluezPrinter& printer = PlainPrinter();
    // The MTU is set before Start so that the exported characteristic carries it. The test reads
    // it back as 185 after connecting.
    printer.setMtu(kPlainCharacteristic, 185);
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);

    ASSERT_EQ(central_->Call(printer.DevicePath(), kDevice, "Connect"), "");
    EXPECT_EQ(central_->GetBool(printer.DevicePath(), kDevice, "Connected"), true);
    EXPECT_EQ(central_->GetBool(printer.DevicePath(), kDevice, "ServicesResolved"), true);
    const std::string service = central_->Find(printer.DevicePath(), kService, kPlainService);
    const std::string characteristic = central_->Find(service, kCharacteristic, kPlainCharacteristic);
    ASSERT_NE(characteristic, "") << "no characteristic under " << service;
    EXPECT_EQ(central_->GetStrings(characteristic, kCharacteristic, "Flags"),
              (std::vector<std::string>{"write-without-response", "write", "notify"}));
    EXPECT_EQ(central_->GetUint16(characteristic, kCharacteristic, "MTU"), 185);

    // notify reports false while no client has subscribed. This check has to come before
    // StartNotify to mean anything.
    EXPECT_FALSE(printer.notify(kPlainCharacteristic, {0x01})) << "sent before anyone subscribed";
    ASSERT_EQ(StartNotify(characteristic), "");
    ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));
    ASSERT_TRUE(printer.notify(kPlainCharacteristic, {0x10, 0x20}));
    ASSERT_TRUE(WaitForValue(characteristic, {0x10, 0x20}));
    // Exactly one recorded value shows that the notification was delivered once, not duplicated.
    EXPECT_EQ(central_->Values(characteristic), (std::vector<Bytes>{{0x10, 0x20}}));
}

TEST_F(BluezooTest, WritesReachThePrintersHandlerWithTheirTypeAndItsAnswerComesBack) {
    // One row per write type and printer answer. A row's index in cases is also the first byte the
    // test writes for it.
    struct Case {
        const char* name;
        const char* type;  // "" leaves "type" out of the options
        int expectedType;
        Answer answer;
        const char* expectedError;  // the start of the call's error; "" for success
    };
    const Case cases[] = {
        {"request", "request", CBCharacteristicWriteWithResponse, Answer::Confirm, ""},
        {"command", "command", CBCharacteristicWriteWithoutResponse, Answer::None, ""},
        {"no type: a request, as the flags allow one", "", CBCharacteristicWriteWithResponse, Answer::Confirm, ""},
        {"request refused", "request", CBCharacteristicWriteWithResponse, Answer::Error,
         "org.bluez.Error.NotPermitted"},
        {"command refused", "command", CBCharacteristicWriteWithoutResponse, Answer::Error,
         "org.bluez.Error.NotPermitted"},
    };
    BluezPrinter& printer = PlainPrinter();
    // The handler picks its answer by the write's first byte, which is the loop index i. For
    // example, the write {3, 0xAA} gets cases[3].answer, Error. at() throws on an index past the
    // end instead of reading beyond the data.
    printer.setWriteHandler([&](const SimulatedWrite& write) { return cases[write.bytes.at(0)].answer; });
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string characteristic = Connect(printer, kPlainCharacteristic);
    ASSERT_NE(characteristic, "");

    // Writes accumulate across iterations, so after the write for case i the printer holds i+1 of
    // them. Each check reads entry i.
    for (uint8_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string error = central_->WriteValue(characteristic, {i, 0xAA}, c.type);
        // Only the first strlen(expectedError) characters of the error are compared. A refusal
        // therefore matches when it begins with org.bluez.Error.NotPermitted, whatever message
        // BlueZoo appends.
        EXPECT_EQ(error.substr(0, std::string(c.expectedError).size()), c.expectedError) << error;
        const auto writes = printer.writes();
        ASSERT_EQ(writes.size(), i + 1u);
        EXPECT_EQ(writes[i].bytes, (Bytes{i, 0xAA}));
        EXPECT_EQ(writes[i].type, c.expectedType);
        EXPECT_EQ(writes[i].service, kPlainService);
        EXPECT_EQ(writes[i].characteristic, kPlainCharacteristic);
    }
}

// Checks three things in turn: a session is dropped on Disconnect, the printer sees StopNotify,
// and a fresh session after reconnecting is the only one delivering.
TEST_F(BluezooTest, DisconnectEndsTheNotificationSessionAndAReconnectionReusesTheGattObjects) {
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string device = printer.DevicePath();
    const std::string characteristic = Connect(printer, kPlainCharacteristic);
    ASSERT_NE(characteristic, "");
    ASSERT_EQ(StartNotify(characteristic), "");
    ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));

    // Both ServicesResolved and Connected must read false once Disconnect has returned.
    ASSERT_EQ(central_->Call(device, kDevice, "Disconnect"), "");
    EXPECT_EQ(central_->GetBool(device, kDevice, "ServicesResolved"), false);
    EXPECT_EQ(central_->GetBool(device, kDevice, "Connected"), false);
    EXPECT_TRUE(printer.waitNotifying(kPlainCharacteristic, false)) << "the printer never saw StopNotify";

    ASSERT_EQ(central_->Call(device, kDevice, "Connect"), "");
    EXPECT_EQ(central_->GetBool(device, kDevice, "ServicesResolved"), true);
    // The reconnection must find the same characteristic path, so the path kept from the first
    // connection is still usable.
    EXPECT_EQ(central_->Find(device, kCharacteristic, kPlainCharacteristic), characteristic);
    ASSERT_EQ(StartNotify(characteristic), "");
    ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));
    // Clearing drops the values recorded before the disconnect, so the comparison below sees only
    // this connection's notifications.
    central_->ClearValues();
    ASSERT_TRUE(printer.notify(kPlainCharacteristic, {0xA1}));
    ASSERT_TRUE(printer.notify(kPlainCharacteristic, {0xB2}));
    // The wait is for the second value. Once it has arrived, the first has been recorded too,
    // unless something is wrong.
    ASSERT_TRUE(WaitForValue(characteristic, {0xB2}));
    // A session left over from the first connection would deliver each value twice.
    EXPECT_EQ(central_->Values(characteristic), (std::vector<Bytes>{{0xA1}, {0xB2}}));
}

// A second client connects and subscribes from inside the block. Its destruction at the block's
// end takes it off the bus.
TEST_F(BluezooTest, AClientThatLeavesTheBusLosesItsNotificationSessionButNotItsLink) {
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string device = printer.DevicePath();
    std::string characteristic;
    {
        qvtest::BluezCentral leaving(bus_.Address());
        ASSERT_TRUE(leaving.Ok()) << leaving.Error();
        ASSERT_EQ(leaving.Call(device, kDevice, "Connect"), "");
        characteristic = leaving.Find(device, kCharacteristic, kPlainCharacteristic);
        ASSERT_NE(characteristic, "");
        ASSERT_EQ(leaving.Call(characteristic, kCharacteristic, "StartNotify"), "");
        ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));
    }
    // The session belonged to the departed client alone, so the printer must see notifying end.
    // Meanwhile the device link it opened stays up.
    EXPECT_TRUE(printer.waitNotifying(kPlainCharacteristic, false)) << "the departed client's session was kept";
    EXPECT_EQ(central_->GetBool(device, kDevice, "Connected"), true);

    // Object paths are shared by every client on the bus, so central_ can subscribe on the path
    // the departed client found.
    ASSERT_EQ(StartNotify(characteristic), "");
    ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));
    ASSERT_TRUE(printer.notify(kPlainCharacteristic, {0x5A}));
    ASSERT_TRUE(WaitForValue(characteristic, {0x5A}));
}

// Two clients subscribe to one characteristic. The printer's notifying must last until the second
// of them stops.
TEST_F(BluezooTest, ClientsShareANotificationThatStopsWithTheLastSession) {
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string characteristic = Connect(printer, kPlainCharacteristic);
    ASSERT_NE(characteristic, "");
    qvtest::BluezCentral other(bus_.Address());
    ASSERT_TRUE(other.Ok()) << other.Error();
    auto otherCall = [&](const char* method) { return other.Call(characteristic, kCharacteristic, method); };

    EXPECT_EQ(StartNotify(characteristic), "");
    EXPECT_EQ(otherCall("StartNotify"), "") << "a second client joins";
    // A client may hold only one session per characteristic, so its repeat is refused while the
    // other client's first session still counts.
    EXPECT_EQ(StartNotify(characteristic).rfind("org.bluez.Error.InProgress", 0), 0u) << "the same client again";
    ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));

    EXPECT_EQ(central_->Call(characteristic, kCharacteristic, "StopNotify"), "");
    // central_'s session ended with its first StopNotify, so a second one finds nothing and fails.
    EXPECT_EQ(central_->Call(characteristic, kCharacteristic, "StopNotify").rfind("org.bluez.Error.Failed", 0), 0u)
        << "no session left to stop";
    // The other client still holds a session, so notify still succeeds and its value reaches that
    // client.
    ASSERT_TRUE(printer.notify(kPlainCharacteristic, {0x01})) << "the other client's session ended it";
    ASSERT_TRUE(other.WaitUntil([&] { return !other.Values(characteristic).empty(); }));
    EXPECT_EQ(otherCall("StopNotify"), "");
    EXPECT_TRUE(printer.waitNotifying(kPlainCharacteristic, false));
}

// Covers both halves: a heard printer's RSSI comes and goes with discovery, and a connected
// printer is not heard at all.
TEST_F(BluezooTest, DiscoveryShowsTheRssiOfAPrinterItHearsAndALinkedPrinterIsNotHeard) {
    using namespace std::chrono_literals;
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    qvtest::BusClient watcher(bus_.Address());
    ASSERT_TRUE(watcher.Ok());
    const std::string device = printer.DevicePath();
    // The watcher's event text names an object by its path without the "/org/bluez/" prefix.
    // Adding " RSSI" makes the key that WaitFor matches with "=" (a new value) or " invalidated".
    const std::string rssi = device.substr(std::string("/org/bluez/").size()) + " RSSI";
    // Five scan intervals is long enough that a printer still advertising would have been heard.
    // It is used as the bound for waits that are expected to fail.
    const auto quiet = 5 * zoo_->Timing().scanInterval;

    // Listed, as the other properties, only while it is valid.
    auto listed = [&] {
        // GetAll, GetManagedObjects and Get must agree on whether RSSI is present. Address must
        // stay, so dropping RSSI never takes the device's other properties with it.
        const auto all = watcher.Call(device, "org.freedesktop.DBus.Properties", "GetAll", 5s,
                                      [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kDevice); });
        const bool inGetAll = all.text.find("RSSI:") != std::string::npos;
        const bool inListing = watcher.ManagedObjects()[device][kDevice].count("RSSI") == 1;
        EXPECT_EQ(inGetAll, inListing) << "GetAll and the object listing disagree";
        EXPECT_EQ(watcher.Get(device, kDevice, "RSSI").error.empty(), inListing) << "Get and the listing disagree";
        EXPECT_EQ(watcher.ManagedObjects()[device][kDevice].count("Address"), 1u) << "the other properties went";
        return inListing;
    };
    ASSERT_EQ(Adapter("StartDiscovery"), "");
    ASSERT_TRUE(central_->WaitForObject(printer.DevicePath()));
    EXPECT_TRUE(watcher.WaitFor(rssi + "=", 5s)) << "heard, yet no RSSI";
    EXPECT_TRUE(listed()) << "heard, yet not listed";
    ASSERT_EQ(Adapter("StopDiscovery"), "");
    EXPECT_TRUE(watcher.WaitFor(rssi + " invalidated", 5s)) << "discovery stopped, yet the RSSI stays";
    EXPECT_FALSE(listed()) << "listed for a device not heard";

    ASSERT_EQ(central_->Call(device, kDevice, "Connect"), "");
    // Events from before the connection are discarded so that an old "RSSI=" cannot satisfy the
    // WaitFor below.
    watcher.TakeEvents();
    ASSERT_EQ(Adapter("StartDiscovery"), "");
    // This wait should time out after quiet: a connected printer does not advertise, so discovery
    // hears nothing from it.
    EXPECT_FALSE(watcher.WaitFor(rssi + "=", quiet)) << "a linked printer was heard";
    EXPECT_FALSE(listed()) << "listed for a linked printer";
    ASSERT_EQ(central_->Call(device, kDevice, "Disconnect"), "");
    // After Disconnect the printer advertises again. The scan still running hears it and RSSI
    // comes back.
    EXPECT_TRUE(watcher.WaitFor(rssi + "=", 5s)) << "not heard again once the link was gone";
    EXPECT_TRUE(listed()) << "heard again, yet not listed";
    ASSERT_EQ(Adapter("StopDiscovery"), "");
}

// Unlike the test above, discovery starts before the link and keeps running through both Connect
// and Disconnect.
TEST_F(BluezooTest, AScanThatRunsThroughALinkLosesThePrintersRssiAndHearsItAgainAfterwards) {
    using namespace std::chrono_literals;
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    qvtest::BusClient watcher(bus_.Address());
    ASSERT_TRUE(watcher.Ok());
    const std::string device = printer.DevicePath();
    const std::string rssi = device.substr(std::string("/org/bluez/").size()) + " RSSI";

    ASSERT_EQ(Adapter("StartDiscovery"), "");
    ASSERT_TRUE(watcher.WaitFor(rssi + "=", 5s)) << "heard, yet no RSSI";
    ASSERT_EQ(central_->Call(device, kDevice, "Connect"), "");
    EXPECT_TRUE(watcher.WaitFor(rssi + " invalidated", 5s)) << "linked and silent, yet the RSSI stays";
    // Clears the earlier "RSSI=" event so that the WaitFor after Disconnect needs a new one.
    watcher.TakeEvents();
    ASSERT_EQ(central_->Call(device, kDevice, "Disconnect"), "");
    EXPECT_TRUE(watcher.WaitFor(rssi + "=", 5s)) << "not heard again by the scan that went on";
    ASSERT_EQ(Adapter("StopDiscovery"), "");
}

TEST_F(BluezooTest, ASecondStartDiscoveryIsRefusedAndStopDiscoveryEndsTheOnlyScan) {
    ASSERT_EQ(Adapter("StartDiscovery"), "");
    // Each client has one discovery session, so its second StartDiscovery is refused with
    // InProgress.
    EXPECT_EQ(Adapter("StartDiscovery").rfind("org.bluez.Error.InProgress", 0), 0u);
    ASSERT_EQ(Adapter("StopDiscovery"), "");
    EXPECT_EQ(central_->GetBool(Bluezoo::kHostAdapter, kAdapter, "Discovering"), false);

    // A scan still running would list a printer that starts advertising now.
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    // No scan is running, so the new printer must stay unlisted for five scan intervals. Discover
    // then proves it can be found once a scan starts.
    EXPECT_FALSE(central_->WaitForObject(printer.DevicePath(), 5 * zoo_->Timing().scanInterval));
    Discover(printer);
}

TEST_F(BluezooTest, StopDiscoveryReleasesOnlyTheCallersSessionAndTheScanGoesOnForTheOthers) {
    qvtest::BluezCentral other(bus_.Address());
    ASSERT_TRUE(other.Ok()) << other.Error();
    // With no session of its own, this client's StopDiscovery fails.
    EXPECT_EQ(Adapter("StopDiscovery").rfind("org.bluez.Error.Failed", 0), 0u) << "no session to stop";
    ASSERT_EQ(Adapter("StartDiscovery"), "");
    ASSERT_EQ(other.Call(Bluezoo::kHostAdapter, kAdapter, "StartDiscovery"), "");
    // central_ ends only its own session. The other client's session keeps Discovering true.
    ASSERT_EQ(Adapter("StopDiscovery"), "");
    EXPECT_EQ(central_->GetBool(Bluezoo::kHostAdapter, kAdapter, "Discovering"), true);

    // The other client's scan lists a printer that starts advertising now.
    BluezPrinter& printer = PlainPrinter();
    // It is central_ that sees the printer, listed by the scan that belongs to the other client.
    ASSERT_TRUE(printer.Start()) << printer.Error();
    EXPECT_TRUE(central_->WaitForObject(printer.DevicePath()));
    ASSERT_EQ(other.Call(Bluezoo::kHostAdapter, kAdapter, "StopDiscovery"), "");
    EXPECT_EQ(central_->GetBool(Bluezoo::kHostAdapter, kAdapter, "Discovering"), false);
}

// A ProtoV2Printer is attached to the printer before Start and answers setup writes through its
// notifier characteristic.
TEST_F(BluezooTest, TheGroupPacketPrinterAnswersASetupPacket) {
    BluezPrinter& printer = AddPrinter(2, "P2", qvtest::PrinterAdvert({2, 2, 2, 2, 2, 2}));
    qvtest::ProtoV2Printer v2(printer);
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    // Connect returns the 2AF0 notifier. The 2AF1 writer is then looked up under the same device.
    const std::string notifier = Connect(printer, "2AF0");
    const std::string writer = central_->Find(printer.DevicePath(), kCharacteristic, "2AF1");
    ASSERT_NE(notifier, "");
    ASSERT_NE(writer, "");
    EXPECT_EQ(central_->GetUint16(writer, kCharacteristic, "MTU"), 123) << "120 bytes without response";
    ASSERT_EQ(StartNotify(notifier), "");

    const Bytes setup = {0x00, 0x07, 0, 0, 0, 0, 0, 0, 0x0A, 0x02, 0x03, 0x00, 100, 0, 0, 0, 0};
    ASSERT_EQ(central_->WriteValue(writer, setup, "command"), "");
    const Bytes answer = {0x00, 0x0A, 0x03, 0x03, 0x00, 100, 0, 0, 0, 0,         // 3 packets of 100
                          0x00, 0x0A, 0x01, 0x00, 0x00, 0x10, 0, 0, 0, 0};      // 4096 bytes free
    // The expected value holds both answer parts, so WaitForValue succeeds only if they arrive
    // together in one notification.
    ASSERT_TRUE(WaitForValue(notifier, answer));
    // v2 records the setup it parsed. The packet count checked here is the value the printer
    // answered with.
    ASSERT_EQ(v2.Setups().size(), 1u);
    EXPECT_EQ(v2.Setups()[0].packetCount, 3);
    EXPECT_TRUE(v2.Errors().empty());
}

// Both mtu and initialCredits are set before Start, and the values notified on the flow
// characteristic reflect them.
TEST_F(BluezooTest, TheCreditPrinterAnnouncesItsMtuAndGrantsACreditPerPiece) {
    BluezPrinter& printer = AddPrinter(3, "P80", qvtest::PrinterAdvert({1, 2, 3, 4, 5, 6}));
    qvtest::CreditPrinter credit(printer);
    credit.mtu = 64;
    credit.initialCredits = 2;
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string flow = Connect(printer, "FF03");
    const std::string pieces = central_->Find(printer.DevicePath(), kCharacteristic, "FF02");
    ASSERT_NE(flow, "");
    ASSERT_NE(pieces, "");
    EXPECT_EQ(central_->GetUint16(pieces, kCharacteristic, "MTU"), 188) << "185 bytes without response";

    ASSERT_EQ(StartNotify(flow), "");
    // This first value arrives once the client subscribes, before anything has been written.
    ASSERT_TRUE(WaitForValue(flow, {0x01, 0x02}));
    ASSERT_EQ(central_->WriteValue(pieces, {7, 8, 9}, "command"), "");
    ASSERT_TRUE(credit.WaitForPieces(1));
    // Waits for all three values before comparing them. Comparing right after WaitForPieces could
    // see only two.
    ASSERT_TRUE(central_->WaitUntil([&] { return central_->Values(flow).size() == 3; }));
    // The 64 in the first value is credit.mtu. With initialCredits 2, the 0x01 values carry 2 and
    // then 1 after the single piece.
    EXPECT_EQ(central_->Values(flow), (std::vector<Bytes>{{0x02, 64, 0x00}, {0x01, 0x02}, {0x01, 0x01}}));
    EXPECT_EQ(credit.Received(), (Bytes{7, 8, 9}));
    // One piece against two credits, so the printer never recorded an overdraft.
    EXPECT_FALSE(credit.overdrawn);
}

TEST_F(BluezooTest, AnotherClientSeesNotifyingAnnouncedWithTheFirstSessionAndTheLast) {
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string characteristic = Connect(printer, kPlainCharacteristic);
    ASSERT_NE(characteristic, "");
    qvtest::BluezCentral watcher(bus_.Address());
    ASSERT_TRUE(watcher.Ok()) << watcher.Error();
    // Changes lists each Notifying change the watcher saw, in order, so its length counts
    // announcements.
    auto announced = [&] { return watcher.Changes(characteristic, "Notifying"); };

    ASSERT_EQ(StartNotify(characteristic), "");
    ASSERT_TRUE(watcher.WaitUntil([&] { return !announced().empty(); })) << "the first session was not announced";
    {
        qvtest::BluezCentral joining(bus_.Address());
        ASSERT_TRUE(joining.Ok()) << joining.Error();
        ASSERT_EQ(joining.Call(characteristic, kCharacteristic, "StartNotify"), "");
        ASSERT_EQ(central_->Call(characteristic, kCharacteristic, "StopNotify"), "");
        // With the joining client's session still open, stopping central_'s session must leave
        // Notifying true.
        EXPECT_EQ(watcher.GetBool(characteristic, kCharacteristic, "Notifying"), true);
    }  // the last session's client leaves the bus
    ASSERT_TRUE(watcher.WaitUntil([&] { return announced().size() == 2; })) << "the last session's end was not announced";
    // Exactly one true then one false: neither the second session's start nor the first session's
    // stop was announced.
    EXPECT_EQ(announced(), (std::vector<bool>{true, false}));
    EXPECT_EQ(watcher.GetBool(characteristic, kCharacteristic, "Notifying"), false);
    EXPECT_TRUE(printer.waitNotifying(kPlainCharacteristic, false));
}

// Runs the acquired socket twice, once ended by Release and once by the holder leaving the bus.
// The same checks hold in both cases.
TEST_F(BluezooTest, AcquireNotifyHandsASocketOfTheNotificationsUntilItsClientClosesItOrLeaves) {
    using namespace std::chrono_literals;
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string characteristic = Connect(printer, kPlainCharacteristic);
    ASSERT_NE(characteristic, "");
    auto acquired = [&] { return central_->Changes(characteristic, "NotifyAcquired"); };
    qvtest::BluezCentral other(bus_.Address());
    ASSERT_TRUE(other.Ok()) << other.Error();
    auto otherCall = [&](const char* method) { return other.Call(characteristic, kCharacteristic, method); };

    for (const bool leaves : {false, true}) {
        SCOPED_TRACE(leaves ? "the client leaves the bus" : "the client closes the socket");
        auto holder = std::make_unique<qvtest::BluezCentral>(bus_.Address());
        ASSERT_TRUE(holder->Ok()) << holder->Error();
        ASSERT_EQ(holder->AcquireNotify(characteristic), "");
        // Each acquisition appends true and each release appends false, so an odd count means
        // acquired. Here 1 and then 3 on the second pass.
        ASSERT_TRUE(central_->WaitUntil([&] { return acquired().size() % 2 == 1; }));
        EXPECT_EQ(acquired().back(), true);
        // An acquired socket does not set Notifying. The printer, however, does start notifying.
        EXPECT_EQ(central_->GetBool(characteristic, kCharacteristic, "Notifying"), false) << "set for AcquireNotify";
        ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));
        // While one client holds the socket, others can neither start a session nor acquire, and a
        // StopNotify has no session to end.
        EXPECT_EQ(otherCall("StartNotify").rfind("org.bluez.Error.NotPermitted", 0), 0u);
        EXPECT_EQ(otherCall("StopNotify").rfind("org.bluez.Error.Failed", 0), 0u);
        EXPECT_EQ(other.AcquireNotify(characteristic).rfind("org.bluez.Error.NotPermitted", 0), 0u);

        ASSERT_TRUE(printer.notify(kPlainCharacteristic, {0x0A, 0x0B}));
        EXPECT_EQ(holder->ReadAcquired(), (Bytes{0x0A, 0x0B}));
        // Acquired notifications go only to the socket. Nothing may show up in the Value property
        // within 200 ms.
        EXPECT_FALSE(central_->WaitUntil([&] { return !central_->Values(characteristic).empty(); }, 200ms))
            << "the Value property changed";

        // Destroying the holder takes it off the bus, which must release the socket just as
        // Release does.
        if (leaves) holder.reset();
        else EXPECT_EQ(holder->Release(), "");
        ASSERT_TRUE(central_->WaitUntil([&] { return acquired().size() % 2 == 0; })) << "still acquired";
        EXPECT_EQ(acquired().back(), false);
        EXPECT_TRUE(printer.waitNotifying(kPlainCharacteristic, false));
        // No Notifying change is ever announced during an acquisition.
        EXPECT_EQ(central_->Changes(characteristic, "Notifying"), std::vector<bool>{});
    }
    // A notification session and an acquired one exclude each other.
    ASSERT_EQ(otherCall("StartNotify"), "");
    // The other client's session now blocks AcquireNotify in turn, and NotifyAcquired stays false.
    EXPECT_EQ(central_->AcquireNotify(characteristic).rfind("org.bluez.Error.InProgress", 0), 0u);
    EXPECT_EQ(central_->GetBool(characteristic, kCharacteristic, "NotifyAcquired"), false);
}

// Disconnecting the device must close the acquired socket and clear NotifyAcquired without any
// Release.
TEST_F(BluezooTest, AcquireNotifyEndsWithTheLink) {
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string characteristic = Connect(printer, kPlainCharacteristic);
    ASSERT_NE(characteristic, "");
    ASSERT_EQ(central_->AcquireNotify(characteristic), "");
    ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));
    ASSERT_EQ(central_->Call(printer.DevicePath(), kDevice, "Disconnect"), "");
    EXPECT_TRUE(printer.waitNotifying(kPlainCharacteristic, false));
    EXPECT_EQ(central_->GetBool(characteristic, kCharacteristic, "NotifyAcquired"), false);
    // Reading from the socket gives nullopt once it has been closed.
    EXPECT_EQ(central_->ReadAcquired(), std::nullopt) << "the socket is still open";
}

// A real radio's service discovery: the link is up a while before its services are resolved.
class BluezooLinkSetupTest : public BluezooTest {
protected:
    // How long BlueZoo keeps a new link up with its services still unresolved.
    static constexpr std::chrono::milliseconds kSetup{1500};
    // Set in the constructor, which gtest runs before SetUp. This is why the setting is in place
    // before the fixture's SetUp runs.
    BluezooLinkSetupTest() { zooTiming_.linkSetupDelay = kSetup; }
};

TEST_F(BluezooLinkSetupTest, ServicesAreResolvedAfterTheDelayAndAConnectMeanwhileAnswersAtOnce) {
    using Clock = std::chrono::steady_clock;
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string device = printer.DevicePath();
    std::string firstResult = "not answered";
    Clock::duration firstTook{};
    // The first Connect runs on its own central and thread, timing how long its reply takes.
    std::thread first([&, address = bus_.Address()] {
        qvtest::BluezCentral opener(address);
        const auto start = Clock::now();
        firstResult = opener.Call(device, kDevice, "Connect");
        firstTook = Clock::now() - start;
    });
    // Waits only for Connected. Within the 1500 ms setup delay, ServicesResolved should still be
    // false.
    const bool up = central_->WaitForBool(device, kDevice, "Connected", true);
    const auto start = Clock::now();
    // If the link never came up there is nothing to call. The ASSERT on up after join reports that
    // case.
    const std::string second = up ? central_->Call(device, kDevice, "Connect") : "not connected";
    const auto secondTook = Clock::now() - start;
    const auto resolvedMeanwhile = central_->GetBool(device, kDevice, "ServicesResolved");
    // Joined before any ASSERT, so a failed check cannot leave the thread running while it uses
    // firstResult and firstTook.
    first.join();
    ASSERT_TRUE(up);
    EXPECT_EQ(second, "");
    // Must answer within a third of the setup, under 500 ms here. This shows the second Connect
    // did not wait for service resolution.
    EXPECT_LT(secondTook, kSetup / 3) << "a Connect on a connected device waited for its services";
    EXPECT_EQ(resolvedMeanwhile, false);
    EXPECT_EQ(firstResult, "");
    // The first Connect must wait the full 1500 ms setup delay.
    EXPECT_GE(firstTook, kSetup) << "the first Connect was answered before the services were resolved";
    EXPECT_EQ(central_->GetBool(device, kDevice, "ServicesResolved"), true);
    EXPECT_NE(central_->Find(device, kCharacteristic, kPlainCharacteristic), "");
}

}  // namespace
