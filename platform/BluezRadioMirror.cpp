// The BlueZ radio's mirror of BlueZ's object tree: the listing, the signals and the
// properties they carry.
#include <cstdlib>
#include <cstring>

#include "platform/BluezPeripheral.h"
#include "platform/BluezTiming.h"
#include "platform/NSLog.h"
#include "platform/PrinterLock.h"

using namespace bluez;

namespace {

// Keeps an in-memory mirror of BlueZ's adapters, devices, GATT services and characteristics, first
// filled from a full GetManagedObjects listing and then kept current by D-Bus signals.
// BusConnected registers matches for NameOwnerChanged, InterfacesAdded, InterfacesRemoved and
// PropertiesChanged, then asks for the listing. Each handler runs on the bus thread and takes
// mutex_ before touching the maps. A generation counter lets only the newest listing apply, so a
// reply overtaken by a later Resync or by the service stopping is dropped. Removal cascades
// downward: a device takes its services, characteristics, link and peripheral records with it, and
// losing BlueZ forgets every object.
std::vector<CBUUID> Canonical(const std::vector<std::string>& texts) {
    std::vector<CBUUID> uuids;
    for (const auto& text : texts) uuids.push_back(CanonicalUuid(text));
    return uuids;
}

}  // namespace

void BluezRadio::BusConnected() {
    BluezBus::AssertOnBusThread();
    // Runs once for each new bus connection. The matches are registered before Resync asks for the
    // listing.
    AskBusId();
    {
        // Read with each connection, as the bus address is.
        const char* setting = std::getenv("QUORVANTELMISE_BLE_ADAPTER");
        MutexLock lock(mutex_);
        // An unset variable is stored as an empty setting rather than keeping the previous
        // connection's value.
        adapterSetting_ = setting ? setting : "";
    }
    auto& bus = BluezBus::Instance();
    // The arg0 filter limits this to ownership changes of org.bluez, which is how a start or stop
    // of the service is seen.
    bus.Match("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
              "member='NameOwnerChanged',arg0='org.bluez'",
              [this](sd_bus_message* m) {
                  BluezBus::AssertOnBusThread();
                  OnNameOwnerChanged(m);
              });
    bus.Match("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
              "member='InterfacesAdded'",
              [this](sd_bus_message* m) {
                  BluezBus::AssertOnBusThread();
                  OnInterfacesAdded(m);
              });
    bus.Match("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
              "member='InterfacesRemoved'",
              [this](sd_bus_message* m) {
                  BluezBus::AssertOnBusThread();
                  OnInterfacesRemoved(m);
              });
    // The path_namespace restricts property signals to objects under /org/bluez.
    bus.Match("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
              "member='PropertiesChanged',path_namespace='/org/bluez'",
              [this](sd_bus_message* m) {
                  BluezBus::AssertOnBusThread();
                  OnPropertiesChanged(m);
              });
    Resync();
}

void BluezRadio::BusUnavailable() {
    BluezBus::AssertOnBusThread();
    MutexLock lock(mutex_);
    ForgetBluezLocked();
    // known_ becomes true because it is now certain that there is no BlueZ, even though nothing is
    // mirrored.
    known_ = true;
    UpdateStateLocked();
}

void BluezRadio::Resync() {
    uint64_t generation = 0;
    {
        MutexLock lock(mutex_);
        // Each request bumps the generation, and the reply closure carries its own copy. Only the
        // reply to the latest request is applied.
        generation = ++listingGeneration_;
    }
    auto& bus = BluezBus::Instance();
    const bool sent = bus.Call(bus.NewCall("/", kObjectManager, "GetManagedObjects"), GetBluezTiming().callTimeoutMs,
                               [this, generation](sd_bus_message* reply) {
                                   BluezBus::AssertOnBusThread();
                                   OnManagedObjects(reply, generation);
                               });
    // A call that could not be sent is handled like a failed listing, with a null reply, so the
    // mirror is still emptied and the state updated.
    if (!sent) OnManagedObjects(nullptr, generation);
}

void BluezRadio::OnManagedObjects(sd_bus_message* reply, uint64_t generation) {
    MutexLock lock(mutex_);
    // A stale reply is ignored. For example, after Resync takes generation 3 and the service then
    // stops (bumping to 4), the reply for 3 changes nothing.
    if (generation != listingGeneration_) return;
    known_ = true;
    if (!reply || ErrorIn(reply)) {
        ForgetBluezLocked();
        // Unknown-service and no-owner errors only mean BlueZ is not running, so they are not
        // logged.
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
    std::vector<std::string> known;
    for (const auto& [path, info] : characteristics_) known.push_back(path);
    characteristics_.clear();
    std::set<std::string> listed;
    // The reply is a{oa{sa{sv}}}. r stays positive while entries remain, becomes 0 at the end of
    // the array, and goes negative on a parse error.
    int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}");
    while (r > 0 && (r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        if ((r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_OBJECT_PATH, &path)) < 0) break;
        const std::string object = path ? path : "";
        bool leBearer = false;  // whichever order the object's interfaces come in
        r = ReadInterfaces(reply, [&](const std::string& interface, const BluezProperties& p)
                QV_REQUIRES(mutex_, BluezBus::busThreadRole_) {
            if (interface == kLeBearer) leBearer = true;
            // The first Device interface seen for a path in this listing resets its DeviceInfo, so
            // stale properties are dropped before AddInterfaceLocked refills them. A repeat entry
            // for the same path does not reset it again.
            if (interface == kDevice && listed.insert(object).second) devices_[object] = DeviceInfo{};
            AddInterfaceLocked(object, interface, p);
        });
        // The flag is applied after all interfaces are read because an LE bearer entry read before
        // the Device entry would be wiped by that reset.
        if (leBearer && devices_.count(object)) devices_[object].leBearer = true;
        if (r < 0 || (r = sd_bus_message_exit_container(reply)) < 0) break;
        // exit_container may return 0, so r is forced back to 1 to keep the loop going.
        r = 1;
    }
    // A malformed listing keeps whatever was read before the error.
    if (r < 0) NSLog("BlueZ: malformed object list");
    // What waits for a characteristic the listing lacks is answered.
    for (const auto& path : known) {
        if (!characteristics_.count(path)) CharacteristicRemovedLocked(path);
    }
    // Paths are collected first because DeviceRemovedLocked erases from devices_, which would
    // invalidate the loop.
    std::vector<std::string> gone;
    for (const auto& [path, device] : devices_) {
        if (!listed.count(path)) gone.push_back(path);
    }
    for (const auto& path : gone) DeviceRemovedLocked(path);
    UpdateStateLocked();
    // Devices in range as BlueZ lists them are sightings of the scans already asked for.
    for (const auto& [path, device] : devices_) {
        HolderMayHaveChangedLocked(path);
    }
}

void BluezRadio::OnNameOwnerChanged(sd_bus_message* signal) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    // The signal body is name, old owner, new owner. Names other than org.bluez are ignored.
    if (sd_bus_message_read(signal, "sss", &name, &before, &after) < 0 || !name || std::strcmp(name, "org.bluez") != 0) return;
    // A non-empty new owner means the service has started, so the tree is listed afresh.
    if (after && *after) {
        NSLog("BlueZ: service started");
        Resync();
        return;
    }
    NSLog("BlueZ: service stopped");
    MutexLock lock(mutex_);
    ++listingGeneration_;  // a listing still under way describes the service that went
    ForgetBluezLocked();
    UpdateStateLocked();
}

void BluezRadio::OnInterfacesAdded(sd_bus_message* signal) {
    const char* path = nullptr;
    // InterfacesAdded carries the object path followed by a{sa{sv}} of its interfaces and their
    // properties.
    if (sd_bus_message_read_basic(signal, SD_BUS_TYPE_OBJECT_PATH, &path) < 0 || !path) return;
    const std::string object = path;
    MutexLock lock(mutex_);
    bool device = false;
    ReadInterfaces(signal, [&](const std::string& interface, const BluezProperties& p)
            QV_REQUIRES(mutex_, BluezBus::busThreadRole_) {
        AddInterfaceLocked(object, interface, p);
        device = device || interface == kDevice;
    });
    // Only a newly added device starts the quiet watch, counts as a sighting and retries connects
    // waiting for it.
    if (device) {
        WatchQuietLocked(object);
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
    MutexLock lock(mutex_);
    for (const auto& interface : interfaces) {
        if (interface == kAdapter) {
            adapters_.erase(object);
            // Adapters are removed from both the map and the ordered list.
            std::erase(adapterOrder_, object);
            // Its devices go with it, whether or not BlueZ says so for each.
            std::vector<std::string> below;
            for (const auto& [path, device] : devices_) {
                // A device counts as the adapter's if its Adapter property names it or its path
                // lies under the adapter's path.
                if (device.adapter == object || Below(path, object)) below.push_back(path);
            }
            for (const auto& device : below) DeviceRemovedLocked(device);
        } else if (interface == kDevice) {
            DeviceRemovedLocked(object);
        } else if (interface == kLeBearer) {
            // Losing the LE bearer only clears the flag. The device itself stays.
            if (auto device = devices_.find(object); device != devices_.end()) device->second.leBearer = false;
        } else if (interface == kService) {
            services_.erase(object);
        } else if (interface == kCharacteristic) {
            CharacteristicRemovedLocked(object);
        }
    }
    UpdateStateLocked();
}

void BluezRadio::OnPropertiesChanged(sd_bus_message* signal) {
    const char* path = sd_bus_message_get_path(signal);
    const char* interface = nullptr;
    // The path comes from the message header. The body is the interface name, the changed a{sv}
    // and the invalidated names.
    if (!path || sd_bus_message_read_basic(signal, SD_BUS_TYPE_STRING, &interface) < 0 || !interface) return;
    BluezProperties changed;
    std::vector<std::string> invalidated;
    if (ReadProperties(signal, changed) < 0 || ReadStrings(signal, invalidated) < 0) return;
    const std::string object = path;
    MutexLock lock(mutex_);
    if (std::strcmp(interface, kAdapter) == 0) {
        auto found = adapters_.find(object);
        // Property signals never create an adapter. Only the listing or InterfacesAdded do.
        if (found == adapters_.end()) return;
        if (changed.powered) found->second.powered = *changed.powered;
        if (changed.address) found->second.address = *changed.address;
        UpdateStateLocked();
    } else if (std::strcmp(interface, kDevice) == 0) {
        DeviceChangedLocked(object, changed, invalidated);
    } else if (std::strcmp(interface, kCharacteristic) == 0) {
        CharacteristicChangedLocked(object, changed);
    }
}

void BluezRadio::AddInterfaceLocked(const std::string& path, const std::string& interface, const BluezProperties& p) {
    if (interface == kAdapter) {
        // In BlueZ's numbering (hci0 before hci1 before hci10), whatever order it lists them in.
        if (!adapters_.count(path)) {
            // Shorter paths sort first, then lexically. For example, /org/bluez/hci2 and
            // /org/bluez/hci10 differ in length, so hci2 comes first, whereas plain string order
            // would put hci10 first.
            auto before = [](const std::string& a, const std::string& b) {
                return a.size() != b.size() ? a.size() < b.size() : a < b;
            };
            // Inserting only unseen paths at upper_bound keeps adapterOrder_ sorted and free of
            // duplicates.
            adapterOrder_.insert(std::upper_bound(adapterOrder_.begin(), adapterOrder_.end(), path, before), path);
        }
        auto& adapter = adapters_[path];
        if (p.address) adapter.address = *p.address;
        if (p.powered) adapter.powered = *p.powered;
    } else if (interface == kDevice) {
        auto& device = devices_[path];
        // The printer key is computed once per device entry and kept across later property
        // updates.
        if (device.printerKey.empty()) device.printerKey = PrinterKeyLocked(path);
        if (p.adapter) device.adapter = *p.adapter;
        if (p.name) device.name = p.name;
        if (p.rssi) device.rssi = p.rssi;
        if (p.manufacturerData) device.manufacturerData = *p.manufacturerData;
        if (p.uuids) device.uuids = Canonical(*p.uuids);
        if (p.connected) device.connected = *p.connected;
        if (p.servicesResolved) device.servicesResolved = *p.servicesResolved;
    } else if (interface == kLeBearer) {
        devices_[path].leBearer = true;
    } else if (interface == kService) {
        services_[path] = ServiceInfo{p.device.value_or(""), CanonicalUuid(p.uuid.value_or(""))};
    } else if (interface == kCharacteristic) {
        // Absent flags give no property bits. Absent notify and acquire states are taken as false.
        characteristics_[path] = CharacteristicInfo{p.service.value_or(""), CanonicalUuid(p.uuid.value_or("")),
                                                    p.flags ? PropertiesFromFlags(*p.flags) : 0, p.mtu,
                                                    p.notifying.value_or(false), p.notifyAcquired.value_or(false),
                                                    p.writeAcquired.value_or(false)};
    }
}

void BluezRadio::DeviceChangedLocked(const std::string& path, const BluezProperties& changed,
                                     const std::vector<std::string>& invalidated) {
    auto found = devices_.find(path);
    // Signals for devices not in the mirror are ignored.
    if (found == devices_.end()) return;
    DeviceInfo& device = found->second;
    const bool wasConnected = device.connected;
    const bool wasResolved = device.servicesResolved;
    if (changed.name) device.name = changed.name;
    if (changed.rssi) device.rssi = changed.rssi;
    if (changed.manufacturerData) device.manufacturerData = *changed.manufacturerData;
    if (changed.uuids) device.uuids = Canonical(*changed.uuids);
    if (changed.connected) device.connected = *changed.connected;
    if (changed.servicesResolved) device.servicesResolved = *changed.servicesResolved;
    // Invalidated properties are cleared, since their last values no longer hold.
    for (const auto& key : invalidated) {
        if (key == "RSSI") device.rssi.reset();
        if (key == "Name") device.name.reset();
        if (key == "ManufacturerData") device.manufacturerData.clear();
    }
    // A signal that repeats what was known changes nothing of who holds the link.
    const bool linkChanged = device.connected != wasConnected || device.servicesResolved != wasResolved;
    if (changed.name) {
        for (auto& record : centrals_) {
            // A name change reaches every central's peripheral record for this device.
            if (auto peripheral = PeripheralAtLocked(*record, path)) SetName(*peripheral, device.name);
        }
    }
    // Only a transition from connected to disconnected counts as a lost link.
    if (wasConnected && !device.connected) {
        // BlueZ drops the MTU with the link, and does not always announce it again.
        auto [first, last] = BelowRange(characteristics_, path);
        for (auto it = first; it != last; ++it) it->second.mtu.reset();
        if (DeviceLink* link = LinkLocked(path)) {
            link->mtu = DeviceLink::Mtu::Unknown;
            link->writesOneAtATime = false;
            // A link still settling is resolved now, since the disconnect ends the settling.
            if (link->settling) SettledLocked(path);
        }
        LinkLostLocked(path);
    }
    // Any report of ServicesResolved as true triggers ServicesReadyLocked, even if it was already
    // true.
    if (changed.servicesResolved && *changed.servicesResolved) ServicesReadyLocked(path);
    // A name, signal strength or manufacturer data update counts as a fresh sighting for scans.
    if (changed.rssi || changed.manufacturerData || changed.name) SightingLocked(path);
    // Another program's link may have come or ended, or a link left behind shows.
    if (linkChanged) HolderMayHaveChangedLocked(path);
}

void BluezRadio::CharacteristicChangedLocked(const std::string& path, const BluezProperties& changed) {
    auto found = characteristics_.find(path);
    if (found == characteristics_.end()) return;
    if (changed.mtu) found->second.mtu = changed.mtu;
    // A value change is delivered before the session flags are compared.
    if (changed.value) OnValueLocked(path, *changed.value);
    CharacteristicInfo& c = found->second;
    // Only another client's session counts: our own switching on or off leaves the holder as it
    // was (our session's end is looked at once it has settled).
    auto foreign = [&]() QV_REQUIRES(mutex_) {
        return c.notifyAcquired || c.writeAcquired || (c.notifying && !OurSessionLocked(path));
    };
    // Foreign use is judged before and after the flags are applied, so only a change in it reaches
    // the holder check.
    const bool before = foreign();
    if (changed.notifying) c.notifying = *changed.notifying;
    if (changed.notifyAcquired) c.notifyAcquired = *changed.notifyAcquired;
    if (changed.writeAcquired) c.writeAcquired = *changed.writeAcquired;
    // Two levels up from a characteristic's path, through its service, is its device in BlueZ's
    // path layout.
    if (before != foreign()) HolderMayHaveChangedLocked(Parent(Parent(path)));
}

void BluezRadio::CharacteristicRemovedLocked(const std::string& path) {
    characteristics_.erase(path);
    // After erasing, pending notification sessions and writes on the characteristic are answered.
    NotifyGoneLocked(path);
    CharacteristicWritesGoneLocked(path);
}

void BluezRadio::DeviceRemovedLocked(const std::string& path) {
    devices_.erase(path);
    {
        auto [first, last] = BelowRange(services_, path);
        // All services under the device's path go at once.
        services_.erase(first, last);
    }
    std::vector<std::string> characteristics;
    {
        auto [first, last] = BelowRange(characteristics_, path);
        // Characteristic paths are copied first so that each removal, which erases from the map,
        // also answers its own waiters.
        for (auto it = first; it != last; ++it) characteristics.push_back(it->first);
    }
    for (const auto& characteristic : characteristics) CharacteristicRemovedLocked(characteristic);
    // A settling link is resolved before the peripheral records are dropped.
    if (DeviceLink* link = LinkLocked(path); link && link->settling) SettledLocked(path);
    for (auto& record : centrals_) {
        // The device may be reported again if it reappears during the same scan.
        record->reportedThisScan.erase(path);
        auto peripheral = PeripheralAtLocked(*record, path);
        if (!peripheral) continue;
        // A connect that waits for the device goes on waiting for it to come back.
        if (peripheral->connectStage != Peripheral::ConnectStage::Waiting) DropLinkLocked(*record, *peripheral, LinkLost());
        // The peripheral record is forgotten either way. Only the link drop depends on the connect
        // stage.
        ForgetPeripheralLocked(*record, peripheral->leaf);
    }
    // The printer lock and link bookkeeping are released last, after everything that depends on
    // them has been answered.
    ReleasePrinterLocked(path);
    TidyLinkLocked(path);
}

// Forgets every object of a BlueZ that went (or is about to be listed anew): its links are
// gone, and so are its scans, notification sessions and the calls it never answered.
void BluezRadio::ForgetBluezLocked() {
    std::vector<std::string> paths;
    // Paths are collected first because each removal erases from devices_.
    for (const auto& [path, device] : devices_) paths.push_back(path);
    for (const auto& path : paths) DeviceRemovedLocked(path);
    adapters_.clear();
    adapterOrder_.clear();
    notify_.clear();
    // Waiters on notifyCalls_ are woken so that they see their sessions gone.
    notifyCalls_.notify_all();
    writes_.clear();
    for (auto& [path, link] : links_) {
        // Any printer lock still held by a link is released as Ended before the links are dropped.
        if (!link.printerKey.empty()) PrinterLocks::Instance().Release(link.printerKey, PrinterLinkRecord::Ended);
    }
    links_.clear();
    // Discovery is marked inactive, since the BlueZ that ran it is gone.
    discovery_.active = false;
}
