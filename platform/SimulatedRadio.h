#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/CBCentralManager.h"
#include "platform/Radio.h"
#include "platform/ThreadSafety.h"

// The simulated radio's one lock (the radio is a process singleton), declared ahead of the
// printer so that the printer's state can name it as its guard.
struct SimulatedRadioLock {
    static Mutex mutex_;
};

// One characteristic of a simulated printer's GATT service.
struct SimulatedCharacteristic {
    std::string uuid;
    int properties = 0;
};

// One GATT write a simulated printer received.
struct SimulatedWrite {
    std::string service;
    std::string characteristic;
    std::vector<uint8_t> bytes;
    int type = 0;
};

// A printer that exists only because a test made it: it advertises manufacturer data,
// answers connections, exposes GATT services, answers writes, sends notifications, and fails
// or drops the link when told to. Place it on the radio with SimulatedRadio::addPrinter.
class SimulatedPrinter : public std::enable_shared_from_this<SimulatedPrinter> {
public:
    enum class ConnectAnswer { Accept, Fail, Ignore };
    enum class WriteAnswer { Confirm, Error, None };
    using WriteHandler = std::function<WriteAnswer(const SimulatedWrite&)>;
    using SubscribeHandler = std::function<void(const std::string& characteristic)>;

    static std::shared_ptr<SimulatedPrinter> Create(std::optional<std::string> name,
                                                    std::vector<uint8_t> manufacturerData);

    void addService(const std::string& uuid, std::vector<SimulatedCharacteristic> characteristics);
    // Offered no longer from the next service discovery on.
    void removeService(const std::string& uuid);
    // Defaults: 512 with response, 20 without.
    void setMaximumWriteLength(int type, int length);
    void setRssi(int rssi);
    void setAdvertising(bool advertising);
    void setConnectAnswer(ConnectAnswer answer);
    // While set, service discovery and notification switches are answered with an error.
    void setServiceDiscoveryFails(bool fails);
    void setNotifyFails(bool fails);
    // While set, a central's cancellation leaves the link as it is: a stack that never
    // reports the disconnection.
    void setIgnoresCancel(bool ignores);
    // Called on the writer's thread, without any lock held; it may notify. Without a handler,
    // writes with response are confirmed and writes without response get no answer.
    void setWriteHandler(WriteHandler handler);
    // Called on the subscribing thread, without any lock held, once a central switched
    // notification on for a characteristic (its UUID string); it may notify, and what it sends
    // arrives after the central learnt that notification is on.
    void setSubscribeHandler(SubscribeHandler handler);

    std::vector<SimulatedWrite> writes() const;
    void clearWrites();
    bool isConnected() const;
    // Connection attempts seen, accepted or not.
    int connectCount() const;
    bool isNotifying(const std::string& characteristic) const;

    // Sends one advertisement to every central that scans for it.
    void advertise();
    // Sends a value to every connected central that switched notification on; false when none.
    bool notify(const std::string& characteristic, const std::vector<uint8_t>& value);
    // Sends a failed value update (the event carries an error) to every such central.
    bool notifyError(const std::string& characteristic);
    // Drops every link from the printer's side.
    void disconnect();

private:
    friend class SimulatedRadio;
    SimulatedPrinter(std::optional<std::string> name, std::vector<uint8_t> manufacturerData)
        : name_(std::move(name)), manufacturerData_(std::move(manufacturerData)) {}

    struct Service {
        CBUUID uuid;
        std::vector<SimulatedCharacteristic> characteristics;
    };
    // Guarded by the radio's lock.
    const std::optional<std::string> name_;
    const std::vector<uint8_t> manufacturerData_;
    std::vector<Service> services_ QV_GUARDED_BY(SimulatedRadioLock::mutex_);
    int maxWithResponse_ QV_GUARDED_BY(SimulatedRadioLock::mutex_) = 512;
    int maxWithoutResponse_ QV_GUARDED_BY(SimulatedRadioLock::mutex_) = 20;
    int rssi_ QV_GUARDED_BY(SimulatedRadioLock::mutex_) = -60;
    bool advertising_ QV_GUARDED_BY(SimulatedRadioLock::mutex_) = true;
    bool inRange_ QV_GUARDED_BY(SimulatedRadioLock::mutex_) = false;
    ConnectAnswer connectAnswer_ QV_GUARDED_BY(SimulatedRadioLock::mutex_) = ConnectAnswer::Accept;
    bool serviceDiscoveryFails_ QV_GUARDED_BY(SimulatedRadioLock::mutex_) = false;
    bool notifyFails_ QV_GUARDED_BY(SimulatedRadioLock::mutex_) = false;
    bool ignoresCancel_ QV_GUARDED_BY(SimulatedRadioLock::mutex_) = false;
    WriteHandler writeHandler_ QV_GUARDED_BY(SimulatedRadioLock::mutex_);
    SubscribeHandler subscribeHandler_ QV_GUARDED_BY(SimulatedRadioLock::mutex_);
    std::vector<SimulatedWrite> writes_ QV_GUARDED_BY(SimulatedRadioLock::mutex_);
    int connectCount_ QV_GUARDED_BY(SimulatedRadioLock::mutex_) = 0;
};

// The air between the process's centrals and the simulated printers: one per process, for
// tests only (the shipped library has no simulator). It holds the radio's power state, which
// every central reports (unsupported until a test switches it), and the printers in range.
class SimulatedRadio : public Radio, private SimulatedRadioLock {
public:
    static SimulatedRadio& Instance();

    int powerState() const;
    // Reports the new state to every central; leaving powered-on stops scans and drops links.
    void setPowerState(int state);
    // Brings a printer into range; scanning centrals hear it at once when it advertises.
    void addPrinter(const std::shared_ptr<SimulatedPrinter>& printer);
    // Takes it out of range: its links drop, and centrals forget their peripheral for it.
    void removePrinter(const std::shared_ptr<SimulatedPrinter>& printer);
    // Delivers the state-restoration event to centrals made with a restore identifier.
    void restoreState();

    // The radio of the centrals and peripherals.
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
    bool KnowsPeripheral(const CBCentralManager& central, const CBPeripheral& peripheral) const override;

    // Test side, called by SimulatedPrinter.
    void Advertise(SimulatedPrinter& printer);
    bool Notify(SimulatedPrinter& printer, const CBUUID& characteristic, const std::vector<uint8_t>* value);
    void DisconnectPrinter(SimulatedPrinter& printer, const NSError& error);
    bool PrinterConnectedLocked(const SimulatedPrinter& printer) const QV_REQUIRES(mutex_);
    bool PrinterNotifyingLocked(const SimulatedPrinter& printer, const CBUUID& characteristic) const
        QV_REQUIRES(mutex_);
    Mutex& mutex() const QV_RETURN_CAPABILITY(mutex_) { return mutex_; }

private:
    class Peripheral;
    // What the radio keeps of one central.
    struct Central {
        CBCentralManager* central QV_GUARDED_BY(mutex_) = nullptr;
        int state QV_GUARDED_BY(mutex_) = CBManagerStateUnknown;
        bool scanning QV_GUARDED_BY(mutex_) = false;
        bool allowDuplicates QV_GUARDED_BY(mutex_) = false;
        std::vector<CBUUID> scanServices QV_GUARDED_BY(mutex_);
        std::set<const SimulatedPrinter*> reportedThisScan QV_GUARDED_BY(mutex_);
        std::map<const SimulatedPrinter*, std::shared_ptr<Peripheral>> peripherals QV_GUARDED_BY(mutex_);
    };

    SimulatedRadio() = default;
    // With the lock held.
    Central* FindLocked(const CBCentralManager& central) const QV_REQUIRES(mutex_);
    Central* FindLocked(const CBCentralManager* central) const QV_REQUIRES(mutex_);
    void ReportLocked(Central& central, SimulatedPrinter& printer) QV_REQUIRES(mutex_);
    // The central's record when the peripheral is its current one for its printer.
    Central* OwnerLocked(const CBPeripheral& peripheral) const QV_REQUIRES(mutex_);
    std::shared_ptr<SimulatedPrinter> LinkedPrinterLocked(const CBPeripheral& peripheral) const QV_REQUIRES(mutex_);
    bool OwnsCharacteristicLocked(const CBPeripheral& peripheral,
                                  const std::shared_ptr<CBCharacteristic>& characteristic) const QV_REQUIRES(mutex_);
    void DropLinkLocked(Central& central, const std::shared_ptr<Peripheral>& peripheral, const NSError* error)
        QV_REQUIRES(mutex_);

    int powerState_ QV_GUARDED_BY(mutex_) = CBManagerStateUnsupported;
    std::vector<std::unique_ptr<Central>> centrals_ QV_GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<SimulatedPrinter>> printers_ QV_GUARDED_BY(mutex_);
};

// Tests of the BlueZ radio call this before their first central: centrals made afterwards
// reach BlueZ, not the simulator. Refused (false) unless DBUS_SYSTEM_BUS_ADDRESS names a bus
// other than the machine's system bus: a test's own (tests/support/PrivateBus).
bool UseBluezRadioForTesting();
