// Bluetooth LE throughput over BlueZ: a 64 KiB raster job through each profile's port, and,
// in the same run, a bare loop of the same GATT writes (same sizes, types and order) straight
// on D-Bus, against the same printers on BlueZoo on a private bus. The ratio of the two is
// what the library's layers cost over what the bus and the service give. Its last rows time a
// port's close, and what one open and close of a port costs the process.
//
//   build/bench/bench_ble_bluez            (needs dbus-daemon and build/bluezoo-venv)
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/BluezTiming.h"
#include "platform/PrinterLock.h"
#include "platform/SimulatedRadio.h"
#include "quorvantelmise.h"
#include "support/BluezCentral.h"
#include "support/BluezPrinter.h"
#include "support/Bluezoo.h"
#include "support/PrinterLockFile.h"
#include "support/PrivateBus.h"
#include "support/SdBusHandles.h"
#include "support/SimulatedBle.h"
#include "support/SimulatedCreditPrinter.h"
#include "support/SimulatedProtoV2Printer.h"
#include "support/TempDir.h"

// Under callgrind, the open and close cycles are counted apart from the bed's making.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

namespace {

using Bytes = std::vector<uint8_t>;

const char* kPlainService = "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2";
const char* kPlainCharacteristic = "BEF8D6C9-9C21-4C9E-B632-BD58C1009F9F";

enum Profile { kPlain, kGroupPackets, kCredits, kProfiles };
const char* const kProfileNames[kProfiles] = {"plain", "group packets", "credits"};

struct Printer {
    std::unique_ptr<qvtest::BluezPrinter> side;
    std::unique_ptr<qvtest::ProtoV2Printer> groups;
    std::unique_ptr<qvtest::CreditPrinter> credits;
    std::string address;
    std::string lock;  // its lock file
    std::vector<SimulatedWrite> lastJob;  // the writes of the port's last job, for the bare loop
};

// The bus, BlueZoo and one printer per profile, made once for the whole run.
struct Bed {
    qvtest::TempDir lockDirectory;  // the printers' locks, never the machine's
    qvtest::PrivateBus bus;
    std::unique_ptr<qvtest::Bluezoo> zoo;
    Printer printers[kProfiles];
    Bytes job;
    std::string unavailable;

    Bed() {
        if (!bus.Ok()) {
            unavailable = bus.SkipReason();
            return;
        }
        // BlueZoo's scans cost it time that a real adapter's do not cost the host: rare ones.
        qvtest::BluezooTiming timing;
        timing.scanInterval = std::chrono::seconds(5);
        zoo = std::make_unique<qvtest::Bluezoo>(bus, timing);
        if (!zoo->Ok()) {
            unavailable = zoo->Missing() ? zoo->SkipReason() : zoo->Failure();
            return;
        }
        SetPrinterLockDirectoryForTesting(lockDirectory.Path());
        if (!UseBluezRadioForTesting()) {
            unavailable = "DBUS_SYSTEM_BUS_ADDRESS does not name the bench's bus";
            return;
        }
        for (int p = 0; p < kProfiles; ++p) {
            if (!AddPrinter(static_cast<Profile>(p))) return;
        }
        job = RasterJob();
    }

    bool AddPrinter(Profile profile) {
        Printer& printer = printers[profile];
        const uint8_t id = static_cast<uint8_t>(profile + 1);
        printer.side = std::make_unique<qvtest::BluezPrinter>(*zoo, id, "AA:BB:CC:00:01:0" + std::to_string(id), "bench",
                                                              qvtest::PrinterAdvert({0x62, 0x62, 0x62, 0, 0, id}));
        printer.address = "62:62:62:00:00:0" + std::to_string(id);
        printer.lock = qvtest::PrinterLockPath(bus.Address(), "AA:BB:CC:00:01:0" + std::to_string(id));
        if (profile == kPlain) {
            printer.side->addService(kPlainService, {{kPlainCharacteristic, CBCharacteristicPropertyWrite |
                                                                                CBCharacteristicPropertyWriteWithoutResponse |
                                                                                CBCharacteristicPropertyNotify}});
        } else if (profile == kGroupPackets) {
            printer.groups = std::make_unique<qvtest::ProtoV2Printer>(*printer.side);
        } else {
            printer.credits = std::make_unique<qvtest::CreditPrinter>(*printer.side);
        }
        if (printer.side->Start()) return true;
        unavailable = printer.side->Error();
        return false;
    }

    // A 576-dot raster of 900 rows as the receipt printers take it, about 64 KiB.
    static Bytes RasterJob() {
        constexpr int kWidth = 576, kHeight = 910;
        std::vector<unsigned char> gray(kWidth * kHeight);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) gray[y * kWidth + x] = static_cast<unsigned char>((x + 3 * y) & 0xFF);
        }
        void* memory = CP_Port_OpenMemoryBuffer(1 << 20);
        CP_Pos_PrintRasterImageFromPixels(memory, gray.data(), static_cast<unsigned int>(gray.size()), kWidth, kHeight,
                                          kWidth, CP_ImagePixelsFormat_Gray8, CP_ImageBinarizationMethod_Dithering,
                                          CP_ImageCompressionMethod_None);
        const unsigned char* data = CP_Port_GetMemoryBufferDataPointer(memory);
        Bytes bytes(data, data + CP_Port_GetMemoryBufferDataLength(memory));
        CP_Port_Close(memory);
        return bytes;
    }
};

Bed& TheBed() {
    static Bed* bed = [] {
        // Stopped at exit: its printers' threads, then BlueZoo and the bus, by process id.
        std::atexit([] { delete bed; });
        return new Bed;
    }();
    return *bed;
}

void* OpenPort(Profile profile, const std::string& address) {
    switch (profile) {
    case kPlain: return CP_Port_OpenBtBle(address.c_str(), 0);
    case kGroupPackets: return CP_Port_OpenBtBleProtoV2(address.c_str(), 0);
    default: return CP_Port_OpenBtBleProtoV3(address.c_str(), 0);
    }
}

// The benchmark's printer, or null (the benchmark skipped) when there is no bed here.
Printer* PrinterOf(benchmark::State& state) {
    Bed& bed = TheBed();
    if (!bed.unavailable.empty()) {
        state.SkipWithError(bed.unavailable.c_str());
        return nullptr;
    }
    const auto profile = static_cast<Profile>(state.range(0));
    state.SetLabel(kProfileNames[profile]);
    return &bed.printers[profile];
}

// Context switches, voluntary and involuntary, of the whole process and of the radio's bus
// thread ("bluez-bus"; none before it starts).
struct Switches {
    long process = 0;
    long bus = 0;
};

long TaskSwitches(const std::string& task) {
    std::ifstream status("/proc/self/task/" + task + "/status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            if (line.rfind(key, 0) == 0) total += std::stol(line.substr(std::string(key).size()));
        }
    }
    return total;
}

Switches CountSwitches() {
    Switches counted;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) counted.process = usage.ru_nvcsw + usage.ru_nivcsw;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            const std::string task = entry->d_name;
            if (task == "." || task == "..") continue;
            std::ifstream comm("/proc/self/task/" + task + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "bluez-bus") counted.bus += TaskSwitches(task);
        }
        closedir(tasks);
    }
    return counted;
}

void BM_PortJob(benchmark::State& state) {
    Printer* found = PrinterOf(state);
    if (!found) return;
    Printer& printer = *found;
    Bed& bed = TheBed();
    const auto profile = static_cast<Profile>(state.range(0));
    void* port = OpenPort(profile, printer.address);
    if (!port) {
        state.SkipWithError("the port did not open");
        return;
    }
    size_t writes = 0;
    printer.side->clearWrites();  // the open's
    const Switches before = CountSwitches();
    for (auto _ : state) {
        state.PauseTiming();
        writes += printer.side->writes().size();
        printer.side->clearWrites();
        state.ResumeTiming();
        const int written = CP_Port_Write(port, bed.job.data(), static_cast<unsigned int>(bed.job.size()), 600000);
        if (written != static_cast<int>(bed.job.size())) {
            state.SkipWithError("the job was not written whole");
            break;
        }
    }
    const Switches after = CountSwitches();
    printer.lastJob = printer.side->writes();
    writes += printer.lastJob.size();
    CP_Port_Close(port);
    state.counters["writes"] = static_cast<double>(printer.lastJob.size());
    // Per GATT write the printer got, over every job of the run; the process's count includes
    // the printer's side, which runs in it.
    if (writes > 0) {
        state.counters["csw/write"] = static_cast<double>(after.process - before.process) / static_cast<double>(writes);
        state.counters["bus csw/write"] = static_cast<double>(after.bus - before.bus) / static_cast<double>(writes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bed.job.size()));
}

// A client of its own that sends the port's recorded writes to the same characteristics:
// each write with response waits for its reply, as a GATT client must; writes without
// response go on while at most as many are unanswered as the library allows itself.
class BareClient {
public:
    BareClient(const std::string& busAddress, const std::string& device) : central_(busAddress), device_(device) {
        std::string why;
        bus_ = qvtest::ConnectBus(busAddress, why);
    }
    ~BareClient() {
        if (bus_) central_.Call(device_, "org.bluez.Device1", "Disconnect");
    }

    bool Connect() { return bus_ && central_.Call(device_, "org.bluez.Device1", "Connect").empty(); }

    std::string PathOf(const std::string& uuid) {
        auto& path = paths_[uuid];
        if (path.empty()) path = central_.Find(device_, "org.bluez.GattCharacteristic1", uuid);
        return path;
    }

    bool Send(const std::vector<SimulatedWrite>& writes) {
        const int window = GetBluezTiming().commandsInFlight;
        for (const auto& write : writes) {
            const bool request = write.type == CBCharacteristicWriteWithResponse;
            if (!Drain(request ? 0 : window - 1)) return false;
            sd_bus_message* call = nullptr;
            int r = sd_bus_message_new_method_call(bus_.get(), &call, "org.bluez", PathOf(write.characteristic).c_str(),
                                                   "org.bluez.GattCharacteristic1", "WriteValue");
            qvtest::MessagePtr owned(call);
            if (r >= 0) r = sd_bus_message_append_array(call, 'y', write.bytes.data(), write.bytes.size());
            if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 1, "type", "s", request ? "request" : "command");
            if (r >= 0) r = sd_bus_call_async(bus_.get(), nullptr, call, &BareClient::Answered, this, 30000000);
            if (r < 0) return false;
            ++inFlight_;
        }
        return Drain(0);
    }

private:
    static int Answered(sd_bus_message* reply, void* self, sd_bus_error*) {
        auto* client = static_cast<BareClient*>(self);
        --client->inFlight_;
        if (sd_bus_message_is_method_error(reply, nullptr)) client->failed_ = true;
        return 0;
    }

    bool Drain(int atMost) {
        while (inFlight_ > atMost && !failed_) {
            const int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) return false;
            if (r == 0 && sd_bus_wait(bus_.get(), UINT64_MAX) < 0) return false;
        }
        return !failed_;
    }

    qvtest::BluezCentral central_;
    const std::string device_;
    qvtest::BusPtr bus_;
    std::map<std::string, std::string> paths_;
    int inFlight_ = 0;
    bool failed_ = false;
};

void BM_BareLoop(benchmark::State& state) {
    Printer* found = PrinterOf(state);
    if (!found) return;
    Printer& printer = *found;
    if (printer.lastJob.empty()) {
        state.SkipWithError("no writes recorded: run the port's benchmark first");
        return;
    }
    BareClient client(TheBed().bus.Address(), printer.side->DevicePath());
    if (!client.Connect()) {
        state.SkipWithError("the bare client did not connect");
        return;
    }
    size_t bytes = 0;
    for (const auto& write : printer.lastJob) bytes += write.bytes.size();
    for (auto _ : state) {
        if (!client.Send(printer.lastJob)) {
            state.SkipWithError("a bare write failed");
            break;
        }
    }
    state.counters["writes"] = static_cast<double>(printer.lastJob.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// A port's close, from the call to its return: the link ends at BlueZ as the close returns.
void BM_PortClose(benchmark::State& state) {
    Printer* found = PrinterOf(state);
    if (!found) return;
    const auto profile = static_cast<Profile>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        void* port = OpenPort(profile, found->address);
        if (!port) {
            state.SkipWithError("the port did not open");
            break;
        }
        state.ResumeTiming();
        CP_Port_Close(port);
    }
}

// The instructions the process runs in user space, every thread of it: one counter per thread
// there now, which also counts the threads each starts later. Not available where the machine
// gives a process no counter (a virtual machine without one, perf_event_paranoid above 2).
class InstructionCounter {
public:
    InstructionCounter() {
        DIR* tasks = opendir("/proc/self/task");
        if (!tasks) return;
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            perf_event_attr attr{};
            attr.size = sizeof attr;
            attr.type = PERF_TYPE_HARDWARE;
            attr.config = PERF_COUNT_HW_INSTRUCTIONS;
            attr.exclude_kernel = 1;
            attr.exclude_hv = 1;
            attr.inherit = 1;
            const long fd = syscall(SYS_perf_event_open, &attr, std::atoi(entry->d_name), -1, -1, PERF_FLAG_FD_CLOEXEC);
            if (fd < 0) {
                refused_ = std::strerror(errno);
                break;
            }
            fds_.push_back(static_cast<int>(fd));
        }
        closedir(tasks);
        if (!refused_.empty()) Close();
    }
    ~InstructionCounter() { Close(); }

    bool Available() const { return !fds_.empty(); }
    const std::string& Refused() const { return refused_; }
    double Read() const {
        uint64_t total = 0;
        for (int fd : fds_) {
            uint64_t value = 0;
            if (read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) total += value;
        }
        return static_cast<double>(total);
    }

private:
    void Close() {
        for (int fd : fds_) close(fd);
        fds_.clear();
    }

    std::vector<int> fds_;
    std::string refused_;
};

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The process's open descriptors, the directory's own left out.
int OpenDescriptors() {
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return -1;
    int count = 0;
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(fds);
    return count - 1;
}

// Opens and closes a port, and returns once the printer's lock is let go, which is when the
// answer to the link's Disconnect has come: all a cycle does is done by then.
bool OpenAndClose(Profile profile, const Printer& printer) {
    void* port = OpenPort(profile, printer.address);
    if (!port) return false;
    CP_Port_Close(port);
    return qvtest::LetGoWithin(printer.lock, std::chrono::seconds(5));
}

// One open and close of a port to one printer, again and again, as a program that prints
// now and then: what a cycle costs the whole process (the printer's side, which runs in it,
// included; BlueZoo and the bus daemon not), and that it leaves no descriptor behind. The
// first cycle (the bus's connection, BlueZ's listing) is not counted.
void BM_PortOpenCloseCycle(benchmark::State& state) {
    Printer* found = PrinterOf(state);
    if (!found) return;
    const auto profile = static_cast<Profile>(state.range(0));
    if (!OpenAndClose(profile, *found)) {
        state.SkipWithError("the port did not open, or its printer's lock was kept");
        return;
    }
    InstructionCounter instructions;
    int firstFds = -1;
    int lastFds = -1;
    CALLGRIND_ZERO_STATS;
    const double instructionsBefore = instructions.Read();
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        if (!OpenAndClose(profile, *found)) {
            state.SkipWithError("the port did not open, or its printer's lock was kept");
            break;
        }
        lastFds = OpenDescriptors();
        if (firstFds < 0) firstFds = lastFds;
    }
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double counted = instructions.Read() - instructionsBefore;
    CALLGRIND_DUMP_STATS_AT("open and close cycles");
    const auto cycles = static_cast<double>(state.iterations());
    if (cycles == 0) return;
    state.counters["CPU us/cycle"] = 1e6 * cpu / cycles;
    if (instructions.Available()) {
        state.counters["instr/cycle"] = counted / cycles;
    } else {
        state.SetLabel(std::string(kProfileNames[profile]) + ", no instruction counter (" + instructions.Refused() +
                       "): CPU time only");
    }
    state.counters["fds"] = lastFds;
    // Descriptors the cycles after the first left open.
    state.counters["fds gained"] = lastFds - firstFds;
}

// Each port first, so the bare loop has its writes to replay.
BENCHMARK(BM_PortJob)->DenseRange(kPlain, kCredits)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLoop)->DenseRange(kPlain, kCredits)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PortClose)->DenseRange(kPlain, kCredits)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PortOpenCloseCycle)->Arg(kPlain)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
