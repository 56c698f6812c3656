// One holder per printer: another program of ours that holds the printer's lock, other clients
// of BlueZ by what BlueZ shows of them, links left behind, and our own notification sessions
// when BlueZ's answers go missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bluez/BluezRadioFixture.h"
#include "platform/PrinterLock.h"
#include "support/ChildProcess.h"
#include "support/PrinterLockFile.h"

namespace qvtest {
namespace {

using namespace std::chrono_literals;
using Answer = FakeBluez::Answer;

constexpr const char* kAddress = "10:00:00:00:00:01";

// Another program of ours holding a printer: a child process that takes the printer's lock
// file as the library does and keeps it until told, its record saying whether its link is up.
class LockHolder {
public:
    LockHolder(const std::string& path, const char* record) {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // None of the parent's connections stays open in here: a bus would not see them go.
            const int last = static_cast<int>(sysconf(_SC_OPEN_MAX));
            for (int fd = 3; fd < last && fd < 4096; ++fd) {
                if (fd != ready[1] && fd != go[0]) close(fd);
            }
            const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &whole) != 0) _exit(1);
            (void)!ftruncate(fd, 0);
            (void)!pwrite(fd, record, std::strlen(record), 0);
            (void)!write(ready[1], "r", 1);
            char told = 0;
            if (read(go[0], &told, 1) == 1 && told == 'e') {
                (void)!ftruncate(fd, 0);
                (void)!pwrite(fd, "ended\n", 6, 0);
            }
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char byte = 0;
        held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~LockHolder() { Kill(); }
    bool Held() const { return held_; }
    // Lets go as a program of ours does once its link has ended.
    void Release() { End('e'); }
    void Kill() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        End(0);
    }

private:
    void End(char how) {
        if (pid_ <= 0) return;
        if (how) (void)!write(go_, &how, 1);
        close(go_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
};

// The looks at one printer's lock file (Probe's and Acquire's), counted.
class LockLooks {
public:
    explicit LockLooks(const std::string& path) {
        SetPrinterLockLookHookForTesting([path, count = count_](const std::string& looked) {
            if (looked == path) ++*count;
        });
    }
    ~LockLooks() { SetPrinterLockLookHookForTesting(nullptr); }
    size_t Count() const { return count_->load(); }

private:
    const std::shared_ptr<std::atomic<size_t>> count_ = std::make_shared<std::atomic<size_t>>(0);
};

class BluezRadioHolderTest : public BluezRadioTest {
protected:
    // The file of the printer's lock on the test's bus.
    std::string LockPath(const std::string& address) { return PrinterLockPath(bus_.Address(), address); }

    size_t Reported(const std::string& name) {
        size_t count = 0;
        for (const auto& e : events_->Of("discover")) count += e.name == std::optional<std::string>(name);
        return count;
    }

    bool ReportedWithin(const std::string& name, std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (Reported(name) == 0 && std::chrono::steady_clock::now() < deadline) {
            events_->WaitFor("discover", events_->Count("discover") + 1, 20ms);
        }
        return Reported(name) > 0;
    }

    // Returns once the radio has seen what the fake announced before: signals reach it in order,
    // so once a scan reports the fence's new name, it has seen them.
    bool Fence() {
        if (fence_.empty()) fence_ = bluez_->AddDevice(adapter_, {.address = "10:00:00:00:00:FF", .name = "fence", .rssi = -70});
        const std::string name = "fence " + std::to_string(++fences_);
        central_->scanForPeripheralsWithServices({}, true);
        bluez_->SetName(fence_, name);
        const bool seen = ReportedWithin(name, kWait);
        central_->stopScan();
        return seen;
    }

    // Starts a connect that the test watches wait.
    std::shared_ptr<CBPeripheral> ConnectFound(const std::string& name) {
        auto peripheral = DiscoverNamed(name);
        if (!peripheral) return nullptr;
        peripheral->setDelegate(events_);
        central_->connectPeripheral(peripheral);
        return peripheral;
    }

    std::string fence_;
    int fences_ = 0;
};

// While another program of ours holds the printer's lock, from before its connect until its
// link has ended, a scan does not offer the printer and a connect waits without reaching BlueZ;
// once it lets go, both go on. A killed holder's link is taken over at once, grace or not.
TEST_F(BluezRadioHolderTest, APrinterAnotherProgramOfOursHoldsIsOfferedAndOpenedOnlyOnceItLetsGo) {
    BluezTiming timing = FastTiming();
    timing.foreignLinkGraceMs = 60000;  // nothing here may wait for it
    SetBluezTimingForTesting(timing);
    StartPoweredOn();
    const Printer printer = AddPrinter(kAddress, std::nullopt, -60, "held");
    central_->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(ReportedWithin("held", kWait));  // the scan works before anyone holds it
    central_->stopScan();
    events_->Clear();

    {
        SCOPED_TRACE("held while another program opens it: not linked yet");
        LockHolder holder(LockPath(kAddress), "");
        ASSERT_TRUE(holder.Held());
        central_->scanForPeripheralsWithServices({}, true);
        bluez_->SetRssi(printer.device, -55);
        EXPECT_FALSE(ReportedWithin("held", kQuiet));
        central_->stopScan();
        holder.Release();
        auto target = ConnectFound("held");
        ASSERT_NE(target, nullptr) << "offered once let go";
        ASSERT_TRUE(events_->WaitFor("connect", 1));
        central_->cancelPeripheralConnection(target);
        ASSERT_TRUE(bluez_->WaitForConnected(printer.device, false, kWait));
        ASSERT_TRUE(LetGoWithin(LockPath(kAddress), kWait));
    }
    events_->Clear();
    bluez_->ClearCalls();
    {
        SCOPED_TRACE("a connect waits for the holder");
        std::shared_ptr<CBPeripheral> target = DiscoverNamed("held");
        ASSERT_NE(target, nullptr);
        LockHolder holder(LockPath(kAddress), "");
        ASSERT_TRUE(holder.Held());
        target->setDelegate(events_);
        central_->connectPeripheral(target);
        std::this_thread::sleep_for(kQuiet);
        EXPECT_EQ(bluez_->CountCalls("Connect"), 0u);
        EXPECT_EQ(target->state(), CBPeripheral::Connecting);
        holder.Release();
        ASSERT_TRUE(events_->WaitFor("connect", 1));
        EXPECT_EQ(bluez_->CountCalls("Connect"), 1u);
        central_->cancelPeripheralConnection(target);
        ASSERT_TRUE(bluez_->WaitForConnected(printer.device, false, kWait));
        ASSERT_TRUE(LetGoWithin(LockPath(kAddress), kWait));
    }
    events_->Clear();
    bluez_->ClearCalls();
    {
        SCOPED_TRACE("a killed holder's link");
        std::shared_ptr<CBPeripheral> target = DiscoverNamed("held");
        ASSERT_NE(target, nullptr);
        LockHolder holder(LockPath(kAddress), "linked\n");
        ASSERT_TRUE(holder.Held());
        ASSERT_EQ(bluez_->OtherClientCall(printer.device, "org.bluez.Device1", "Connect"), "");
        bluez_->OtherClientLeaves();
        bluez_->ClearCalls();
        target->setDelegate(events_);
        central_->connectPeripheral(target);
        std::this_thread::sleep_for(kQuiet);
        EXPECT_EQ(bluez_->CountCalls("Connect"), 0u);
        holder.Kill();
        ASSERT_TRUE(events_->WaitFor("connect", 1)) << "taken over at once";
        ASSERT_NE(DiscoverAndNotify(target), nullptr);
        central_->cancelPeripheralConnection(target);
        EXPECT_TRUE(bluez_->WaitForConnected(printer.device, false, kWait)) << "a link taken over is ours to end";
    }
}

// What a program of ours that died holding the printer left in the lock's record decides what
// the next makes of the link BlueZ shows: one it had up or was making (its services perhaps
// still resolving) is taken over at once, unless another client shows on it; one it was ending
// is left to go down and a link of our own made, or taken once it has stayed up for the grace
// since the lock was let go; one it left to another client is taken only after the grace, and
// never ended. While we hold the lock, and once we let go, the record says the same of it.
TEST_F(BluezRadioHolderTest, TheRecordAKilledHolderLeftDecidesWhatTheNextDoesWithItsLink) {
    enum class Taken { AtOnce, Never, OnceDown, AfterGrace };
    const struct Row {
        const char* what;
        const char* address;
        const char* record;  // the killed holder's
        bool resolving;      // ServicesResolved false: BlueZ still resolves the link's services
        bool acquired;       // another client holds the notifications through AcquireNotify
        int graceMs;
        int heldMs;          // the holder holds the lock that long before it is killed
        Taken taken;
        bool graceSinceKill;  // the grace counts from the kill, not from the link's last sign
        bool endedAtClose;
        const char* whileHeld;  // our record while we hold the lock
    } rows[] = {
        {"linked, its services still resolving", "10:00:00:00:00:11", "linked\n", true, false, 60000, 0,
         Taken::AtOnce, false, true, "linked\n"},
        {"linked, another client's notifications on it", "10:00:00:00:00:12", "linked\n", false, true, 60000, 0,
         Taken::Never, false, false, ""},
        {"ending, BlueZ still ending it", "10:00:00:00:00:13", "ending\n", false, false, 60000, 0, Taken::OnceDown,
         false, true, "linked\n"},
        {"ending, still up after the grace", "10:00:00:00:00:14", "ending\n", false, false, 600, 1200,
         Taken::AfterGrace, true, true, "linked\n"},
        {"left to another client, now quiet", "10:00:00:00:00:15", "left\n", false, false, 600, 0, Taken::AfterGrace,
         false, false, "left\n"},
    };
    StartPoweredOn();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BluezTiming timing = FastTiming();
        timing.foreignLinkGraceMs = row.graceMs;
        SetBluezTimingForTesting(timing);
        const Printer printer = AddPrinter(row.address, std::nullopt, -60, row.address);
        auto target = DiscoverNamed(row.address);
        ASSERT_NE(target, nullptr);
        const auto linked = std::chrono::steady_clock::now();
        ASSERT_EQ(bluez_->OtherClientCall(printer.device, "org.bluez.Device1", "Connect"), "");
        if (row.resolving) bluez_->SetServicesResolved(printer.device, false);
        bluez_->SetAcquired(printer.characteristic, row.acquired, false);
        bluez_->OtherClientLeaves();
        const std::string lock = LockPath(row.address);
        LockHolder holder(lock, row.record);
        ASSERT_TRUE(holder.Held());
        bluez_->ClearCalls();
        events_->Clear();
        target->setDelegate(events_);
        central_->connectPeripheral(target);
        std::this_thread::sleep_for(std::chrono::milliseconds(row.heldMs));
        const auto killed = std::chrono::steady_clock::now();  // the lock is let go after this
        holder.Kill();
        if (row.taken == Taken::Never || row.taken == Taken::OnceDown) {
            std::this_thread::sleep_for(kQuiet);
            EXPECT_EQ(bluez_->CountCalls("Connect"), 0u) << "taken";
        }
        if (row.taken == Taken::Never) {
            central_->cancelPeripheralConnection(target);
            bluez_->SetAcquired(printer.characteristic, false, false);
            bluez_->DropLink(printer.device);
            continue;
        }
        if (row.taken == Taken::OnceDown) bluez_->DropLink(printer.device);
        ASSERT_TRUE(events_->WaitFor("connect", 1)) << "not taken";
        const auto waited = std::chrono::steady_clock::now() - (row.graceSinceKill ? killed : linked);
        if (row.taken == Taken::AtOnce) {
            EXPECT_LT(waited, std::chrono::milliseconds(row.graceMs / 2)) << "not taken at once";
        }
        if (row.taken == Taken::AfterGrace) {
            EXPECT_GE(waited, std::chrono::milliseconds(row.graceMs)) << "taken before the grace";
        }
        EXPECT_EQ(bluez_->CountCalls("Connect"), 1u);
        EXPECT_EQ(LockRecord(lock), row.whileHeld);
        if (row.resolving) bluez_->SetServicesResolved(printer.device, true);
        ASSERT_NE(DiscoverAndNotify(target), nullptr);
        central_->cancelPeripheralConnection(target);
        if (row.endedAtClose) {
            EXPECT_TRUE(bluez_->WaitForConnected(printer.device, false, kWait)) << "a link ours to end was left up";
        } else {
            std::this_thread::sleep_for(kQuiet);
            EXPECT_EQ(bluez_->CountCalls("Disconnect"), 0u) << "ended a link left to another client";
            EXPECT_TRUE(bluez_->Connected(printer.device));
        }
        ASSERT_TRUE(LetGoWithin(lock, kWait)) << "the printer's lock was kept";
        EXPECT_EQ(LockRecord(lock), row.endedAtClose ? "ended\n" : "left\n");
        if (bluez_->Connected(printer.device)) bluez_->DropLink(printer.device);
    }
}

// A printer that another program of ours held linked is offered to a scan that wanted it as
// soon as it is let go, from what BlueZ shows and before it is heard: it was in range a moment
// ago. One held without a link (its connect never came up: it may be out of range), or let go
// while no scan wanted it, is offered only once heard.
TEST_F(BluezRadioHolderTest, APrinterLetGoIsOfferedBeforeItIsHeardOnlyWhenItWasLinkedWhileAScanWantedIt) {
    StartPoweredOn();
    const struct Row {
        const char* what;
        const char* address;
        bool linked;         // the other program's link came up
        bool scanWhileHeld;  // a scan wanted the printer while it was held
    } rows[] = {
        {"held linked", "10:00:00:00:00:01", true, true},
        {"held while its connect did not come up", "10:00:00:00:00:02", false, true},
        {"let go while no scan wanted it", "10:00:00:00:00:03", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Printer printer = AddPrinter(row.address, std::nullopt, std::nullopt, row.address);  // never heard
        LockHolder holder(LockPath(row.address), "linked\n");
        ASSERT_TRUE(holder.Held());
        if (row.linked) {
            ASSERT_EQ(bluez_->OtherClientCall(printer.device, "org.bluez.Device1", "Connect"), "");
        }
        ASSERT_TRUE(Fence());
        events_->Clear();
        central_->scanForPeripheralsWithServices({}, true);
        EXPECT_FALSE(ReportedWithin(row.address, kQuiet)) << "offered while held";
        if (!row.scanWhileHeld) central_->stopScan();
        if (row.linked) {
            ASSERT_EQ(bluez_->OtherClientCall(printer.device, "org.bluez.Device1", "Disconnect"), "");
        }
        holder.Release();
        if (!row.scanWhileHeld) central_->scanForPeripheralsWithServices({}, true);
        const bool offered = row.linked && row.scanWhileHeld;
        EXPECT_EQ(ReportedWithin(row.address, offered ? kWait : kQuiet), offered);
        central_->stopScan();
        bluez_->OtherClientLeaves();
    }
}

// Who holds a printer is worked out, its lock file looked at with the rest, only for a scan or a
// connect that wants it: another client's link coming and going costs a program that wants
// nothing of the printer no look, and one whose scan wants it one look for each change.
TEST_F(BluezRadioHolderTest, APrintersLockIsLookedAtOnlyWhereAScanOrAConnectWantsIt) {
    BluezTiming timing = FastTiming();
    timing.foreignLinkGraceMs = 60000;  // no look when a silent link's grace ends
    SetBluezTimingForTesting(timing);
    StartPoweredOn();
    const Printer printer = AddPrinter(kAddress, std::nullopt, -60, "looked");
    // Renamed, the fence shows that the radio has seen what came before; only scans for its
    // own service want it alone.
    const std::string fence = bluez_->AddDevice(
        adapter_, {.address = "10:00:00:00:00:FE", .name = "fence", .rssi = -70, .uuids = {kShortService}});
    int fences = 0;
    auto seen = [&] {
        const std::string name = "fence " + std::to_string(++fences);
        bluez_->SetName(fence, name);
        return ReportedWithin(name, kWait);
    };
    auto linkComesAndGoes = [&] {
        ASSERT_EQ(bluez_->OtherClientCall(printer.device, "org.bluez.Device1", "Connect"), "");
        ASSERT_TRUE(bluez_->WaitForConnected(printer.device, true, kWait));
        ASSERT_EQ(bluez_->OtherClientCall(printer.device, "org.bluez.Device1", "Disconnect"), "");
        ASSERT_TRUE(bluez_->WaitForConnected(printer.device, false, kWait));
    };
    LockLooks looks(LockPath(kAddress));

    central_->scanForPeripheralsWithServices({CBUUID("18F0")}, true);
    ASSERT_TRUE(seen());
    linkComesAndGoes();
    ASSERT_TRUE(seen());
    EXPECT_EQ(looks.Count(), 0u) << "looked at for a scan that does not want it";

    const size_t filters = bluez_->CountCalls("SetDiscoveryFilter");
    central_->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(bluez_->WaitForCalls("SetDiscoveryFilter", filters + 1, kWait));
    ASSERT_TRUE(seen());
    ASSERT_GT(Reported("looked"), 0u);
    const size_t before = looks.Count();
    linkComesAndGoes();
    ASSERT_TRUE(seen());
    // Connected, then ServicesResolved, each way.
    EXPECT_EQ(looks.Count() - before, 4u) << "not looked at once for each change of the link";
    central_->stopScan();
}

// Another program of ours that waits for a printer opens its lock file to look at it.
void LookFromAnotherProcess(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the look could not open " << path;
}

// A program that closes a printer and opens it again gets it back at once, unless another
// program of ours looked at its lock meanwhile: that one waits for it and looks only every
// heldPrinterPollMs, so the printer is left free long enough for it to look again.
TEST_F(BluezRadioHolderTest, APrinterLetGoIsTakenAgainAtOnceUnlessAnotherProgramLookedForIt) {
    BluezTiming timing = FastTiming();
    timing.heldPrinterPollMs = 1000;  // the hold-off: one and a half times that
    SetBluezTimingForTesting(timing);
    StartPoweredOn();
    AddPrinter(kAddress);
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    const std::string lock = LockPath(kAddress);
    for (const bool looked : {false, true}) {
        SCOPED_TRACE(looked ? "another program looked" : "nobody looked");
        ASSERT_NE(Open(peripheral), nullptr);
        if (looked) {
            ASSERT_NO_FATAL_FAILURE(LookFromAnotherProcess(lock));
        }
        central_->cancelPeripheralConnection(peripheral);
        ASSERT_TRUE(LetGoWithin(lock, kWait)) << "the printer's lock was kept";
        const auto letGo = std::chrono::steady_clock::now();
        const size_t connects = events_->Count("connect");
        central_->connectPeripheral(peripheral);
        ASSERT_TRUE(events_->WaitFor("connect", connects + 1, kWait));
        const auto took = std::chrono::steady_clock::now() - letGo;
        if (looked) {
            EXPECT_GE(took, 1400ms) << "taken again before the other program could look";
        } else {
            EXPECT_LT(took, 750ms) << "held back though nobody waited";
        }
        central_->cancelPeripheralConnection(peripheral);
        ASSERT_TRUE(LetGoWithin(lock, kWait));
    }
}

// A link that no program of ours holds is another client's while BlueZ shows any sign of one;
// with none, it is taken over only after it has stayed silent for the grace.
TEST_F(BluezRadioHolderTest, ALinkNobodyOfOursHoldsIsTakenOnlyWhenSilentForTheGrace) {
    BluezTiming timing = FastTiming();
    timing.foreignLinkGraceMs = 600;
    SetBluezTimingForTesting(timing);
    StartPoweredOn();
    const struct Row {
        const char* what;
        const char* address;
        bool resolved;  // ServicesResolved: false while a connect is under way
        bool notifyAcquired, writeAcquired;
    } rows[] = {
        {"silent", "10:00:00:00:00:01", true, false, false},
        {"being connected", "10:00:00:00:00:02", false, false, false},
        {"notifications acquired", "10:00:00:00:00:03", true, true, false},
        {"writes acquired", "10:00:00:00:00:04", true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Printer printer = AddPrinter(row.address, std::nullopt, -60, row.address);
        auto target = DiscoverNamed(row.address);
        ASSERT_NE(target, nullptr);
        const auto linked = std::chrono::steady_clock::now();
        ASSERT_EQ(bluez_->OtherClientCall(printer.device, "org.bluez.Device1", "Connect"), "");
        if (!row.resolved) bluez_->SetServicesResolved(printer.device, false);
        bluez_->SetAcquired(printer.characteristic, row.notifyAcquired, row.writeAcquired);
        ASSERT_TRUE(Fence());
        bluez_->ClearCalls();
        events_->Clear();
        target->setDelegate(events_);
        central_->connectPeripheral(target);
        const bool signs = !row.resolved || row.notifyAcquired || row.writeAcquired;
        auto quiet = linked;
        if (signs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * timing.foreignLinkGraceMs));
            EXPECT_EQ(bluez_->CountCalls("Connect"), 0u) << "taken while another client shows";
            // Before the signs go: the radio may see them go before these calls return.
            quiet = std::chrono::steady_clock::now();
            bluez_->SetAcquired(printer.characteristic, false, false);
            if (!row.resolved) bluez_->SetServicesResolved(printer.device, true);
        }
        ASSERT_TRUE(events_->WaitFor("connect", 1));
        const auto waited = std::chrono::steady_clock::now() - quiet;
        EXPECT_GE(waited, std::chrono::milliseconds(timing.foreignLinkGraceMs)) << "taken before the grace";
        EXPECT_EQ(bluez_->CountCalls("Connect"), 1u);
        ASSERT_NE(DiscoverAndNotify(target), nullptr);
        central_->cancelPeripheralConnection(target);
        EXPECT_TRUE(bluez_->WaitForConnected(printer.device, false, kWait)) << "a link taken over is ours to end";
        bluez_->OtherClientLeaves();
    }
}

// Our close ends a link only while it is ours alone: another client's session on it, joined on
// our own characteristic (BlueZ shows that only once ours is off) or acquired, keeps it up.
// When the answer to our StopNotify comes before Notifying false is announced, a link ours
// alone still looks notifying: it is ended all the same. Whatever the close leaves,
// the printer's lock is let go, its record saying which.
TEST_F(BluezRadioHolderTest, OurCloseNeverEndsALinkAnotherClientJoined) {
    StartPoweredOn();
    bluez_->AnswerStopNotifyFirst(true);
    const struct Row {
        const char* what;
        const char* address;
        bool joinsOurCharacteristic;
        bool acquires;
    } rows[] = {
        {"alone", "10:00:00:00:00:01", false, false},
        {"joined on our characteristic", "10:00:00:00:00:02", true, false},
        {"joined by AcquireNotify", "10:00:00:00:00:03", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Printer printer = AddPrinter(row.address, std::nullopt, -60, row.address);
        auto target = DiscoverNamed(row.address);
        ASSERT_NE(target, nullptr);
        events_->Clear();
        bluez_->ClearCalls();
        target->setDelegate(events_);
        central_->connectPeripheral(target);
        ASSERT_TRUE(events_->WaitFor("connect", 1));
        ASSERT_NE(DiscoverAndNotify(target), nullptr);
        if (row.joinsOurCharacteristic) {
            ASSERT_EQ(bluez_->OtherClientCall(printer.characteristic, "org.bluez.GattCharacteristic1", "StartNotify"),
                      "");
        }
        if (row.acquires) bluez_->SetAcquired(printer.characteristic, true, false);
        central_->cancelPeripheralConnection(target);
        ASSERT_TRUE(bluez_->WaitForCalls("StopNotify", 1, kWait));
        const bool alone = !row.joinsOurCharacteristic && !row.acquires;
        if (alone) {
            EXPECT_TRUE(bluez_->WaitForConnected(printer.device, false, kWait));
        } else {
            std::this_thread::sleep_for(kQuiet);
            EXPECT_EQ(bluez_->CountCalls("Disconnect"), 0u);
            EXPECT_TRUE(bluez_->Connected(printer.device));
        }
        // Let go once the calls that end the link are answered.
        const std::string lock = LockPath(row.address);
        ASSERT_TRUE(LetGoWithin(lock, kWait)) << "the printer's lock was kept";
        EXPECT_EQ(LockRecord(lock), alone ? "ended\n" : "left\n") << "the record misleads the next program";
        LockHolder after(lock, "");
        EXPECT_TRUE(after.Held()) << "the printer's lock was kept";
        bluez_->SetAcquired(printer.characteristic, false, false);
        bluez_->OtherClientLeaves();
    }
}

// Another client's session that comes onto our link before the port is usable makes the link
// theirs: the open lets it go without ending it and waits as for a printer in use, then opens
// once the other client has gone and the grace has passed.
TEST_F(BluezRadioHolderTest, AnOpenGivesUpALinkAnotherClientJoinsBeforeItIsUsable) {
    StartPoweredOn();
    const Printer printer = AddPrinter(kAddress, std::nullopt, -60, "joined");
    auto target = ConnectFound("joined");
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(events_->WaitFor("connect", 1));
    ASSERT_EQ(bluez_->OtherClientCall(printer.characteristic, "org.bluez.GattCharacteristic1", "StartNotify"), "");
    ASSERT_TRUE(events_->WaitFor("disconnect", 1)) << "the link was not given up";
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(bluez_->CountCalls("Disconnect"), 0u);
    EXPECT_TRUE(bluez_->Connected(printer.device));
    central_->connectPeripheral(target);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(bluez_->CountCalls("Connect"), 1u) << "connected to a link another client holds";
    bluez_->OtherClientLeaves();
    ASSERT_TRUE(events_->WaitFor("connect", 2));
    ASSERT_NE(DiscoverAndNotify(target), nullptr);
    // Usable now: a client that joins later shares the link, and our close leaves it to them.
    ASSERT_EQ(bluez_->OtherClientCall(printer.characteristic, "org.bluez.GattCharacteristic1", "StartNotify"), "");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(target->state(), CBPeripheral::Connected);
    bluez_->OtherClientLeaves();
}

// A notification call of ours whose answer went missing leaves our session in doubt: it never
// counts as another program's, BlueZ is asked again, and the printer stays ours to open and to
// end. BlueZ's "in progress" to our StartNotify is our own session, on.
TEST_F(BluezRadioHolderTest, OurSessionsInDoubtNeverStrandThePrinter) {
    BluezTiming timing = FastTiming();
    timing.notifyRetryMs = 500;  // asked again after BlueZ has acted on the late call
    SetBluezTimingForTesting(timing);
    StartPoweredOn();
    const Printer printer = AddPrinter(kAddress, std::nullopt, -60, "doubt");
    auto target = ConnectFound("doubt");
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(events_->WaitFor("connect", 1));
    target->discoverServices();
    ASSERT_TRUE(events_->WaitFor("services", 1));
    target->discoverCharacteristics(target->services().at(0));
    ASSERT_TRUE(events_->WaitFor("characteristics", 1));
    auto characteristic = target->services()[0]->characteristics().at(0);

    // BlueZ starts the session, but its answer comes after the call's bound.
    bluez_->ScriptOnce(printer.characteristic, "StartNotify",
                       Answer::Ok(std::chrono::milliseconds(FastTiming().callTimeoutMs + 200)));
    target->setNotifyValue(true, characteristic);
    ASSERT_TRUE(events_->WaitFor("notifying", 1));
    EXPECT_TRUE(events_->Of("notifying")[0].error);
    ASSERT_TRUE(bluez_->WaitForCalls("StopNotify", 1, kWait)) << "the session in doubt was not asked about";
    ASSERT_TRUE(bluez_->WaitForNotifySessions(printer.characteristic, 0, kWait));
    EXPECT_EQ(target->state(), CBPeripheral::Connected) << "our own session was taken for another client's";

    target->setNotifyValue(true, characteristic);
    ASSERT_TRUE(events_->WaitFor("notifying", 2));
    EXPECT_FALSE(events_->Of("notifying")[1].error);
    central_->cancelPeripheralConnection(target);
    EXPECT_TRUE(bluez_->WaitForConnected(printer.device, false, kWait));

    // Asked twice, BlueZ answers "in progress": the session is ours and on.
    events_->Clear();
    bluez_->ClearCalls();
    central_->connectPeripheral(target);
    ASSERT_TRUE(events_->WaitFor("connect", 1));
    target->discoverServices();
    ASSERT_TRUE(events_->WaitFor("services", 1));
    target->discoverCharacteristics(target->services().at(0));
    ASSERT_TRUE(events_->WaitFor("characteristics", 1));
    characteristic = target->services()[0]->characteristics().at(0);
    bluez_->ScriptOnce(printer.characteristic, "StartNotify", Answer::Fail("org.bluez.Error.InProgress", "In Progress"));
    target->setNotifyValue(true, characteristic);
    ASSERT_TRUE(events_->WaitFor("notifying", 1));
    EXPECT_FALSE(events_->Of("notifying")[0].error);
    central_->cancelPeripheralConnection(target);
    EXPECT_TRUE(bluez_->WaitForConnected(printer.device, false, kWait));
}

// Connects to the printer named P58 and closes, twice, and reports it.
QV_CHILD_ROLE(ConnectToP58Twice) {
    ASSERT_TRUE(UseBluezRadioForTesting());
    for (int round = 0; round < 2; ++round) {
        auto events = std::make_shared<BleEventRecorder>();
        auto central = CBCentralManager::Create(events, std::make_shared<DispatchQueue>("child", DispatchQueue::Kind::Serial));
        auto peripheral = FindAndConnect(*central, events, "P58");
        ASSERT_NE(peripheral, nullptr);
        central->cancelPeripheralConnection(peripheral);
    }
    ChildProcess::Report("connected twice");
}

// A program whose printers' locks cannot be had (the bus does not tell its id, or the lock
// directory cannot be used) says so once, and goes by what BlueZ shows alone.
TEST(BluezRadioPrinterLock, LocksThatCannotBeHadAreSaidOnceAndThePrinterStillOpens) {
    const struct Row {
        const char* what;
        const char* policy;
        bool directoryIsAFile;
        const char* said;
    } rows[] = {
        {"the bus does not tell its id",
         "    <deny send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\""
         " send_member=\"GetId\"/>\n",
         false, "Bluetooth LE: the bus's id could not be had (org.freedesktop.DBus.GetId: "},
        {"the lock directory is a file", "", true, "Bluetooth LE: the lock directory cannot be used ("},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ChildrensPrinter printer(row.policy);
        if (!printer.bus.Ok()) GTEST_SKIP() << printer.bus.SkipReason();
        ASSERT_TRUE(printer.Start());
        std::map<std::string, std::string> environment{{"DBUS_SYSTEM_BUS_ADDRESS", printer.bus.Address()}};
        if (row.directoryIsAFile) {
            const std::string file = printer.bus.Directory() + "/not-a-directory";
            std::ofstream(file) << "";
            environment[kPrinterLockDirectoryVariable] = file;
        }
        ChildProcess child("ConnectToP58Twice", environment);
        ASSERT_TRUE(child.Started()) << child.Error();
        ASSERT_TRUE(child.WaitForReport("connected twice", 20s)) << child.Output();
        const auto status = child.Wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(ChildProcess::Describe(*status), "exited with 0") << child.Output();
        const std::string output = child.Output();
        const std::string alone = ": printers are coordinated by what BlueZ shows alone";
        size_t lines = 0;
        for (size_t at = output.find(alone); at != std::string::npos; at = output.find(alone, at + 1)) ++lines;
        EXPECT_EQ(lines, 1u) << output;
        EXPECT_NE(output.find(row.said), std::string::npos) << output;
        for (const auto& entry : std::filesystem::directory_iterator(PrinterLockDirectory())) {
            EXPECT_EQ(entry.path().filename().string().rfind("quorvantelmise-ble-", 0), std::string::npos)
                << "a lock was made: " << entry.path();
        }
    }
}

}  // namespace
}  // namespace qvtest
