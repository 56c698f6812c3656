// Links that a program leaves behind, on BlueZoo, through the exported calls: programs (the
// test program run again as a child) that end with a port open, that end at once after a
// close, or that are killed; then what BlueZ shows of the link and whether the printer can be
// opened again.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SimulatedRadio.h"
#include "quorvantelmise.h"
#include "support/BluezCentral.h"
#include "support/BluezPrinter.h"
#include "support/Bluezoo.h"
#include "support/BluezooFixture.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/ScopedBleTiming.h"
#include "support/SimulatedBle.h"
#include "support/SimulatedCreditPrinter.h"

namespace qvtest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Open = void* (*)(const char*, unsigned int);

constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kPlainService = "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2";
constexpr const char* kPlainCharacteristic = "BEF8D6C9-9C21-4C9E-B632-BD58C1009F9F";
// What a child is told: the printer's address and the profile's open call.
constexpr const char* kAddressVariable = "QV_TEST_PRINTER_ADDRESS";
constexpr const char* kProfileVariable = "QV_TEST_PRINTER_PROFILE";
// A child's open and print, at the library's own timing; far more than they take.
constexpr auto kChildBound = 30s;
// For BlueZoo to show what a program's end did to the link.
constexpr auto kLinkBound = 3s;

enum class Profile { Plain, Credits };

Open OpenCall(Profile profile) { return profile == Profile::Credits ? &CP_Port_OpenBtBleProtoV3 : &CP_Port_OpenBtBle; }

const char* Name(Profile profile) { return profile == Profile::Credits ? "credits" : "plain"; }

void PrintTo(Profile profile, std::ostream* out) { *out << Name(profile); }

// A few lines of a receipt.
bool PrintLines(void* port) {
    bool ok = true;
    for (const char* line : {"LINK TEST\r\n", "Coffee 2.50\r\n", "Total 2.50\r\n"}) {
        ok &= CP_Pos_PrintText(port, line) > 0;
    }
    return ok;
}

Bytes LinesOnMemory() {
    void* memory = CP_Port_OpenMemoryBuffer(4096);
    EXPECT_TRUE(PrintLines(memory));
    const unsigned char* data = CP_Port_GetMemoryBufferDataPointer(memory);
    Bytes bytes(data, data + CP_Port_GetMemoryBufferDataLength(memory));
    CP_Port_Close(memory);
    return bytes;
}

// ---- The children's roles: a program that uses the printer, then ends one way or another.

void* OpenFromEnvironment() {
    EXPECT_TRUE(UseTestBluez());
    const char* address = std::getenv(kAddressVariable);
    const char* profile = std::getenv(kProfileVariable);
    if (!address || !profile) {
        ADD_FAILURE() << "no printer given";
        return nullptr;
    }
    return OpenCall(std::string(profile) == Name(Profile::Credits) ? Profile::Credits : Profile::Plain)(address, 0);
}

QV_CHILD_ROLE(PrintThenExitWithThePortOpen) {
    void* port = OpenFromEnvironment();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(PrintLines(port));
    std::exit(0);
}

// On one processor a close's return races the library's other threads as on a busy machine,
// whatever this one has: what the close leaves to them is lost at _exit.
void KeepToOneProcessor() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // and every thread made from now on
}

QV_CHILD_ROLE(PrintCloseThenEndAtOnce) {
    ASSERT_NO_FATAL_FAILURE(KeepToOneProcessor());  // before the library starts its threads
    void* port = OpenFromEnvironment();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(PrintLines(port));
    ASSERT_TRUE(CP_Port_Close(port));
    _exit(0);
}

QV_CHILD_ROLE(OpenThenWait) {
    void* port = OpenFromEnvironment();
    ASSERT_NE(port, nullptr);
    ChildProcess::Report("opened");
    for (;;) pause();  // until the parent kills it
}

// A printer on a link left up does not advertise: it is found at once or not at all, so the
// search is bounded and a failure does not wait out the shipped 20 s.
constexpr int kReopenLookupMs = 3000;

QV_CHILD_ROLE(ReopenPrintAndRead) {
    ScopedBleTiming timing;
    timing.Set([](BleTiming& t) {
        t = BleTiming{};
        t.addressLookupMs = kReopenLookupMs;
    });
    void* port = OpenFromEnvironment();
    ASSERT_NE(port, nullptr) << "the printer on the link left up was not found";
    ASSERT_TRUE(PrintLines(port));
    ChildProcess::Report("printed");
    unsigned char reply[2] = {};
    EXPECT_EQ(CP_Port_Read(port, reply, 2, 5000), 2);
    EXPECT_EQ(Bytes(reply, reply + 2), (Bytes{'O', 'K'}));
    EXPECT_TRUE(CP_Port_Close(port));
}

// What a program holding the printer writes once the other program has tried to open it.
const Bytes kSecondPart = {'S', 'E', 'C', 'O', 'N', 'D', '\r', '\n'};

// Holds the printer: prints, says so, and prints again once the parent signals (SIGUSR1).
QV_CHILD_ROLE(PrintWaitThenPrintAgain) {
    // Blocked before the library starts its threads, which inherit the mask: the signal
    // waits for sigwait here.
    sigset_t resume;
    sigemptyset(&resume);
    sigaddset(&resume, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &resume, nullptr), 0);
    void* port = OpenFromEnvironment();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(PrintLines(port));
    ChildProcess::Report("printed");
    int signal = 0;
    ASSERT_EQ(sigwait(&resume, &signal), 0);
    EXPECT_EQ(CP_Port_Write(port, kSecondPart.data(), static_cast<unsigned>(kSecondPart.size()), 5000),
              static_cast<int>(kSecondPart.size()))
        << "the job went on only in part";
    EXPECT_TRUE(CP_Port_Close(port));
}

QV_CHILD_ROLE(OpenWhatAnotherProgramHolds) {
    ScopedBleTiming timing;
    timing.Set([](BleTiming& t) {
        t = BleTiming{};
        t.addressLookupMs = kReopenLookupMs;
    });
    void* port = OpenFromEnvironment();
    EXPECT_EQ(port, nullptr) << "the printer another program holds was opened";
    if (port) {
        PrintLines(port);
        CP_Port_Close(port);
    }
}

// ---- The parent: BlueZoo, one printer and a central that reads what BlueZoo shows.

// A printer of one profile on its own BlueZoo adapter, with the data bytes the host wrote.
class LinkPrinter {
public:
    LinkPrinter(const Bluezoo& zoo, Profile profile)
        : profile_(profile),
          side_(zoo, 1, "AA:BB:CC:00:00:01", "P58", PrinterAdvert({0x51, 0x51, 0x51, 0x00, 0x00, 0x01})) {
        if (profile == Profile::Credits) {
            credits_ = std::make_unique<CreditPrinter>(side_);
        } else {
            side_.addService(kPlainService, {{kPlainCharacteristic, CBCharacteristicPropertyWrite |
                                                                        CBCharacteristicPropertyWriteWithoutResponse |
                                                                        CBCharacteristicPropertyNotify}});
        }
    }

    bool Start() { return side_.Start(); }
    std::string Error() const { return side_.Error(); }
    std::string Address() const { return "51:51:51:00:00:01"; }
    std::string DevicePath() const { return side_.DevicePath(); }
    bool WaitNotifying(bool on) const { return side_.waitNotifying(Credits() ? "FF03" : kPlainCharacteristic, on); }

    Bytes Received() const { return Data(side_.writes()); }
    // The writes a program made may still be on their way when it has gone.
    bool WaitReceived(size_t size) const {
        return side_.waitWrites([&](const std::vector<SimulatedWrite>& writes) { return Data(writes).size() >= size; });
    }

    bool Send(const Bytes& bytes) { return side_.notify(Credits() ? "FF01" : kPlainCharacteristic, bytes); }

private:
    bool Credits() const { return profile_ == Profile::Credits; }
    Bytes Data(const std::vector<SimulatedWrite>& writes) const {
        Bytes all;
        for (const auto& write : writes) {
            if (write.characteristic == (Credits() ? "FF02" : kPlainCharacteristic)) {
                all.insert(all.end(), write.bytes.begin(), write.bytes.end());
            }
        }
        return all;
    }

    const Profile profile_;
    BluezPrinter side_;
    std::unique_ptr<CreditPrinter> credits_;
};

// The library runs in the children only: the radio this process may have from other suites
// stays off the bus, where it would scan.
class BluezooLinkTest : public BluezooFixture<::testing::TestWithParam<Profile>> {
protected:
    void SetUp() override {
        BluezooFixture::SetUp();
        if (!Ready()) return;
        printer_ = std::make_unique<LinkPrinter>(*zoo_, GetParam());
        ASSERT_TRUE(printer_->Start()) << printer_->Error();
        lines_ = LinesOnMemory();
    }

    std::map<std::string, std::string> ChildEnvironment() const {
        auto environment = BluezooFixture::ChildEnvironment();
        environment[kAddressVariable] = printer_->Address();
        environment[kProfileVariable] = Name(GetParam());
        return environment;
    }

    // Runs a child in the role to its end, which must be a plain exit 0.
    void RunToExit(const std::string& role) {
        ChildProcess child(role, ChildEnvironment());
        ASSERT_TRUE(child.Started()) << child.Error();
        const auto status = child.Wait(kChildBound);
        ASSERT_TRUE(status) << role << " still runs after " << kChildBound.count() << " s";
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << role << " " << ChildProcess::Describe(*status);
    }

    std::optional<bool> Connected() { return central_->GetBool(printer_->DevicePath(), kDevice, "Connected"); }
    bool WaitConnected(bool connected, std::chrono::milliseconds bound = kLinkBound) {
        return central_->WaitForBool(printer_->DevicePath(), kDevice, "Connected", connected, bound);
    }

    std::unique_ptr<LinkPrinter> printer_;
    Bytes lines_;
};

TEST_P(BluezooLinkTest, AProgramThatExitsWithThePortOpenEndsTheLinkAndItsBytesArrived) {
    Bytes expected;
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_NO_FATAL_FAILURE(RunToExit("PrintThenExitWithThePortOpen"));
        expected.insert(expected.end(), lines_.begin(), lines_.end());
        EXPECT_TRUE(printer_->WaitReceived(expected.size())) << "the printed lines did not all arrive";
        EXPECT_EQ(printer_->Received(), expected);
        if (!WaitConnected(false)) {
            ADD_FAILURE() << "the link is still up " << kLinkBound.count() << " s after the program's exit";
            ASSERT_EQ(central_->Call(printer_->DevicePath(), kDevice, "Disconnect"), "");  // for the next run
        }
    }
}

TEST_P(BluezooLinkTest, AProgramThatEndsAtOnceAfterAClosedPortLeavesNoLink) {
    constexpr int kRuns = 10;
    std::vector<int> leftUp;
    for (int run = 1; run <= kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_NO_FATAL_FAILURE(RunToExit("PrintCloseThenEndAtOnce"));
        if (!WaitConnected(false)) {
            leftUp.push_back(run);
            ASSERT_EQ(central_->Call(printer_->DevicePath(), kDevice, "Disconnect"), "");  // for the next run
        }
    }
    EXPECT_TRUE(leftUp.empty()) << leftUp.size() << " of " << kRuns << " closes left the link up (runs "
                                << ::testing::PrintToString(leftUp) << ")";
    EXPECT_TRUE(printer_->WaitReceived(lines_.size() * kRuns));
    EXPECT_EQ(printer_->Received().size(), lines_.size() * kRuns);
}

TEST_P(BluezooLinkTest, APrinterWhoseProgramWasKilledOpensAgainAtOnceOverTheLinkLeftUp) {
    {
        ChildProcess killed("OpenThenWait", ChildEnvironment());
        ASSERT_TRUE(killed.Started()) << killed.Error();
        ASSERT_TRUE(killed.WaitForReport("opened", kChildBound)) << "the child did not open the printer";
        ASSERT_TRUE(killed.Signal(SIGKILL));
        const auto status = killed.Wait(kChildBound);
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
            << (status ? ChildProcess::Describe(*status) : "still running");
    }
    // BlueZ ends the killed program's notification session but keeps the link it made.
    ASSERT_TRUE(printer_->WaitNotifying(false)) << "BlueZoo kept the killed program's notification session";
    ASSERT_EQ(Connected(), true);

    ChildProcess reopening("ReopenPrintAndRead", ChildEnvironment());
    ASSERT_TRUE(reopening.Started()) << reopening.Error();
    ASSERT_TRUE(reopening.WaitForReport("printed", kChildBound)) << "the printer was not opened again";
    EXPECT_TRUE(printer_->WaitReceived(lines_.size()));
    EXPECT_EQ(printer_->Received(), lines_);
    ASSERT_TRUE(printer_->Send({'O', 'K'}));
    const auto status = reopening.Wait(kChildBound);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ChildProcess::Describe(*status);
}

TEST_P(BluezooLinkTest, ASecondProgramCannotOpenAPrinterALiveProgramHoldsWhoseJobGoesOnWhole) {
    ChildProcess holder("PrintWaitThenPrintAgain", ChildEnvironment());
    ASSERT_TRUE(holder.Started()) << holder.Error();
    ASSERT_TRUE(holder.WaitForReport("printed", kChildBound)) << "the first program did not print";
    EXPECT_NO_FATAL_FAILURE(RunToExit("OpenWhatAnotherProgramHolds"));
    EXPECT_EQ(Connected(), true) << "the second program ended the first one's link";
    ASSERT_TRUE(holder.Signal(SIGUSR1));
    const auto status = holder.Wait(kChildBound);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ChildProcess::Describe(*status);
    Bytes expected = lines_;
    expected.insert(expected.end(), kSecondPart.begin(), kSecondPart.end());
    EXPECT_TRUE(printer_->WaitReceived(expected.size()));
    EXPECT_EQ(printer_->Received(), expected);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BluezooLinkTest, ::testing::Values(Profile::Plain, Profile::Credits),
                         [](const auto& info) { return info.param == Profile::Credits ? "Credits" : "Plain"; });

}  // namespace
}  // namespace qvtest
