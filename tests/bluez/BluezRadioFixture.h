#pragma once
// The fixture of the BlueZ radio's tests: a scripted org.bluez (FakeBluez) on a private bus,
// the radio under the platform's central, and the steps most tests take (a printer added,
// found, opened).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/BluezTiming.h"
#include "platform/CBCentralManager.h"
#include "platform/DispatchQueue.h"
#include "platform/SimulatedRadio.h"
#include "support/FakeBluez.h"
#include "support/PrivateBus.h"
#include "support/SimulatedBle.h"

namespace qvtest {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;
// Long enough for a signal that should not come to have come.
constexpr auto kQuiet = 300ms;

const std::string kPlainService = "e7810a71-73ae-499d-8c15-faa9aef0c3f2";
const std::string kPlainCharacteristic = "bef8d6c9-9c21-4c9e-b632-bd58c1009f9f";
const std::string kShortService = "000018f0-0000-1000-8000-00805f9b34fb";
const std::string kNotifyUuid = "00002af0-0000-1000-8000-00805f9b34fb";
const std::string kWriteUuid = "00002af1-0000-1000-8000-00805f9b34fb";

// What each wait here may take at most; the calls' bounds are short so that an unanswered
// call ends quickly.
inline BluezTiming FastTiming() {
    BluezTiming timing;
    timing.callTimeoutMs = 400;
    timing.connectTimeoutMs = 400;
    timing.reconnectMs = 50;
    timing.discoveryRetryMs = 50;
    timing.commandsInFlight = 4;
    timing.sweepMs = 50;
    timing.foreignLinkGraceMs = 200;
    timing.heldPrinterPollMs = 20;
    timing.notifyRetryMs = 50;
    return timing;
}

// Connects the central to a printer of one service and one characteristic, discovers them and
// switches notification on; the peripheral's events go to the recorder. Null when a step failed.
inline std::shared_ptr<CBCharacteristic> OpenThrough(CBCentralManager& central,
                                                     const std::shared_ptr<BleEventRecorder>& events,
                                                     const std::shared_ptr<CBPeripheral>& peripheral) {
    peripheral->setDelegate(events);
    const size_t connects = events->Count("connect");
    central.connectPeripheral(peripheral);
    if (!events->WaitFor("connect", connects + 1)) return nullptr;
    const size_t services = events->Count("services");
    peripheral->discoverServices();
    if (!events->WaitFor("services", services + 1) || peripheral->services().size() != 1) return nullptr;
    const size_t found = events->Count("characteristics");
    peripheral->discoverCharacteristics(peripheral->services()[0]);
    if (!events->WaitFor("characteristics", found + 1)) return nullptr;
    auto characteristics = peripheral->services()[0]->characteristics();
    if (characteristics.size() != 1) return nullptr;
    const size_t notifying = events->Count("notifying");
    peripheral->setNotifyValue(true, characteristics[0]);
    if (!events->WaitFor("notifying", notifying + 1) || !characteristics[0]->isNotifying()) return nullptr;
    return characteristics[0];
}

// In a program run as a child: its own central scans until the printer of that name is seen,
// then connects it. Null when it is not seen or does not connect in time.
inline std::shared_ptr<CBPeripheral> FindAndConnect(CBCentralManager& central,
                                                    const std::shared_ptr<BleEventRecorder>& events,
                                                    const std::string& name) {
    std::shared_ptr<CBPeripheral> peripheral;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!peripheral && std::chrono::steady_clock::now() < deadline) {
        if (central.state() == CBManagerStatePoweredOn && !central.isScanning()) {
            central.scanForPeripheralsWithServices({}, true);
        }
        for (const auto& e : events->Of("discover")) {
            if (e.name == std::optional<std::string>(name)) peripheral = e.peripheral;
        }
        if (!peripheral) events->WaitFor("discover", events->Count("discover") + 1, 50ms);
    }
    if (!peripheral) return nullptr;
    central.stopScan();
    peripheral->setDelegate(events);
    central.connectPeripheral(peripheral);
    return events->WaitFor("connect", 1) ? peripheral : nullptr;
}

// A plain printer, "P58", on a scripted BlueZ of its own for programs run as children: the bus
// keeps this process's library off.
struct ChildrensPrinter {
    // policy: rules the bus adds to its own (PrivateBus).
    explicit ChildrensPrinter(std::string policy = {}) : bus(PrivateBus::Library::KeptOff, std::move(policy)) {}

    PrivateBus bus;
    std::unique_ptr<FakeBluez> bluez;
    std::string adapter, device, characteristic;

    // False, with a failure added, when the fake does not start.
    bool Start() {
        bluez = std::make_unique<FakeBluez>(bus.Address());
        if (!bluez->Ok()) {
            ADD_FAILURE() << bluez->Error();
            return false;
        }
        adapter = bluez->AddAdapter({.address = "00:00:00:00:00:01"});
        device = bluez->AddDevice(adapter, {.address = "10:00:00:00:00:01", .name = "P58", .rssi = -50});
        characteristic = bluez->AddCharacteristic(bluez->AddService(device, kPlainService),
                                                  {.uuid = kPlainCharacteristic, .flags = {"write", "notify"}});
        return true;
    }
};

class BluezRadioTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus_.Ok()) GTEST_SKIP() << bus_.SkipReason();
        ASSERT_TRUE(UseBluezRadioForTesting()) << "DBUS_SYSTEM_BUS_ADDRESS does not name the test's bus";
        SetBluezTimingForTesting(FastTiming());
    }

    void TearDown() override {
        central_.reset();
        SetBluezTimingForTesting(BluezTiming{});
    }

    void StartBluez(bool powered = true) {
        bluez_ = std::make_unique<FakeBluez>(bus_.Address());
        ASSERT_TRUE(bluez_->Ok()) << bluez_->Error();
        adapter_ = bluez_->AddAdapter({.address = "00:00:00:00:00:01", .name = "host", .powered = powered});
    }

    void MakeCentral() { central_ = CBCentralManager::Create(events_, queue_); }

    // Waits until the central reports the state (the latest report, not any earlier one).
    bool WaitForState(int state, std::chrono::milliseconds within = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto reports = events_->Of("state");
            if (!reports.empty() && reports.back().number == state && central_->state() == state) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            events_->WaitFor("state", reports.size() + 1, left);
        }
    }

    // A fake with a powered adapter and a central that knows it.
    void StartPoweredOn() {
        StartBluez();
        MakeCentral();
        ASSERT_TRUE(WaitForState(CBManagerStatePoweredOn));
    }

    struct Printer {
        std::string device, service, characteristic;
    };

    // A printer of the plain profile: one characteristic, written both ways and notifying.
    Printer AddPrinter(const std::string& address, std::optional<uint16_t> mtu = std::nullopt,
                       std::optional<int16_t> rssi = -60, const std::string& name = "P58") {
        Printer p;
        p.device = bluez_->AddDevice(adapter_, {.address = address, .name = name, .rssi = rssi,
                                                .manufacturerData = {{0x434B, {1, 2, 3, 4, 5, 6}}},
                                                .uuids = {kPlainService}});
        p.service = bluez_->AddService(p.device, kPlainService);
        p.characteristic = bluez_->AddCharacteristic(
            p.service, {.uuid = kPlainCharacteristic, .flags = {"write", "write-without-response", "notify"}, .mtu = mtu});
        return p;
    }

    // Scans until count devices were seen; the scan's session has started and stopped again
    // when it returns.
    std::shared_ptr<CBPeripheral> Discover(size_t count = 1) {
        const size_t starts = bluez_->CountCalls("StartDiscovery");
        const size_t stops = bluez_->CountCalls("StopDiscovery");
        central_->scanForPeripheralsWithServices({}, true);
        if (!events_->WaitFor("discover", count) || !bluez_->WaitForCalls("StartDiscovery", starts + 1, kWait)) {
            return nullptr;
        }
        central_->stopScan();
        if (!bluez_->WaitForCalls("StopDiscovery", stops + 1, kWait)) return nullptr;
        return events_->Of("discover")[count - 1].peripheral;
    }

    // Scans until the device of that name was seen.
    std::shared_ptr<CBPeripheral> DiscoverNamed(const std::string& name) {
        central_->scanForPeripheralsWithServices({}, true);
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        std::shared_ptr<CBPeripheral> found;
        while (!found && std::chrono::steady_clock::now() < deadline) {
            for (const auto& e : events_->Of("discover")) {
                if (e.name == std::optional<std::string>(name)) found = e.peripheral;
            }
            if (!found) events_->WaitFor("discover", events_->Count("discover") + 1, 100ms);
        }
        central_->stopScan();
        return found;
    }

    // Connects, discovers the service and its characteristic, and switches notification on.
    std::shared_ptr<CBCharacteristic> Open(const std::shared_ptr<CBPeripheral>& peripheral) {
        return OpenThrough(*central_, events_, peripheral);
    }

    // The steps of an open after the connection: the service, its characteristic, notification.
    std::shared_ptr<CBCharacteristic> DiscoverAndNotify(const std::shared_ptr<CBPeripheral>& peripheral) {
        const size_t services = events_->Count("services");
        peripheral->discoverServices();
        if (!events_->WaitFor("services", services + 1) || peripheral->services().size() != 1) return nullptr;
        const size_t found = events_->Count("characteristics");
        peripheral->discoverCharacteristics(peripheral->services()[0]);
        if (!events_->WaitFor("characteristics", found + 1)) return nullptr;
        auto characteristic = peripheral->services()[0]->characteristics().at(0);
        const size_t notifying = events_->Count("notifying");
        peripheral->setNotifyValue(true, characteristic);
        if (!events_->WaitFor("notifying", notifying + 1) || !characteristic->isNotifying()) return nullptr;
        return characteristic;
    }

    struct OpenPrinter {
        Printer printer;
        std::shared_ptr<CBPeripheral> peripheral;
        std::shared_ptr<CBCharacteristic> characteristic;  // null when a step failed
    };

    // A powered adapter and a plain printer on it, found and opened.
    OpenPrinter StartWithAnOpenPrinter() {
        OpenPrinter open;
        StartPoweredOn();
        if (::testing::Test::HasFatalFailure()) return open;
        open.printer = AddPrinter("10:00:00:00:00:01");
        open.peripheral = Discover();
        if (open.peripheral) open.characteristic = Open(open.peripheral);
        return open;
    }

    PrivateBus bus_;
    std::unique_ptr<FakeBluez> bluez_;
    std::string adapter_;
    std::shared_ptr<BleEventRecorder> events_ = std::make_shared<BleEventRecorder>();
    std::shared_ptr<DispatchQueue> queue_ = std::make_shared<DispatchQueue>("bluez test", DispatchQueue::Kind::Serial);
    std::shared_ptr<CBCentralManager> central_;
};

}  // namespace qvtest
