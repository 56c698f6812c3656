// What a stand-alone client keeps of the devices its scans hear, over the BlueZ radio and a
// scripted BlueZ while thousands of devices pass: bounded, a discovery value that names one
// device only, and the printer in use kept. Each runs in a child process, whose library
// reaches the test's bus, while this process's clients stay on the simulated radio.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ble_clients/BLEPrinting.h"
#include "ble_clients/razi_ios_ble_clients.h"
#include "platform/SimulatedRadio.h"
#include "support/ChildProcess.h"
#include "support/FakeBluez.h"
#include "support/PrivateBus.h"
#include "support/ScopedBleClientTiming.h"
#include "support/SimulatedBle.h"

namespace {

using namespace std::chrono_literals;
using qvtest::ChildProcess;
using qvtest::FakeBluez;
using qvtest::PrivateBus;

const std::string kPlainService = "e7810a71-73ae-499d-8c15-faa9aef0c3f2";
const std::string kPlainCharacteristic = "bef8d6c9-9c21-4c9e-b632-bd58c1009f9f";
constexpr auto kHeard = 30s;  // for devices a scan should hear; reached only on a failure

// The names of the devices each value of the full discovery callback was given for.
struct Values {
    std::mutex mutex;
    std::condition_variable heard;
    std::map<const void*, std::set<std::string>> names;
    std::map<std::string, const void*> valueOf;  // the latest, by name
    std::map<std::string, int> reports;

    static void Full(const void* value, const char* name, const char*, int, const void* priv) {
        auto* self = static_cast<Values*>(const_cast<void*>(priv));
        std::lock_guard<std::mutex> lock(self->mutex);
        const std::string text = name ? name : "(none)";
        self->names[value].insert(text);
        self->valueOf[text] = value;
        ++self->reports[text];
        self->heard.notify_all();
    }
    // The latest value given for the device once it was reported that often.
    const void* WaitFor(const std::string& name, int times = 1) {
        std::unique_lock<std::mutex> lock(mutex);
        heard.wait_for(lock, kHeard, [&] { return reports[name] >= times; });
        return reports[name] >= times ? valueOf[name] : nullptr;
    }
    // Values given for more than one device, with the devices.
    std::vector<std::string> Shared() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> shared;
        for (const auto& [value, devices] : names) {
            if (devices.size() > 1) shared.push_back(*devices.begin() + " and " + *devices.rbegin());
        }
        return shared;
    }
};

// The scripted BlueZ of a child, on the bus its parent started, and devices passing by it.
class Street {
public:
    bool Start() {
        if (!UseBluezRadioForTesting()) return false;
        bluez_ = std::make_unique<FakeBluez>(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"));
        if (!bluez_->Ok()) return false;
        adapter_ = bluez_->AddAdapter({.address = "00:00:00:00:00:01"});
        return true;
    }
    FakeBluez& bluez() { return *bluez_; }

    // A plain-profile printer whose services resolve only when the test says so.
    std::string AddPrinter(const std::string& name, uint8_t last) {
        const auto device = bluez_->AddDevice(
            adapter_, {.address = "10:00:00:00:00:" + Hex(last), .name = name, .rssi = -50,
                       .manufacturerData = {{0x434B, {0x51, 0x51, 0x51, 0x00, 0x00, last}}},
                       .uuids = {kPlainService}, .resolveOnConnect = false});
        bluez_->AddCharacteristic(bluez_->AddService(device, kPlainService),
                                  {.uuid = kPlainCharacteristic, .flags = {"write", "write-without-response", "notify"}});
        return device;
    }

    // The client scans, and hears the printer P58 come: its value, null when it was not heard.
    const void* ScanUntilPrinterHeard(BLEClientBase& client, Values& values, std::string& printer) {
        if (!client.scanPeripheral(&Values::Full, nullptr, &values)) return nullptr;
        printer = AddPrinter("P58", 1);
        return values.WaitFor("P58");
    }

    // A device of another kind, not listed.
    std::string AddOther(const std::string& name) {
        return bluez_->AddDevice(adapter_, {.address = "20:00:00:00:00:01", .name = name, .rssi = -50,
                                            .manufacturerData = {{0x004C, {0x02, 0x15}}}, .uuids = {kPlainService}});
    }

    // Announces count devices with names and addresses of their own, the even-numbered ones
    // printers (with an address to list), in batches that are forgotten again (the last one
    // kept if asked); then a printer named "fence <n>", heard after every earlier one since
    // signals keep their order.
    void Pass(int count, Values& values, bool keepLastBatch = false) {
        for (int done = 0; done < count; done += kBatch) {
            std::vector<FakeBluez::DeviceSpec> specs;
            for (int i = 0; i < kBatch && done + i < count; ++i) {
                specs.push_back(Passer(serial_, serial_ % 2 == 0));
                ++serial_;
            }
            const auto batch = bluez_->AddDevices(adapter_, specs);
            if (!keepLastBatch || done + kBatch < count) bluez_->RemoveDevices(batch);
        }
        const std::string fence = "fence " + std::to_string(serial_);
        auto spec = Passer(serial_++, true);
        spec.name = fence;
        lastFence_ = Listed(spec);
        const auto device = bluez_->AddDevice(adapter_, spec);
        EXPECT_NE(values.WaitFor(fence), nullptr) << "the scan did not hear " << fence;
        bluez_->RemoveDevice(device);
    }
    // The address the last fence is listed with.
    const std::string& LastFence() const { return lastFence_; }
    static bool IsPrinter(const std::string& name) {
        return name.starts_with("fence") || std::stoi(name.substr(name.find(' ') + 1)) % 2 == 0;
    }

    // Opens with the client's call, resolving the printer's services once it is connected.
    bool OpenWithServices(const std::string& printer, const std::function<bool()>& open) {
        const size_t connects = bluez_->CountCalls("Connect");
        std::thread services([&] {
            if (bluez_->WaitForCalls("Connect", connects + 1, kHeard)) bluez_->SetServicesResolved(printer, true);
        });
        const bool opened = open();
        services.join();
        return opened;
    }

private:
    static constexpr int kBatch = 250;
    static std::string Hex(unsigned byte) {
        char text[3];
        std::snprintf(text, sizeof text, "%02X", byte & 0xFF);
        return text;
    }
    static FakeBluez::DeviceSpec Passer(int serial, bool printer) {
        const auto a = uint8_t(serial >> 16), b = uint8_t(serial >> 8), c = uint8_t(serial);
        FakeBluez::DeviceSpec spec{.address = "30:00:00:" + Hex(a) + ":" + Hex(b) + ":" + Hex(c),
                                   .name = "passer " + std::to_string(serial),
                                   .rssi = -80,
                                   .uuids = {kPlainService}};
        spec.manufacturerData = {{printer ? uint16_t(0x434B) : uint16_t(0x004C), {0x77, 0x77, 0x77, a, b, c}}};
        return spec;
    }
    static std::string Listed(const FakeBluez::DeviceSpec& spec) {
        const auto& bytes = spec.manufacturerData.begin()->second;
        return "77:77:77:" + Hex(bytes[3]) + ":" + Hex(bytes[4]) + ":" + Hex(bytes[5]);
    }

    std::unique_ptr<FakeBluez> bluez_;
    std::string adapter_;
    int serial_ = 0;
    std::string lastFence_;
};

void ExpectWithinBound(BLEClientBase& client) {
    const auto footprint = client.FootprintForTesting();
    EXPECT_LE(footprint.devices, SeenPeripherals::kBound);
    EXPECT_LE(footprint.listed, SeenPeripherals::kBound);
    EXPECT_LE(footprint.lookups, 3 * SeenPeripherals::kBound);
}

QV_CHILD_ROLE(LongScanStaysFlat) {
    Street street;
    ASSERT_TRUE(street.Start()) << "no scripted BlueZ on the test's bus";
    qvtest::ScopedBleClientTiming timing;
    auto client = BLEPrinting::Create();
    Values values;
    ASSERT_TRUE(client->scanPeripheral(&Values::Full, nullptr, &values));
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        street.Pass(1000, values);
        ExpectWithinBound(*client);
    }
    // The list still works as a list: the latest printer is there, the first long gone.
    EXPECT_TRUE(client->FindPeripheralBy(street.LastFence()));
    EXPECT_FALSE(client->FindPeripheralBy("77:77:77:00:00:00"));
    client->stopScan();
}

QV_CHILD_ROLE(ScanListKeepsItsWays) {
    Street street;
    ASSERT_TRUE(street.Start()) << "no scripted BlueZ on the test's bus";
    qvtest::ScopedBleClientTiming timing;
    qvtest::LogCapture log;
    auto client = BLEPrinting::Create();
    Values values;
    std::string printer;
    const void* value = street.ScanUntilPrinterHeard(*client, values, printer);
    ASSERT_NE(value, nullptr);
    // Listed once, with the address of its first report.
    street.bluez().SetManufacturerData(printer, {{0x434B, {0x51, 0x51, 0x51, 0x00, 0x00, 0x02}}});
    EXPECT_EQ(values.WaitFor("P58", 2), value);
    EXPECT_TRUE(client->FindPeripheralBy("51:51:51:00:00:01"));
    EXPECT_FALSE(client->FindPeripheralBy("51:51:51:00:00:02"));
    EXPECT_EQ(log.Count("Added PeripheralInfo P58"), 1u);
    // A new scan empties the list; the device keeps its value.
    client->stopScan();
    ASSERT_TRUE(client->scanPeripheral(&Values::Full, nullptr, &values));
    EXPECT_EQ(values.WaitFor("P58", 3), value);
    EXPECT_FALSE(client->FindPeripheralBy("51:51:51:00:00:01"));
    EXPECT_TRUE(client->FindPeripheralBy("51:51:51:00:00:02"));
    EXPECT_EQ(client->FindPeripheralBy("51:51:51:00:00:02"), client->FindReportedPeripheral(value));
    client->stopScan();
}

QV_CHILD_ROLE(DiscoveryValuesNameOneDevice) {
    Street street;
    ASSERT_TRUE(street.Start()) << "no scripted BlueZ on the test's bus";
    qvtest::ScopedBleClientTiming timing;
    timing.Set([](BleClientTiming& t) {  // an open that goes anywhere ends soon
        t.openMs = 50;
        t.connectAttemptMs = 20;
        t.disconnectWaitMs = 20;
    });
    qvtest::LogCapture log;
    Values values;
    razi_ios_ble_basic basic;
    ASSERT_TRUE(basic.scan(&Values::Full, nullptr, &values));
    // Devices that are gone, then a street full of others whose objects may lie where theirs did.
    street.Pass(3000, values);
    // Other devices first: nothing held their objects, so where values were addresses, theirs
    // would be the ones that name another device now.
    std::vector<std::pair<std::string, const void*>> gone;
    {
        std::lock_guard<std::mutex> lock(values.mutex);
        for (const auto& [value, devices] : values.names) gone.emplace_back(*devices.begin(), value);
    }
    std::stable_partition(gone.begin(), gone.end(), [](const auto& g) { return !Street::IsPrinter(g.first); });
    street.Pass(500, values, true);
    EXPECT_EQ(values.Shared(), std::vector<std::string>{});

    // One more goes while it is among the latest heard.
    street.bluez().RemoveDevice(street.AddOther("just gone"));
    gone.emplace_back("just gone", values.WaitFor("just gone"));
    street.Pass(0, values);  // its departure has been handled

    basic.stopScan();
    const size_t nulls = log.Count("peripheral null");
    for (const auto& [device, value] : gone) {
        ASSERT_FALSE(basic.Open(const_cast<void*>(value))) << device;
        ASSERT_EQ(log.Count("Connecting"), 0u) << "the value of " << device << " went to a printer";
    }
    EXPECT_EQ(log.Count("peripheral null"), nulls + gone.size());
    EXPECT_EQ(street.bluez().CountCalls("Connect"), 0u);

    // A printer's own value opens that printer.
    timing.Set([](BleClientTiming& t) { t = qvtest::ScopedBleClientTiming::Fast(); });
    ASSERT_TRUE(basic.scan(&Values::Full, nullptr, &values));
    const auto printer = street.AddPrinter("P58", 1);
    const void* value = values.WaitFor("P58");
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(street.OpenWithServices(printer, [&] { return basic.Open(const_cast<void*>(value)); }));
    for (const auto& call : street.bluez().CallsOf("Connect")) EXPECT_EQ(call.path, printer);
    basic.Close();
}

QV_CHILD_ROLE(PrinterInUseIsKept) {
    Street street;
    ASSERT_TRUE(street.Start()) << "no scripted BlueZ on the test's bus";
    qvtest::ScopedBleClientTiming timing;
    timing.Set([](BleClientTiming& t) {
        t.openMs = 60000;  // the open waits while devices pass; the test ends it
        t.connectAttemptMs = 60000;
    });
    auto client = BLEPrinting::Create();
    Values values;
    std::string printer;
    const void* value = street.ScanUntilPrinterHeard(*client, values, printer);
    ASSERT_NE(value, nullptr);

    // While it opens (its services held back), another scan hears many more devices.
    bool opened = false;
    std::thread open([&] { opened = client->OpenReported(value); });
    EXPECT_TRUE(street.bluez().WaitForCalls("Connect", 1, kHeard));
    EXPECT_TRUE(client->private_scan());
    street.Pass(1000, values);
    ExpectWithinBound(*client);
    EXPECT_TRUE(client->FindReportedPeripheral(value)) << "dropped while opening";
    EXPECT_EQ(client->FindReportedPeripheral(value), client->FindPeripheralBy("51:51:51:00:00:01"));
    street.bluez().SetServicesResolved(printer, true);
    open.join();
    ASSERT_TRUE(opened);

    // Open, while a new scan hears many more.
    ASSERT_TRUE(client->scanPeripheral(&Values::Full, nullptr, &values));
    street.Pass(1000, values);
    ExpectWithinBound(*client);
    EXPECT_TRUE(client->FindReportedPeripheral(value)) << "dropped while open";
    client->stopScan();
    client->Close();
    EXPECT_TRUE(street.OpenWithServices(printer, [&] { return client->OpenReported(value); }));
    for (const auto& call : street.bluez().CallsOf("Connect")) EXPECT_EQ(call.path, printer);
    client->Close();
}

QV_CHILD_ROLE(ForgottenPrinterOpensNothing) {
    Street street;
    ASSERT_TRUE(street.Start()) << "no scripted BlueZ on the test's bus";
    qvtest::ScopedBleClientTiming timing;
    timing.Set([](BleClientTiming& t) {  // an open waiting for the device to come back stands out
        t.openMs = 5000;
        t.connectAttemptMs = 5000;
    });
    qvtest::LogCapture log;
    auto client = BLEPrinting::Create();
    Values values;
    std::string printer;
    const void* value = street.ScanUntilPrinterHeard(*client, values, printer);
    ASSERT_NE(value, nullptr);
    auto listed = client->FindPeripheralBy("51:51:51:00:00:01");  // held: the radio keeps its identity
    ASSERT_TRUE(listed);
    street.bluez().RemoveDevice(printer);
    street.Pass(0, values);  // its departure has been handled
    client->stopScan();
    EXPECT_FALSE(client->FindReportedPeripheral(value));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->OpenReported(value));
    EXPECT_FALSE(client->Open(listed));
    EXPECT_FALSE(client->OpenAddress("51:51:51:00:00:01"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(log.Count("peripheral null"), 1u);
    EXPECT_EQ(log.Count("Open failed. P58 is gone."), 2u);
    EXPECT_EQ(log.Count("Connecting"), 0u);
    EXPECT_EQ(street.bluez().CountCalls("Connect"), 0u);

    // Heard again, the device is the same peripheral with the same value, and opens.
    timing.Set([](BleClientTiming& t) { t = qvtest::ScopedBleClientTiming::Fast(); });
    ASSERT_TRUE(client->scanPeripheral(&Values::Full, nullptr, &values));
    printer = street.AddPrinter("P58", 1);
    EXPECT_EQ(values.WaitFor("P58", 2), value);
    EXPECT_TRUE(street.OpenWithServices(printer, [&] { return client->OpenReported(value); }));
    EXPECT_EQ(client->openPeripheral(), listed);
    client->Close();
}

// Runs the role in a child on a bus of the test's own, to its plain end.
void RunChild(const char* role) {
    PrivateBus bus(PrivateBus::Library::KeptOff);
    if (!bus.Ok()) GTEST_SKIP() << bus.SkipReason();
    ChildProcess child(role, {{"DBUS_SYSTEM_BUS_ADDRESS", bus.Address()}});
    ASSERT_TRUE(child.Started()) << child.Error();
    const auto status = child.Wait(120s);
    ASSERT_TRUE(status) << role << " still runs\n" << child.Output();
    EXPECT_EQ(ChildProcess::Describe(*status), "exited with 0") << child.Output();
}

TEST(SeenPeripherals, ALongScanWhileThousandsOfDevicesPassStaysWithinTheBound) { RunChild("LongScanStaysFlat"); }

TEST(SeenPeripherals, TheScanListKeepsTheFirstAddressAndEmptiesAtANewScan) { RunChild("ScanListKeepsItsWays"); }

TEST(SeenPeripherals, NoDiscoveryValueNamesTwoDevicesAndAStaleOneOpensNothing) {
    RunChild("DiscoveryValuesNameOneDevice");
}

TEST(SeenPeripherals, ThePrinterBeingOpenedOrOpenIsKept) { RunChild("PrinterInUseIsKept"); }

TEST(SeenPeripherals, AnOpenOfAPrinterBlueZForgotFailsAtOnce) { RunChild("ForgottenPrinterOpensNothing"); }

}  // namespace
