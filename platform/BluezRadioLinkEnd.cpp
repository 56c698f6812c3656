// The end of the BlueZ radio's links: a cancel, a lost or failed link, an adapter that went,
// and the process's end.
#include <algorithm>
#include <chrono>

#include "platform/BluezPeripheral.h"
#include "platform/BluezTiming.h"
#include "platform/ForkedChild.h"
#include "platform/NSLog.h"

using namespace bluez;

bool BluezRadio::DeviceInUseLocked(const std::string& path) const {
    for (const auto& record : centrals_) {
        auto peripheral = PeripheralAtLocked(*record, path);
        if (peripheral && peripheral->state() != CBPeripheral::Disconnected) return true;
    }
    return false;
}

void BluezRadio::DisconnectDeviceLocked(const std::string& path) {
    ++links_[path].disconnects;
    BluezBus::Instance().Post([this, path] {
        auto& bus = BluezBus::Instance();
        auto done = [this, path](sd_bus_message*) {
            MutexLock lock(mutex_);
            if (DeviceLink* link = LinkLocked(path); link && link->disconnects > 0) --link->disconnects;
            TryWaitingConnectsLocked(path);
            TidyLinkLocked(path);
        };
        if (!bus.Call(bus.NewCall(path, kDevice, "Disconnect"), GetBluezTiming().callTimeoutMs, done)) done(nullptr);
    });
}

// The link ends at once for the caller; the calls that end it at BlueZ have been written to
// the bus when this returns (bounded), so a process that ends right after leaves no link.
void BluezRadio::CancelConnection(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) {
    if (!peripheral) return;
    MutexLock lock(mutex_);
    Central* record = OwnerLocked(*peripheral);
    if (!record || record->central != &central || peripheral->state() == CBPeripheral::Disconnected) return;
    std::set<std::string> sessions;
    const bool ending = EndLinkLocked(*record, static_cast<Peripheral&>(*peripheral), std::nullopt, &sessions);
    BluezBus::Instance().Post([this] { ReconcileDiscovery(); });
    if (!ending) return;
    const auto deadline = WaitForStopsLocked(lock, sessions);
    lock.unlock();
    FlushUntil(deadline);
}

// Waits until the StopNotify of each session is on its way, where a notify call of ours still
// unanswered holds it back (the Disconnect does not wait for it); the others go with the work
// already posted. Returns the deadline by which the caller waits for the bus to write what
// went: one bound for both, so a dead bus or a silent BlueZ never holds a close.
std::chrono::steady_clock::time_point BluezRadio::WaitForStopsLocked(MutexLock<LogHoldingMutex>& lock,
                                                                     const std::set<std::string>& sessions) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetBluezTiming().linkEndFlushMs);
    std::vector<std::string> held;
    for (const auto& path : sessions) {
        if (auto found = notify_.find(path); found != notify_.end() && found->second.busy) held.push_back(path);
    }
    if (held.empty() || BluezBus::Instance().OnBusThread()) return deadline;
    notifyCalls_.wait_until(lock, deadline, [&]() QV_REQUIRES(mutex_) {
        return std::all_of(held.begin(), held.end(), [&](const auto& path) QV_REQUIRES(mutex_) {
            return StopOnItsWayLocked(path);
        });
    });
    return deadline;
}

void BluezRadio::FlushUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    BluezBus::Instance().Flush(static_cast<int>(std::max<int64_t>(left.count(), 0)));
}

// Whether the session needs no StopNotify of ours, or its StopNotify is on its way.
bool BluezRadio::StopOnItsWayLocked(const std::string& path) const {
    auto found = notify_.find(path);
    if (found == notify_.end()) return true;
    const NotifySession& session = found->second;
    if (!session.holders.empty()) return true;  // another peripheral of ours holds it
    return session.busy ? session.stopping : !session.active;
}

// Drops the link, and ends it at BlueZ as far as it got there: its notification sessions, and
// the device's link unless another central of ours uses it. Whether calls went out that a
// cancel waits to see written, and the sessions released.
bool BluezRadio::EndLinkLocked(Central& record, Peripheral& peripheral, const std::optional<NSError>& error,
                               std::set<std::string>* sessions) {
    const bool reachedBluez =
        peripheral.connectStage == Peripheral::ConnectStage::Sent || peripheral.state() == CBPeripheral::Connected;
    bool sent = !peripheral.notifyHeld.empty();
    if (sessions) sessions->insert(peripheral.notifyHeld.begin(), peripheral.notifyHeld.end());
    DropLinkLocked(record, peripheral, error);
    if (reachedBluez && !DeviceInUseLocked(peripheral.path)) {
        DisconnectDeviceLocked(peripheral.path);
        sent = true;
    }
    return sent;
}

// The link of one peripheral is down for its central: its writes answered, one disconnect
// event (none when the central is going), its notification sessions released and its writers
// woken.
void BluezRadio::DropLinkLocked(Central& record, Peripheral& peripheral, const std::optional<NSError>& error) {
    if (peripheral.state() == CBPeripheral::Disconnected) return;
    SetState(peripheral, CBPeripheral::Disconnected);
    DropWritesLocked(peripheral, error.value_or(LinkLost()));
    ++peripheral.linkGeneration;
    peripheral.connectStage = Peripheral::ConnectStage::None;
    peripheral.servicesWanted = false;
    peripheral.early.clear();
    for (const auto& path : peripheral.notifyHeld) {
        auto session = notify_.find(path);
        if (session == notify_.end()) continue;
        session->second.holders.erase(&peripheral);
        BluezBus::Instance().Post([this, path] { ReconcileNotify(path); });
    }
    peripheral.notifyHeld.clear();
    ForgetServices(peripheral);
    peripheral.servicesByPath.clear();
    peripheral.characteristicsByPath.clear();
    commandSlots_.notify_all();
    if (record.central->weak_from_this().expired()) return;  // the central is going
    std::shared_ptr<CBPeripheral> dropped = std::static_pointer_cast<CBPeripheral>(peripheral.shared_from_this());
    PostConnectionEvent(peripheral, *record.central,
                        [dropped, error](CBCentralManagerDelegate& d, CBCentralManager& c) {
                            d.didDisconnectPeripheral(c, dropped, error ? &*error : nullptr);
                        });
}

void BluezRadio::DropAllLinksLocked(const std::optional<NSError>& error, bool keepWaiting) {
    auto drop = [&](Central& record, Peripheral& peripheral) QV_REQUIRES(mutex_) {
        if (!keepWaiting || peripheral.connectStage != Peripheral::ConnectStage::Waiting) {
            DropLinkLocked(record, peripheral, error);
        }
    };
    for (auto& record : centrals_) {
        for (auto& [leaf, peripheral] : record->peripherals) drop(*record, *peripheral);
        for (auto& [leaf, weak] : record->absent) {
            if (auto peripheral = weak.lock()) drop(*record, *peripheral);
        }
    }
}

void BluezRadio::LinkLostLocked(const std::string& path) {
    for (auto& record : centrals_) {
        auto peripheral = PeripheralAtLocked(*record, path);
        // A connect under way learns its outcome from its reply.
        if (peripheral && peripheral->state() == CBPeripheral::Connected) DropLinkLocked(*record, *peripheral, LinkLost());
    }
}

// A write without response that BlueZ refused: the link is not usable, as the platform tells
// when its link fails.
void BluezRadio::LinkFailedLocked(Peripheral& peripheral, const NSError& error) {
    Central* record = OwnerLocked(peripheral);
    if (!record || peripheral.state() != CBPeripheral::Connected) return;
    NSLog("BlueZ: a write without response to %s was refused (%s): the link is dropped", peripheral.leaf.c_str(),
          error.localizedDescription.c_str());
    EndLinkLocked(*record, peripheral, error);
}

// ---- The end of the process ----

// At a normal exit the links still held are ended as a cancel ends them, bounded, without
// telling the application: nothing it registered runs from here on. A forked child's exit
// leaves its parent's links alone and takes no lock: one may have been held at the fork.
void BluezRadio::EndLinksAtExit() {
    if (InForkedChild()) return;  // the handler is inherited; the links are the parent's
    std::vector<std::string> sessions;
    std::set<std::string> devices;
    {
        MutexLock lock(mutex_);
        exiting_ = true;
        for (const auto& [path, session] : notify_) {
            // A busy active session has its StopNotify on the bus already.
            if (session.active && !session.busy) sessions.push_back(path);
        }
        auto held = [&](const Peripheral& peripheral) {
            if (peripheral.connectStage == Peripheral::ConnectStage::Sent || peripheral.state() == CBPeripheral::Connected) {
                devices.insert(peripheral.path);
            }
        };
        for (const auto& record : centrals_) {
            for (const auto& [leaf, peripheral] : record->peripherals) held(*peripheral);
            for (const auto& [leaf, weak] : record->absent) {
                if (auto peripheral = weak.lock()) held(*peripheral);
            }
        }
    }
    if (sessions.empty() && devices.empty()) return;
    auto end = [sessions, devices] {
        auto& bus = BluezBus::Instance();
        const int timeout = GetBluezTiming().callTimeoutMs;
        for (const auto& path : sessions) bus.Call(bus.NewCall(path, kCharacteristic, "StopNotify"), timeout, [](sd_bus_message*) {});
        for (const auto& path : devices) bus.Call(bus.NewCall(path, kDevice, "Disconnect"), timeout, [](sd_bus_message*) {});
    };
    auto& bus = BluezBus::Instance();
    const int bound = GetBluezTiming().linkEndFlushMs;
    // exit() called on the bus thread: work posted there would never run.
    if (bus.OnBusThread()) {
        end();
        bus.FlushHere(bound);
        return;
    }
    bus.Post(end);
    bus.Flush(bound);
}
