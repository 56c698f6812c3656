#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/BluezBus.h"
#include "platform/BluezMessage.h"
#include "platform/Radio.h"

// The radio of the shipped library: BlueZ (service org.bluez on the system bus), reached
// through the process's one bus connection (BluezBus), which starts with the first central.
//
// It follows BlueZ's object tree (adapters, devices, GATT services and characteristics) and
// maps it onto the platform's objects: the adapter's power is the centrals' state, devices
// seen while scanning are discoveries, and Device1 / GattCharacteristic1 calls carry the
// connections, notifications and writes. The adapter is the first BlueZ lists, unless the
// environment variable QUORVANTELMISE_BLE_ADAPTER names one ("hci1", its object path, or its
// address).
class BluezRadio : public Radio, private BluezBus::Listener {
public:
    static BluezRadio& Instance();

    void Register(CBCentralManager& central) override;
    void Unregister(CBCentralManager& central) override;
    int CentralState(const CBCentralManager& central) const override;
    bool CentralScanning(const CBCentralManager& central) const override;
    void StartScan(CBCentralManager& central, const std::vector<CBUUID>& services, bool allowDuplicates) override;
    void StopScan(CBCentralManager& central) override;
    void Connect(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) override;
    void CancelConnection(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) override;
    void DiscoverServices(CBPeripheral& peripheral) override;
    void DiscoverCharacteristics(CBPeripheral& peripheral, const std::shared_ptr<CBService>& service) override;
    void SetNotify(CBPeripheral& peripheral, bool enabled,
                   const std::shared_ptr<CBCharacteristic>& characteristic) override;
    void Write(CBPeripheral& peripheral, const std::vector<uint8_t>& data,
               const std::shared_ptr<CBCharacteristic>& characteristic, int type) override;
    int MaximumWriteLength(const CBPeripheral& peripheral, int type) const override;

    class Peripheral;

private:
    // BlueZ's objects as last heard.
    struct AdapterInfo {
        std::string address;
        bool powered = false;
    };
    struct DeviceInfo {
        std::string adapter;
        std::optional<std::string> name;
        std::optional<int> rssi;
        std::optional<std::vector<uint8_t>> manufacturerData;
        std::vector<CBUUID> uuids;
        bool connected = false;
        bool servicesResolved = false;
    };
    struct ServiceInfo {
        std::string device;
        CBUUID uuid;
    };
    struct CharacteristicInfo {
        std::string service;
        CBUUID uuid;
        int properties = 0;
        std::optional<int> mtu;
    };
    // What the radio keeps of one central.
    struct Central {
        CBCentralManager* central = nullptr;
        int state = CBManagerStateUnknown;
        bool stateReported = false;
        bool scanning = false;
        bool allowDuplicates = false;
        std::vector<CBUUID> scanServices;
        // What was last reported of each device this scan, to report it once per advertisement.
        std::map<std::string, std::string> reportedThisScan;
        // Devices BlueZ knows, and those it forgot that someone still holds (for their identity).
        std::map<std::string, std::shared_ptr<Peripheral>> peripherals;
        std::map<std::string, std::weak_ptr<Peripheral>> absent;
    };
    // One notification session of this connection on a characteristic, shared by the
    // peripherals (of any central) that want it, and the requests waiting for an answer.
    struct NotifyRequest {
        std::weak_ptr<Peripheral> peripheral;
        uint64_t attempt = 0;
        std::shared_ptr<CBCharacteristic> characteristic;
        bool enable = false;
    };
    struct NotifySession {
        std::set<const Peripheral*> holders;
        bool active = false;
        bool busy = false;
        std::deque<NotifyRequest> requests;
    };
    struct DiscoveryFilter {
        bool duplicates = false;
        std::vector<std::string> uuids;  // empty: every device
        bool operator==(const DiscoveryFilter&) const = default;
    };
    struct Discovery {
        bool active = false;
        bool busy = false;
        bool retryArmed = false;
        std::string adapter;
        DiscoveryFilter applied;
    };

    BluezRadio();
    void BusConnected() override;
    void BusUnavailable() override;

    // Bus thread: following BlueZ.
    void Resync();
    void OnManagedObjects(sd_bus_message* reply, uint64_t generation);
    void OnInterfacesAdded(sd_bus_message* signal);
    void OnInterfacesRemoved(sd_bus_message* signal);
    void OnPropertiesChanged(sd_bus_message* signal);
    void OnNameOwnerChanged(sd_bus_message* signal);
    void AddInterfaceLocked(const std::string& path, const std::string& interface, const BluezProperties& p);
    void DeviceChangedLocked(const std::string& path, const BluezProperties& changed,
                             const std::vector<std::string>& invalidated);
    void DeviceRemovedLocked(const std::string& path);
    void ForgetBluezLocked();
    void UpdateStateLocked();
    std::string ChooseAdapterLocked() const;

    // Scanning.
    void ReportLocked(Central& record, const std::string& path, const DeviceInfo& device);
    void SightingLocked(const std::string& path);
    void ReconcileDiscovery();
    bool DiscoveryWantedLocked() const;
    DiscoveryFilter WantedFilterLocked() const;
    void SendDiscoveryFilter(const std::string& adapter, const DiscoveryFilter& filter, BluezBus::ReplyHandler then);
    void DiscoveryStarted(sd_bus_message* reply, const std::string& adapter, const DiscoveryFilter& filter);

    // Links.
    Central* FindLocked(const CBCentralManager& central) const;
    Central* OwnerLocked(const CBPeripheral& peripheral) const;
    std::shared_ptr<Peripheral> PeripheralForLocked(Central& record, const std::string& path);
    void TryConnect(const std::weak_ptr<Peripheral>& peripheral, uint64_t attempt);
    void TryWaitingConnectsLocked(const std::string& path);
    bool DeviceInUseLocked(const std::string& path) const;
    void DisconnectDevice(const std::string& path);
    void DropLinkLocked(Central& record, Peripheral& peripheral, const std::optional<NSError>& error);
    void DropAllLinksLocked(const std::optional<NSError>& error);
    void LinkLostLocked(const std::string& path);
    void DeliverServicesLocked(Peripheral& peripheral);
    bool OwnsCharacteristicLocked(const Peripheral& peripheral, const std::shared_ptr<CBCharacteristic>& c,
                                  std::string* path) const;

    // Notifications and writes.
    void ReconcileNotify(const std::string& path);
    void AnswerNotifyLocked(NotifySession& session, bool enable, const sd_bus_error* error);
    void OnValueLocked(const std::string& path, const std::vector<uint8_t>& value);
    void SendWrite(const std::weak_ptr<Peripheral>& peripheral, uint64_t attempt, std::string path,
                   std::vector<uint8_t> data, std::shared_ptr<CBCharacteristic> characteristic, bool withResponse);

    mutable std::mutex mutex_;
    std::string adapterSetting_;
    std::condition_variable commandSlots_;
    bool known_ = false;  // whether the radio's state is known yet
    uint64_t generation_ = 0;
    std::vector<std::string> adapterOrder_;
    std::map<std::string, AdapterInfo> adapters_;
    std::map<std::string, DeviceInfo> devices_;
    std::map<std::string, ServiceInfo> services_;
    std::map<std::string, CharacteristicInfo> characteristics_;
    std::string adapter_;
    int state_ = CBManagerStateUnknown;
    std::vector<std::unique_ptr<Central>> centrals_;
    std::map<std::string, NotifySession> notify_;
    std::set<std::string> disconnecting_;
    Discovery discovery_;
};
