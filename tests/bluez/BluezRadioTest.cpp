// The BlueZ radio under the platform's central and peripheral objects, against a scripted
// org.bluez on a private bus: how BlueZ's objects, signals and replies become the platform's
// state, discoveries, connections, notifications and writes, and what happens when BlueZ
// answers with errors, answers late or never, drops links or goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "bluez/BluezRadioFixture.h"

namespace qvtest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Answer = FakeBluez::Answer;
using Bytes = std::vector<uint8_t>;

// These tests drive CBCentralManager and CBPeripheral through the fixture against a FakeBluez on
// the fixture's own bus. Each test scripts BlueZ's side with adapters, devices, property changes
// and per-call answers (ScriptOnce, Hold, delayed Ok), then checks two records: the method calls
// the fake received (Calls, CallsOf, CountCalls) and the delegate events a BleEventRecorder
// collected. Positive checks wait with a kWait bound, while a "nothing more happened" check sleeps
// kQuiet first and then compares counts. Most tests call StartPoweredOn first, and environment
// settings are made before MakeCentral so the new manager reads them.
TEST(BluezRadioChoice, TestsReachBlueZOnlyOnABusOfTheirOwn) {
    // The caller's bus address is kept so the loop's overwrites can be undone at the end.
    const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    // Empty, plus the two usual system bus socket paths: none of these counts as a private bus, so
    // the BlueZ radio must not be chosen for testing.
    for (const char* address : {"", "unix:path=/run/dbus/system_bus_socket", "unix:path=/var/run/dbus/system_bus_socket"}) {
        SCOPED_TRACE(address);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
        EXPECT_FALSE(UseBluezRadioForTesting());
    }
    // An unset variable must also leave the radio unchosen.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_FALSE(UseBluezRadioForTesting());
    // If nothing was set before, the variable stays unset.
    if (saved) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
}

TEST_F(BluezRadioTest, StateFollowsTheServiceItsAdapterAndThePower) {
    MakeCentral();  // no org.bluez on the bus yet
    // With no org.bluez service on the bus, the manager reports Unsupported, not PoweredOff.
    ASSERT_TRUE(WaitForState(CBManagerStateUnsupported));
    // The fake registers itself on the fixture's private bus, so the manager only sees the service
    // appear after it has been created.
    bluez_ = std::make_unique<FakeBluez>(bus_.Address());
    ASSERT_TRUE(bluez_->Ok());
    // An adapter that exists but is unpowered is enough to move the state from Unsupported to
    // PoweredOff.
    const auto first = bluez_->AddAdapter({.address = "00:00:00:00:00:01", .powered = false});
    EXPECT_TRUE(WaitForState(CBManagerStatePoweredOff));
    bluez_->SetPowered(first, true);
    EXPECT_TRUE(WaitForState(CBManagerStatePoweredOn));
    const auto second = bluez_->AddAdapter({.address = "00:00:00:00:00:02", .powered = false});
    bluez_->RemoveAdapter(first);  // the next one serves, unpowered
    EXPECT_TRUE(WaitForState(CBManagerStatePoweredOff));
    bluez_->RemoveAdapter(second);
    EXPECT_TRUE(WaitForState(CBManagerStateUnsupported));
    // No powered field is given, yet PoweredOn is expected, so the fake's default adapter is
    // powered.
    bluez_->AddAdapter({.address = "00:00:00:00:00:03"});
    EXPECT_TRUE(WaitForState(CBManagerStatePoweredOn));
    // Stopping and restarting the service must be followed both ways without making a new manager.
    bluez_->StopService();
    EXPECT_TRUE(WaitForState(CBManagerStateUnsupported));
    ASSERT_TRUE(bluez_->StartService());
    EXPECT_TRUE(WaitForState(CBManagerStatePoweredOn));
}

TEST_F(BluezRadioTest, TheAdapterSettingChoosesAmongSeveral) {
    // hci0 is added unpowered here, so only the setting can explain a PoweredOn state.
    StartBluez(false);
    const auto second = bluez_->AddAdapter({.address = "00:00:00:00:00:02", .powered = true});
    // The setting is read when the manager is made, so it must be in place before MakeCentral.
    setenv("QUORVANTELMISE_BLE_ADAPTER", "hci1", 1);
    MakeCentral();
    EXPECT_TRUE(WaitForState(CBManagerStatePoweredOn));  // hci0 is off; hci1 serves
    central_->scanForPeripheralsWithServices({}, false);
    ASSERT_TRUE(bluez_->WaitForCalls("StartDiscovery", 1, kWait));
    // The adapter chosen by the setting is the one the discovery call is sent to.
    EXPECT_EQ(bluez_->CallsOf("StartDiscovery")[0].path, second);
    unsetenv("QUORVANTELMISE_BLE_ADAPTER");
}

TEST_F(BluezRadioTest, ScanningAsksForLowEnergyWithTheFilterAndStopsWithTheLastScanner) {
    StartPoweredOn();
    auto other = std::make_shared<BleEventRecorder>();
    // Both managers share queue_ and the one radio, so their scans have to merge into a single
    // BlueZ discovery session.
    auto second = CBCentralManager::Create(other, queue_);
    central_->scanForPeripheralsWithServices({CBUUID("18F0")}, false);
    ASSERT_TRUE(bluez_->WaitForCalls("StartDiscovery", 1, kWait));
    auto filters = bluez_->CallsOf("SetDiscoveryFilter");
    ASSERT_EQ(filters.size(), 1u);
    // The filter asks for LE only, passes the requested service in its short form, and asks for no
    // duplicates because neither scanner wants them yet.
    EXPECT_EQ(filters[0].Arg("Transport"), "le");
    EXPECT_EQ(filters[0].Arg("DuplicateData"), "false");
    EXPECT_EQ(filters[0].Arg("UUIDs"), "[" + kShortService + "]");

    // A second scanner that wants every device and duplicates widens the one session's filter.
    second->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(bluez_->WaitForCalls("SetDiscoveryFilter", 2, kWait));
    filters = bluez_->CallsOf("SetDiscoveryFilter");
    EXPECT_EQ(filters[1].Arg("DuplicateData"), "true");
    // An empty UUID list is the union of "18F0" and "any service", so it admits every device.
    EXPECT_EQ(filters[1].Arg("UUIDs"), "");
    EXPECT_EQ(bluez_->CountCalls("StartDiscovery"), 1u);

    // While another scanner still wants results, stopping one scan must not stop discovery; kQuiet
    // gives a wrong StopDiscovery time to show up.
    central_->stopScan();
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(bluez_->CountCalls("StopDiscovery"), 0u);
    second->stopScan();
    EXPECT_TRUE(bluez_->WaitForCalls("StopDiscovery", 1, kWait));
}

TEST_F(BluezRadioTest, SightingsCarryTheAdvertisementAsThePlatformDoes) {
    StartPoweredOn();
    central_->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(bluez_->WaitForCalls("StartDiscovery", 1, kWait));
    bluez_->AddDevice(adapter_, {.address = "10:00:00:00:00:01", .name = "P58", .rssi = -42,
                                 .manufacturerData = {{0x434B, {0x01, 0x02, 0x03, 0x0A, 0x0B, 0xFF}}},
                                 .uuids = {kShortService, kPlainService}});
    bluez_->AddDevice(adapter_, {.address = "10:00:00:00:00:02"});  // no name, data, services or RSSI
    ASSERT_TRUE(events_->WaitFor("discover", 2));
    const auto seen = events_->Of("discover");
    EXPECT_EQ(seen[0].name, std::optional<std::string>("P58"));
    EXPECT_EQ(seen[0].peripheral->name(), std::optional<std::string>("P58"));
    // The manufacturer data is reported as the platform lays it out: company id 0x434B in
    // little-endian order (0x4B, 0x43), then its six data bytes.
    EXPECT_EQ(seen[0].advert, (Bytes{0x4B, 0x43, 0x01, 0x02, 0x03, 0x0A, 0x0B, 0xFF}));
    // Services keep BlueZ's order; the 16-bit one stays short and the 128-bit one comes out in
    // upper case.
    EXPECT_THAT(seen[0].services, ElementsAre("18F0", "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2"));
    EXPECT_EQ(seen[0].number, -42);
    EXPECT_EQ(seen[1].name, std::nullopt);
    EXPECT_EQ(seen[1].advert, std::nullopt);
    // With no RSSI property on the device, the sighting carries 127.
    EXPECT_EQ(seen[1].number, 127);
}

TEST_F(BluezRadioTest, AKnownDeviceIsSeenOnceItsAdvertisementIsHeard) {
    StartPoweredOn();
    // Another scanner sees both devices of hci0 appear: from then on the radio knows them.
    auto watcher = std::make_shared<BleEventRecorder>();
    auto observer = CBCentralManager::Create(watcher, queue_);
    observer->scanForPeripheralsWithServices({}, true);
    // The two nullopts are the MTU and the RSSI: with no RSSI, the device is known but not heard.
    const auto known = AddPrinter("10:00:00:00:00:01", std::nullopt, std::nullopt);  // known, not in range
    AddPrinter("10:00:00:00:00:02");  // another scan keeps it in range
    const auto elsewhere = bluez_->AddAdapter({.address = "00:00:00:00:00:02"});
    // This device is on another adapter than the one central_ uses, so it must never reach
    // central_ and the watcher expects only two sightings.
    bluez_->AddDevice(elsewhere, {.address = "10:00:00:00:00:03", .rssi = -30});  // heard by another adapter
    ASSERT_TRUE(watcher->WaitFor("discover", 2));
    observer->stopScan();

    central_->scanForPeripheralsWithServices({}, false);
    ASSERT_TRUE(events_->WaitFor("discover", 1));
    std::this_thread::sleep_for(kQuiet);
    // A new scan reports only devices with an RSSI, so exactly one sighting arrives and the known
    // device stays silent.
    ASSERT_EQ(events_->Count("discover"), 1u);
    // An RSSI appearing on the known device counts as hearing its advertisement, so it is reported
    // now as a separate peripheral.
    bluez_->SetRssi(known.device, -70);
    ASSERT_TRUE(events_->WaitFor("discover", 2));
    const auto seen = events_->Of("discover");
    EXPECT_NE(seen[0].peripheral, seen[1].peripheral);
    EXPECT_EQ(seen[1].number, -70);

    // Without duplicates, a new RSSI is no new advertisement; new data is.
    bluez_->SetRssi(known.device, -71);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(events_->Count("discover"), 2u);
    // Changed manufacturer data is a new advertisement even without duplicates, and it is reported
    // on the same peripheral object as before.
    bluez_->SetManufacturerData(known.device, {{0x434B, {9, 9, 9, 9, 9, 9}}});
    ASSERT_TRUE(events_->WaitFor("discover", 3));
    EXPECT_EQ(events_->Of("discover")[2].peripheral, seen[1].peripheral);  // one object per device
}

TEST_F(BluezRadioTest, APeripheralConnectsDiscoversNotifiesAndWritesBothWays) {
    StartPoweredOn();
    // An MTU of 185 is given so the write length below can be checked: 185 less the 3-byte header
    // is 182.
    const auto printer = AddPrinter("10:00:00:00:00:01", 185);
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    auto characteristic = Open(peripheral);
    ASSERT_NE(characteristic, nullptr);
    EXPECT_EQ(peripheral->state(), CBPeripheral::Connected);
    EXPECT_EQ(peripheral->services()[0]->UUID().UUIDString(), "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2");
    EXPECT_EQ(characteristic->properties(), CBCharacteristicPropertyWrite | CBCharacteristicPropertyWriteWithoutResponse |
                                                CBCharacteristicPropertyNotify);
    EXPECT_EQ(peripheral->maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse), 182);
    // The with-response limit is 512 whatever the MTU, as the next test confirms row by row.
    EXPECT_EQ(peripheral->maximumWriteValueLengthForType(CBCharacteristicWriteWithResponse), 512);
    EXPECT_EQ(bluez_->CountCalls("StartNotify"), 1u);

    // Every notification is one value, the same bytes twice included.
    ASSERT_TRUE(bluez_->Notify(printer.characteristic, {0x12, 0x34}));
    ASSERT_TRUE(bluez_->Notify(printer.characteristic, {0x12, 0x34}));
    ASSERT_TRUE(events_->WaitFor("value", 2));
    EXPECT_EQ(events_->Of("value")[1].value, (Bytes{0x12, 0x34}));

    // Writes go in order, each with its type; only those with response are answered.
    peripheral->writeValue({1}, characteristic, CBCharacteristicWriteWithoutResponse);
    peripheral->writeValue({2, 2}, characteristic, CBCharacteristicWriteWithResponse);
    peripheral->writeValue({3}, characteristic, CBCharacteristicWriteWithoutResponse);
    // Only the write with response brings a "written" event, and it is waited for before the call
    // list is read, so all three WriteValue calls are already recorded in order.
    ASSERT_TRUE(events_->WaitFor("written", 1));
    ASSERT_TRUE(bluez_->WaitForCalls("WriteValue", 3, kWait));
    const auto writes = bluez_->CallsOf("WriteValue");
    EXPECT_EQ(writes[0].value, Bytes{1});
    EXPECT_EQ(writes[0].Arg("type"), "command");
    EXPECT_EQ(writes[1].value, (Bytes{2, 2}));
    EXPECT_EQ(writes[1].Arg("type"), "request");
    EXPECT_EQ(writes[2].value, Bytes{3});
    EXPECT_FALSE(events_->Of("written")[0].error);
    // kQuiet must pass without a second event, showing that the two command writes are never
    // answered to the delegate.
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(events_->Count("written"), 1u);
}

TEST_F(BluezRadioTest, AWriteWithoutResponseTakesTheLinksMtuLessItsHeader) {
    StartPoweredOn();
    const struct {
        const char* address;
        std::optional<uint16_t> mtu;
        int length;
    } rows[] = {{"10:00:00:00:00:01", std::nullopt, 20}, {"10:00:00:00:00:02", 23, 20}, {"10:00:00:00:00:03", 247, 244}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        // The device is named after its address so DiscoverNamed can pick this row's device among
        // earlier ones.
        AddPrinter(row.address, row.mtu, -60, row.address);
        auto peripheral = DiscoverNamed(row.address);
        ASSERT_NE(peripheral, nullptr);
        ASSERT_NE(Open(peripheral), nullptr);
        EXPECT_EQ(peripheral->maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse), row.length);
        EXPECT_EQ(peripheral->maximumWriteValueLengthForType(CBCharacteristicWriteWithResponse), 512);
        // The link is released so each row measures its own connection.
        central_->cancelPeripheralConnection(peripheral);
    }
}

TEST_F(BluezRadioTest, ErrorRepliesAndUnansweredCallsFailTheCallThatAsked) {
    StartPoweredOn();
    const auto printer = AddPrinter("10:00:00:00:00:01");
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    // The peripheral's events go to the same recorder as the manager's, so "notifying" and
    // "written" can be waited for.
    peripheral->setDelegate(events_);

    // A BlueZ error reply to Connect ends as a connect failure that carries BlueZ's message text.
    bluez_->ScriptOnce(printer.device, "Connect", Answer::Fail("org.bluez.Error.Failed", "Page Timeout"));
    central_->connectPeripheral(peripheral);
    ASSERT_TRUE(events_->WaitFor("fail", 1));
    EXPECT_EQ(events_->Of("fail")[0].errorText, "Page Timeout");
    EXPECT_EQ(peripheral->state(), CBPeripheral::Disconnected);

    // With no reply at all, the connect is ended by its own timeout, and the peripheral is left
    // Disconnected again.
    bluez_->ScriptOnce(printer.device, "Connect", Answer::Hold());
    central_->connectPeripheral(peripheral);
    ASSERT_TRUE(events_->WaitFor("fail", 2));  // the call's own bound ended it
    EXPECT_EQ(peripheral->state(), CBPeripheral::Disconnected);

    // The StartNotify failure is scripted before connecting, so it applies to the first
    // setNotifyValue after discovery.
    bluez_->ScriptOnce(printer.characteristic, "StartNotify",
                       Answer::Fail("org.bluez.Error.NotPermitted", "Notify not permitted"));
    central_->connectPeripheral(peripheral);
    ASSERT_TRUE(events_->WaitFor("connect", 1));
    peripheral->discoverServices();
    ASSERT_TRUE(events_->WaitFor("services", 1));
    peripheral->discoverCharacteristics(peripheral->services()[0]);
    ASSERT_TRUE(events_->WaitFor("characteristics", 1));
    auto characteristic = peripheral->services()[0]->characteristics()[0];
    peripheral->setNotifyValue(true, characteristic);
    ASSERT_TRUE(events_->WaitFor("notifying", 1));
    EXPECT_EQ(events_->Of("notifying")[0].errorText, "Notify not permitted");
    // A failed StartNotify leaves the characteristic not notifying.
    EXPECT_FALSE(characteristic->isNotifying());

    // Scripted answers are used in order: the first write gets the error and the second is never
    // answered.
    bluez_->ScriptOnce(printer.characteristic, "WriteValue", Answer::Fail("org.bluez.Error.Failed", "Unlikely Error"));
    bluez_->ScriptOnce(printer.characteristic, "WriteValue", Answer::Hold());
    peripheral->writeValue({1}, characteristic, CBCharacteristicWriteWithResponse);
    peripheral->writeValue({2}, characteristic, CBCharacteristicWriteWithResponse);
    ASSERT_TRUE(events_->WaitFor("written", 2));
    const auto written = events_->Of("written");
    EXPECT_EQ(written[0].errorText, "Unlikely Error");
    // The unanswered write is failed by its own bound, with no text from BlueZ, while the link
    // stays Connected.
    EXPECT_TRUE(written[1].error);
    EXPECT_EQ(peripheral->state(), CBPeripheral::Connected);
}

TEST_F(BluezRadioTest, EveryWayALinkIsLostGivesOneDisconnection) {
    struct Row {
        const char* name;
        std::function<void(FakeBluez&, const std::string& adapter, const std::string& device)> lose;
        int stateAfter;
    };
    const Row rows[] = {
        {"the printer drops it", [](FakeBluez& f, auto&, auto& d) { f.DropLink(d); }, CBManagerStatePoweredOn},
        {"the device is removed", [](FakeBluez& f, auto&, auto& d) { f.RemoveDevice(d); }, CBManagerStatePoweredOn},
        {"the adapter is powered off", [](FakeBluez& f, auto& a, auto&) { f.SetPowered(a, false); },
         CBManagerStatePoweredOff},
        {"the adapter goes", [](FakeBluez& f, auto& a, auto&) { f.RemoveAdapter(a); }, CBManagerStateUnsupported},
        {"bluetoothd stops", [](FakeBluez& f, auto&, auto&) { f.StopService(); }, CBManagerStateUnsupported},
    };
    // Each row builds a fresh service, central and link, so one loss does not leak into the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StartPoweredOn();
        const auto printer = AddPrinter("10:00:00:00:00:01");
        auto peripheral = Discover();
        ASSERT_NE(peripheral, nullptr);
        ASSERT_NE(Open(peripheral), nullptr);
        row.lose(*bluez_, adapter_, printer.device);
        ASSERT_TRUE(events_->WaitFor("disconnect", 1));
        // A loss that was not asked for is reported with an error, unlike the cancel in the next
        // test.
        EXPECT_TRUE(events_->Of("disconnect")[0].error);
        EXPECT_EQ(peripheral->state(), CBPeripheral::Disconnected);
        // Services are dropped along with the link, so a reconnect has to discover them again.
        EXPECT_TRUE(peripheral->services().empty());
        // The manager's state follows what was lost: the link alone, the power, the adapter, or
        // the whole service.
        EXPECT_TRUE(WaitForState(row.stateAfter));
        std::this_thread::sleep_for(kQuiet);
        EXPECT_EQ(events_->Count("disconnect"), 1u);
        // The radio is the process's: the next row starts once it knows this service gone.
        bluez_.reset();
        EXPECT_TRUE(WaitForState(CBManagerStateUnsupported));
        central_.reset();
        // A new recorder makes the next row's counts start from zero.
        events_ = std::make_shared<BleEventRecorder>();
    }
}

TEST_F(BluezRadioTest, CancellingAtOnceReportsTheDisconnectionAndReleasesTheLink) {
    StartPoweredOn();
    const auto printer = AddPrinter("10:00:00:00:00:01");
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    ASSERT_NE(Open(peripheral), nullptr);
    // Calls are cleared so the order checked below contains only what the cancel sent.
    bluez_->ClearCalls();
    central_->cancelPeripheralConnection(peripheral);
    EXPECT_EQ(peripheral->state(), CBPeripheral::Disconnected);  // at once, for a quick reopen
    ASSERT_TRUE(events_->WaitFor("disconnect", 1));
    // A cancel the app asked for is reported without an error.
    EXPECT_FALSE(events_->Of("disconnect")[0].error);
    ASSERT_TRUE(bluez_->WaitForCalls("Disconnect", 1, kWait));
    const auto calls = bluez_->Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].member, "StopNotify");  // the session goes before the link
    EXPECT_EQ(calls[1].member, "Disconnect");

    // A connect made before BlueZ finished disconnecting is sent after it did.
    bluez_->ClearCalls();
    // Disconnect is answered 200 ms late, so the reopen below is requested while BlueZ is still
    // disconnecting.
    bluez_->ScriptOnce(printer.device, "Disconnect", Answer::Ok(200ms));
    ASSERT_NE(Open(peripheral), nullptr);
    central_->cancelPeripheralConnection(peripheral);
    // The second Open must hold its Connect until the delayed Disconnect has been answered, giving
    // the order Connect, Disconnect, Connect.
    ASSERT_NE(Open(peripheral), nullptr);
    const auto order = bluez_->Calls();
    std::vector<std::string> links;
    for (const auto& call : order) {
        if (call.member == "Connect" || call.member == "Disconnect") links.push_back(call.member);
    }
    EXPECT_THAT(links, ElementsAre("Connect", "Disconnect", "Connect"));
    EXPECT_EQ(events_->Count("disconnect"), 2u);

    // Cancelling a connect that BlueZ has not answered ends it too.
    central_->cancelPeripheralConnection(peripheral);
    ASSERT_TRUE(bluez_->WaitForCalls("Disconnect", 2, kWait));
    // This connect is never answered, so only the cancel can end it.
    bluez_->ScriptOnce(printer.device, "Connect", Answer::Hold());
    central_->connectPeripheral(peripheral);
    ASSERT_TRUE(bluez_->WaitForCalls("Connect", 3, kWait));
    central_->cancelPeripheralConnection(peripheral);
    ASSERT_TRUE(events_->WaitFor("disconnect", 4));
    EXPECT_TRUE(bluez_->WaitForCalls("Disconnect", 3, kWait));
    // Waiting one full connect timeout shows that the cancelled connect's own bound never fires as
    // a failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(FastTiming().connectTimeoutMs));
    EXPECT_EQ(events_->Count("fail"), 0u);  // the late reply of the cancelled connect is nobody's
}

TEST_F(BluezRadioTest, AConnectToADeviceBlueZForgotWaitsForItToBeSeenAgain) {
    StartPoweredOn();
    const auto printer = AddPrinter("10:00:00:00:00:01");
    // The second device is named "fence" so the two sightings can be told apart below.
    const auto fence = AddPrinter("10:00:00:00:00:02", std::nullopt, -60, "fence");
    // Discover(2) waits for both sightings before they are sorted by name.
    ASSERT_NE(Discover(2), nullptr);
    std::shared_ptr<CBPeripheral> peripheral, other;
    for (const auto& e : events_->Of("discover")) (e.name == std::optional<std::string>("fence") ? other : peripheral) = e.peripheral;
    ASSERT_NE(peripheral, nullptr);
    ASSERT_NE(other, nullptr);
    bluez_->RemoveDevice(printer.device);
    // Signals are handled in order: once the other device's new name is known, so is the removal.
    bluez_->SetName(fence.device, "renamed");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The rename is a barrier: signals arrive in order, so once "renamed" is seen the removal of
    // the printer is known too.
    while (other->name() != std::optional<std::string>("renamed") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    central_->connectPeripheral(peripheral);
    // A connect to a device BlueZ has removed stays Connecting and sends no Connect call yet.
    EXPECT_EQ(peripheral->state(), CBPeripheral::Connecting);
    // The second StartDiscovery is the radio scanning for the forgotten device, since Discover
    // already made the first.
    ASSERT_TRUE(bluez_->WaitForCalls("StartDiscovery", 2, kWait));  // scanning to find it again
    EXPECT_EQ(bluez_->CountCalls("Connect"), 0u);
    // Re-adding the same address lets the pending connect go on with the same peripheral object.
    AddPrinter("10:00:00:00:00:01");
    ASSERT_TRUE(events_->WaitFor("connect", 1));
    EXPECT_EQ(events_->Of("connect")[0].peripheral, peripheral);
    // Discovery started for the connect is stopped once the device is found.
    EXPECT_TRUE(bluez_->WaitForCalls("StopDiscovery", 2, kWait));
}

TEST_F(BluezRadioTest, WritesWithoutResponseWaitForASlotWhileTooManyAreUnanswered) {
    StartPoweredOn();
    const auto printer = AddPrinter("10:00:00:00:00:01");
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    auto characteristic = Open(peripheral);
    ASSERT_NE(characteristic, nullptr);
    // Holding command writes keeps them unanswered, so the limit on writes in flight can be
    // observed.
    bluez_->HoldCommandWrites(true);
    constexpr int kPieces = 20;
    std::atomic<int> sent{0};
    // writeValue blocks while no slot is free, so the writes run on their own thread while this
    // thread watches and releases them.
    std::thread writer([&] {
        for (int i = 0; i < kPieces; ++i) {
            peripheral->writeValue({static_cast<uint8_t>(i)}, characteristic, CBCharacteristicWriteWithoutResponse);
            ++sent;
        }
    });
    ASSERT_TRUE(bluez_->WaitForHeldCommandWrites(4, kWait));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(bluez_->HeldCommandWrites(), 4u);
    // Four writes are in flight and the fifth call has not returned.
    EXPECT_EQ(sent.load(), 4);  // the fifth waits for a slot
    // Releasing one held write at a time frees one slot at a time until every piece has been sent.
    while (sent.load() < kPieces) {
        bluez_->ReleaseCommandWrites(1);
        std::this_thread::sleep_for(1ms);
    }
    writer.join();
    bluez_->HoldCommandWrites(false);
    ASSERT_TRUE(bluez_->WaitForCalls("WriteValue", kPieces, kWait));
    // At no point were more than four command writes held at once.
    EXPECT_LE(bluez_->MaxHeldCommandWrites(), 4u);
    const auto writes = bluez_->CallsOf("WriteValue");
    // Waiting for slots keeps the pieces in the order they were written.
    for (int i = 0; i < kPieces; ++i) EXPECT_EQ(writes[i].value, Bytes{static_cast<uint8_t>(i)});

    // A writer waiting for a slot gives up when the link goes.
    bluez_->HoldCommandWrites(true);
    // Six writes go out: four fill the slots and the fifth blocks.
    std::thread blocked([&] {
        for (int i = 0; i < 6; ++i) peripheral->writeValue({0xEE}, characteristic, CBCharacteristicWriteWithoutResponse);
    });
    ASSERT_TRUE(bluez_->WaitForHeldCommandWrites(4, kWait));
    bluez_->DropLink(printer.device);
    // The join returns only because dropping the link wakes the blocked writer; otherwise this
    // test would hang here.
    blocked.join();
    EXPECT_TRUE(events_->WaitFor("disconnect", 1));
}

}  // namespace
}  // namespace qvtest
