#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/BluezRadio.h"
#include "platform/SimulatedRadio.h"

// The libraries that tests build: centrals reach the simulated radio unless a test of the
// BlueZ radio asked for BlueZ.
namespace {
std::atomic<bool> g_useBluez{false};
}

bool UseBluezRadioForTesting() {
    // Only on a bus the test started: never the machine's system bus and its adapters.
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address || !*address || std::strstr(address, "system_bus_socket")) return false;
    g_useBluez = true;
    return true;
}

Radio& DefaultRadio() {
    if (g_useBluez.load()) return BluezRadio::Instance();
    return SimulatedRadio::Instance();
}
