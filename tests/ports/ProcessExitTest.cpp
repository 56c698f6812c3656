// Library threads that are still at work while the process exits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "ble/MBPeripheralProxyV1.h"
#include "ble/MBPeripheralProxyV2.h"
#include "ble/MBPeripheralProxyV3.h"
#include "ports/RAZIThread.h"
#include "quorvantelmise.h"
#include "support/FakeTransport.h"

namespace {

std::atomic<bool> g_closed_entered{false};
std::atomic<bool> g_release_closed{false};
std::atomic<bool> g_transport_destroyed{false};

class WatchedTransport : public qvtest::FakeTransport {
public:
    WatchedTransport() : FakeTransport(Mode::Unthreaded) {}
    ~WatchedTransport() override { g_transport_destroyed = true; }
};

void holdClosed(void*, void*) {
    g_closed_entered = true;
    for (int i = 0; i < 2000 && !g_release_closed; ++i) RAZISleep::SleepMs(1);
}

// Built before the port machinery is first used, so exit destroys it after anything the
// library would destroy at exit. It lets the closed-event thread finish and ends the process
// with 0 only when that thread got as far as freeing the handle.
struct ExitCheck {
    ~ExitCheck() {
        g_release_closed = true;
        for (int i = 0; i < 2000 && !g_transport_destroyed; ++i) RAZISleep::SleepMs(1);
        std::_Exit(g_transport_destroyed ? 0 : 3);
    }
};

}  // namespace

TEST(ProcessExit, ClosedEventThreadFinishesWhileTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static ExitCheck check;
            auto transport = std::make_shared<WatchedTransport>();
            transport->Open();
            void* handle = qvtest::OpenFakeHandle(transport);
            transport.reset();
            CP_Port_AddOnPortClosedEvent(&holdClosed, nullptr);
            CP_Port_Close(handle);
            while (!g_closed_entered) RAZISleep::SleepMs(1);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The profile UUIDs, which queue threads compare while exit() runs: a check made after every
// static destructor of the library has run finds them whole.
namespace {

struct ProfileUuid {
    const CBUUID& (*uuid)();
    const char* text;
};
const ProfileUuid kProfileUuids[] = {
    {&MBPeripheralProxyV1::ServiceUUID, "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2"},
    {&MBPeripheralProxyV1::ReadCharacteristicUUID, "BEF8D6C9-9C21-4C9E-B632-BD58C1009F9F"},
    {&MBPeripheralProxyV2::ServiceUUID, "18F0"},
    {&MBPeripheralProxyV2::ReadCharacteristicUUID, "2AF0"},
    {&MBPeripheralProxyV2::WriteCharacteristicUUID, "2AF1"},
    {&MBPeripheralProxyV3::ServiceUUID, "FF00"},
    {&MBPeripheralProxyV3::ReadCharacteristicUUID, "FF01"},
    {&MBPeripheralProxyV3::WriteCharacteristicUUID, "FF02"},
    {&MBPeripheralProxyV3::FlowControlCharacteristicUUID, "FF03"},
};

struct UuidCheckAtExit {
    ~UuidCheckAtExit() {
        for (const auto& entry : kProfileUuids) {
            if (entry.uuid().UUIDString() != entry.text) std::_Exit(3);
        }
        std::_Exit(0);
    }
};

}  // namespace

TEST(ProcessExit, TheProfileUuidsOutliveTheStaticDestructors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static UuidCheckAtExit check;  // built first, so destroyed after everything built later
            for (const auto& entry : kProfileUuids) (void)entry.uuid();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}
