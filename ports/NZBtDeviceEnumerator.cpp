/*
 * Runs a Bluetooth LE scan for a bounded time through a replaceable pair of scan and stop
 * functions, and exports C entry points for Bluetooth, LE and Wi-Fi P2P enumeration. The pair
 * lives in a process-wide ProcessSetting that is created on first use with
 * razi_ios_ble_enumerator's scan and stopScan as defaults, and SetBleDiscoveryBridge can replace
 * it. Scan takes a copy of the pair, starts discovery and polls until the cancel flag is set or
 * the deadline passes. It then stops discovery with the number that scan returned. The base
 * Bluetooth and Wi-Fi P2P enumerators return at once and never call their callbacks.
 */
#include "ports/NZBtDeviceEnumerator.h"

#include "ble/razi_ios_ble_proxy.h"

#include "ports/PortTiming.h"
#include "base/ProcessSetting.h"
#include "ports/RAZIThread.h"
#include "platform/ForkedChild.h"

namespace {

// The first argument to the enumerator's scan is always null. Scan treats a result below 1 as "no
// scan started" and hands any other result to stopScan.
int centralScan(CP_OnBluetoothDeviceDiscovered on_discovered, const void* private_data) {
    return razi_ios_ble_enumerator::scan(nullptr, on_discovered, private_data);
}
void centralStopScan(int number) { razi_ios_ble_enumerator::stopScan(number); }

// The setting is allocated once by the function-local static and never deleted, so it stays usable
// while static objects are being destroyed.
ProcessSetting<BleDiscoveryBridge>& bridge() {
    static auto* setting =
        new ProcessSetting<BleDiscoveryBridge>({&centralScan, &centralStopScan});
    return *setting;
}

}  // namespace

BleDiscoveryBridge GetBleDiscoveryBridge() { return bridge().Get(); }

// Replaces both functions together. A Scan that is already running keeps the copy it took when it
// started.
void SetBleDiscoveryBridge(const BleDiscoveryBridge& value) { bridge().Set(value); }

// The base enumerators report no devices. They ignore every argument and never call the callback.
void NZBtDeviceEnumerator::EnumBtDeviceA(unsigned int, int*, CP_OnBluetoothDeviceDiscovered,
                                         const void*) {}
void NZBtDeviceEnumerator::EnumBtDeviceW(unsigned int, int*, NZBtDeviceDiscoveredW,
                                         const void*) {}

void NZBleDeviceEnumerator_ios::EnumBtDeviceA(unsigned int timeout_ms, int* cancel,
                                              CP_OnBluetoothDeviceDiscovered on_discovered,
                                              const void* private_data) {
    Scan(timeout_ms, cancel, on_discovered, private_data);
}

int NZBleDeviceEnumerator_ios::Scan(unsigned int timeout_ms, int* cancel,
                                    CP_OnBluetoothDeviceDiscovered on_discovered,
                                    const void* private_data) {
    // Copying the pair once makes scan and stopScan come from the same bridge, even if another
    // thread replaces the bridge during the scan.
    const BleDiscoveryBridge central = GetBleDiscoveryBridge();
    const int number = central.scan(on_discovered, private_data);
    // No scan was started, so there is nothing to stop, and the value is passed back unchanged.
    if (number < 1) return number;
    const WholeSecondDeadline deadline(timeout_ms);
    // Each pass sleeps pollSleepMs, so a cancel or an expired deadline is noticed up to one sleep
    // late.
    const int sleep_ms = static_cast<int>(GetPortTiming().pollSleepMs);
    while (!RAZICancelFlagSet(cancel) && !deadline.Passed()) RAZISleep::SleepMs(sleep_ms);
    central.stopScan(number);
    return number;
}

void NZWiFiP2PDeviceEnumerator::EnumWiFiP2PDeviceA(unsigned int, int*,
                                                   NZWiFiP2PDeviceDiscoveredA, const void*) {}
void NZWiFiP2PDeviceEnumerator::EnumWiFiP2PDeviceW(unsigned int, int*,
                                                   NZWiFiP2PDeviceDiscoveredW, const void*) {}

extern "C" {

CP_API void CP_Port_EnumBtDevice(unsigned int timeout_ms, int* cancel,
                                 CP_OnBluetoothDeviceDiscovered on_discovered,
                                 const void* private_data) {
    // A temporary enumerator is built for each call; nothing carries over between enumerations.
    NZBtDeviceEnumerator_ios().EnumBtDeviceA(timeout_ms, cancel, on_discovered, private_data);
}

// Returns the bridge's scan number, or 0 in a refused forked child. A result below 1 means no scan
// ran.
CP_API int CP_Port_EnumBleDevice(unsigned int timeout_ms, int* cancel,
                                 CP_OnBluetoothDeviceDiscovered on_discovered,
                                 const void* private_data) {
    if (BleRefusedInForkedChild()) return 0;  // first: see ForkedChild.h
    // A scan without a callback still fills the central's address registry, so later opens
    // by address find their printers at once.
    return NZBleDeviceEnumerator_ios().Scan(timeout_ms, cancel, on_discovered, private_data);
}

CP_API void CP_Port_EnumWiFiP2PDevice(unsigned int timeout_ms, int* cancel,
                                      CP_OnWiFiP2PDeviceDiscovered on_discovered,
                                      const void* private_data) {
    NZWiFiP2PDeviceEnumerator().EnumWiFiP2PDeviceA(timeout_ms, cancel, on_discovered,
                                                   private_data);
}

}  // extern "C"
