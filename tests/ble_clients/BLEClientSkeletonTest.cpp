// The connection skeleton the stand-alone clients share, driven through the indexed-packet
// client: scanning and the scan list, opening by address and by peripheral, the failures of
// an open, link loss, reading against a deadline, and closing.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <thread>

#include "BleClientFixture.h"
#include "ble_clients/BLEPrinting.h"
#include "ble_clients/BLERWProtoV2.h"
#include "ble_clients/BLERWProtoV3.h"

namespace {

using namespace std::chrono_literals;
using qvtest::DiscoveryRecord;

// The value the full discovery callback gave for the device of that name, null when none.
const void* ValueOf(DiscoveryRecord& record, const std::string& name) {
    // Looks for the first full entry whose text begins with that name; rfind at position 0 works
    // as a prefix test. The value returned is the peripherals entry at the same index.
    std::lock_guard<std::mutex> lock(record.mutex);
    for (size_t i = 0; i < record.calls.size(); ++i) {
        if (record.calls[i].rfind("full " + name + " ", 0) == 0) return record.peripherals.at(i);
    }
    return nullptr;
}

// Each stand-alone client with the profile of its printers, for what their skeleton shares.
struct ClientKind {
    const char* name;
    // Creates a fresh client of this kind.
    std::function<std::shared_ptr<BLEClientBase>()> create;
    std::string service;
    // Characteristics passed to AddPrinter so the printer offers the kind's profile.
    std::vector<SimulatedCharacteristic> characteristics;
    // What a printer of the kind does besides its profile.
    std::function<void(SimulatedPrinter&)> prepare = [](SimulatedPrinter&) {};
};

// A credit printer that announces its MTU and a credit as soon as it is subscribed, so that
// an open need not wait out its limit.
void AnnounceCredits(SimulatedPrinter& printer) {
    // The handler holds a reference, so the printer must outlive its subscription. It answers only
    // the flow-control characteristic.
    printer.setSubscribeHandler([&printer](const std::string& characteristic) {
        if (characteristic != BLERWProtoV3::flowcontrol_characteristic_uuid) return;
        printer.notify(characteristic, {0x02, 64, 0x00});
        printer.notify(characteristic, {0x01, 1});
    });
}

const std::vector<ClientKind>& ClientKinds() {
    // Built once on first use and shared by every test that loops over the kinds.
    static const std::vector<ClientKind> kinds = {
        {"indexed-packet", [] { return BLEPrinting::Create(); }, BLEPrinting::kServiceUUID,
         {{BLEPrinting::kCharacteristicUUID, qvtest::kWriteBoth | CBCharacteristicPropertyNotify}}},
        {"group-packet", [] { return BLERWProtoV2::Create(); }, BLERWProtoV2::kServiceUUID,
         {{BLERWProtoV2::kNotifyUUID, CBCharacteristicPropertyNotify}, {BLERWProtoV2::kWriteUUID, qvtest::kWriteBoth}}},
        {"credit", [] { return BLERWProtoV3::Create(); }, BLERWProtoV3::service_uuid,
         {{BLERWProtoV3::read_characteristic_uuid, CBCharacteristicPropertyNotify},
          {BLERWProtoV3::write_characteristic_uuid, qvtest::kWriteBoth},
          {BLERWProtoV3::flowcontrol_characteristic_uuid, CBCharacteristicPropertyNotify}},
         AnnounceCredits},
    };
    return kinds;
}

// A subscriber's private data, and callbacks that each expect their own subscriber's.
struct Subscriber {
    explicit Subscriber(int t) : tag(t) {}
    // The tag that a callback instantiation expects. Check compares it with its own template
    // argument.
    const int tag;
    std::function<void()> onSimple;
    std::atomic<int> calls{0};

    // Counts callbacks that received another subscriber's pointer. The test resets it before
    // subscribing.
    static std::atomic<int> foreign;
    template <int Tag>
    static void Simple(const char*, const char*, const void* priv) {
        auto* self = Check<Tag>(priv);
        if (self && self->onSimple) self->onSimple();
    }
    template <int Tag>
    static void Full(const void*, const char*, const char*, int, const void* priv) {
        Check<Tag>(priv);
    }
    template <int Tag>
    static Subscriber* Check(const void* priv) {
        auto* self = static_cast<Subscriber*>(const_cast<void*>(priv));
        // A mismatch returns null, so Simple skips onSimple and the call is counted for neither
        // subscriber.
        if (self->tag != Tag) {
            ++foreign;
            return nullptr;
        }
        ++self->calls;
        return self;
    }
};
std::atomic<int> Subscriber::foreign{0};

class BLEClientSkeletonTest : public qvtest::BleClientTest {
protected:
    std::shared_ptr<SimulatedPrinter> AddBasicPrinter(std::vector<uint8_t> address = {0x01, 0x02, 0x03, 0x0A, 0x0B, 0xFF},
                                                      const char* name = "P58") {
        return AddPrinter(BLEPrinting::kServiceUUID,
                          {{BLEPrinting::kCharacteristicUUID, qvtest::kWriteBoth | CBCharacteristicPropertyNotify}},
                          std::move(address), name);
    }
    // A client shared by the tests below; some tests create their own to start without its state.
    std::shared_ptr<BLEPrinting> client = BLEPrinting::Create();
};

TEST_F(BLEClientSkeletonTest, ScanListsAddressedPrintersAndCallsBothCallbacksInOrder) {
    AddBasicPrinter();
    // No address and no name. The full callback still sees this printer, as null null, but the
    // simple callback does not.
    AddBasicPrinter({}, nullptr);                                           // no manufacturer data
    AddPrinter("FFFF", {}, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01}, "Other");  // another profile: not reported
    DiscoveryRecord record;
    ASSERT_TRUE(client->scanPeripheral(&DiscoveryRecord::Full, &DiscoveryRecord::Simple, &record));
    client->queue()->waitIdle();
    auto calls = record.Calls();
    // Sorted because the order between printers is not fixed. The order within one report is
    // checked below on an unsorted copy.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"full P58 01:02:03:0A:0B:FF -60", "full null null -60",
                                               "simple P58 01:02:03:0A:0B:FF"}));
    EXPECT_TRUE(Logged("Start Scan"));
    EXPECT_TRUE(Logged("Added PeripheralInfo P58 01:02:03:0A:0B:FF"));
    // The scan list matches address text exactly.
    EXPECT_TRUE(client->FindPeripheralBy("01:02:03:0A:0B:FF"));
    EXPECT_FALSE(client->FindPeripheralBy("01:02:03:0a:0b:ff"));  // exact comparison
    // The simple callback precedes the full one of the same report.
    auto ordered = record.Calls();
    auto simple = std::find(ordered.begin(), ordered.end(), "simple P58 01:02:03:0A:0B:FF");
    auto full = std::find(ordered.begin(), ordered.end(), "full P58 01:02:03:0A:0B:FF -60");
    EXPECT_LT(simple - ordered.begin(), full - ordered.begin());
    client->stopScan();
    EXPECT_TRUE(Logged("Stop Scan"));
}

TEST_F(BLEClientSkeletonTest, AReportEndsWithTheSubscriberItBeganWith) {
    AddBasicPrinter();
    Subscriber first(1), second(2);
    // The application subscribes anew, from its own thread, while a report is being delivered.
    first.onSimple = [&] {
        // The new subscription is made, and its thread joined, while the first subscriber's simple
        // callback runs. The full callback of that same report must still get the first
        // subscriber's data.
        std::thread([&] { client->scanPeripheral(&Subscriber::Full<2>, nullptr, &second); }).join();
    };
    Subscriber::foreign = 0;
    ASSERT_TRUE(client->scanPeripheral(&Subscriber::Full<1>, &Subscriber::Simple<1>, &first));
    client->queue()->waitIdle();
    EXPECT_EQ(Subscriber::foreign.load(), 0);  // no callback saw another subscriber's data
    EXPECT_EQ(first.calls.load(), 2);           // simple, then full, both of the first
}

TEST_F(BLEClientSkeletonTest, ScanFailsWhenTheRadioStaysOff) {
    radio.SetPower(CBManagerStatePoweredOff);
    // With the radio off the scan fails, and Open with no peripheral logs peripheral null.
    EXPECT_FALSE(client->scanPeripheral(nullptr, nullptr, nullptr));
    EXPECT_FALSE(client->Open(nullptr));
    EXPECT_TRUE(Logged("peripheral null"));
}

TEST_F(BLEClientSkeletonTest, OpenByAddressScansConnectsReadsAndCloses) {
    auto printer = AddBasicPrinter();
    printer->setMaximumWriteLength(CBCharacteristicWriteWithoutResponse, 18);
    ASSERT_TRUE(client->OpenAddress("01:02:03:0A:0B:FF"));
    EXPECT_TRUE(client->IsOpened());
    EXPECT_TRUE(printer->isNotifying(BLEPrinting::kCharacteristicUUID));
    EXPECT_EQ(client->PACKET_SIZE(), 18);  // lowered to the printer's limit at open
    EXPECT_TRUE(Logged("Stop Scan"));
    EXPECT_TRUE(Logged("maximumWriteValueLength Without Response:18"));

    unsigned char buffer[8] = {};
    EXPECT_EQ(client->Read(buffer, 0, 4, 20), 0);  // nothing came: the deadline ends it
    ASSERT_TRUE(printer->notify(BLEPrinting::kCharacteristicUUID, {1, 2, 3}));
    // Offset 1 and count 3 place the notified bytes after the untouched first byte, giving 0, 1,
    // 2, 3.
    EXPECT_EQ(client->Read(buffer, 1, 3, 2000), 3);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 4), (std::vector<unsigned char>{0, 1, 2, 3}));
    // A count of zero returns 0.
    EXPECT_EQ(client->Read(buffer, 0, 0, 2000), 0);

    client->Close();
    EXPECT_FALSE(client->IsOpened());
    EXPECT_FALSE(printer->isConnected());
    // Reading a closed client gives -1.
    EXPECT_EQ(client->Read(buffer, 0, 1, 10), -1);
    client->Close();  // nothing open: nothing happens
}

TEST_F(BLEClientSkeletonTest, UnknownAddressGivesUpAndLeavesTheScanRunning) {
    AddBasicPrinter();
    // Lower-case text matches no listed address, so the open gives up. No Stop Scan line appears,
    // because the scan it started is left running.
    EXPECT_FALSE(client->OpenAddress("01:02:03:0a:0b:ff"));
    EXPECT_TRUE(Logged("No peripheral 01:02:03:0a:0b:ff"));
    EXPECT_EQ(log.Count("Stop Scan"), 0u);
}

TEST_F(BLEClientSkeletonTest, OpenRefusesABusyPeripheralAndARadioThatIsOff) {
    auto printer = AddBasicPrinter();
    DiscoveryRecord record;
    ASSERT_TRUE(client->scanPeripheral(&DiscoveryRecord::Full, nullptr, &record));
    client->queue()->waitIdle();
    auto peripheral = client->FindPeripheralBy("01:02:03:0A:0B:FF");
    ASSERT_TRUE(peripheral);
    // The value the full callback received maps back to the same peripheral; a pointer to anything
    // else maps to nothing.
    EXPECT_EQ(client->FindReportedPeripheral(record.peripherals.at(0)), peripheral);
    EXPECT_FALSE(client->FindReportedPeripheral(&record));  // not a peripheral of this client
    ASSERT_TRUE(client->Open(peripheral));
    EXPECT_FALSE(client->Open(peripheral));  // connected already
    EXPECT_TRUE(Logged("Open failed. P58 state 2."));
    client->Close();

    // With the radio off, opening the now closed peripheral fails and logs the power hint.
    radio.SetPower(CBManagerStatePoweredOff);
    EXPECT_FALSE(client->Open(peripheral));
    EXPECT_TRUE(Logged("Maybe Not PoweredOn"));
}

TEST_F(BLEClientSkeletonTest, RefusedConnectionsAreRetriedUntilTheOpenLimit) {
    // 100 ms is the limit for the whole open. Refused connects are retried within it, so the
    // printer sees more than one.
    timing.Set([](BleClientTiming& t) { t.openMs = 100; });
    auto printer = AddBasicPrinter();
    printer->setConnectAnswer(SimulatedPrinter::ConnectAnswer::Fail);
    EXPECT_FALSE(client->OpenAddress("01:02:03:0A:0B:FF"));
    EXPECT_GT(printer->connectCount(), 1);
    EXPECT_TRUE(Logged("Failed to connect P58"));
    EXPECT_FALSE(client->IsOpened());
}

TEST_F(BLEClientSkeletonTest, ProfileFailuresEndTheAttemptAndCancelTheLink) {
    struct Case {
        const char* name;
        std::function<void(SimulatedPrinter&)> setup;
        std::string service;
        const char* logLine;
    };
    const Case cases[] = {
        {"notifications refused", [](SimulatedPrinter& p) { p.setNotifyFails(true); }, BLEPrinting::kServiceUUID,
         "Error changing notification state"},
        {"other characteristic", [](SimulatedPrinter&) {}, "", nullptr},
    };
    // Short limits keep each failing open brief.
    timing.Set([](BleClientTiming& t) {
        t.openMs = 60;
        t.connectAttemptMs = 40;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto printer = c.service.empty()
                           ? AddPrinter(BLEPrinting::kServiceUUID, {{"2AF0", CBCharacteristicPropertyNotify}},
                                        {0x01, 0x02, 0x03, 0x04, 0x05, 0x06})
                           : AddBasicPrinter({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
        c.setup(*printer);
        // A new client per case, so no state from the previous case carries over.
        auto fresh = BLEPrinting::Create();
        EXPECT_FALSE(fresh->OpenAddress("01:02:03:04:05:06"));
        EXPECT_FALSE(printer->isConnected());
        if (c.logLine) {
            EXPECT_TRUE(Logged(c.logLine));
        }
        // Removed so the next case can reuse the same address.
        SimulatedRadio::Instance().removePrinter(printer);
    }
}

TEST_F(BLEClientSkeletonTest, LinkLossKeepsTheOpenFlagUntilClose) {
    auto printer = AddBasicPrinter();
    ASSERT_TRUE(client->OpenAddress("01:02:03:0A:0B:FF"));
    printer->disconnect();
    client->queue()->waitIdle();
    // The open flag outlasts the link: reads and writes fail with -1 until Close clears it.
    EXPECT_TRUE(client->IsOpened());
    unsigned char byte = 0;
    EXPECT_EQ(client->Read(&byte, 0, 1, 100), -1);
    EXPECT_EQ(client->Write(&byte, 0, 1), -1);
    EXPECT_TRUE(Logged("Peripheral disconnected"));
    client->Close();
    EXPECT_FALSE(client->IsOpened());
    // The peripheral is disconnected again, so it may be reopened.
    EXPECT_TRUE(client->OpenAddress("01:02:03:0A:0B:FF"));
    client->Close();
}

TEST_F(BLEClientSkeletonTest, OpenAfterALostLinkStartsAfresh) {
    for (const auto& kind : ClientKinds()) {
        // Each client kind, with the printer either refusing or ignoring connects after a lost
        // link.
        for (auto answer : {SimulatedPrinter::ConnectAnswer::Fail, SimulatedPrinter::ConnectAnswer::Ignore}) {
            SCOPED_TRACE(std::string(kind.name) + (answer == SimulatedPrinter::ConnectAnswer::Fail ? ", refused"
                                                                                                 : ", no answer"));
            auto printer = AddPrinter(kind.service, kind.characteristics, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
            kind.prepare(*printer);
            auto lost = kind.create();
            ASSERT_TRUE(lost->OpenAddress("01:02:03:04:05:06"));
            printer->disconnect();
            lost->queue()->waitIdle();
            printer->setConnectAnswer(answer);
            // Short limits so the failing reopen ends quickly. The fast timing is restored before
            // the reopen that must succeed.
            timing.Set([](BleClientTiming& t) {
                t.openMs = 60;
                t.connectAttemptMs = 20;
            });
            EXPECT_FALSE(lost->OpenAddress("01:02:03:04:05:06"));  // no Close since the loss
            EXPECT_FALSE(lost->IsOpened());
            timing.Set([](BleClientTiming& t) { t = qvtest::ScopedBleClientTiming::Fast(); });
            printer->setConnectAnswer(SimulatedPrinter::ConnectAnswer::Accept);
            EXPECT_TRUE(lost->OpenAddress("01:02:03:04:05:06"));
            lost->Close();
            EXPECT_FALSE(printer->isConnected());
            SimulatedRadio::Instance().removePrinter(printer);
        }
    }
}

TEST_F(BLEClientSkeletonTest, OpenAfterALostLinkReadsOnlyTheNewConnectionsBytes) {
    auto printer = AddBasicPrinter();
    ASSERT_TRUE(client->OpenAddress("01:02:03:0A:0B:FF"));
    ASSERT_TRUE(printer->notify(BLEPrinting::kCharacteristicUUID, {0x41, 0x42}));
    client->queue()->waitIdle();
    printer->disconnect();
    client->queue()->waitIdle();

    // An open that makes no attempt at all does not report the lost one as open.
    timing.Set([](BleClientTiming& t) { t.openMs = 0; });
    // With openMs at 0 no connect is tried, and the client must not report the old connection as
    // open.
    EXPECT_FALSE(client->OpenAddress("01:02:03:0A:0B:FF"));
    EXPECT_FALSE(client->IsOpened());

    timing.Set([](BleClientTiming& t) { t = qvtest::ScopedBleClientTiming::Fast(); });
    ASSERT_TRUE(client->OpenAddress("01:02:03:0A:0B:FF"));
    // 0x41 and 0x42 arrived on the lost connection, so the next read must return only 0x43.
    ASSERT_TRUE(printer->notify(BLEPrinting::kCharacteristicUUID, {0x43}));
    unsigned char byte = 0;
    EXPECT_EQ(client->Read(&byte, 0, 1, 1000), 1);
    EXPECT_EQ(byte, 0x43) << "the first byte is this connection's";
    client->Close();
}

TEST_F(BLEClientSkeletonTest, ASecondOpenWhileAPrinterIsOpenIsRefused) {
    for (const auto& kind : ClientKinds()) {
        SCOPED_TRACE(kind.name);
        // Two printers of the same kind at different addresses; only First gets opened.
        auto first = AddPrinter(kind.service, kind.characteristics, {0x0A, 0, 0, 0, 0, 0x01}, "First");
        auto second = AddPrinter(kind.service, kind.characteristics, {0x0A, 0, 0, 0, 0, 0x02}, "Second");
        kind.prepare(*first);
        kind.prepare(*second);
        auto opener = kind.create();
        ASSERT_TRUE(opener->OpenAddress("0A:00:00:00:00:01"));
        // Refused while First is open, without connecting Second. An unknown address is refused
        // before the search that would log No peripheral.
        EXPECT_FALSE(opener->OpenAddress("0A:00:00:00:00:02"));
        EXPECT_TRUE(Logged("Open failed. First is open."));
        EXPECT_EQ(second->connectCount(), 0);
        EXPECT_FALSE(opener->OpenAddress("0A:00:00:00:00:03"));  // refused before any search
        EXPECT_FALSE(Logged("No peripheral"));
        EXPECT_TRUE(opener->IsOpened());
        opener->Close();
        EXPECT_FALSE(first->isConnected());
        ASSERT_TRUE(opener->OpenAddress("0A:00:00:00:00:02"));  // once closed, another may open
        opener->Close();
        EXPECT_FALSE(second->isConnected());
        SimulatedRadio::Instance().removePrinter(first);
        SimulatedRadio::Instance().removePrinter(second);
    }
}

TEST_F(BLEClientSkeletonTest, AnOpenOfAPrinterTheRadioForgotFailsAtOnce) {
    struct Case {
        const char* name;
        std::function<bool(BLEPrinting&, const void*, const std::shared_ptr<CBPeripheral>&)> open;
        const char* logLine;
    };
    // Three ways to open a printer the client listed but the radio no longer has. Each must fail
    // at once with its own log line.
    const Case cases[] = {
        {"its discovery value", [](BLEPrinting& c, const void* v, const auto&) { return c.OpenReported(v); },
         "peripheral null"},
        {"its peripheral", [](BLEPrinting& c, const void*, const auto& p) { return c.Open(p); },
         "Open failed. P58 is gone."},
        {"its listed address",
         [](BLEPrinting& c, const void*, const auto&) { return c.OpenAddress("01:02:03:0A:0B:FF"); },
         "Open failed. P58 is gone."},
    };
    // Long enough that an open waiting for the device to come back stands out.
    timing.Set([](BleClientTiming& t) {
        t.openMs = 3000;
        t.connectAttemptMs = 3000;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto printer = AddBasicPrinter();
        auto forgetful = BLEPrinting::Create();
        DiscoveryRecord record;
        ASSERT_TRUE(forgetful->scanPeripheral(&DiscoveryRecord::Full, nullptr, &record));
        forgetful->queue()->waitIdle();
        const void* value = ValueOf(record, "P58");
        auto peripheral = forgetful->FindPeripheralBy("01:02:03:0A:0B:FF");  // the scan list still holds it
        ASSERT_TRUE(peripheral);
        ASSERT_EQ(forgetful->FindReportedPeripheral(value), peripheral);
        // After removal the reported value no longer resolves, even though the scan-list entry
        // remains.
        SimulatedRadio::Instance().removePrinter(printer);
        EXPECT_FALSE(forgetful->FindReportedPeripheral(value));

        // Counts taken before the open: exactly one new failure line and no new Connecting line
        // are expected.
        const size_t lines = log.Count(c.logLine);
        const size_t connecting = log.Count("Connecting");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.open(*forgetful, value, peripheral));
        // Well under the 3000 ms limits, showing the open did not wait for the printer to return.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
        EXPECT_EQ(log.Count(c.logLine), lines + 1);
        EXPECT_EQ(log.Count("Connecting"), connecting);
        EXPECT_FALSE(forgetful->IsOpened());
    }
}

TEST_F(BLEClientSkeletonTest, OfOverlappingOpensOnOneClientOnlyTheFirstProceeds) {
    timing.Set([](BleClientTiming& t) {
        t.openMs = 10000;  // the test lets the first open end
        t.connectAttemptMs = 50;
    });
    auto first = AddBasicPrinter({0x0A, 0, 0, 0, 0, 0x01}, "First");
    auto second = AddBasicPrinter({0x0A, 0, 0, 0, 0, 0x02}, "Second");
    // First ignores the connect, so the first open stays in progress until the test accepts below.
    first->setConnectAnswer(SimulatedPrinter::ConnectAnswer::Ignore);
    DiscoveryRecord record;
    ASSERT_TRUE(client->scanPeripheral(&DiscoveryRecord::Full, nullptr, &record));
    client->queue()->waitIdle();
    const void* firstValue = ValueOf(record, "First");
    const void* secondValue = ValueOf(record, "Second");
    auto firstPeripheral = client->FindReportedPeripheral(firstValue);
    ASSERT_TRUE(firstPeripheral);

    bool firstOpened = false;
    // Opens First on another thread. Waiting for its Connecting line makes sure it is in progress
    // before the second open.
    std::thread opening([&] { firstOpened = client->OpenReported(firstValue); });
    ASSERT_TRUE(log.WaitFor("Connecting First", 1));
    // A second open, by reported value or by address, is refused with the in-progress message and
    // never connects Second.
    EXPECT_FALSE(client->OpenReported(secondValue));
    EXPECT_EQ(log.Count("Open failed. First is being opened."), 1u);
    EXPECT_FALSE(client->OpenAddress("0A:00:00:00:00:03"));  // refused before any search
    EXPECT_EQ(log.Count("Open failed. First is being opened."), 2u);
    EXPECT_FALSE(Logged("No peripheral"));
    EXPECT_EQ(second->connectCount(), 0);

    // Devices heard meanwhile crowd out neither the printer being opened nor, through the
    // refused open's end, its pin.
    EXPECT_TRUE(client->private_scan());
    // kBound plus 10 distinct passers at addresses 0B:00:00:00:hh:ll, more than the scan list can
    // hold.
    for (int i = 0; i < int(SeenPeripherals::kBound) + 10; ++i) {
        AddBasicPrinter({0x0B, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)}, "Passer")->advertise();
    }
    client->queue()->waitIdle();
    client->stopScan();
    // The list stays within its bound, yet First, which is being opened, is still found by its
    // value.
    EXPECT_LE(client->FootprintForTesting().devices, SeenPeripherals::kBound);
    EXPECT_EQ(client->FindReportedPeripheral(firstValue), firstPeripheral) << "dropped while opening";

    // Accepting now lets the first open finish, and it must own the client's open peripheral.
    first->setConnectAnswer(SimulatedPrinter::ConnectAnswer::Accept);
    opening.join();
    EXPECT_TRUE(firstOpened);
    EXPECT_EQ(client->openPeripheral(), firstPeripheral);
    EXPECT_FALSE(second->isConnected());
    client->Close();
    EXPECT_FALSE(first->isConnected());
}

TEST_F(BLEClientSkeletonTest, TwoOpensAtOnceOpenOnePrinterAndLeaveNoOtherLink) {
    auto first = AddBasicPrinter({0x0A, 0, 0, 0, 0, 0x01}, "First");
    auto second = AddBasicPrinter({0x0A, 0, 0, 0, 0, 0x02}, "Second");
    DiscoveryRecord record;
    ASSERT_TRUE(client->scanPeripheral(&DiscoveryRecord::Full, nullptr, &record));
    client->queue()->waitIdle();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The latch releases both threads together so their opens overlap. In each of five rounds
        // exactly one open must succeed and exactly one printer be connected.
        std::latch go(2);
        std::atomic<int> opened{0};
        auto open = [&](const char* address) {
            go.arrive_and_wait();
            if (client->OpenAddress(address)) ++opened;
        };
        std::thread a(open, "0A:00:00:00:00:01");
        std::thread b(open, "0A:00:00:00:00:02");
        a.join();
        b.join();
        EXPECT_EQ(opened.load(), 1);
        EXPECT_TRUE(client->IsOpened());
        EXPECT_NE(first->isConnected(), second->isConnected());
        // Close must leave neither printer connected, including the one whose open lost.
        client->Close();
        EXPECT_FALSE(first->isConnected());
        EXPECT_FALSE(second->isConnected());
    }
}

TEST_F(BLEClientSkeletonTest, RadioTurnedOffDuringAReadEndsIt) {
    auto printer = AddBasicPrinter();
    ASSERT_TRUE(client->OpenAddress("01:02:03:0A:0B:FF"));
    std::thread off([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Turns the radio off 20 ms into a read that would otherwise wait 5000, so the read ends
        // with -1.
        radio.SetPower(CBManagerStatePoweredOff);
    });
    unsigned char byte = 0;
    EXPECT_EQ(client->Read(&byte, 0, 1, 5000), -1);
    off.join();
    client->Close();
    EXPECT_FALSE(client->IsOpened());
}

TEST_F(BLEClientSkeletonTest, WriteWithResponseReportsErrorsAndMissingAnswers) {
    auto printer = AddBasicPrinter();
    ASSERT_TRUE(client->OpenAddress("01:02:03:0A:0B:FF"));
    const unsigned char data[3] = {1, 2, 3};
    // Offset 1 and count 2 send bytes 2 and 3, as the first recorded write shows. A write answered
    // normally returns its count.
    EXPECT_EQ(client->writePackWithResponse(data, 1, 2, 1000), 2);
    printer->setWriteHandler([](const SimulatedWrite&) { return SimulatedPrinter::WriteAnswer::Error; });
    // An error answer returns 0 and is logged. No answer at all returns 0 once the timeout of 20
    // passes.
    EXPECT_EQ(client->writePackWithResponse(data, 0, 3, 1000), 0);
    EXPECT_TRUE(Logged("Error writing characteristic value"));
    printer->setWriteHandler([](const SimulatedWrite&) { return SimulatedPrinter::WriteAnswer::None; });
    EXPECT_EQ(client->writePackWithResponse(data, 0, 3, 20), 0);
    // Without response: no callback comes, so the write counts as done after its pause.
    EXPECT_EQ(client->writePackWithoutResponse(data, 0, 3), 3);
    auto writes = printer->writes();
    // Four writes: three with response, whatever their answers, and one without.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].bytes, (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(writes[3].type, CBCharacteristicWriteWithoutResponse);
    client->Close();
}

}  // namespace

namespace {

// Whether SIGTERM was open and SIGUSR2 blocked in each discovery callback.
struct MaskSeen {
    std::mutex mutex;
    std::vector<std::pair<bool, bool>> termOpenUsr2Blocked;
    static void Record(const void* priv) {
        auto* self = static_cast<MaskSeen*>(const_cast<void*>(priv));
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        std::lock_guard<std::mutex> lock(self->mutex);
        // sigismember gives 1 for a member and 0 otherwise, so each pair records whether SIGTERM
        // was open and SIGUSR2 blocked.
        self->termOpenUsr2Blocked.emplace_back(sigismember(&mask, SIGTERM) == 0, sigismember(&mask, SIGUSR2) == 1);
    }
    static void Simple(const char*, const char*, const void* priv) { Record(priv); }
    static void Full(const void*, const char*, const char*, int, const void* priv) { Record(priv); }
};

}  // namespace

TEST_F(BLEClientSkeletonTest, DiscoveryCallbacksRunWithTheMaskOfTheThreadThatMadeTheClient) {
    AddBasicPrinter();
    std::shared_ptr<BLEPrinting> own;
    {
        sigset_t saved, mask;
        // The thread's mask changes only around Create and is restored right after. During that
        // window SIGTERM is open and SIGUSR2 blocked.
        pthread_sigmask(SIG_SETMASK, nullptr, &saved);
        mask = saved;
        sigdelset(&mask, SIGTERM);
        sigaddset(&mask, SIGUSR2);
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        own = BLEPrinting::Create();
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    MaskSeen seen;
    ASSERT_TRUE(own->scanPeripheral(&MaskSeen::Full, &MaskSeen::Simple, &seen));
    // Waiting, stopping and waiting again makes sure every callback has run before the lock is
    // taken.
    own->queue()->waitIdle();
    own->stopScan();
    own->queue()->waitIdle();
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_FALSE(seen.termOpenUsr2Blocked.empty());
    // Both flags must hold in every callback, even though the test thread's own mask was restored
    // before scanning.
    for (const auto& [termOpen, usr2Blocked] : seen.termOpenUsr2Blocked) {
        EXPECT_TRUE(termOpen);
        EXPECT_TRUE(usr2Blocked);
    }
}
