/*
 * Runs the process-wide central: numbered scan subscriptions, a bounded registry of printers seen
 * (newest first), and the open peripheral proxies. The central's queue calls the delegate methods.
 * A discovery is reduced to a printer address from its manufacturer data, recorded in the registry
 * and passed to every subscriber's callbacks under the application's signal mask. Connection
 * events go to the proxies whose central and peripheral match. Events may arrive before Create has
 * stored the central, so central() waits for it; where both are held, the registry lock is taken
 * before the proxy lock. MBCentralManager creates one proxy on first use and forwards every call
 * to it.
 */
#include "ble/MBCentralManager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "base/ThreadSignals.h"
#include "ble/BleTiming.h"
#include "platform/NSDate.h"
#include "platform/NSLog.h"

// ---- MBPeripheralInfo, MBPeripheralDiscoverInfo ------------------------------------------

std::shared_ptr<CBPeripheral> MBPeripheralInfo::peripheral() const {
    // Returns a copy of the shared pointer taken under the mutex, so the caller keeps that
    // peripheral alive even if discovery replaces it meanwhile.
    std::lock_guard<std::mutex> hold(mutex_);
    return peripheral_;
}

// Called when a known address is seen again with a new peripheral object.
void MBPeripheralInfo::setPeripheral(std::shared_ptr<CBPeripheral> peripheral) {
    std::lock_guard<std::mutex> hold(mutex_);
    peripheral_ = std::move(peripheral);
}

// The number is drawn once, at construction, so each subscription carries the one stopScan will
// later match.
MBPeripheralDiscoverInfo::MBPeripheralDiscoverInfo(MBPeripheralDiscoveredEvent peripheral_event,
                                                   MBSimpleDiscoveredEvent simple_event, const void* data)
    : number(nextNumber()), peripheral_discovered_event(peripheral_event), simple_discovered_event(simple_event),
      private_data(data) {}

namespace {
// Allocated and never deleted, so nextNumber still has a valid mutex while static objects are
// being destroyed at exit.
std::recursive_mutex& numberLocker() {
    static auto* locker = new std::recursive_mutex;
    return *locker;
}
int currentPeripheralDiscoverInfoNumber = 0;  // guarded by numberLocker()
}  // namespace

int MBPeripheralDiscoverInfo::nextNumber() {
    std::lock_guard<std::recursive_mutex> hold(numberLocker());
    // Unsigned arithmetic: passing the largest int wraps instead of overflowing.
    int next = static_cast<int>(static_cast<unsigned>(currentPeripheralDiscoverInfoNumber) + 1u);
    // Keeps every number at 1 or above: after INT_MAX the cast gives INT_MIN, which becomes 1; a
    // value of -5 set by the test setter gives -4, which also becomes 1.
    if (next < 1) next = 1;
    currentPeripheralDiscoverInfoNumber = next;
    return next;
}

void MBPeripheralDiscoverInfo::setCurrentNumberForTesting(int number) {
    std::lock_guard<std::recursive_mutex> hold(numberLocker());
    currentPeripheralDiscoverInfoNumber = number;
}

// Needs at least 8 bytes starting with 4B 43; bytes 2 to 7 become the address, so 0A at byte 2
// starts it with "0A:". Anything shorter or unmarked yields an empty string, which callers treat
// as "not a printer".
std::string MBPrinterAddressFromManufacturerData(const std::vector<uint8_t>* data) {
    if (data == nullptr || data->size() < 8 || (*data)[0] != 0x4B || (*data)[1] != 0x43) return {};
    // Six two-digit fields and five colons make 17 characters, plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", (*data)[2], (*data)[3], (*data)[4], (*data)[5],
                  (*data)[6], (*data)[7]);
    return text;
}

// ---- MBCentralManagerProxy ---------------------------------------------------------------

std::shared_ptr<MBCentralManagerProxy> MBCentralManagerProxy::Create() {
    // The central holds the proxy only through a weak pointer.
    auto self = std::make_shared<MBCentralManagerProxy>();
    self->queue_ = std::make_shared<DispatchQueue>(kQueueLabel, DispatchQueue::Kind::Concurrent);
    CBCentralManagerOptions options;
    options.showPowerAlert = true;
    options.restoreIdentifier = true;
    self->myCentralManager_ =
        CBCentralManager::Create(std::weak_ptr<CBCentralManagerDelegate>(self), self->queue_, options);
    // Publishing happens only after CBCentralManager::Create returns; notify_all wakes any event
    // thread already blocked in central().
    self->published_.store(self->myCentralManager_.get());
    self->published_.notify_all();
    return self;
}

CBCentralManager& MBCentralManagerProxy::central() const {
    // Blocks while the pointer is still null, then returns the stored central.
    published_.wait(nullptr);
    return *published_.load();
}

// Every call asks the radio to scan again, even if it is already scanning; the central lock
// serializes this with stopScan.
void MBCentralManagerProxy::privateScan() {
    NSLog("myCentralManager scanForPeripherals");
    std::lock_guard<std::recursive_mutex> hold(myCentralManagerLocker_);
    central().scanForPeripheralsWithServices({}, true);
}

// The subscription is registered before scanning starts, so the first discovery already reaches
// it. The returned number is what stopScan needs.
int MBCentralManagerProxy::scan(MBPeripheralDiscoveredEvent peripheral_discovered_event,
                                MBSimpleDiscoveredEvent simple_discovered_event, const void* private_data) {
    auto info = std::make_shared<MBPeripheralDiscoverInfo>(peripheral_discovered_event, simple_discovered_event,
                                                           private_data);
    NSLog("scan %d", info->number);
    {
        std::lock_guard<std::recursive_mutex> hold(myPeripheralDiscoverInfoArrayLocker_);
        myPeripheralDiscoverInfoArray_.push_back(info);
    }
    privateScan();
    return info->number;
}

// Removes only the first subscription with that number; an unknown number removes nothing. The
// radio stops only when no subscriptions remain afterwards.
void MBCentralManagerProxy::stopScan(int number) {
    NSLog("stopScan %d", number);
    size_t remaining = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(myPeripheralDiscoverInfoArrayLocker_);
        auto& infos = myPeripheralDiscoverInfoArray_;
        for (auto it = infos.begin(); it != infos.end(); ++it) {
            if ((*it)->number == number) {
                infos.erase(it);
                break;
            }
        }
        remaining = infos.size();
    }
    if (remaining != 0) return;
    NSLog("myCentralManager stopScan");
    {
        std::lock_guard<std::recursive_mutex> hold(myCentralManagerLocker_);
        central().stopScan();
    }
    // A subscription made between the decision and the stop must still leave the radio
    // scanning.
    if (subscriptionCount() != 0) privateScan();
}

size_t MBCentralManagerProxy::subscriptionCount() {
    std::lock_guard<std::recursive_mutex> hold(myPeripheralDiscoverInfoArrayLocker_);
    return myPeripheralDiscoverInfoArray_.size();
}

size_t MBCentralManagerProxy::registrySize() {
    std::lock_guard<std::recursive_mutex> hold(myPeripheralInfoArrayLocker_);
    return myPeripheralInfoArray_.size();
}

size_t MBCentralManagerProxy::proxyCount() {
    std::lock_guard<std::recursive_mutex> hold(myPeripheralProxyArrayLocker_);
    return myPeripheralProxyArray_.size();
}

// Clamps the bound to 1 or more and trims at once, so a smaller bound takes effect immediately.
void MBCentralManagerProxy::setRegistryBoundForTesting(size_t bound) {
    std::lock_guard<std::recursive_mutex> hold(myPeripheralInfoArrayLocker_);
    registryBound_ = std::max<size_t>(bound, 1);
    trimRegistryLocked();
}

// A printer counts as in use while its peripheral is not Disconnected or a proxy is open on it;
// the proxy lookup takes the proxy lock inside the registry lock.
bool MBCentralManagerProxy::inUseLocked(const MBPeripheralInfo& info) {
    auto peripheral = info.peripheral();
    if (!peripheral) return false;
    if (peripheral->state() != CBPeripheral::Disconnected) return true;
    return findPeripheralProxyByPerihperal(peripheral) != nullptr;
}

// Walks from the back and erases at i-1, so only later elements shift and the indexes still to
// visit stay valid. Index 0 is never examined. Example: bound 2, [A,B,C,D] with C in use: D goes,
// C stays, B goes, leaving [A,C]. When every entry is in use, the registry stays over the bound.
void MBCentralManagerProxy::trimRegistryLocked() {
    auto& infos = myPeripheralInfoArray_;
    // From the least recently seen; the newest stays even when the printers in use fill the
    // bound, so the printer a discovery callback just reported can be opened.
    for (size_t i = infos.size(); i > 1 && infos.size() > registryBound_; --i) {
        if (!inUseLocked(*infos[i - 1])) infos.erase(infos.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
}

// Linear search by address; a null address yields null. The returned info stays valid even if the
// entry is evicted later.
std::shared_ptr<MBPeripheralInfo> MBCentralManagerProxy::findPeripheralInfoByAddress(const std::string* address) {
    if (address == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> hold(myPeripheralInfoArrayLocker_);
    for (const auto& info : myPeripheralInfoArray_) {
        if (info->address() == *address) return info;
    }
    return nullptr;
}

std::shared_ptr<CBPeripheral> MBCentralManagerProxy::findPeripheralByAddress(const std::string* address) {
    auto info = findPeripheralInfoByAddress(address);
    return info ? info->peripheral() : nullptr;
}

// On a registry miss it adds a subscription with no callbacks to keep the radio scanning. It then
// polls at addressLookupPollMs until found or past the deadline, and removes that subscription on
// every path that follows.
std::shared_ptr<CBPeripheral> MBCentralManagerProxy::findPeripheralByAddress(const std::string* address,
                                                                             int timeoutMs) {
    if (address == nullptr) return nullptr;
    auto peripheral = findPeripheralByAddress(address);
    if (peripheral) return peripheral;
    const int number = scan(nullptr, nullptr, nullptr);
    const NSDate deadline = DeadlineAfterMs(timeoutMs);
    while (deadline.isInFuture()) {
        peripheral = findPeripheralByAddress(address);
        if (peripheral) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(GetBleTiming().addressLookupPollMs));
    }
    stopScan(number);
    if (!peripheral) NSLog("No peripheral for address %s", address->c_str());
    return peripheral;
}

// Matches by pointer identity only; a peripheral already evicted from the registry yields null.
std::shared_ptr<CBPeripheral> MBCentralManagerProxy::findPeripheralByObject(const void* object) {
    if (object == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> hold(myPeripheralInfoArrayLocker_);
    for (const auto& info : myPeripheralInfoArray_) {
        auto peripheral = info->peripheral();
        if (peripheral.get() == object) return peripheral;
    }
    return nullptr;
}

// Compares shared pointers, so two distinct objects for the same device do not match.
std::shared_ptr<MBPeripheralProxy> MBCentralManagerProxy::findPeripheralProxyByPerihperal(
    const std::shared_ptr<CBPeripheral>& peripheral) {
    if (!peripheral) return nullptr;
    std::lock_guard<std::recursive_mutex> hold(myPeripheralProxyArrayLocker_);
    for (const auto& proxy : myPeripheralProxyArray_) {
        if (proxy->myPeripheral() == peripheral) return proxy;
    }
    return nullptr;
}

// Rejects a null proxy, a proxy without a peripheral, or a second proxy for the same peripheral.
// The check and push share one lock, so two concurrent adds leave a single proxy.
bool MBCentralManagerProxy::addPeripheralProxyToArray(const std::shared_ptr<MBPeripheralProxy>& proxy) {
    if (!proxy || !proxy->myPeripheral()) return false;
    std::lock_guard<std::recursive_mutex> hold(myPeripheralProxyArrayLocker_);
    if (findPeripheralProxyByPerihperal(proxy->myPeripheral())) return false;
    myPeripheralProxyArray_.push_back(proxy);
    return true;
}

void MBCentralManagerProxy::removePeripheralProxyFromArray(const std::shared_ptr<MBPeripheralProxy>& proxy) {
    if (!proxy) return;
    std::lock_guard<std::recursive_mutex> hold(myPeripheralProxyArrayLocker_);
    std::erase(myPeripheralProxyArray_, proxy);
}

// The lookup at the start only exits early; two opens racing past it are settled by
// addPeripheralProxyToArray, and the loser gets null. An unknown profile also returns null.
std::shared_ptr<MBPeripheralProxy> MBCentralManagerProxy::OpenPeripheral(
    const std::shared_ptr<CBPeripheral>& peripheral, int proxyVersion) {
    if (!peripheral || findPeripheralProxyByPerihperal(peripheral)) return nullptr;
    auto proxy = MBCreatePeripheralProxy(proxyVersion, myCentralManager_, peripheral);
    if (!proxy) return nullptr;
    if (!addPeripheralProxyToArray(proxy)) return nullptr;
    // Registered before Open, so the connection events reach it while it waits.
    if (!proxy->Open()) {
        // A failed Open is unregistered, so a later open of the same peripheral is not refused as
        // a duplicate.
        removePeripheralProxyFromArray(proxy);
        return nullptr;
    }
    return proxy;
}

std::shared_ptr<MBPeripheralProxy> MBCentralManagerProxy::OpenAddress(const std::string* address, int proxyVersion) {
    // Waits up to addressLookupMs for the address to appear before giving up with null.
    auto peripheral = findPeripheralByAddress(address, GetBleTiming().addressLookupMs);
    if (!peripheral) return nullptr;
    return OpenPeripheral(peripheral, proxyVersion);
}

void MBCentralManagerProxy::ClosePeripheralProxy(const std::shared_ptr<MBPeripheralProxy>& proxy) {
    if (!proxy) return;
    // Outside the proxy lock: Close waits for the disconnection, which needs it.
    proxy->Close();
    // Unregistered only after Close returns, so disconnection events still reach the proxy while
    // it closes.
    removePeripheralProxyFromArray(proxy);
}

void MBCentralManagerProxy::centralManagerDidUpdateState(CBCentralManager& central) {
    if (!isMine(central)) return;
    // Power-on always starts scanning, whether or not any subscription exists.
    if (central.state() == CBManagerStatePoweredOn) {
        NSLog("centralManager powered on");
        privateScan();
    } else {
        NSLog("centralManager not powered on");
    }
}

// Logs only; no state is restored here.
void MBCentralManagerProxy::willRestoreState(CBCentralManager& central) {
    if (isMine(central)) NSLog("centralManager willRestoreState");
}

void MBCentralManagerProxy::didDiscoverPeripheral(CBCentralManager& central,
                                                  const std::shared_ptr<CBPeripheral>& peripheral,
                                                  const CBAdvertisementData& data, int rssi) {
    if (!isMine(central) || !peripheral) return;
    const std::vector<uint8_t>* manufacturer = data.manufacturerData ? &*data.manufacturerData : nullptr;
    const std::string address = MBPrinterAddressFromManufacturerData(manufacturer);
    // Advertisements without the printer marker are dropped before the registry is touched.
    if (address.empty()) return;

    const auto name = peripheral->name();
    bool created = false;
    {
        std::lock_guard<std::recursive_mutex> hold(myPeripheralInfoArrayLocker_);
        auto& infos = myPeripheralInfoArray_;
        auto seen = std::find_if(infos.begin(), infos.end(),
                                 [&](const auto& info) { return info->address() == address; });
        if (seen != infos.end()) {
            (*seen)->setPeripheral(peripheral);
            // Moves the entry to the front and keeps the others in order: [A,B,C] with C seen
            // becomes [C,A,B]. No trim is needed because the size is unchanged.
            std::rotate(infos.begin(), seen, seen + 1);
        } else {
            // A new entry goes in at index 0, which the trim never removes.
            infos.insert(infos.begin(), std::make_shared<MBPeripheralInfo>(peripheral, address));
            created = true;
            trimRegistryLocked();
        }
    }
    // Logged after the registry lock is released.
    if (created) NSLog("newPeripheralInfo %s %s", name ? name->c_str() : "(null)", address.c_str());

    const char* nameText = name ? name->c_str() : "null";
    // Held for all callbacks; being recursive, it lets a callback on this thread call scan or
    // stopScan, while other threads wait for their subscription changes.
    std::lock_guard<std::recursive_mutex> hold(myPeripheralDiscoverInfoArrayLocker_);
    // A callback may subscribe or unsubscribe: walk a copy, and skip what left meanwhile.
    const auto infos = myPeripheralDiscoverInfoArray_;
    // One guard covers the whole loop, so the callbacks run with the application's signal mask
    // rather than the library thread's.
    const ApplicationSignalMask applicationMask;
    for (const auto& info : infos) {
        // A subscription removed by an earlier callback is skipped. One added during the loop is
        // not in the copy and waits for the next discovery.
        if (std::find(myPeripheralDiscoverInfoArray_.begin(), myPeripheralDiscoverInfoArray_.end(), info) ==
            myPeripheralDiscoverInfoArray_.end()) {
            continue;
        }
        // When a subscription has both callbacks, the simple one runs first.
        if (info->simple_discovered_event) info->simple_discovered_event(nameText, address.c_str(), info->private_data);
        if (info->peripheral_discovered_event) {
            info->peripheral_discovered_event(peripheral.get(), nameText, address.c_str(), rssi, info->private_data);
        }
    }
}

// Walks the live proxy array under the proxy lock for the whole delivery. It matches both the
// central's identity and the peripheral pointer, so an event reaches only proxies opened on this
// central for that peripheral.
template <typename Event>
void MBCentralManagerProxy::forwardToProxies(CBCentralManager& central,
                                             const std::shared_ptr<CBPeripheral>& peripheral, Event event) {
    std::lock_guard<std::recursive_mutex> hold(myPeripheralProxyArrayLocker_);
    for (const auto& proxy : myPeripheralProxyArray_) {
        if (proxy->myCentralManager().get() == &central && proxy->myPeripheral() == peripheral) event(*proxy);
    }
}

void MBCentralManagerProxy::didConnectPeripheral(CBCentralManager& central,
                                                 const std::shared_ptr<CBPeripheral>& peripheral) {
    forwardToProxies(central, peripheral,
                     [&](MBPeripheralProxy& proxy) { proxy.didConnectPeripheral(central, peripheral); });
}

void MBCentralManagerProxy::didFailToConnectPeripheral(CBCentralManager& central,
                                                       const std::shared_ptr<CBPeripheral>& peripheral,
                                                       const NSError* error) {
    forwardToProxies(central, peripheral,
                     [&](MBPeripheralProxy& proxy) { proxy.didFailToConnectPeripheral(central, peripheral, error); });
}

void MBCentralManagerProxy::didDisconnectPeripheral(CBCentralManager& central,
                                                    const std::shared_ptr<CBPeripheral>& peripheral,
                                                    const NSError* error) {
    forwardToProxies(central, peripheral,
                     [&](MBPeripheralProxy& proxy) { proxy.didDisconnectPeripheral(central, peripheral, error); });
}

// ---- MBCentralManager --------------------------------------------------------------------

namespace {

// Null means no probe; read once, during the proxy's first creation.
std::atomic<void (*)()> g_firstCreationProbe{nullptr};

}  // namespace

void MBCentralManager::SetFirstCreationProbeForTesting(void (*probe)()) { g_firstCreationProbe.store(probe); }

MBCentralManagerProxy& MBCentralManager::proxy() {
    // Never destroyed: the central's queue may run events at process exit.
    static auto* myCentralManagerProxy = [] {
        if (auto probe = g_firstCreationProbe.load()) probe();
        NSLog("MBCentralManager initialize");
        return new std::shared_ptr<MBCentralManagerProxy>(MBCentralManagerProxy::Create());
    }();
    return **myCentralManagerProxy;
}

int MBCentralManager::scan(MBPeripheralDiscoveredEvent peripheral_discovered_event,
                           MBSimpleDiscoveredEvent simple_discovered_event, const void* private_data) {
    return proxy().scan(peripheral_discovered_event, simple_discovered_event, private_data);
}

void MBCentralManager::stopScan(int number) { proxy().stopScan(number); }

void MBCentralManager::ClosePeripheralProxy(const std::shared_ptr<MBPeripheralProxy>& p) {
    proxy().ClosePeripheralProxy(p);
}

// The Open variants differ only in the profile constant passed on; unknown profiles are handled by
// MBCreatePeripheralProxy.
std::shared_ptr<MBPeripheralProxy> MBCentralManager::OpenPeripheralV1(const std::shared_ptr<CBPeripheral>& p) {
    return proxy().OpenPeripheral(p, kBleProfileV1);
}
std::shared_ptr<MBPeripheralProxy> MBCentralManager::OpenPeripheralV2(const std::shared_ptr<CBPeripheral>& p) {
    return proxy().OpenPeripheral(p, kBleProfileV2);
}
std::shared_ptr<MBPeripheralProxy> MBCentralManager::OpenPeripheralV3(const std::shared_ptr<CBPeripheral>& p) {
    return proxy().OpenPeripheral(p, kBleProfileV3);
}
std::shared_ptr<MBPeripheralProxy> MBCentralManager::OpenPeripheralVA(const std::shared_ptr<CBPeripheral>& p) {
    return proxy().OpenPeripheral(p, kBleProfileVA);
}
std::shared_ptr<MBPeripheralProxy> MBCentralManager::OpenAddressV1(const std::string* address) {
    return proxy().OpenAddress(address, kBleProfileV1);
}
std::shared_ptr<MBPeripheralProxy> MBCentralManager::OpenAddressV2(const std::string* address) {
    return proxy().OpenAddress(address, kBleProfileV2);
}
std::shared_ptr<MBPeripheralProxy> MBCentralManager::OpenAddressV3(const std::string* address) {
    return proxy().OpenAddress(address, kBleProfileV3);
}
std::shared_ptr<MBPeripheralProxy> MBCentralManager::OpenAddressVA(const std::string* address) {
    return proxy().OpenAddress(address, kBleProfileVA);
}
