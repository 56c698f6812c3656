#include "platform/BluezRadio.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "platform/BluezPeripheral.h"
#include "platform/BluezTiming.h"
#include "platform/DispatchQueue.h"

using namespace bluez;

// Constant-initialised and never destroyed: the exit handler and the bus thread take it
// until the process ends.
static_assert(std::is_trivially_destructible_v<LogHoldingMutex>);
constinit LogHoldingMutex BluezRadio::mutex_;

BluezRadio& BluezRadio::Instance() {
    static auto* radio = new BluezRadio;  // the bus thread uses it until the process ends
    return *radio;
}

BluezRadio::BluezRadio() {
    // A link BlueZ was asked for outlives its client unless ended: the platform ends a
    // program's links when the program ends, so this one does too.
    std::atexit([] { Instance().EndLinksAtExit(); });
}

BluezRadio::Footprint BluezRadio::FootprintForTesting() const {
    MutexLock lock(mutex_);
    Footprint footprint;
    footprint.devices = devices_.size();
    for (const auto& record : centrals_) footprint.peripherals += record->peripherals.size() + record->absent.size();
    footprint.links = links_.size();
    footprint.writeQueues = writes_.size();
    return footprint;
}

void BluezRadio::PostCentralEvent(CBCentralManager& central, CentralEvent event) {
    if (!exiting_.load()) Radio::PostCentralEvent(central, std::move(event));
}

void BluezRadio::PostConnectionEvent(CBPeripheral& peripheral, CBCentralManager& central, CentralEvent event) {
    if (!exiting_.load()) Radio::PostConnectionEvent(peripheral, central, std::move(event));
}

void BluezRadio::PostPeripheralEvent(CBPeripheral& peripheral, PeripheralEvent event) {
    if (!exiting_.load()) Radio::PostPeripheralEvent(peripheral, std::move(event));
}

// ---- Centrals ----

void BluezRadio::Register(CBCentralManager& central) {
    {
        MutexLock lock(mutex_);
        auto record = std::make_unique<Central>();
        record->central = &central;
        if (known_) {
            record->state = state_;
            record->stateReported = true;
            PostCentralEvent(central, [](CBCentralManagerDelegate& d, CBCentralManager& c) { d.centralManagerDidUpdateState(c); });
        }
        centrals_.push_back(std::move(record));
    }
    BluezBus::Instance().Start(*this);
}

void BluezRadio::Unregister(CBCentralManager& central) {
    bool ending = false;
    std::set<std::string> sessions;
    std::vector<std::shared_ptr<Peripheral>> peripherals;  // released unlocked, after the flush
    std::unique_ptr<Central> record;
    MutexLock lock(mutex_);
    auto found = std::find_if(centrals_.begin(), centrals_.end(),
                              [&](const auto& r) QV_REQUIRES(mutex_) { return r->central == &central; });
    if (found == centrals_.end()) return;
    record = std::move(*found);
    centrals_.erase(found);
    for (auto& [leaf, peripheral] : record->peripherals) peripherals.push_back(peripheral);
    for (auto& [leaf, weak] : record->absent) {
        if (auto peripheral = weak.lock()) peripherals.push_back(peripheral);
    }
    std::set<std::string> devices;
    for (auto& peripheral : peripherals) {
        devices.insert(peripheral->path);
        ending = EndLinkLocked(*record, *peripheral, std::nullopt, &sessions) || ending;
    }
    BluezBus::Instance().Post([this] { BluezBus::AssertOnBusThread(); ReconcileDiscovery(); });
    if (!ending) return;
    const auto deadline = WaitForStopsLocked(lock, sessions, devices);
    lock.unlock();
    FlushUntil(deadline);
}

BluezRadio::Central* BluezRadio::FindLocked(const CBCentralManager& central) const { return FindLocked(&central); }

BluezRadio::Central* BluezRadio::FindLocked(const CBCentralManager* central) const {
    for (const auto& record : centrals_) {
        if (record->central == central) return record.get();
    }
    return nullptr;
}

int BluezRadio::CentralState(const CBCentralManager& central) const {
    MutexLock lock(mutex_);
    const Central* record = FindLocked(central);
    return record ? record->state : CBManagerStateUnknown;
}

bool BluezRadio::CentralScanning(const CBCentralManager& central) const {
    MutexLock lock(mutex_);
    const Central* record = FindLocked(central);
    return record && record->scanning;
}

// ---- The adapter and the state ----

bool BluezRadio::EligibleAdapterLocked(const std::string& path) const {
    auto adapter = adapters_.find(path);
    if (adapter == adapters_.end()) return false;
    if (adapterSetting_.empty()) return true;
    return path == adapterSetting_ || path == "/org/bluez/" + adapterSetting_ ||
           strcasecmp(adapter->second.address.c_str(), adapterSetting_.c_str()) == 0;
}

// The adapter in use stays while it is there and powered, so one added later never takes
// over its links. Otherwise the first powered one in BlueZ's numbering (hci0 before hci1 before
// hci10, whatever order BlueZ lists them in), else the one in use, else the first.
std::string BluezRadio::ChooseAdapterLocked() const {
    const bool inUse = !adapter_.empty() && EligibleAdapterLocked(adapter_);
    if (inUse && adapters_.at(adapter_).powered) return adapter_;
    for (const auto& path : adapterOrder_) {
        if (EligibleAdapterLocked(path) && adapters_.at(path).powered) return path;
    }
    if (inUse) return adapter_;
    for (const auto& path : adapterOrder_) {
        if (EligibleAdapterLocked(path)) return path;
    }
    return {};
}

void BluezRadio::UpdateStateLocked() {
    const std::string adapter = ChooseAdapterLocked();
    int state = CBManagerStateUnknown;
    if (known_) {
        state = adapter.empty() ? CBManagerStateUnsupported
                                : (adapters_.at(adapter).powered ? CBManagerStatePoweredOn : CBManagerStatePoweredOff);
    }
    const bool adapterChanged = adapter != adapter_;
    // Links through the old adapter are gone; a connect that has not reached BlueZ yet goes on
    // waiting for its device on the new one.
    if (adapterChanged && !adapter_.empty() && state == CBManagerStatePoweredOn) DropAllLinksLocked(LinkLost(), true);
    if (state != CBManagerStatePoweredOn) DropAllLinksLocked(NotPoweredOn());
    adapter_ = adapter;
    state_ = state;
    if (state == CBManagerStateUnknown) return;
    for (auto& record : centrals_) {
        if (record->stateReported && record->state == state && !adapterChanged) continue;
        record->state = state;
        record->stateReported = true;
        if (state != CBManagerStatePoweredOn) record->scanning = false;
        PostCentralEvent(*record->central,
                         [](CBCentralManagerDelegate& d, CBCentralManager& c) { d.centralManagerDidUpdateState(c); });
    }
    if (adapterChanged && state == CBManagerStatePoweredOn) {
        // What the new adapter already knows: in range for the scans, and the connects waiting
        // for a device it lists.
        for (auto& [path, device] : devices_) {
            if (device.adapter != adapter_) continue;
            std::optional<LinkClaim> claim;
            if (ReportableLocked(path, device, &claim)) SightingLocked(path, claim);
            TryWaitingConnectsLocked(path);
        }
    }
    commandSlots_.notify_all();
    BluezBus::Instance().Post([this] { BluezBus::AssertOnBusThread(); ReconcileDiscovery(); });
}

// ---- Peripherals ----

BluezRadio::Central* BluezRadio::OwnerLocked(const CBPeripheral& peripheral) const {
    if (&peripheral.radio() != this) return nullptr;
    const auto& p = static_cast<const Peripheral&>(peripheral);
    Central* record = FindLocked(p.owner);
    return record && KnownPeripheralLocked(*record, p.leaf).get() == &p ? record : nullptr;
}

std::shared_ptr<BluezRadio::Peripheral> BluezRadio::KnownPeripheralLocked(const Central& record,
                                                                          const std::string& leaf) const {
    auto found = record.peripherals.find(leaf);
    if (found != record.peripherals.end()) return found->second;
    auto absent = record.absent.find(leaf);
    return absent != record.absent.end() ? absent->second.lock() : nullptr;
}

// Listed, not merely remembered in absent for whoever still holds it.
bool BluezRadio::KnowsPeripheral(const CBCentralManager& central, const CBPeripheral& peripheral) const {
    MutexLock lock(mutex_);
    const Central* record = OwnerLocked(peripheral);
    if (!record || record->central != &central) return false;
    auto listed = record->peripherals.find(static_cast<const Peripheral&>(peripheral).leaf);
    return listed != record->peripherals.end() && listed->second.get() == &peripheral;
}

std::shared_ptr<BluezRadio::Peripheral> BluezRadio::PeripheralAtLocked(const Central& record,
                                                                       const std::string& path) const {
    auto found = record.peripherals.find(Leaf(path));
    return found != record.peripherals.end() && found->second->path == path ? found->second : nullptr;
}

// The central's object for a device BlueZ lists: the one it already has for that address,
// wherever it was seen before, or a new one.
std::shared_ptr<BluezRadio::Peripheral> BluezRadio::PeripheralForLocked(Central& record, const std::string& path) {
    const std::string leaf = Leaf(path);
    auto& peripheral = record.peripherals[leaf];
    if (!peripheral) {
        auto absent = record.absent.find(leaf);
        if (absent != record.absent.end()) {
            peripheral = absent->second.lock();
            record.absent.erase(absent);
        }
    }
    if (!peripheral) {
        CBCentralManager& central = *record.central;
        auto device = devices_.find(path);
        peripheral = std::make_shared<Peripheral>(*this, central, leaf, path,
                                                  device != devices_.end() ? device->second.name : std::nullopt,
                                                  std::make_shared<DispatchStrand>(central.queue()));
    }
    // A link keeps the device it was made through; an idle peripheral follows the adapter.
    if (peripheral->state() == CBPeripheral::Disconnected) peripheral->path = path;
    return peripheral;
}

// BlueZ no longer lists the device: the object is remembered only while someone else holds
// it, so devices passing by leave nothing behind.
void BluezRadio::ForgetPeripheralLocked(Central& record, const std::string& leaf) {
    auto found = record.peripherals.find(leaf);
    if (found == record.peripherals.end()) return;
    std::weak_ptr<Peripheral> weak = found->second;
    record.peripherals.erase(found);
    if (weak.expired()) return;
    record.absent[leaf] = weak;
    // Held only by events on their way, most are forgotten soon: swept a little later, and at
    // once whenever the map has doubled, so that a burst of devices leaves no pile behind.
    ArmSweepLocked(GetBluezTiming().sweepMs);
    if (record.absent.size() >= record.absentSweepAt) SweepLocked(record);
}

// Timers cannot be taken back: a sooner sweep supersedes one armed for later.
void BluezRadio::ArmSweepLocked(int ms) {
    const uint64_t due = NowUs() + static_cast<uint64_t>(std::max(ms, 0)) * 1000u;
    if (sweepDueUs_ != 0 && sweepDueUs_ <= due) return;
    sweepDueUs_ = due;
    sweepDelayMs_ = ms;
    BluezBus::Instance().After(ms, [this, due] {
        BluezBus::AssertOnBusThread();
        SweepAbsent(due);
    });
}

void BluezRadio::SweepLocked(Central& record) {
    std::erase_if(record.absent, [](const auto& entry) { return entry.second.expired(); });
    record.absentSweepAt = std::max<size_t>(64, 2 * record.absent.size());
}

void BluezRadio::SweepAbsent(uint64_t due) {
    MutexLock lock(mutex_);
    if (due != sweepDueUs_) return;
    sweepDueUs_ = 0;
    bool held = false;
    for (auto& record : centrals_) {
        SweepLocked(*record);
        held = held || !record->absent.empty();
    }
    // Events still on their way (a slow queue) hold some: they are looked at again, less often
    // while they stay, since an application may keep one for good.
    if (held) ArmSweepLocked(std::min(2 * std::max(sweepDelayMs_, 1), 64 * std::max(GetBluezTiming().sweepMs, 1)));
}
