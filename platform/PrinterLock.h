#pragma once
// Programs of this library on one computer hold a Bluetooth LE printer one at a time: a lock
// file per printer in the system's lock directory, locked by the process that holds it.

#include <string>

// The directory the lock files lie in: /run/lock unless a test named another.
std::string PrinterLockDirectory();

// Test-only: the lock files of later opens lie in directory (an empty one restores /run/lock),
// so that tests on private buses never meet each other or the machine's own programs.
void SetPrinterLockDirectoryForTesting(const std::string& directory);
