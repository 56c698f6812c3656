// The BlueZ radio where it shares with others: a printer that another program holds, a
// characteristic that another client writes to, and a stderr that may not take a line.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>

#include "ble/BleTiming.h"
#include "ble/MBPeripheralProxyV3.h"
#include "bluez/BluezRadioFixture.h"
#include "platform/NSLog.h"
#include "support/BleProxyTestBed.h"
#include "support/ChildProcess.h"
#include "support/ScopedBleTiming.h"

namespace qvtest {
namespace {

using namespace std::chrono_literals;
using Answer = FakeBluez::Answer;
using Bytes = std::vector<uint8_t>;

class BluezRadioSharedTest : public BluezRadioTest {};

// A log whose lines starting with the prefix cannot be written (a full stderr pipe) until
// opened.
class StalledLog {
public:
    explicit StalledLog(std::string prefix) : prefix_(std::move(prefix)) {
        SetLogSinkForTesting([this](const std::string& line) {
            if (!line.starts_with(prefix_)) return;
            if (!entered_.exchange(true)) arrived_.set_value();
            opened_.wait();
        });
    }
    ~StalledLog() {
        Open();
        SetLogSinkForTesting({});
    }
    bool WaitStalled() { return arrived_.get_future().wait_for(kWait) == std::future_status::ready; }
    void Open() {
        if (!open_.exchange(true)) openPromise_.set_value();
    }

private:
    const std::string prefix_;
    std::atomic<bool> entered_{false}, open_{false};
    std::promise<void> arrived_, openPromise_;
    std::shared_future<void> opened_ = openPromise_.get_future().share();
};

TEST_F(BluezRadioSharedTest, ALogLineThatCannotBeWrittenStallsNoOtherRadioCall) {
    StalledLog log("BlueZ: discovery refused");
    StartPoweredOn();
    bluez_->ScriptOnce(adapter_, "StartDiscovery", Answer::Fail("org.bluez.Error.Failed", "Not Ready"));
    central_->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(log.WaitStalled());
    // The bus thread is stuck in the log: the radio's other calls go on.
    auto state = std::async(std::launch::async, [&] { return central_->state(); });
    const bool answered = state.wait_for(kWait) == std::future_status::ready;
    log.Open();
    EXPECT_TRUE(answered) << "a radio call waited for the log";
    EXPECT_EQ(state.get(), CBManagerStatePoweredOn);
    central_->stopScan();
}

// Another program holds the printer: BlueZ lists it linked, and its notification session is
// on. Whatever RSSI lingers from before the link, the printer is not ours to find or to take
// until that program lets go (leaves the bus, which ends its sessions); then, once silent for the
// grace, it is a link left behind, taken over, and ended at our close.
TEST_F(BluezRadioSharedTest, APrinterAnotherProgramHoldsIsNeitherFoundNorTakenUntilItLetsGo) {
    StartPoweredOn();
    // Signals reach the radio in order: once the fence's new name is reported, what BlueZ sent
    // before it has been seen.
    const auto fence = bluez_->AddDevice(adapter_, {.address = "10:00:00:00:00:FF", .name = "fence", .rssi = -70,
                                                    .manufacturerData = {{0x434B, {1, 2, 3, 4, 5, 6}}}});
    int fences = 0;
    auto reported = [&](const std::string& name) {
        size_t count = 0;
        for (const auto& e : events_->Of("discover")) count += e.name == std::optional<std::string>(name);
        return count;
    };
    auto seenSoFar = [&] {
        const std::string name = "fence " + std::to_string(++fences);
        bluez_->SetName(fence, name);
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (reported(name) == 0 && std::chrono::steady_clock::now() < deadline) {
            events_->WaitFor("discover", events_->Count("discover") + 1, 50ms);
        }
        return reported(name) > 0;
    };
    // A link nobody holds is found once it has stayed silent for the grace.
    auto foundAfterTheGrace = [&](const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (reported(name) == 0 && std::chrono::steady_clock::now() < deadline) {
            events_->WaitFor("discover", events_->Count("discover") + 1, 50ms);
        }
        return reported(name) > 0;
    };
    central_->scanForPeripheralsWithServices({}, true);

    const struct Row {
        const char* address;
        std::optional<int16_t> rssi;
    } rows[] = {{"10:00:00:00:00:01", -60}, {"10:00:00:00:00:02", std::nullopt}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rssi ? "with an RSSI" : "without an RSSI");
        const std::string name = row.address;
        const auto device = bluez_->AddDevice(adapter_, {.address = row.address, .name = name, .rssi = row.rssi,
                                                         .manufacturerData = {{0x434B, {1, 2, 3, 4, 5, 6}}},
                                                         .uuids = {kPlainService}, .gatt = FakeBluez::Gatt::UpFront,
                                                         .connected = true});
        const auto characteristic = bluez_->AddCharacteristic(
            bluez_->AddService(device, kPlainService),
            {.uuid = kPlainCharacteristic, .flags = {"write", "write-without-response", "notify"}});
        auto hold = [&] {
            ASSERT_EQ(bluez_->OtherClientCall(characteristic, "org.bluez.GattCharacteristic1", "StartNotify"), "");
            ASSERT_TRUE(seenSoFar());
        };
        ASSERT_TRUE(foundAfterTheGrace(name)) << "a link left behind is found";
        bluez_->ClearCalls();

        // Not found while the program holds it: neither heard again nor by a new scan.
        ASSERT_NO_FATAL_FAILURE(hold());
        const size_t before = reported(name);
        if (row.rssi) bluez_->SetRssi(device, -55);
        else bluez_->SetName(device, name);
        ASSERT_TRUE(seenSoFar());
        EXPECT_EQ(reported(name), before);
        central_->stopScan();
        events_->Clear();
        central_->scanForPeripheralsWithServices({}, true);
        ASSERT_TRUE(seenSoFar());
        EXPECT_EQ(reported(name), 0u);
        // Found once it lets go.
        bluez_->OtherClientLeaves();
        ASSERT_TRUE(foundAfterTheGrace(name));

        // Not taken, its RSSI notwithstanding: a connect waits and never reaches BlueZ until the
        // program lets go again.
        std::shared_ptr<CBPeripheral> target;
        for (const auto& e : events_->Of("discover")) {
            if (e.name == std::optional<std::string>(name)) target = e.peripheral;
        }
        ASSERT_NO_FATAL_FAILURE(hold());
        target->setDelegate(events_);
        central_->connectPeripheral(target);
        std::this_thread::sleep_for(kQuiet);
        EXPECT_EQ(bluez_->CountCalls("Connect"), 0u);
        EXPECT_EQ(events_->Count("connect"), 0u);
        EXPECT_EQ(target->state(), CBPeripheral::Connecting);
        bluez_->OtherClientLeaves();
        ASSERT_TRUE(events_->WaitFor("connect", 1));
        EXPECT_EQ(bluez_->CountCalls("Connect"), 1u);
        ASSERT_NE(DiscoverAndNotify(target), nullptr);
        central_->cancelPeripheralConnection(target);
        EXPECT_TRUE(bluez_->WaitForConnected(device, false, kWait)) << "a link taken over ends at our close";
        EXPECT_EQ(bluez_->CountCalls("Disconnect"), 1u);
    }
    central_->stopScan();
}

// A notification request still waiting when its characteristic or its device goes is answered
// then, once, with an error: the open learns at once, not when its attempt runs out.
TEST_F(BluezRadioSharedTest, ANotificationRequestIsAnsweredOnceWhenItsCharacteristicOrDeviceGoes) {
    BluezTiming timing = FastTiming();
    timing.callTimeoutMs = 60000;  // the held call's own bound never answers within the test
    SetBluezTimingForTesting(timing);
    StartPoweredOn();
    const struct Row {
        const char* what;
        const char* address;
        bool device;  // the device goes, not only the characteristic
    } rows[] = {{"the characteristic goes", "10:00:00:00:00:01", false},
                {"the device goes", "10:00:00:00:00:02", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto printer = AddPrinter(row.address, std::nullopt, -60, row.address);
        auto peripheral = DiscoverNamed(row.address);
        ASSERT_NE(peripheral, nullptr);
        peripheral->setDelegate(events_);
        events_->Clear();
        bluez_->ClearCalls();
        bluez_->ScriptOnce(printer.characteristic, "StartNotify", Answer::Hold());
        central_->connectPeripheral(peripheral);
        ASSERT_TRUE(events_->WaitFor("connect", 1));
        peripheral->discoverServices();
        ASSERT_TRUE(events_->WaitFor("services", 1));
        peripheral->discoverCharacteristics(peripheral->services().at(0));
        ASSERT_TRUE(events_->WaitFor("characteristics", 1));
        const auto characteristic = peripheral->services()[0]->characteristics().at(0);
        peripheral->setNotifyValue(true, characteristic);
        ASSERT_TRUE(bluez_->WaitForCalls("StartNotify", 1, kWait));

        if (row.device) bluez_->RemoveDevice(printer.device);
        else bluez_->RemoveGattObject(printer.characteristic);
        ASSERT_TRUE(events_->WaitFor("notifying", 1));
        EXPECT_TRUE(events_->Of("notifying")[0].error);
        EXPECT_FALSE(characteristic->isNotifying());
        EXPECT_FALSE(events_->WaitFor("notifying", 2, kQuiet)) << "answered twice";
        EXPECT_EQ(events_->Count("disconnect"), row.device ? 1u : 0u);
        central_->cancelPeripheralConnection(peripheral);
    }
}

// ---- Writes that share a characteristic with another client.

// What the writes of ours that BlueZ took were, in the order it took them.
class TakenWrites {
public:
    explicit TakenWrites(FakeBluez& bluez, std::string characteristic, std::string grants = {})
        : bluez_(bluez), characteristic_(std::move(characteristic)), grants_(std::move(grants)) {
        bluez_.ObserveWrites([this](const FakeBluez::Call& call) {
            std::vector<FakeBluez::Notification> answer;
            if (call.path != characteristic_ || call.Arg("type") == "request") return answer;  // the other client's
            {
                std::lock_guard<std::mutex> lock(mutex_);
                taken_.push_back(call.value);
            }
            if (!grants_.empty()) answer.push_back({grants_, {0x01, 0x01}});  // a credit for each piece
            return answer;
        });
    }
    ~TakenWrites() { bluez_.ObserveWrites({}); }

    std::vector<Bytes> Taken() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }

private:
    FakeBluez& bluez_;
    const std::string characteristic_, grants_;
    mutable std::mutex mutex_;
    std::vector<Bytes> taken_;
};

// The WriteValue calls of ours (the other client writes 0xEE alone), by their first byte.
std::vector<uint8_t> OurWrites(const FakeBluez& bluez) {
    std::vector<uint8_t> firsts;
    for (const auto& call : bluez.CallsOf("WriteValue")) {
        if (call.value != Bytes{0xEE}) firsts.push_back(call.value.at(0));
    }
    return firsts;
}

TEST_F(BluezRadioSharedTest, AfterARefusalWritesGoOneAtATimeAndRefusedOnesAgainAfterAShortPause) {
    BluezTiming timing = FastTiming();
    timing.callTimeoutMs = 10000;  // refused writes go again for that long
    timing.writeRetryMs = 20;
    SetBluezTimingForTesting(timing);
    StartPoweredOn();
    const auto printer = AddPrinter("10:00:00:00:00:01", 23);
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    auto characteristic = Open(peripheral);
    ASSERT_NE(characteristic, nullptr);
    TakenWrites taken(*bluez_, printer.characteristic);
    auto write = [&](uint8_t byte) { peripheral->writeValue({byte}, characteristic, CBCharacteristicWriteWithoutResponse); };

    // Back to back while BlueZ takes every write (held ones, released, are not seen taken).
    bluez_->HoldCommandWrites(true);
    for (uint8_t byte = 1; byte <= 4; ++byte) write(byte);
    EXPECT_TRUE(bluez_->WaitForHeldCommandWrites(4, kWait));
    bluez_->HoldCommandWrites(false);

    // The other client's request is unanswered for a while: the first refused write goes again
    // alone, every pause, and the rest follow it in order once BlueZ takes it.
    constexpr auto kHold = 800ms;
    bluez_->ClearCalls();
    bluez_->StartOtherClientWrites(printer.characteristic, kHold, 60s);
    ASSERT_TRUE(bluez_->WaitForCalls("WriteValue", 1, kWait));
    for (uint8_t byte = 10; byte <= 13; ++byte) write(byte);
    EXPECT_EQ(bluez_->StopOtherClientWrites(), 1u);  // once its request was answered
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (taken.Taken().size() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(taken.Taken(), (std::vector<Bytes>{{10}, {11}, {12}, {13}}));
    auto ours = OurWrites(*bluez_);
    ASSERT_GE(ours.size(), 8u);
    ASSERT_EQ(std::vector<uint8_t>(ours.end() - 4, ours.end()), (Bytes{10, 11, 12, 13}));
    // Sent back to back, all four were refused at first: what went between is the first, again
    // and again.
    const std::vector<uint8_t> retries(ours.begin() + 4, ours.end() - 4);
    for (uint8_t byte : retries) EXPECT_EQ(byte, 10) << "a refused write went again beside another";
    const auto pauses = kHold / std::chrono::milliseconds(timing.writeRetryMs);
    EXPECT_LE(retries.size(), static_cast<size_t>(pauses) + 1) << "retried without their pause";
    EXPECT_GE(retries.size(), static_cast<size_t>(pauses) / 4) << "the pause grew long";

    // From now on one at a time: only one command is unanswered at once.
    bluez_->HoldCommandWrites(true);
    for (uint8_t byte = 20; byte <= 23; ++byte) write(byte);
    ASSERT_TRUE(bluez_->WaitForHeldCommandWrites(1, kWait));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(bluez_->HeldCommandWrites(), 1u);
    for (size_t released = 0; released < 3; ++released) {
        bluez_->ReleaseCommandWrites(1);
        ASSERT_TRUE(bluez_->WaitForHeldCommandWrites(1, kWait));
    }
    bluez_->HoldCommandWrites(false);
    ours = OurWrites(*bluez_);
    EXPECT_EQ(std::vector<uint8_t>(ours.end() - 4, ours.end()), (Bytes{20, 21, 22, 23}));
    EXPECT_EQ(peripheral->state(), CBPeripheral::Connected);
}

// A credit-profile job while another client writes with response to the characteristic it
// prints to, request after request: BlueZ refuses some of the job's pieces. None is lost, none
// is taken out of order after the first refusal, and the job ends within its own bound.
TEST_F(BluezRadioSharedTest, ACreditJobSharesItsCharacteristicWithAnotherClientsRequestsInOrder) {
    BluezTiming timing = FastTiming();
    timing.callTimeoutMs = 10000;
    timing.writeRetryMs = 2;
    timing.commandsInFlight = 16;
    SetBluezTimingForTesting(timing);
    ScopedBleTiming bleTiming;
    bleTiming.Set([](BleTiming& t) {
        t = ScopedBleTiming::Fast();
        t.v3WriteTimeoutFloorMs = 5000;  // the job's bound: its bytes in ms plus this
    });
    StartBluez();
    auto router = std::make_shared<ProxyRouter>();
    central_ = CBCentralManager::Create(router, queue_);
    const auto device = bluez_->AddDevice(adapter_, {.address = "10:00:00:00:00:03", .name = "credits", .rssi = -50,
                                                     .linkMtu = 23});
    const auto service = bluez_->AddService(device, "0000ff00-0000-1000-8000-00805f9b34fb");
    bluez_->AddCharacteristic(service, {.uuid = "0000ff01-0000-1000-8000-00805f9b34fb", .flags = {"notify"}});
    const auto pieces = bluez_->AddCharacteristic(
        service, {.uuid = "0000ff02-0000-1000-8000-00805f9b34fb", .flags = {"write", "write-without-response"}});
    const auto flow = bluez_->AddCharacteristic(service, {.uuid = "0000ff03-0000-1000-8000-00805f9b34fb",
                                                          .flags = {"notify"}});
    const auto powered = std::chrono::steady_clock::now() + kWait;
    while (central_->state() != CBManagerStatePoweredOn && std::chrono::steady_clock::now() < powered) {
        router->WaitFor("state", router->Count("state") + 1, 50ms);
    }
    central_->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(router->WaitFor("discover", 1));
    central_->stopScan();
    auto proxy = std::make_shared<MBPeripheralProxyV3>(central_, router->Of("discover")[0].peripheral);
    router->proxy = proxy;
    auto opened = std::async(std::launch::async, [&] { return proxy->Open(); });
    ASSERT_TRUE(bluez_->WaitForNotifySessions(flow, 1, kWait));
    TakenWrites taken(*bluez_, pieces, flow);
    constexpr int kPiece = 20, kPieces = 100, kCredits = 64;
    ASSERT_TRUE(bluez_->Notify(flow, {0x02, kPiece, 0x00}));
    ASSERT_TRUE(bluez_->Notify(flow, {0x01, kCredits}));
    ASSERT_TRUE(opened.get());

    // Piece k starts with k, so the order BlueZ took them in shows.
    Bytes job(kPiece * kPieces);
    for (int k = 0; k < kPieces; ++k) {
        job[k * kPiece] = static_cast<uint8_t>(k >> 8);
        job[k * kPiece + 1] = static_cast<uint8_t>(k);
        std::fill(job.begin() + k * kPiece + 2, job.begin() + (k + 1) * kPiece, static_cast<uint8_t>(k));
    }
    // Each of its requests is answered once BlueZ refused two pieces meanwhile: between two
    // pieces sent back to back.
    bluez_->StartOtherClientWrites(pieces, 200ms, 3ms, 2);
    EXPECT_EQ(proxy->Write(job.data(), 0, static_cast<int>(job.size()), 0), static_cast<int>(job.size()))
        << "the job did not end within its bound";
    const size_t theirs = bluez_->StopOtherClientWrites();
    proxy->Close();
    router->proxy.reset();
    ASSERT_GT(bluez_->InProgressRefusals(), 0u) << "BlueZ refused nothing: nothing was shared";
    EXPECT_GT(theirs, 0u) << "the other client's requests waited for the job";

    std::vector<int> order;
    Bytes received;
    for (const auto& piece : taken.Taken()) {
        order.push_back(piece.at(0) << 8 | piece.at(1));
        received.insert(received.end(), piece.begin(), piece.end());
    }
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> each(kPieces);
    std::iota(each.begin(), each.end(), 0);
    EXPECT_EQ(sorted, each) << "pieces lost or taken twice";
    // Only pieces already on the bus at the first refusal may have overtaken the refused one;
    // from the refused one's turn on, every piece in order.
    const auto first = std::is_sorted_until(order.begin(), order.end());
    EXPECT_TRUE(std::is_sorted(first, order.end())) << ::testing::PrintToString(order);
    const auto overtaking = static_cast<size_t>(first - order.begin()) - static_cast<size_t>(first == order.end() ? order.size() : *first);
    EXPECT_LT(overtaking, static_cast<size_t>(timing.commandsInFlight));
    RecordProperty("piecesOutOfOrder", static_cast<int>(overtaking));
    RecordProperty("refusals", static_cast<int>(bluez_->InProgressRefusals()));
    RecordProperty("theirRequests", static_cast<int>(theirs));
}

// ---- A cancel's end of a link, in a program that ends at once after it.

constexpr const char* kPrinterNameVariable = "QV_TEST_PRINTER_NAME";

// A central of the child's own, with the named printer connected.
struct ChildCentral {
    std::shared_ptr<BleEventRecorder> events = std::make_shared<BleEventRecorder>();
    std::shared_ptr<CBCentralManager> central =
        CBCentralManager::Create(events, std::make_shared<DispatchQueue>("child", DispatchQueue::Kind::Serial));
    std::shared_ptr<CBPeripheral> peripheral;

    bool Connect() {
        peripheral = FindAndConnect(*central, events, std::getenv(kPrinterNameVariable));
        return peripheral != nullptr;
    }
};

// Two centrals share the printer's link; one asks for notification, which BlueZ holds
// unanswered, and at SIGUSR1 cancels and the program ends at once, leaving BlueZ only what the
// cancel wrote (no Disconnect: the other central still uses the link).
QV_CHILD_ROLE(CancelWhileNotifyIsUnansweredThenEndAtOnce) {
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &go, nullptr), 0);  // before the library's threads start
    ASSERT_TRUE(UseBluezRadioForTesting());
    auto* sharer = new ChildCentral;  // held to the end
    ASSERT_TRUE(sharer->Connect());
    ChildCentral canceller;
    ASSERT_TRUE(canceller.Connect());
    auto& peripheral = canceller.peripheral;
    peripheral->discoverServices();
    ASSERT_TRUE(canceller.events->WaitFor("services", 1));
    peripheral->discoverCharacteristics(peripheral->services().at(0));
    ASSERT_TRUE(canceller.events->WaitFor("characteristics", 1));
    peripheral->setNotifyValue(true, peripheral->services()[0]->characteristics().at(0));
    ChildProcess::Report("asked");
    int signal = 0;
    ASSERT_EQ(sigwait(&go, &signal), 0);
    canceller.central->cancelPeripheralConnection(peripheral);
    _exit(0);
}

// A cancel returns once the calls that end its part of the link are written, the StopNotify
// that waits for an unanswered StartNotify included.
TEST(BluezRadioLinkEndShared, ACancelsFlushCoversAStopNotifyHeldBehindAnUnansweredStartNotify) {
    PrivateBus bus(PrivateBus::Library::KeptOff);
    if (!bus.Ok()) GTEST_SKIP() << bus.SkipReason();
    FakeBluez bluez(bus.Address());
    ASSERT_TRUE(bluez.Ok()) << bluez.Error();
    const auto adapter = bluez.AddAdapter({.address = "00:00:00:00:00:01"});
    const auto device = bluez.AddDevice(adapter, {.address = "10:00:00:00:00:01", .name = "P58", .rssi = -50});
    const auto characteristic = bluez.AddCharacteristic(bluez.AddService(device, kPlainService),
                                                        {.uuid = kPlainCharacteristic, .flags = {"write", "notify"}});
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        bluez.ClearCalls();
        bluez.ScriptOnce(characteristic, "StartNotify", Answer::Ok(300ms));
        ChildProcess child("CancelWhileNotifyIsUnansweredThenEndAtOnce",
                           {{"DBUS_SYSTEM_BUS_ADDRESS", bus.Address()}, {kPrinterNameVariable, "P58"}});
        ASSERT_TRUE(child.Started()) << child.Error();
        ASSERT_TRUE(child.WaitForReport("asked", 20s)) << child.Output();
        ASSERT_TRUE(bluez.WaitForCalls("StartNotify", 1, kWait));
        ASSERT_TRUE(child.Signal(SIGUSR1));
        const auto status = child.Wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(ChildProcess::Describe(*status), "exited with 0") << child.Output();
        EXPECT_TRUE(bluez.WaitForCalls("StopNotify", 1, 2s)) << "the StopNotify was never sent";
        EXPECT_EQ(bluez.CountCalls("Disconnect"), 0u);
        bluez.DropLink(device);  // the other central's link, left up by the program's _exit
    }
}

}  // namespace
}  // namespace qvtest
