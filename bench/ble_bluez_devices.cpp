// The memory of a Bluetooth LE search while devices stream past: a search runs (the
// process's central, its printer registry and the BlueZ radio beneath; or a stand-alone
// client's scan) while a scripted BlueZ on a private bus announces thousands of new devices
// and forgets them again, as a busy street does. The resident set is read before and after.
//
//   build/bench/bench_ble_bluez_devices    (needs dbus-daemon)
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ble/MBCentralManager.h"
#include "ble_clients/razi_ios_ble_clients.h"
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

// Devices come and go in batches of 250, each with a new address; then a marker printer is
// announced, and the wait ends once heard (signals are handled in order: a device added last
// and heard marks every earlier one handled). printers: the devices carry printer
// manufacturer data (an address to list) rather than other data; uuids: the services they
// advertise.
void PassDevices(Bed& bed, int devices, bool printers, const std::vector<std::string>& uuids,
                 const std::function<bool(const std::string& marker)>& heard) {
    static int serial = 0;
    for (int done = 0; done < devices; done += 250) {
        std::vector<std::string> batch;
        for (int i = 0; i < 250; ++i, ++serial) {
            char address[18];
            std::snprintf(address, sizeof address, "30:00:00:%02X:%02X:%02X", (serial >> 16) & 0xFF,
                          (serial >> 8) & 0xFF, serial & 0xFF);
            batch.push_back(bed.bluez->AddDevice(
                bed.adapter, {.address = address,
                              .rssi = -80,
                              .manufacturerData = {{printers ? uint16_t(0x434B) : uint16_t(0x004C),
                                                    {0x77, 0x77, 0x77, uint8_t(serial >> 16), uint8_t(serial >> 8),
                                                     uint8_t(serial)}}},
                              .uuids = uuids}));
        }
        for (const auto& device : batch) bed.bluez->RemoveDevice(device);
    }
    char address[18];
    std::snprintf(address, sizeof address, "31:00:00:%02X:%02X:%02X", (serial >> 16) & 0xFF, (serial >> 8) & 0xFF,
                  serial & 0xFF);
    const std::string marker = "31:31:31:" + std::string(address + 9);
    const auto device = bed.bluez->AddDevice(
        bed.adapter,
        {.address = address,
         .rssi = -80,
         .manufacturerData = {{0x434B, {0x31, 0x31, 0x31, uint8_t(serial >> 16), uint8_t(serial >> 8), uint8_t(serial)}}},
         .uuids = uuids});
    ++serial;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!heard(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bed.bluez->RemoveDevice(device);
}

// A row's bed, or null when there is none (the row is skipped), and its arguments: how many
// devices pass, and whether they carry printer manufacturer data or other data.
Bed* StartRow(benchmark::State& state, int& devices, bool& printers) {
    Bed* bed = &TheBed();
    if (!bed->unavailable.empty()) {
        state.SkipWithError(bed->unavailable.c_str());
        return nullptr;
    }
    devices = static_cast<int>(state.range(0));
    printers = state.range(1) != 0;
    state.SetLabel(printers ? "printers" : "other devices");
    return bed;
}

// Printers are seen by the printer registry too, other devices by the radio alone.
void BM_SearchWhileDevicesPass(benchmark::State& state) {
    int devices = 0;
    bool printers = false;
    Bed* bed = StartRow(state, devices, printers);
    if (!bed) return;
    const int number = MBCentralManager::scan(nullptr, nullptr, nullptr);
    auto& central = MBCentralManager::proxy();
    long before = 0, after = 0;
    for (auto _ : state) {
        // A warm-up pass settles the allocator and the radio's first objects.
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) before = ResidentKiB();
            PassDevices(*bed, devices, printers, {},
                        [&](const std::string& marker) { return central.findPeripheralByAddress(&marker) != nullptr; });
        }
        after = ResidentKiB();
    }
    MBCentralManager::stopScan(number);
    state.counters["devices"] = devices;
    state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
    state.counters["bytes_per_device"] = static_cast<double>(after - before) * 1024.0 / devices;
    state.counters["registry"] = static_cast<double>(central.registrySize());
}

double CpuMs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// What a stand-alone client's scan hears, for the row below, and the CPU time of the client's
// queue (one thread, which runs nothing but the client's events) at the latest report.
struct Heard {
    std::mutex mutex;
    long reports = 0;
    std::string lastAddress;
    double queueCpuMs = 0;

    static void Full(const void*, const char*, const char* address, int, const void* priv) {
        auto* self = static_cast<Heard*>(const_cast<void*>(priv));
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->reports;
        if (address) self->lastAddress = address;
        self->queueCpuMs = CpuMs(CLOCK_THREAD_CPUTIME_ID);
    }
    bool Last(const std::string& address) {
        std::lock_guard<std::mutex> lock(mutex);
        return lastAddress == address;
    }
    std::pair<long, double> Counts() {
        std::lock_guard<std::mutex> lock(mutex);
        return {reports, queueCpuMs};
    }
};

// A stand-alone client (the indexed-packet one, through its exported class) scans while as
// many devices pass, advertising its service. CPU time per thousand reports its discovery
// callback got: of the client's queue (the client's own work on each report), and of the
// whole process (the scripted BlueZ and the radio's bus thread included).
void BM_StandAloneScanWhileDevicesPass(benchmark::State& state) {
    int devices = 0;
    bool printers = false;
    Bed* bed = StartRow(state, devices, printers);
    if (!bed) return;
    const std::vector<std::string> uuids = {"e7810a71-73ae-499d-8c15-faa9aef0c3f2"};
    Heard heard;
    long before = 0, after = 0;
    double processMs = 0;
    std::pair<long, double> start, end;  // reports and the queue's CPU time, at a marker's report
    {
        razi_ios_ble_basic client;
        if (!client.scan(&Heard::Full, nullptr, &heard)) {
            state.SkipWithError("the client's scan did not start");
            return;
        }
        for (auto _ : state) {
            for (int pass = 0; pass < 2; ++pass) {
                if (pass == 1) {
                    before = ResidentKiB();
                    processMs = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
                    start = heard.Counts();
                }
                PassDevices(*bed, devices, printers, uuids, [&](const std::string& marker) { return heard.Last(marker); });
            }
            after = ResidentKiB();
            processMs = CpuMs(CLOCK_PROCESS_CPUTIME_ID) - processMs;
            end = heard.Counts();
        }
    }
    const double thousands = static_cast<double>(std::max(1L, end.first - start.first)) / 1000.0;
    state.counters["devices"] = devices;
    state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
    state.counters["bytes_per_device"] = static_cast<double>(after - before) * 1024.0 / devices;
    state.counters["client_cpu_ms_per_1000"] = (end.second - start.second) / thousands;
    state.counters["process_cpu_ms_per_1000"] = processMs / thousands;
}

BENCHMARK(BM_SearchWhileDevicesPass)->Args({5000, 0})->Args({5000, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StandAloneScanWhileDevicesPass)
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
