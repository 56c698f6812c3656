#include "platform/BluezRadio.h"

BluezRadio& BluezRadio::Instance() {
    static auto* radio = new BluezRadio;
    return *radio;
}

void BluezRadio::Register(CBCentralManager& central) {
    PostCentralEvent(central, [](CBCentralManagerDelegate& d, CBCentralManager& c) { d.centralManagerDidUpdateState(c); });
}
void BluezRadio::Unregister(CBCentralManager&) {}
int BluezRadio::CentralState(const CBCentralManager&) const { return CBManagerStateUnsupported; }
bool BluezRadio::CentralScanning(const CBCentralManager&) const { return false; }
void BluezRadio::StartScan(CBCentralManager&, const std::vector<CBUUID>&, bool) {}
void BluezRadio::StopScan(CBCentralManager&) {}
void BluezRadio::Connect(CBCentralManager&, const std::shared_ptr<CBPeripheral>&) {}
void BluezRadio::CancelConnection(CBCentralManager&, const std::shared_ptr<CBPeripheral>&) {}
void BluezRadio::DiscoverServices(CBPeripheral&) {}
void BluezRadio::DiscoverCharacteristics(CBPeripheral&, const std::shared_ptr<CBService>&) {}
void BluezRadio::SetNotify(CBPeripheral&, bool, const std::shared_ptr<CBCharacteristic>&) {}
void BluezRadio::Write(CBPeripheral&, const std::vector<uint8_t>&, const std::shared_ptr<CBCharacteristic>&, int) {}
int BluezRadio::MaximumWriteLength(const CBPeripheral&, int) const { return 20; }
