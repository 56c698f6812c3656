// The process-wide central over the simulated radio: the advertisement filter, counted scan
// subscriptions, the registry of printers seen, and opening and closing proxies through it.
// The central and its registry live for the whole process: every test uses addresses of its
// own and ends the subscriptions it made.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/MBCentralManager.h"
#include "ble/MBPeripheralProxyV1.h"
#include "ble/razi_ios_ble_proxy.h"
#include "platform/DispatchQueue.h"
#include "support/ScopedBleTiming.h"
#include "support/SimulatedBle.h"

namespace {

using namespace std::chrono_literals;

// Service and characteristic carried by printers added through AddV1Printer. Notifications on
// kCharacteristic reach an opened proxy's Read.
const char* kService = "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2";
const char* kCharacteristic = "BEF8D6C9-9C21-4C9E-B632-BD58C1009F9F";
// Write with response, write without response, and notify: the properties of a V1 printer in these
// tests.
constexpr int kProfileProperties =
    CBCharacteristicPropertyWrite | CBCharacteristicPropertyWriteWithoutResponse | CBCharacteristicPropertyNotify;

// What the discovery callbacks of one subscription saw.
struct Discoveries {
    // One callback call. The simple callback has no RSSI and no peripheral, so those fields stay 0
    // and null for it.
    struct Seen {
        std::string kind, name, address;
        int rssi = 0;
        const void* peripheral = nullptr;
    };
    // Mutable so that CountAddress, a const method, can still take the lock.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> seen;

    // Both callbacks are plain functions. data is the Discoveries pointer given to scan, cast back
    // here.
    static void Simple(const char* name, const char* address, const void* data) {
        static_cast<Discoveries*>(const_cast<void*>(data))->Add({"simple", name, address, 0, nullptr});
    }
    static void Full(const void* peripheral, const char* name, const char* address, int rssi, const void* data) {
        static_cast<Discoveries*>(const_cast<void*>(data))->Add({"full", name, address, rssi, peripheral});
    }
    void Add(Seen s) {
        std::lock_guard<std::mutex> hold(mutex);
        seen.push_back(std::move(s));
        changed.notify_all();
    }
    // Waits up to five seconds for a matching entry and returns false on timeout, so callers can
    // ASSERT on the result.
    bool WaitFor(const std::string& kind, const std::string& address) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, 5s, [&] { return Find(kind, address) != nullptr; });
    }
    // With the lock held by the caller, or after the subscription ended.
    const Seen* Find(const std::string& kind, const std::string& address) const {
        // Returns a pointer into seen, which a later push_back may move; this is why the locking
        // rule applies.
        for (const auto& s : seen) {
            if (s.kind == kind && s.address == address) return &s;
        }
        return nullptr;
    }
    size_t CountAddress(const std::string& address) const {
        std::lock_guard<std::mutex> hold(mutex);
        size_t n = 0;
        // Each match adds one, because the bool converts to 0 or 1.
        for (const auto& s : seen) n += s.address == address;
        return n;
    }
};

class CentralTest : public ::testing::Test {
protected:
    // Settling on both sides keeps reports queued during one test out of the next test's checks.
    void SetUp() override { Settle(); }
    void TearDown() override { Settle(); }

    static MBCentralManagerProxy& central() { return MBCentralManager::proxy(); }
    // Lets the central's queue run what the radio reported so far.
    static void Settle() { central().queue()->waitIdle(); }
    // The radio-level scanning flag, separate from how many subscriptions exist.
    bool Scanning() { return central().myCentralManager()->isScanning(); }

    std::shared_ptr<SimulatedPrinter> AddV1Printer(const std::string& name, std::vector<uint8_t> address) {
        auto printer = radio.AddPrinter(name, qvtest::PrinterAdvert(address));
        printer->addService(kService, {{kCharacteristic, kProfileProperties}});
        return printer;
    }
    // Adds the printer and waits until the registry knows its address.
    std::shared_ptr<SimulatedPrinter> SeenV1Printer(const std::string& name, std::vector<uint8_t> address,
                                                    const std::string& text) {
        Discoveries found;
        // A temporary subscription keeps the radio reporting until the address is seen. Stopping
        // it afterwards leaves the subscription count where the test found it.
        const int number = MBCentralManager::scan(nullptr, &Discoveries::Simple, &found);
        auto printer = AddV1Printer(name, std::move(address));
        EXPECT_TRUE(found.WaitFor("simple", text));
        MBCentralManager::stopScan(number);
        return printer;
    }

    // timing lets a test change BleTiming fields; log counts logged lines by their text; radio
    // gives access to the simulated printers.
    qvtest::ScopedBleTiming timing;
    qvtest::LogCapture log;
    qvtest::ScopedRadio radio;
};

TEST(AdvertisementFilter, AddressFromManufacturerData) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::string address;
    };
    // A report is kept only when its data begins 0x4B 0x43 and has at least six more bytes. Those
    // six become upper-case hex pairs joined by colons, and anything after them is ignored. For
    // example, the longer-data case gives AB:CD:EF:00:11:22. Five address bytes, a wrong prefix,
    // empty data or a null pointer all give the empty string.
    const Case cases[] = {
        {"printer", {0x4B, 0x43, 0x01, 0x02, 0x03, 0x0A, 0x0B, 0xFF}, "01:02:03:0A:0B:FF"},
        {"longer data", {0x4B, 0x43, 0xAB, 0xCD, 0xEF, 0x00, 0x11, 0x22, 0x99, 0x98}, "AB:CD:EF:00:11:22"},
        {"only five address bytes", {0x4B, 0x43, 1, 2, 3, 4, 5}, ""},
        {"second byte 44", {0x4B, 0x44, 1, 2, 3, 4, 5, 6}, ""},
        {"first byte 4A", {0x4A, 0x43, 1, 2, 3, 4, 5, 6}, ""},
        {"empty", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MBPrinterAddressFromManufacturerData(&c.data), c.address) << c.name;
    EXPECT_EQ(MBPrinterAddressFromManufacturerData(nullptr), "");
}

TEST(ScanNumbers, RiseByOneAndWrapToOne) {
    MBPeripheralDiscoverInfo::setCurrentNumberForTesting(0);
    EXPECT_EQ(MBPeripheralDiscoverInfo::nextNumber(), 1);
    EXPECT_EQ(MBPeripheralDiscoverInfo::nextNumber(), 2);
    // From INT_MAX - 1 the next numbers are INT_MAX and then 1, so the wrap skips 0 and every
    // negative value.
    MBPeripheralDiscoverInfo::setCurrentNumberForTesting(INT_MAX - 1);
    EXPECT_EQ(MBPeripheralDiscoverInfo::nextNumber(), INT_MAX);
    EXPECT_EQ(MBPeripheralDiscoverInfo::nextNumber(), 1);
}

TEST_F(CentralTest, RunsOnItsOwnQueueAndStopsTheRadioWhenTheLastSubscriberLeaves) {
    EXPECT_EQ(central().queue()->label(), "com.kelvorund.MBCentralManagerProxy");
    EXPECT_TRUE(central().myCentralManager()->options().showPowerAlert);
    EXPECT_TRUE(central().myCentralManager()->options().restoreIdentifier);
    EXPECT_TRUE(Scanning());  // from the power-on report on
    EXPECT_GE(log.Count("centralManager powered on"), 1u);

    // Two subscriptions with no callbacks. Their numbers rise by one per scan, and the first one's
    // scan line appears exactly once.
    const int first = MBCentralManager::scan(nullptr, nullptr, nullptr);
    const int second = MBCentralManager::scan(nullptr, nullptr, nullptr);
    EXPECT_GE(first, 1);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(log.Count("scan " + std::to_string(first)), 1u);

    // Stopping one of two subscriptions leaves the radio scanning and logs no radio stop. Stopping
    // the last one stops the radio and logs one stopScan line.
    MBCentralManager::stopScan(first);
    EXPECT_TRUE(Scanning());
    EXPECT_EQ(log.Count("myCentralManager stopScan"), 0u);
    MBCentralManager::stopScan(second);
    EXPECT_FALSE(Scanning());
    EXPECT_EQ(log.Count("myCentralManager stopScan"), 1u);
    EXPECT_EQ(log.Count("stopScan " + std::to_string(second)), 1u);

    MBCentralManager::stopScan(second);  // not subscribed: removes nothing, the radio stays off
    EXPECT_FALSE(Scanning());
    EXPECT_EQ(central().subscriptionCount(), 0u);
}

TEST_F(CentralTest, PowerLossKeepsSubscriptionsAndPowerOnRestartsTheScan) {
    // Power loss turns scanning off but keeps the subscription, so the power-on report alone
    // restarts the scan. Ending the single subscription then turns scanning off again.
    const int number = MBCentralManager::scan(nullptr, nullptr, nullptr);
    radio.SetPower(CBManagerStatePoweredOff);
    Settle();
    EXPECT_FALSE(Scanning());
    EXPECT_GE(log.Count("centralManager not powered on"), 1u);
    radio.SetPower(CBManagerStatePoweredOn);
    Settle();
    EXPECT_TRUE(Scanning());
    MBCentralManager::stopScan(number);
    EXPECT_FALSE(Scanning());
}

TEST_F(CentralTest, ReportsOnlyPrintersAndKeepsOneRegistryEntryPerAddress) {
    Discoveries found;
    const int number = MBCentralManager::scan(&Discoveries::Full, &Discoveries::Simple, &found);
    // Of these five printers, only the first two carry an address in their data. Short has five
    // address bytes, Other has a wrong second byte, and None has no data, so none of those three
    // is reported.
    auto named = radio.AddPrinter("P58", qvtest::PrinterAdvert({0x10, 0x20, 0x30, 0x0A, 0x0B, 0xF1}));
    named->setRssi(-47);
    // No name: the callbacks receive the text null, while the registry log writes (null).
    radio.AddPrinter(std::nullopt, qvtest::PrinterAdvert({0x10, 0x20, 0x30, 0x0A, 0x0B, 0xF2}));
    radio.AddPrinter("Short", qvtest::PrinterAdvert({0x10, 0x20, 0x30, 0x0A, 0x0B}));
    radio.AddPrinter("Other", {0x4B, 0x44, 0x10, 0x20, 0x30, 0x0A, 0x0B, 0xF3});
    radio.AddPrinter("None", {});
    ASSERT_TRUE(found.WaitFor("full", "10:20:30:0A:0B:F1"));
    ASSERT_TRUE(found.WaitFor("full", "10:20:30:0A:0B:F2"));
    Settle();
    named->advertise();  // with the new RSSI
    Settle();
    MBCentralManager::stopScan(number);

    {
        std::lock_guard<std::mutex> hold(found.mutex);
        for (const auto& s : found.seen) {
            EXPECT_TRUE(s.address == "10:20:30:0A:0B:F1" || s.address == "10:20:30:0A:0B:F2") << s.address;
        }
        // In each report the simple callback precedes the full one. The last entry is therefore
        // the full one from the repeated advertisement, carrying -47; a simple entry would carry
        // 0.
        EXPECT_EQ(found.Find("full", "10:20:30:0A:0B:F1")->name, "P58");
        EXPECT_EQ(found.seen.back().rssi, -47);  // the last advertisement's
        EXPECT_EQ(found.Find("simple", "10:20:30:0A:0B:F2")->name, "null");
        // The simple callback of a subscription runs before its full one.
        EXPECT_EQ(found.seen[0].kind, "simple");
    }
    // F1 was reported twice, once for its first advertisement and once for the repeat, and each
    // report gives a simple and a full entry: at least 4.
    EXPECT_GE(found.CountAddress("10:20:30:0A:0B:F1"), 4u);  // duplicates are reported

    const std::string address = "10:20:30:0A:0B:F1";
    // Registry lookup takes a pointer to the address text and compares it exactly. The lower-case
    // form and a null pointer both find nothing.
    auto info = central().findPeripheralInfoByAddress(&address);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->peripheral().get(), found.Find("full", address)->peripheral);
    EXPECT_EQ(log.Count("newPeripheralInfo P58 10:20:30:0A:0B:F1"), 1u);
    EXPECT_EQ(log.Count("newPeripheralInfo (null) 10:20:30:0A:0B:F2"), 1u);
    const std::string lower = "10:20:30:0a:0b:f1";
    EXPECT_EQ(central().findPeripheralInfoByAddress(&lower), nullptr);
    EXPECT_EQ(central().findPeripheralInfoByAddress(nullptr), nullptr);

    // The same address from a new peripheral object updates the entry.
    const size_t entries = central().registrySize();
    auto old = info->peripheral();
    SimulatedRadio::Instance().removePrinter(named);
    SeenV1Printer("P58", {0x10, 0x20, 0x30, 0x0A, 0x0B, 0xF1}, address);
    EXPECT_NE(info->peripheral(), old);
    EXPECT_EQ(central().findPeripheralInfoByAddress(&address), info);
    EXPECT_EQ(central().registrySize(), entries);
    EXPECT_EQ(log.Count("newPeripheralInfo P58 10:20:30:0A:0B:F1"), 1u);
}

// A callback that ends its own subscription is not called again, and one that subscribes
// does not upset the walk.
TEST_F(CentralTest, CallbacksMayUnsubscribeAndSubscribe) {
    struct Self {
        int number = 0;
        int extra = 0;
        std::atomic<int> calls{0};
    };
    // Static because the callback is a captureless lambda that must convert to a plain function
    // pointer. It is reset here because a static outlives a single run.
    static Self self;
    self.calls = 0;
    self.extra = 0;
    self.number = MBCentralManager::scan(
        nullptr,
        [](const char*, const char*, const void*) {
            // Only the first call subscribes once more and ends its own subscription. Later
            // reports must not reach this callback, so calls stays 1.
            if (self.calls++ == 0) {
                self.extra = MBCentralManager::scan(nullptr, nullptr, nullptr);
                MBCentralManager::stopScan(self.number);
            }
        },
        nullptr);
    Discoveries found;
    // A second subscriber, which must keep being called after the first one has left.
    const int watcher = MBCentralManager::scan(nullptr, &Discoveries::Simple, &found);
    auto printer = radio.AddPrinter("P", qvtest::PrinterAdvert({0x10, 0x20, 0x30, 0x0A, 0x0B, 0xF4}));
    ASSERT_TRUE(found.WaitFor("simple", "10:20:30:0A:0B:F4"));
    printer->advertise();
    printer->advertise();
    Settle();
    EXPECT_EQ(self.calls, 1);
    // F4 was reported three times, the first advertisement and two repeats, and each gives the
    // watcher at least one simple entry.
    EXPECT_GE(found.CountAddress("10:20:30:0A:0B:F4"), 3u);
    // extra was created inside the callback. Ending it here brings the subscription count below to
    // zero.
    MBCentralManager::stopScan(self.extra);
    MBCentralManager::stopScan(watcher);
    EXPECT_EQ(central().subscriptionCount(), 0u);
}

TEST_F(CentralTest, OpensByAddressAtOnceWhenSeenAndClosesThroughTheRegistry) {
    auto printer = SeenV1Printer("P58", {0x20, 0x20, 0x30, 0x0A, 0x0B, 0x01}, "20:20:30:0A:0B:01");
    // Scan lines counted before the open, because a known address must not start another search.
    const size_t scans = log.Count("scan ");
    const std::string address = "20:20:30:0A:0B:01";
    auto proxy = MBCentralManager::OpenAddressV1(&address);
    ASSERT_NE(proxy, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<MBPeripheralProxyV1>(proxy), nullptr);
    EXPECT_EQ(log.Count("scan "), scans);  // no search for a known address
    EXPECT_TRUE(printer->isConnected());
    // The central registers the opened proxy under its peripheral.
    EXPECT_EQ(central().findPeripheralProxyByPerihperal(proxy->myPeripheral()), proxy);

    // A second open of the same peripheral, of any profile, fails and leaves the first alone.
    EXPECT_EQ(MBCentralManager::OpenAddressV1(&address), nullptr);
    EXPECT_EQ(MBCentralManager::OpenPeripheralV1(proxy->myPeripheral()), nullptr);
    // Even with profile 4 the open is refused, and connectCount stays 1: none of the three refused
    // opens reached the printer.
    EXPECT_EQ(central().OpenPeripheral(proxy->myPeripheral(), 4), nullptr);
    EXPECT_EQ(central().proxyCount(), 1u);
    EXPECT_TRUE(proxy->IsOpened());
    EXPECT_EQ(printer->connectCount(), 1);

    // The central routes the printer's data to the proxy.
    ASSERT_TRUE(printer->notify(kCharacteristic, {5, 6, 7}));
    uint8_t buffer[3] = {};
    // Read takes the buffer, an offset, a count and a timeout. The three notified bytes fill the
    // buffer.
    EXPECT_EQ(proxy->Read(buffer, 0, 3, 1000), 3);
    EXPECT_EQ(buffer[2], 7);

    // Closing disconnects the printer, marks the proxy closed and removes it from the central.
    // Closing null is accepted and changes nothing visible.
    MBCentralManager::ClosePeripheralProxy(proxy);
    EXPECT_FALSE(printer->isConnected());
    EXPECT_FALSE(proxy->IsOpened());
    EXPECT_EQ(central().proxyCount(), 0u);
    MBCentralManager::ClosePeripheralProxy(nullptr);
}

TEST_F(CentralTest, UnknownProfilesAndMissingProxiesFailWithoutRegistering) {
    auto printer = SeenV1Printer("P58", {0x20, 0x20, 0x30, 0x0A, 0x0B, 0x02}, "20:20:30:0A:0B:02");
    const std::string address = "20:20:30:0A:0B:02";
    auto peripheral = central().findPeripheralByAddress(&address);
    ASSERT_NE(peripheral, nullptr);
    // Profile 4 and a null peripheral both fail before any connect: connectCount stays 0 and
    // nothing is registered.
    EXPECT_EQ(central().OpenPeripheral(peripheral, 4), nullptr);
    EXPECT_EQ(central().OpenPeripheral(nullptr, kBleProfileV1), nullptr);
    EXPECT_EQ(central().proxyCount(), 0u);
    EXPECT_EQ(printer->connectCount(), 0);
    // The central refuses to register either a null proxy or one built without a peripheral.
    EXPECT_FALSE(central().addPeripheralProxyToArray(nullptr));
    EXPECT_FALSE(central().addPeripheralProxyToArray(std::make_shared<MBPeripheralProxyV1>(nullptr, nullptr)));
}

TEST_F(CentralTest, OpenFailsWhenThePrinterRefusesTheConnection) {
    auto printer = SeenV1Printer("P58", {0x20, 0x20, 0x30, 0x0A, 0x0B, 0x03}, "20:20:30:0A:0B:03");
    // Every connect is refused. The open fails, and the proxy logs the failure.
    printer->setConnectAnswer(SimulatedPrinter::ConnectAnswer::Fail);
    const std::string address = "20:20:30:0A:0B:03";
    EXPECT_EQ(MBCentralManager::OpenAddressV1(&address), nullptr);
    EXPECT_GE(printer->connectCount(), 1);
    EXPECT_EQ(central().proxyCount(), 0u);
    EXPECT_GE(log.Count("Failed to connect P58"), 1u);  // the event reached the proxy
}

TEST_F(CentralTest, OpenByAddressWaitsForThePrinterToBeSeen) {
    // The lookup is long enough for the printer that appears after 50 ms. OpenAddressV1 blocks in
    // its search until then.
    timing.Set([](BleTiming& t) { t.addressLookupMs = 3000; });
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        AddV1Printer("Late", {0x20, 0x20, 0x30, 0x0A, 0x0B, 0x04});
    });
    const std::string address = "20:20:30:0A:0B:04";
    auto proxy = MBCentralManager::OpenAddressV1(&address);
    late.join();
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(central().subscriptionCount(), 0u);  // the search's own subscription ended
    MBCentralManager::ClosePeripheralProxy(proxy);
}

TEST_F(CentralTest, OpenByAnAddressNeverSeenFailsAfterTheLookup) {
    // The lookup is cut to 100 ms so the failed search ends soon. The open must still wait it out
    // in full.
    timing.Set([](BleTiming& t) { t.addressLookupMs = 100; });
    SeenV1Printer("P58", {0x20, 0x20, 0x30, 0x0A, 0x0B, 0x05}, "20:20:30:0A:0B:05");
    const std::string lower = "20:20:30:0a:0b:05";  // addresses compare as exact text
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MBCentralManager::OpenAddressV1(&lower), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(log.Count("No peripheral for address 20:20:30:0a:0b:05"), 1u);
    EXPECT_EQ(central().subscriptionCount(), 0u);
    // A null address fails at once.
    EXPECT_EQ(MBCentralManager::OpenAddressV1(nullptr), nullptr);
}

TEST_F(CentralTest, BridgesForwardToTheHeldProxyAndAreEmptyOtherwise) {
    razi_ios_ble_proxyv1 bridge;
    uint8_t buffer[2] = {0xEE, 0xEE};
    // Before any open the bridge holds no proxy. Reads and writes return -1 without touching the
    // buffer, and the other calls do nothing.
    EXPECT_FALSE(bridge.IsOpened());
    EXPECT_FALSE(bridge.IsConnectionValid());
    EXPECT_EQ(bridge.Write(buffer, 2, 100), -1);
    EXPECT_EQ(bridge.Read(buffer, 2, 100), -1);
    EXPECT_EQ(buffer[0], 0xEE);
    bridge.SetWriteMode(1, 20, 5, 1);  // not remembered
    bridge.SkipAvailable();
    bridge.Close();
    EXPECT_FALSE(bridge.OpenAddress(nullptr));
    EXPECT_FALSE(bridge.OpenPeripheral(nullptr));

    auto printer = SeenV1Printer("P58", {0x20, 0x20, 0x30, 0x0A, 0x0B, 0x06}, "20:20:30:0A:0B:06");
    // The bridge opens by address text and then forwards calls to the proxy it holds.
    ASSERT_TRUE(bridge.OpenAddress("20:20:30:0A:0B:06"));
    EXPECT_TRUE(bridge.IsOpened());
    EXPECT_TRUE(bridge.IsConnectionValid());
    const uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(bridge.Write(bytes, 3, 100), 3);
    ASSERT_FALSE(printer->writes().empty());
    EXPECT_EQ(printer->writes().back().type, 1);  // the proxy's default: without response
    ASSERT_TRUE(printer->notify(kCharacteristic, {9, 8}));
    EXPECT_EQ(bridge.Read(buffer, 2, 1000), 2);
    EXPECT_EQ(buffer[0], 9);

    printer->disconnect();  // the bridge keeps the proxy; reads and writes fail
    Settle();
    EXPECT_TRUE(bridge.IsOpened());
    EXPECT_EQ(bridge.Read(buffer, 2, 100), -1);
    // Close is called twice to show that a second call on a closed bridge does nothing. Afterwards
    // the central holds no proxy.
    bridge.Close();
    bridge.Close();
    EXPECT_FALSE(bridge.IsOpened());
    EXPECT_EQ(central().proxyCount(), 0u);

    // Opening by the peripheral object itself.
    const std::string address = "20:20:30:0A:0B:06";
    // The bridge also accepts the raw peripheral pointer once the central's registry knows it.
    auto peripheral = central().findPeripheralByAddress(&address);
    ASSERT_TRUE(bridge.OpenPeripheral(peripheral.get()));
    bridge.Close();
}

TEST_F(CentralTest, OpensByPeripheralOnlyWhatTheCentralReported) {
    auto printer = SeenV1Printer("P58", {0x20, 0x20, 0x30, 0x0A, 0x0B, 0x08}, "20:20:30:0A:0B:08");
    razi_ios_ble_proxyv1 bridge;
    // Not a peripheral at all: refused, not followed.
    std::vector<uint64_t> notAPeripheral(16, 0x4141414141414141);
    EXPECT_FALSE(bridge.OpenPeripheral(notAPeripheral.data()));
    // A peripheral of another central.
    auto events = std::make_shared<qvtest::BleEventRecorder>();
    auto queue = std::make_shared<DispatchQueue>("test.other", DispatchQueue::Kind::Serial);
    // A separate central on its own queue discovers the same simulated printer. This yields a
    // peripheral object the shared central never reported.
    auto other = CBCentralManager::Create(events, queue);
    other->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(events->WaitFor("discover", 1));
    other->stopScan();
    EXPECT_FALSE(bridge.OpenPeripheral(events->Of("discover")[0].peripheral.get()));
    // No connect began: there is no Connecting line, no connect count on the printer and no proxy.
    EXPECT_EQ(log.Count("Connecting "), 0u);
    EXPECT_EQ(printer->connectCount(), 0);
    EXPECT_EQ(central().proxyCount(), 0u);
    // The other central is released and its queue drained before the next test.
    other.reset();
    queue->waitIdle();
}

TEST_F(CentralTest, EnumeratorSubscribesOnTheSharedCentral) {
    Discoveries found;
    // The enumerator's numbers come from the same central, so ending its scan brings the
    // subscription count back to zero.
    const int number = razi_ios_ble_enumerator::scan(nullptr, &Discoveries::Simple, &found);
    EXPECT_GE(number, 1);
    radio.AddPrinter("E", qvtest::PrinterAdvert({0x20, 0x20, 0x30, 0x0A, 0x0B, 0x07}));
    EXPECT_TRUE(found.WaitFor("simple", "20:20:30:0A:0B:07"));
    razi_ios_ble_enumerator::stopScan(number);
    EXPECT_EQ(central().subscriptionCount(), 0u);
}

// Lowers the registry's bound for one test and restores the shipped one.
class ScopedRegistryBound {
public:
    // Changes the shared central's bound. The destructor restores kRegistryBound even when an
    // assertion ends the test early, and copying is deleted so the restore happens once.
    explicit ScopedRegistryBound(size_t bound) { MBCentralManager::proxy().setRegistryBoundForTesting(bound); }
    ~ScopedRegistryBound() {
        MBCentralManager::proxy().setRegistryBoundForTesting(MBCentralManagerProxy::kRegistryBound);
    }
    ScopedRegistryBound(const ScopedRegistryBound&) = delete;
    ScopedRegistryBound& operator=(const ScopedRegistryBound&) = delete;
};

// The registry's bound, with a subscription that keeps the radio scanning. Printers here have
// the addresses 40:40:40:0A:hh:ll for a number n = 0xhhll.
class RegistryTest : public CentralTest {
protected:
    void SetUp() override {
        CentralTest::SetUp();
        // This subscription keeps the radio scanning and hands found to the full callback, which
        // lets Reported look up pointers.
        number = MBCentralManager::scan(&Discoveries::Full, nullptr, &found);
    }
    void TearDown() override {
        MBCentralManager::stopScan(number);
        CentralTest::TearDown();
    }

    static std::vector<uint8_t> Bytes(int n) {
        // For n = 0x0102 this gives 40 40 40 0A 01 02, and Address(n) gives the text
        // 40:40:40:0A:01:02.
        return {0x40, 0x40, 0x40, 0x0A, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    }
    static std::string Address(int n) {
        // Room for seventeen characters plus the terminator.
        char text[18];
        std::snprintf(text, sizeof text, "40:40:40:0A:%02X:%02X", (n >> 8) & 0xFF, n & 0xFF);
        return text;
    }
    // A printer that stays in range; the registry has seen it when this returns.
    std::shared_ptr<SimulatedPrinter> Sight(int n) {
        auto printer = AddV1Printer("R", Bytes(n));
        Settle();
        return printer;
    }
    // A printer that advertises once as it passes and is gone: only the registry keeps it.
    static void PassBy(int n) {
        // Created directly rather than through AddV1Printer, so it has no services. It is removed
        // once the central has handled its advertisement.
        auto printer = SimulatedPrinter::Create("R", qvtest::PrinterAdvert(Bytes(n)));
        SimulatedRadio::Instance().addPrinter(printer);
        Settle();
        SimulatedRadio::Instance().removePrinter(printer);
    }
    static bool Known(int n) {
        const std::string address = Address(n);
        return central().findPeripheralInfoByAddress(&address) != nullptr;
    }
    // The untyped pointer the discovery callback passed for that printer.
    void* Reported(int n) {
        // Locked because the scan is still running and found may grow meanwhile.
        std::lock_guard<std::mutex> hold(found.mutex);
        const auto* seen = found.Find("full", Address(n));
        return seen ? const_cast<void*>(seen->peripheral) : nullptr;
    }

    Discoveries found;
    int number = 0;
};

TEST_F(RegistryTest, KeepsTheMostRecentlySeenAndEvictsTheLeastRecentlySeen) {
    // With a bound of 3: sightings 1, 2 and 3 fill the registry, the re-advertisement makes the
    // order 2, 3, 1, and sighting 4 evicts 2, the least recently seen.
    ScopedRegistryBound bound(3);
    auto first = Sight(1);
    Sight(2);
    Sight(3);
    EXPECT_EQ(central().registrySize(), 3u);  // other tests' printers went first
    first->advertise();                       // seen again: now the most recent
    Settle();
    Sight(4);
    EXPECT_TRUE(Known(1));
    EXPECT_FALSE(Known(2));
    EXPECT_TRUE(Known(3));
    EXPECT_TRUE(Known(4));
    EXPECT_EQ(central().registrySize(), 3u);

    // Within the bound: the callback's pointer and the address both open, without a search.
    const size_t scans = log.Count("scan ");
    razi_ios_ble_proxyv1 bridge;
    // Printer 3 is still listed, so its reported pointer opens without any search.
    ASSERT_TRUE(bridge.OpenPeripheral(Reported(3)));
    bridge.Close();
    ASSERT_TRUE(bridge.OpenAddress(Address(1).c_str()));
    bridge.Close();
    EXPECT_EQ(log.Count("scan "), scans);

    // Evicted: its old pointer opens nothing; its address costs a search, which finds it.
    EXPECT_FALSE(bridge.OpenPeripheral(Reported(2)));
    // Printer 2 is still in range, so the search started by its address finds it again.
    ASSERT_TRUE(bridge.OpenAddress(Address(2).c_str()));
    EXPECT_EQ(log.Count("scan "), scans + 1);
    bridge.Close();
    EXPECT_EQ(central().proxyCount(), 0u);
}

TEST_F(RegistryTest, APrinterInUseStaysWhenItIsTheLeastRecentlySeen) {
    using Release = std::function<void()>;
    struct Case {
        const char* name;
        // Puts the printer in use; returns what ends that use.
        std::function<Release(SimulatedPrinter&, const std::shared_ptr<CBPeripheral>&)> use;
    };
    const Case cases[] = {
        {"open proxy over a lost link",
         [](SimulatedPrinter& printer, const std::shared_ptr<CBPeripheral>& peripheral) -> Release {
             auto proxy = MBCentralManager::OpenPeripheralV1(peripheral);
             EXPECT_NE(proxy, nullptr);
             printer.disconnect();
             Settle();
             EXPECT_EQ(peripheral->state(), CBPeripheral::Disconnected);
             return [proxy] { MBCentralManager::ClosePeripheralProxy(proxy); };
         }},
        {"connection pending without a proxy",
         [](SimulatedPrinter& printer, const std::shared_ptr<CBPeripheral>& peripheral) -> Release {
             printer.setConnectAnswer(SimulatedPrinter::ConnectAnswer::Ignore);
             central().myCentralManager()->connectPeripheral(peripheral);
             EXPECT_EQ(peripheral->state(), CBPeripheral::Connecting);
             return [peripheral] { central().myCentralManager()->cancelPeripheralConnection(peripheral); };
         }},
    };
    // The bound is full with the printer in use: the newest sighting is kept beside it.
    ScopedRegistryBound bound(1);
    int user = 0;
    for (const auto& c : cases) {
        // Each case gets its own addresses: 0x100 and its passers 0x101 to 0x104 first, then 0x200
        // onward.
        user += 0x100;
        auto printer = Sight(user);
        const std::string address = Address(user);
        auto peripheral = central().findPeripheralByAddress(&address);
        ASSERT_NE(peripheral, nullptr) << c.name;
        const Release release = c.use(*printer, peripheral);
        // With a bound of 1, each passer evicts the previous passer while the printer in use
        // stays. The registry then holds the printer and the latest passer: two entries.
        for (int n = user + 1; n <= user + 3; ++n) PassBy(n);
        EXPECT_EQ(central().findPeripheralByAddress(&address), peripheral) << c.name;
        EXPECT_EQ(central().findPeripheralByObject(peripheral.get()), peripheral) << c.name;
        EXPECT_TRUE(Known(user + 3)) << c.name;
        EXPECT_EQ(central().registrySize(), 2u) << c.name;

        // Once the printer is released and the queue settled, the next passer evicts it, leaving
        // one entry.
        release();
        Settle();
        PassBy(user + 4);
        EXPECT_FALSE(Known(user)) << c.name;
        EXPECT_EQ(central().registrySize(), 1u) << c.name;
    }
    EXPECT_EQ(central().proxyCount(), 0u);
}

TEST_F(RegistryTest, StaysWithinItsShippedBoundWhileAddressesStreamPast) {
    constexpr int kBound = static_cast<int>(MBCentralManagerProxy::kRegistryBound);
    constexpr int kPast = kBound + 100;
    size_t largest = 0;
    // Streams the shipped bound plus 100 distinct addresses through the registry, checking its
    // size after each one.
    for (int n = 1; n <= kPast; ++n) {
        PassBy(n);
        largest = std::max(largest, central().registrySize());
    }
    EXPECT_LE(largest, MBCentralManagerProxy::kRegistryBound);
    EXPECT_EQ(central().registrySize(), MBCentralManagerProxy::kRegistryBound);
    // Only the last kBound numbers stay known, because every earlier address was evicted in
    // arrival order.
    for (int n = 1; n <= kPast; ++n) EXPECT_EQ(Known(n), n > kPast - kBound) << Address(n);
}

}  // namespace

namespace {

bool SigtermBlockedHere() {
    sigset_t mask;
    // SIG_SETMASK with a null set only reads this thread's mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGTERM) == 1;
}

// Whether SIGTERM was blocked in each search callback.
struct MaskSeen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> sigtermBlocked;
    static void Simple(const char*, const char*, const void* data) {
        auto* self = static_cast<MaskSeen*>(const_cast<void*>(data));
        std::lock_guard<std::mutex> hold(self->mutex);
        // Records the mask of the thread running the callback, under the lock the test waits on.
        self->sigtermBlocked.push_back(SigtermBlockedHere());
        self->changed.notify_all();
    }
};

}  // namespace

// The central's queue was made by the first test to use it, on this same thread.
TEST_F(CentralTest, SearchCallbacksRunWithTheApplicationsSignalMask) {
    // The expected value is whatever this thread's own mask holds.
    const bool applicationBlocks = SigtermBlockedHere();
    MaskSeen seen;
    const int number = MBCentralManager::scan(nullptr, &MaskSeen::Simple, &seen);
    radio.AddPrinter("Mask", qvtest::PrinterAdvert({0x10, 0x20, 0x30, 0x0A, 0x0C, 0x01}));
    {
        std::unique_lock<std::mutex> hold(seen.mutex);
        EXPECT_TRUE(seen.changed.wait_for(hold, 5s, [&] { return !seen.sigtermBlocked.empty(); }));
    }
    MBCentralManager::stopScan(number);
    Settle();
    std::lock_guard<std::mutex> hold(seen.mutex);
    // Every callback, not just the first, must match it.
    for (const bool blocked : seen.sigtermBlocked) EXPECT_EQ(blocked, applicationBlocks);
}
