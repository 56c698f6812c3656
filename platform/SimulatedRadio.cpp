/*
 * Simulates a Bluetooth LE radio for tests. SimulatedPrinter objects stand for devices whose
 * behaviour a test sets, and the single SimulatedRadio keeps a record for each registered central,
 * holding its peripherals keyed by printer. All of this state, the printers' settings included,
 * sits under the radio's one mutex. Most calls first check that the peripheral belongs to a live
 * central of this radio and that its printer is linked. Results reach delegates only through
 * posted events, and the test's write and subscribe handlers run with that lock released.
 */
#include "platform/SimulatedRadio.h"

#include <algorithm>

#include "platform/DispatchQueue.h"

namespace {

NSError Error(int code, const char* text) { return NSError{code, text}; }

}  // namespace

// ---- SimulatedPrinter ----

std::shared_ptr<SimulatedPrinter> SimulatedPrinter::Create(std::optional<std::string> name,
                                                           std::vector<uint8_t> manufacturerData) {
    // Made through shared_ptr so that ReportLocked can give each peripheral a weak reference from
    // weak_from_this.
    return std::shared_ptr<SimulatedPrinter>(new SimulatedPrinter(std::move(name), std::move(manufacturerData)));
}

// Every setter takes the radio's mutex, because the radio reads these fields under that mutex
// while scanning, connecting, writing and notifying.
#define QV_RADIO_LOCK MutexLock lock(SimulatedRadio::Instance().mutex())

void SimulatedPrinter::addService(const std::string& uuid, std::vector<SimulatedCharacteristic> characteristics) {
    QV_RADIO_LOCK;
    services_.push_back(Service{CBUUID(uuid), std::move(characteristics)});
}

void SimulatedPrinter::removeService(const std::string& uuid) {
    QV_RADIO_LOCK;
    const CBUUID id(uuid);
    std::erase_if(services_, [&](const Service& service) { return service.uuid == id; });
}

// The length is kept per write type. Any type other than with-response sets the without-response
// limit.
void SimulatedPrinter::setMaximumWriteLength(int type, int length) {
    QV_RADIO_LOCK;
    (type == CBCharacteristicWriteWithResponse ? maxWithResponse_ : maxWithoutResponse_) = length;
}

void SimulatedPrinter::setRssi(int rssi) { QV_RADIO_LOCK; rssi_ = rssi; }
void SimulatedPrinter::setAdvertising(bool advertising) { QV_RADIO_LOCK; advertising_ = advertising; }
void SimulatedPrinter::setConnectAnswer(ConnectAnswer answer) { QV_RADIO_LOCK; connectAnswer_ = answer; }
void SimulatedPrinter::setServiceDiscoveryFails(bool fails) { QV_RADIO_LOCK; serviceDiscoveryFails_ = fails; }
void SimulatedPrinter::setNotifyFails(bool fails) { QV_RADIO_LOCK; notifyFails_ = fails; }
void SimulatedPrinter::setIgnoresCancel(bool ignores) { QV_RADIO_LOCK; ignoresCancel_ = ignores; }
void SimulatedPrinter::setWriteHandler(WriteHandler handler) { QV_RADIO_LOCK; writeHandler_ = std::move(handler); }
void SimulatedPrinter::setSubscribeHandler(SubscribeHandler handler) {
    QV_RADIO_LOCK;
    subscribeHandler_ = std::move(handler);
}

// Returns a copy made under the lock, so a test can look at it while more writes arrive.
std::vector<SimulatedWrite> SimulatedPrinter::writes() const { QV_RADIO_LOCK; return writes_; }
void SimulatedPrinter::clearWrites() { QV_RADIO_LOCK; writes_.clear(); }
int SimulatedPrinter::connectCount() const { QV_RADIO_LOCK; return connectCount_; }

#undef QV_RADIO_LOCK

// Connection state lives on each central's peripheral, so the radio is asked. A link to any one
// central counts.
bool SimulatedPrinter::isConnected() const {
    auto& radio = SimulatedRadio::Instance();
    MutexLock lock(radio.mutex());
    return radio.PrinterConnectedLocked(*this);
}

bool SimulatedPrinter::isNotifying(const std::string& characteristic) const {
    auto& radio = SimulatedRadio::Instance();
    MutexLock lock(radio.mutex());
    return radio.PrinterNotifyingLocked(*this, CBUUID(characteristic));
}

void SimulatedPrinter::advertise() { SimulatedRadio::Instance().Advertise(*this); }

// The bytes are passed by pointer. The null pointer that notifyError passes makes each delegate
// receive a read error instead of a value.
bool SimulatedPrinter::notify(const std::string& characteristic, const std::vector<uint8_t>& value) {
    return SimulatedRadio::Instance().Notify(*this, CBUUID(characteristic), &value);
}

bool SimulatedPrinter::notifyError(const std::string& characteristic) {
    return SimulatedRadio::Instance().Notify(*this, CBUUID(characteristic), nullptr);
}

// Ends every central's link to this printer with error 7. Unlike removePrinter, the peripherals
// are kept.
void SimulatedPrinter::disconnect() {
    SimulatedRadio::Instance().DisconnectPrinter(*this, Error(7, "The specified device has disconnected from us."));
}

// ---- SimulatedRadio ----

// A peripheral of the simulated radio: it knows its printer.
class SimulatedRadio::Peripheral : public CBPeripheral {
public:
    Peripheral(Radio& radio, CBCentralManager& central, std::weak_ptr<SimulatedPrinter> printer,
               std::optional<std::string> name, std::shared_ptr<DispatchStrand> strand)
        : CBPeripheral(radio, central.weak_from_this(), std::move(name), std::move(strand)),
          owner(&central),
          printer(std::move(printer)) {}
    // Its central, only ever compared with the registered ones: a reference taken from the
    // weak one under the radio's lock could be the last, and the central's end takes that lock.
    const CBCentralManager* const owner;
    // Held weakly, so a printer the test lets go does not live on through its peripheral. A
    // printer whose lock() gives null cannot link: Connect leaves the peripheral pending and
    // MaximumWriteLength answers 20.
    const std::weak_ptr<SimulatedPrinter> printer;
};

// Constant-initialised and never destroyed: queue threads take it until the process ends.
constinit Mutex SimulatedRadioLock::mutex_;

SimulatedRadio& SimulatedRadio::Instance() {
    static auto* radio = new SimulatedRadio;  // outlives every central and queue thread
    return *radio;
}

int SimulatedRadio::powerState() const {
    MutexLock lock(mutex_);
    return powerState_;
}

// Each live central takes the new state and gets a state event. Leaving powered-on also ends its
// scan and drops each of its links with error 4. Centrals whose object is already expiring are
// skipped; their records stay until Unregister.
void SimulatedRadio::setPowerState(int state) {
    MutexLock lock(mutex_);
    powerState_ = state;
    for (auto& record : centrals_) {
        CBCentralManager& central = *record->central;
        if (central.weak_from_this().expired()) continue;
        record->state = state;
        if (state != CBManagerStatePoweredOn) {
            record->scanning = false;
            const NSError error = Error(4, "Bluetooth is not powered on.");
            for (auto& [printer, peripheral] : record->peripherals) DropLinkLocked(*record, peripheral, &error);
        }
        PostCentralEvent(central, [](CBCentralManagerDelegate& d, CBCentralManager& c) { d.centralManagerDidUpdateState(c); });
    }
}

// Adding a printer that is already in range does nothing, so it is never listed twice. An
// advertising printer is reported at once to every central that is already scanning.
void SimulatedRadio::addPrinter(const std::shared_ptr<SimulatedPrinter>& printer) {
    if (!printer) return;
    MutexLock lock(mutex_);
    if (printer->inRange_) return;
    printer->inRange_ = true;
    printers_.push_back(printer);
    if (!printer->advertising_) return;
    for (auto& record : centrals_) {
        if (record->scanning && !record->central->weak_from_this().expired()) ReportLocked(*record, *printer);
    }
}

// Any live link first ends with error 6. The printer's peripheral is then forgotten by every
// central, along with its reported-this-scan mark, so coming back into range gives a new
// peripheral object. Calling this for a printer that is not present changes nothing.
void SimulatedRadio::removePrinter(const std::shared_ptr<SimulatedPrinter>& printer) {
    if (!printer) return;
    MutexLock lock(mutex_);
    printer->inRange_ = false;
    printers_.erase(std::remove(printers_.begin(), printers_.end(), printer), printers_.end());
    const NSError error = Error(6, "The connection has timed out unexpectedly.");
    for (auto& record : centrals_) {
        auto found = record->peripherals.find(printer.get());
        if (found == record->peripherals.end()) continue;
        DropLinkLocked(*record, found->second, &error);
        record->peripherals.erase(found);
        record->reportedThisScan.erase(printer.get());
    }
}

// Only centrals made with a restore identifier get willRestoreState.
void SimulatedRadio::restoreState() {
    MutexLock lock(mutex_);
    for (auto& record : centrals_) {
        CBCentralManager& central = *record->central;
        if (!central.options().restoreIdentifier || central.weak_from_this().expired()) continue;
        PostCentralEvent(central, [](CBCentralManagerDelegate& d, CBCentralManager& c) { d.willRestoreState(c); });
    }
}

SimulatedRadio::Central* SimulatedRadio::FindLocked(const CBCentralManager& central) const { return FindLocked(&central); }

// A linear search by address. It gives null for a central that never registered or has since
// unregistered.
SimulatedRadio::Central* SimulatedRadio::FindLocked(const CBCentralManager* central) const {
    for (const auto& record : centrals_) {
        if (record->central == central) return record.get();
    }
    return nullptr;
}

// The record starts at the current power state, and the first state event is queued at once.
void SimulatedRadio::Register(CBCentralManager& central) {
    MutexLock lock(mutex_);
    auto record = std::make_unique<Central>();
    record->central = &central;
    record->state = powerState_;
    centrals_.push_back(std::move(record));
    PostCentralEvent(central, [](CBCentralManagerDelegate& d, CBCentralManager& c) { d.centralManagerDidUpdateState(c); });
}

// The peripherals are only marked disconnected and their services emptied before the record and
// its peripheral map go. No delegate event is posted.
void SimulatedRadio::Unregister(CBCentralManager& central) {
    MutexLock lock(mutex_);
    auto found = std::find_if(centrals_.begin(), centrals_.end(),
                              [&](const auto& r) QV_REQUIRES(mutex_) { return r->central == &central; });
    if (found == centrals_.end()) return;
    for (auto& [printer, peripheral] : (*found)->peripherals) {
        SetState(*peripheral, CBPeripheral::Disconnected);
        SetServices(*peripheral, {});
    }
    centrals_.erase(found);
}

// An unregistered central reads as the unknown state.
int SimulatedRadio::CentralState(const CBCentralManager& central) const {
    MutexLock lock(mutex_);
    const Central* record = FindLocked(central);
    return record ? record->state : CBManagerStateUnknown;
}

bool SimulatedRadio::CentralScanning(const CBCentralManager& central) const {
    MutexLock lock(mutex_);
    const Central* record = FindLocked(central);
    return record && record->scanning;
}

// Ignored unless powered on. A scan started afresh forgets which printers it already reported.
// Calling this again while scanning keeps that set and only replaces the filter and the duplicate
// setting. Every advertising printer in range is reported straight away.
void SimulatedRadio::StartScan(CBCentralManager& central, const std::vector<CBUUID>& services, bool allowDuplicates) {
    MutexLock lock(mutex_);
    Central* record = FindLocked(central);
    if (!record || record->state != CBManagerStatePoweredOn) return;
    if (!record->scanning) record->reportedThisScan.clear();
    record->scanning = true;
    record->scanServices = services;
    record->allowDuplicates = allowDuplicates;
    for (auto& printer : printers_) {
        if (printer->advertising_) ReportLocked(*record, *printer);
    }
}

void SimulatedRadio::StopScan(CBCentralManager& central) {
    MutexLock lock(mutex_);
    if (Central* record = FindLocked(central)) record->scanning = false;
}

// A printer must pass the service filter first. Without duplicates, each printer is reported once
// per scan: for example, two advertise() calls give one discovery. The first report makes the
// peripheral object, with its own strand on the central's queue. Later reports reuse it, so a
// central sees one identity per printer.
void SimulatedRadio::ReportLocked(Central& record, SimulatedPrinter& printer) {
    std::vector<CBUUID> offered;
    for (const auto& service : printer.services_) offered.push_back(service.uuid);
    if (!Offers(record.scanServices, offered)) return;
    if (!record.allowDuplicates && !record.reportedThisScan.insert(&printer).second) return;

    CBCentralManager& central = *record.central;
    auto& peripheral = record.peripherals[&printer];
    if (!peripheral) {
        peripheral = std::make_shared<Peripheral>(*this, central, printer.weak_from_this(),
                                                  printer.name_, std::make_shared<DispatchStrand>(central.queue()));
    }
    CBAdvertisementData data;
    data.localName = printer.name_;
    if (!printer.manufacturerData_.empty()) data.manufacturerData = printer.manufacturerData_;
    data.serviceUUIDs = offered;
    const int rssi = printer.rssi_;
    std::shared_ptr<CBPeripheral> reported = peripheral;
    PostCentralEvent(central, [reported, data, rssi](CBCentralManagerDelegate& d, CBCentralManager& c) {
        d.didDiscoverPeripheral(c, reported, data, rssi);
    });
}

// Gives the owning central's record, or null. The peripheral must be this radio's subclass, its
// central must be registered and not expiring, and it must still be the current object in that
// central's map for its printer. A peripheral from before removePrinter, or one whose printer has
// gone, fails this last test.
SimulatedRadio::Central* SimulatedRadio::OwnerLocked(const CBPeripheral& peripheral) const {
    if (&peripheral.radio() != this) return nullptr;
    const auto& p = static_cast<const Peripheral&>(peripheral);
    Central* record = FindLocked(p.owner);
    if (!record || record->central->weak_from_this().expired()) return nullptr;
    auto found = record->peripherals.find(p.printer.lock().get());
    if (found == record->peripherals.end() || found->second.get() != &peripheral) return nullptr;
    return record;
}

bool SimulatedRadio::KnowsPeripheral(const CBCentralManager& central, const CBPeripheral& peripheral) const {
    MutexLock lock(mutex_);
    const Central* record = OwnerLocked(peripheral);
    return record && record->central == &central;
}

// Only the owning central may connect, and only from Disconnected while powered on. The state
// turns to Connecting before the printer's answer is known; Ignore leaves it there, as an
// out-of-range printer does, until a cancel. connectCount counts only attempts that reach an
// in-range printer.
void SimulatedRadio::Connect(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) {
    if (!peripheral) return;
    MutexLock lock(mutex_);
    Central* record = OwnerLocked(*peripheral);
    if (!record || record->central != &central) return;
    if (record->state != CBManagerStatePoweredOn || peripheral->state() != CBPeripheral::Disconnected) return;
    SetState(*peripheral, CBPeripheral::Connecting);
    auto printer = static_cast<Peripheral&>(*peripheral).printer.lock();
    if (!printer || !printer->inRange_) return;  // stays pending, as with a device out of reach
    ++printer->connectCount_;
    switch (printer->connectAnswer_) {
    case SimulatedPrinter::ConnectAnswer::Accept:
        SetState(*peripheral, CBPeripheral::Connected);
        PostConnectionEvent(*peripheral, central, [peripheral](CBCentralManagerDelegate& d, CBCentralManager& c) {
            d.didConnectPeripheral(c, peripheral);
        });
        break;
    case SimulatedPrinter::ConnectAnswer::Fail: {
        SetState(*peripheral, CBPeripheral::Disconnected);
        const NSError error = Error(14, "Peer removed pairing information");
        PostConnectionEvent(*peripheral, central, [peripheral, error](CBCentralManagerDelegate& d, CBCentralManager& c) {
            d.didFailToConnectPeripheral(c, peripheral, &error);
        });
        break;
    }
    case SimulatedPrinter::ConnectAnswer::Ignore:
        break;
    }
}

// A printer set to ignore cancels keeps the link as it is, pending or up. Otherwise the link ends
// with no error, and a peripheral that is already disconnected gets no event.
void SimulatedRadio::CancelConnection(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) {
    if (!peripheral) return;
    MutexLock lock(mutex_);
    Central* record = OwnerLocked(*peripheral);
    if (!record || record->central != &central) return;
    auto printer = static_cast<Peripheral&>(*peripheral).printer.lock();
    if (printer && printer->ignoresCancel_) return;
    DropLinkLocked(*record, std::static_pointer_cast<Peripheral>(peripheral), nullptr);
}

// A peripheral that is already disconnected gets no second event. The error is copied into the
// event because callers pass local values that are gone by the time it runs; null stands for a
// disconnect that was asked for.
void SimulatedRadio::DropLinkLocked(Central& record, const std::shared_ptr<Peripheral>& peripheral,
                                    const NSError* error) {
    if (peripheral->state() == CBPeripheral::Disconnected) return;
    SetState(*peripheral, CBPeripheral::Disconnected);
    ForgetServices(*peripheral);
    std::optional<NSError> copy;
    if (error) copy = *error;
    std::shared_ptr<CBPeripheral> dropped = peripheral;
    PostConnectionEvent(*peripheral, *record.central,
                     [dropped, copy](CBCentralManagerDelegate& d, CBCentralManager& c) {
                         d.didDisconnectPeripheral(c, dropped, copy ? &*copy : nullptr);
                     });
}

// Null unless the peripheral is connected and still owned, and its printer still exists and is in
// range. The GATT calls use this as their gate and do nothing when it fails.
std::shared_ptr<SimulatedPrinter> SimulatedRadio::LinkedPrinterLocked(const CBPeripheral& peripheral) const {
    if (peripheral.state() != CBPeripheral::Connected || !OwnerLocked(peripheral)) return nullptr;
    auto printer = static_cast<const Peripheral&>(peripheral).printer.lock();
    return printer && printer->inRange_ ? printer : nullptr;
}

// A failing discovery leaves the known services untouched. On success, services whose UUID the
// printer still offers are kept as the same objects, so characteristics found earlier survive a
// rediscovery; services no longer offered drop out.
void SimulatedRadio::DiscoverServices(CBPeripheral& peripheral) {
    MutexLock lock(mutex_);
    auto printer = LinkedPrinterLocked(peripheral);
    if (!printer) return;
    if (printer->serviceDiscoveryFails_) {
        const NSError error = Error(3, "Service discovery failed.");
        PostPeripheralEvent(peripheral, [error](CBPeripheralDelegate& d, CBPeripheral& p) { d.didDiscoverServices(p, &error); });
        return;
    }
    const auto known = peripheral.services();
    std::vector<std::shared_ptr<CBService>> services;
    for (const auto& offered : printer->services_) {
        auto same = std::find_if(known.begin(), known.end(), [&](const auto& s) { return s->UUID() == offered.uuid; });
        services.push_back(same != known.end() ? *same : std::make_shared<CBService>(offered.uuid));
    }
    SetServices(peripheral, std::move(services));
    PostPeripheralEvent(peripheral, [](CBPeripheralDelegate& d, CBPeripheral& p) { d.didDiscoverServices(p, nullptr); });
}

// The service must be one of this peripheral's current objects and must still be offered by the
// printer. Characteristics are matched by UUID in the same way, so existing objects keep their
// notifying flag and value.
void SimulatedRadio::DiscoverCharacteristics(CBPeripheral& peripheral, const std::shared_ptr<CBService>& service) {
    if (!service) return;
    MutexLock lock(mutex_);
    auto printer = LinkedPrinterLocked(peripheral);
    if (!printer) return;
    const auto services = peripheral.services();
    if (std::find(services.begin(), services.end(), service) == services.end()) return;
    auto offered = std::find_if(printer->services_.begin(), printer->services_.end(),
                                [&](const auto& s) { return s.uuid == service->UUID(); });
    if (offered == printer->services_.end()) return;
    const auto known = service->characteristics();
    std::vector<std::shared_ptr<CBCharacteristic>> characteristics;
    for (const auto& c : offered->characteristics) {
        const CBUUID uuid(c.uuid);
        auto same = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k->UUID() == uuid; });
        characteristics.push_back(same != known.end() ? *same
                                                      : std::make_shared<CBCharacteristic>(service->UUID(), uuid, c.properties));
    }
    SetCharacteristics(*service, std::move(characteristics));
    PostPeripheralEvent(peripheral, [service](CBPeripheralDelegate& d, CBPeripheral& p) {
        d.didDiscoverCharacteristicsForService(p, service, nullptr);
    });
}

// Compares pointers, so a characteristic from another peripheral, or one replaced by a later
// discovery, is refused.
bool SimulatedRadio::OwnsCharacteristicLocked(const CBPeripheral& peripheral,
                                              const std::shared_ptr<CBCharacteristic>& characteristic) const {
    if (!characteristic) return false;
    for (const auto& service : peripheral.services()) {
        for (const auto& c : service->characteristics()) {
            if (c == characteristic) return true;
        }
    }
    return false;
}

// The notify-failure setting takes precedence over a characteristic that cannot notify, and the
// flag changes only on success. The subscribe handler runs only after a successful enable, once
// the event is queued, and with the radio's lock released so that it may call back into the
// printer, for example to notify.
void SimulatedRadio::SetNotify(CBPeripheral& peripheral, bool enabled,
                               const std::shared_ptr<CBCharacteristic>& characteristic) {
    MutexLock lock(mutex_);
    auto printer = LinkedPrinterLocked(peripheral);
    if (!printer || !OwnsCharacteristicLocked(peripheral, characteristic)) return;
    const bool canNotify = characteristic->properties() & (CBCharacteristicPropertyNotify | CBCharacteristicPropertyIndicate);
    std::optional<NSError> error;
    if (printer->notifyFails_) {
        error = Error(10, "The attribute could not be found.");
    } else if (!canNotify) {
        error = Error(6, "The request is not supported.");
    } else {
        SetNotifying(*characteristic, enabled);
    }
    PostPeripheralEvent(peripheral, [characteristic, error](CBPeripheralDelegate& d, CBPeripheral& p) {
        d.didUpdateNotificationStateForCharacteristic(p, characteristic, error ? &*error : nullptr);
    });
    auto subscribed = printer->subscribeHandler_;
    if (!enabled || error || !subscribed) return;
    lock.unlock();
    subscribed(characteristic->UUID().UUIDString());
}

// A without-response write to a characteristic lacking that property is dropped with no record,
// while a with-response one gets an error. An accepted write is recorded before the handler runs
// unlocked. If the link dropped or changed meanwhile, no answer is posted. A without-response
// write posts an event only when the handler answers something other than None.
void SimulatedRadio::Write(CBPeripheral& peripheral, const std::vector<uint8_t>& data,
                           const std::shared_ptr<CBCharacteristic>& characteristic, int type) {
    MutexLock lock(mutex_);
    auto printer = LinkedPrinterLocked(peripheral);
    if (!printer || !OwnsCharacteristicLocked(peripheral, characteristic)) return;
    const bool withResponse = type == CBCharacteristicWriteWithResponse;
    const int needed = withResponse ? CBCharacteristicPropertyWrite : CBCharacteristicPropertyWriteWithoutResponse;
    SimulatedPrinter::WriteAnswer answer = withResponse ? SimulatedPrinter::WriteAnswer::Confirm
                                                        : SimulatedPrinter::WriteAnswer::None;
    if (!(characteristic->properties() & needed)) {
        if (!withResponse) return;  // dropped silently, as the platform does
        answer = SimulatedPrinter::WriteAnswer::Error;
    } else {
        SimulatedWrite write{characteristic->serviceUUID().UUIDString(), characteristic->UUID().UUIDString(), data, type};
        printer->writes_.push_back(write);
        auto handler = printer->writeHandler_;
        if (handler) {
            lock.unlock();
            answer = handler(write);
            lock.lock();
            if (LinkedPrinterLocked(peripheral) != printer) return;  // the link dropped meanwhile
        }
    }
    if (answer == SimulatedPrinter::WriteAnswer::None) return;
    std::optional<NSError> error;
    if (answer == SimulatedPrinter::WriteAnswer::Error) error = Error(3, "Writing is not permitted.");
    PostPeripheralEvent(peripheral, [characteristic, error](CBPeripheralDelegate& d, CBPeripheral& p) {
        d.didWriteValueForCharacteristic(p, characteristic, error ? &*error : nullptr);
    });
}

// Gives the printer's limit for the write type, or 20 when the peripheral's printer has gone.
int SimulatedRadio::MaximumWriteLength(const CBPeripheral& peripheral, int type) const {
    MutexLock lock(mutex_);
    auto printer = static_cast<const Peripheral&>(peripheral).printer.lock();
    if (!printer) return 20;
    return type == CBCharacteristicWriteWithResponse ? printer->maxWithResponse_ : printer->maxWithoutResponse_;
}

void SimulatedRadio::Advertise(SimulatedPrinter& printer) {
    MutexLock lock(mutex_);
    if (!printer.inRange_ || !printer.advertising_) return;
    for (auto& record : centrals_) {
        if (record->scanning && !record->central->weak_from_this().expired()) ReportLocked(*record, printer);
    }
}

// Queues one event for each notifying characteristic with that UUID on each central linked to this
// printer, and returns whether any was queued. The value is stored on the characteristic only when
// the event runs on the peripheral's strand, just before the delegate reads it. An error event
// leaves the stored value unchanged.
bool SimulatedRadio::Notify(SimulatedPrinter& printer, const CBUUID& characteristic, const std::vector<uint8_t>* value) {
    MutexLock lock(mutex_);
    bool delivered = false;
    for (auto& record : centrals_) {
        auto found = record->peripherals.find(&printer);
        if (found == record->peripherals.end() || found->second->state() != CBPeripheral::Connected) continue;
        for (const auto& service : found->second->services()) {
            for (const auto& c : service->characteristics()) {
                if (!(c->UUID() == characteristic) || !c->isNotifying()) continue;
                delivered = true;
                std::optional<std::vector<uint8_t>> bytes;
                if (value) bytes = *value;
                PostPeripheralEvent(*found->second, [c, bytes](CBPeripheralDelegate& d, CBPeripheral& p) {
                    if (!bytes) {
                        const NSError error = Error(2, "The value could not be read.");
                        d.didUpdateValueForCharacteristic(p, c, &error);
                        return;
                    }
                    SetValue(*c, *bytes);
                    d.didUpdateValueForCharacteristic(p, c, nullptr);
                });
            }
        }
    }
    return delivered;
}

// Drops each central's link with the given error but keeps the peripherals, so the same objects
// can connect again.
void SimulatedRadio::DisconnectPrinter(SimulatedPrinter& printer, const NSError& error) {
    MutexLock lock(mutex_);
    for (auto& record : centrals_) {
        auto found = record->peripherals.find(&printer);
        if (found != record->peripherals.end()) DropLinkLocked(*record, found->second, &error);
    }
}

// Runs with the radio's lock held. A link to any one central is enough.
bool SimulatedRadio::PrinterConnectedLocked(const SimulatedPrinter& printer) const {
    for (const auto& record : centrals_) {
        auto found = record->peripherals.find(&printer);
        if (found != record->peripherals.end() && found->second->state() == CBPeripheral::Connected) return true;
    }
    return false;
}

// True when any connected central has a characteristic with this UUID whose notifying flag is set.
bool SimulatedRadio::PrinterNotifyingLocked(const SimulatedPrinter& printer, const CBUUID& characteristic) const {
    for (const auto& record : centrals_) {
        auto found = record->peripherals.find(&printer);
        if (found == record->peripherals.end() || found->second->state() != CBPeripheral::Connected) continue;
        for (const auto& service : found->second->services()) {
            for (const auto& c : service->characteristics()) {
                if (c->UUID() == characteristic && c->isNotifying()) return true;
            }
        }
    }
    return false;
}
