#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CBCentralManager.h"

// What a central and its peripherals need of a radio. The shipped library has one, over
// BlueZ; tests may choose a simulated one. A central keeps the radio it was made on.
//
// Calls come from any thread. A radio delivers every delegate event through the central's
// strand (state, discovery) or the peripheral's strand (connection and GATT events), never
// holding a lock of its own while a delegate runs.
class Radio {
public:
    virtual ~Radio() = default;

    // Called once a central exists; the radio reports the central's first state from here.
    virtual void Register(CBCentralManager& central) = 0;
    // The central is going: its scan ends and its links drop without events.
    virtual void Unregister(CBCentralManager& central) = 0;
    virtual int CentralState(const CBCentralManager& central) const = 0;
    virtual bool CentralScanning(const CBCentralManager& central) const = 0;
    virtual void StartScan(CBCentralManager& central, const std::vector<CBUUID>& services, bool allowDuplicates) = 0;
    virtual void StopScan(CBCentralManager& central) = 0;
    virtual void Connect(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) = 0;
    virtual void CancelConnection(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) = 0;
    virtual void DiscoverServices(CBPeripheral& peripheral) = 0;
    virtual void DiscoverCharacteristics(CBPeripheral& peripheral, const std::shared_ptr<CBService>& service) = 0;
    virtual void SetNotify(CBPeripheral& peripheral, bool enabled,
                           const std::shared_ptr<CBCharacteristic>& characteristic) = 0;
    virtual void Write(CBPeripheral& peripheral, const std::vector<uint8_t>& data,
                       const std::shared_ptr<CBCharacteristic>& characteristic, int type) = 0;
    virtual int MaximumWriteLength(const CBPeripheral& peripheral, int type) const = 0;
    // Whether the peripheral is the central's current object for a device the radio still
    // lists; one kept only for its identity after the device went is not.
    virtual bool KnowsPeripheral(const CBCentralManager& central, const CBPeripheral& peripheral) const = 0;

protected:
    using CentralEvent = std::function<void(CBCentralManagerDelegate&, CBCentralManager&)>;
    using PeripheralEvent = std::function<void(CBPeripheralDelegate&, CBPeripheral&)>;

    // Queues an event for the central's delegate: state and discovery on the central's own
    // strand, a peripheral's connection events on that peripheral's strand, in order with its
    // GATT events. Dropped once the central or its delegate is gone.
    static void PostCentralEvent(CBCentralManager& central, CentralEvent event);
    static void PostConnectionEvent(CBPeripheral& peripheral, CBCentralManager& central, CentralEvent event);
    // Queues an event for the peripheral's delegate as it is when the event runs.
    static void PostPeripheralEvent(CBPeripheral& peripheral, PeripheralEvent event);

    // The platform objects' fields that only a radio changes.
    static void SetState(CBPeripheral& peripheral, int state) { peripheral.state_ = state; }
    static void SetName(CBPeripheral& peripheral, std::optional<std::string> name);
    static void SetServices(CBPeripheral& peripheral, std::vector<std::shared_ptr<CBService>> services);
    static void SetCharacteristics(CBService& service, std::vector<std::shared_ptr<CBCharacteristic>> characteristics);
    static void SetNotifying(CBCharacteristic& characteristic, bool notifying) { characteristic.notifying_ = notifying; }
    static void SetValue(CBCharacteristic& characteristic, std::vector<uint8_t> value);
    // Forgets the services and switches their notifications off, as a dropped link does.
    static void ForgetServices(CBPeripheral& peripheral);

    // Whether a scan for the wanted services (none: every device) reports a device offering these.
    static bool Offers(const std::vector<CBUUID>& wanted, const std::vector<CBUUID>& offered);
};

// The radio a new central is made on.
Radio& DefaultRadio();
