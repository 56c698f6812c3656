// Who holds a printer, on BlueZoo, through the exported calls: programs of this library (the
// test program run again as a child) opening, printing and closing one printer at the same
// time, a search in a third program, and clients of BlueZ that are not this library
// (BluezCentral) holding the link in each way such programs do. One holder at a time, and
// every job reaches the printer whole and alone.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/BluezTiming.h"
#include "quorvantelmise.h"
#include "support/BluezCentral.h"
#include "support/BluezPrinter.h"
#include "support/Bluezoo.h"
#include "support/BluezooFixture.h"
#include "support/ChildProcess.h"
#include "support/ScopedBleTiming.h"
#include "support/SimulatedBle.h"

namespace qvtest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Holding = BluezCentral::Holding;

constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kPlainService = "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2";
constexpr const char* kPlainCharacteristic = "BEF8D6C9-9C21-4C9E-B632-BD58C1009F9F";
constexpr const char* kPrinterAddress = "51:51:51:00:00:01";

// What a child is told.
constexpr const char* kAddressVariable = "QV_TEST_PRINTER_ADDRESS";
constexpr const char* kTagVariable = "QV_TEST_JOB_TAG";
constexpr const char* kWindowVariable = "QV_TEST_OPEN_WINDOW_MS";
constexpr const char* kGraceVariable = "QV_TEST_FOREIGN_GRACE_MS";
constexpr const char* kHoldVariable = "QV_TEST_HOLD_UNTIL_SIGNAL";
constexpr const char* kExitOpenVariable = "QV_TEST_EXIT_WITH_PORT_OPEN";
constexpr const char* kLoopVariable = "QV_TEST_LOOP_MS";

// A child's whole run, however long it waits for the printer; far more than it takes.
constexpr auto kChildBound = 60s;
// For a child to start and reach the point it reports.
constexpr auto kReportBound = 30s;
// An open that waits for another holder: long against a job, short against the test's time.
constexpr int kWaitingWindowMs = 15000;
// The grace that the program tests keep out of the way: only a link left by a killed program
// or a closed one may be taken.
constexpr int kLongGraceMs = 60000;
// How long a program that must not open is watched.
constexpr auto kNotOpenedWatch = 1s;
// For BlueZoo to show a link ended, or to show it stays.
constexpr auto kLinkBound = 3s;

long long MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // one clock for every process on the machine
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int EnvironmentInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// A job a program prints: lines that name the program and the job, so the printer's bytes
// tell which job each came from and whether one was cut or mixed with another.
constexpr int kJobLines = 24;

std::string JobLine(const std::string& tag, int job, int line) {
    char text[64];
    std::snprintf(text, sizeof text, "JOB %s %03d LINE %02d ........\r\n", tag.c_str(), job, line);
    return text;
}

Bytes Job(const std::string& tag, int job) {
    Bytes bytes;
    for (int line = 0; line < kJobLines; ++line) {
        const std::string text = JobLine(tag, job, line);
        bytes.insert(bytes.end(), text.begin(), text.end());
    }
    return bytes;
}

struct ReceivedJob {
    std::string tag;
    int job;
    bool operator==(const ReceivedJob&) const = default;
};

void PrintTo(const ReceivedJob& job, std::ostream* out) { *out << job.tag << job.job; }

// The printer's bytes as whole jobs in the order they came; false, with where, at the first
// byte that does not continue a whole job.
bool SplitJobs(const Bytes& received, std::vector<ReceivedJob>& jobs, std::string& why) {
    size_t at = 0;
    while (at < received.size()) {
        char tag[16] = {};
        int job = -1;
        const std::string rest(received.begin() + static_cast<long>(at),
                               received.begin() + static_cast<long>(std::min(received.size(), at + 32)));
        if (std::sscanf(rest.c_str(), "JOB %15s %d LINE 00 ", tag, &job) != 2) {
            why = "no job begins at byte " + std::to_string(at) + ": \"" + rest + "\"";
            return false;
        }
        const Bytes expected = Job(tag, job);
        if (received.size() - at < expected.size() ||
            !std::equal(expected.begin(), expected.end(), received.begin() + static_cast<long>(at))) {
            why = std::string("job ") + tag + std::to_string(job) + " at byte " + std::to_string(at) +
                  " is cut or mixed with another";
            return false;
        }
        jobs.push_back({tag, job});
        at += expected.size();
    }
    return true;
}

// ---- The children's roles.

// The test's bus and locks, and its bounds: the open window (and the address lookup within
// it), and the grace before a silent link is taken.
class ChildTiming {
public:
    ChildTiming() {
        const int window = EnvironmentInt(kWindowVariable, kWaitingWindowMs);
        ble_.Set([window](BleTiming& t) {
            t = BleTiming{};
            t.openWindowMs = window;
            t.openAttemptMs = window;
            t.addressLookupMs = window;
        });
        BluezTiming bluez = GetBluezTiming();
        bluez.foreignLinkGraceMs = EnvironmentInt(kGraceVariable, kLongGraceMs);
        bluez.heldPrinterPollMs = 20;
        SetBluezTimingForTesting(bluez);
    }

private:
    ScopedBleTiming ble_;
};

void BlockResumeSignal() {
    // Before the library starts its threads, which inherit the mask: the signal waits for
    // sigwait here.
    sigset_t resume;
    sigemptyset(&resume);
    sigaddset(&resume, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &resume, nullptr), 0);
}

void WaitResumeSignal() {
    sigset_t resume;
    sigemptyset(&resume);
    sigaddset(&resume, SIGUSR1);
    int signal = 0;
    ASSERT_EQ(sigwait(&resume, &signal), 0);
}

bool ResumeSignalPending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGUSR1) == 1;
}

// Every write of the job must succeed whole.
bool WriteJob(void* port, const std::string& tag, int job) {
    bool ok = true;
    for (int line = 0; line < kJobLines; ++line) {
        const std::string text = JobLine(tag, job, line);
        const int wrote = CP_Port_Write(port, reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<unsigned>(text.size()), 5000);
        EXPECT_EQ(wrote, static_cast<int>(text.size())) << "line " << line << " of job " << tag << job;
        ok &= wrote == static_cast<int>(text.size());
    }
    return ok;
}

// Opens the printer within its window and reports how it went ("opened <ns> <ms>", or
// "open failed <ms>"); prints its job (job 0 of its tag), then, told to hold, waits for
// SIGUSR1 before it closes ("closing <ns>", "closed"), or, told to, exits with the port open.
QV_CHILD_ROLE(PrintAJob) {
    const bool hold = std::getenv(kHoldVariable) != nullptr;
    if (hold) {
        ASSERT_NO_FATAL_FAILURE(BlockResumeSignal());
    }
    ChildTiming timing;
    ASSERT_TRUE(UseTestBluez());
    const std::string tag = std::getenv(kTagVariable) ? std::getenv(kTagVariable) : "?";
    const auto start = Clock::now();
    void* port = CP_Port_OpenBtBle(std::getenv(kAddressVariable), 0);
    if (!port) {
        ChildProcess::Report("open failed " + std::to_string(MsSince(start)));
        return;
    }
    ChildProcess::Report("opened " + std::to_string(MonotonicNs()) + " " + std::to_string(MsSince(start)));
    const bool printed = WriteJob(port, tag, 0);
    ChildProcess::Report(printed ? "printed" : "print failed");
    if (hold) {
        ASSERT_NO_FATAL_FAILURE(WaitResumeSignal());
    }
    if (std::getenv(kExitOpenVariable)) std::exit(0);
    ChildProcess::Report("closing " + std::to_string(MonotonicNs()));
    EXPECT_TRUE(CP_Port_Close(port));
    ChildProcess::Report("closed");
}

// Waits for SIGUSR1, then searches for a second and reports what it found ("found <address>"
// each, then "searched <ns>").
QV_CHILD_ROLE(SearchWhenSignalled) {
    ASSERT_NO_FATAL_FAILURE(BlockResumeSignal());
    ChildTiming timing;
    ASSERT_TRUE(UseTestBluez());
    ChildProcess::Report("ready");
    ASSERT_NO_FATAL_FAILURE(WaitResumeSignal());
    struct Found {
        std::mutex mutex;
        std::set<std::string> addresses;
    } found;
    auto onFound = [](const char*, const char* address, const void* context) {
        auto* self = static_cast<Found*>(const_cast<void*>(context));
        std::lock_guard<std::mutex> lock(self->mutex);
        self->addresses.insert(address);
    };
    EXPECT_GE(CP_Port_EnumBleDevice(1000, nullptr, onFound, &found), 1);
    std::lock_guard<std::mutex> lock(found.mutex);
    for (const auto& address : found.addresses) ChildProcess::Report("found " + address);
    ChildProcess::Report("searched " + std::to_string(MonotonicNs()));
}

// Opens, prints a job and closes, again and again until its time is up or SIGUSR1 comes;
// every write must succeed. Reports "jobs <count> <opens that failed>".
QV_CHILD_ROLE(PrintJobsInALoop) {
    ASSERT_NO_FATAL_FAILURE(BlockResumeSignal());
    ChildTiming timing;
    ASSERT_TRUE(UseTestBluez());
    const std::string tag = std::getenv(kTagVariable) ? std::getenv(kTagVariable) : "?";
    const auto until = Clock::now() + std::chrono::milliseconds(EnvironmentInt(kLoopVariable, 3000));
    int jobs = 0;
    int failedOpens = 0;
    while (Clock::now() < until && !ResumeSignalPending()) {
        void* port = CP_Port_OpenBtBle(std::getenv(kAddressVariable), 0);
        if (!port) {
            ++failedOpens;
            continue;
        }
        const bool printed = WriteJob(port, tag, jobs);
        ++jobs;  // written, in whole or in part: the printer's bytes must show it
        EXPECT_TRUE(CP_Port_Close(port));
        if (!printed) break;
    }
    ChildProcess::Report("jobs " + std::to_string(jobs) + " " + std::to_string(failedOpens));
}

// ---- The parent: BlueZoo, one printer, and a central that reads what BlueZoo shows and
// stands for clients of BlueZ that are not this library.

// A report's numbers after its word: "opened 123 45" -> {123, 45}.
std::vector<long long> Numbers(const std::optional<std::string>& report) {
    std::vector<long long> out;
    if (!report) return out;
    const char* text = report->c_str();
    while (*text && *text != ' ') ++text;
    char* end = nullptr;
    for (long long value = std::strtoll(text, &end, 10); end != text; value = std::strtoll(text, &end, 10)) {
        out.push_back(value);
        text = end;
    }
    return out;
}

class BluezooHoldersTest : public BluezooFixture<> {
protected:
    void SetUp() override {
        BluezooFixture::SetUp();
        if (!Ready()) return;
        StartPrinter();
    }

    void StartPrinter() {
        printer_ = std::make_unique<BluezPrinter>(*zoo_, 1, "AA:BB:CC:00:00:01", "P58",
                                                  PrinterAdvert({0x51, 0x51, 0x51, 0x00, 0x00, 0x01}));
        printer_->addService(kPlainService, {{kPlainCharacteristic, CBCharacteristicPropertyWrite |
                                                                        CBCharacteristicPropertyWriteWithoutResponse |
                                                                        CBCharacteristicPropertyNotify}});
        ASSERT_TRUE(printer_->Start()) << printer_->Error();
    }

    // A fresh BlueZoo and printer on the same bus, with another gap between a link and its
    // services.
    void RestartZoo(std::chrono::milliseconds linkSetup) {
        printer_.reset();
        central_.reset();
        zoo_.reset();
        zooTiming_.linkSetupDelay = linkSetup;
        zoo_ = std::make_unique<Bluezoo>(bus_, zooTiming_);
        ASSERT_TRUE(zoo_->Ok()) << zoo_->Failure();
        central_ = std::make_unique<BluezCentral>(bus_.Address());
        ASSERT_TRUE(central_->Ok()) << central_->Error();
        ASSERT_NO_FATAL_FAILURE(StartPrinter());
    }

    struct Program {
        std::string tag;
        int windowMs = kWaitingWindowMs;
        int graceMs = kLongGraceMs;
        bool hold = false;
        int loopMs = 0;
        bool exitOpen = false;
    };

    std::unique_ptr<ChildProcess> Start(const std::string& role, const Program& program) const {
        auto environment = ChildEnvironment();
        environment[kAddressVariable] = kPrinterAddress;
        environment[kTagVariable] = program.tag;
        environment[kWindowVariable] = std::to_string(program.windowMs);
        environment[kGraceVariable] = std::to_string(program.graceMs);
        environment[kLoopVariable] = std::to_string(program.loopMs);
        if (program.hold) environment[kHoldVariable] = "1";
        if (program.exitOpen) environment[kExitOpenVariable] = "1";
        auto child = std::make_unique<ChildProcess>(role, environment);
        EXPECT_TRUE(child->Started()) << child->Error();
        return child;
    }

    // A program of ours that holds the printer, killed once its job has arrived.
    void KillAProgramThatPrinted(const std::string& tag) const {
        std::unique_ptr<ChildProcess> killed = Start("PrintAJob", {.tag = tag, .hold = true});
        ASSERT_TRUE(killed->WaitForReport("printed", kReportBound)) << "the first program did not print";
        ASSERT_TRUE(WaitReceived(Job(tag, 0).size())) << "the first program's job did not all arrive";
        ASSERT_TRUE(killed->Signal(SIGKILL));
        ASSERT_TRUE(killed->Wait(kChildBound));
    }

    static void ExpectExit0(ChildProcess& child, const std::string& what) {
        const auto status = child.Wait(kChildBound);
        ASSERT_TRUE(status) << what << " still runs";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << what << " " << ChildProcess::Describe(*status);
    }

    std::string Device() const { return printer_->DevicePath(); }
    std::optional<bool> Connected() { return central_->GetBool(Device(), kDevice, "Connected"); }
    bool WaitConnected(bool connected, std::chrono::milliseconds bound = kReportBound) {
        return central_->WaitForBool(Device(), kDevice, "Connected", connected, bound);
    }
    // Whether the link stays up for the whole bound.
    bool StaysConnected(std::chrono::milliseconds bound = kLinkBound) {
        return !central_->WaitUntil([&] { return Connected() != true; }, bound);
    }

    Bytes Received() const {
        Bytes all;
        for (const auto& write : printer_->writes()) all.insert(all.end(), write.bytes.begin(), write.bytes.end());
        return all;
    }
    bool WaitReceived(size_t size) const {
        return printer_->waitWrites([&](const std::vector<SimulatedWrite>& writes) {
            size_t total = 0;
            for (const auto& write : writes) total += write.bytes.size();
            return total >= size;
        });
    }

    // The printer's bytes as whole jobs; a failure names the first cut or mixed one.
    std::vector<ReceivedJob> ReceivedJobs() const {
        std::vector<ReceivedJob> jobs;
        std::string why;
        EXPECT_TRUE(SplitJobs(Received(), jobs, why)) << why;
        return jobs;
    }

    std::unique_ptr<BluezPrinter> printer_;
};

// ---- Two programs of this library.

enum class Second { AtOnce, DuringTheFirstsOpen };

class BluezooTwoProgramsTest : public BluezooHoldersTest, public ::testing::WithParamInterface<Second> {
protected:
    void Run();
};

// Which of the children reports the prefix first; -1 at the bound.
int FirstToReport(const std::vector<ChildProcess*>& children, const std::string& prefix,
                  std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
        for (size_t i = 0; i < children.size(); ++i) {
            if (children[i]->WaitForReportStartingWith(prefix, 10ms)) return static_cast<int>(i);
        }
    }
    return -1;
}

void BluezooTwoProgramsTest::Run() {
    std::unique_ptr<ChildProcess> a = Start("PrintAJob", {.tag = "A", .hold = true});
    if (GetParam() == Second::DuringTheFirstsOpen) {
        ASSERT_TRUE(WaitConnected(true)) << "the first program's link did not come up";
    }
    std::unique_ptr<ChildProcess> b = Start("PrintAJob", {.tag = "B", .hold = true});
    const int firstIndex = FirstToReport({a.get(), b.get()}, "opened", kReportBound);
    ASSERT_GE(firstIndex, 0) << "neither program opened the printer";
    ChildProcess& first = firstIndex == 0 ? *a : *b;
    ChildProcess& second = firstIndex == 0 ? *b : *a;
    const std::string firstTag = firstIndex == 0 ? "A" : "B";
    const std::string secondTag = firstIndex == 0 ? "B" : "A";
    ASSERT_TRUE(first.WaitForReport("printed", kReportBound)) << "the first program's job did not go out whole";

    EXPECT_FALSE(second.WaitForReportStartingWith("open", kNotOpenedWatch))
        << "the second program's open ended while the first holds the printer";
    ASSERT_TRUE(first.Signal(SIGUSR1));
    ASSERT_NO_FATAL_FAILURE(ExpectExit0(first, "the first program"));
    const auto secondOpened = second.WaitForReportStartingWith("open", kReportBound);
    ASSERT_TRUE(secondOpened && secondOpened->rfind("opened", 0) == 0)
        << "the second program did not open once the first closed: " << secondOpened.value_or("no report");
    EXPECT_TRUE(second.WaitForReport("printed", kReportBound));
    ASSERT_TRUE(second.Signal(SIGUSR1));
    ASSERT_NO_FATAL_FAILURE(ExpectExit0(second, "the second program"));

    const auto closing = Numbers(first.WaitForReportStartingWith("closing", 0ms));
    const auto opened = Numbers(secondOpened);
    ASSERT_EQ(closing.size(), 1u);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_GT(opened[0], closing[0]) << "the second program opened before the first closed";
    EXPECT_TRUE(WaitReceived(2 * Job("A", 0).size()));
    EXPECT_EQ(ReceivedJobs(), (std::vector<ReceivedJob>{{firstTag, 0}, {secondTag, 0}}));
}

TEST_P(BluezooTwoProgramsTest, OneOpensWhileTheOtherWaitsAndOpensOnceItClosesAndEachJobArrivesWholeAndAlone) {
    {
        SCOPED_TRACE("links whose services are known at once");
        ASSERT_NO_FATAL_FAILURE(Run());
    }
    ASSERT_NO_FATAL_FAILURE(RestartZoo(1500ms));
    {
        SCOPED_TRACE("links whose services take a while to be found");
        ASSERT_NO_FATAL_FAILURE(Run());
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, BluezooTwoProgramsTest,
                         ::testing::Values(Second::AtOnce, Second::DuringTheFirstsOpen),
                         [](const auto& info) { return info.param == Second::AtOnce ? "AtOnce" : "DuringTheOpen"; });

// ---- A search in a third program.

class BluezooSearchTest : public BluezooHoldersTest {
protected:
    // Long enough for a search of a second to start and end inside it.
    static constexpr std::chrono::milliseconds kLinkSetup{3000};
    BluezooSearchTest() { zooTiming_.linkSetupDelay = kLinkSetup; }

    // Runs the search a child waits to make; the addresses it found, and when it ended.
    std::pair<std::set<std::string>, long long> Search(ChildProcess& searcher) {
        std::set<std::string> found;
        EXPECT_TRUE(searcher.Signal(SIGUSR1));
        const auto searched = searcher.WaitForReportStartingWith("searched", kReportBound);
        EXPECT_TRUE(searched) << "the search did not end";
        const auto ended = Numbers(searched);
        ExpectExit0(searcher, "the search");
        if (searcher.WaitForReport(std::string("found ") + kPrinterAddress, 0ms)) found.insert(kPrinterAddress);
        return {found, ended.empty() ? 0 : ended[0]};
    }
};

TEST_F(BluezooSearchTest, ASearchDoesNotReportAPrinterAnotherProgramIsOpeningOrHolding) {
    // The searches wait, started, so that each runs when the test wants it to.
    std::vector<std::unique_ptr<ChildProcess>> searchers;
    for (int i = 0; i < 3; ++i) {
        searchers.push_back(Start("SearchWhenSignalled", {.tag = "S"}));
        ASSERT_TRUE(searchers.back()->WaitForReport("ready", kReportBound));
    }
    EXPECT_EQ(Search(*searchers[0]).first, std::set<std::string>{kPrinterAddress})
        << "a printer nobody holds is not found";

    std::unique_ptr<ChildProcess> holder = Start("PrintAJob", {.tag = "A", .hold = true});
    ASSERT_TRUE(WaitConnected(true)) << "the program's link did not come up";
    const auto [whileOpening, searchEnded] = Search(*searchers[1]);
    EXPECT_EQ(whileOpening, std::set<std::string>{}) << "found while another program opens it";
    const auto opened = Numbers(holder->WaitForReportStartingWith("opened", kReportBound));
    ASSERT_EQ(opened.size(), 2u) << "the program did not open the printer";
    EXPECT_GT(opened[0], searchEnded) << "the search did not end while the other program was still opening";

    ASSERT_TRUE(holder->WaitForReport("printed", kReportBound));
    EXPECT_EQ(Search(*searchers[2]).first, std::set<std::string>{}) << "found while another program holds it";
    ASSERT_TRUE(holder->Signal(SIGUSR1));
    ASSERT_NO_FATAL_FAILURE(ExpectExit0(*holder, "the program"));
    EXPECT_EQ(ReceivedJobs(), (std::vector<ReceivedJob>{{"A", 0}}));
}

// ---- Clients of BlueZ that are not this library.

const char* Name(Holding holding) {
    switch (holding) {
    case Holding::StartNotify: return "StartNotify";
    case Holding::AcquireNotify: return "AcquireNotify";
    case Holding::Writes: return "writes alone";
    case Holding::Silent: return "silent";
    }
    return "?";
}

// What shows a third client that the foreign holder is still on its link.
std::optional<bool> StillHeld(BluezCentral& observer, BluezCentral& foreign, Holding holding) {
    switch (holding) {
    case Holding::StartNotify: return observer.GetBool(foreign.Held(), kCharacteristic, "Notifying");
    case Holding::AcquireNotify: return observer.GetBool(foreign.Held(), kCharacteristic, "NotifyAcquired");
    case Holding::Writes: return foreign.WriteValue(foreign.Held(), {'F', '\n'}, "request").empty();
    case Holding::Silent: return true;
    }
    return std::nullopt;
}

TEST_F(BluezooHoldersTest, APrinterAnotherClientHoldsIsNeitherTakenNorDisconnectedByOurOpen) {
    // The grace outlasts the open window, so that even a link that only writes is left alone.
    constexpr int kWindowMs = 1500;
    constexpr int kGraceMs = 2500;
    for (const Holding holding : {Holding::StartNotify, Holding::AcquireNotify, Holding::Writes}) {
        SCOPED_TRACE(Name(holding));
        printer_->clearWrites();
        BluezCentral foreign(bus_.Address());
        ASSERT_TRUE(foreign.Ok()) << foreign.Error();
        ASSERT_EQ(foreign.Hold(Device(), kPlainCharacteristic, holding), "");
        const size_t foreignBytes = Received().size();

        std::unique_ptr<ChildProcess> ours =
            Start("PrintAJob", {.tag = "A", .windowMs = kWindowMs, .graceMs = kGraceMs});
        ASSERT_NO_FATAL_FAILURE(ExpectExit0(*ours, "our program"));
        const auto report = ours->WaitForReportStartingWith("open", 0ms);
        EXPECT_TRUE(report && report->rfind("open failed", 0) == 0)
            << "the link another client holds was taken: " << report.value_or("no report");
        EXPECT_TRUE(StaysConnected(500ms)) << "our program ended the other client's link";
        EXPECT_EQ(StillHeld(*central_, foreign, holding), true) << "the other client lost its hold";
        EXPECT_EQ(Received().size(), foreignBytes + (holding == Holding::Writes ? 2 : 0)) << "our job reached the printer";

        if (holding == Holding::Writes) {
            // Nothing shows a client that only writes: after the grace the link counts as
            // left behind, and is taken.
            std::unique_ptr<ChildProcess> patient =
                Start("PrintAJob", {.tag = "B", .windowMs = kGraceMs + 4000, .graceMs = kGraceMs});
            ASSERT_NO_FATAL_FAILURE(ExpectExit0(*patient, "our program with a window past the grace"));
            const auto opened = Numbers(patient->WaitForReportStartingWith("opened", 0ms));
            ASSERT_EQ(opened.size(), 2u) << "a link that only writes was not taken after the grace";
            EXPECT_GE(opened[1], kGraceMs - 200) << "taken before the grace";
        }
        foreign.Release();
        if (Connected() == true) {
            ASSERT_EQ(foreign.Call(Device(), kDevice, "Disconnect"), "");
        }
        ASSERT_TRUE(WaitConnected(false, kLinkBound));
    }
}

TEST_F(BluezooHoldersTest, ALinkWeTookOverThatAnotherClientJoinedStaysUpAfterOurClose) {
    ASSERT_NO_FATAL_FAILURE(KillAProgramThatPrinted("A"));
    ASSERT_EQ(Connected(), true);
    std::unique_ptr<ChildProcess> ours = Start("PrintAJob", {.tag = "B", .hold = true});
    ASSERT_TRUE(ours->WaitForReport("printed", kReportBound)) << "the link left behind was not taken over";
    BluezCentral joining(bus_.Address());
    ASSERT_TRUE(joining.Ok()) << joining.Error();
    ASSERT_EQ(joining.Hold(Device(), kPlainCharacteristic, Holding::StartNotify), "");
    ASSERT_TRUE(ours->Signal(SIGUSR1));
    ASSERT_NO_FATAL_FAILURE(ExpectExit0(*ours, "our program"));
    EXPECT_TRUE(StaysConnected()) << "our close ended a link another client is on";
    EXPECT_EQ(central_->GetBool(joining.Held(), kCharacteristic, "Notifying"), true);
    EXPECT_EQ(ReceivedJobs(), (std::vector<ReceivedJob>{{"A", 0}, {"B", 0}}));
}

TEST_F(BluezooHoldersTest, AKilledProgramsLinkIsTakenAtOnceAndASilentForeignLinkOnlyAfterTheGrace) {
    constexpr int kGraceMs = 2000;
    ASSERT_NO_FATAL_FAILURE(KillAProgramThatPrinted("A"));
    {
        SCOPED_TRACE("a killed program's link");
        std::unique_ptr<ChildProcess> next = Start("PrintAJob", {.tag = "B", .graceMs = kGraceMs});
        ASSERT_NO_FATAL_FAILURE(ExpectExit0(*next, "the next program"));
        const auto opened = Numbers(next->WaitForReportStartingWith("opened", 0ms));
        ASSERT_EQ(opened.size(), 2u) << "the link the killed program left was not taken";
        EXPECT_LT(opened[1], kGraceMs / 2) << "the next program waited for a grace";
        EXPECT_EQ(ReceivedJobs(), (std::vector<ReceivedJob>{{"A", 0}, {"B", 0}}));
    }
    if (Connected() == true) {
        ASSERT_EQ(central_->Call(Device(), kDevice, "Disconnect"), "");
    }
    ASSERT_TRUE(WaitConnected(false, kLinkBound));
    {
        SCOPED_TRACE("a silent link of another client");
        BluezCentral silent(bus_.Address());
        ASSERT_TRUE(silent.Ok()) << silent.Error();
        ASSERT_EQ(silent.Hold(Device(), kPlainCharacteristic, Holding::Silent), "");
        std::unique_ptr<ChildProcess> next = Start("PrintAJob", {.tag = "C", .graceMs = kGraceMs});
        ASSERT_NO_FATAL_FAILURE(ExpectExit0(*next, "the next program"));
        const auto opened = Numbers(next->WaitForReportStartingWith("opened", 0ms));
        ASSERT_EQ(opened.size(), 2u) << "the silent link was not taken after the grace";
        EXPECT_GE(opened[1], kGraceMs - 200) << "taken before the grace";
        EXPECT_EQ(ReceivedJobs(), (std::vector<ReceivedJob>{{"A", 0}, {"B", 0}, {"C", 0}}));
    }
}

// A link our close or our exit leaves up to another client stays that client's once it goes
// quiet (its session off, its link up): the next program of ours takes it only after the
// grace, as any silent link, and its close leaves it up.
TEST_F(BluezooHoldersTest, ALinkLeftToAnotherClientThatGoesQuietIsTakenOnlyAfterTheGraceAndNeverEnded) {
    constexpr int kGraceMs = 2000;
    for (const bool exits : {false, true}) {
        SCOPED_TRACE(exits ? "left at an exit" : "left at a close");
        printer_->clearWrites();
        std::unique_ptr<ChildProcess> first = Start("PrintAJob", {.tag = "A", .hold = true, .exitOpen = exits});
        ASSERT_TRUE(first->WaitForReport("printed", kReportBound)) << "the first program did not print";
        BluezCentral other(bus_.Address());
        ASSERT_TRUE(other.Ok()) << other.Error();
        ASSERT_EQ(other.Hold(Device(), kPlainCharacteristic, Holding::StartNotify), "");
        ASSERT_TRUE(first->Signal(SIGUSR1));
        ASSERT_NO_FATAL_FAILURE(ExpectExit0(*first, "the first program"));
        EXPECT_TRUE(StaysConnected(500ms)) << "the first program ended a link another client is on";
        ASSERT_EQ(other.Release(), "");

        std::unique_ptr<ChildProcess> next =
            Start("PrintAJob", {.tag = "B", .windowMs = kGraceMs + 6000, .graceMs = kGraceMs});
        ASSERT_NO_FATAL_FAILURE(ExpectExit0(*next, "the next program"));
        const auto opened = Numbers(next->WaitForReportStartingWith("opened", 0ms));
        ASSERT_EQ(opened.size(), 2u) << "the quiet link was not taken after the grace";
        EXPECT_GE(opened[1], kGraceMs - 200) << "taken before the grace";
        EXPECT_TRUE(StaysConnected()) << "the next program's close ended the other client's link";
        EXPECT_EQ(ReceivedJobs(), (std::vector<ReceivedJob>{{"A", 0}, {"B", 0}}));
        ASSERT_EQ(other.Call(Device(), kDevice, "Disconnect"), "");
        ASSERT_TRUE(WaitConnected(false, kLinkBound));
    }
}

// ---- Programs that take turns for a while.

class BluezooTakingTurnsTest : public BluezooHoldersTest, public ::testing::WithParamInterface<int> {};

TEST_P(BluezooTakingTurnsTest, EveryJobOfProgramsLoopingOnOnePrinterArrivesWholeAndAlone) {
    constexpr int kLoopMs = 4000;
    const int programs = GetParam();
    std::vector<std::unique_ptr<ChildProcess>> children;
    std::vector<std::string> tags;
    for (int i = 0; i < programs; ++i) {
        tags.push_back(std::string(1, static_cast<char>('A' + i)));
        children.push_back(Start("PrintJobsInALoop", {.tag = tags.back(), .windowMs = 6000, .loopMs = kLoopMs}));
    }
    std::map<std::string, int> written;
    size_t total = 0;
    for (int i = 0; i < programs; ++i) {
        ASSERT_NO_FATAL_FAILURE(ExpectExit0(*children[i], "program " + tags[i]));
        const auto jobs = Numbers(children[i]->WaitForReportStartingWith("jobs", 0ms));
        ASSERT_EQ(jobs.size(), 2u) << "program " << tags[i] << " did not report";
        written[tags[i]] = static_cast<int>(jobs[0]);
        total += static_cast<size_t>(jobs[0]);
        RecordProperty("program_" + tags[i], std::to_string(jobs[0]) + " jobs, " + std::to_string(jobs[1]) +
                                                 " opens that waited out their window");
    }
    EXPECT_TRUE(WaitReceived(total * Job("A", 0).size()));
    std::map<std::string, int> received;
    for (const auto& tag : tags) received[tag] = 0;
    for (const auto& job : ReceivedJobs()) {
        EXPECT_EQ(job.job, received[job.tag]) << "job " << job.tag << job.job << " out of order";
        ++received[job.tag];
    }
    EXPECT_EQ(received, written);
    RecordProperty("jobs", static_cast<int>(total));
}

INSTANTIATE_TEST_SUITE_P(Programs, BluezooTakingTurnsTest, ::testing::Values(3, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Programs"; });

// ---- A program that starts while others loop on the printer.

// Between the jobs of programs that loop on the printer, it is free (and advertises) only for
// milliseconds: a program started then finds it only by being offered it as it is let go. Not
// run in CI: the newcomer waits twice as one of several (to be offered the printer, then to get
// it), and of several that wait any one may get it, so on a loaded machine its open may take
// most of its window. The looping programs run until they are signalled, or for long past the
// newcomer's window.
class BluezooNewcomerTest : public BluezooHoldersTest {
protected:
    static constexpr int kLooping = 3;

    struct Newcomer {
        bool started = false;
        bool opened = false;
        long long waitMs = -1;  // from its open's start to its end
    };

    Newcomer Run(int windowMs) {
        printer_->clearWrites();
        std::vector<std::unique_ptr<ChildProcess>> looping;
        std::vector<std::string> tags;
        for (int i = 0; i < kLooping; ++i) {
            tags.push_back(std::string(1, static_cast<char>('A' + i)));
            looping.push_back(Start("PrintJobsInALoop",
                                    {.tag = tags.back(), .windowMs = 6000, .loopMs = windowMs + 30000}));
        }
        const bool allLooping = printer_->waitWrites(
            [&](const std::vector<SimulatedWrite>& writes) {
                Bytes received;
                for (const auto& write : writes) received.insert(received.end(), write.bytes.begin(), write.bytes.end());
                std::set<std::string> printed;
                std::vector<ReceivedJob> jobs;
                std::string why;
                SplitJobs(received, jobs, why);
                for (const auto& job : jobs) printed.insert(job.tag);
                return printed.size() == tags.size();
            },
            kReportBound);
        EXPECT_TRUE(allLooping) << "not every program printed a job";

        Newcomer newcomer;
        if (allLooping) {
            newcomer.started = true;
            std::unique_ptr<ChildProcess> late = Start("PrintAJob", {.tag = "N", .windowMs = windowMs});
            ExpectExit0(*late, "the newcomer");
            // "opened <ns> <ms>" or "open failed <ms>".
            const auto report = late->WaitForReportStartingWith("open", 0ms);
            newcomer.opened = report && report->rfind("opened", 0) == 0;
            newcomer.waitMs = report ? std::atoll(report->c_str() + report->rfind(' ')) : -1;
        }
        size_t total = newcomer.opened ? 1 : 0;
        std::map<std::string, int> written;
        for (int i = 0; i < kLooping; ++i) {
            looping[i]->Signal(SIGUSR1);
            ExpectExit0(*looping[i], "program " + tags[i]);
            const auto jobs = Numbers(looping[i]->WaitForReportStartingWith("jobs", 0ms));
            EXPECT_EQ(jobs.size(), 2u) << "program " << tags[i] << " did not report";
            if (jobs.size() == 2) total += static_cast<size_t>(jobs[0]);
        }
        EXPECT_TRUE(WaitReceived(total * Job("A", 0).size()));
        for (const auto& job : ReceivedJobs()) written[job.tag]++;
        EXPECT_EQ(written["N"], newcomer.opened ? 1 : 0) << "the newcomer's job";
        return newcomer;
    }
};

// Twenty newcomers beside three looping programs, each with the shipped window: how many open,
// and the longest wait. Run with
//   build/tests/test_bluez --gtest_also_run_disabled_tests --gtest_filter='*TwentyNewcomers'
TEST_F(BluezooNewcomerTest, DISABLED_TwentyNewcomers) {
    constexpr int kRuns = 20;
    constexpr int kWindowMs = 20000;  // the shipped open window
    int opened = 0;
    long long longest = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const Newcomer newcomer = Run(kWindowMs);
        opened += newcomer.opened ? 1 : 0;
        longest = std::max(longest, newcomer.waitMs);
        if (!newcomer.started) {
            std::printf("run %2d: not started: a looping program never printed\n", run + 1);
        } else {
            std::printf("run %2d: %s after %lld ms\n", run + 1, newcomer.opened ? "opened" : "open failed",
                        newcomer.waitMs);
        }
    }
    std::printf("%d of %d newcomers opened; the longest wait %lld ms\n", opened, kRuns, longest);
    RecordProperty("opened", opened);
    RecordProperty("longest_wait_ms", static_cast<int>(longest));
}

}  // namespace
}  // namespace qvtest
