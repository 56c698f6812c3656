// What the BlueZ radio promises where BlueZ leaves room to get it wrong unnoticed: the adapter
// in use stays, the command size is right from the first callback and follows the
// characteristic written, a cancel returns once its calls have left the process, writes to one
// characteristic never overlap whoever makes them, a characteristic that goes answers each of
// its requests once, and nothing reaches a delegate once the process is ending.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "bluez/BluezRadioFixture.h"
#include "support/ChildProcess.h"

namespace qvtest {
namespace {

using Answer = FakeBluez::Answer;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

class BluezRadioPromiseTest : public BluezRadioTest {
protected:
    // Once this returns, the radio has handled every signal the fake sent before: BlueZ's
    // signals reach it in order, and a name change shows at once on the peripheral.
    bool Fence(const std::string& device, const std::shared_ptr<CBPeripheral>& peripheral) {
        const std::string name = "fence " + std::to_string(++fences_);
        bluez_->SetName(device, name);
        const auto deadline = Clock::now() + kWait;
        while (peripheral->name() != std::optional<std::string>(name) && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        queue_->waitIdle();  // and the events it posted before were delivered
        return peripheral->name() == std::optional<std::string>(name);
    }

    int fences_ = 0;
};

// Thaws the bus however the test ends: the fake and the radio flush into it at their end.
struct Thaw {
    PrivateBus& bus;
    ~Thaw() { bus.Freeze(false); }
};

TEST_F(BluezRadioPromiseTest, ALowerNumberedAdapterThatComesDoesNotTakeOverTheOneInUse) {
    StartBluez(false);  // hci0, powered off
    const std::string low = adapter_;
    adapter_ = bluez_->AddAdapter({.address = "00:00:00:00:00:02"});
    MakeCentral();
    ASSERT_TRUE(WaitForState(CBManagerStatePoweredOn));
    const auto held = AddPrinter("10:00:00:00:00:01");
    const auto other = AddPrinter("10:00:00:00:00:02", std::nullopt, -60, "other");
    auto peripheral = DiscoverNamed("P58");
    ASSERT_NE(peripheral, nullptr);
    ASSERT_NE(Open(peripheral), nullptr);
    ASSERT_EQ(bluez_->CallsOf("Connect").back().path, held.device);

    struct Row {
        const char* name;
        std::function<std::string()> bring;  // the lower adapter, as it comes
    };
    const Row rows[] = {
        {"powered on", [&] {
             bluez_->SetPowered(low, true);
             return low;
         }},
        {"added", [&] {
             bluez_->RemoveAdapter(low);
             return bluez_->AddAdapter({.address = "00:00:00:00:00:03", .index = 0});
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        events_->Clear();
        const std::string lower = row.bring();
        ASSERT_EQ(lower, "/org/bluez/hci0");
        // It knows both printers too: a radio that moved there would reach them through it.
        bluez_->AddDevice(lower, {.address = "10:00:00:00:00:01", .name = "P58", .rssi = -40});
        bluez_->AddDevice(lower, {.address = "10:00:00:00:00:02", .name = "other", .rssi = -40});
        ASSERT_TRUE(Fence(held.device, peripheral));
        EXPECT_EQ(peripheral->state(), CBPeripheral::Connected);
        EXPECT_EQ(events_->Count("disconnect"), 0u) << events_->Of("disconnect")[0].errorText;
        EXPECT_EQ(events_->Count("state"), 0u);

        // Scans and connects go on through hci1.
        const size_t scans = bluez_->CountCalls("StartDiscovery");
        const size_t stops = bluez_->CountCalls("StopDiscovery");
        central_->scanForPeripheralsWithServices({}, true);
        ASSERT_TRUE(bluez_->WaitForCalls("StartDiscovery", scans + 1, kWait));
        EXPECT_EQ(bluez_->CallsOf("StartDiscovery").back().path, adapter_);
        central_->stopScan();
        ASSERT_TRUE(bluez_->WaitForCalls("StopDiscovery", stops + 1, kWait));
        auto second = DiscoverNamed("other");
        ASSERT_NE(second, nullptr);
        second->setDelegate(events_);
        central_->connectPeripheral(second);
        ASSERT_TRUE(events_->WaitFor("connect", 1));
        EXPECT_EQ(bluez_->CallsOf("Connect").back().path, other.device);
        const size_t disconnects = bluez_->CountCalls("Disconnect");
        central_->cancelPeripheralConnection(second);
        ASSERT_TRUE(bluez_->WaitForCalls("Disconnect", disconnects + 1, kWait));
        EXPECT_EQ(bluez_->CallsOf("Disconnect").back().path, other.device);
        ASSERT_TRUE(events_->WaitFor("disconnect", 1));  // before the next row counts afresh
    }
}

// Reads the command size where a profile sizes its first writes: in the services and the
// characteristics callbacks, asking for the characteristics from the first as profiles do.
class SizeAtDiscovery : public BleEventRecorder {
public:
    void didDiscoverServices(CBPeripheral& peripheral, const NSError* error) override {
        atServices = peripheral.maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse);
        if (!peripheral.services().empty()) peripheral.discoverCharacteristics(peripheral.services()[0]);
        BleEventRecorder::didDiscoverServices(peripheral, error);
    }
    void didDiscoverCharacteristicsForService(CBPeripheral& peripheral, const std::shared_ptr<CBService>& service,
                                              const NSError* error) override {
        atCharacteristics = peripheral.maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse);
        BleEventRecorder::didDiscoverCharacteristicsForService(peripheral, service, error);
    }

    std::atomic<int> atServices{0};
    std::atomic<int> atCharacteristics{0};
};

TEST_F(BluezRadioPromiseTest, TheLinksMtuIsKnownInsideTheServicesAndCharacteristicsCallbacks) {
    StartPoweredOn();
    // BlueZ's GATT cache: the MTU is not announced when a link comes up, only answered when
    // asked, here well after a callback that did not wait for it.
    const auto device = bluez_->AddDevice(adapter_, {.address = "10:00:00:00:00:01", .name = "P58", .rssi = -50,
                                                     .gatt = FakeBluez::Gatt::UpFront, .linkMtu = 247});
    bluez_->AddCharacteristic(bluez_->AddService(device, kPlainService),
                              {.uuid = kPlainCharacteristic, .flags = {"write-without-response", "notify"}});
    bluez_->DelayMtuReads(200ms);
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    auto sizes = std::make_shared<SizeAtDiscovery>();
    peripheral->setDelegate(sizes);
    const struct {
        uint16_t mtu;
        int size;
    } links[] = {{247, 244}, {100, 97}};  // each link its own
    for (size_t i = 0; i < std::size(links); ++i) {
        SCOPED_TRACE(links[i].mtu);
        if (i > 0) {
            central_->cancelPeripheralConnection(peripheral);
            ASSERT_TRUE(bluez_->WaitForConnected(device, false, kWait));
            bluez_->SetLinkMtu(device, links[i].mtu, false);
        }
        central_->connectPeripheral(peripheral);
        ASSERT_TRUE(events_->WaitFor("connect", i + 1));
        peripheral->discoverServices();
        ASSERT_TRUE(sizes->WaitFor("characteristics", i + 1));
        EXPECT_EQ(sizes->atServices.load(), links[i].size);
        EXPECT_EQ(sizes->atCharacteristics.load(), links[i].size);
    }
}

// The bytes the kernel takes from a bus connection of this process before its writes queue in
// the connection: sd-bus asks for a large socket buffer, and gets it as root.
size_t SocketSendBuffer(const std::string& address) {
    sd_bus* probe = nullptr;
    int r = sd_bus_new(&probe);
    if (r >= 0) r = sd_bus_set_address(probe, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(probe, 1);
    if (r >= 0) r = sd_bus_start(probe);
    int bytes = 0;
    socklen_t length = sizeof bytes;
    if (r < 0 || getsockopt(sd_bus_get_fd(probe), SOL_SOCKET, SO_SNDBUF, &bytes, &length) != 0) bytes = 0;
    sd_bus_flush_close_unref(probe);
    return static_cast<size_t>(bytes);
}

TEST_F(BluezRadioPromiseTest, ACancelReturnsOnceItsCallsHaveLeftTheProcessOrAtItsBound) {
    StartPoweredOn();
    const auto ended = AddPrinter("10:00:00:00:00:01", std::nullopt, -60, "ended");
    AddPrinter("10:00:00:00:00:02", std::nullopt, -60, "busy");
    auto peripheral = DiscoverNamed("ended");
    auto busy = DiscoverNamed("busy");
    ASSERT_NE(peripheral, nullptr);
    ASSERT_NE(busy, nullptr);
    ASSERT_NE(Open(peripheral), nullptr);
    auto bulk = Open(busy);
    ASSERT_NE(bulk, nullptr);

    // While the bus reads nothing, the other link's writes fill this process's socket and pile
    // up in its bus connection, ahead of the cancel's calls. A fake slowed by a sanitizer takes
    // seconds to read them once the bus reads again.
    constexpr auto kDrain = 60s;
    const size_t buffer = SocketSendBuffer(bus_.Address());
    ASSERT_GT(buffer, 0u);
    constexpr size_t kPiece = 1 << 20;
    const int pieces = static_cast<int>(buffer / kPiece) + 4;
    BluezTiming timing = FastTiming();
    timing.callTimeoutMs = 60000;  // nothing piled up fails meanwhile
    timing.commandsInFlight = 2 * pieces + 1;
    Thaw thaw{bus_};
    auto pileUp = [&] {
        if (!bus_.Freeze(true)) return false;
        for (int i = 0; i < pieces; ++i) {
            busy->writeValue(Bytes(kPiece, static_cast<uint8_t>(i)), bulk, CBCharacteristicWriteWithoutResponse);
        }
        return true;
    };

    // The bus reads again late: the cancel returns after that, not at its bound.
    timing.linkEndFlushMs = 30000;
    SetBluezTimingForTesting(timing);
    ASSERT_TRUE(pileUp());
    const size_t disconnects = bluez_->CountCalls("Disconnect");
    auto cancelled = std::async(std::launch::async, [&] { central_->cancelPeripheralConnection(peripheral); });
    EXPECT_TRUE(cancelled.wait_for(kQuiet) == std::future_status::timeout) << "returned while its calls were queued";
    ASSERT_TRUE(bus_.Freeze(false));
    EXPECT_TRUE(cancelled.wait_for(kDrain) == std::future_status::ready);
    cancelled.get();
    ASSERT_TRUE(bluez_->WaitForCalls("Disconnect", disconnects + 1, kDrain));
    EXPECT_EQ(bluez_->CallsOf("Disconnect").back().path, ended.device);
    ASSERT_TRUE(bluez_->WaitForConnected(ended.device, false, kWait));

    // The bus never reads again: the cancel returns at its bound.
    ASSERT_NE(Open(peripheral), nullptr);
    timing.linkEndFlushMs = 300;
    SetBluezTimingForTesting(timing);
    ASSERT_TRUE(pileUp());
    const auto start = Clock::now();
    auto bounded = std::async(std::launch::async, [&] {
        central_->cancelPeripheralConnection(peripheral);
        return Clock::now() - start;
    });
    EXPECT_TRUE(bounded.wait_for(1s) == std::future_status::ready) << "still waiting for a bus that reads nothing";
    ASSERT_TRUE(bus_.Freeze(false));
    EXPECT_GE(bounded.get(), 290ms);
    EXPECT_TRUE(bluez_->WaitForConnected(ended.device, false, kDrain)) << "the Disconnect went all the same";
}

TEST_F(BluezRadioPromiseTest, TwoCentralsWritingToOneCharacteristicShareItsQueue) {
    const auto [printer, peripheral, characteristic] = StartWithAnOpenPrinter();
    ASSERT_NE(characteristic, nullptr);
    auto others = std::make_shared<BleEventRecorder>();
    auto second = CBCentralManager::Create(others, queue_);
    second->scanForPeripheralsWithServices({}, true);
    ASSERT_TRUE(others->WaitFor("discover", 1));
    second->stopScan();
    auto theirs = others->Of("discover")[0].peripheral;
    auto theirCharacteristic = OpenThrough(*second, others, theirs);
    ASSERT_NE(theirCharacteristic, nullptr);
    ASSERT_NE(theirs, peripheral);

    // One request of either holds back every write of both until it is answered.
    bluez_->HoldRequestWrites(true);
    const struct {
        bool mine;
        int type;
    } writes[] = {
        {true, CBCharacteristicWriteWithResponse},  {false, CBCharacteristicWriteWithoutResponse},
        {true, CBCharacteristicWriteWithoutResponse}, {false, CBCharacteristicWriteWithResponse},
        {false, CBCharacteristicWriteWithoutResponse}, {true, CBCharacteristicWriteWithResponse},
    };
    for (size_t i = 0; i < std::size(writes); ++i) {
        const Bytes value{static_cast<uint8_t>(i + 1)};
        if (writes[i].mine) {
            peripheral->writeValue(value, characteristic, writes[i].type);
        } else {
            theirs->writeValue(value, theirCharacteristic, writes[i].type);
        }
    }
    ASSERT_TRUE(bluez_->WaitForHeldRequestWrites(1, kWait));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(bluez_->CountCalls("WriteValue"), 1u);
    bluez_->ReleaseRequestWrites(1);
    ASSERT_TRUE(bluez_->WaitForCalls("WriteValue", 4, kWait));
    ASSERT_TRUE(bluez_->WaitForHeldRequestWrites(1, kWait));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(bluez_->CountCalls("WriteValue"), 4u);
    bluez_->HoldRequestWrites(false);

    ASSERT_TRUE(events_->WaitFor("written", 2));
    ASSERT_TRUE(others->WaitFor("written", 1));
    ASSERT_TRUE(bluez_->WaitForCalls("WriteValue", std::size(writes), kWait));
    Bytes order;
    for (const auto& call : bluez_->CallsOf("WriteValue")) order.insert(order.end(), call.value.begin(), call.value.end());
    EXPECT_EQ(order, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(bluez_->InProgressRefusals(), 0u);
    for (const auto& e : events_->Of("written")) EXPECT_FALSE(e.error) << e.errorText;
    for (const auto& e : others->Of("written")) EXPECT_FALSE(e.error) << e.errorText;
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(events_->Count("written"), 2u);
    EXPECT_EQ(others->Count("written"), 1u);
    second.reset();
}

TEST_F(BluezRadioPromiseTest, TheCommandSizeIsTheOneOfTheCharacteristicLastWrittenWithoutResponse) {
    StartPoweredOn();
    const auto device = bluez_->AddDevice(adapter_, {.address = "10:00:00:00:00:01", .name = "P58", .rssi = -50});
    const auto service = bluez_->AddService(device, kPlainService);
    bluez_->AddCharacteristic(service, {.uuid = kNotifyUuid, .flags = {"write", "write-without-response", "notify"},
                                        .mtu = 100});
    bluez_->AddCharacteristic(service, {.uuid = kWriteUuid, .flags = {"write", "write-without-response"}, .mtu = 200});
    auto peripheral = Discover();
    ASSERT_NE(peripheral, nullptr);
    peripheral->setDelegate(events_);
    central_->connectPeripheral(peripheral);
    ASSERT_TRUE(events_->WaitFor("connect", 1));
    peripheral->discoverServices();
    ASSERT_TRUE(events_->WaitFor("services", 1));
    ASSERT_EQ(peripheral->services().size(), 1u);
    peripheral->discoverCharacteristics(peripheral->services()[0]);
    ASSERT_TRUE(events_->WaitFor("characteristics", 1));
    std::shared_ptr<CBCharacteristic> small, large;
    for (const auto& c : peripheral->services()[0]->characteristics()) {
        (c->properties() & CBCharacteristicPropertyNotify ? small : large) = c;
    }
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);

    const struct {
        const char* what;
        std::shared_ptr<CBCharacteristic> characteristic;
        int type;
        int size;
    } steps[] = {
        {"a command to the larger", large, CBCharacteristicWriteWithoutResponse, 197},
        {"a request to the smaller", small, CBCharacteristicWriteWithResponse, 197},
        {"a command to the smaller", small, CBCharacteristicWriteWithoutResponse, 97},
        {"a command to the larger again", large, CBCharacteristicWriteWithoutResponse, 197},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].what);
        peripheral->writeValue({static_cast<uint8_t>(i)}, steps[i].characteristic, steps[i].type);
        ASSERT_TRUE(bluez_->WaitForCalls("WriteValue", i + 1, kWait));
        EXPECT_EQ(peripheral->maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse), steps[i].size);
    }
}

TEST_F(BluezRadioPromiseTest, ACharacteristicThatGoesAnswersEachOfItsRequestsOnce) {
    StartPoweredOn();
    const struct Row {
        const char* what;
        const char* address;
        bool failed;  // BlueZ fails the request it holds at once, else never answers it
    } rows[] = {{"the request on the bus is never answered", "10:00:00:00:00:01", false},
                {"the request on the bus fails at once", "10:00:00:00:00:02", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto printer = AddPrinter(row.address, std::nullopt, -60, row.address);
        auto peripheral = DiscoverNamed(row.address);
        ASSERT_NE(peripheral, nullptr);
        events_->Clear();
        auto characteristic = Open(peripheral);
        ASSERT_NE(characteristic, nullptr);
        bluez_->ClearCalls();
        if (row.failed) {
            bluez_->HoldRequestWrites(true);
        } else {
            bluez_->ScriptOnce(printer.characteristic, "WriteValue", Answer::Hold());
        }
        peripheral->writeValue({1}, characteristic, CBCharacteristicWriteWithResponse);  // on the bus
        ASSERT_TRUE(bluez_->WaitForCalls("WriteValue", 1, kWait));
        peripheral->writeValue({2}, characteristic, CBCharacteristicWriteWithResponse);     // waiting behind it
        peripheral->writeValue({3}, characteristic, CBCharacteristicWriteWithoutResponse);  // not answered at all
        const auto gone = Clock::now();
        bluez_->RemoveGattObject(printer.characteristic);
        ASSERT_TRUE(events_->WaitFor("written", 2)) << events_->Count("written") << " answered";
        // An answer too many would come by the call's own bound at the latest.
        std::this_thread::sleep_until(gone + std::chrono::milliseconds(FastTiming().callTimeoutMs) + kQuiet);
        const auto written = events_->Of("written");
        EXPECT_EQ(written.size(), 2u);
        for (const auto& e : written) {
            EXPECT_TRUE(e.error);
            EXPECT_EQ(e.characteristic, characteristic);
        }
        EXPECT_EQ(bluez_->CountCalls("WriteValue"), 1u);
        EXPECT_EQ(peripheral->state(), CBPeripheral::Connected);
        bluez_->HoldRequestWrites(false);
        central_->cancelPeripheralConnection(peripheral);
    }
}

// ---- The end of the process: the program is this test program run again as a child.

constexpr auto kAfterExit = 800ms;  // well past the fake's answers delayed for the exit

// What the child watches at its end. Made before its radio, so that the handler registered
// with it runs after the radio's own: handlers run in the reverse order of registering.
struct ExitWatch {
    std::shared_ptr<BleEventRecorder> events = std::make_shared<BleEventRecorder>();
    std::shared_ptr<DispatchQueue> queue = std::make_shared<DispatchQueue>("exit", DispatchQueue::Kind::Serial);
    std::shared_ptr<CBCentralManager> central;
    std::shared_ptr<CBPeripheral> printer;
};
ExitWatch* g_exitWatch = nullptr;

void AfterTheRadiosExitHandler() {
    ExitWatch& watch = *g_exitWatch;
    // What was posted before the process began to end is delivered first.
    watch.queue->waitIdle();
    const size_t before = watch.events->Events().size();
    std::this_thread::sleep_for(kAfterExit);
    std::map<std::string, int> kinds;
    const auto events = watch.events->Events();
    for (size_t i = before; i < events.size(); ++i) ++kinds[events[i].what];
    std::string late;
    for (const auto& [what, count] : kinds) late += " " + what + " x" + std::to_string(count);
    const std::string report = "after exit:" + (late.empty() ? std::string(" nothing") : late);
    std::fprintf(stderr, "%s\n", report.c_str());  // for the parent's failure message
    ChildProcess::Report(report);
}

QV_CHILD_ROLE(StreamedThenExit) {
    g_exitWatch = new ExitWatch;  // held to the end, as a program's objects are at exit()
    std::atexit(AfterTheRadiosExitHandler);
    ASSERT_TRUE(UseBluezRadioForTesting());
    ExitWatch& watch = *g_exitWatch;
    auto& events = *watch.events;
    watch.central = CBCentralManager::Create(watch.events, watch.queue);
    const auto deadline = Clock::now() + kWait;
    while (!watch.printer && Clock::now() < deadline) {
        if (watch.central->state() == CBManagerStatePoweredOn && !watch.central->isScanning()) {
            watch.central->scanForPeripheralsWithServices({}, true);
        }
        for (const auto& e : events.Of("discover")) {
            if (e.name == std::optional<std::string>("P58")) watch.printer = e.peripheral;
        }
        if (!watch.printer) events.WaitFor("discover", events.Count("discover") + 1, 50ms);
    }
    ASSERT_NE(watch.printer, nullptr);
    auto characteristic = OpenThrough(*watch.central, watch.events, watch.printer);
    ASSERT_NE(characteristic, nullptr);
    ChildProcess::Report("linked");
    // The scan goes on: discoveries and values stream in, and a write is answered late.
    ASSERT_TRUE(events.WaitFor("value", 3, kWait));
    ASSERT_TRUE(events.WaitFor("discover", events.Count("discover") + 3, kWait));
    watch.printer->writeValue({0x42}, characteristic, CBCharacteristicWriteWithResponse);
    std::exit(0);
}

TEST(BluezRadioExit, NoDelegateEventOnceTheProcessBeginsToEnd) {
    ChildrensPrinter printer;
    if (!printer.bus.Ok()) GTEST_SKIP() << printer.bus.SkipReason();
    ASSERT_TRUE(printer.Start());
    FakeBluez& bluez = *printer.bluez;
    const std::string& device = printer.device;
    const std::string& characteristic = printer.characteristic;
    const auto passing = bluez.AddDevice(printer.adapter, {.address = "10:00:00:00:00:02", .rssi = -70});
    // What the child's end sets off comes while it is ending: the link's end, the last values
    // and the write's answer.
    bluez.ScriptOnce(characteristic, "WriteValue", Answer::Ok(300ms));
    bluez.ScriptOnce(characteristic, "StopNotify", Answer::Ok(300ms));
    bluez.ScriptOnce(device, "Disconnect", Answer::Ok(300ms));

    ChildProcess child("StreamedThenExit", {{"DBUS_SYSTEM_BUS_ADDRESS", printer.bus.Address()}});
    ASSERT_TRUE(child.Started()) << child.Error();
    ASSERT_TRUE(child.WaitForReport("linked", 20s)) << child.Output();
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
        for (uint8_t i = 0; streaming.load(); ++i) {
            bluez.SetRssi(passing, static_cast<int16_t>(-60 - i % 20));
            bluez.Notify(characteristic, {i});
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto status = child.Wait(20s);
    streaming = false;
    stream.join();
    ASSERT_TRUE(status);
    EXPECT_EQ(ChildProcess::Describe(*status), "exited with 0") << child.Output();
    EXPECT_TRUE(child.WaitForReport("after exit: nothing", 1s)) << child.Output();
    // The sources did act while it was ending.
    EXPECT_EQ(bluez.CountCalls("WriteValue"), 1u);
    EXPECT_EQ(bluez.CountCalls("StopNotify"), 1u);
    EXPECT_EQ(bluez.CountCalls("Disconnect"), 1u);
    EXPECT_FALSE(bluez.Connected(device));
}

}  // namespace
}  // namespace qvtest
