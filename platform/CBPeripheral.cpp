/*
 * The accessors copy each guarded member under its mutex, so a caller gets a snapshot that later
 * radio changes leave alone. The GATT calls hand the peripheral itself to its radio, which
 * delivers their results on the peripheral's strand, in order.
 */
#include "platform/CBPeripheral.h"

#include "platform/DispatchQueue.h"
#include "platform/Radio.h"

std::vector<uint8_t> CBCharacteristic::value() const {
    MutexLock lock(valueMutex_);
    // The value is returned as a copy, so a reader never sees it while the radio replaces it.
    return value_;
}

std::vector<std::shared_ptr<CBCharacteristic>> CBService::characteristics() const {
    MutexLock lock(mutex_);
    return characteristics_;
}

CBPeripheral::CBPeripheral(Radio& radio, std::weak_ptr<CBCentralManager> central, std::optional<std::string> name,
                           std::shared_ptr<DispatchStrand> strand)
    : radio_(radio), central_(std::move(central)), strand_(std::move(strand)), name_(std::move(name)) {}

CBPeripheral::~CBPeripheral() = default;

std::optional<std::string> CBPeripheral::name() const {
    MutexLock lock(mutex_);
    return name_;
}

void CBPeripheral::setDelegate(std::weak_ptr<CBPeripheralDelegate> delegate) {
    MutexLock lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<CBPeripheralDelegate> CBPeripheral::delegate() const {
    MutexLock lock(mutex_);
    // This is null once the delegate is gone, so callers must check it.
    return delegate_.lock();
}

std::vector<std::shared_ptr<CBService>> CBPeripheral::services() const {
    MutexLock lock(mutex_);
    return services_;
}

void CBPeripheral::discoverServices() { radio_.DiscoverServices(*this); }

void CBPeripheral::discoverCharacteristics(const std::shared_ptr<CBService>& service) {
    radio_.DiscoverCharacteristics(*this, service);
}

void CBPeripheral::setNotifyValue(bool enabled, const std::shared_ptr<CBCharacteristic>& characteristic) {
    radio_.SetNotify(*this, enabled, characteristic);
}

void CBPeripheral::writeValue(const std::vector<uint8_t>& data, const std::shared_ptr<CBCharacteristic>& characteristic,
                              int type) {
    // On the BlueZ radio, any type other than CBCharacteristicWriteWithResponse is sent as a
    // command. A command may block here until the link has fewer than commandsInFlight commands
    // pending.
    radio_.Write(*this, data, characteristic, type);
}

int CBPeripheral::maximumWriteValueLengthForType(int type) const { return radio_.MaximumWriteLength(*this, type); }
