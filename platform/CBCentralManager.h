#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CBPeripheral.h"
#include "platform/DispatchQueue.h"

// Radio states.
enum : int {
    CBManagerStateUnknown = 0,
    CBManagerStateResetting = 1,
    CBManagerStateUnsupported = 2,
    CBManagerStateUnauthorized = 3,
    CBManagerStatePoweredOff = 4,
    CBManagerStatePoweredOn = 5,
};

// What one advertisement carried.
struct CBAdvertisementData {
    std::optional<std::string> localName;
    std::optional<std::vector<uint8_t>> manufacturerData;  // "kCBAdvDataManufacturerData"
    std::vector<CBUUID> serviceUUIDs;
};

struct CBCentralManagerOptions {
    bool showPowerAlert = false;
    bool restoreIdentifier = false;
};

// Events of a central, delivered on its queue. State and discovery events come in order;
// connection events come in order with the GATT events of the same peripheral.
class CBCentralManagerDelegate {
public:
    virtual ~CBCentralManagerDelegate() = default;
    virtual void centralManagerDidUpdateState(CBCentralManager&) {}
    virtual void willRestoreState(CBCentralManager&) {}
    virtual void didDiscoverPeripheral(CBCentralManager&, const std::shared_ptr<CBPeripheral>&,
                                       const CBAdvertisementData&, int /*rssi*/) {}
    virtual void didConnectPeripheral(CBCentralManager&, const std::shared_ptr<CBPeripheral>&) {}
    virtual void didFailToConnectPeripheral(CBCentralManager&, const std::shared_ptr<CBPeripheral>&,
                                            const NSError*) {}
    virtual void didDisconnectPeripheral(CBCentralManager&, const std::shared_ptr<CBPeripheral>&,
                                         const NSError*) {}
};

// A Bluetooth LE central. It reaches the radio it was made on (DefaultRadio(): BlueZ in the
// shipped library; tests may choose a simulated radio). Every call is safe from any thread.
class CBCentralManager : public std::enable_shared_from_this<CBCentralManager> {
public:
    // The delegate is not owned. A null queue gets a serial queue of the central's own. The
    // first state report is delivered right after creation, or once the radio knows it.
    static std::shared_ptr<CBCentralManager> Create(std::weak_ptr<CBCentralManagerDelegate> delegate,
                                                    std::shared_ptr<DispatchQueue> queue,
                                                    CBCentralManagerOptions options = {});
    // Leaves the radio: links of this central drop without events.
    ~CBCentralManager();
    CBCentralManager(const CBCentralManager&) = delete;
    CBCentralManager& operator=(const CBCentralManager&) = delete;

    int state() const;
    bool isScanning() const;
    const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }
    const CBCentralManagerOptions& options() const { return options_; }
    Radio& radio() const { return radio_; }

    // Only while powered on. An empty service list scans for everything; without duplicates
    // a device is reported once per scan.
    void scanForPeripheralsWithServices(const std::vector<CBUUID>& services, bool allowDuplicates);
    void stopScan();
    void connectPeripheral(const std::shared_ptr<CBPeripheral>& peripheral);
    void cancelPeripheralConnection(const std::shared_ptr<CBPeripheral>& peripheral);
    // False once the radio has forgotten the peripheral's device: a connect to it would only
    // wait for the device to be heard again.
    bool knowsPeripheral(const std::shared_ptr<CBPeripheral>& peripheral) const;

private:
    friend class Radio;
    CBCentralManager(Radio& radio, std::weak_ptr<CBCentralManagerDelegate> delegate,
                     std::shared_ptr<DispatchQueue> queue, CBCentralManagerOptions options);

    Radio& radio_;
    const std::weak_ptr<CBCentralManagerDelegate> delegate_;
    const std::shared_ptr<DispatchQueue> queue_;
    const CBCentralManagerOptions options_;
    const std::shared_ptr<DispatchStrand> strand_;  // state and discovery events
};
