// A program's processes and signals around its Bluetooth LE links, on BlueZoo, through the
// exported calls: programs (the test program run again as a child) that fork workers, fork a
// child that tries Bluetooth LE itself, or end through exit() from a signal handler or on the
// library's bus thread; and the signal masks of the threads the library starts.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ble/MBCentralManager.h"
#include "ble_clients/razi_ios_ble_clients.h"
#include "platform/BluezBus.h"
#include "platform/BluezRadio.h"
#include "platform/BluezTiming.h"
#include "platform/SimulatedRadio.h"
#include "quorvantelmise.h"
#include "support/BluezCentral.h"
#include "support/BluezPrinter.h"
#include "support/Bluezoo.h"
#include "support/BluezooFixture.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/ScopedBleClientTiming.h"
#include "support/ScopedBleTiming.h"
#include "support/SimulatedBle.h"

namespace qvtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2";
constexpr const char* kCharacteristic = "BEF8D6C9-9C21-4C9E-B632-BD58C1009F9F";
constexpr const char* kPrinterAddress = "51:51:51:00:00:07";
constexpr const char* kAddressVariable = "QV_TEST_PRINTER";
// A child's open and print at the library's own timing; far more than they take.
constexpr auto kChildBound = 30s;
// For BlueZoo to show what a program's end did to the link.
constexpr auto kLinkBound = 3s;
// A forked worker ends through exit() in a few milliseconds; its parent's links are not its
// own to end, and the bus thread that would end them is not in it. Generous, and far under
// the second that a flush waiting for a missing bus thread takes.
constexpr auto kForkedExitBound = 300ms;
constexpr const char* kRefusal = "Bluetooth LE is not available in a forked child process";

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool PrintLines(void* port) {
    bool ok = true;
    for (const char* line : {"PROCESS TEST\r\n", "Tea 1.80\r\n"}) ok &= CP_Pos_PrintText(port, line) > 0;
    return ok;
}

size_t LinesSize() {
    void* memory = CP_Port_OpenMemoryBuffer(4096);
    EXPECT_TRUE(PrintLines(memory));
    const size_t size = CP_Port_GetMemoryBufferDataLength(memory);
    CP_Port_Close(memory);
    return size;
}

void* OpenPrinter() {
    if (!UseTestBluez()) return nullptr;
    const char* address = std::getenv(kAddressVariable);
    return address ? CP_Port_OpenBtBle(address, 0) : nullptr;
}

// The tasks of this process by thread id.
std::set<std::string> Tasks() {
    std::set<std::string> tasks;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') tasks.insert(entry->d_name);
        }
        closedir(dir);
    }
    return tasks;
}

// The task's blocked signals (SigBlk), or none once it has gone.
std::optional<unsigned long long> BlockedSignals(const std::string& task) {
    std::ifstream status("/proc/self/task/" + task + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return std::nullopt;
}

bool Blocks(unsigned long long mask, int signal) { return mask & (1ull << (signal - 1)); }

std::string TaskName(const std::string& task) {
    std::ifstream comm("/proc/self/task/" + task + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// ---- The children's roles.

// Forks workers that end at once through exit(), then prints again on the link it holds.
QV_CHILD_ROLE(ForkWorkersWhileHoldingALink) {
    void* port = OpenPrinter();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(PrintLines(port));
    long long slowest = 0;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        const pid_t worker = fork();
        ASSERT_GE(worker, 0);
        if (worker == 0) std::exit(0);
        int status = 0;
        ASSERT_EQ(waitpid(worker, &status, 0), worker);
        slowest = std::max(slowest, MsSince(start));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ChildProcess::Describe(status);
    }
    std::fprintf(stderr, "slowest worker %lld ms\n", slowest);
    EXPECT_LT(slowest, kForkedExitBound.count()) << "a forked worker took " << slowest << " ms to exit";
    EXPECT_TRUE(PrintLines(port)) << "the port no longer works after the workers' exit";
    EXPECT_TRUE(CP_Port_Close(port));
}

// In a forked child: every way into Bluetooth LE fails at once. The failures, one line each.
std::vector<std::string> TryBluetoothLeInForkedChild(const char* address) {
    std::vector<std::string> failures;
    const auto start = Clock::now();
    static std::atomic<int> found{0};
    int cancel = 0;
    if (CP_Port_EnumBleDevice(2000, &cancel, [](const char*, const char*, const void*) { ++found; }, nullptr) >= 1) {
        failures.push_back("the search started");
    }
    if (found.load() > 0) failures.push_back("the search found a printer");
    for (auto open : {&CP_Port_OpenBtBle, &CP_Port_OpenBtBleProtoV2, &CP_Port_OpenBtBleProtoV3, &CP_Port_OpenBtBleProtoVA}) {
        if (void* port = open(address, 0)) {
            failures.push_back("an open succeeded");
            CP_Port_Close(port);
        }
    }
    {
        razi_ios_ble_basic client;
        if (client.scan(nullptr, nullptr, nullptr)) failures.push_back("a stand-alone client's scan started");
        if (client.OpenAddress(address)) failures.push_back("a stand-alone client's open succeeded");
        if (client.Open(nullptr)) failures.push_back("a stand-alone client's open of a peripheral succeeded");
    }
    if (MsSince(start) > 1000) failures.push_back("the calls took " + std::to_string(MsSince(start)) + " ms");
    return failures;
}

QV_CHILD_ROLE(ForkAChildThatTriesBluetoothLe) {
    // Today's waits, shortened only so that a child that would hang does not take 20 s.
    ScopedBleTiming timing;
    timing.Set([](BleTiming& t) {
        t = BleTiming{};
        t.addressLookupMs = 2000;
    });
    ScopedBleClientTiming clientTiming;
    void* port = OpenPrinter();
    ASSERT_NE(port, nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto failures = TryBluetoothLeInForkedChild(std::getenv(kAddressVariable));
        for (const auto& failure : failures) std::fprintf(stderr, "forked child: %s\n", failure.c_str());
        std::fflush(stderr);
        _exit(failures.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "forked child " << ChildProcess::Describe(status);
    EXPECT_TRUE(PrintLines(port)) << "the port no longer works after the child's attempts";
    EXPECT_TRUE(CP_Port_Close(port));
}

// The child's wait status once it ended within the bound; none (and the child killed) otherwise.
std::optional<int> WaitForChild(pid_t child, std::chrono::milliseconds bound) {
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    pollfd ended{pidFd, POLLIN, 0};
    const bool done = pidFd >= 0 && poll(&ended, 1, static_cast<int>(bound.count())) == 1;
    if (pidFd >= 0) close(pidFd);
    if (!done) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return done ? std::optional<int>(status) : std::nullopt;
}

// In a forked child: the bus's flush gives up at once, then every way in is refused, then the
// child ends through exit() (its parent's exit handler, inherited, runs).
[[noreturn]] void RunForkedChild(const char* address) {
    auto failures = TryBluetoothLeInForkedChild(address);
    const auto start = Clock::now();
    if (BluezBus::Instance().Flush(10000)) failures.push_back("a flush succeeded");
    if (MsSince(start) > 100) failures.push_back("a flush waited " + std::to_string(MsSince(start)) + " ms");
    for (const auto& failure : failures) std::fprintf(stderr, "forked child: %s\n", failure.c_str());
    std::fflush(stderr);
    std::exit(failures.empty() ? 0 : 1);
}

// Forks while another thread holds the radio's or the bus's lock (QV_TEST_LOCK): the child,
// whose copy of that lock stays held, is refused at once and ends at once, leaving the link
// alone; the parent prints on.
QV_CHILD_ROLE(ForkWhileALockIsHeld) {
    // Long enough that a child waiting on a lock, or for a flush, shows.
    BluezTiming timing;
    timing.linkEndFlushMs = 10000;
    SetBluezTimingForTesting(timing);
    void* port = OpenPrinter();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(PrintLines(port));
    const bool radio = std::string(std::getenv("QV_TEST_LOCK")) == "radio";
    std::atomic<int> step{0};  // 1: held; 2: let go
    std::thread holder([&] {
        if (radio) BluezRadio::Instance().LockForTesting(); else BluezBus::Instance().LockForTesting();
        step = 1;
        step.notify_all();
        step.wait(1);
        if (radio) BluezRadio::Instance().UnlockForTesting(); else BluezBus::Instance().UnlockForTesting();
    });
    step.wait(0);
    const auto start = Clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunForkedChild(std::getenv(kAddressVariable));
    const auto status = WaitForChild(child, 3s);
    step = 2;
    step.notify_all();
    holder.join();
    ASSERT_TRUE(status) << "the forked child still ran after " << MsSince(start) << " ms";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "forked child " << ChildProcess::Describe(*status);
    EXPECT_TRUE(PrintLines(port)) << "the port no longer works after the child's exit";
    EXPECT_TRUE(CP_Port_Close(port));
}

std::atomic<int> g_firstCall{0};  // 1: inside the first creation; 2: let it go on

// Forks while another thread is inside the process's first CP_Port_EnumBleDevice or
// CP_Port_OpenBtBle (QV_TEST_ENTRY), held where the library makes what every later call
// shares: the child is refused at once.
QV_CHILD_ROLE(ForkDuringTheFirstCall) {
    ASSERT_TRUE(UseBluezRadioForTesting());
    MBCentralManager::SetFirstCreationProbeForTesting([] {
        g_firstCall = 1;
        g_firstCall.notify_all();
        g_firstCall.wait(1);
    });
    const bool search = std::string(std::getenv("QV_TEST_ENTRY")) == "search";
    void* port = nullptr;
    std::thread first([&] {
        if (search) {
            int cancel = 1;
            CP_Port_EnumBleDevice(1000, &cancel, nullptr, nullptr);
        } else {
            port = OpenPrinter();
        }
    });
    g_firstCall.wait(0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto failures = TryBluetoothLeInForkedChild(std::getenv(kAddressVariable));
        for (const auto& failure : failures) std::fprintf(stderr, "forked child: %s\n", failure.c_str());
        std::fflush(stderr);
        _exit(failures.empty() ? 0 : 1);
    }
    const auto status = WaitForChild(child, 3s);
    g_firstCall = 2;
    g_firstCall.notify_all();
    first.join();
    ASSERT_TRUE(status) << "the forked child hung";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "forked child " << ChildProcess::Describe(*status);
    if (!search) {
        ASSERT_NE(port, nullptr);
        EXPECT_TRUE(PrintLines(port));
        EXPECT_TRUE(CP_Port_Close(port));
    }
}

// Forks before it ever uses Bluetooth LE: the child opens and prints as any program does.
QV_CHILD_ROLE(ForkBeforeUsingBluetoothLe) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void* port = OpenPrinter();
        const bool printed = port && PrintLines(port) && CP_Port_Close(port);
        std::exit(printed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "forked child " << ChildProcess::Describe(status);
}

// With a port open and a search run, lists the threads the library started that let SIGTERM in.
QV_CHILD_ROLE(ListSignalMasks) {
    const std::set<std::string> before = Tasks();
    const auto own = BlockedSignals(std::to_string(gettid()));
    ASSERT_TRUE(own && !Blocks(*own, SIGTERM)) << "the test's thread must take SIGTERM for this to show anything";
    ASSERT_TRUE(UseTestBluez());
    // The search first: a linked printer does not advertise.
    int cancel = 0;
    auto found = [](const char*, const char*, const void* cancel) {
        std::atomic_ref<int>(*static_cast<int*>(const_cast<void*>(cancel))).store(1);  // read while the scan runs
    };
    EXPECT_GE(CP_Port_EnumBleDevice(3000, &cancel, found, &cancel), 1);
    EXPECT_EQ(cancel, 1) << "the search found nothing";
    void* port = OpenPrinter();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(PrintLines(port));
    {
        razi_ios_ble_basic client;
        EXPECT_TRUE(client.scan(nullptr, nullptr, nullptr));
        client.stopScan();
    }
    size_t started = 0;
    std::vector<std::string> lettingIn;
    for (const auto& task : Tasks()) {
        if (before.count(task)) continue;
        const auto blocked = BlockedSignals(task);
        if (!blocked) continue;  // ended meanwhile
        ++started;
        if (!Blocks(*blocked, SIGTERM)) lettingIn.push_back(task + " (" + TaskName(task) + ")");
    }
    EXPECT_GT(started, 0u);
    EXPECT_TRUE(lettingIn.empty()) << lettingIn.size() << " of the " << started
                                   << " threads the library started let SIGTERM in: " << ::testing::PrintToString(lettingIn);
    EXPECT_TRUE(CP_Port_Close(port));
}

std::atomic<pid_t> g_applicationThread{0};
std::atomic<pid_t> g_handledOn{0};

// Runs last at exit (registered before the library's handler): says where SIGTERM ran.
void ReportWhereTheSignalRan() {
    const pid_t on = g_handledOn.load();
    const std::string where = on == g_applicationThread.load() ? "handled on the application's thread"
                                                               : "handled on " + TaskName(std::to_string(on));
    std::fprintf(stderr, "%s\n", where.c_str());
    ChildProcess::Report(where);
}

// An application that leaves SIGTERM to a thread of its own, made after its port's threads:
// the main thread blocks it, signals the process, and the handler calls exit().
QV_CHILD_ROLE(ExitFromSigtermHandler) {
    std::atexit(ReportWhereTheSignalRan);
    void* port = OpenPrinter();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(PrintLines(port));
    struct sigaction action {};
    action.sa_handler = [](int) {
        g_handledOn = gettid();
        std::exit(0);
    };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &action, nullptr), 0);
    std::thread([] {
        // SIGTERM is let in only inside sigsuspend: one that came just before a wait would
        // otherwise be held back (the sanitizers' runtime defers signals that land in it) while
        // the thread sleeps on in pause().
        sigset_t term, others;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, &others);
        sigdelset(&others, SIGTERM);
        g_applicationThread = gettid();
        g_applicationThread.notify_all();
        for (;;) sigsuspend(&others);
    }).detach();
    g_applicationThread.wait(0);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
    kill(getpid(), SIGTERM);
    for (;;) pause();
}

// exit() called on the library's bus thread.
QV_CHILD_ROLE(ExitOnTheBusThread) {
    void* port = OpenPrinter();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(PrintLines(port));
    BluezBus::Instance().Post([] { std::exit(0); });
    for (;;) pause();
}

// ---- The parent: BlueZoo, one printer and a central that reads what BlueZoo shows.

// The library runs in the children only.
class BluezooProcessTest : public BluezooFixture<> {
protected:
    void SetUp() override {
        BluezooFixture::SetUp();
        if (!Ready()) return;
        printer_ = std::make_unique<BluezPrinter>(*zoo_, 7, "AA:BB:CC:00:00:07", "P58",
                                                  PrinterAdvert({0x51, 0x51, 0x51, 0x00, 0x00, 0x07}));
        printer_->addService(kService, {{kCharacteristic, CBCharacteristicPropertyWrite |
                                                               CBCharacteristicPropertyWriteWithoutResponse |
                                                               CBCharacteristicPropertyNotify}});
        ASSERT_TRUE(printer_->Start()) << printer_->Error();
    }

    // Runs the role to its end, which must be a plain exit 0 within the bound.
    void RunToExit(ChildProcess& child, std::chrono::milliseconds bound = kChildBound) {
        ASSERT_TRUE(child.Started()) << child.Error();
        const auto status = child.Wait(bound);
        ASSERT_TRUE(status) << "the child still runs after " << bound.count() << " ms";
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ChildProcess::Describe(*status);
    }

    std::map<std::string, std::string> Environment() const {
        auto environment = ChildEnvironment();
        environment[kAddressVariable] = kPrinterAddress;
        // ThreadSanitizer's own pause at exit would hide how long an exit takes; the programs
        // here call exit() from a signal handler, as the applications they stand for do.
        const char* tsan = std::getenv("TSAN_OPTIONS");
        environment["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0:report_signal_unsafe=0";
        return environment;
    }

    bool WaitReceived(size_t size) const {
        return printer_->waitWrites([&](const std::vector<SimulatedWrite>& writes) {
            size_t total = 0;
            for (const auto& write : writes) total += write.bytes.size();
            return total >= size;
        });
    }

    bool WaitDisconnected() {
        return central_->WaitForBool(printer_->DevicePath(), kDevice, "Connected", false, kLinkBound);
    }

    std::unique_ptr<BluezPrinter> printer_;
};

TEST_F(BluezooProcessTest, WorkersForkedByAProgramHoldingALinkEndAtOnceAndLeaveItUp) {
    ChildProcess program("ForkWorkersWhileHoldingALink", Environment());
    ASSERT_NO_FATAL_FAILURE(RunToExit(program));
    EXPECT_TRUE(WaitReceived(2 * LinesSize())) << "the lines printed after the workers' exit did not arrive";
    const std::string output = program.Output();
    const size_t at = output.find("slowest worker");
    RecordProperty("slowest_forked_worker", at == std::string::npos ? "?" : output.substr(at, output.find('\n', at) - at));
}

TEST_F(BluezooProcessTest, AForkedChildIsRefusedBluetoothLeAtOnceWithOneLineAndItsParentPrintsOn) {
    ChildProcess program("ForkAChildThatTriesBluetoothLe", Environment());
    ASSERT_NO_FATAL_FAILURE(RunToExit(program));
    EXPECT_TRUE(WaitReceived(LinesSize()));
    const std::string output = program.Output();
    size_t lines = 0;
    for (size_t at = output.find(kRefusal); at != std::string::npos; at = output.find(kRefusal, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << "the refusal is logged once per process";
}

TEST_F(BluezooProcessTest, AChildForkedWhileAnotherThreadHoldsALockEndsAtOnceAndLeavesItsParentsLink) {
    for (const char* lock : {"radio", "bus"}) {
        SCOPED_TRACE(std::string("the ") + lock + "'s lock held");
        auto environment = Environment();
        environment["QV_TEST_LOCK"] = lock;
        ChildProcess program("ForkWhileALockIsHeld", environment);
        ASSERT_NO_FATAL_FAILURE(RunToExit(program)) << program.Output();
        EXPECT_TRUE(WaitReceived(2 * LinesSize()));
        EXPECT_TRUE(WaitDisconnected()) << "the parent's close did not end its link";
        printer_->clearWrites();
    }
}

TEST_F(BluezooProcessTest, AChildForkedDuringTheFirstCallIsRefusedAtOnce) {
    for (const char* entry : {"search", "open"}) {
        SCOPED_TRACE(entry);
        auto environment = Environment();
        environment["QV_TEST_ENTRY"] = entry;
        ChildProcess program("ForkDuringTheFirstCall", environment);
        ASSERT_NO_FATAL_FAILURE(RunToExit(program)) << program.Output();
    }
}

TEST_F(BluezooProcessTest, AChildForkedBeforeItsParentUsedBluetoothLeUsesItAsAnyProgram) {
    ChildProcess program("ForkBeforeUsingBluetoothLe", Environment());
    ASSERT_NO_FATAL_FAILURE(RunToExit(program));
    EXPECT_TRUE(WaitReceived(LinesSize()));
    EXPECT_EQ(program.Output().find(kRefusal), std::string::npos);
}

TEST_F(BluezooProcessTest, NoThreadTheLibraryStartedLetsSigtermIn) {
    ChildProcess program("ListSignalMasks", Environment());
    ASSERT_NO_FATAL_FAILURE(RunToExit(program));
}

TEST_F(BluezooProcessTest, ASigtermHandlerThatExitsRunsOnTheApplicationsThreadAndLeavesNoLink) {
    ChildProcess program("ExitFromSigtermHandler", Environment());
    ASSERT_NO_FATAL_FAILURE(RunToExit(program));
    EXPECT_TRUE(program.WaitForReport("handled on the application's thread", 1s)) << program.Output();
    EXPECT_TRUE(WaitReceived(LinesSize()));
    EXPECT_TRUE(WaitDisconnected()) << "the link is still up after the program's exit";
}

TEST_F(BluezooProcessTest, ExitOnTheBusThreadStillEndsTheLink) {
    ChildProcess program("ExitOnTheBusThread", Environment());
    ASSERT_NO_FATAL_FAILURE(RunToExit(program));
    EXPECT_TRUE(WaitReceived(LinesSize()));
    EXPECT_TRUE(WaitDisconnected()) << "the link is still up after the program's exit";
}

}  // namespace
}  // namespace qvtest
