// BlueZoo with its mends and the printer programs on it, seen from a central that talks
// D-Bus itself: discovery, the advertised data, connections, GATT objects, notifications,
// writes, disconnection and reconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bluez/BusClient.h"
#include "platform/CBPeripheral.h"
#include "support/BluezCentral.h"
#include "support/BluezPrinter.h"
#include "support/Bluezoo.h"
#include "support/PrivateBus.h"
#include "support/SimulatedBle.h"
#include "support/SimulatedCreditPrinter.h"
#include "support/SimulatedProtoV2Printer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Answer = SimulatedPrinter::WriteAnswer;
using qvtest::Bluezoo;
using qvtest::BluezPrinter;

constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kPlainService = "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2";
constexpr const char* kPlainCharacteristic = "BEF8D6C9-9C21-4C9E-B632-BD58C1009F9F";
constexpr int kPlainProperties =
    CBCharacteristicPropertyWrite | CBCharacteristicPropertyWriteWithoutResponse | CBCharacteristicPropertyNotify;

class BluezooTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus.Ok()) GTEST_SKIP() << bus.SkipReason();
        zoo = std::make_unique<Bluezoo>(bus);
        if (zoo->Missing()) GTEST_SKIP() << zoo->SkipReason();
        ASSERT_TRUE(zoo->Ok()) << zoo->Failure();
        central = std::make_unique<qvtest::BluezCentral>(bus.Address());
        ASSERT_TRUE(central->Ok()) << central->Error();
    }

    void TearDown() override {
        printers.clear();
        central.reset();
        zoo.reset();
    }

    BluezPrinter& AddPrinter(int id, std::optional<std::string> name, Bytes advert) {
        const std::string address = "AA:BB:CC:00:00:0" + std::to_string(id);
        printers.push_back(std::make_unique<BluezPrinter>(*zoo, id, address, std::move(name), std::move(advert)));
        return *printers.back();
    }

    // The plain profile: one characteristic, written with and without response, notifying.
    BluezPrinter& PlainPrinter(int id = 1) {
        BluezPrinter& printer = AddPrinter(id, "P58", qvtest::PrinterAdvert({1, 2, 3, 4, 5, 6}));
        printer.addService(kPlainService, {{kPlainCharacteristic, kPlainProperties}});
        return printer;
    }

    std::string Adapter(const std::string& method) { return central->Call(Bluezoo::kHostAdapter, kAdapter, method); }

    // Scans on hci0 until the printer is listed there.
    void Discover(const BluezPrinter& printer) {
        ASSERT_EQ(Adapter("StartDiscovery"), "");
        ASSERT_TRUE(central->WaitForObject(printer.DevicePath()));
        ASSERT_EQ(Adapter("StopDiscovery"), "");
    }

    // Connects hci0 to the printer; the path of one of its characteristics there.
    std::string Connect(const BluezPrinter& printer, const std::string& uuid) {
        EXPECT_EQ(central->Call(printer.DevicePath(), kDevice, "Connect"), "");
        EXPECT_EQ(central->GetBool(printer.DevicePath(), kDevice, "ServicesResolved"), true);
        return central->Find(printer.DevicePath(), kCharacteristic, uuid);
    }

    std::string StartNotify(const std::string& characteristic) {
        return central->Call(characteristic, kCharacteristic, "StartNotify");
    }

    bool WaitForValue(const std::string& characteristic, const Bytes& value) {
        return central->WaitUntil([&] {
            const auto values = central->Values(characteristic);
            return std::find(values.begin(), values.end(), value) != values.end();
        });
    }

    // The library is no part of these tests: its radio, left running by other suites, must not
    // scan here.
    qvtest::PrivateBus bus{qvtest::PrivateBus::Library::KeptOff};
    std::unique_ptr<Bluezoo> zoo;
    std::unique_ptr<qvtest::BluezCentral> central;
    std::vector<std::unique_ptr<BluezPrinter>> printers;
};

TEST_F(BluezooTest, AnAdvertisingPrinterIsListedWithItsNameServicesAndManufacturerData) {
    EXPECT_EQ(central->GetBool(Bluezoo::kHostAdapter, kAdapter, "Powered"), true);
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);

    const std::string device = printer.DevicePath();
    const auto data = central->GetManufacturerData(device);
    ASSERT_TRUE(data) << "ManufacturerData is not a{qv}";
    EXPECT_EQ(*data, (std::map<uint16_t, Bytes>{{0x434B, {1, 2, 3, 4, 5, 6}}}));
    EXPECT_EQ(central->GetString(device, kDevice, "Name"), "P58");
    EXPECT_EQ(central->GetString(device, kDevice, "Address"), printer.Address());
    EXPECT_EQ(central->GetStrings(device, kDevice, "UUIDs"),
              std::vector<std::string>{qvtest::BluezUuid(kPlainService)});
}

TEST_F(BluezooTest, ConnectExportsTheGattObjectsAndANotificationReachesTheCharacteristicsValue) {
    BluezPrinter& printer = PlainPrinter();
    printer.setMtu(kPlainCharacteristic, 185);
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);

    ASSERT_EQ(central->Call(printer.DevicePath(), kDevice, "Connect"), "");
    EXPECT_EQ(central->GetBool(printer.DevicePath(), kDevice, "Connected"), true);
    EXPECT_EQ(central->GetBool(printer.DevicePath(), kDevice, "ServicesResolved"), true);
    const std::string service = central->Find(printer.DevicePath(), kService, kPlainService);
    const std::string characteristic = central->Find(service, kCharacteristic, kPlainCharacteristic);
    ASSERT_NE(characteristic, "") << "no characteristic under " << service;
    EXPECT_EQ(central->GetStrings(characteristic, kCharacteristic, "Flags"),
              (std::vector<std::string>{"write-without-response", "write", "notify"}));
    EXPECT_EQ(central->GetUint16(characteristic, kCharacteristic, "MTU"), 185);

    EXPECT_FALSE(printer.notify(kPlainCharacteristic, {0x01})) << "sent before anyone subscribed";
    ASSERT_EQ(StartNotify(characteristic), "");
    ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));
    ASSERT_TRUE(printer.notify(kPlainCharacteristic, {0x10, 0x20}));
    ASSERT_TRUE(WaitForValue(characteristic, {0x10, 0x20}));
    EXPECT_EQ(central->Values(characteristic), (std::vector<Bytes>{{0x10, 0x20}}));
}

TEST_F(BluezooTest, WritesReachThePrintersHandlerWithTheirTypeAndItsAnswerComesBack) {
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
    printer.setWriteHandler([&](const SimulatedWrite& write) { return cases[write.bytes.at(0)].answer; });
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string characteristic = Connect(printer, kPlainCharacteristic);
    ASSERT_NE(characteristic, "");

    for (uint8_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string error = central->WriteValue(characteristic, {i, 0xAA}, c.type);
        EXPECT_EQ(error.substr(0, std::string(c.expectedError).size()), c.expectedError) << error;
        const auto writes = printer.writes();
        ASSERT_EQ(writes.size(), i + 1u);
        EXPECT_EQ(writes[i].bytes, (Bytes{i, 0xAA}));
        EXPECT_EQ(writes[i].type, c.expectedType);
        EXPECT_EQ(writes[i].service, kPlainService);
        EXPECT_EQ(writes[i].characteristic, kPlainCharacteristic);
    }
}

TEST_F(BluezooTest, DisconnectEndsTheNotificationSessionAndAReconnectionReusesTheGattObjects) {
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string device = printer.DevicePath();
    const std::string characteristic = Connect(printer, kPlainCharacteristic);
    ASSERT_NE(characteristic, "");
    ASSERT_EQ(StartNotify(characteristic), "");
    ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));

    ASSERT_EQ(central->Call(device, kDevice, "Disconnect"), "");
    EXPECT_EQ(central->GetBool(device, kDevice, "ServicesResolved"), false);
    EXPECT_EQ(central->GetBool(device, kDevice, "Connected"), false);
    EXPECT_TRUE(printer.waitNotifying(kPlainCharacteristic, false)) << "the printer never saw StopNotify";

    ASSERT_EQ(central->Call(device, kDevice, "Connect"), "");
    EXPECT_EQ(central->GetBool(device, kDevice, "ServicesResolved"), true);
    EXPECT_EQ(central->Find(device, kCharacteristic, kPlainCharacteristic), characteristic);
    ASSERT_EQ(StartNotify(characteristic), "");
    ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));
    central->ClearValues();
    ASSERT_TRUE(printer.notify(kPlainCharacteristic, {0xA1}));
    ASSERT_TRUE(printer.notify(kPlainCharacteristic, {0xB2}));
    ASSERT_TRUE(WaitForValue(characteristic, {0xB2}));
    // A session left over from the first connection would deliver each value twice.
    EXPECT_EQ(central->Values(characteristic), (std::vector<Bytes>{{0xA1}, {0xB2}}));
}

TEST_F(BluezooTest, AClientThatLeavesTheBusLosesItsNotificationSessionButNotItsLink) {
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string device = printer.DevicePath();
    std::string characteristic;
    {
        qvtest::BluezCentral leaving(bus.Address());
        ASSERT_TRUE(leaving.Ok()) << leaving.Error();
        ASSERT_EQ(leaving.Call(device, kDevice, "Connect"), "");
        characteristic = leaving.Find(device, kCharacteristic, kPlainCharacteristic);
        ASSERT_NE(characteristic, "");
        ASSERT_EQ(leaving.Call(characteristic, kCharacteristic, "StartNotify"), "");
        ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));
    }
    EXPECT_TRUE(printer.waitNotifying(kPlainCharacteristic, false)) << "the departed client's session was kept";
    EXPECT_EQ(central->GetBool(device, kDevice, "Connected"), true);

    ASSERT_EQ(StartNotify(characteristic), "");
    ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));
    ASSERT_TRUE(printer.notify(kPlainCharacteristic, {0x5A}));
    ASSERT_TRUE(WaitForValue(characteristic, {0x5A}));
}

TEST_F(BluezooTest, ClientsShareANotificationThatStopsWithTheLastSession) {
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string characteristic = Connect(printer, kPlainCharacteristic);
    ASSERT_NE(characteristic, "");
    qvtest::BluezCentral other(bus.Address());
    ASSERT_TRUE(other.Ok()) << other.Error();
    auto otherCall = [&](const char* method) { return other.Call(characteristic, kCharacteristic, method); };

    EXPECT_EQ(StartNotify(characteristic), "");
    EXPECT_EQ(otherCall("StartNotify"), "") << "a second client joins";
    EXPECT_EQ(StartNotify(characteristic).rfind("org.bluez.Error.InProgress", 0), 0u) << "the same client again";
    ASSERT_TRUE(printer.waitNotifying(kPlainCharacteristic, true));

    EXPECT_EQ(central->Call(characteristic, kCharacteristic, "StopNotify"), "");
    EXPECT_EQ(central->Call(characteristic, kCharacteristic, "StopNotify").rfind("org.bluez.Error.Failed", 0), 0u)
        << "no session left to stop";
    ASSERT_TRUE(printer.notify(kPlainCharacteristic, {0x01})) << "the other client's session ended it";
    ASSERT_TRUE(other.WaitUntil([&] { return !other.Values(characteristic).empty(); }));
    EXPECT_EQ(otherCall("StopNotify"), "");
    EXPECT_TRUE(printer.waitNotifying(kPlainCharacteristic, false));
}

TEST_F(BluezooTest, DiscoveryShowsTheRssiOfAPrinterItHearsAndALinkedPrinterIsNotHeard) {
    using namespace std::chrono_literals;
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    qvtest::BusClient watcher(bus.Address());
    ASSERT_TRUE(watcher.Ok());
    const std::string device = printer.DevicePath();
    const std::string rssi = device.substr(std::string("/org/bluez/").size()) + " RSSI";
    const auto quiet = 5 * zoo->Timing().scanInterval;

    Discover(printer);
    EXPECT_TRUE(watcher.WaitFor(rssi + "=", 5s)) << "heard, yet no RSSI";
    EXPECT_TRUE(watcher.WaitFor(rssi + " invalidated", 5s)) << "discovery stopped, yet the RSSI stays";
    EXPECT_EQ(watcher.ManagedObjects()[device][kDevice].count("RSSI"), 0u) << "listed for a device not heard";

    ASSERT_EQ(central->Call(device, kDevice, "Connect"), "");
    watcher.TakeEvents();
    ASSERT_EQ(Adapter("StartDiscovery"), "");
    EXPECT_FALSE(watcher.WaitFor(rssi + "=", quiet)) << "a linked printer was heard";
    ASSERT_EQ(central->Call(device, kDevice, "Disconnect"), "");
    EXPECT_TRUE(watcher.WaitFor(rssi + "=", 5s)) << "not heard again once the link was gone";
    ASSERT_EQ(Adapter("StopDiscovery"), "");
}

TEST_F(BluezooTest, ASecondStartDiscoveryIsRefusedAndStopDiscoveryEndsTheOnlyScan) {
    ASSERT_EQ(Adapter("StartDiscovery"), "");
    EXPECT_EQ(Adapter("StartDiscovery").rfind("org.bluez.Error.InProgress", 0), 0u);
    ASSERT_EQ(Adapter("StopDiscovery"), "");
    EXPECT_EQ(central->GetBool(Bluezoo::kHostAdapter, kAdapter, "Discovering"), false);

    // A scan still running would list a printer that starts advertising now.
    BluezPrinter& printer = PlainPrinter();
    ASSERT_TRUE(printer.Start()) << printer.Error();
    EXPECT_FALSE(central->WaitForObject(printer.DevicePath(), 5 * zoo->Timing().scanInterval));
    Discover(printer);
}

TEST_F(BluezooTest, TheGroupPacketPrinterAnswersASetupPacket) {
    BluezPrinter& printer = AddPrinter(2, "P2", qvtest::PrinterAdvert({2, 2, 2, 2, 2, 2}));
    qvtest::ProtoV2Printer v2(printer);
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string notifier = Connect(printer, "2AF0");
    const std::string writer = central->Find(printer.DevicePath(), kCharacteristic, "2AF1");
    ASSERT_NE(notifier, "");
    ASSERT_NE(writer, "");
    EXPECT_EQ(central->GetUint16(writer, kCharacteristic, "MTU"), 123) << "120 bytes without response";
    ASSERT_EQ(StartNotify(notifier), "");

    const Bytes setup = {0x00, 0x07, 0, 0, 0, 0, 0, 0, 0x0A, 0x02, 0x03, 0x00, 100, 0, 0, 0, 0};
    ASSERT_EQ(central->WriteValue(writer, setup, "command"), "");
    const Bytes answer = {0x00, 0x0A, 0x03, 0x03, 0x00, 100, 0, 0, 0, 0,         // 3 packets of 100
                          0x00, 0x0A, 0x01, 0x00, 0x00, 0x10, 0, 0, 0, 0};      // 4096 bytes free
    ASSERT_TRUE(WaitForValue(notifier, answer));
    ASSERT_EQ(v2.Setups().size(), 1u);
    EXPECT_EQ(v2.Setups()[0].packetCount, 3);
    EXPECT_TRUE(v2.Errors().empty());
}

TEST_F(BluezooTest, TheCreditPrinterAnnouncesItsMtuAndGrantsACreditPerPiece) {
    BluezPrinter& printer = AddPrinter(3, "P80", qvtest::PrinterAdvert({1, 2, 3, 4, 5, 6}));
    qvtest::CreditPrinter credit(printer);
    credit.mtu = 64;
    credit.initialCredits = 2;
    ASSERT_TRUE(printer.Start()) << printer.Error();
    Discover(printer);
    const std::string flow = Connect(printer, "FF03");
    const std::string pieces = central->Find(printer.DevicePath(), kCharacteristic, "FF02");
    ASSERT_NE(flow, "");
    ASSERT_NE(pieces, "");
    EXPECT_EQ(central->GetUint16(pieces, kCharacteristic, "MTU"), 188) << "185 bytes without response";

    ASSERT_EQ(StartNotify(flow), "");
    ASSERT_TRUE(WaitForValue(flow, {0x01, 0x02}));
    ASSERT_EQ(central->WriteValue(pieces, {7, 8, 9}, "command"), "");
    ASSERT_TRUE(credit.WaitForPieces(1));
    ASSERT_TRUE(central->WaitUntil([&] { return central->Values(flow).size() == 3; }));
    EXPECT_EQ(central->Values(flow), (std::vector<Bytes>{{0x02, 64, 0x00}, {0x01, 0x02}, {0x01, 0x01}}));
    EXPECT_EQ(credit.Received(), (Bytes{7, 8, 9}));
    EXPECT_FALSE(credit.overdrawn);
}

}  // namespace
