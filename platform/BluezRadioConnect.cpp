// The BlueZ radio's connects: one attempt at a time per device, spaced after failures, held
// until BlueZ has torn a failed one down, and through the LE bearer where BlueZ offers it.
#include <algorithm>
#include <cstring>

#include "platform/BluezPeripheral.h"
#include "platform/BluezTiming.h"
#include "platform/NSLog.h"
#include "platform/PrinterLock.h"

using namespace bluez;

namespace {

// BlueZ took the device for a Classic Bluetooth one and failed there.
bool ClassicFailure(const sd_bus_error* error) {
    if (!error) return false;
    if (error->name && std::strncmp(error->name, "org.bluez.Error.BREDR.", 22) == 0) return true;
    return error->message && std::strstr(error->message, "br-connection-") != nullptr;
}

// What the lock's record says while we hold it, from before our Connect: linked (taken over at
// once should we die) for a link our Connect brings up or one a program of ours left linked or
// ending; left for another client's link that we take over after its grace.
PrinterLinkRecord HeldRecord(bool connected, const PrinterLockLook& before) {
    const bool ours = !connected || (before.state == PrinterLockState::Free &&
                                     (before.record == PrinterLinkRecord::Linked || before.record == PrinterLinkRecord::Ending));
    return ours ? PrinterLinkRecord::Linked : PrinterLinkRecord::Left;
}

}  // namespace

void BluezRadio::Connect(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) {
    if (!peripheral || exiting_.load()) return;
    MutexLock lock(mutex_);
    Central* record = OwnerLocked(*peripheral);
    if (!record || record->central != &central) return;
    if (record->state != CBManagerStatePoweredOn || peripheral->state() != CBPeripheral::Disconnected) return;
    auto& p = static_cast<Peripheral&>(*peripheral);
    SetState(p, CBPeripheral::Connecting);
    const uint64_t generation = ++p.linkGeneration;
    p.connectStage = Peripheral::ConnectStage::Waiting;
    std::weak_ptr<Peripheral> weak = std::static_pointer_cast<Peripheral>(peripheral);
    BluezBus::Instance().Post([this, weak, generation] {
        BluezBus::AssertOnBusThread();
        TryConnect(weak, generation);
    });
    BluezBus::Instance().Post([this] { BluezBus::AssertOnBusThread(); ReconcileDiscovery(); });
}

BluezRadio::DeviceLink* BluezRadio::LinkLocked(const std::string& path) {
    auto found = links_.find(path);
    return found != links_.end() ? &found->second : nullptr;
}

// A device's link record goes once BlueZ no longer lists the device and no call about it is
// under way.
void BluezRadio::TidyLinkLocked(const std::string& path) {
    auto found = links_.find(path);
    if (found == links_.end() || devices_.count(path)) return;
    const DeviceLink& link = found->second;
    if (!link.connectSent && link.disconnects == 0 && !link.settling && link.printerKey.empty() && !link.endPending) {
        links_.erase(found);
    }
}

// Sends the connect of a waiting peripheral once the adapter lists its device, no other program
// holds its link and this process holds the printer's lock, and BlueZ is done with the device:
// no Connect of ours under way, no disconnect of ours, no failed attempt still being torn
// down, and the pause after a failure over.
void BluezRadio::TryConnect(const std::weak_ptr<Peripheral>& weak, uint64_t generation) {
    MutexLock lock(mutex_);
    if (exiting_.load()) return;  // the exit handler ended the links: none is made after it
    auto peripheral = weak.lock();
    if (!peripheral || peripheral->linkGeneration != generation ||
        peripheral->connectStage != Peripheral::ConnectStage::Waiting) {
        return;
    }
    if (adapter_.empty()) return;
    const std::string path = adapter_ + "/" + peripheral->leaf;
    auto device = devices_.find(path);
    if (device == devices_.end()) return;  // scanning finds it; its sighting tries again
    if (!busIdKnown_) return;  // tried again once the printers' locks can be named
    PrinterLockLook probed;
    LinkClaim claim = ClaimOfLocked(path, device->second, &probed);
    if (!Takeable(claim)) return;  // tried again when the holder lets go, or the grace ends
    DeviceLink& link = links_[path];
    if (link.connectSent || link.disconnects > 0 || link.settling || link.endPending) return;  // tried again when that ends
    const uint64_t now = NowUs();
    if (now < link.notBeforeUs) {
        if (!link.retryArmed) {
            link.retryArmed = true;
            const int ms = static_cast<int>((link.notBeforeUs - now + 999) / 1000);
            BluezBus::Instance().After(ms, [this, path] {
                BluezBus::AssertOnBusThread();
                MutexLock lock(mutex_);
                if (DeviceLink* link = LinkLocked(path)) link->retryArmed = false;
                TryWaitingConnectsLocked(path);
            });
        }
        return;
    }
    const bool connected = device->second.connected;
    if (link.printerKey.empty() && claim != LinkClaim::Ours) {
        // Only one process takes the lock, however many wait; the others go on waiting.
        const std::string& key = device->second.printerKey;
        const PrinterLockLook taken =
            key.empty() ? PrinterLockLook{} : PrinterLocks::Instance().Acquire(key, HeldRecord(connected, probed));
        if (taken.state == PrinterLockState::HeldElsewhere) {
            NoteHeldElsewhereLocked(path);
            return;
        }
        if (taken.state == PrinterLockState::Free && taken.record != probed.record) {
            // Another program let go between the look and the take: what it left decides.
            claim = ClaimGivenLockLocked(path, device->second, taken);
            if (!Takeable(claim)) {
                PrinterLocks::Instance().Release(key, taken.record);
                return;
            }
            PrinterLocks::Instance().Record(key, HeldRecord(connected, taken));
        }
        if (taken.state != PrinterLockState::Unusable) link.printerKey = key;
        // Ours to end: a link our Connect brings up, or one left behind that we take over,
        // unless a program of ours left it to another client.
        const bool leftToAnother = taken.state == PrinterLockState::Free && taken.record == PrinterLinkRecord::Left;
        link.mayEnd = !connected || (claim == LinkClaim::LeftBehind && !leftToAnother);
        link.disconnectSent = false;
    } else if (!link.printerKey.empty() && !connected) {
        // The lock still held from an earlier link of ours: this Connect brings up a new one.
        link.mayEnd = true;
        link.disconnectSent = false;
        PrinterLocks::Instance().Record(link.printerKey, PrinterLinkRecord::Linked);
    }
    peripheral->path = path;
    peripheral->connectStage = Peripheral::ConnectStage::Sent;
    link.connectSent = true;
    device->second.quietSinceUs = 0;
    device->second.endingSinceUs = 0;
    // Through the LE bearer where BlueZ offers it: Device1.Connect prefers Classic Bluetooth
    // for a dual-mode printer.
    const char* interface = device->second.leBearer ? kLeBearer : kDevice;
    lock.unlock();
    auto& bus = BluezBus::Instance();
    auto answered = [this, weak, generation, path](sd_bus_message* reply) {
        BluezBus::AssertOnBusThread();
        OnConnectReply(weak, generation, path, reply);
    };
    if (!bus.Call(bus.NewCall(path, interface, "Connect"), GetBluezTiming().connectTimeoutMs, answered)) {
        answered(nullptr);
    }
}

void BluezRadio::OnConnectReply(const std::weak_ptr<Peripheral>& weak, uint64_t generation, const std::string& path,
                                sd_bus_message* reply) {
    MutexLock lock(mutex_);
    const sd_bus_error* error = ErrorIn(reply);
    const bool connected = reply && (!error || sd_bus_error_has_name(error, "org.bluez.Error.AlreadyConnected"));
    DeviceLink* link = LinkLocked(path);
    if (link) link->connectSent = false;
    auto peripheral = weak.lock();
    const bool current =
        peripheral && peripheral->linkGeneration == generation && peripheral->connectStage == Peripheral::ConnectStage::Sent;
    if (connected) {
        if (link) {
            link->backoffMs = 0;
            link->notBeforeUs = 0;
        }
        Central* record = current ? FindLocked(peripheral->owner) : nullptr;
        if (record && link && !link->mayEnd && ForeignSessionLocked(path)) {
            // Another client's session came onto the link first: it is theirs, and the
            // connect waits as for a printer in use.
            peripheral->connectStage = Peripheral::ConnectStage::Waiting;
            ReleasePrinterLocked(path);
            return;
        }
        if (record) {
            peripheral->connectStage = Peripheral::ConnectStage::None;
            SetState(*peripheral, CBPeripheral::Connected);
            std::shared_ptr<CBPeripheral> target = peripheral;
            PostConnectionEvent(*peripheral, *record->central,
                                [target](CBCentralManagerDelegate& d, CBCentralManager& c) {
                                    d.didConnectPeripheral(c, target);
                                });
        }
        TryWaitingConnectsLocked(path);
        ReleasePrinterLocked(path);
        TidyLinkLocked(path);
        return;
    }
    const NSError failure = reply ? ErrorOf(error, kErrorConnectionFailed)
                                  : NSError{kErrorConnectionFailed, "The connection could not be made."};
    if (!link) {
        if (current) ReportConnectFailureLocked(weak, generation, failure);
        return;
    }
    // The next attempt waits a little longer each time, so that an open retrying at once does
    // not hammer bluetoothd.
    const BluezTiming timing = GetBluezTiming();
    link->backoffMs = link->backoffMs > 0 ? std::min(2 * link->backoffMs, timing.connectBackoffMaxMs)
                                          : timing.connectBackoffFirstMs;
    link->notBeforeUs = NowUs() + static_cast<uint64_t>(std::max(link->backoffMs, 0)) * 1000u;
    if (ClassicFailure(error) && !link->classicLogged) {
        link->classicLogged = true;
        NSLog("BlueZ: %s was connected over Classic Bluetooth (BR/EDR), not Bluetooth LE, and failed (%s). "
              "Use a BlueZ that offers the LE bearer, set ControllerMode = le in /etc/bluetooth/main.conf, "
              "or remove a Classic Bluetooth pairing of the printer.",
              Leaf(path).c_str(), failure.localizedDescription.c_str());
    }
    // BlueZ may answer before it has torn the attempt down, and a Connect sent meanwhile fails
    // again: the failure is reported, and the next attempt sent, once the device shows
    // disconnected, or after a bound.
    auto device = devices_.find(path);
    if (device != devices_.end() && device->second.connected) {
        if (current) link->failures.push_back(FailedConnect{weak, generation, failure});
        if (!link->settling) {
            link->settling = true;
            const uint64_t generation = ++link->settleGeneration;
            BluezBus::Instance().After(timing.connectSettleMs, [this, path, generation] {
                BluezBus::AssertOnBusThread();
                MutexLock lock(mutex_);
                DeviceLink* link = LinkLocked(path);
                if (link && link->settling && link->settleGeneration == generation) SettledLocked(path);
            });
        }
        return;
    }
    if (current) ReportConnectFailureLocked(weak, generation, failure);
    ReleasePrinterLocked(path);
    TryWaitingConnectsLocked(path);
    TidyLinkLocked(path);
}

void BluezRadio::ReportConnectFailureLocked(const std::weak_ptr<Peripheral>& weak, uint64_t generation,
                                            const NSError& error) {
    auto peripheral = weak.lock();
    if (!peripheral || peripheral->linkGeneration != generation ||
        peripheral->connectStage != Peripheral::ConnectStage::Sent) {
        return;
    }
    Central* record = FindLocked(peripheral->owner);
    if (!record) return;
    peripheral->connectStage = Peripheral::ConnectStage::None;
    SetState(*peripheral, CBPeripheral::Disconnected);
    ++peripheral->linkGeneration;
    std::shared_ptr<CBPeripheral> target = peripheral;
    PostConnectionEvent(*peripheral, *record->central, [target, error](CBCentralManagerDelegate& d, CBCentralManager& c) {
        d.didFailToConnectPeripheral(c, target, &error);
    });
}

// BlueZ is done with a failed attempt: its failure is reported and waiting connects may go.
void BluezRadio::SettledLocked(const std::string& path) {
    DeviceLink* link = LinkLocked(path);
    if (!link) return;
    link->settling = false;
    std::vector<FailedConnect> failures;
    failures.swap(link->failures);
    for (const auto& failure : failures) ReportConnectFailureLocked(failure.peripheral, failure.linkGeneration, failure.error);
    ReleasePrinterLocked(path);
    TryWaitingConnectsLocked(path);
    TidyLinkLocked(path);
}

// Connects waiting for the device (of any central), now that it may be reached: the central's
// object for that address takes the device the adapter lists. Whether any waits.
bool BluezRadio::TryWaitingConnectsLocked(const std::string& path) {
    if (adapter_.empty() || Parent(path) != adapter_) return false;
    const std::string leaf = Leaf(path);
    const bool listed = devices_.count(path) > 0;
    bool waiting = false;
    for (auto& record : centrals_) {
        auto peripheral = KnownPeripheralLocked(*record, leaf);
        if (!peripheral) continue;
        if (listed && !record->peripherals.count(leaf)) {
            record->peripherals[leaf] = peripheral;
            record->absent.erase(leaf);
        }
        if (peripheral->connectStage != Peripheral::ConnectStage::Waiting) continue;
        waiting = true;
        std::weak_ptr<Peripheral> weak = peripheral;
        const uint64_t generation = peripheral->linkGeneration;
        BluezBus::Instance().Post([this, weak, generation] {
            BluezBus::AssertOnBusThread();
            TryConnect(weak, generation);
        });
    }
    return waiting;
}
