/*
 * Points the library, in a child program or in the test's own process, at the test's printer-lock
 * directory and, when asked, at the test's bus. Returns false with a GoogleTest failure when
 * either one is missing.
 */
#include "support/BluezooFixture.h"

#include <cstdlib>

#include "platform/SimulatedRadio.h"

namespace qvtest {

bool UseTestBluez() {
    const char* directory = std::getenv(kPrinterLockDirectoryVariable);
    // A variable that is unset or empty both count as missing, so a child never falls back to the
    // machine's lock directory.
    if (!directory || !*directory) {
        ADD_FAILURE() << kPrinterLockDirectoryVariable << " does not name the test's lock directory";
        return false;
    }
    return UseTestBluezHere(directory, true);
}

bool UseTestBluezHere(const std::string& lockDirectory, bool reachesBus) {
    // The lock directory is set first, so it stays in force even when the bus switch below fails.
    SetPrinterLockDirectoryForTesting(lockDirectory);
    if (reachesBus && !UseBluezRadioForTesting()) {
        ADD_FAILURE() << "DBUS_SYSTEM_BUS_ADDRESS does not name the test's bus";
        return false;
    }
    return true;
}

}  // namespace qvtest
