// The BlueZ radio where it shares with others: a printer that another program holds, a
// characteristic that another client writes to, and a stderr that may not take a line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "bluez/BluezRadioFixture.h"
#include "platform/NSLog.h"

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
        if (!open_.exchange(true)) open_promise_.set_value();
    }

private:
    const std::string prefix_;
    std::atomic<bool> entered_{false}, open_{false};
    std::promise<void> arrived_, open_promise_;
    std::shared_future<void> opened_ = open_promise_.get_future().share();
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

}  // namespace
}  // namespace qvtest
