#include "platform/BluezRadio.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/BluezTiming.h"
#include "platform/DispatchQueue.h"
#include "platform/NSLog.h"

namespace {

constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

// The platform's error codes where BlueZ's errors have one.
constexpr int kErrorUnknown = 0;
constexpr int kErrorNotPoweredOn = 4;
constexpr int kErrorTimedOut = 6;
constexpr int kErrorDisconnected = 7;
constexpr int kErrorConnectionFailed = 10;

// Made when needed: the bus thread may still report a loss while the process exits, after
// objects of static duration are gone.
NSError NotPoweredOn() { return NSError{kErrorNotPoweredOn, "Bluetooth is not powered on."}; }
NSError LinkLost() { return NSError{kErrorDisconnected, "The specified device has disconnected from us."}; }

bool TimedOut(const sd_bus_error* error) {
    return sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY) || sd_bus_error_has_name(error, SD_BUS_ERROR_TIMEOUT);
}

NSError ErrorOf(const sd_bus_error* error, int code) {
    return NSError{TimedOut(error) ? kErrorTimedOut : code, ErrorText(error)};
}

const sd_bus_error* ErrorIn(sd_bus_message* reply) { return reply ? sd_bus_message_get_error(reply) : nullptr; }

// Whether path lies below parent in the object tree.
bool Below(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

// What a no-duplicates scan compares to tell a new advertisement from a repeated one.
std::string Signature(const std::optional<std::string>& name, const std::optional<std::vector<uint8_t>>& data,
                      const std::vector<CBUUID>& uuids) {
    std::string text = name ? "n" + *name : "-";
    text += '\n';
    if (data) text.append(data->begin(), data->end());
    for (const auto& uuid : uuids) text += '\n' + uuid.UUIDString();
    return text;
}

bool Offers(const std::vector<CBUUID>& wanted, const std::vector<CBUUID>& offered) {
    if (wanted.empty()) return true;
    for (const auto& uuid : wanted) {
        if (std::find(offered.begin(), offered.end(), uuid) != offered.end()) return true;
    }
    return false;
}

std::vector<CBUUID> Canonical(const std::vector<std::string>& texts) {
    std::vector<CBUUID> uuids;
    for (const auto& text : texts) uuids.push_back(CanonicalUuid(text));
    return uuids;
}

int AppendDictEntry(sd_bus_message* m, const char* key, char type, const void* value) {
    const char contents[2] = {type, '\0'};
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, key);
    if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, contents);
    if (r >= 0) r = sd_bus_message_append_basic(m, type, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

}  // namespace

// A peripheral of BlueZ: the device's object path, and the state of its link.
class BluezRadio::Peripheral : public CBPeripheral {
public:
    Peripheral(Radio& radio, std::weak_ptr<CBCentralManager> central, std::string devicePath,
               std::optional<std::string> name, std::shared_ptr<DispatchStrand> strand)
        : CBPeripheral(radio, std::move(central), std::move(name), std::move(strand)), path(std::move(devicePath)) {}

    const std::string path;
    // Guarded by the radio's lock.
    enum class Connect { None, Waiting, Sent };
    uint64_t attempt = 0;  // a new one at each connect and each drop: older replies are stale
    Connect connect = Connect::None;
    bool servicesWanted = false;
    std::map<std::string, std::shared_ptr<CBService>> servicesByPath;
    std::map<std::string, std::shared_ptr<CBCharacteristic>> characteristicsByPath;
    std::set<std::string> notifyHeld;                                  // sessions it holds a part of
    std::map<std::string, std::vector<std::vector<uint8_t>>> early;  // values before notification was on
    int commandsInFlight = 0;
};

BluezRadio& BluezRadio::Instance() {
    static auto* radio = new BluezRadio;  // the bus thread uses it until the process ends
    return *radio;
}

BluezRadio::BluezRadio() = default;

// ---- Centrals ----

void BluezRadio::Register(CBCentralManager& central) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(centrals_.begin(), centrals_.end(), [&](const auto& r) { return r->central == &central; });
    if (found == centrals_.end()) return;
    std::unique_ptr<Central> record = std::move(*found);
    centrals_.erase(found);
    std::vector<std::shared_ptr<Peripheral>> peripherals;
    for (auto& [path, peripheral] : record->peripherals) peripherals.push_back(peripheral);
    for (auto& [path, weak] : record->absent) {
        if (auto peripheral = weak.lock()) peripherals.push_back(peripheral);
    }
    for (auto& peripheral : peripherals) {
        const bool linked = peripheral->state() != CBPeripheral::Disconnected;
        DropLinkLocked(*record, *peripheral, std::nullopt);
        if (linked && !DeviceInUseLocked(peripheral->path)) DisconnectDevice(peripheral->path);
    }
    BluezBus::Instance().Post([this] { ReconcileDiscovery(); });
}

BluezRadio::Central* BluezRadio::FindLocked(const CBCentralManager& central) const {
    for (const auto& record : centrals_) {
        if (record->central == &central) return record.get();
    }
    return nullptr;
}

int BluezRadio::CentralState(const CBCentralManager& central) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Central* record = FindLocked(central);
    return record ? record->state : CBManagerStateUnknown;
}

bool BluezRadio::CentralScanning(const CBCentralManager& central) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Central* record = FindLocked(central);
    return record && record->scanning;
}

// ---- Following BlueZ ----

void BluezRadio::BusConnected() {
    {
        // Read with each connection, as the bus address is.
        const char* setting = std::getenv("QUORVANTELMISE_BLE_ADAPTER");
        std::lock_guard<std::mutex> lock(mutex_);
        adapterSetting_ = setting ? setting : "";
    }
    auto& bus = BluezBus::Instance();
    bus.Match("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
              "member='NameOwnerChanged',arg0='org.bluez'",
              [this](sd_bus_message* m) { OnNameOwnerChanged(m); });
    bus.Match("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
              "member='InterfacesAdded'",
              [this](sd_bus_message* m) { OnInterfacesAdded(m); });
    bus.Match("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
              "member='InterfacesRemoved'",
              [this](sd_bus_message* m) { OnInterfacesRemoved(m); });
    bus.Match("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
              "member='PropertiesChanged',path_namespace='/org/bluez'",
              [this](sd_bus_message* m) { OnPropertiesChanged(m); });
    Resync();
}

void BluezRadio::BusUnavailable() {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetBluezLocked();
    known_ = true;
    UpdateStateLocked();
}

void BluezRadio::Resync() {
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = ++generation_;
    }
    auto& bus = BluezBus::Instance();
    const bool sent = bus.Call(bus.NewCall("/", kObjectManager, "GetManagedObjects"), GetBluezTiming().callTimeoutMs,
                               [this, generation](sd_bus_message* reply) { OnManagedObjects(reply, generation); });
    if (!sent) OnManagedObjects(nullptr, generation);
}

void BluezRadio::OnManagedObjects(sd_bus_message* reply, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    known_ = true;
    if (!reply || ErrorIn(reply)) {
        ForgetBluezLocked();
        if (reply && !sd_bus_error_has_name(ErrorIn(reply), SD_BUS_ERROR_SERVICE_UNKNOWN) &&
            !sd_bus_error_has_name(ErrorIn(reply), SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
            NSLog("BlueZ: cannot list its objects: %s", ErrorText(ErrorIn(reply)).c_str());
        }
        UpdateStateLocked();
        return;
    }
    // The listing replaces what signals told before it; a device it lacks is gone, and links
    // to the devices it has stay as they are.
    adapters_.clear();
    adapterOrder_.clear();
    services_.clear();
    characteristics_.clear();
    std::set<std::string> listed;
    int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}");
    while (r > 0 && (r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        if ((r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_OBJECT_PATH, &path)) < 0) break;
        const std::string object = path ? path : "";
        r = ReadInterfaces(reply, [&](const std::string& interface, const BluezProperties& p) {
            if (interface == kDevice && listed.insert(object).second) devices_[object] = DeviceInfo{};
            AddInterfaceLocked(object, interface, p);
        });
        if (r < 0 || (r = sd_bus_message_exit_container(reply)) < 0) break;
        r = 1;
    }
    if (r < 0) NSLog("BlueZ: malformed object list");
    std::vector<std::string> gone;
    for (const auto& [path, device] : devices_) {
        if (!listed.count(path)) gone.push_back(path);
    }
    for (const auto& path : gone) DeviceRemovedLocked(path);
    UpdateStateLocked();
    // Devices in range as BlueZ lists them are sightings of the scans already asked for.
    for (const auto& [path, device] : devices_) {
        if (device.rssi) SightingLocked(path);
        TryWaitingConnectsLocked(path);
    }
}

void BluezRadio::OnNameOwnerChanged(sd_bus_message* signal) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &before, &after) < 0 || !name || std::strcmp(name, "org.bluez") != 0) return;
    if (after && *after) {
        NSLog("BlueZ: service started");
        Resync();
        return;
    }
    NSLog("BlueZ: service stopped");
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;  // a listing still under way describes the service that went
    ForgetBluezLocked();
    UpdateStateLocked();
}

void BluezRadio::OnInterfacesAdded(sd_bus_message* signal) {
    const char* path = nullptr;
    if (sd_bus_message_read_basic(signal, SD_BUS_TYPE_OBJECT_PATH, &path) < 0 || !path) return;
    const std::string object = path;
    std::lock_guard<std::mutex> lock(mutex_);
    bool device = false;
    ReadInterfaces(signal, [&](const std::string& interface, const BluezProperties& p) {
        AddInterfaceLocked(object, interface, p);
        device = device || interface == kDevice;
    });
    if (device) {
        SightingLocked(object);
        TryWaitingConnectsLocked(object);
    }
    UpdateStateLocked();
}

void BluezRadio::OnInterfacesRemoved(sd_bus_message* signal) {
    const char* path = nullptr;
    std::vector<std::string> interfaces;
    if (sd_bus_message_read_basic(signal, SD_BUS_TYPE_OBJECT_PATH, &path) < 0 || !path) return;
    if (ReadStrings(signal, interfaces) < 0) return;
    const std::string object = path;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& interface : interfaces) {
        if (interface == kAdapter) {
            adapters_.erase(object);
            std::erase(adapterOrder_, object);
        } else if (interface == kDevice) {
            DeviceRemovedLocked(object);
        } else if (interface == kService) {
            services_.erase(object);
        } else if (interface == kCharacteristic) {
            characteristics_.erase(object);
            notify_.erase(object);
        }
    }
    UpdateStateLocked();
}

void BluezRadio::OnPropertiesChanged(sd_bus_message* signal) {
    const char* path = sd_bus_message_get_path(signal);
    const char* interface = nullptr;
    if (!path || sd_bus_message_read_basic(signal, SD_BUS_TYPE_STRING, &interface) < 0 || !interface) return;
    BluezProperties changed;
    std::vector<std::string> invalidated;
    if (ReadProperties(signal, changed) < 0 || ReadStrings(signal, invalidated) < 0) return;
    const std::string object = path;
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::strcmp(interface, kAdapter) == 0) {
        auto found = adapters_.find(object);
        if (found == adapters_.end()) return;
        if (changed.powered) found->second.powered = *changed.powered;
        if (changed.address) found->second.address = *changed.address;
        UpdateStateLocked();
    } else if (std::strcmp(interface, kDevice) == 0) {
        DeviceChangedLocked(object, changed, invalidated);
    } else if (std::strcmp(interface, kCharacteristic) == 0) {
        auto found = characteristics_.find(object);
        if (found == characteristics_.end()) return;
        if (changed.mtu) found->second.mtu = changed.mtu;
        if (changed.value) OnValueLocked(object, *changed.value);
    }
}

void BluezRadio::AddInterfaceLocked(const std::string& path, const std::string& interface, const BluezProperties& p) {
    if (interface == kAdapter) {
        // In BlueZ's numbering (hci0 before hci1 before hci10), whatever order it lists them in.
        if (!adapters_.count(path)) {
            auto before = [](const std::string& a, const std::string& b) {
                return a.size() != b.size() ? a.size() < b.size() : a < b;
            };
            adapterOrder_.insert(std::upper_bound(adapterOrder_.begin(), adapterOrder_.end(), path, before), path);
        }
        auto& adapter = adapters_[path];
        if (p.address) adapter.address = *p.address;
        if (p.powered) adapter.powered = *p.powered;
    } else if (interface == kDevice) {
        auto& device = devices_[path];
        if (p.adapter) device.adapter = *p.adapter;
        if (p.name) device.name = p.name;
        if (p.rssi) device.rssi = p.rssi;
        if (p.manufacturerData) device.manufacturerData = p.manufacturerData;
        if (p.uuids) device.uuids = Canonical(*p.uuids);
        if (p.connected) device.connected = *p.connected;
        if (p.servicesResolved) device.servicesResolved = *p.servicesResolved;
    } else if (interface == kService) {
        services_[path] = ServiceInfo{p.device.value_or(""), CanonicalUuid(p.uuid.value_or(""))};
    } else if (interface == kCharacteristic) {
        characteristics_[path] = CharacteristicInfo{p.service.value_or(""), CanonicalUuid(p.uuid.value_or("")),
                                                    p.flags ? PropertiesFromFlags(*p.flags) : 0, p.mtu};
    }
}

void BluezRadio::DeviceChangedLocked(const std::string& path, const BluezProperties& changed,
                                     const std::vector<std::string>& invalidated) {
    auto found = devices_.find(path);
    if (found == devices_.end()) return;
    DeviceInfo& device = found->second;
    const bool wasConnected = device.connected;
    if (changed.name) device.name = changed.name;
    if (changed.rssi) device.rssi = changed.rssi;
    if (changed.manufacturerData) device.manufacturerData = changed.manufacturerData;
    if (changed.uuids) device.uuids = Canonical(*changed.uuids);
    if (changed.connected) device.connected = *changed.connected;
    if (changed.servicesResolved) device.servicesResolved = *changed.servicesResolved;
    for (const auto& key : invalidated) {
        if (key == "RSSI") device.rssi.reset();
        if (key == "Name") device.name.reset();
        if (key == "ManufacturerData") device.manufacturerData.reset();
    }
    if (changed.name) {
        for (auto& record : centrals_) {
            auto peripheral = record->peripherals.find(path);
            if (peripheral != record->peripherals.end()) SetName(*peripheral->second, device.name);
        }
    }
    if (wasConnected && !device.connected) LinkLostLocked(path);
    if (changed.servicesResolved && *changed.servicesResolved) {
        for (auto& record : centrals_) {
            auto peripheral = record->peripherals.find(path);
            if (peripheral == record->peripherals.end() || !peripheral->second->servicesWanted) continue;
            if (peripheral->second->state() == CBPeripheral::Connected) DeliverServicesLocked(*peripheral->second);
        }
    }
    if (changed.rssi || changed.manufacturerData || changed.name) SightingLocked(path);
}

void BluezRadio::DeviceRemovedLocked(const std::string& path) {
    devices_.erase(path);
    std::erase_if(services_, [&](const auto& entry) { return Below(entry.first, path); });
    std::erase_if(characteristics_, [&](const auto& entry) { return Below(entry.first, path); });
    std::erase_if(notify_, [&](const auto& entry) { return Below(entry.first, path); });
    disconnecting_.erase(path);
    for (auto& record : centrals_) {
        record->reportedThisScan.erase(path);
        auto found = record->peripherals.find(path);
        if (found == record->peripherals.end()) continue;
        std::shared_ptr<Peripheral> peripheral = found->second;
        record->peripherals.erase(found);
        record->absent[path] = peripheral;
        // A connect that waits for the device goes on waiting for it to come back.
        if (peripheral->connect != Peripheral::Connect::Waiting) DropLinkLocked(*record, *peripheral, LinkLost());
    }
}

// Forgets every object of a BlueZ that went (or is about to be listed anew): its links are
// gone, and so are its scans and notification sessions.
void BluezRadio::ForgetBluezLocked() {
    std::vector<std::string> paths;
    for (const auto& [path, device] : devices_) paths.push_back(path);
    for (const auto& path : paths) DeviceRemovedLocked(path);
    adapters_.clear();
    adapterOrder_.clear();
    notify_.clear();
    disconnecting_.clear();
    discovery_.active = false;
}

std::string BluezRadio::ChooseAdapterLocked() const {
    if (adapterSetting_.empty()) return adapterOrder_.empty() ? std::string() : adapterOrder_.front();
    for (const auto& path : adapterOrder_) {
        const AdapterInfo& adapter = adapters_.at(path);
        if (path == adapterSetting_ || path == "/org/bluez/" + adapterSetting_ ||
            strcasecmp(adapter.address.c_str(), adapterSetting_.c_str()) == 0) {
            return path;
        }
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
    if (adapterChanged && !adapter_.empty()) DropAllLinksLocked(state == CBManagerStatePoweredOn ? LinkLost() : NotPoweredOn());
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
    commandSlots_.notify_all();
    BluezBus::Instance().Post([this] { ReconcileDiscovery(); });
}

// ---- Scanning ----

void BluezRadio::StartScan(CBCentralManager& central, const std::vector<CBUUID>& services, bool allowDuplicates) {
    std::lock_guard<std::mutex> lock(mutex_);
    Central* record = FindLocked(central);
    if (!record || record->state != CBManagerStatePoweredOn) return;
    if (!record->scanning) record->reportedThisScan.clear();
    record->scanning = true;
    record->scanServices = services;
    record->allowDuplicates = allowDuplicates;
    // Devices another scan keeps in range are seen at once.
    for (const auto& [path, device] : devices_) {
        if (device.adapter == adapter_ && device.rssi) ReportLocked(*record, path, device);
    }
    BluezBus::Instance().Post([this] { ReconcileDiscovery(); });
}

void BluezRadio::StopScan(CBCentralManager& central) {
    std::lock_guard<std::mutex> lock(mutex_);
    Central* record = FindLocked(central);
    if (!record || !record->scanning) return;
    record->scanning = false;
    BluezBus::Instance().Post([this] { ReconcileDiscovery(); });
}

void BluezRadio::SightingLocked(const std::string& path) {
    auto found = devices_.find(path);
    if (found == devices_.end() || found->second.adapter != adapter_ || state_ != CBManagerStatePoweredOn) return;
    for (auto& record : centrals_) {
        if (record->scanning) ReportLocked(*record, path, found->second);
    }
}

void BluezRadio::ReportLocked(Central& record, const std::string& path, const DeviceInfo& device) {
    if (!Offers(record.scanServices, device.uuids)) return;
    const std::string signature = Signature(device.name, device.manufacturerData, device.uuids);
    if (!record.allowDuplicates) {
        auto reported = record.reportedThisScan.find(path);
        if (reported != record.reportedThisScan.end() && reported->second == signature) return;
        record.reportedThisScan[path] = signature;
    }
    std::shared_ptr<Peripheral> peripheral = PeripheralForLocked(record, path);
    SetName(*peripheral, device.name);
    CBAdvertisementData data;
    data.localName = device.name;
    if (device.manufacturerData && !device.manufacturerData->empty()) data.manufacturerData = device.manufacturerData;
    data.serviceUUIDs = device.uuids;
    const int rssi = device.rssi.value_or(127);
    std::shared_ptr<CBPeripheral> reported = peripheral;
    PostCentralEvent(*record.central, [reported, data, rssi](CBCentralManagerDelegate& d, CBCentralManager& c) {
        d.didDiscoverPeripheral(c, reported, data, rssi);
    });
}

std::shared_ptr<BluezRadio::Peripheral> BluezRadio::PeripheralForLocked(Central& record, const std::string& path) {
    auto& peripheral = record.peripherals[path];
    if (peripheral) return peripheral;
    auto absent = record.absent.find(path);
    if (absent != record.absent.end()) {
        peripheral = absent->second.lock();
        record.absent.erase(absent);
        if (peripheral) return peripheral;
    }
    CBCentralManager& central = *record.central;
    auto device = devices_.find(path);
    peripheral = std::make_shared<Peripheral>(*this, central.weak_from_this(), path,
                                              device != devices_.end() ? device->second.name : std::nullopt,
                                              std::make_shared<DispatchStrand>(central.queue()));
    return peripheral;
}

bool BluezRadio::DiscoveryWantedLocked() const {
    if (state_ != CBManagerStatePoweredOn) return false;
    for (const auto& record : centrals_) {
        if (record->scanning) return true;
        // A connect waiting for a device that BlueZ forgot needs it seen again.
        for (const auto& [path, weak] : record->absent) {
            auto peripheral = weak.lock();
            if (peripheral && peripheral->connect == Peripheral::Connect::Waiting) return true;
        }
    }
    return false;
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
    if (!everything && !uuids.empty() && std::all_of(centrals_.begin(), centrals_.end(), [](const auto& r) {
            return !r->scanning || !r->scanServices.empty();
        })) {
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
    std::unique_lock<std::mutex> lock(mutex_);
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
                if (reply && ErrorIn(reply)) NSLog("BlueZ: discovery filter refused: %s", ErrorText(ErrorIn(reply)).c_str());
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    discovery_.busy = false;
                    discovery_.applied = filter;
                }
                ReconcileDiscovery();
            });
            return;
        }
        SendDiscoveryFilter(adapter, filter, [this, filter, adapter, timeout](sd_bus_message* reply) {
            if (reply && ErrorIn(reply)) NSLog("BlueZ: discovery filter refused: %s", ErrorText(ErrorIn(reply)).c_str());
            auto started = [this, filter, adapter](sd_bus_message* answer) { DiscoveryStarted(answer, adapter, filter); };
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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            discovery_.busy = false;
            discovery_.active = false;
        }
        ReconcileDiscovery();
    };
    if (!bus.Call(bus.NewCall(adapter, kAdapter, "StopDiscovery"), timeout, stopped)) stopped(nullptr);
}

void BluezRadio::DiscoveryStarted(sd_bus_message* reply, const std::string& adapter, const DiscoveryFilter& filter) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        discovery_.busy = false;
        if (!reply || ErrorIn(reply)) {
            if (reply) NSLog("BlueZ: discovery refused: %s", ErrorText(ErrorIn(reply)).c_str());
            // Asked again a little later while a scan is still wanted: an adapter that is
            // just being powered refuses for a moment.
            discovery_.retryArmed = true;
            lock.unlock();
            BluezBus::Instance().After(GetBluezTiming().discoveryRetryMs, [this] {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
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

// ---- Links ----

BluezRadio::Central* BluezRadio::OwnerLocked(const CBPeripheral& peripheral) const {
    if (&peripheral.radio() != this) return nullptr;
    auto central = peripheral.central().lock();
    if (!central) return nullptr;
    Central* record = FindLocked(*central);
    if (!record) return nullptr;
    const auto& path = static_cast<const Peripheral&>(peripheral).path;
    auto found = record->peripherals.find(path);
    if (found != record->peripherals.end()) return found->second.get() == &peripheral ? record : nullptr;
    auto absent = record->absent.find(path);
    if (absent != record->absent.end() && absent->second.lock().get() == &peripheral) return record;
    return nullptr;
}

void BluezRadio::Connect(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) {
    if (!peripheral) return;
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

// Sends the connect of a waiting peripheral once its device is known and no disconnect of ours
// is still under way for it (BlueZ would refuse or lose it).
void BluezRadio::TryConnect(const std::weak_ptr<Peripheral>& weak, uint64_t attempt) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto peripheral = weak.lock();
    if (!peripheral || peripheral->attempt != attempt || peripheral->connect != Peripheral::Connect::Waiting) return;
    const std::string path = peripheral->path;
    auto device = devices_.find(path);
    if (device == devices_.end() || device->second.adapter != adapter_ || disconnecting_.count(path)) return;
    peripheral->connect = Peripheral::Connect::Sent;
    lock.unlock();
    auto& bus = BluezBus::Instance();
    auto answered = [this, weak, attempt](sd_bus_message* reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto peripheral = weak.lock();
        if (!peripheral || peripheral->attempt != attempt || peripheral->connect != Peripheral::Connect::Sent) return;
        auto central = peripheral->central().lock();
        Central* record = central ? FindLocked(*central) : nullptr;
        if (!record) return;
        peripheral->connect = Peripheral::Connect::None;
        std::shared_ptr<CBPeripheral> target = peripheral;
        const sd_bus_error* error = reply ? ErrorIn(reply) : nullptr;
        if (!reply || (error && !sd_bus_error_has_name(error, "org.bluez.Error.AlreadyConnected"))) {
            SetState(*peripheral, CBPeripheral::Disconnected);
            ++peripheral->attempt;
            const NSError failure = reply ? ErrorOf(error, kErrorConnectionFailed)
                                          : NSError{kErrorConnectionFailed, "The connection could not be made."};
            PostConnectionEvent(*peripheral, *record->central,
                             [target, failure](CBCentralManagerDelegate& d, CBCentralManager& c) {
                                 d.didFailToConnectPeripheral(c, target, &failure);
                             });
            return;
        }
        SetState(*peripheral, CBPeripheral::Connected);
        PostConnectionEvent(*peripheral, *record->central, [target](CBCentralManagerDelegate& d, CBCentralManager& c) {
            d.didConnectPeripheral(c, target);
        });
    };
    if (!bus.Call(bus.NewCall(path, kDevice, "Connect"), GetBluezTiming().connectTimeoutMs, answered)) answered(nullptr);
}

void BluezRadio::TryWaitingConnectsLocked(const std::string& path) {
    for (auto& record : centrals_) {
        std::shared_ptr<Peripheral> peripheral;
        auto present = record->peripherals.find(path);
        if (present != record->peripherals.end()) {
            peripheral = present->second;
        } else if (auto absent = record->absent.find(path); absent != record->absent.end()) {
            peripheral = absent->second.lock();
            if (peripheral && devices_.count(path)) {
                record->peripherals[path] = peripheral;
                record->absent.erase(absent);
            }
        }
        if (!peripheral || peripheral->connect != Peripheral::Connect::Waiting) continue;
        std::weak_ptr<Peripheral> weak = peripheral;
        const uint64_t attempt = peripheral->attempt;
        BluezBus::Instance().Post([this, weak, attempt] { TryConnect(weak, attempt); });
    }
}

bool BluezRadio::DeviceInUseLocked(const std::string& path) const {
    for (const auto& record : centrals_) {
        auto found = record->peripherals.find(path);
        if (found != record->peripherals.end() && found->second->state() != CBPeripheral::Disconnected) return true;
    }
    return false;
}

void BluezRadio::DisconnectDevice(const std::string& path) {
    disconnecting_.insert(path);
    BluezBus::Instance().Post([this, path] {
        auto& bus = BluezBus::Instance();
        auto done = [this, path](sd_bus_message*) {
            std::lock_guard<std::mutex> lock(mutex_);
            disconnecting_.erase(path);
            TryWaitingConnectsLocked(path);
        };
        if (!bus.Call(bus.NewCall(path, kDevice, "Disconnect"), GetBluezTiming().callTimeoutMs, done)) done(nullptr);
    });
}

void BluezRadio::CancelConnection(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) {
    if (!peripheral) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Central* record = OwnerLocked(*peripheral);
    if (!record || record->central != &central || peripheral->state() == CBPeripheral::Disconnected) return;
    auto& p = static_cast<Peripheral&>(*peripheral);
    const bool reachedBluez = p.connect == Peripheral::Connect::Sent || p.state() == CBPeripheral::Connected;
    DropLinkLocked(*record, p, std::nullopt);
    if (reachedBluez && !DeviceInUseLocked(p.path)) DisconnectDevice(p.path);
    BluezBus::Instance().Post([this] { ReconcileDiscovery(); });
}

// The link of one peripheral is down for its central: one disconnect event (none when the
// central is going), its notification sessions released and its writers woken.
void BluezRadio::DropLinkLocked(Central& record, Peripheral& peripheral, const std::optional<NSError>& error) {
    if (peripheral.state() == CBPeripheral::Disconnected) return;
    SetState(peripheral, CBPeripheral::Disconnected);
    ++peripheral.attempt;
    peripheral.connect = Peripheral::Connect::None;
    peripheral.servicesWanted = false;
    peripheral.commandsInFlight = 0;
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
    if (!record.central->weak_from_this().lock()) return;
    std::shared_ptr<CBPeripheral> dropped = std::static_pointer_cast<CBPeripheral>(peripheral.shared_from_this());
    PostConnectionEvent(peripheral, *record.central,
                     [dropped, error](CBCentralManagerDelegate& d, CBCentralManager& c) {
                         d.didDisconnectPeripheral(c, dropped, error ? &*error : nullptr);
                     });
}

void BluezRadio::DropAllLinksLocked(const std::optional<NSError>& error) {
    for (auto& record : centrals_) {
        for (auto& [path, peripheral] : record->peripherals) DropLinkLocked(*record, *peripheral, error);
        for (auto& [path, weak] : record->absent) {
            if (auto peripheral = weak.lock()) DropLinkLocked(*record, *peripheral, error);
        }
    }
}

void BluezRadio::LinkLostLocked(const std::string& path) {
    for (auto& record : centrals_) {
        auto found = record->peripherals.find(path);
        if (found == record->peripherals.end()) continue;
        // A connect under way learns its outcome from its reply.
        if (found->second->state() == CBPeripheral::Connected) DropLinkLocked(*record, *found->second, LinkLost());
    }
}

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

void BluezRadio::DeliverServicesLocked(Peripheral& peripheral) {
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
        for (auto& [devicePath, peripheral] : record->peripherals) {
            if (!Below(path, devicePath) || peripheral->state() != CBPeripheral::Connected) continue;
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
}

// ---- Writes ----

void BluezRadio::Write(CBPeripheral& peripheral, const std::vector<uint8_t>& data,
                       const std::shared_ptr<CBCharacteristic>& characteristic, int type) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (peripheral.state() != CBPeripheral::Connected || !OwnerLocked(peripheral)) return;
    auto& p = static_cast<Peripheral&>(peripheral);
    std::string path;
    if (!OwnsCharacteristicLocked(p, characteristic, &path)) return;
    const bool withResponse = type == CBCharacteristicWriteWithResponse;
    const int needed = withResponse ? CBCharacteristicPropertyWrite : CBCharacteristicPropertyWriteWithoutResponse;
    if (!(characteristic->properties() & needed)) {
        if (!withResponse) return;  // dropped silently, as the platform does
        const NSError error{kErrorUnknown, "Writing is not permitted."};
        PostPeripheralEvent(p, [characteristic, error](CBPeripheralDelegate& d, CBPeripheral& target) {
            d.didWriteValueForCharacteristic(target, characteristic, &error);
        });
        return;
    }
    const uint64_t attempt = p.attempt;
    if (!withResponse) {
        const int bound = std::max(1, GetBluezTiming().commandsInFlight);
        commandSlots_.wait(lock, [&] {
            return p.attempt != attempt || p.state() != CBPeripheral::Connected || p.commandsInFlight < bound;
        });
        if (p.attempt != attempt || p.state() != CBPeripheral::Connected) return;
        ++p.commandsInFlight;
    }
    std::weak_ptr<Peripheral> weak = std::static_pointer_cast<Peripheral>(p.shared_from_this());
    BluezBus::Instance().Post([this, weak, attempt, path, data, characteristic, withResponse] {
        SendWrite(weak, attempt, path, data, characteristic, withResponse);
    });
}

void BluezRadio::SendWrite(const std::weak_ptr<Peripheral>& weak, uint64_t attempt, std::string path,
                           std::vector<uint8_t> data, std::shared_ptr<CBCharacteristic> characteristic,
                           bool withResponse) {
    auto answered = [this, weak, attempt, characteristic, withResponse](sd_bus_message* reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto peripheral = weak.lock();
        if (!peripheral || peripheral->attempt != attempt) return;
        if (!withResponse) {
            --peripheral->commandsInFlight;
            commandSlots_.notify_all();
            return;
        }
        std::optional<NSError> failure;
        if (!reply) {
            failure = NSError{kErrorUnknown, "The write could not be sent."};
        } else if (const sd_bus_error* error = ErrorIn(reply)) {
            failure = ErrorOf(error, kErrorUnknown);
        }
        PostPeripheralEvent(*peripheral, [characteristic, failure](CBPeripheralDelegate& d, CBPeripheral& p) {
            d.didWriteValueForCharacteristic(p, characteristic, failure ? &*failure : nullptr);
        });
    };
    auto& bus = BluezBus::Instance();
    sd_bus_message* call = bus.NewCall(path, kCharacteristic, "WriteValue");
    if (!call) {
        answered(nullptr);
        return;
    }
    const char* kind = withResponse ? "request" : "command";
    int r = sd_bus_message_append_array(call, SD_BUS_TYPE_BYTE, data.data(), data.size());
    if (r >= 0) r = sd_bus_message_open_container(call, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r >= 0) r = AppendDictEntry(call, "type", SD_BUS_TYPE_STRING, kind);
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r < 0) {
        sd_bus_message_unref(call);
        answered(nullptr);
        return;
    }
    if (!bus.Call(call, GetBluezTiming().callTimeoutMs, answered)) answered(nullptr);
}

int BluezRadio::MaximumWriteLength(const CBPeripheral& peripheral, int type) const {
    if (type == CBCharacteristicWriteWithResponse) return 512;
    std::lock_guard<std::mutex> lock(mutex_);
    int mtu = 0;
    if (&peripheral.radio() == this) {
        const auto& path = static_cast<const Peripheral&>(peripheral).path;
        for (const auto& [charPath, info] : characteristics_) {
            if (Below(charPath, path) && info.mtu) mtu = std::max(mtu, *info.mtu);
        }
    }
    return (mtu > 0 ? mtu : 23) - 3;
}
