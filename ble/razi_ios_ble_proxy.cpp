/*
 * Keeps one shared peripheral proxy per object, behind a mutex, and forwards reads, writes and
 * queries to whichever proxy is currently held. The open methods ask the central manager for a
 * proxy using the object's profile and store the result. A failed open stores null, so it also
 * drops any earlier proxy. Each operation copies the pointer under the lock and then calls it
 * outside the lock. The versioned subclasses only fix the profile, and the V1 and V2 ones reach
 * their proxy's extra calls by downcasting. The enumerator forwards scans to the central manager
 * unless it is running in a forked child.
 */
#include "ble/razi_ios_ble_proxy.h"

#include <string>

#include "ble/MBCentralManager.h"
#include "ble/MBPeripheralProxyV1.h"
#include "ble/MBPeripheralProxyV2.h"
#include "platform/ForkedChild.h"

// Returns a copy, so the proxy stays alive for the caller's call even if Close runs on another
// thread at the same moment.
std::shared_ptr<MBPeripheralProxy> razi_ios_ble_proxy::held() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return proxy_;
}

// The result is true only when a non-null proxy was stored; storing null is how the open methods
// clear and report failure.
bool razi_ios_ble_proxy::store(std::shared_ptr<MBPeripheralProxy> proxy) {
    std::lock_guard<std::mutex> hold(mutex_);
    proxy_ = std::move(proxy);
    return proxy_ != nullptr;
}

bool razi_ios_ble_proxy::OpenAddress(const char* address) {
    // A null address or a forked child clears any held proxy and reports false without touching
    // the central manager.
    if (address == nullptr || BleRefusedInForkedChild()) return store(nullptr);
    const std::string text(address);
    // The address is copied into a std::string because the central's OpenAddress takes a pointer
    // to one.
    return store(MBCentralManager::proxy().OpenAddress(&text, profile_));
}

bool razi_ios_ble_proxy::OpenPeripheral(void* peripheral) {
    if (BleRefusedInForkedChild()) return store(nullptr);
    auto& central = MBCentralManager::proxy();
    // The opaque peripheral object is first matched to one the central knows; the result of that
    // lookup is passed to the open unchecked.
    return store(central.OpenPeripheral(central.findPeripheralByObject(peripheral), profile_));
}

void razi_ios_ble_proxy::Close() {
    std::shared_ptr<MBPeripheralProxy> proxy;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        proxy.swap(proxy_);
    }
    // Taken out first, so a second Close finds nothing and closes nothing.
    if (proxy) MBCentralManager::ClosePeripheralProxy(proxy);
}

bool razi_ios_ble_proxy::IsConnectionValid() const {
    auto proxy = held();
    return proxy ? proxy->IsConnectionValid() : false;
}

int razi_ios_ble_proxy::Write(const unsigned char* data, int count, int timeout_ms) const {
    auto proxy = held();
    // The wrapped call takes an offset, always 0 here; -1 means no proxy is held.
    return proxy ? proxy->Write(data, 0, count, timeout_ms) : -1;
}

int razi_ios_ble_proxy::Read(unsigned char* buffer, int count, int timeout_ms) const {
    auto proxy = held();
    return proxy ? proxy->Read(buffer, 0, count, timeout_ms) : -1;
}

void razi_ios_ble_proxy::SkipAvailable() const {
    if (auto proxy = held()) proxy->SkipAvailable();
}

razi_ios_ble_proxyv1::razi_ios_ble_proxyv1() : razi_ios_ble_proxy(kBleProfileV1) {}

void razi_ios_ble_proxyv1::SetWriteMode(int mode, int packetSize, int packetTimeout, int packetMaxRetry) {
    // The cast yields null when the held proxy is not a V1 one, and then the call does nothing.
    auto proxy = std::dynamic_pointer_cast<MBPeripheralProxyV1>(held());
    if (proxy) proxy->SetWriteMode(mode, packetSize, packetTimeout, packetMaxRetry);
}

razi_ios_ble_proxyv2::razi_ios_ble_proxyv2() : razi_ios_ble_proxy(kBleProfileV2) {}

void razi_ios_ble_proxyv2::ClearPacketSendTimesList() {
    if (auto proxy = std::dynamic_pointer_cast<MBPeripheralProxyV2>(held())) proxy->ClearPacketSendTimesList();
}

int razi_ios_ble_proxyv2::GetPacketSendTimesListLength() {
    auto proxy = std::dynamic_pointer_cast<MBPeripheralProxyV2>(held());
    return proxy ? proxy->GetPacketSendTimesListLength() : 0;
}

int razi_ios_ble_proxyv2::GetPacketSendTimesListValue(int* values, int count) {
    auto proxy = std::dynamic_pointer_cast<MBPeripheralProxyV2>(held());
    // Returns 0 without asking the proxy when no V2 proxy is held, values is null or count is not
    // positive.
    return proxy && values != nullptr && count > 0 ? proxy->GetPacketSendTimesListValue(values, count) : 0;
}

razi_ios_ble_proxyv3::razi_ios_ble_proxyv3() : razi_ios_ble_proxy(kBleProfileV3) {}
razi_ios_ble_proxyva::razi_ios_ble_proxyva() : razi_ios_ble_proxy(kBleProfileVA) {}

int razi_ios_ble_enumerator::scan(PeripheralCallback peripheral_callback, SimpleCallback simple_callback,
                                  const void* private_data) {
    // In a forked child the scan reports 0 and starts nothing.
    if (BleRefusedInForkedChild()) return 0;
    return MBCentralManager::scan(peripheral_callback, simple_callback, private_data);
}

void razi_ios_ble_enumerator::stopScan(int number) { MBCentralManager::stopScan(number); }
