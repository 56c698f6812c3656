// The BlueZ radio's services and characteristics, and the link's MTU that sizes writes.
#include <algorithm>

#include "platform/BluezPeripheral.h"
#include "platform/BluezTiming.h"

using namespace bluez;

// Services go out at once when BlueZ already shows the device's services resolved; otherwise the
// peripheral is marked, and ServicesReadyLocked delivers them once they resolve.
void BluezRadio::DiscoverServices(CBPeripheral& peripheral) {
    MutexLock lock(mutex_);
    if (peripheral.state() != CBPeripheral::Connected || !OwnerLocked(peripheral)) return;
    auto& p = static_cast<Peripheral&>(peripheral);
    auto device = devices_.find(p.path);
    if (device != devices_.end() && device->second.servicesResolved) {
        DeliverServicesLocked(p);
        return;
    }
    p.servicesWanted = true;
}

// Called when a device's services resolve and again by AskMtu once its MTU question is answered.
// It delivers only to peripherals still marked as wanting services and still connected, in every
// central.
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
    // Set before the MTU checks, so that a peripheral that must wait for the MTU is found again by
    // ServicesReadyLocked; cleared only when the services are really sent.
    peripheral.servicesWanted = true;
    DeviceLink& link = links_[peripheral.path];
    // A question is already out, and its answer will deliver to every waiting peripheral of this
    // link.
    if (link.mtu == DeviceLink::Mtu::Asking) return;
    // The characteristic to ask is the first one under the device, replaced by the first that
    // writes without response. For example, A (write with response) then B (write without
    // response) then C gives B.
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
        // Asked on the bus thread through Post; the mutex is held here. Asking keeps further
        // deliveries from sending a second question.
        if (!known && !probe.empty()) {
            link.mtu = DeviceLink::Mtu::Asking;
            const std::string device = peripheral.path;
            BluezBus::Instance().Post([this, device, probe] { BluezBus::AssertOnBusThread(); AskMtu(device, probe); });
            return;
        }
        // Either some characteristic already has an MTU or there is none to ask, so the services
        // go out now.
        link.mtu = DeviceLink::Mtu::Answered;
    }
    peripheral.servicesWanted = false;
    std::map<std::string, std::shared_ptr<CBService>> byPath;
    std::vector<std::shared_ptr<CBService>> services;
    for (const auto& [path, info] : services_) {
        if (info.device != peripheral.path) continue;
        // A path whose UUID is unchanged keeps its CBService object, so pointers the platform
        // already holds still match. A changed UUID gets a new object, and paths BlueZ no longer
        // lists drop out with the moved map.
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
    // Only a uint16 inside the variant is taken. Any failure still moves the link to Answered, so
    // the services are delivered and MaximumWriteLength falls back to the least MTU.
    auto answered = [this, device, characteristic](sd_bus_message* reply) {
        BluezBus::AssertOnBusThread();
        uint16_t mtu = 0;
        bool got = false;
        if (reply && !ErrorIn(reply) && sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "q") > 0) {
            got = sd_bus_message_read_basic(reply, SD_BUS_TYPE_UINT16, &mtu) > 0;
        }
        MutexLock lock(mutex_);
        auto found = characteristics_.find(characteristic);
        if (got && found != characteristics_.end()) found->second.mtu = mtu;
        DeviceLink* link = LinkLocked(device);
        // The link is gone, or it is no longer waiting on this question: nothing to deliver.
        if (!link || link->mtu != DeviceLink::Mtu::Asking) return;
        link->mtu = DeviceLink::Mtu::Answered;
        ServicesReadyLocked(device);
    };
    auto& bus = BluezBus::Instance();
    sd_bus_message* call = bus.NewCall(characteristic, kProperties, "Get");
    // A call that cannot be built is released and passed on as null. answered(nullptr) then runs
    // directly, so the link never stays stuck in Asking.
    if (call && sd_bus_message_append(call, "ss", kCharacteristic, "MTU") < 0) {
        sd_bus_message_unref(call);
        call = nullptr;
    }
    if (!bus.Call(call, GetBluezTiming().callTimeoutMs, answered)) answered(nullptr);
}

void BluezRadio::DiscoverCharacteristics(CBPeripheral& peripheral, const std::shared_ptr<CBService>& service) {
    if (!service) return;
    MutexLock lock(mutex_);
    if (peripheral.state() != CBPeripheral::Connected || !OwnerLocked(peripheral)) return;
    auto& p = static_cast<Peripheral&>(peripheral);
    // The service must be one this peripheral was given, matched by pointer and not by UUID.
    auto owned = std::find_if(p.servicesByPath.begin(), p.servicesByPath.end(),
                              [&](const auto& entry) { return entry.second == service; });
    if (owned == p.servicesByPath.end()) return;
    const std::string servicePath = owned->first;
    std::vector<std::shared_ptr<CBCharacteristic>> characteristics;
    for (const auto& [path, info] : characteristics_) {
        if (info.service != servicePath) continue;
        // operator[] creates the entry the first time. A known object is kept while its UUID
        // matches, as with services.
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

// Matched by pointer, and the path must still be listed by BlueZ. *path is written only on a
// match.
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
    // Writes with response get the fixed 512, whatever the MTU.
    if (type == CBCharacteristicWriteWithResponse) return 512;
    MutexLock lock(mutex_);
    std::optional<int> mtu;
    if (&peripheral.radio() == this) {
        const auto& p = static_cast<const Peripheral&>(peripheral);
        // The characteristic recorded as written without response is asked first. Failing that,
        // the loop walks the sorted map from the device's path and takes the first MTU it finds,
        // stopping at the first path not below the device.
        if (auto written = characteristics_.find(p.mtuCharacteristic); written != characteristics_.end()) {
            mtu = written->second.mtu;
        }
        for (auto it = characteristics_.lower_bound(p.path + "/"); !mtu && it != characteristics_.end(); ++it) {
            if (!Below(it->first, p.path)) break;
            mtu = it->second.mtu;
        }
    }
    // Three bytes go to the ATT header and the MTU is floored at 23. For example, MTU 247 gives
    // 244, and an unknown or smaller MTU gives 20.
    return (mtu && *mtu >= 23 ? *mtu : 23) - 3;
}
