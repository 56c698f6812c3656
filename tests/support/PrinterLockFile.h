#pragma once
// The lock file of a printer on a test's bus, as the library names it, and what it holds.
//
//   const std::string lock = qvtest::PrinterLockPath(bus.Address(), "02:00:00:00:00:08");
//   ASSERT_TRUE(qvtest::LetGoWithin(lock, 5s));
//   EXPECT_EQ(qvtest::LockRecord(lock), "ended\n");
#include <chrono>
#include <string>

namespace qvtest {

// The file's name for the device address (BlueZ's, "AA:BB:CC:DD:EE:FF") on the bus at the
// address (its id asked of the bus); empty when the bus does not answer.
std::string PrinterLockKey(const std::string& busAddress, const std::string& address);
// The same in this process's lock directory (a child's, through ChildProcess, too).
std::string PrinterLockPath(const std::string& busAddress, const std::string& address);
// The record the file holds ("linked\n", ...); empty when there is none.
std::string LockRecord(const std::string& path);
// Whether this process lets go of the lock within the bound: it is let go only once the calls
// that end its link are answered.
bool LetGoWithin(const std::string& path, std::chrono::milliseconds within);

}  // namespace qvtest
