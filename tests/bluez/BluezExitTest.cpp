// exit() while the library is at work on a link, on the scripted org.bluez: a program (the test
// program run again as a child) calls exit() at each stage of an open, or while a connect
// waits for its device. It ends promptly, cleanly under the sanitizers, with its link ended
// and no link begun after its exit handler ran.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "ble/MBPeripheralProxyV1.h"
#include "platform/BluezBus.h"
#include "platform/BluezRadio.h"
#include "platform/BluezTiming.h"
#include "platform/CBCentralManager.h"
#include "platform/DispatchQueue.h"
#include "platform/SimulatedRadio.h"
#include "quorvantelmise.h"
#include "support/ChildProcess.h"
#include "support/FakeBluez.h"
#include "support/PrinterLockFile.h"
#include "support/PrivateBus.h"
#include "support/SimulatedBle.h"

namespace qvtest {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;
// A child's exit: at most the flush bound of a second, with room for the sanitizers.
constexpr auto kExitBound = 5s;
constexpr auto kChildBound = 30s;
constexpr const char* kAddressVariable = "QV_TEST_PRINTER";
// Which locks the exit path finds held by the thread that runs it: "radio", "bus" or "both".
constexpr const char* kHoldVariable = "QV_TEST_HOLD";
// The exit path's bound in the children that hold a lock as it runs.
constexpr auto kExitFlush = 400ms;
// Set: the child's exit waits for the parent between the static destructors of what the open
// made and the library's exit handler.
constexpr const char* kLingerVariable = "QV_TEST_LINGER_AT_EXIT";
constexpr const char* kPrinterAddress = "51:51:51:00:00:08";
const std::string kService = "e7810a71-73ae-499d-8c15-faa9aef0c3f2";
const std::string kCharacteristic = "bef8d6c9-9c21-4c9e-b632-bd58c1009f9f";
// A service of the printer's that the port does not use (the battery level), which another
// client may listen to.
const std::string kBatteryService = "0000180f-0000-1000-8000-00805f9b34fb";
const std::string kBatteryLevel = "00002a19-0000-1000-8000-00805f9b34fb";

void BlockUsr1() {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
}

// Until the parent's SIGUSR1, which every thread blocks.
void WaitForUsr1() {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    int signal = 0;
    sigwait(&usr1, &signal);
}

// ---- The children's roles.

void LingerAtExit() {
    ChildProcess::Report("exiting");
    WaitForUsr1();
}

// Opens the printer on a thread of its own and prints on until the process ends; the main
// thread calls exit() when the parent says.
QV_CHILD_ROLE(OpenOnAThreadAndExitWhenTold) {
    ASSERT_NO_FATAL_FAILURE(BlockUsr1());  // before any thread starts, so that all inherit it
    ASSERT_TRUE(UseBluezRadioForTesting());
    if (std::getenv(kLingerVariable)) {
        // Registered after the library's exit handler and before what an earlier open made
        // (the profile's UUIDs): exit() runs it after whatever of those it destroys, before the
        // library's handler.
        (void)BluezRadio::Instance();
        std::atexit(LingerAtExit);
        for (auto uuid : {&MBPeripheralProxyV1::ServiceUUID, &MBPeripheralProxyV1::ReadCharacteristicUUID}) (void)uuid();
    }
    std::thread([] {
        void* port = CP_Port_OpenBtBle(std::getenv(kAddressVariable), 0);
        if (!port) return;
        ChildProcess::Report("opened");
        while (CP_Pos_PrintText(port, "EXIT TEST\r\n") > 0) {
        }
    }).detach();
    WaitForUsr1();
    std::exit(0);
}

// Opens the printer, closes it when the parent says, and exits at once.
QV_CHILD_ROLE(OpenCloseAndExit) {
    ASSERT_NO_FATAL_FAILURE(BlockUsr1());
    ASSERT_TRUE(UseBluezRadioForTesting());
    void* port = CP_Port_OpenBtBle(std::getenv(kAddressVariable), 0);
    ASSERT_NE(port, nullptr);
    ChildProcess::Report("opened");
    WaitForUsr1();
    EXPECT_TRUE(CP_Port_Close(port));
    std::exit(0);
}

// Opens the printer and reports it; when the parent says, writes a few lines, each of which
// must go whole ("wrote", or "write failed"), and closes.
QV_CHILD_ROLE(OpenAndWriteWhenTold) {
    ASSERT_NO_FATAL_FAILURE(BlockUsr1());
    ASSERT_TRUE(UseBluezRadioForTesting());
    void* port = CP_Port_OpenBtBle(std::getenv(kAddressVariable), 0);
    ASSERT_NE(port, nullptr);
    ChildProcess::Report("opened");
    WaitForUsr1();
    bool wrote = true;
    for (int line = 0; line < 8 && wrote; ++line) {
        const unsigned char text[] = "NEXT PROGRAM\r\n";
        wrote = CP_Port_Write(port, text, sizeof text - 1, 5000) == static_cast<int>(sizeof text - 1);
    }
    ChildProcess::Report(wrote ? "wrote" : "write failed");
    EXPECT_TRUE(CP_Port_Close(port));
}

// Runs after the library's exit handler (registered before it): the device comes back, and the
// connect that waited for it would go now; it is on the bus by the time this returns.
void LingerWhileTheDeviceComesBack() {
    ChildProcess::Report("exiting");
    WaitForUsr1();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (BluezRadio::Instance().FootprintForTesting().devices == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    BluezBus::Instance().Flush(1000);
}

// A connect that waits for its device (gone from BlueZ's list) when exit() begins.
QV_CHILD_ROLE(ConnectWaitingWhenExitBegins) {
    ASSERT_NO_FATAL_FAILURE(BlockUsr1());
    ASSERT_TRUE(UseBluezRadioForTesting());
    std::atexit(LingerWhileTheDeviceComesBack);
    auto events = std::make_shared<BleEventRecorder>();
    auto central = CBCentralManager::Create(events, std::make_shared<DispatchQueue>("exit", DispatchQueue::Kind::Serial));
    ASSERT_TRUE(events->WaitFor("state", 1));
    ASSERT_EQ(central->state(), CBManagerStatePoweredOn);
    central->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(events->WaitFor("discover", 1));
    central->stopScan();
    const auto peripheral = events->Of("discover")[0].peripheral;
    ChildProcess::Report("discovered");
    WaitForUsr1();  // the parent removed the device
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (BluezRadio::Instance().FootprintForTesting().devices > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(BluezRadio::Instance().FootprintForTesting().devices, 0u);
    central->connectPeripheral(peripheral);
    BluezBus::Instance().Flush(1000);
    std::exit(0);
}

// Runs the exit path while this very thread holds the locks named, as exit() from a signal
// handler that interrupted the library would; then exits for real when the parent says.
QV_CHILD_ROLE(RunTheExitPathHoldingLocks) {
    ASSERT_NO_FATAL_FAILURE(BlockUsr1());
    ASSERT_TRUE(UseBluezRadioForTesting());
    BluezTiming timing;
    timing.linkEndFlushMs = static_cast<int>(kExitFlush.count());
    SetBluezTimingForTesting(timing);
    void* port = CP_Port_OpenBtBle(std::getenv(kAddressVariable), 0);
    ASSERT_NE(port, nullptr);
    const std::string hold = std::getenv(kHoldVariable);
    const auto start = std::chrono::steady_clock::now();
    BluezRadio::Instance().RunExitPathHoldingForTesting(hold != "bus", hold != "radio");
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound, and room for a loaded sanitizer run.
    if (took < kExitFlush + 1s) ChildProcess::Report("returned within the bound");
    ChildProcess::Report("returned after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms");
    WaitForUsr1();
    std::exit(0);
}

// An application that ends through exit() in its SIGTERM handler, which lands while the main
// thread writes to a printer.
QV_CHILD_ROLE(WriteUntilSigtermExits) {
    struct sigaction action {};
    action.sa_handler = [](int) { std::exit(0); };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &action, nullptr), 0);
    ASSERT_TRUE(UseBluezRadioForTesting());
    void* port = CP_Port_OpenBtBle(std::getenv(kAddressVariable), 0);
    ASSERT_NE(port, nullptr);
    ChildProcess::Report("opened");
    const unsigned char line[] = "SIGTERM TEST\r\n";
    while (CP_Port_Write(port, line, sizeof line - 1, 5000) > 0) {
    }
    ADD_FAILURE() << "a write failed before the signal";
}

// ---- The parent: the scripted org.bluez with one printer of the plain profile.

class BluezExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus_.Ok()) GTEST_SKIP() << bus_.SkipReason();
    }

    struct Printer {
        std::string device, service, characteristic;
    };

    void StartBluez() {
        bluez_.reset();
        bluez_ = std::make_unique<FakeBluez>(bus_.Address());
        ASSERT_TRUE(bluez_->Ok()) << bluez_->Error();
        adapter_ = bluez_->AddAdapter({.address = "00:00:00:00:00:01", .name = "host"});
    }

    Printer AddPrinter(bool resolveOnConnect = true, FakeBluez::Gatt gatt = FakeBluez::Gatt::OnConnect) {
        Printer p;
        p.device = bluez_->AddDevice(adapter_, {.address = "02:00:00:00:00:08", .name = "P58", .rssi = -60,
                                                .manufacturerData = {{0x434B, {0x51, 0x51, 0x51, 0x00, 0x00, 0x08}}},
                                                .uuids = {kService}, .gatt = gatt, .resolveOnConnect = resolveOnConnect});
        p.service = bluez_->AddService(p.device, kService);
        p.characteristic = bluez_->AddCharacteristic(
            p.service, {.uuid = kCharacteristic, .flags = {"write", "write-without-response", "notify"}});
        return p;
    }

    std::map<std::string, std::string> Environment() const {
        return {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.Address()}, {kAddressVariable, kPrinterAddress}};
    }

    // The children call exit() from a signal handler, as the applications they stand for do.
    std::map<std::string, std::string> SignalEnvironment() const {
        auto environment = Environment();
        const char* tsan = std::getenv("TSAN_OPTIONS");
        environment["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + ":report_signal_unsafe=0";
        return environment;
    }

    // The child ends promptly with 0, and no sanitizer spoke.
    void ExpectCleanExit(ChildProcess& child) {
        const auto status = child.Wait(kExitBound);
        ASSERT_TRUE(status) << "the child still runs " << kExitBound.count() << " ms after it was told to exit";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ChildProcess::Describe(*status);
        EXPECT_EQ(child.Output().find("Sanitizer"), std::string::npos) << child.Output();
    }

    // The library runs in the children only.
    PrivateBus bus_{PrivateBus::Library::KeptOff};
    std::unique_ptr<FakeBluez> bluez_;
    std::string adapter_;
};

TEST_F(BluezExitTest, ExitAtEachStageOfAnOpenEndsPromptlyCleanlyAndEndsTheLink) {
    struct Stage {
        const char* name;
        bool servicesHeld;
        std::function<void(FakeBluez&, const Printer&)> arrange;
        std::function<bool(FakeBluez&, const Printer&, ChildProcess&)> reached;
        // What happens while the child is in exit(), before the library's handler.
        std::function<bool(FakeBluez&, const Printer&)> duringExit = nullptr;
    };
    const Stage stages[] = {
        {"before the connect reply", false,
         [](FakeBluez& b, const Printer& p) { b.Script(p.device, "Connect", FakeBluez::Answer::Hold()); },
         [](FakeBluez& b, const Printer&, ChildProcess&) { return b.WaitForCalls("Connect", 1, kWait); }},
        {"while the services resolve", true, nullptr,
         [](FakeBluez& b, const Printer& p, ChildProcess&) { return b.WaitForConnected(p.device, true, kWait); }},
        {"as the services and the MTU arrive", true, nullptr,
         [](FakeBluez& b, const Printer& p, ChildProcess&) {
             if (!b.WaitForConnected(p.device, true, kWait)) return false;
             b.SetServicesResolved(p.device, true);
             return true;
         }},
        {"exit begun when the services arrive", true, nullptr,
         [](FakeBluez& b, const Printer& p, ChildProcess&) { return b.WaitForConnected(p.device, true, kWait); },
         [](FakeBluez& b, const Printer& p) {
             b.SetServicesResolved(p.device, true);
             return b.WaitForCalls("StartNotify", 1, kWait);  // the profile found its characteristic
         }},
        {"during StartNotify", false,
         [](FakeBluez& b, const Printer& p) { b.Script(p.characteristic, "StartNotify", FakeBluez::Answer::Hold()); },
         [](FakeBluez& b, const Printer&, ChildProcess&) { return b.WaitForCalls("StartNotify", 1, kWait); }},
        // BlueZ announces Notifying before it answers: the session shows on, and is our own.
        // The exit's handler runs once the announcement has long reached the program, and its
        // answer comes only after the program is gone.
        {"StartNotify announced, its answer still to come", false,
         [](FakeBluez& b, const Printer& p) {
             b.Script(p.characteristic, "StartNotify", FakeBluez::Answer::ArmThenReply(kExitBound));
         },
         [](FakeBluez& b, const Printer& p, ChildProcess&) { return b.WaitForNotifySessions(p.characteristic, 1, kWait); },
         [](FakeBluez& b, const Printer& p) {
             b.SetValue(p.characteristic, {});  // run on the fake's thread: the announcement went before it
             return b.NotifySessions(p.characteristic) == 1;
         }},
        {"while printing after the open", false, nullptr,
         [](FakeBluez& b, const Printer&, ChildProcess& c) {
             return c.WaitForReport("opened", kChildBound) && b.WaitForCalls("WriteValue", 1, kWait);
         }},
    };
    for (int round = 1; round <= 2; ++round) {
        for (const Stage& stage : stages) {
            SCOPED_TRACE(std::string(stage.name) + ", round " + std::to_string(round));
            ASSERT_NO_FATAL_FAILURE(StartBluez());
            const Printer printer = AddPrinter(!stage.servicesHeld);
            if (stage.arrange) stage.arrange(*bluez_, printer);
            auto environment = Environment();
            if (stage.duringExit) environment[kLingerVariable] = "1";
            ChildProcess child("OpenOnAThreadAndExitWhenTold", environment);
            ASSERT_TRUE(child.Started()) << child.Error();
            ASSERT_TRUE(stage.reached(*bluez_, printer, child)) << "the open did not get there\n" << child.Output();
            ASSERT_TRUE(child.Signal(SIGUSR1));
            if (stage.duringExit) {
                ASSERT_TRUE(child.WaitForReport("exiting", kWait)) << child.Output();
                EXPECT_TRUE(stage.duringExit(*bluez_, printer)) << "the open did not go on while the process exits";
                ASSERT_TRUE(child.Signal(SIGUSR1));
            }
            ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(child));
            EXPECT_TRUE(bluez_->WaitForCalls("Disconnect", 1, kWait)) << "the link was not ended";
        }
    }
}

// Another client's notification session on our own characteristic shows only once ours is off:
// the exit asks BlueZ after its StopNotify, and leaves that link up.
TEST_F(BluezExitTest, AnExitLeavesUpALinkAnotherClientJoinedOnOurOwnCharacteristic) {
    ASSERT_NO_FATAL_FAILURE(StartBluez());
    const Printer printer = AddPrinter();
    ChildProcess child("OpenOnAThreadAndExitWhenTold", Environment());
    ASSERT_TRUE(child.Started()) << child.Error();
    ASSERT_TRUE(child.WaitForReport("opened", kChildBound)) << child.Output();
    ASSERT_EQ(bluez_->OtherClientCall(printer.characteristic, "org.bluez.GattCharacteristic1", "StartNotify"), "");
    ASSERT_TRUE(child.Signal(SIGUSR1));
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(child));
    EXPECT_GE(bluez_->CountCalls("StopNotify"), 1u);
    EXPECT_EQ(bluez_->CountCalls("Disconnect"), 0u);
    EXPECT_TRUE(bluez_->Connected(printer.device));
}

// Whatever way another client holds the link, the exit leaves it up, and the lock's record
// leaves it to that client: the next program goes by what BlueZ shows.
TEST_F(BluezExitTest, AnExitNeverEndsALinkAnotherClientHolds) {
    const struct Row {
        const char* what;
        bool notifyAcquired, writeAcquired, otherCharacteristic;
    } rows[] = {
        {"notifications acquired", true, false, false},
        {"writes acquired", false, true, false},
        {"a session on another characteristic", false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(StartBluez());
        const Printer printer = AddPrinter();
        const std::string level = bluez_->AddCharacteristic(bluez_->AddService(printer.device, kBatteryService),
                                                            {.uuid = kBatteryLevel, .flags = {"read", "notify"}});
        ChildProcess child("OpenOnAThreadAndExitWhenTold", Environment());
        ASSERT_TRUE(child.Started()) << child.Error();
        ASSERT_TRUE(child.WaitForReport("opened", kChildBound)) << child.Output();
        bluez_->SetAcquired(printer.characteristic, row.notifyAcquired, row.writeAcquired);
        if (row.otherCharacteristic) {
            ASSERT_EQ(bluez_->OtherClientCall(level, "org.bluez.GattCharacteristic1", "StartNotify"), "");
        }
        ASSERT_TRUE(child.Signal(SIGUSR1));
        ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(child));
        EXPECT_EQ(bluez_->CountCalls("Disconnect"), 0u);
        EXPECT_TRUE(bluez_->Connected(printer.device));
        EXPECT_EQ(LockRecord(PrinterLockPath(bus_.Address(), "02:00:00:00:00:08")), "left\n");
        bluez_->OtherClientLeaves();
    }
}

// A program that exits with its port open sends Disconnect, which BlueZ carries out (and
// answers) only once the link is down, up to the link's supervision timeout; until then the
// link shows up and a Connect to it is answered at once. A program that opens the printer
// meanwhile waits for that link to go and makes its own: its open, and its writes once the
// first program's Disconnect has long landed, work.
TEST_F(BluezExitTest, AProgramOpeningAsAnExitingOneEndsItsLinkGetsALinkOfItsOwn) {
    constexpr auto kLinkEnd = 1500ms;
    ASSERT_NO_FATAL_FAILURE(StartBluez());
    const Printer printer = AddPrinter();
    bluez_->Script(printer.device, "Disconnect", FakeBluez::Answer::Ok(kLinkEnd));
    ChildProcess first("OpenOnAThreadAndExitWhenTold", Environment());
    ASSERT_TRUE(first.Started()) << first.Error();
    ASSERT_TRUE(first.WaitForReport("opened", kChildBound)) << first.Output();
    ChildProcess next("OpenAndWriteWhenTold", Environment());
    ASSERT_TRUE(next.Started()) << next.Error();
    EXPECT_FALSE(next.WaitForReport("opened", 500ms)) << "opened while the first program holds the printer";
    ASSERT_TRUE(first.Signal(SIGUSR1));
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(first));
    ASSERT_TRUE(next.WaitForReport("opened", kChildBound)) << next.Output();
    EXPECT_EQ(bluez_->CountCalls("Disconnect"), 1u);
    EXPECT_FALSE(bluez_->WaitForConnected(printer.device, false, kLinkEnd + 500ms))
        << "the first program's Disconnect ended the next one's link";
    ASSERT_TRUE(next.Signal(SIGUSR1));
    EXPECT_TRUE(next.WaitForReport("wrote", kChildBound)) << next.Output();
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(next));
}

TEST_F(BluezExitTest, AStopNotifyStillUnansweredAtExitIsNotSentAgain) {
    ASSERT_NO_FATAL_FAILURE(StartBluez());
    const Printer printer = AddPrinter(true, FakeBluez::Gatt::UpFront);  // the session outlives the link
    ChildProcess child("OpenCloseAndExit", Environment());
    ASSERT_TRUE(child.Started()) << child.Error();
    ASSERT_TRUE(child.WaitForReport("opened", kChildBound)) << child.Output();
    bluez_->Script(printer.characteristic, "StopNotify", FakeBluez::Answer::Hold());
    ASSERT_TRUE(child.Signal(SIGUSR1));
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(child));
    EXPECT_TRUE(bluez_->WaitForCalls("Disconnect", 1, kWait));
    EXPECT_EQ(bluez_->CountCalls("StopNotify"), 1u);
}

TEST_F(BluezExitTest, AConnectWaitingForItsDeviceWhenExitBeginsNeverGoesOut) {
    ASSERT_NO_FATAL_FAILURE(StartBluez());
    const Printer printer = AddPrinter();
    ChildProcess child("ConnectWaitingWhenExitBegins", Environment());
    ASSERT_TRUE(child.Started()) << child.Error();
    ASSERT_TRUE(child.WaitForReport("discovered", kChildBound)) << child.Output();
    bluez_->RemoveDevice(printer.device);
    ASSERT_TRUE(child.Signal(SIGUSR1));
    ASSERT_TRUE(child.WaitForReport("exiting", kWait)) << child.Output();
    AddPrinter();
    ASSERT_TRUE(child.Signal(SIGUSR1));
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(child));
    EXPECT_EQ(bluez_->CountCalls("Connect"), 0u);
}

TEST_F(BluezExitTest, TheExitPathReturnsInBoundWhileItsOwnThreadHoldsALockAndLeavesTheLinkUp) {
    for (const char* hold : {"radio", "bus", "both"}) {
        SCOPED_TRACE(std::string("holding ") + hold);
        ASSERT_NO_FATAL_FAILURE(StartBluez());
        const Printer printer = AddPrinter();
        auto environment = Environment();
        environment[kHoldVariable] = hold;
        ChildProcess child("RunTheExitPathHoldingLocks", environment);
        ASSERT_TRUE(child.Started()) << child.Error();
        ASSERT_TRUE(child.WaitForReport("returned within the bound", kChildBound)) << child.Output();
        EXPECT_TRUE(bluez_->WaitForConnected(printer.device, true, 0ms)) << "the link was ended";
        EXPECT_EQ(bluez_->CountCalls("Disconnect"), 0u);
        // The real exit, with the locks free, still ends it.
        ASSERT_TRUE(child.Signal(SIGUSR1));
        ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(child));
        EXPECT_TRUE(bluez_->WaitForCalls("Disconnect", 1, kWait));
    }
}

TEST_F(BluezExitTest, ExitFromASigtermHandlerThatInterruptedAWriteEndsInBound) {
    for (int round = 1; round <= 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(StartBluez());
        AddPrinter();
        ChildProcess child("WriteUntilSigtermExits", SignalEnvironment());
        ASSERT_TRUE(child.Started()) << child.Error();
        ASSERT_TRUE(child.WaitForReport("opened", kChildBound)) << child.Output();
        ASSERT_TRUE(bluez_->WaitForCalls("WriteValue", 1 + round % 4, kWait)) << child.Output();
        ASSERT_TRUE(child.Signal(SIGTERM));
        ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(child));
    }
}

}  // namespace
}  // namespace qvtest
