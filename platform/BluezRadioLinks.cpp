// The BlueZ radio's links: connecting, the services and the link's MTU, notification
// sessions, and the end of links at a cancel and at the process's end.
#include <algorithm>
#include <cstring>

#include "platform/BluezPeripheral.h"
#include "platform/BluezTiming.h"
#include "platform/NSLog.h"

using namespace bluez;

namespace {

// BlueZ took the device for a Classic Bluetooth one and failed there.
bool ClassicFailure(const sd_bus_error* error) {
    if (!error) return false;
    if (error->name && std::strncmp(error->name, "org.bluez.Error.BREDR.", 22) == 0) return true;
    return error->message && std::strstr(error->message, "br-connection-") != nullptr;
}

}  // namespace

// ---- Connecting ----

void BluezRadio::Connect(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) {
    if (!peripheral || exiting_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Central* record = OwnerLocked(*peripheral);
    if (!record || record->central != &central) return;
    if (record->state != CBManagerStatePoweredOn || peripheral->state() != CBPeripheral::Disconnected) return;
    auto& p = static_cast<Peripheral&>(*peripheral);
    SetState(p, CBPeripheral::Connecting);
    const uint64_t attempt = ++p.attempt;
    p.connect = Peripheral::Connect::Waiting;
    std::weak_ptr<Peripheral> weak = std::static_pointer_cast<Peripheral>(peripheral);
    BluezBus::Instance().Post([this, weak, attempt] { TryConnect(weak, attempt); });
    BluezBus::Instance().Post([this] { ReconcileDiscovery(); });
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
    if (!link.connectSent && link.disconnects == 0 && !link.settling) links_.erase(found);
}

// Sends the connect of a waiting peripheral once the adapter lists its device and BlueZ is done
// with the device: no Connect of ours under way, no disconnect of ours, no failed attempt still
// being torn down, and the pause after a failure over.
void BluezRadio::TryConnect(const std::weak_ptr<Peripheral>& weak, uint64_t attempt) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto peripheral = weak.lock();
    if (!peripheral || peripheral->attempt != attempt || peripheral->connect != Peripheral::Connect::Waiting) return;
    if (adapter_.empty()) return;
    const std::string path = adapter_ + "/" + peripheral->leaf;
    auto device = devices_.find(path);
    if (device == devices_.end()) return;  // scanning finds it; its sighting tries again
    DeviceLink& link = links_[path];
    if (link.connectSent || link.disconnects > 0 || link.settling) return;  // tried again when that ends
    const uint64_t now = NowUs();
    if (now < link.notBeforeUs) {
        if (!link.retryArmed) {
            link.retryArmed = true;
            const int ms = static_cast<int>((link.notBeforeUs - now + 999) / 1000);
            BluezBus::Instance().After(ms, [this, path] {
                std::lock_guard<std::mutex> lock(mutex_);
                if (DeviceLink* link = LinkLocked(path)) link->retryArmed = false;
                TryWaitingConnectsLocked(path);
            });
        }
        return;
    }
    peripheral->path = path;
    peripheral->connect = Peripheral::Connect::Sent;
    link.connectSent = true;
    // Through the LE bearer where BlueZ offers it: Device1.Connect prefers Classic Bluetooth
    // for a dual-mode printer.
    const char* interface = device->second.leBearer ? kLeBearer : kDevice;
    lock.unlock();
    auto& bus = BluezBus::Instance();
    auto answered = [this, weak, attempt, path](sd_bus_message* reply) { OnConnectReply(weak, attempt, path, reply); };
    if (!bus.Call(bus.NewCall(path, interface, "Connect"), GetBluezTiming().connectTimeoutMs, answered)) {
        answered(nullptr);
    }
}

void BluezRadio::OnConnectReply(const std::weak_ptr<Peripheral>& weak, uint64_t attempt, const std::string& path,
                                sd_bus_message* reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    const sd_bus_error* error = ErrorIn(reply);
    const bool connected = reply && (!error || sd_bus_error_has_name(error, "org.bluez.Error.AlreadyConnected"));
    DeviceLink* link = LinkLocked(path);
    if (link) link->connectSent = false;
    auto peripheral = weak.lock();
    const bool current =
        peripheral && peripheral->attempt == attempt && peripheral->connect == Peripheral::Connect::Sent;
    if (connected) {
        if (link) {
            link->backoffMs = 0;
            link->notBeforeUs = 0;
        }
        Central* record = current ? FindLocked(peripheral->owner) : nullptr;
        if (record) {
            peripheral->connect = Peripheral::Connect::None;
            SetState(*peripheral, CBPeripheral::Connected);
            std::shared_ptr<CBPeripheral> target = peripheral;
            PostConnectionEvent(*peripheral, *record->central,
                                [target](CBCentralManagerDelegate& d, CBCentralManager& c) {
                                    d.didConnectPeripheral(c, target);
                                });
        }
        TryWaitingConnectsLocked(path);
        TidyLinkLocked(path);
        return;
    }
    const NSError failure = reply ? ErrorOf(error, kErrorConnectionFailed)
                                  : NSError{kErrorConnectionFailed, "The connection could not be made."};
    if (!link) {
        if (current) ReportConnectFailureLocked(weak, attempt, failure);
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
        if (current) link->failures.push_back(FailedConnect{weak, attempt, failure});
        if (!link->settling) {
            link->settling = true;
            const uint64_t generation = ++link->settleGeneration;
            BluezBus::Instance().After(timing.connectSettleMs, [this, path, generation] {
                std::lock_guard<std::mutex> lock(mutex_);
                DeviceLink* link = LinkLocked(path);
                if (link && link->settling && link->settleGeneration == generation) SettledLocked(path);
            });
        }
        return;
    }
    if (current) ReportConnectFailureLocked(weak, attempt, failure);
    TryWaitingConnectsLocked(path);
    TidyLinkLocked(path);
}

void BluezRadio::ReportConnectFailureLocked(const std::weak_ptr<Peripheral>& weak, uint64_t attempt,
                                            const NSError& error) {
    auto peripheral = weak.lock();
    if (!peripheral || peripheral->attempt != attempt || peripheral->connect != Peripheral::Connect::Sent) return;
    Central* record = FindLocked(peripheral->owner);
    if (!record) return;
    peripheral->connect = Peripheral::Connect::None;
    SetState(*peripheral, CBPeripheral::Disconnected);
    ++peripheral->attempt;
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
    for (const auto& failure : failures) ReportConnectFailureLocked(failure.peripheral, failure.attempt, failure.error);
    TryWaitingConnectsLocked(path);
    TidyLinkLocked(path);
}

// Connects waiting for the device (of any central), now that it may be reached: the central's
// object for that address takes the device the adapter lists.
void BluezRadio::TryWaitingConnectsLocked(const std::string& path) {
    if (adapter_.empty() || Parent(path) != adapter_) return;
    const std::string leaf = Leaf(path);
    const bool listed = devices_.count(path) > 0;
    for (auto& record : centrals_) {
        auto peripheral = KnownPeripheralLocked(*record, leaf);
        if (!peripheral) continue;
        if (listed && !record->peripherals.count(leaf)) {
            record->peripherals[leaf] = peripheral;
            record->absent.erase(leaf);
        }
        if (peripheral->connect != Peripheral::Connect::Waiting) continue;
        std::weak_ptr<Peripheral> weak = peripheral;
        const uint64_t attempt = peripheral->attempt;
        BluezBus::Instance().Post([this, weak, attempt] { TryConnect(weak, attempt); });
    }
}

bool BluezRadio::DeviceInUseLocked(const std::string& path) const {
    for (const auto& record : centrals_) {
        auto peripheral = PeripheralAtLocked(*record, path);
        if (peripheral && peripheral->state() != CBPeripheral::Disconnected) return true;
    }
    return false;
}

void BluezRadio::DisconnectDevice(const std::string& path) {
    ++links_[path].disconnects;
    BluezBus::Instance().Post([this, path] {
        auto& bus = BluezBus::Instance();
        auto done = [this, path](sd_bus_message*) {
            std::lock_guard<std::mutex> lock(mutex_);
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
    bool ending = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Central* record = OwnerLocked(*peripheral);
        if (!record || record->central != &central || peripheral->state() == CBPeripheral::Disconnected) return;
        ending = EndLinkLocked(*record, static_cast<Peripheral&>(*peripheral), std::nullopt);
        BluezBus::Instance().Post([this] { ReconcileDiscovery(); });
    }
    if (ending) BluezBus::Instance().Flush(GetBluezTiming().linkEndFlushMs);
}

// Drops the link, and ends it at BlueZ as far as it got there: its notification sessions, and
// the device's link unless another central of ours uses it. Whether calls went out that a
// cancel waits to see written.
bool BluezRadio::EndLinkLocked(Central& record, Peripheral& peripheral, const std::optional<NSError>& error) {
    const bool reachedBluez =
        peripheral.connect == Peripheral::Connect::Sent || peripheral.state() == CBPeripheral::Connected;
    bool sent = !peripheral.notifyHeld.empty();
    DropLinkLocked(record, peripheral, error);
    if (reachedBluez && !DeviceInUseLocked(peripheral.path)) {
        DisconnectDevice(peripheral.path);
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
    ++peripheral.attempt;
    peripheral.connect = Peripheral::Connect::None;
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
    auto drop = [&](Central& record, Peripheral& peripheral) {
        if (!keepWaiting || peripheral.connect != Peripheral::Connect::Waiting) DropLinkLocked(record, peripheral, error);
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

// ---- Services and the link's MTU ----

void BluezRadio::DiscoverServices(CBPeripheral& peripheral) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peripheral.state() != CBPeripheral::Connected || !OwnerLocked(peripheral)) return;
    auto& p = static_cast<Peripheral&>(peripheral);
    auto device = devices_.find(p.path);
    if (device != devices_.end() && device->second.servicesResolved) {
        DeliverServicesLocked(p);
        return;
    }
    p.servicesWanted = true;
}

void BluezRadio::ServicesReadyLocked(const std::string& path) {
    for (auto& record : centrals_) {
        auto peripheral = PeripheralAtLocked(*record, path);
        if (peripheral && peripheral->servicesWanted && peripheral->state() == CBPeripheral::Connected) {
            DeliverServicesLocked(*peripheral);
        }
    }
}

// The services go to the platform once the link's MTU is known: with its GATT cache, BlueZ
// does not announce the MTU again when a link comes up, so it is asked for first, and the
// profiles size their writes by it from the start.
void BluezRadio::DeliverServicesLocked(Peripheral& peripheral) {
    peripheral.servicesWanted = true;
    DeviceLink& link = links_[peripheral.path];
    if (link.mtu == DeviceLink::Mtu::Asking) return;
    if (link.mtu == DeviceLink::Mtu::Unknown) {
        std::string probe;
        bool known = false;
        for (const auto& [path, info] : characteristics_) {
            if (!Below(path, peripheral.path)) continue;
            known = known || info.mtu.has_value();
            const bool commands = info.properties & CBCharacteristicPropertyWriteWithoutResponse;
            if (probe.empty() || (commands && !(characteristics_.at(probe).properties &
                                                CBCharacteristicPropertyWriteWithoutResponse))) {
                probe = path;
            }
        }
        if (!known && !probe.empty()) {
            link.mtu = DeviceLink::Mtu::Asking;
            const std::string device = peripheral.path;
            BluezBus::Instance().Post([this, device, probe] { AskMtu(device, probe); });
            return;
        }
        link.mtu = DeviceLink::Mtu::Answered;
    }
    peripheral.servicesWanted = false;
    std::map<std::string, std::shared_ptr<CBService>> byPath;
    std::vector<std::shared_ptr<CBService>> services;
    for (const auto& [path, info] : services_) {
        if (info.device != peripheral.path) continue;
        auto known = peripheral.servicesByPath.find(path);
        auto service = known != peripheral.servicesByPath.end() && known->second->UUID() == info.uuid
                           ? known->second
                           : std::make_shared<CBService>(info.uuid);
        byPath[path] = service;
        services.push_back(service);
    }
    peripheral.servicesByPath = std::move(byPath);
    SetServices(peripheral, std::move(services));
    PostPeripheralEvent(peripheral, [](CBPeripheralDelegate& d, CBPeripheral& p) { d.didDiscoverServices(p, nullptr); });
}

// Properties.Get answers the live MTU while the device is connected (BlueZ 5.62 and later);
// without an answer the link keeps the least MTU.
void BluezRadio::AskMtu(const std::string& device, const std::string& characteristic) {
    auto answered = [this, device, characteristic](sd_bus_message* reply) {
        uint16_t mtu = 0;
        bool got = false;
        if (reply && !ErrorIn(reply) && sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "q") > 0) {
            got = sd_bus_message_read_basic(reply, SD_BUS_TYPE_UINT16, &mtu) > 0;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = characteristics_.find(characteristic);
        if (got && found != characteristics_.end()) found->second.mtu = mtu;
        DeviceLink* link = LinkLocked(device);
        if (!link || link->mtu != DeviceLink::Mtu::Asking) return;
        link->mtu = DeviceLink::Mtu::Answered;
        ServicesReadyLocked(device);
    };
    auto& bus = BluezBus::Instance();
    sd_bus_message* call = bus.NewCall(characteristic, kProperties, "Get");
    if (call && sd_bus_message_append(call, "ss", kCharacteristic, "MTU") < 0) {
        sd_bus_message_unref(call);
        call = nullptr;
    }
    if (!bus.Call(call, GetBluezTiming().callTimeoutMs, answered)) answered(nullptr);
}

void BluezRadio::DiscoverCharacteristics(CBPeripheral& peripheral, const std::shared_ptr<CBService>& service) {
    if (!service) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (peripheral.state() != CBPeripheral::Connected || !OwnerLocked(peripheral)) return;
    auto& p = static_cast<Peripheral&>(peripheral);
    auto owned = std::find_if(p.servicesByPath.begin(), p.servicesByPath.end(),
                              [&](const auto& entry) { return entry.second == service; });
    if (owned == p.servicesByPath.end()) return;
    const std::string servicePath = owned->first;
    std::vector<std::shared_ptr<CBCharacteristic>> characteristics;
    for (const auto& [path, info] : characteristics_) {
        if (info.service != servicePath) continue;
        auto& known = p.characteristicsByPath[path];
        if (!known || !(known->UUID() == info.uuid)) {
            known = std::make_shared<CBCharacteristic>(service->UUID(), info.uuid, info.properties);
        }
        characteristics.push_back(known);
    }
    SetCharacteristics(*service, std::move(characteristics));
    PostPeripheralEvent(peripheral, [service](CBPeripheralDelegate& d, CBPeripheral& p) {
        d.didDiscoverCharacteristicsForService(p, service, nullptr);
    });
}

bool BluezRadio::OwnsCharacteristicLocked(const Peripheral& peripheral, const std::shared_ptr<CBCharacteristic>& c,
                                          std::string* path) const {
    if (!c) return false;
    for (const auto& [charPath, known] : peripheral.characteristicsByPath) {
        if (known != c || !characteristics_.count(charPath)) continue;
        if (path) *path = charPath;
        return true;
    }
    return false;
}

// BlueZ gives every characteristic of a link the same MTU: the one written without response
// counts, else any the link knows.
int BluezRadio::MaximumWriteLength(const CBPeripheral& peripheral, int type) const {
    if (type == CBCharacteristicWriteWithResponse) return 512;
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<int> mtu;
    if (&peripheral.radio() == this) {
        const auto& p = static_cast<const Peripheral&>(peripheral);
        if (auto written = characteristics_.find(p.mtuCharacteristic); written != characteristics_.end()) {
            mtu = written->second.mtu;
        }
        for (auto it = characteristics_.lower_bound(p.path + "/"); !mtu && it != characteristics_.end(); ++it) {
            if (!Below(it->first, p.path)) break;
            mtu = it->second.mtu;
        }
    }
    return (mtu && *mtu >= 23 ? *mtu : 23) - 3;
}

// ---- The end of the process ----

// At a normal exit the links still held are ended as a cancel ends them, bounded, without
// telling the application: nothing it registered runs from here on.
void BluezRadio::EndLinksAtExit() {
    std::vector<std::string> sessions;
    std::set<std::string> devices;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        exiting_ = true;
        for (const auto& [path, session] : notify_) {
            if (session.active) sessions.push_back(path);
        }
        auto held = [&](const Peripheral& peripheral) {
            if (peripheral.connect == Peripheral::Connect::Sent || peripheral.state() == CBPeripheral::Connected) {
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
    auto& bus = BluezBus::Instance();
    bus.Post([sessions, devices] {
        auto& bus = BluezBus::Instance();
        const int timeout = GetBluezTiming().callTimeoutMs;
        for (const auto& path : sessions) bus.Call(bus.NewCall(path, kCharacteristic, "StopNotify"), timeout, [](sd_bus_message*) {});
        for (const auto& path : devices) bus.Call(bus.NewCall(path, kDevice, "Disconnect"), timeout, [](sd_bus_message*) {});
    });
    bus.Flush(GetBluezTiming().linkEndFlushMs);
}

// ---- Notifications ----

void BluezRadio::SetNotify(CBPeripheral& peripheral, bool enabled,
                           const std::shared_ptr<CBCharacteristic>& characteristic) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peripheral.state() != CBPeripheral::Connected || !OwnerLocked(peripheral)) return;
    auto& p = static_cast<Peripheral&>(peripheral);
    std::string path;
    if (!OwnsCharacteristicLocked(p, characteristic, &path)) return;
    if (!(characteristic->properties() & (CBCharacteristicPropertyNotify | CBCharacteristicPropertyIndicate))) {
        const NSError error{kErrorUnknown, "The request is not supported."};
        PostPeripheralEvent(p, [characteristic, error](CBPeripheralDelegate& d, CBPeripheral& target) {
            d.didUpdateNotificationStateForCharacteristic(target, characteristic, &error);
        });
        return;
    }
    NotifySession& session = notify_[path];
    if (enabled) {
        session.holders.insert(&p);
        p.notifyHeld.insert(path);
        p.early.emplace(path, std::vector<std::vector<uint8_t>>{});
    } else {
        session.holders.erase(&p);
        p.notifyHeld.erase(path);
        p.early.erase(path);
    }
    session.requests.push_back(NotifyRequest{std::static_pointer_cast<Peripheral>(p.shared_from_this()), p.attempt,
                                             characteristic, enabled});
    BluezBus::Instance().Post([this, path] { ReconcileNotify(path); });
}

// Keeps this connection's notification session on a characteristic in line with its holders,
// one call at a time, and answers the requests that the session's state now satisfies.
void BluezRadio::ReconcileNotify(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = notify_.find(path);
    if (found == notify_.end() || found->second.busy) return;
    NotifySession& session = found->second;
    const bool wanted = !session.holders.empty();
    if (wanted == session.active) {
        AnswerNotifyLocked(session, wanted, nullptr);
        AnswerNotifyLocked(session, !wanted, nullptr);
        if (!wanted && session.requests.empty()) notify_.erase(found);
        return;
    }
    session.busy = true;
    lock.unlock();
    auto& bus = BluezBus::Instance();
    auto answered = [this, path, wanted](sd_bus_message* reply) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = notify_.find(path);
            if (found == notify_.end()) return;
            NotifySession& session = found->second;
            session.busy = false;
            const sd_bus_error* error = reply ? ErrorIn(reply) : nullptr;
            const sd_bus_error failed = SD_BUS_ERROR_MAKE_CONST(SD_BUS_ERROR_FAILED, "The request could not be sent.");
            if (!reply) error = &failed;
            // A session that could not be stopped is gone with its link all the same.
            if (!error || !wanted) session.active = wanted;
            AnswerNotifyLocked(session, wanted, error);
        }
        ReconcileNotify(path);
    };
    if (!bus.Call(bus.NewCall(path, kCharacteristic, wanted ? "StartNotify" : "StopNotify"),
                  GetBluezTiming().callTimeoutMs, answered)) {
        answered(nullptr);
    }
}

// Answers the waiting requests of one direction: the platform learns the new notification
// state, and values that came while it was being switched on follow it.
void BluezRadio::AnswerNotifyLocked(NotifySession& session, bool enable, const sd_bus_error* error) {
    std::optional<NSError> failure;
    if (error) failure = ErrorOf(error, kErrorUnknown);
    std::deque<NotifyRequest> rest;
    for (auto& request : session.requests) {
        if (request.enable != enable) {
            rest.push_back(std::move(request));
            continue;
        }
        auto peripheral = request.peripheral.lock();
        if (!peripheral || peripheral->attempt != request.attempt) continue;
        const auto characteristic = request.characteristic;
        std::string path;
        OwnsCharacteristicLocked(*peripheral, characteristic, &path);
        std::vector<std::vector<uint8_t>> early;
        if (auto held = peripheral->early.find(path); held != peripheral->early.end()) {
            early.swap(held->second);
            if (!enable || failure) peripheral->early.erase(held);
        }
        if (failure && enable) {
            session.holders.erase(peripheral.get());
            peripheral->notifyHeld.erase(path);
        } else {
            SetNotifying(*characteristic, enable);
        }
        PostPeripheralEvent(*peripheral, [characteristic, failure](CBPeripheralDelegate& d, CBPeripheral& p) {
            d.didUpdateNotificationStateForCharacteristic(p, characteristic, failure ? &*failure : nullptr);
        });
        if (!enable || failure) continue;
        for (auto& value : early) {
            PostPeripheralEvent(*peripheral, [characteristic, value](CBPeripheralDelegate& d, CBPeripheral& p) {
                SetValue(*characteristic, value);
                d.didUpdateValueForCharacteristic(p, characteristic, nullptr);
            });
        }
    }
    session.requests.swap(rest);
}

void BluezRadio::OnValueLocked(const std::string& path, const std::vector<uint8_t>& value) {
    for (auto& record : centrals_) {
        auto peripheral = PeripheralAtLocked(*record, Parent(Parent(path)));
        if (!peripheral || peripheral->state() != CBPeripheral::Connected) continue;
        auto known = peripheral->characteristicsByPath.find(path);
        if (known == peripheral->characteristicsByPath.end()) continue;
        const auto characteristic = known->second;
        if (!characteristic->isNotifying()) {
            // Switching on: the value waits until the platform learnt that it is on.
            auto early = peripheral->early.find(path);
            if (early != peripheral->early.end()) early->second.push_back(value);
            continue;
        }
        PostPeripheralEvent(*peripheral, [characteristic, value](CBPeripheralDelegate& d, CBPeripheral& p) {
            SetValue(*characteristic, value);
            d.didUpdateValueForCharacteristic(p, characteristic, nullptr);
        });
    }
}
