// The Bluetooth LE ports, their search and the stand-alone clients through the exported
// calls, over the BlueZ radio, against printers that are GATT programs on BlueZoo: what a
// user of the library does with printers on a Bluetooth service.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ble_clients/razi_ios_ble_clients.h"
#include "platform/SimulatedRadio.h"
#include "quorvantelmise.h"
#include "support/Bluezoo.h"
#include "support/BluezooFixture.h"
#include "support/BluezPrinter.h"
#include "support/CallbackRecorder.h"
#include "support/PrinterLockFile.h"
#include "support/PrivateBus.h"
#include "support/SimulatedBle.h"
#include "support/SimulatedCreditPrinter.h"
#include "support/SimulatedProtoV2Printer.h"
#include "support/TempDir.h"

namespace qvtest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The service and characteristic the plain profile's printer offers; the host writes its data to
// the one characteristic and reads what the printer notifies on it.
const char* kPlainService = "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2";
const char* kPlainCharacteristic = "BEF8D6C9-9C21-4C9E-B632-BD58C1009F9F";

// Each profile puts a different GATT layout on the adapter: the plain one is built here, the other
// two by their own simulated printers.
enum class Profile { Plain, GroupPackets, Credits };

// One printer on its own BlueZoo adapter, speaking one profile, with what the host wrote to
// it and a way to send it bytes.
class ZooPrinter {
public:
    // The id names the printer's adapter and its address. Id 3 gives adapter "AA:BB:CC:00:00:03"
    // and the address "51:51:51:00:00:03", matching the six bytes given to PrinterAdvert. side_ is
    // declared before groups_ and credits_, so it is built before they are given it, and they are
    // destroyed before it.
    ZooPrinter(const Bluezoo& zoo, Profile profile, int id, const std::string& name)
        : profile_(profile),
          side_(zoo, id, "AA:BB:CC:00:00:" + Hex(id), name, PrinterAdvert({0x51, 0x51, 0x51, 0x00, 0x00, Byte(id)})),
          address_("51:51:51:00:00:" + Hex(id)) {
        switch (profile) {
        case Profile::Plain:
            // One characteristic that takes writes with and without response and notifies, so a
            // single UUID carries both directions.
            side_.addService(kPlainService, {{kPlainCharacteristic, CBCharacteristicPropertyWrite |
                                                                        CBCharacteristicPropertyWriteWithoutResponse |
                                                                        CBCharacteristicPropertyNotify}});
            break;
        case Profile::GroupPackets:
            groups_ = std::make_unique<ProtoV2Printer>(side_);
            break;
        case Profile::Credits:
            credits_ = std::make_unique<CreditPrinter>(side_);
            break;
        }
    }

    bool Start() { return side_.Start(); }
    std::string Error() const { return side_.Error(); }
    const std::string& Address() const { return address_; }
    std::string DevicePath() const { return side_.DevicePath(); }

    // The data bytes the host wrote, in order, whatever the profile's packets.
    Bytes Received() const {
        Bytes all;
        // The credit printer keeps its own record of the data bytes.
        if (profile_ == Profile::Credits) return credits_->Received();
        if (profile_ == Profile::GroupPackets) {
            // The first four bytes of each data packet are dropped; only what follows them counts
            // as data.
            for (const auto& packet : groups_->DataPackets()) all.insert(all.end(), packet.begin() + 4, packet.end());
            return all;
        }
        // Plain: every write the host made, on any characteristic, joined in arrival order.
        for (const auto& write : side_.writes()) all.insert(all.end(), write.bytes.begin(), write.bytes.end());
        return all;
    }

    // Bytes for the host's reads, as the profile sends them.
    bool Send(const Bytes& bytes) {
        // Group packets are framed by the simulated printer; the other two notify raw bytes,
        // credits on FF01 and plain on the same characteristic the host writes to.
        if (profile_ == Profile::GroupPackets) return groups_->SendData(bytes);
        return side_.notify(profile_ == Profile::Credits ? "FF01" : kPlainCharacteristic, bytes);
    }

private:
    static uint8_t Byte(int id) { return static_cast<uint8_t>(id); }
    // Two upper-case hex digits of the low byte: id 10 gives "0A" and id 300 gives "2C". Byte
    // truncates the same way, so the advert and the address strings stay in step.
    static std::string Hex(int id) {
        char text[3];
        std::snprintf(text, sizeof text, "%02X", id & 0xFF);
        return text;
    }

    const Profile profile_;
    // The BlueZoo side: the adapter, its services and the writes it saw.
    BluezPrinter side_;
    const std::string address_;
    std::unique_ptr<ProtoV2Printer> groups_;
    std::unique_ptr<CreditPrinter> credits_;
};

// A receipt and an image: text, a barcode, a QR code and a raster of several kilobytes.
bool PrintJob(void* port) {
    // Each step is joined with &=, so every call still runs after a failure and the result is
    // false if any of them failed.
    bool ok = CP_Pos_ResetPrinter(port);
    ok &= CP_Pos_SetAlignment(port, CP_Pos_Alignment_HCenter);
    ok &= CP_Pos_PrintText(port, "SAMPLE RECEIPT\r\nCoffee 2.50\r\n");
    ok &= CP_Pos_PrintBarcode_Code128Auto(port, "R-20240042");
    ok &= CP_Pos_PrintQRCodeUseEpsonCmd(port, 4, CP_QRCodeECC_M, "https://example.com/receipt/20240042");
    // 384 by 64 pixels, one byte each. Division binds tighter than ^, so x = 383, y = 1 gives
    // 383*255/384 = 254, and 254 ^ 4 = 250. y*4 peaks at 252, so every value fits in a byte.
    constexpr int kWidth = 384, kHeight = 64;
    std::vector<unsigned char> gray(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) gray[y * kWidth + x] = static_cast<unsigned char>((x * 255) / kWidth ^ (y * 4));
    }
    // The stride is kWidth because Gray8 has one byte per pixel and the rows have no padding.
    ok &= CP_Pos_PrintRasterImageFromPixels(port, gray.data(), static_cast<unsigned int>(gray.size()), kWidth, kHeight,
                                            kWidth, CP_ImagePixelsFormat_Gray8, CP_ImageBinarizationMethod_ErrorDiffusion,
                                            CP_ImageCompressionMethod_None);
    ok &= CP_Pos_FeedAndHalfCutPaper(port);
    return ok;
}

// The job's bytes as the memory port keeps them.
Bytes JobOnMemory() {
    // A 1 MiB buffer, far more than this job writes.
    void* memory = CP_Port_OpenMemoryBuffer(1 << 20);
    EXPECT_TRUE(PrintJob(memory));
    const unsigned char* data = CP_Port_GetMemoryBufferDataPointer(memory);
    Bytes bytes(data, data + CP_Port_GetMemoryBufferDataLength(memory));
    CP_Port_Close(memory);
    return bytes;
}

// The library runs in this process, on the test's bus.
class BluezooPortTest : public BluezooFixture<> {
protected:
    // Unlike the link tests, the library here runs in the test's own process and sees the private
    // bus.
    BluezooPortTest() : BluezooFixture(PrivateBus::Library::Reaches) {}

    ZooPrinter& AddPrinter(Profile profile, const std::string& name) {
        // Ids start at 1 and grow with each printer, so printers in one test never share an
        // adapter or an address, up to 255 of them.
        printers_.push_back(std::make_unique<ZooPrinter>(*zoo_, profile, static_cast<int>(printers_.size()) + 1, name));
        ZooPrinter& printer = *printers_.back();
        // EXPECT rather than ASSERT because the function must return the reference; a failed start
        // is recorded and the test goes on.
        EXPECT_TRUE(printer.Start()) << printer.Error();
        return printer;
    }

    std::vector<std::unique_ptr<ZooPrinter>> printers_;
    CallbackRecorder events_;
};

// What a search reports, by address.
struct Finds {
    std::mutex mutex;
    // A set, so a printer reported twice with the same name counts once; the same address under
    // another name counts twice.
    std::set<std::pair<std::string, std::string>> seen;  // (address, name)
    // How many distinct finds end the search early.
    size_t wanted = 0;
    // The flag handed to the search, which reads it while it runs; 1 asks it to stop.
    int cancel = 0;

    static void Found(const char* name, const char* address, const void* context) {
        // The context is the Finds passed to the search, given back as a const pointer.
        auto* self = static_cast<Finds*>(const_cast<void*>(context));
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.emplace(address, name);
        // Written through atomic_ref because the scan reads the flag while this callback runs.
        if (self->seen.size() >= self->wanted) std::atomic_ref<int>(self->cancel).store(1);  // read while the scan runs
    }
};

TEST_F(BluezooPortTest, TheSearchFindsEveryPrinterWithItsAddressAndName) {
    const auto& plain = AddPrinter(Profile::Plain, "P58");
    const auto& groups = AddPrinter(Profile::GroupPackets, "P80 groups");
    const auto& credits = AddPrinter(Profile::Credits, "P80 credits");
    Finds finds;
    finds.wanted = 3;
    // The search has a bound of 10000 and stops early once all three printers have been seen.
    EXPECT_GT(CP_Port_EnumBleDevice(10000, &finds.cancel, &Finds::Found, &finds), 0);
    // Taken as Found takes it, before seen is read.
    std::lock_guard<std::mutex> lock(finds.mutex);
    EXPECT_EQ(finds.seen, (std::set<std::pair<std::string, std::string>>{
                              {plain.Address(), "P58"}, {groups.Address(), "P80 groups"}, {credits.Address(), "P80 credits"}}));
}

TEST_F(BluezooPortTest, EachProfileOpensByAddressPrintsByteExactReadsAndOpensAgain) {
    using Open = void* (*)(const char*, unsigned int);
    struct Row {
        const char* name;
        Profile profile;
        Open open;
    };
    // The last three rows open through the call that picks the profile from the printer's
    // services, once for each profile.
    const Row rows[] = {
        {"plain", Profile::Plain, &CP_Port_OpenBtBle},
        {"group packets", Profile::GroupPackets, &CP_Port_OpenBtBleProtoV2},
        {"credits", Profile::Credits, &CP_Port_OpenBtBleProtoV3},
        {"chosen by services: plain", Profile::Plain, &CP_Port_OpenBtBleProtoVA},
        {"chosen by services: group packets", Profile::GroupPackets, &CP_Port_OpenBtBleProtoVA},
        {"chosen by services: credits", Profile::Credits, &CP_Port_OpenBtBleProtoVA},
    };
    const Bytes job = JobOnMemory();
    // The raster makes the job several kilobytes; this holds it to that size.
    ASSERT_GT(job.size(), 3000u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ZooPrinter& printer = AddPrinter(row.profile, row.name);
        // The same printer is opened twice. Its record keeps growing, so after round r it holds
        // job.size() * (r + 1) bytes, and the newest job must be its tail.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first open" : "opened again");
            void* port = row.open(printer.Address().c_str(), 0);
            ASSERT_NE(port, nullptr);
            ASSERT_TRUE(events_.WaitForHandle(EventKind::Opened, port, 1, 5s));
            EXPECT_TRUE(PrintJob(port));
            const Bytes received = printer.Received();
            ASSERT_EQ(received.size(), job.size() * (round + 1));
            EXPECT_TRUE(std::equal(job.begin(), job.end(), received.end() - static_cast<long>(job.size())));

            // The round is the third byte, so a reply left over from the first round cannot pass
            // in the second.
            const Bytes status{'O', 'K', static_cast<uint8_t>(round)};
            ASSERT_TRUE(printer.Send(status));
            unsigned char buffer[3] = {};
            EXPECT_EQ(CP_Port_Read(port, buffer, 3, 3000), 3);
            EXPECT_EQ(Bytes(buffer, buffer + 3), status);
            // The callback must report the same bytes that the read returned.
            ASSERT_TRUE(events_.WaitForHandle(EventKind::Received, port, 1, 3s));
            EXPECT_EQ(events_.Of(EventKind::Received, port)[0].data, status);

            EXPECT_TRUE(CP_Port_Close(port));
            EXPECT_TRUE(events_.WaitForHandle(EventKind::Closed, port, 1, 5s));
        }
    }
}

TEST_F(BluezooPortTest, EachStandAloneClientPrintsItsJob) {
    auto& basicPrinter = AddPrinter(Profile::Plain, "basic");
    auto& groupsPrinter = AddPrinter(Profile::GroupPackets, "groups");
    auto& creditsPrinter = AddPrinter(Profile::Credits, "credits");
    const Bytes job = JobOnMemory();
    // Generic over the client types: each one scans with no callbacks, opens by address, writes,
    // reads, then closes.
    auto run = [&](auto& client, ZooPrinter& printer) {
        ASSERT_TRUE(client.scan(nullptr, nullptr, nullptr));
        ASSERT_TRUE(client.OpenAddress(printer.Address().c_str()));
        // A copy is written, so job stays unchanged for the comparison.
        Bytes copy = job;
        EXPECT_EQ(client.Write(copy.data(), static_cast<int>(copy.size()), 20000), static_cast<int>(copy.size()));
        EXPECT_EQ(printer.Received(), job);
        ASSERT_TRUE(printer.Send({'h', 'i'}));
        unsigned char buffer[2] = {};
        EXPECT_EQ(client.Read(buffer, 2, 3000), 2);
        EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{'h', 'i'}));
        client.Close();
        EXPECT_FALSE(client.IsOpened());
    };
    {
        SCOPED_TRACE("indexed packets");
        razi_ios_ble_basic client;
        run(client, basicPrinter);
    }
    {
        SCOPED_TRACE("group packets");
        razi_ios_ble_rwprotov2 client;
        run(client, groupsPrinter);
    }
    {
        SCOPED_TRACE("credits");
        razi_ios_ble_rwprotov3 client;
        run(client, creditsPrinter);
    }
}

// A file this test makes outside its own directories, removed by its exact name however the
// test ends.
struct RemovedAtEnd {
    // An empty path removes nothing.
    std::string path;
    ~RemovedAtEnd() {
        if (!path.empty()) unlink(path.c_str());
    }
};

TEST_F(BluezooPortTest, TheExampleProgramPrintsItsReceiptToABluetoothPrinter) {
    // The shipped library, as a user's program loads it, on the bus this test started.
    const auto& printer = AddPrinter(Profile::Plain, "example");
    // Not a child of the test, it locks the printer in the machine's lock directory, under a
    // name that only this test's bus gives (the bus's id, BlueZ's address of the device).
    const std::string device = printer.DevicePath();
    // The lock's name comes from this bus's address and the last element of the device's object
    // path.
    const std::string key = PrinterLockKey(bus_.Address(), device.substr(device.rfind('/') + 1));
    ASSERT_FALSE(key.empty());
    // Made before the program runs, so the lock file is removed even when an ASSERT below ends the
    // test early.
    const RemovedAtEnd machineLock{"/run/lock/" + key};
    TempDir dir;
    const std::string program = std::string(QV_BINARY_DIR) + "/print_receipt";
    // The first run writes the receipt to a file; that file gives the bytes the Bluetooth run must
    // send.
    ASSERT_EQ(std::system((program + " " + dir.File("receipt.bin") + " > /dev/null").c_str()), 0);
    const std::string sent = dir.File("ble.log");
    // The Bluetooth run's output and errors go to a log, shown if it fails.
    const int status = std::system((program + " ble " + printer.Address() + " > " + sent + " 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir.ReadFile("ble.log");
    const std::string expected = dir.ReadFile("receipt.bin");
    // The plain printer's writes, joined in order, must equal the receipt file byte for byte.
    EXPECT_EQ(printer.Received(), Bytes(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace qvtest
