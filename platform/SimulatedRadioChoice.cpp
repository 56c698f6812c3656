#include <atomic>

#include "platform/BluezRadio.h"
#include "platform/SimulatedRadio.h"

// The libraries that tests build: centrals reach the simulated radio unless a test of the
// BlueZ radio asked for BlueZ.
namespace {
std::atomic<bool> g_useBluez{false};
}

void UseBluezRadioForTesting() { g_useBluez = true; }

Radio& DefaultRadio() {
    if (g_useBluez.load()) return BluezRadio::Instance();
    return SimulatedRadio::Instance();
}
