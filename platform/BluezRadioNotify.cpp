// The BlueZ radio's notification sessions: one per characteristic of a link, shared by the
// peripherals that want it, switched one call at a time, and the values they bring.
#include <algorithm>
#include <cstring>

#include "platform/BluezPeripheral.h"
#include "platform/BluezTiming.h"

using namespace bluez;

void BluezRadio::SetNotify(CBPeripheral& peripheral, bool enabled,
                           const std::shared_ptr<CBCharacteristic>& characteristic) {
    MutexLock lock(mutex_);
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
    session.requests.push_back(NotifyRequest{std::static_pointer_cast<Peripheral>(p.shared_from_this()), p.linkGeneration,
                                             characteristic, enabled});
    BluezBus::Instance().Post([this, path] { BluezBus::AssertOnBusThread(); ReconcileNotify(path); });
}

// Keeps this connection's notification session on a characteristic in line with its holders,
// one call at a time, and answers the requests that the session's state now satisfies.
void BluezRadio::ReconcileNotify(const std::string& path) {
    MutexLock lock(mutex_);
    auto found = notify_.find(path);
    if (found == notify_.end() || found->second.busy || found->second.retryArmed || found->second.checking) return;
    NotifySession& session = found->second;
    const bool wanted = !session.holders.empty();
    if (wanted == session.active && !session.doubt) {
        AnswerNotifyLocked(path, session, wanted, nullptr);
        AnswerNotifyLocked(path, session, !wanted, nullptr);
        if (!wanted && session.requests.empty()) notify_.erase(found);
        notifyCalls_.notify_all();
        SessionSettledLocked(path);
        return;
    }
    session.busy = true;
    session.stopping = !wanted;
    notifyCalls_.notify_all();
    lock.unlock();
    auto& bus = BluezBus::Instance();
    auto answered = [this, path, wanted](sd_bus_message* reply) {
        BluezBus::AssertOnBusThread();
        {
            MutexLock lock(mutex_);
            auto found = notify_.find(path);
            if (found == notify_.end()) return;
            NotifySession& session = found->second;
            session.busy = false;
            session.stopping = false;
            notifyCalls_.notify_all();
            const sd_bus_error* error = reply ? ErrorIn(reply) : nullptr;
            const sd_bus_error failed = SD_BUS_ERROR_MAKE_CONST(SD_BUS_ERROR_FAILED, "The request could not be sent.");
            if (!reply) error = &failed;
            // Our own session already on (asked twice, or armed from before a disconnection).
            if (wanted && error && sd_bus_error_has_name(error, "org.bluez.Error.InProgress")) error = nullptr;
            // An error of BlueZ's own says where the session stands; one of the bus (no reply, a
            // lost connection) does not, and BlueZ is asked again: until then the session,
            // should BlueZ show it on, is ours and not another program's.
            const bool answered = reply && (!error || (error->name && std::strncmp(error->name, "org.bluez.", 10) == 0));
            session.doubt = !answered;
            // A session that could not be stopped is gone with its link all the same.
            if (!error || !wanted) session.active = wanted && !error;
            auto characteristic = characteristics_.find(path);
            const bool stillShown = characteristic != characteristics_.end() && characteristic->second.notifying;
            if (!wanted && answered && stillShown) session.checking = true;
            AnswerNotifyLocked(path, session, wanted, error);
            if (session.doubt) {
                session.retryArmed = true;
                BluezBus::Instance().After(GetBluezTiming().notifyRetryMs, [this, path] {
                    BluezBus::AssertOnBusThread();
                    {
                        MutexLock lock(mutex_);
                        auto found = notify_.find(path);
                        if (found == notify_.end()) return;
                        found->second.retryArmed = false;
                    }
                    ReconcileNotify(path);
                });
            }
            if (session.checking) {
                lock.unlock();
                CheckNotifying(path);
                return;
            }
        }
        ReconcileNotify(path);
    };
    if (!bus.Call(bus.NewCall(path, kCharacteristic, wanted ? "StartNotify" : "StopNotify"),
                  GetBluezTiming().callTimeoutMs, answered)) {
        answered(nullptr);
    }
}

// Our StopNotify was answered, yet BlueZ still shows the characteristic notifying: its signal
// may only be late, or another client's session is on it. BlueZ answers what it is now.
void BluezRadio::CheckNotifying(const std::string& path) {
    auto& bus = BluezBus::Instance();
    auto answered = [this, path](sd_bus_message* reply) {
        BluezBus::AssertOnBusThread();
        {
            MutexLock lock(mutex_);
            auto found = notify_.find(path);
            if (found == notify_.end()) return;
            found->second.checking = false;
            int value = 0;
            if (reply && !ErrorIn(reply) && sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "b") > 0 &&
                sd_bus_message_read_basic(reply, SD_BUS_TYPE_BOOLEAN, &value) > 0) {
                if (auto characteristic = characteristics_.find(path); characteristic != characteristics_.end()) {
                    characteristic->second.notifying = value != 0;
                }
            }
            notifyCalls_.notify_all();
        }
        ReconcileNotify(path);
    };
    sd_bus_message* call = bus.NewCall(path, kProperties, "Get");
    if (call && sd_bus_message_append(call, "ss", kCharacteristic, "Notifying") < 0) {
        sd_bus_message_unref(call);
        call = nullptr;
    }
    if (!bus.Call(call, GetBluezTiming().callTimeoutMs, answered)) answered(nullptr);
}

// A session of ours is off (or gone): a link whose end waited for it is decided, and the
// device may now show another client's session.
void BluezRadio::SessionSettledLocked(const std::string& path) {
    if (OurSessionLocked(path)) return;
    const std::string device = Parent(Parent(path));
    DecideLinkEndsLocked(device);
    HolderMayHaveChangedLocked(device);
}

// Answers the waiting requests of one direction: the platform learns the new notification
// state, and values that came while it was being switched on follow it.
void BluezRadio::AnswerNotifyLocked(const std::string& path, NotifySession& session, bool enable,
                                    const sd_bus_error* error) {
    std::optional<NSError> failure;
    if (error) failure = ErrorOf(error, kErrorUnknown);
    std::deque<NotifyRequest> rest;
    for (auto& request : session.requests) {
        if (request.enable != enable) {
            rest.push_back(std::move(request));
            continue;
        }
        auto peripheral = request.peripheral.lock();
        if (!peripheral || peripheral->linkGeneration != request.linkGeneration) continue;
        const auto characteristic = request.characteristic;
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
            if (enable) peripheral->usable = true;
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

// The characteristic went: its requests are answered with an error, and a call still on the
// bus finds the session gone when its reply comes.
void BluezRadio::NotifyGoneLocked(const std::string& path) {
    auto found = notify_.find(path);
    if (found == notify_.end()) return;
    NotifySession session = std::move(found->second);
    notify_.erase(found);
    notifyCalls_.notify_all();
    const sd_bus_error gone = SD_BUS_ERROR_MAKE_CONST(SD_BUS_ERROR_UNKNOWN_OBJECT, "The handle is invalid.");
    AnswerNotifyLocked(path, session, true, &gone);
    AnswerNotifyLocked(path, session, false, &gone);
    DecideLinkEndsLocked(Parent(Parent(path)));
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
