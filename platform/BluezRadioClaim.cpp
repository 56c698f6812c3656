// Who holds a printer's link. Programs of this library hold a printer one at a time through
// its lock file (PrinterLock.h), from before their Connect until their link has ended; other
// clients of BlueZ are seen by what BlueZ shows of them. A link that nobody holds is taken
// over: at once when a killed program of ours left it, after a grace when it is only silent.
#include <algorithm>

#include "platform/BluezPeripheral.h"
#include "platform/BluezTiming.h"
#include "platform/PrinterLock.h"

using namespace bluez;

// Whether the characteristic's session is ours: on, being switched, or not known to be off.
bool BluezRadio::OurSessionLocked(const std::string& characteristic) const {
    auto ours = notify_.find(characteristic);
    if (ours == notify_.end()) return false;
    const NotifySession& session = ours->second;
    return session.active || session.busy || session.doubt || session.checking;
}

// Another client's session on the device: a characteristic notifying for a session that is not
// ours, or held through AcquireNotify or AcquireWrite.
bool BluezRadio::ForeignSessionLocked(const std::string& path) const {
    auto [first, last] = BelowRange(characteristics_, path);
    for (auto it = first; it != last; ++it) {
        const CharacteristicInfo& c = it->second;
        if (c.notifyAcquired || c.writeAcquired) return true;
        if (c.notifying && !OurSessionLocked(it->first)) return true;
    }
    return false;
}

// A link or a connect of ours on the device, by any central.
bool BluezRadio::LinkActiveLocked(const std::string& path) const {
    for (const auto& record : centrals_) {
        auto peripheral = PeripheralAtLocked(*record, path);
        if (peripheral && (peripheral->state() == CBPeripheral::Connected ||
                           peripheral->connectStage == Peripheral::ConnectStage::Sent)) {
            return true;
        }
    }
    return false;
}

// Made once per device, when it is listed or the bus's id becomes known: kept with it, since
// who holds the printer is looked at on many events.
std::string BluezRadio::PrinterKeyLocked(const std::string& path) const {
    if (!busIdKnown_) return {};
    return PrinterLocks::KeyFor(busId_, Leaf(path));
}

BluezRadio::LinkClaim BluezRadio::ClaimOfLocked(const std::string& path, DeviceInfo& device, PrinterLockLook* look) {
    const DeviceLink* link = LinkLocked(path);
    if (LinkActiveLocked(path) || (link && !link->printerKey.empty())) return LinkClaim::Ours;
    PrinterLockLook lock;
    if (!device.printerKey.empty()) lock = PrinterLocks::Instance().Probe(device.printerKey);
    if (look) *look = lock;
    return ClaimGivenLockLocked(path, device, lock);
}

// What the printer's lock, and the record its last holder left, make of what BlueZ shows.
BluezRadio::LinkClaim BluezRadio::ClaimGivenLockLocked(const std::string& path, DeviceInfo& device,
                                                       const PrinterLockLook& lock) {
    const PrinterLinkRecord record = lock.state == PrinterLockState::Free ? lock.record : PrinterLinkRecord::Unknown;
    if (record != PrinterLinkRecord::Ending || !device.connected) device.endingSinceUs = 0;
    if (lock.state == PrinterLockState::HeldElsewhere) {
        NoteHeldElsewhereLocked(path);
        return LinkClaim::OurOtherProgram;
    }
    if (!device.connected) return LinkClaim::Unlinked;
    if (ForeignSessionLocked(path)) return LinkClaim::AnotherClient;
    // Its holder died with the link up or being made: taken over at once, even while BlueZ
    // still resolves its services.
    if (record == PrinterLinkRecord::Linked) return LinkClaim::LeftBehind;
    if (record == PrinterLinkRecord::Ending) return EndingClaimLocked(path, device);
    // BlueZ resolves services after every connect: a link not resolved yet is being made.
    if (!device.servicesResolved) return LinkClaim::AnotherClient;
    const uint64_t graceUs = static_cast<uint64_t>(GetBluezTiming().foreignLinkGraceMs) * 1000u;
    if (device.quietSinceUs != 0 && NowUs() - device.quietSinceUs >= graceUs) return LinkClaim::LeftBehind;
    return LinkClaim::Quiet;
}

// A link whose last holder of ours sent Disconnect before it let go goes down by itself: the
// next program waits for that and makes its own, since BlueZ answers a Connect at once while
// the link lasts and then ends it under the new holder. One still up after the grace (its
// Disconnect never reached BlueZ) is left behind.
BluezRadio::LinkClaim BluezRadio::EndingClaimLocked(const std::string& path, DeviceInfo& device) {
    const uint64_t now = NowUs();
    if (device.endingSinceUs == 0) {
        device.endingSinceUs = now;
        BluezBus::Instance().After(GetBluezTiming().foreignLinkGraceMs + 1, [this, path, since = now] {
            BluezBus::AssertOnBusThread();
            MutexLock lock(mutex_);
            auto found = devices_.find(path);
            if (found != devices_.end() && found->second.endingSinceUs == since) HolderMayHaveChangedLocked(path);
        });
    }
    const uint64_t graceUs = static_cast<uint64_t>(GetBluezTiming().foreignLinkGraceMs) * 1000u;
    return now - device.endingSinceUs >= graceUs ? LinkClaim::LeftBehind : LinkClaim::Ending;
}

// A printer another program of ours holds is looked at again until it is let go or no
// longer wanted.
void BluezRadio::NoteHeldElsewhereLocked(const std::string& path) {
    heldElsewhere_.insert(path);
    if (pollArmed_) return;
    pollArmed_ = true;
    BluezBus::Instance().After(GetBluezTiming().heldPrinterPollMs, [this] {
        BluezBus::AssertOnBusThread();
        PollHeldPrinters();
    });
}

void BluezRadio::PollHeldPrinters() {
    MutexLock lock(mutex_);
    pollArmed_ = false;
    std::set<std::string> paths;
    paths.swap(heldElsewhere_);
    for (const auto& path : paths) {
        auto device = devices_.find(path);
        if (device == devices_.end()) continue;
        bool waiting = false;
        for (const auto& record : centrals_) {
            auto peripheral = KnownPeripheralLocked(*record, Leaf(path));
            waiting = waiting || (peripheral && peripheral->connectStage == Peripheral::ConnectStage::Waiting);
        }
        if (!waiting && !ScanWantsLocked(device->second)) continue;
        const std::string& key = device->second.printerKey;
        if (!key.empty() && PrinterLocks::Instance().Probe(key).state == PrinterLockState::HeldElsewhere) {
            NoteHeldElsewhereLocked(path);
            continue;
        }
        HolderMayHaveChangedLocked(path);
    }
}

// Keeps the time since which a link nobody of ours holds has been silent; once that has
// lasted the grace, it is looked at again.
void BluezRadio::WatchQuietLocked(const std::string& path) {
    auto found = devices_.find(path);
    if (found == devices_.end()) return;
    DeviceInfo& device = found->second;
    const DeviceLink* link = LinkLocked(path);
    // The inputs that cost a look through our peripherals and the characteristics come last.
    const bool quiet = device.connected && device.servicesResolved && !(link && !link->printerKey.empty()) &&
                       !LinkActiveLocked(path) && !ForeignSessionLocked(path);
    if (!quiet) {
        device.quietSinceUs = 0;
        return;
    }
    if (device.quietSinceUs != 0) return;
    const uint64_t since = NowUs();
    device.quietSinceUs = since;
    BluezBus::Instance().After(GetBluezTiming().foreignLinkGraceMs + 1, [this, path, since] {
        BluezBus::AssertOnBusThread();
        MutexLock lock(mutex_);
        auto found = devices_.find(path);
        if (found != devices_.end() && found->second.quietSinceUs == since) HolderMayHaveChangedLocked(path);
    });
}

// Another client took the device or let it go, a program of ours let it go, or the grace
// ran out: a link of ours not usable yet gives way to another client, scans see the device
// again, and connects that waited for it go.
void BluezRadio::HolderMayHaveChangedLocked(const std::string& path) {
    auto found = devices_.find(path);
    if (found == devices_.end()) return;
    WatchQuietLocked(path);
    // Our links, scans and connects go through the adapter in use: there is nothing to decide
    // about a device of another.
    if (!Below(path, adapter_)) return;
    if (ForeignSessionLocked(path)) GiveUpLinkLocked(path);
    std::optional<LinkClaim> claim;
    if (ReportableLocked(path, found->second, &claim)) SightingLocked(path, claim);
    // Where no scan or connect looks at the printer's lock, what its record says is known no
    // longer: a link it says is ending is timed afresh from the next look.
    if (!TryWaitingConnectsLocked(path) && !claim) found->second.endingSinceUs = 0;
}

// Another client's session came onto a link of ours before its port was usable: the open
// lets the link go, without ending it, and waits as for a printer in use.
void BluezRadio::GiveUpLinkLocked(const std::string& path) {
    bool gaveUp = false;
    for (auto& record : centrals_) {
        auto peripheral = PeripheralAtLocked(*record, path);
        if (!peripheral || peripheral->state() != CBPeripheral::Connected) continue;
        if (peripheral->usable) return;  // a port in use keeps its link
    }
    for (auto& record : centrals_) {
        auto peripheral = PeripheralAtLocked(*record, path);
        if (!peripheral || peripheral->state() != CBPeripheral::Connected) continue;
        DropLinkLocked(*record, *peripheral, LinkLost());
        gaveUp = true;
    }
    if (!gaveUp) return;
    if (DeviceLink* link = LinkLocked(path)) link->mayEnd = false;
    ReleasePrinterLocked(path);
}

// Lets the printer's lock go once no link or call of ours is left on the device. Its record
// leads the next program by what BlueZ shows now: a link down is ended; one still up is
// ending when our Disconnect went, left when it is not ours to end, and linked when it is
// ours and stays up.
void BluezRadio::ReleasePrinterLocked(const std::string& path) {
    DeviceLink* link = LinkLocked(path);
    if (!link || link->printerKey.empty()) return;
    if (LinkActiveLocked(path) || link->connectSent || link->disconnects > 0 || link->endPending) return;
    auto device = devices_.find(path);
    const bool up = device != devices_.end() && device->second.connected;
    PrinterLinkRecord record = PrinterLinkRecord::Linked;
    if (!up) {
        record = PrinterLinkRecord::Ended;
    } else if (link->disconnectSent) {
        record = PrinterLinkRecord::Ending;
    } else if (!link->mayEnd) {
        record = PrinterLinkRecord::Left;
    }
    // Other programs of ours that wait for the printer look at its lock every heldPrinterPollMs,
    // and nothing tells them it was let go: when one looked meanwhile, a connect of ours waits
    // long enough for each to have looked again, or a program that closes and opens again would
    // keep the printer from them for good.
    if (PrinterLocks::Instance().Release(link->printerKey, record)) {
        const uint64_t handOverUs = static_cast<uint64_t>(std::max(GetBluezTiming().heldPrinterPollMs, 0)) * 1500u;
        link->notBeforeUs = std::max(link->notBeforeUs, NowUs() + handOverUs);
    }
    link->printerKey.clear();
    link->mayEnd = false;
    link->disconnectSent = false;
    WatchQuietLocked(path);
    TidyLinkLocked(path);
}

// The bus's id keys the printers' locks: the same printer on another bus (a test's) is another.
// Without it no lock can be named, which is said.
void BluezRadio::AskBusId() {
    auto& bus = BluezBus::Instance();
    auto answered = [this](sd_bus_message* reply) {
        BluezBus::AssertOnBusThread();
        const char* id = nullptr;
        std::string why;
        if (!reply) {
            why = "no answer";
        } else if (const sd_bus_error* error = ErrorIn(reply)) {
            why = ErrorText(error);
        } else if (sd_bus_message_read_basic(reply, SD_BUS_TYPE_STRING, &id) < 0 || !id) {
            id = nullptr;
            why = "a malformed answer";
        } else if (PrinterLocks::KeyFor(id, "00:00:00:00:00:00").empty()) {
            why = std::string("a malformed id \"") + id + "\"";
        }
        if (!why.empty()) {
            PrinterLocks::Instance().NoteUnusable("the bus's id could not be had (org.freedesktop.DBus.GetId: " + why + ")");
        }
        MutexLock lock(mutex_);
        busId_ = id ? id : "";
        busIdKnown_ = true;
        std::vector<std::string> paths;
        for (auto& [path, device] : devices_) {
            device.printerKey = PrinterKeyLocked(path);
            paths.push_back(path);
        }
        for (const auto& path : paths) TryWaitingConnectsLocked(path);
    };
    if (!bus.Call(bus.NewDaemonCall("GetId"), GetBluezTiming().callTimeoutMs, answered)) answered(nullptr);
}
