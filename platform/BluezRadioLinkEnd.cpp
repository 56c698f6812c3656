// The end of the BlueZ radio's links: a cancel, a lost or failed link, an adapter that went,
// and the process's end.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "platform/BluezPeripheral.h"
#include "platform/BluezTiming.h"
#include "platform/ForkedChild.h"
#include "platform/NSLog.h"
#include "platform/PrinterLock.h"

using namespace bluez;

bool BluezRadio::DeviceInUseLocked(const std::string& path) const {
    for (const auto& record : centrals_) {
        auto peripheral = PeripheralAtLocked(*record, path);
        if (peripheral && peripheral->state() != CBPeripheral::Disconnected) return true;
    }
    return false;
}

void BluezRadio::DisconnectDeviceLocked(const std::string& path) {
    DeviceLink& link = links_[path];
    ++link.disconnects;
    // A program that ends before the answer leaves no link for the next to take at once: BlueZ
    // would answer its Connect and then end the link under it.
    link.disconnectSent = true;
    if (!link.printerKey.empty()) PrinterLocks::Instance().Record(link.printerKey, PrinterLinkRecord::Ending);
    BluezBus::Instance().Post([this, path] {
        BluezBus::AssertOnBusThread();
        auto& bus = BluezBus::Instance();
        auto done = [this, path](sd_bus_message*) {
            BluezBus::AssertOnBusThread();
            MutexLock lock(mutex_);
            if (DeviceLink* link = LinkLocked(path); link && link->disconnects > 0) --link->disconnects;
            ReleasePrinterLocked(path);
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
    const std::string path = static_cast<Peripheral&>(*peripheral).path;
    const bool ending = EndLinkLocked(*record, static_cast<Peripheral&>(*peripheral), std::nullopt, &sessions);
    BluezBus::Instance().Post([this] { BluezBus::AssertOnBusThread(); ReconcileDiscovery(); });
    if (!ending) return;
    const auto deadline = WaitForStopsLocked(lock, sessions, {path});
    lock.unlock();
    FlushUntil(deadline);
}

// Waits until the StopNotify of each session is on its way, where a notify call of ours still
// unanswered holds it back, and until the end of each device's link is decided (by half the
// bound at the latest: the Disconnect does not wait for a silent BlueZ); the others go with
// the work already posted. Returns the deadline by which the caller waits for the bus to write
// what went: one bound for all, so a dead bus or a silent BlueZ never holds a close.
std::chrono::steady_clock::time_point BluezRadio::WaitForStopsLocked(MutexLock<LogHoldingMutex>& lock,
                                                                     const std::set<std::string>& sessions,
                                                                     const std::set<std::string>& devices) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetBluezTiming().linkEndFlushMs);
    std::vector<std::string> held;
    for (const auto& path : sessions) {
        if (auto found = notify_.find(path); found != notify_.end() && found->second.busy) held.push_back(path);
    }
    auto pending = [&]() QV_REQUIRES(mutex_) {
        return std::any_of(devices.begin(), devices.end(), [&](const auto& path) QV_REQUIRES(mutex_) {
            const DeviceLink* link = LinkLocked(path);
            return link && link->endPending;
        });
    };
    if ((held.empty() && !pending()) || BluezBus::Instance().OnBusThread()) {
        for (const auto& path : devices) DecideLinkEndsLocked(path, true);
        return deadline;
    }
    // A link whose end waits for our sessions to settle is decided once they have, or, when
    // BlueZ is slow to answer, by half the bound: its Disconnect is then among what the caller
    // flushes.
    const auto decideBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetBluezTiming().linkEndFlushMs / 2);
    notifyCalls_.wait_until(lock, decideBy, [&]() QV_REQUIRES(mutex_) { return !pending(); });
    for (const auto& path : devices) DecideLinkEndsLocked(path, true);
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
// the device's link unless another central of ours uses it or it is not ours alone to end.
// Whether calls went out (or will, once our sessions settle) that a cancel waits to see
// written, and the sessions released.
bool BluezRadio::EndLinkLocked(Central& record, Peripheral& peripheral, const std::optional<NSError>& error,
                               std::set<std::string>* sessions) {
    const bool reachedBluez =
        peripheral.connectStage == Peripheral::ConnectStage::Sent || peripheral.state() == CBPeripheral::Connected;
    bool sent = !peripheral.notifyHeld.empty();
    if (sessions) sessions->insert(peripheral.notifyHeld.begin(), peripheral.notifyHeld.end());
    const std::string path = peripheral.path;
    DropLinkLocked(record, peripheral, error);
    if (reachedBluez && !DeviceInUseLocked(path)) sent = EndDeviceLinkLocked(path) || sent;
    return sent;
}

// Our last use of the device's link is over. A link another client shares is left up: BlueZ
// counts no users, and its Disconnect would end it for them too. Another client's session on a
// characteristic we notify on shows only once ours is off, so the end waits for our sessions.
bool BluezRadio::EndDeviceLinkLocked(const std::string& path) {
    DeviceLink& link = links_[path];
    if (!link.mayEnd) {
        ReleasePrinterLocked(path);
        return false;
    }
    link.endPending = true;
    DecideLinkEndsLocked(path);
    return true;
}

bool BluezRadio::OurSessionsSettledLocked(const std::string& path) const {
    auto [first, last] = BelowRange(notify_, path);
    for (auto it = first; it != last; ++it) {
        if (OurSessionLocked(it->first)) return false;
    }
    return true;
}

// Forced, it decides with our sessions still unsettled, counting them as ours.
void BluezRadio::DecideLinkEndsLocked(const std::string& path, bool force) {
    DeviceLink* link = LinkLocked(path);
    if (!link || !link->endPending || (!force && !OurSessionsSettledLocked(path))) return;
    link->endPending = false;
    notifyCalls_.notify_all();
    auto device = devices_.find(path);
    const bool up = device != devices_.end() && device->second.connected;
    if (LinkActiveLocked(path) || (!up && !link->connectSent)) {
        // used again meanwhile, or already down
    } else if (up && ForeignSessionLocked(path)) {
        link->mayEnd = false;
    } else {
        DisconnectDeviceLocked(path);
    }
    ReleasePrinterLocked(path);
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
    peripheral.usable = false;
    peripheral.early.clear();
    for (const auto& path : peripheral.notifyHeld) {
        auto session = notify_.find(path);
        if (session == notify_.end()) continue;
        session->second.holders.erase(&peripheral);
        BluezBus::Instance().Post([this, path] { BluezBus::AssertOnBusThread(); ReconcileNotify(path); });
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
    std::vector<std::string> paths;
    for (const auto& [path, link] : links_) paths.push_back(path);
    for (const auto& path : paths) ReleasePrinterLocked(path);
}

void BluezRadio::LinkLostLocked(const std::string& path) {
    for (auto& record : centrals_) {
        auto peripheral = PeripheralAtLocked(*record, path);
        // A connect under way learns its outcome from its reply.
        if (peripheral && peripheral->state() == CBPeripheral::Connected) DropLinkLocked(*record, *peripheral, LinkLost());
    }
    ReleasePrinterLocked(path);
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
// exit() may be called from a signal handler that interrupted this very process in a hold of
// the radio's or the bus's lock: each is only tried, within linkEndFlushMs, and where one
// stays held the links are left as a kill leaves them.
void BluezRadio::EndLinksAtExit() {
    if (InForkedChild()) return;  // the handler is inherited; the links are the parent's
    const int bound = LinkEndFlushMsAtExit();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
    auto& bus = BluezBus::Instance();
    // exit() called on the bus thread: work posted there would never run, nor replies come.
    const bool onBusThread = bus.OnBusThread();
    std::vector<std::string> sessions;
    std::set<std::string> devices;
    // Links with our notification on: another client's session on the same characteristic
    // shows only once ours is off, so BlueZ is asked after our StopNotify, and the link ended
    // only when none is left.
    std::map<std::string, std::vector<std::string>> asked;
    {
        if (!TryLockUntil(mutex_, deadline)) return;
        MutexLock lock(mutex_, std::adopt_lock);
        exiting_ = true;
        for (const auto& [path, session] : notify_) {
            // Ours to stop: on, being started (BlueZ shows a session on before it answers its
            // StartNotify; StopNotify cancels one still being armed) or in doubt; one whose
            // StopNotify is on the bus already is not sent another.
            if (session.busy ? !session.stopping : session.active || session.doubt) sessions.push_back(path);
        }
        const std::set<std::string> stopped(sessions.begin(), sessions.end());
        std::set<std::string> held;
        auto linked = [&](const Peripheral& peripheral) QV_REQUIRES(mutex_) {
            if (peripheral.connectStage == Peripheral::ConnectStage::Sent || peripheral.state() == CBPeripheral::Connected) {
                held.insert(peripheral.path);
            }
        };
        for (const auto& record : centrals_) {
            for (const auto& [leaf, peripheral] : record->peripherals) linked(*peripheral);
            for (const auto& [leaf, weak] : record->absent) {
                if (auto peripheral = weak.lock()) linked(*peripheral);
            }
        }
        for (const auto& [path, link] : links_) {
            if (link.endPending) held.insert(path);
        }
        for (const auto& path : held) {
            DeviceLink* link = LinkLocked(path);
            if (!link) continue;
            auto device = devices_.find(path);
            const bool up = device != devices_.end() && device->second.connected;
            if (!link->mayEnd || (up && ForeignSessionLocked(path))) {
                // Left up to another client: the next program goes by what BlueZ shows.
                link->mayEnd = false;
                if (up && !link->printerKey.empty()) PrinterLocks::Instance().Record(link->printerKey, PrinterLinkRecord::Left);
                continue;
            }
            std::vector<std::string> ours;
            auto [first, last] = BelowRange(characteristics_, path);
            for (auto it = first; it != last; ++it) {
                if ((it->second.notifying && OurSessionLocked(it->first)) || stopped.count(it->first)) ours.push_back(it->first);
            }
            if (up && !ours.empty() && !onBusThread) {
                asked[path] = ours;
                continue;
            }
            devices.insert(path);
            link->disconnectSent = true;
            if (!link->printerKey.empty()) PrinterLocks::Instance().Record(link->printerKey, PrinterLinkRecord::Ending);
        }
    }
    if (sessions.empty() && devices.empty() && asked.empty()) return;
    auto answers = std::make_shared<ExitAnswers>(static_cast<int>(asked.size()));
    // BlueZ is asked once our StopNotify on the characteristic is answered.
    std::set<std::string> chained;
    for (const auto& [path, characteristics] : asked) chained.insert(characteristics.begin(), characteristics.end());
    auto end = [this, sessions, devices, asked, chained, answers](int timeout) QV_REQUIRES(BluezBus::busThreadRole_) {
        auto& bus = BluezBus::Instance();
        for (const auto& path : sessions) {
            if (!chained.count(path)) bus.Call(bus.NewCall(path, kCharacteristic, "StopNotify"), timeout, [](sd_bus_message*) {});
        }
        for (const auto& path : devices) bus.Call(bus.NewCall(path, kDevice, "Disconnect"), timeout, [](sd_bus_message*) {});
        for (const auto& entry : asked) {
            const std::string path = entry.first;
            const auto& characteristics = entry.second;
            auto pending = std::make_shared<int>(static_cast<int>(characteristics.size()));
            auto another = std::make_shared<bool>(false);
            auto answered = [this, path, pending, another, answers, timeout](sd_bus_message* reply) {
                BluezBus::AssertOnBusThread();
                int value = 1;  // unanswered: perhaps another client's, left up
                if (reply && !ErrorIn(reply) && sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "b") > 0) {
                    if (sd_bus_message_read_basic(reply, SD_BUS_TYPE_BOOLEAN, &value) <= 0) value = 1;
                }
                *another = *another || value != 0;
                if (--*pending > 0) return;
                EndAskedLinkAtExit(path, !*another, timeout);
                answers->Answered();
            };
            for (const auto& characteristic : characteristics) {
                auto ask = [characteristic, answered, timeout]() QV_REQUIRES(BluezBus::busThreadRole_) {
                    auto& bus = BluezBus::Instance();
                    sd_bus_message* call = bus.NewCall(characteristic, kProperties, "Get");
                    if (call && sd_bus_message_append(call, "ss", kCharacteristic, "Notifying") < 0) {
                        sd_bus_message_unref(call);
                        call = nullptr;
                    }
                    if (!bus.Call(call, timeout, answered)) answered(nullptr);
                };
                const bool stopping = std::find(sessions.begin(), sessions.end(), characteristic) != sessions.end();
                if (!stopping ||
                    !bus.Call(bus.NewCall(characteristic, kCharacteristic, "StopNotify"), timeout, [ask](sd_bus_message*) {
                        BluezBus::AssertOnBusThread();
                        ask();
                    })) {
                    ask();
                }
            }
        }
    };
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int leftMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
    if (onBusThread) {
        BluezBus::AssertOnBusThread();
        end(bound);  // the replies never matter now
        bus.FlushHere(leftMs);
        return;
    }
    auto posted = [end] {
        BluezBus::AssertOnBusThread();
        end(GetBluezTiming().callTimeoutMs);
    };
    if (!bus.PostAndFlush(posted, leftMs) || asked.empty()) return;
    // The answers, and the Disconnect calls they bring, within what is left of the bound.
    if (!answers->WaitUntil(deadline)) return;
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bus.Flush(static_cast<int>(std::max<int64_t>(rest.count(), 0)));
}

// On the bus thread, once BlueZ said whether another client's session is on our
// characteristics of a link the exit asked about; what BlueZ announced before its answers
// (another client's hold on any characteristic) has been heard by then. The record says what
// the next program may do with the link before the Disconnect that ends one ours alone goes.
void BluezRadio::EndAskedLinkAtExit(const std::string& path, bool alone, int timeoutMs) {
    {
        MutexLock lock(mutex_);
        alone = alone && !ForeignSessionLocked(path);
        if (DeviceLink* link = LinkLocked(path)) {
            link->disconnectSent = link->disconnectSent || alone;
            link->mayEnd = link->mayEnd && alone;
            if (!link->printerKey.empty()) {
                PrinterLocks::Instance().Record(link->printerKey, alone ? PrinterLinkRecord::Ending : PrinterLinkRecord::Left);
            }
        }
    }
    if (!alone) return;
    auto& bus = BluezBus::Instance();
    bus.Call(bus.NewCall(path, kDevice, "Disconnect"), timeoutMs, [](sd_bus_message*) {});
}

BluezRadio::ExitAnswers::ExitAnswers(int expected) : left(expected), fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BluezRadio::ExitAnswers::~ExitAnswers() {
    if (fd >= 0) close(fd);
}

void BluezRadio::ExitAnswers::Answered() {
    const uint64_t one = 1;
    if (left.fetch_sub(1) == 1 && fd >= 0) (void)!write(fd, &one, sizeof one);
}

// No lock: the exit may run in a signal handler.
bool BluezRadio::ExitAnswers::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    while (left.load() > 0) {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (rest.count() <= 0 || fd < 0) return false;
        pollfd wait{fd, POLLIN, 0};
        poll(&wait, 1, static_cast<int>(rest.count()));
    }
    return true;
}

// Breaks the lock discipline on purpose: the exit path must bear it.
void BluezRadio::RunExitPathHoldingForTesting(bool radioLock, bool busLock) QV_NO_THREAD_SAFETY_ANALYSIS {
    if (radioLock) mutex_.lock();
    if (busLock) BluezBus::Instance().LockForTesting();
    EndLinksAtExit();
    if (busLock) BluezBus::Instance().UnlockForTesting();
    if (radioLock) mutex_.unlock();
}
