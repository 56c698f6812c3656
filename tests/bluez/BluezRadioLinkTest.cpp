// The BlueZ radio against BlueZ as it behaves where a kinder mock would not: adapters that
// come and go, devices streaming past, several manufacturer data entries, connects BlueZ
// refuses, links left behind, MTUs it does not announce, writes it refuses while a request is
// unanswered, dual-mode printers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ble/MBCentralManager.h"
#include "bluez/BusClient.h"
#include "support/ChildProcess.h"
#include "bluez/BluezRadioFixture.h"
#include "platform/BluezRadio.h"

namespace qvtest {
namespace {

using ::testing::ElementsAre;
using Answer = FakeBluez::Answer;
using Bytes = std::vector<uint8_t>;

class BluezRadioLinkTest : public BluezRadioTest {};

// Counts discoveries without holding the peripherals, as a search that keeps nothing does.
// Given a pace, it takes that long over each, so that events on their way hold peripherals
// for longer than a sweep's delay, as on a loaded machine.
class DiscoveryCounter : public CBCentralManagerDelegate {
public:
    explicit DiscoveryCounter(std::chrono::microseconds pace = {}) : pace_(pace) {}
    void didDiscoverPeripheral(CBCentralManager&, const std::shared_ptr<CBPeripheral>&, const CBAdvertisementData&,
                               int) override {
        if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
        ++seen;
    }
    std::atomic<size_t> seen{0};

private:
    const std::chrono::microseconds pace_;
};

TEST_F(BluezRadioLinkTest, AnAdapterAddedLaterNeverTakesOverAndAChangedOneServesTheKnownPrinter) {
    StartPoweredOn();
    AddPrinter("10:00:00:00:00:01");
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    ASSERT_NE(Open(peripheral), nullptr);

    // hci1 comes: the link on hci0 stays, and so do the scans.
    const auto later = bluez_->AddAdapter({.address = "00:00:00:00:00:02"});
    central_->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(bluez_->WaitForCalls("StartDiscovery", 2, kWait));
    central_->stopScan();
    EXPECT_EQ(bluez_->CallsOf("StartDiscovery").back().path, adapter_);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(events_->Count("disconnect"), 0u);
    EXPECT_EQ(peripheral->state(), CBPeripheral::Connected);

    // hci0 goes: hci1 serves, and the printer known from hci0 is opened there once seen, by a
    // connect made before or after the radio moved to hci1.
    bluez_->RemoveAdapter(adapter_);
    ASSERT_TRUE(events_->WaitFor("disconnect", 1));
    central_->connectPeripheral(peripheral);
    const std::string moved = bluez_->AddDevice(later, {.address = "10:00:00:00:00:01", .name = "P58", .rssi = -50});
    ASSERT_TRUE(events_->WaitFor("connect", 2));
    EXPECT_EQ(events_->Of("connect").back().peripheral, peripheral);
    EXPECT_EQ(bluez_->CallsOf("Connect").back().path, moved);

    // Its power goes off while hci0 is back and powered: hci0 serves from then on.
    adapter_ = bluez_->AddAdapter({.address = "00:00:00:00:00:01"});
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(peripheral->state(), CBPeripheral::Connected);
    const size_t states = events_->Count("state");
    bluez_->SetPowered(later, false);
    // The link may be reported lost before the adapter's power: the radio has moved to hci0
    // once it reports the state again.
    ASSERT_TRUE(events_->WaitFor("disconnect", 2));
    ASSERT_TRUE(events_->WaitFor("state", states + 1));
    const size_t scans = bluez_->CountCalls("StartDiscovery");
    central_->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(bluez_->WaitForCalls("StartDiscovery", scans + 1, kWait));
    EXPECT_EQ(bluez_->CallsOf("StartDiscovery").back().path, adapter_);
}

TEST_F(BluezRadioLinkTest, DevicesStreamingPastLeaveNothingBehind) {
    StartPoweredOn();
    // 2000 discoveries at 250 us each outlast the sweep's delay (50 ms) several times over.
    auto counter = std::make_shared<DiscoveryCounter>(250us);
    auto search = CBCentralManager::Create(counter, queue_);
    ASSERT_TRUE(WaitForState(CBManagerStatePoweredOn));
    search->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(bluez_->WaitForCalls("StartDiscovery", 1, kWait));

    // One printer is held by someone (the address registry, say): it is remembered.
    const auto held = AddPrinter("10:00:00:00:00:01");
    auto peripheral = DiscoverNamed("P58");
    ASSERT_NE(peripheral, nullptr);
    bluez_->RemoveDevice(held.device);

    constexpr size_t kDevices = 2000;
    const size_t before = counter->seen.load();
    char address[18];
    for (size_t i = 0; i < kDevices; ++i) {
        std::snprintf(address, sizeof address, "20:00:00:00:%02X:%02X", unsigned(i >> 8), unsigned(i & 0xFF));
        const auto device = bluez_->AddDevice(adapter_, {.address = address, .rssi = -80,
                                                          .manufacturerData = {{0x434B, {1, 2, 3, 4, 5, 6}}}});
        bluez_->RemoveDevice(device);
    }
    // Signals are handled in order: once the last one is seen, every removal before it was.
    AddPrinter("10:00:00:00:00:02", std::nullopt, -60, "fence");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (counter->seen.load() < before + kDevices + 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(counter->seen.load(), before + kDevices + 1);
    // What events on their way still held is swept soon after.
    auto footprint = BluezRadio::Instance().FootprintForTesting();
    const auto swept = std::chrono::steady_clock::now() + kWait;
    while (footprint.peripherals > 2 && std::chrono::steady_clock::now() < swept) {
        std::this_thread::sleep_for(10ms);
        footprint = BluezRadio::Instance().FootprintForTesting();
    }
    EXPECT_EQ(footprint.devices, 1u);
    EXPECT_LE(footprint.peripherals, 2u);  // the fence, and the printer someone holds
    EXPECT_LE(footprint.links, 1u);

    AddPrinter("10:00:00:00:00:01");
    events_->Clear();
    EXPECT_EQ(DiscoverNamed("P58"), peripheral);  // the same object for the same printer
}

TEST_F(BluezRadioLinkTest, EachManufacturerDataEntryIsAnAdvertisementOfItsOwn) {
    StartPoweredOn();
    central_->scanForPeripheralsWithServices({}, false);
    ASSERT_TRUE(bluez_->WaitForCalls("StartDiscovery", 1, kWait));
    bluez_->AddDevice(adapter_, {.address = "10:00:00:00:00:01", .name = "P58", .rssi = -42,
                                 .manufacturerData = {{0x004C, {0x02, 0x15}}, {0x434B, {1, 2, 3, 4, 5, 6}}}});
    ASSERT_TRUE(events_->WaitFor("discover", 2));
    const auto seen = events_->Of("discover");
    EXPECT_EQ(seen[0].peripheral, seen[1].peripheral);
    EXPECT_EQ(seen[0].advert, (Bytes{0x4C, 0x00, 0x02, 0x15}));
    EXPECT_EQ(seen[1].advert, (Bytes{0x4B, 0x43, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(MBPrinterAddressFromManufacturerData(&*seen[1].advert), "01:02:03:04:05:06");
}

TEST_F(BluezRadioLinkTest, ConnectsBlueZRefusesAreSpacedAndOneIsInFlightPerDevice) {
    BluezTiming timing = FastTiming();
    timing.connectBackoffFirstMs = 40;
    timing.connectBackoffMaxMs = 160;
    SetBluezTimingForTesting(timing);
    StartPoweredOn();
    const auto printer = AddPrinter("10:00:00:00:00:01");
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    peripheral->setDelegate(events_);

    // An open retries as soon as it hears of a failure: the radio holds the attempts back.
    bluez_->Script(printer.device, "Connect", Answer::Fail("org.bluez.Error.Failed", "le-connection-abort-by-local"));
    const auto start = std::chrono::steady_clock::now();
    size_t failures = 0;
    while (std::chrono::steady_clock::now() - start < 1s) {
        central_->connectPeripheral(peripheral);
        if (!events_->WaitFor("fail", failures + 1)) break;
        ++failures;
    }
    // 0, 40, 80, 160, 160, ... ms apart: about eight in a second, never hundreds.
    EXPECT_GE(bluez_->CountCalls("Connect"), 4u);
    EXPECT_LE(bluez_->CountCalls("Connect"), 10u);
    EXPECT_EQ(bluez_->CountCalls("Connect"), failures);

    // A success starts afresh; two centrals after one device send one Connect at a time.
    bluez_->ClearScripts();
    ASSERT_NE(Open(peripheral), nullptr);
    central_->cancelPeripheralConnection(peripheral);
    ASSERT_TRUE(bluez_->WaitForCalls("Disconnect", 1, kWait));
    auto others = std::make_shared<BleEventRecorder>();
    auto second = CBCentralManager::Create(others, queue_);
    second->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(others->WaitFor("discover", 1));
    second->stopScan();
    bluez_->ClearCalls();
    bluez_->ScriptOnce(printer.device, "Connect", Answer::Ok(200ms));
    central_->connectPeripheral(peripheral);
    second->connectPeripheral(others->Of("discover")[0].peripheral);
    ASSERT_TRUE(bluez_->WaitForCalls("Connect", 1, kWait));
    std::this_thread::sleep_for(100ms);  // half the first one's answer time
    EXPECT_EQ(bluez_->CountCalls("Connect"), 1u);
    ASSERT_TRUE(events_->WaitFor("connect", 2));
    ASSERT_TRUE(others->WaitFor("connect", 1));
    EXPECT_EQ(bluez_->CountCalls("Connect"), 2u);  // the second went once the first was answered
}

TEST_F(BluezRadioLinkTest, ALinkLeftBehindIsFoundAndOpenedOverItself) {
    StartPoweredOn();
    // A program that was killed left the printer linked: BlueZ lists it connected, silent.
    const auto device = bluez_->AddDevice(adapter_, {.address = "10:00:00:00:00:01", .name = "P58",
                                                     .manufacturerData = {{0x434B, {1, 2, 3, 4, 5, 6}}},
                                                     .uuids = {kPlainService}, .gatt = FakeBluez::Gatt::UpFront,
                                                     .linkMtu = 185, .connected = true});
    const auto service = bluez_->AddService(device, kPlainService);
    const auto characteristic = bluez_->AddCharacteristic(
        service, {.uuid = kPlainCharacteristic, .flags = {"write", "write-without-response", "notify"}});
    central_->scanForPeripheralsWithServices({}, false);
    ASSERT_TRUE(events_->WaitFor("discover", 1));
    central_->stopScan();
    const auto seen = events_->Of("discover")[0];
    EXPECT_EQ(seen.name, std::optional<std::string>("P58"));
    EXPECT_EQ(seen.advert, (Bytes{0x4B, 0x43, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(seen.number, 127);

    auto opened = Open(seen.peripheral);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(bluez_->CountCalls("Connect"), 1u);
    EXPECT_EQ(seen.peripheral->maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse), 182);
    ASSERT_TRUE(bluez_->Notify(characteristic, {7}));
    ASSERT_TRUE(events_->WaitFor("value", 1));

    // Once ours, it is no longer a link left behind: another scan does not report it.
    auto other = std::make_shared<BleEventRecorder>();
    auto watcher = CBCentralManager::Create(other, queue_);
    watcher->scanForPeripheralsWithServices({}, true);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(other->Count("discover"), 0u);
}

TEST_F(BluezRadioLinkTest, TheLinksMtuIsAskedForWhereBlueZKeepsItQuiet) {
    StartPoweredOn();
    // BlueZ's GATT cache: the objects stay, and the MTU comes and goes with the link unannounced.
    const auto device = bluez_->AddDevice(adapter_, {.address = "10:00:00:00:00:01", .name = "P58", .rssi = -50,
                                                     .gatt = FakeBluez::Gatt::UpFront, .linkMtu = 247});
    const auto service = bluez_->AddService(device, kPlainService);
    bluez_->AddCharacteristic(service, {.uuid = kPlainCharacteristic, .flags = {"write-without-response", "notify"}});
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    ASSERT_NE(Open(peripheral), nullptr);
    EXPECT_EQ(peripheral->maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse), 244);

    // An exchange that BlueZ announces is followed.
    bluez_->SetLinkMtu(device, 150, true);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (peripheral->maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse) != 147 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(peripheral->maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse), 147);

    // The next link has its own MTU, asked for again.
    central_->cancelPeripheralConnection(peripheral);
    ASSERT_TRUE(bluez_->WaitForConnected(device, false, kWait));
    bluez_->SetLinkMtu(device, 100, false);
    ASSERT_NE(Open(peripheral), nullptr);
    EXPECT_EQ(peripheral->maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse), 97);
}

TEST_F(BluezRadioLinkTest, NoWriteGoesWhileARequestIsUnansweredAndNoneIsLost) {
    BluezTiming timing = FastTiming();
    timing.callTimeoutMs = 10000;  // writes refused as in progress go again for that long
    SetBluezTimingForTesting(timing);
    StartPoweredOn();
    const auto printer = AddPrinter("10:00:00:00:00:01", 23);
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    auto characteristic = Open(peripheral);
    ASSERT_NE(characteristic, nullptr);
    auto write = [&](uint8_t byte, int type) { peripheral->writeValue({byte}, characteristic, type); };

    // Our own request holds the rest back until its answer.
    bluez_->HoldRequestWrites(true);
    write(1, CBCharacteristicWriteWithResponse);
    write(2, CBCharacteristicWriteWithoutResponse);
    write(3, CBCharacteristicWriteWithoutResponse);
    write(4, CBCharacteristicWriteWithResponse);
    write(5, CBCharacteristicWriteWithoutResponse);
    ASSERT_TRUE(bluez_->WaitForHeldRequestWrites(1, kWait));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(bluez_->CountCalls("WriteValue"), 1u);
    bluez_->ReleaseRequestWrites(1);
    ASSERT_TRUE(bluez_->WaitForHeldRequestWrites(1, kWait));
    bluez_->HoldRequestWrites(false);
    ASSERT_TRUE(events_->WaitFor("written", 2));
    ASSERT_TRUE(bluez_->WaitForCalls("WriteValue", 5, kWait));
    auto bytes = [&] {
        std::vector<uint8_t> sent;
        for (const auto& call : bluez_->CallsOf("WriteValue")) sent.insert(sent.end(), call.value.begin(), call.value.end());
        return sent;
    };
    EXPECT_EQ(bytes(), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(bluez_->InProgressRefusals(), 0u);
    for (const auto& e : events_->Of("written")) EXPECT_FALSE(e.error) << e.errorText;

    // Another client's request: BlueZ refuses ours meanwhile, and they go again, in order.
    bluez_->ClearCalls();
    BusClient stranger(bus_.Address());
    ASSERT_TRUE(stranger.Ok());
    bluez_->HoldRequestWrites(true);
    stranger.Send(printer.characteristic, "org.bluez.GattCharacteristic1", "WriteValue", "theirs",
                  [](sd_bus_message* m) {
                      const uint8_t byte = 0xEE;
                      int r = sd_bus_message_append_array(m, 'y', &byte, 1);
                      return r < 0 ? r : sd_bus_message_append(m, "a{sv}", 1, "type", "s", "request");
                  });
    ASSERT_TRUE(bluez_->WaitForHeldRequestWrites(1, kWait));
    for (uint8_t byte = 10; byte < 14; ++byte) write(byte, CBCharacteristicWriteWithoutResponse);
    const auto refused = [&] { return bluez_->InProgressRefusals(); };
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (refused() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GE(refused(), 4u);
    bluez_->HoldRequestWrites(false);
    ASSERT_TRUE(stranger.WaitFor("reply theirs", kWait));
    // Ours go again one at a time until BlueZ takes one, then on: the last four it took are
    // ours, in order.
    const auto drained = std::chrono::steady_clock::now() + kWait;
    while (bluez_->CountCalls("WriteValue") < 1 + refused() + 4 && std::chrono::steady_clock::now() < drained) {
        std::this_thread::sleep_for(1ms);
    }
    const auto calls = bluez_->CallsOf("WriteValue");
    ASSERT_GE(calls.size(), 9u);
    std::vector<uint8_t> taken;
    for (size_t i = calls.size() - 4; i < calls.size(); ++i) taken.push_back(calls[i].value.at(0));
    EXPECT_EQ(taken, (Bytes{10, 11, 12, 13}));
    EXPECT_EQ(peripheral->state(), CBPeripheral::Connected);

    // A command BlueZ refuses otherwise ends the link, as a failed link does; a request held
    // when the link goes is answered once.
    bluez_->HoldRequestWrites(true);
    write(20, CBCharacteristicWriteWithResponse);
    ASSERT_TRUE(bluez_->WaitForHeldRequestWrites(1, kWait));
    const size_t answered = events_->Count("written");
    bluez_->DropLink(printer.device);
    ASSERT_TRUE(events_->WaitFor("disconnect", 1));
    ASSERT_TRUE(events_->WaitFor("written", answered + 1));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(events_->Count("written"), answered + 1);
    EXPECT_TRUE(events_->Of("written").back().error);
    bluez_->HoldRequestWrites(false);

    characteristic = Open(peripheral);
    ASSERT_NE(characteristic, nullptr);
    bluez_->ScriptOnce(printer.characteristic, "WriteValue", Answer::Fail("org.bluez.Error.NotAuthorized", "Not Authorized"));
    write(30, CBCharacteristicWriteWithoutResponse);
    ASSERT_TRUE(events_->WaitFor("disconnect", 2));
    EXPECT_EQ(events_->Of("disconnect").back().errorText, "Not Authorized");
    EXPECT_TRUE(bluez_->WaitForConnected(printer.device, false, kWait));
}

TEST_F(BluezRadioLinkTest, AFailedConnectIsReportedOnceBlueZHasTornItDown) {
    BluezTiming timing = FastTiming();
    timing.connectSettleMs = 2000;
    timing.connectBackoffFirstMs = 10;
    SetBluezTimingForTesting(timing);
    StartPoweredOn();
    const auto printer = AddPrinter("10:00:00:00:00:01");
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    peripheral->setDelegate(events_);

    bluez_->ScriptOnce(printer.device, "Connect",
                       Answer::FailAfterLink("org.bluez.Error.Failed", "le-connection-abort-by-local", 300ms));
    const auto start = std::chrono::steady_clock::now();
    central_->connectPeripheral(peripheral);
    ASSERT_TRUE(events_->WaitFor("fail", 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);  // not before BlueZ was done
    EXPECT_FALSE(bluez_->Connected(printer.device));
    EXPECT_EQ(events_->Of("fail")[0].errorText, "le-connection-abort-by-local");
    // The retry goes once BlueZ is done, so it is not refused for the old attempt.
    ASSERT_NE(Open(peripheral), nullptr);
    EXPECT_EQ(bluez_->CountCalls("Connect"), 2u);

    // A teardown that never shows ends at the radio's bound.
    central_->cancelPeripheralConnection(peripheral);
    ASSERT_TRUE(bluez_->WaitForConnected(printer.device, false, kWait));
    timing.connectSettleMs = 200;
    SetBluezTimingForTesting(timing);
    bluez_->ScriptOnce(printer.device, "Connect", Answer::FailAfterLink("org.bluez.Error.Failed", "abort", 60s));
    central_->connectPeripheral(peripheral);
    ASSERT_TRUE(events_->WaitFor("fail", 2, 2s));
}

TEST_F(BluezRadioLinkTest, ADualModePrinterIsConnectedOverLowEnergyWhereBlueZCan) {
    LogCapture log;
    StartPoweredOn();
    struct Row {
        const char* address;
        bool leBearer, dualMode;
        const char* interface;  // that the Connect went to
        bool connects;
    } rows[] = {
        {"10:00:00:00:00:01", true, true, "org.bluez.Bearer.LE1", true},
        {"10:00:00:00:00:02", false, true, "org.bluez.Device1", false},
        {"10:00:00:00:00:03", false, false, "org.bluez.Device1", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        const auto device = bluez_->AddDevice(adapter_, {.address = row.address, .name = row.address, .rssi = -50,
                                                         .leBearer = row.leBearer, .dualMode = row.dualMode});
        bluez_->AddCharacteristic(bluez_->AddService(device, kPlainService),
                                  {.uuid = kPlainCharacteristic, .flags = {"write", "notify"}});
        auto peripheral = DiscoverNamed(row.address);
        ASSERT_NE(peripheral, nullptr);
        peripheral->setDelegate(events_);
        bluez_->ClearCalls();
        events_->Clear();
        central_->connectPeripheral(peripheral);
        ASSERT_TRUE(events_->WaitFor(row.connects ? "connect" : "fail", 1));
        ASSERT_EQ(bluez_->CountCalls("Connect"), 1u);
        EXPECT_EQ(bluez_->CallsOf("Connect")[0].interface, row.interface);
        if (!row.connects) {
            // Told once, however often the open tries.
            central_->connectPeripheral(peripheral);
            ASSERT_TRUE(events_->WaitFor("fail", 2));
            EXPECT_EQ(log.Count("BlueZ: dev_10_00_00_00_00_02 was connected over Classic Bluetooth"), 1u);
        }
        central_->cancelPeripheralConnection(peripheral);
    }
    EXPECT_EQ(bluez_->CountCalls("Set"), 0u);  // no BlueZ setting changed
}

// ---- Links at a program's end: the program is this test program run again as a child.

constexpr const char* kNameVariable = "QV_TEST_PRINTER_NAME";

// In a child: a central of its own finds the named printer, connects, and switches
// notification on; what holds the link is returned to the role.
struct ChildLink {
    std::shared_ptr<BleEventRecorder> events = std::make_shared<BleEventRecorder>();
    std::shared_ptr<DispatchQueue> queue = std::make_shared<DispatchQueue>("child", DispatchQueue::Kind::Serial);
    std::shared_ptr<CBCentralManager> central;
    std::shared_ptr<CBPeripheral> peripheral;

    bool Open() {
        if (!UseBluezRadioForTesting()) return false;
        central = CBCentralManager::Create(events, queue);
        peripheral = FindAndConnect(*central, events, std::getenv(kNameVariable) ? std::getenv(kNameVariable) : "");
        if (!peripheral) return false;
        peripheral->discoverServices();
        if (!events->WaitFor("services", 1) || peripheral->services().empty()) return false;
        peripheral->discoverCharacteristics(peripheral->services()[0]);
        if (!events->WaitFor("characteristics", 1)) return false;
        peripheral->setNotifyValue(true, peripheral->services()[0]->characteristics()[0]);
        return events->WaitFor("notifying", 1);
    }
};

QV_CHILD_ROLE(LinkThenExit) {
    auto* link = new ChildLink;  // held to the end, as a program's objects are at exit()
    ASSERT_TRUE(link->Open());
    ChildProcess::Report("linked");
    std::exit(0);
}

QV_CHILD_ROLE(LinkCancelThenEndAtOnce) {
    auto* link = new ChildLink;
    ASSERT_TRUE(link->Open());
    ChildProcess::Report("linked");
    link->central->cancelPeripheralConnection(link->peripheral);
    _exit(0);
}

// BlueZ keeps a link its client did not end, even once the client has left the bus: the
// library ends its links at a cancel before returning, and at a normal exit.
TEST(BluezRadioLinkEnd, AProgramEndingWithALinkOrRightAfterACancelLeavesNoLink) {
    ChildrensPrinter printer;
    if (!printer.bus.Ok()) GTEST_SKIP() << printer.bus.SkipReason();
    ASSERT_TRUE(printer.Start());
    const PrivateBus& bus = printer.bus;
    FakeBluez& bluez = *printer.bluez;
    const std::string& device = printer.device;
    const std::string& characteristic = printer.characteristic;
    for (const char* role : {"LinkThenExit", "LinkCancelThenEndAtOnce"}) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(role) + " #" + std::to_string(run));
            bluez.ClearCalls();
            ChildProcess child(role, {{"DBUS_SYSTEM_BUS_ADDRESS", bus.Address()}, {kNameVariable, "P58"}});
            ASSERT_TRUE(child.Started()) << child.Error();
            ASSERT_TRUE(child.WaitForReport("linked", 20s)) << child.Output();
            const auto status = child.Wait(10s);
            ASSERT_TRUE(status);
            EXPECT_EQ(ChildProcess::Describe(*status), "exited with 0") << child.Output();
            EXPECT_TRUE(bluez.WaitForConnected(device, false, 2s)) << "the link is still up";
            std::vector<std::string> ends;
            for (const auto& call : bluez.Calls()) {
                if (call.member == "StopNotify" || call.member == "Disconnect") ends.push_back(call.member);
            }
            EXPECT_THAT(ends, ElementsAre("StopNotify", "Disconnect"));
            EXPECT_EQ(bluez.NotifySessions(characteristic), 0u);
        }
    }
}

TEST(BluezRadioLinkEnd, ALostBusIsLoggedOnceUntilItComesBack) {
    LogCapture log;
    SetBluezTimingForTesting(FastTiming());
    auto events = std::make_shared<BleEventRecorder>();
    auto queue = std::make_shared<DispatchQueue>("bus log", DispatchQueue::Kind::Serial);
    auto central = std::shared_ptr<CBCentralManager>();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto bus = std::make_unique<PrivateBus>();
        if (!bus->Ok()) GTEST_SKIP() << bus->SkipReason();
        ASSERT_TRUE(UseBluezRadioForTesting());
        auto bluez = std::make_unique<FakeBluez>(bus->Address());
        ASSERT_TRUE(bluez->Ok()) << bluez->Error();
        bluez->AddAdapter();
        if (!central) central = CBCentralManager::Create(events, queue);
        auto stateIs = [&](int state) {
            const auto deadline = std::chrono::steady_clock::now() + kWait;
            while (central->state() != state && std::chrono::steady_clock::now() < deadline) {
                events->WaitFor("state", events->Count("state") + 1, 50ms);
            }
            return central->state() == state;
        };
        ASSERT_TRUE(stateIs(CBManagerStatePoweredOn));
        bluez.reset();
        bus.reset();  // the bus goes; the radio tries again every few tens of ms
        ASSERT_TRUE(stateIs(CBManagerStateUnsupported));
        std::this_thread::sleep_for(10 * std::chrono::milliseconds(FastTiming().reconnectMs));
        EXPECT_EQ(log.Count("BlueZ: system bus connection lost"), static_cast<size_t>(round));
        EXPECT_EQ(log.Count("BlueZ: no system bus"), 0u);
    }
    central.reset();
    SetBluezTimingForTesting(BluezTiming{});
}

}  // namespace
}  // namespace qvtest
