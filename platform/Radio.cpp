/*
 * Holds the helpers that every radio shares: it posts delegate events onto strands, and it sets
 * the radio-owned fields of the platform objects under each object's own mutex. Queued events
 * capture only weak references to the central, its delegate or the peripheral. An event whose
 * target has gone by the time the strand reaches it is dropped, not run.
 */
#include "platform/Radio.h"

#include <algorithm>

#include "platform/DispatchQueue.h"

namespace {

// The caller picks the strand, and so the ordering. The central is captured through weak_from_this
// and the delegate weakly, so a queued event keeps neither of them alive.
void PostOn(DispatchStrand& strand, CBCentralManager& central, const std::weak_ptr<CBCentralManagerDelegate>& delegate,
            std::function<void(CBCentralManagerDelegate&, CBCentralManager&)> event) {
    strand.async([weak = central.weak_from_this(), delegate, event = std::move(event)] {
        auto owner = weak.lock();
        auto target = delegate.lock();
        if (owner && target) event(*target, *owner);
    });
}

}  // namespace

void Radio::PostCentralEvent(CBCentralManager& central, CentralEvent event) {
    PostOn(*central.strand_, central, central.delegate_, std::move(event));
}

void Radio::PostConnectionEvent(CBPeripheral& peripheral, CBCentralManager& central, CentralEvent event) {
    PostOn(*peripheral.strand_, central, central.delegate_, std::move(event));
}

void Radio::PostPeripheralEvent(CBPeripheral& peripheral, PeripheralEvent event) {
    // Only a weak reference to the peripheral is held. A peripheral destroyed before the strand
    // runs the event drops it, and so does one with no delegate at that time.
    peripheral.strand_->async([weak = peripheral.weak_from_this(), event = std::move(event)] {
        auto target = weak.lock();
        if (!target) return;
        auto delegate = target->delegate();
        if (delegate) event(*delegate, *target);
    });
}

void Radio::SetName(CBPeripheral& peripheral, std::optional<std::string> name) {
    MutexLock lock(peripheral.mutex_);
    peripheral.name_ = std::move(name);
}

void Radio::SetServices(CBPeripheral& peripheral, std::vector<std::shared_ptr<CBService>> services) {
    MutexLock lock(peripheral.mutex_);
    peripheral.services_ = std::move(services);
}

void Radio::SetCharacteristics(CBService& service, std::vector<std::shared_ptr<CBCharacteristic>> characteristics) {
    MutexLock lock(service.mutex_);
    service.characteristics_ = std::move(characteristics);
}

void Radio::SetValue(CBCharacteristic& characteristic, std::vector<uint8_t> value) {
    MutexLock lock(characteristic.valueMutex_);
    characteristic.value_ = std::move(value);
}

// The list is swapped out under the peripheral's mutex and walked after the lock is released, so
// the peripheral's mutex is not held while each service's characteristics are read.
void Radio::ForgetServices(CBPeripheral& peripheral) {
    std::vector<std::shared_ptr<CBService>> services;
    {
        MutexLock lock(peripheral.mutex_);
        services.swap(peripheral.services_);
    }
    for (const auto& service : services) {
        for (const auto& characteristic : service->characteristics()) characteristic->notifying_ = false;
    }
}

// An empty wanted list matches any device, and otherwise one shared UUID is enough. For example,
// wanted {A, B} with offered {B} gives true; wanted {A} with offered {} gives false.
bool Radio::Offers(const std::vector<CBUUID>& wanted, const std::vector<CBUUID>& offered) {
    if (wanted.empty()) return true;
    for (const auto& uuid : wanted) {
        if (std::find(offered.begin(), offered.end(), uuid) != offered.end()) return true;
    }
    return false;
}
