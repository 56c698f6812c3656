// The memory of a Bluetooth LE search while devices stream past: a search runs (the
// process's central, its printer registry and the BlueZ radio beneath) while a scripted BlueZ
// on a private bus announces thousands of new devices, each carrying printer manufacturer data,
// and forgets them again, as a busy street does. The resident set is read before and after.
//
//   build/bench/bench_ble_bluez_devices    (needs dbus-daemon)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ble/MBCentralManager.h"
#include "platform/SimulatedRadio.h"
#include "support/FakeBluez.h"
#include "support/PrivateBus.h"

namespace {

// VmRSS of /proc/self/status, in KiB.
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct Bed {
    qvtest::PrivateBus bus;
    std::unique_ptr<qvtest::FakeBluez> bluez;
    std::string adapter;
    std::string unavailable;

    Bed() {
        if (!bus.Ok()) {
            unavailable = bus.SkipReason();
            return;
        }
        bluez = std::make_unique<qvtest::FakeBluez>(bus.Address());
        if (!bluez->Ok()) {
            unavailable = bluez->Error();
            return;
        }
        adapter = bluez->AddAdapter({.address = "00:00:00:00:00:01"});
        if (!UseBluezRadioForTesting()) unavailable = "DBUS_SYSTEM_BUS_ADDRESS does not name the bench's bus";
    }
};

Bed& TheBed() {
    static Bed* bed = [] {
        // The radio stays on this bus for the whole run; at exit the fake goes, then the bus,
        // stopped by its process id.
        std::atexit([] { delete bed; });
        return new Bed;
    }();
    return *bed;
}

// Devices come and go in batches of 250, each with a new address; the search sees them all.
// The second argument says whether they carry printer manufacturer data (so that the printer
// registry sees them too) or other data (the radio alone).
void BM_SearchWhileDevicesPass(benchmark::State& state) {
    Bed* bed = &TheBed();
    if (!bed->unavailable.empty()) {
        state.SkipWithError(bed->unavailable.c_str());
        return;
    }
    const int devices = static_cast<int>(state.range(0));
    const bool printers = state.range(1) != 0;
    state.SetLabel(printers ? "printers" : "other devices");
    const int number = MBCentralManager::scan(nullptr, nullptr, nullptr);
    auto& central = MBCentralManager::proxy();
    static int serial = 0;
    long before = 0, after = 0;
    for (auto _ : state) {
        // A warm-up pass settles the allocator and the radio's first objects.
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) before = ResidentKiB();
            for (int done = 0; done < devices; done += 250) {
                std::vector<std::string> batch;
                for (int i = 0; i < 250; ++i, ++serial) {
                    char address[18];
                    std::snprintf(address, sizeof address, "30:00:00:%02X:%02X:%02X", (serial >> 16) & 0xFF,
                                  (serial >> 8) & 0xFF, serial & 0xFF);
                    batch.push_back(bed->bluez->AddDevice(
                        bed->adapter, {.address = address,
                                       .rssi = -80,
                                       .manufacturerData = {{printers ? uint16_t(0x434B) : uint16_t(0x004C),
                                                             {0x77, 0x77, 0x77, uint8_t(serial >> 16),
                                                              uint8_t(serial >> 8), uint8_t(serial)}}}}));
                }
                for (const auto& device : batch) bed->bluez->RemoveDevice(device);
            }
            // Signals are handled in order: a device added last and seen by the search marks
            // every earlier one handled.
            char address[18];
            std::snprintf(address, sizeof address, "31:00:00:%02X:%02X:%02X", (serial >> 16) & 0xFF,
                          (serial >> 8) & 0xFF, serial & 0xFF);
            const std::string marker = "31:31:31:" + std::string(address + 9);
            const auto device = bed->bluez->AddDevice(
                bed->adapter, {.address = address,
                               .rssi = -80,
                               .manufacturerData = {{0x434B, {0x31, 0x31, 0x31, uint8_t(serial >> 16),
                                                              uint8_t(serial >> 8), uint8_t(serial)}}}});
            ++serial;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!central.findPeripheralByAddress(&marker) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            bed->bluez->RemoveDevice(device);
        }
        after = ResidentKiB();
    }
    MBCentralManager::stopScan(number);
    state.counters["devices"] = devices;
    state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
    state.counters["bytes_per_device"] = static_cast<double>(after - before) * 1024.0 / devices;
    state.counters["registry"] = static_cast<double>(central.registrySize());
}

BENCHMARK(BM_SearchWhileDevicesPass)->Args({5000, 0})->Args({5000, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
