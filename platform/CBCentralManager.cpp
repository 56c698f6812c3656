/*
 * CBCentralManager is a thin front that hands each call to the Radio it was made on, passing
 * itself so the radio can keep centrals apart. Create builds the central on DefaultRadio, supplies
 * a serial queue when none is given, and registers it. The destructor unregisters it, so the radio
 * knows the central for as long as it lives.
 */
#include "platform/CBCentralManager.h"

#include "platform/ForkedChild.h"
#include "platform/Radio.h"

std::shared_ptr<CBCentralManager> CBCentralManager::Create(std::weak_ptr<CBCentralManagerDelegate> delegate,
                                                           std::shared_ptr<DispatchQueue> queue,
                                                           CBCentralManagerOptions options) {
    NoteBleStarted();
    if (!queue) queue = std::make_shared<DispatchQueue>("CBCentralManager", DispatchQueue::Kind::Serial);
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<CBCentralManager> central(
        new CBCentralManager(DefaultRadio(), std::move(delegate), std::move(queue), options));
    // The central is registered only once the shared_ptr owns it and it is fully built.
    central->radio_.Register(*central);
    return central;
}

CBCentralManager::CBCentralManager(Radio& radio, std::weak_ptr<CBCentralManagerDelegate> delegate,
                                   std::shared_ptr<DispatchQueue> queue, CBCentralManagerOptions options)
    : radio_(radio),
      delegate_(std::move(delegate)),
      queue_(std::move(queue)),
      options_(options),
      strand_(std::make_shared<DispatchStrand>(queue_)) {}

CBCentralManager::~CBCentralManager() { radio_.Unregister(*this); }

int CBCentralManager::state() const { return radio_.CentralState(*this); }

bool CBCentralManager::isScanning() const { return radio_.CentralScanning(*this); }

void CBCentralManager::scanForPeripheralsWithServices(const std::vector<CBUUID>& services, bool allowDuplicates) {
    radio_.StartScan(*this, services, allowDuplicates);
}

void CBCentralManager::stopScan() { radio_.StopScan(*this); }

void CBCentralManager::connectPeripheral(const std::shared_ptr<CBPeripheral>& peripheral) {
    radio_.Connect(*this, peripheral);
}

void CBCentralManager::cancelPeripheralConnection(const std::shared_ptr<CBPeripheral>& peripheral) {
    radio_.CancelConnection(*this, peripheral);
}

bool CBCentralManager::knowsPeripheral(const std::shared_ptr<CBPeripheral>& peripheral) const {
    // A null peripheral gives false without asking the radio.
    return peripheral && radio_.KnowsPeripheral(*this, *peripheral);
}
