// The BlueZ radio's scanning: which devices are in range, how sightings become discoveries,
// and the one discovery session that serves every central's scan.
#include <algorithm>
#include <utility>

#include "platform/BluezPeripheral.h"
#include "platform/BluezTiming.h"
#include "platform/NSLog.h"

using namespace bluez;

namespace {

// What a no-duplicates scan compares to tell a new advertisement from a repeated one.
std::string Signature(const std::optional<std::string>& name, const std::vector<std::vector<uint8_t>>& data,
                      const std::vector<CBUUID>& uuids) {
    std::string text = name ? "n" + *name : "-";
    for (const auto& entry : data) {
        text += '\n';
        text.append(entry.begin(), entry.end());
    }
    text += '\n';
    for (const auto& uuid : uuids) text += '\n' + uuid.UUIDString();
    return text;
}

}  // namespace

void BluezRadio::StartScan(CBCentralManager& central, const std::vector<CBUUID>& services, bool allowDuplicates) {
    MutexLock lock(mutex_);
    Central* record = FindLocked(central);
    if (!record || record->state != CBManagerStatePoweredOn) return;
    if (!record->scanning) record->reportedThisScan.clear();
    record->scanning = true;
    record->scanServices = services;
    record->allowDuplicates = allowDuplicates;
    // Devices another scan keeps in range, and links nobody of ours holds, are seen at once.
    for (auto& [path, device] : devices_) {
        if (Offers(services, device.uuids) && ReportableLocked(path, device)) ReportLocked(*record, path, device);
    }
    BluezBus::Instance().Post([this] { BluezBus::AssertOnBusThread(); ReconcileDiscovery(); });
}

void BluezRadio::StopScan(CBCentralManager& central) {
    MutexLock lock(mutex_);
    Central* record = FindLocked(central);
    if (!record || !record->scanning) return;
    record->scanning = false;
    // With no scan left to watch them, printers held elsewhere may go out of range unseen.
    const bool anyScan =
        std::any_of(centrals_.begin(), centrals_.end(), [](const auto& r) QV_REQUIRES(mutex_) { return r->scanning; });
    if (!anyScan) {
        for (auto& [path, device] : devices_) device.linkedElsewhere = false;
    }
    BluezBus::Instance().Post([this] { BluezBus::AssertOnBusThread(); ReconcileDiscovery(); });
}

// Heard now (BlueZ keeps RSSI only while it hears the device) and free for us to take, or a
// link left behind: a killed program's link, which the printer, no longer advertising, is
// reachable only through. A printer that another program holds or is opening is not offered,
// whatever RSSI lingers from before. One that another program of ours held linked while a
// scan wanted it is offered as soon as it is let go: it was in range a moment ago, and between
// the jobs of programs that take turns on it, it may advertise too briefly to be heard. Once
// no scan wants it, that is forgotten: unwatched, it may go out of range. Who holds it is
// looked at (a file's lock among them) only for a scan that wants it. *claim: who holds it,
// where that was worked out.
bool BluezRadio::ReportableLocked(const std::string& path, DeviceInfo& device, std::optional<LinkClaim>* claim) {
    if (!ScanWantsLocked(device)) {
        device.linkedElsewhere = false;
        return false;
    }
    if (device.adapter != adapter_ || state_ != CBManagerStatePoweredOn) return false;
    const LinkClaim holder = ClaimOfLocked(path, device);
    if (claim) *claim = holder;
    switch (holder) {
        case LinkClaim::OurOtherProgram:
            if (device.connected) device.linkedElsewhere = true;
            return false;
        case LinkClaim::Unlinked:
            return std::exchange(device.linkedElsewhere, false) || device.rssi.has_value();
        case LinkClaim::Ours:
            device.linkedElsewhere = false;
            return device.rssi.has_value();
        case LinkClaim::LeftBehind:
            device.linkedElsewhere = false;
            return true;
        default:
            // Still linked: its holder's link may be on its way down.
            return false;
    }
}

bool BluezRadio::ScanWantsLocked(const DeviceInfo& device) const {
    return std::any_of(centrals_.begin(), centrals_.end(), [&](const auto& record) QV_REQUIRES(mutex_) {
        return record->scanning && Offers(record->scanServices, device.uuids);
    });
}

// A device BlueZ announces, or whose advertisement changed, was heard. claim: who holds it,
// when just worked out.
void BluezRadio::SightingLocked(const std::string& path, std::optional<LinkClaim> claim) {
    auto found = devices_.find(path);
    if (found == devices_.end() || found->second.adapter != adapter_ || state_ != CBManagerStatePoweredOn) return;
    // Who holds it is looked at (a file's lock among them) only for a device some scan wants.
    std::optional<bool> takeable;
    for (auto& record : centrals_) {
        if (!record->scanning || !Offers(record->scanServices, found->second.uuids)) continue;
        if (!takeable) takeable = Takeable(claim ? *claim : ClaimOfLocked(path, found->second));
        if (!*takeable) return;
        ReportLocked(*record, path, found->second);
    }
}

// One discovery per manufacturer data entry: BlueZ gathers the entries of every advertisement
// the device sent, and the platform reports each advertisement with its own.
void BluezRadio::ReportLocked(Central& record, const std::string& path, const DeviceInfo& device) {
    if (!Offers(record.scanServices, device.uuids)) return;
    if (!record.allowDuplicates) {
        const std::string signature = Signature(device.name, device.manufacturerData, device.uuids);
        auto reported = record.reportedThisScan.find(path);
        if (reported != record.reportedThisScan.end() && reported->second == signature) return;
        record.reportedThisScan[path] = signature;
    }
    std::shared_ptr<Peripheral> peripheral = PeripheralForLocked(record, path);
    SetName(*peripheral, device.name);
    const int rssi = device.rssi.value_or(127);
    std::shared_ptr<CBPeripheral> reported = peripheral;
    const size_t adverts = std::max<size_t>(1, device.manufacturerData.size());
    for (size_t i = 0; i < adverts; ++i) {
        CBAdvertisementData data;
        data.localName = device.name;
        if (i < device.manufacturerData.size() && !device.manufacturerData[i].empty()) {
            data.manufacturerData = device.manufacturerData[i];
        }
        data.serviceUUIDs = device.uuids;
        PostCentralEvent(*record.central, [reported, data, rssi](CBCentralManagerDelegate& d, CBCentralManager& c) {
            d.didDiscoverPeripheral(c, reported, data, rssi);
        });
    }
}

bool BluezRadio::DiscoveryWantedLocked() const {
    if (state_ != CBManagerStatePoweredOn) return false;
    for (const auto& record : centrals_) {
        if (record->scanning) return true;
    }
    // A connect waiting for a device the adapter does not list needs it seen.
    bool wanted = false;
    auto waiting = [&](const Peripheral& peripheral) QV_REQUIRES(mutex_) {
        if (peripheral.connectStage == Peripheral::ConnectStage::Waiting &&
            !devices_.count(adapter_ + "/" + peripheral.leaf)) {
            wanted = true;
        }
    };
    for (const auto& record : centrals_) {
        for (const auto& [leaf, peripheral] : record->peripherals) waiting(*peripheral);
        for (const auto& [leaf, weak] : record->absent) {
            if (auto peripheral = weak.lock()) waiting(*peripheral);
        }
    }
    return wanted;
}

BluezRadio::DiscoveryFilter BluezRadio::WantedFilterLocked() const {
    DiscoveryFilter filter;
    bool everything = false;
    std::set<std::string> uuids;
    for (const auto& record : centrals_) {
        if (!record->scanning) continue;
        filter.duplicates = filter.duplicates || record->allowDuplicates;
        if (record->scanServices.empty()) everything = true;
        for (const auto& uuid : record->scanServices) uuids.insert(BluezUuid(uuid));
    }
    if (!everything && !uuids.empty() &&
        std::all_of(centrals_.begin(), centrals_.end(),
                    [](const auto& r) QV_REQUIRES(mutex_) { return !r->scanning || !r->scanServices.empty(); })) {
        filter.uuids.assign(uuids.begin(), uuids.end());
    }
    return filter;
}

void BluezRadio::SendDiscoveryFilter(const std::string& adapter, const DiscoveryFilter& filter,
                                     BluezBus::ReplyHandler then) {
    auto& bus = BluezBus::Instance();
    sd_bus_message* call = bus.NewCall(adapter, kAdapter, "SetDiscoveryFilter");
    if (!call) {
        then(nullptr);
        return;
    }
    const int duplicates = filter.duplicates ? 1 : 0;
    int r = sd_bus_message_open_container(call, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r >= 0) r = AppendDictEntry(call, "Transport", SD_BUS_TYPE_STRING, "le");
    if (r >= 0) r = AppendDictEntry(call, "DuplicateData", SD_BUS_TYPE_BOOLEAN, &duplicates);
    if (r >= 0 && !filter.uuids.empty()) {
        r = sd_bus_message_open_container(call, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r >= 0) r = sd_bus_message_append_basic(call, SD_BUS_TYPE_STRING, "UUIDs");
        if (r >= 0) r = sd_bus_message_open_container(call, SD_BUS_TYPE_VARIANT, "as");
        if (r >= 0) r = sd_bus_message_open_container(call, SD_BUS_TYPE_ARRAY, "s");
        for (const auto& uuid : filter.uuids) {
            if (r >= 0) r = sd_bus_message_append_basic(call, SD_BUS_TYPE_STRING, uuid.c_str());
        }
        if (r >= 0) r = sd_bus_message_close_container(call);
        if (r >= 0) r = sd_bus_message_close_container(call);
        if (r >= 0) r = sd_bus_message_close_container(call);
    }
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r < 0) {
        sd_bus_message_unref(call);
        then(nullptr);
        return;
    }
    if (!bus.Call(call, GetBluezTiming().callTimeoutMs, then)) then(nullptr);
}

// Keeps this connection's one discovery session of the adapter in line with what the centrals
// ask: one call at a time, each reply looking again.
void BluezRadio::ReconcileDiscovery() {
    MutexLock lock(mutex_);
    if (discovery_.busy || discovery_.retryArmed) return;
    if (discovery_.active && discovery_.adapter != adapter_) discovery_.active = false;
    const bool wanted = DiscoveryWantedLocked();
    auto& bus = BluezBus::Instance();
    const int timeout = GetBluezTiming().callTimeoutMs;
    if (wanted) {
        const DiscoveryFilter filter = WantedFilterLocked();
        if (discovery_.active && filter == discovery_.applied) return;
        discovery_.busy = true;
        const bool start = !discovery_.active;
        const std::string adapter = adapter_;
        lock.unlock();
        if (!start) {
            // A running scan takes the new filter, or keeps the old one when it is refused.
            SendDiscoveryFilter(adapter, filter, [this, filter](sd_bus_message* reply) {
                BluezBus::AssertOnBusThread();
                if (reply && ErrorIn(reply)) NSLog("BlueZ: discovery filter refused: %s", ErrorText(ErrorIn(reply)).c_str());
                {
                    MutexLock lock(mutex_);
                    discovery_.busy = false;
                    discovery_.applied = filter;
                }
                ReconcileDiscovery();
            });
            return;
        }
        SendDiscoveryFilter(adapter, filter, [this, filter, adapter, timeout](sd_bus_message* reply) {
            BluezBus::AssertOnBusThread();
            if (reply && ErrorIn(reply)) NSLog("BlueZ: discovery filter refused: %s", ErrorText(ErrorIn(reply)).c_str());
            auto started = [this, filter, adapter](sd_bus_message* answer) {
                BluezBus::AssertOnBusThread();
                DiscoveryStarted(answer, adapter, filter);
            };
            auto& bus = BluezBus::Instance();
            if (!bus.Call(bus.NewCall(adapter, kAdapter, "StartDiscovery"), timeout, started)) started(nullptr);
        });
        return;
    }
    if (!discovery_.active) return;
    discovery_.busy = true;
    const std::string adapter = discovery_.adapter;
    lock.unlock();
    auto stopped = [this](sd_bus_message*) {
        BluezBus::AssertOnBusThread();
        {
            MutexLock lock(mutex_);
            discovery_.busy = false;
            discovery_.active = false;
        }
        ReconcileDiscovery();
    };
    if (!bus.Call(bus.NewCall(adapter, kAdapter, "StopDiscovery"), timeout, stopped)) stopped(nullptr);
}

void BluezRadio::DiscoveryStarted(sd_bus_message* reply, const std::string& adapter, const DiscoveryFilter& filter) {
    {
        MutexLock lock(mutex_);
        discovery_.busy = false;
        if (!reply || ErrorIn(reply)) {
            if (reply) NSLog("BlueZ: discovery refused: %s", ErrorText(ErrorIn(reply)).c_str());
            // Asked again a little later while a scan is still wanted: an adapter that is
            // just being powered refuses for a moment.
            discovery_.retryArmed = true;
            lock.unlock();
            BluezBus::Instance().After(GetBluezTiming().discoveryRetryMs, [this] {
                BluezBus::AssertOnBusThread();
                {
                    MutexLock lock(mutex_);
                    discovery_.retryArmed = false;
                }
                ReconcileDiscovery();
            });
            return;
        }
        discovery_.active = true;
        discovery_.adapter = adapter;
        discovery_.applied = filter;
    }
    ReconcileDiscovery();
}
