#pragma once
// The bed of the suites on BlueZoo: a private bus, BlueZoo on it, a central that reads what
// BlueZoo shows (and can stand for another program), and a printer-lock directory of the
// test's own, set in this process and handed to every child program the test starts, so that
// parallel tests never meet each other's locks or the machine's.
//
//   class MySuite : public qvtest::BluezooFixture<> {
//   protected:
//       void SetUp() override {
//           BluezooFixture::SetUp();
//           if (!Ready()) return;
//           ... printers ...
//       }
//   };
//   qvtest::ChildProcess child("Role", ChildEnvironment());   // the role calls UseTestBluez()
//
// The library runs in child programs only unless the suite asks for Library::Reaches: then
// this process's library is switched to the bus as well.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/PrinterLock.h"
#include "support/BluezCentral.h"
#include "support/ChildProcess.h"
#include "support/Bluezoo.h"
#include "support/PrivateBus.h"
#include "support/TempDir.h"

namespace qvtest {

// In a child program: switches the library to the test's bus and lock directory. False, with a
// failure recorded, when either is missing: a child never reaches the machine's bus or locks.
bool UseTestBluez();

// In the test's process: the library there uses the test's lock directory (and, for
// Library::Reaches, its bus).
bool UseTestBluezHere(const std::string& lockDirectory, bool reachesBus);

template <class Base = ::testing::Test>
class BluezooFixture : public Base {
protected:
    explicit BluezooFixture(PrivateBus::Library library = PrivateBus::Library::KeptOff)
        : library_(library), bus_(library) {}
    ~BluezooFixture() override { SetPrinterLockDirectoryForTesting(""); }

    void SetUp() override {
        if (!bus_.Ok()) GTEST_SKIP() << bus_.SkipReason();
        zoo_ = std::make_unique<Bluezoo>(bus_, zooTiming_);
        if (zoo_->Missing()) GTEST_SKIP() << zoo_->SkipReason();
        ASSERT_TRUE(zoo_->Ok()) << zoo_->Failure();
        central_ = std::make_unique<BluezCentral>(bus_.Address());
        ASSERT_TRUE(central_->Ok()) << central_->Error();
        ASSERT_TRUE(UseTestBluezHere(lockDir_.Path(), library_ == PrivateBus::Library::Reaches));
    }

    // Whether a derived SetUp goes on after this one's.
    bool Ready() const { return !::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure(); }

    // What a child program needs to reach the test's bus and locks, and nothing else.
    std::map<std::string, std::string> ChildEnvironment() const {
        return {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.Address()}, {kPrinterLockDirectoryVariable, lockDir_.Path()}};
    }

    const std::string& LockDirectory() const { return lockDir_.Path(); }

    const PrivateBus::Library library_;
    TempDir lockDir_;
    PrivateBus bus_;
    // Before SetUp: the launcher's options.
    BluezooTiming zooTiming_;
    std::unique_ptr<Bluezoo> zoo_;
    std::unique_ptr<BluezCentral> central_;
};

}  // namespace qvtest
