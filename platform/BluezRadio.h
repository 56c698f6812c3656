#pragma once

#include <mutex>
#include <vector>

#include "platform/Radio.h"

// The radio of the shipped library: BlueZ over D-Bus.
class BluezRadio : public Radio {
public:
    static BluezRadio& Instance();

    void Register(CBCentralManager& central) override;
    void Unregister(CBCentralManager& central) override;
    int CentralState(const CBCentralManager& central) const override;
    bool CentralScanning(const CBCentralManager& central) const override;
    void StartScan(CBCentralManager& central, const std::vector<CBUUID>& services, bool allowDuplicates) override;
    void StopScan(CBCentralManager& central) override;
    void Connect(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) override;
    void CancelConnection(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) override;
    void DiscoverServices(CBPeripheral& peripheral) override;
    void DiscoverCharacteristics(CBPeripheral& peripheral, const std::shared_ptr<CBService>& service) override;
    void SetNotify(CBPeripheral& peripheral, bool enabled,
                   const std::shared_ptr<CBCharacteristic>& characteristic) override;
    void Write(CBPeripheral& peripheral, const std::vector<uint8_t>& data,
               const std::shared_ptr<CBCharacteristic>& characteristic, int type) override;
    int MaximumWriteLength(const CBPeripheral& peripheral, int type) const override;

private:
    BluezRadio() = default;
};
