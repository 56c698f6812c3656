#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/BluezBus.h"
#include "platform/BluezMessage.h"
#include "platform/NSLog.h"
#include "platform/Radio.h"
#include "platform/ThreadSafety.h"

struct PrinterLockLook;

// The radio of the shipped library: BlueZ (service org.bluez on the system bus), reached
// through the process's one bus connection (BluezBus), which starts with the first central.
//
// It follows BlueZ's object tree (adapters, devices, GATT services and characteristics) and
// maps it onto the platform's objects: the adapter's power is the centrals' state, devices
// heard while scanning are discoveries, and Device1 / GattCharacteristic1 calls carry the
// connections, notifications and writes. The adapter is the first BlueZ lists, unless the
// environment variable QUORVANTELMISE_BLE_ADAPTER names one ("hci1", its object path, or its
// address); once in use it stays until it goes away or is powered off.
//
// The class lies in several files, one concern each: BluezRadio.cpp (centrals, the adapter
// and the state), BluezRadioMirror.cpp (BlueZ's objects as last heard), BluezRadioScan.cpp
// (scanning), BluezRadioClaim.cpp (who holds a printer's link), BluezRadioConnect.cpp
// (connect attempts), BluezRadioLinkEnd.cpp (the end of links: cancel, loss, failure, process
// end), BluezRadioServices.cpp (services and the link's MTU), BluezRadioNotify.cpp
// (notification sessions) and BluezRadioWrites.cpp (the write queues). The life of a link is
// written down in BluezPeripheral.h.
//
// What requires BluezBus::busThreadRole_ runs only on the bus thread, reached from posted
// work, replies, signals and timers; the rest may be called from any thread.
class BluezRadio : public Radio, private BluezBus::Listener {
public:
    static BluezRadio& Instance();

    void Register(CBCentralManager& central) override QV_EXCLUDES(mutex_);
    void Unregister(CBCentralManager& central) override QV_EXCLUDES(mutex_);
    int CentralState(const CBCentralManager& central) const override QV_EXCLUDES(mutex_);
    bool CentralScanning(const CBCentralManager& central) const override QV_EXCLUDES(mutex_);
    void StartScan(CBCentralManager& central, const std::vector<CBUUID>& services, bool allowDuplicates) override
        QV_EXCLUDES(mutex_);
    void StopScan(CBCentralManager& central) override QV_EXCLUDES(mutex_);
    void Connect(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) override
        QV_EXCLUDES(mutex_);
    void CancelConnection(CBCentralManager& central, const std::shared_ptr<CBPeripheral>& peripheral) override
        QV_EXCLUDES(mutex_);
    void DiscoverServices(CBPeripheral& peripheral) override QV_EXCLUDES(mutex_);
    void DiscoverCharacteristics(CBPeripheral& peripheral, const std::shared_ptr<CBService>& service) override
        QV_EXCLUDES(mutex_);
    void SetNotify(CBPeripheral& peripheral, bool enabled,
                   const std::shared_ptr<CBCharacteristic>& characteristic) override QV_EXCLUDES(mutex_);
    void Write(CBPeripheral& peripheral, const std::vector<uint8_t>& data,
               const std::shared_ptr<CBCharacteristic>& characteristic, int type) override QV_EXCLUDES(mutex_);
    int MaximumWriteLength(const CBPeripheral& peripheral, int type) const override QV_EXCLUDES(mutex_);
    bool KnowsPeripheral(const CBCentralManager& central, const CBPeripheral& peripheral) const override
        QV_EXCLUDES(mutex_);

    // Test-only: what the radio keeps, to show that devices passing by leave nothing behind.
    struct Footprint {
        size_t devices = 0;      // BlueZ's devices as last heard
        size_t peripherals = 0;  // peripheral objects of every central, held or remembered
        size_t links = 0;        // per-device link records
        size_t writeQueues = 0;
    };
    Footprint FootprintForTesting() const QV_EXCLUDES(mutex_);
    // Test-only: the exit path (the process's exit handler) run while this thread holds the
    // radio's lock, the bus's, or both, as when exit() is called from a signal handler that
    // interrupted a holder; and the radio's lock held by itself, as another thread holds it.
    void RunExitPathHoldingForTesting(bool radioLock, bool busLock) QV_EXCLUDES(mutex_);
    void LockForTesting() QV_ACQUIRE(mutex_) { mutex_.lock(); }
    void UnlockForTesting() QV_RELEASE(mutex_) { mutex_.unlock(); }

    class Peripheral;

private:
    // BlueZ's objects as last heard.
    struct AdapterInfo {
        std::string address QV_GUARDED_BY(mutex_);
        bool powered QV_GUARDED_BY(mutex_) = false;
    };
    struct DeviceInfo {
        std::string adapter QV_GUARDED_BY(mutex_);
        std::optional<std::string> name QV_GUARDED_BY(mutex_);
        std::optional<int> rssi QV_GUARDED_BY(mutex_);
        std::vector<std::vector<uint8_t>> manufacturerData QV_GUARDED_BY(mutex_);  // one entry per company id
        std::vector<CBUUID> uuids QV_GUARDED_BY(mutex_);
        bool connected QV_GUARDED_BY(mutex_) = false;
        bool servicesResolved QV_GUARDED_BY(mutex_) = false;
        bool leBearer QV_GUARDED_BY(mutex_) = false;  // org.bluez.Bearer.LE1 is there to connect with
        // Since when it has been linked, resolved and silent with no holder of ours (0: it is
        // not so): a link left behind is told from one another program is opening by time.
        uint64_t quietSinceUs QV_GUARDED_BY(mutex_) = 0;
        // Since when it has been linked, its lock free and saying "ending" (0: it is not so).
        uint64_t endingSinceUs QV_GUARDED_BY(mutex_) = 0;
        // Seen linked by another program of ours while a scan wanted it: offered to the scans
        // once it is let go, without waiting to be heard (BluezRadioScan.cpp).
        bool linkedElsewhere QV_GUARDED_BY(mutex_) = false;
        // The key of the printer's lock, made once the device is listed and the bus's id known
        // (PrinterKeyLocked); empty until then, or when either is malformed.
        std::string printerKey QV_GUARDED_BY(mutex_);
    };
    struct ServiceInfo {
        std::string device QV_GUARDED_BY(mutex_);
        CBUUID uuid QV_GUARDED_BY(mutex_);
    };
    struct CharacteristicInfo {
        std::string service QV_GUARDED_BY(mutex_);
        CBUUID uuid QV_GUARDED_BY(mutex_);
        int properties QV_GUARDED_BY(mutex_) = 0;
        std::optional<int> mtu QV_GUARDED_BY(mutex_);  // BlueZ leaves it out while the device is disconnected
        bool notifying QV_GUARDED_BY(mutex_) = false;  // some client's session is armed, ours or another's
        bool notifyAcquired QV_GUARDED_BY(mutex_) = false;  // another client holds it through AcquireNotify
        bool writeAcquired QV_GUARDED_BY(mutex_) = false;   // another client holds it through AcquireWrite
    };
    // What the radio keeps of one central. Peripherals are keyed by the device's leaf name
    // ("dev_AA_BB_CC_DD_EE_FF"), so one object stands for a device on whichever adapter serves.
    struct Central {
        CBCentralManager* central QV_GUARDED_BY(mutex_) = nullptr;
        int state QV_GUARDED_BY(mutex_) = CBManagerStateUnknown;
        bool stateReported QV_GUARDED_BY(mutex_) = false;
        bool scanning QV_GUARDED_BY(mutex_) = false;
        bool allowDuplicates QV_GUARDED_BY(mutex_) = false;
        std::vector<CBUUID> scanServices QV_GUARDED_BY(mutex_);
        // What was last reported of each device this scan, to report it once per advertisement.
        std::map<std::string, std::string> reportedThisScan QV_GUARDED_BY(mutex_);
        // Devices BlueZ lists, and those it forgot that someone else still holds (for their
        // identity); expired ones are swept soon after, and whenever the map has doubled.
        std::map<std::string, std::shared_ptr<Peripheral>> peripherals QV_GUARDED_BY(mutex_);
        std::map<std::string, std::weak_ptr<Peripheral>> absent QV_GUARDED_BY(mutex_);
        size_t absentSweepAt QV_GUARDED_BY(mutex_) = 64;
    };
    // A failed connect waiting for BlueZ to finish tearing the attempt down.
    struct FailedConnect {
        std::weak_ptr<Peripheral> peripheral QV_GUARDED_BY(mutex_);
        uint64_t linkGeneration QV_GUARDED_BY(mutex_) = 0;
        NSError error QV_GUARDED_BY(mutex_);
    };
    // The radio's own dealings with one device, by path: kept while BlueZ lists the device or
    // a call about it is under way.
    struct DeviceLink {
        enum class Mtu { Unknown, Asking, Answered };
        bool connectSent QV_GUARDED_BY(mutex_) = false;  // one Connect call at a time
        int disconnects QV_GUARDED_BY(mutex_) = 0;       // our Disconnect calls not answered yet
        bool settling QV_GUARDED_BY(mutex_) = false;     // a Connect failed and BlueZ is still tearing it down
        uint64_t settleGeneration QV_GUARDED_BY(mutex_) = 0;
        std::vector<FailedConnect> failures QV_GUARDED_BY(mutex_);
        int backoffMs QV_GUARDED_BY(mutex_) = 0;
        uint64_t notBeforeUs QV_GUARDED_BY(mutex_) = 0;  // the next Connect
        bool retryArmed QV_GUARDED_BY(mutex_) = false;
        Mtu mtu QV_GUARDED_BY(mutex_) = Mtu::Unknown;  // whether this link's MTU was asked for
        bool classicLogged QV_GUARDED_BY(mutex_) = false;
        // BlueZ refused a write as in progress (another client's request was unanswered): from
        // then on until the link ends, its writes go one at a time, so none overtakes a refused one.
        bool writesOneAtATime QV_GUARDED_BY(mutex_) = false;
        // The printer's lock, held from before our Connect until the link has ended; empty
        // while not held (or when the lock directory cannot be used).
        std::string printerKey QV_GUARDED_BY(mutex_);
        bool mayEnd QV_GUARDED_BY(mutex_) = false;          // our Connect brought the link up, or we took it over
        bool disconnectSent QV_GUARDED_BY(mutex_) = false;  // a Disconnect of ours went while we hold the lock
        bool endPending QV_GUARDED_BY(mutex_) = false;  // closed: to be ended once our notification sessions settled
    };
    // One notification session of this connection on a characteristic, shared by the
    // peripherals (of any central) that want it, and the requests waiting for an answer.
    struct NotifyRequest {
        std::weak_ptr<Peripheral> peripheral QV_GUARDED_BY(mutex_);
        uint64_t linkGeneration QV_GUARDED_BY(mutex_) = 0;
        std::shared_ptr<CBCharacteristic> characteristic QV_GUARDED_BY(mutex_);
        bool enable QV_GUARDED_BY(mutex_) = false;
    };
    struct NotifySession {
        std::set<const Peripheral*> holders QV_GUARDED_BY(mutex_);
        bool active QV_GUARDED_BY(mutex_) = false;
        bool busy QV_GUARDED_BY(mutex_) = false;      // a call of ours on it is unanswered
        bool stopping QV_GUARDED_BY(mutex_) = false;  // that call is a StopNotify
        // A call of ours got no answer from BlueZ: whether the session is on is unknown, and
        // it is asked again after notifyRetryMs. Counts as ours meanwhile.
        bool doubt QV_GUARDED_BY(mutex_) = false;
        // Our StopNotify was answered while BlueZ still showed the characteristic notifying:
        // BlueZ is asked whether another client's session is on it.
        bool checking QV_GUARDED_BY(mutex_) = false;
        bool retryArmed QV_GUARDED_BY(mutex_) = false;
        std::deque<NotifyRequest> requests QV_GUARDED_BY(mutex_);
    };
    // The writes to one characteristic, of every peripheral on it, in call order. BlueZ
    // refuses every write while a request to the characteristic is unanswered, so a request
    // holds the rest back until its answer.
    struct PendingWrite {
        std::weak_ptr<Peripheral> peripheral QV_GUARDED_BY(mutex_);
        uint64_t linkGeneration QV_GUARDED_BY(mutex_) = 0;
        uint64_t sequence QV_GUARDED_BY(mutex_) = 0;
        std::shared_ptr<CBCharacteristic> characteristic QV_GUARDED_BY(mutex_);
        std::vector<uint8_t> data QV_GUARDED_BY(mutex_);
        bool withResponse QV_GUARDED_BY(mutex_) = false;
    };
    struct WriteQueue {
        uint64_t id QV_GUARDED_BY(mutex_) = 0;  // replies to an earlier queue of the same path are stale
        std::deque<PendingWrite> waiting QV_GUARDED_BY(mutex_);
        std::map<uint64_t, PendingWrite> refused QV_GUARDED_BY(mutex_);  // refused as in progress, by sequence
        std::optional<PendingWrite> request QV_GUARDED_BY(mutex_);       // the request on the bus
        int onTheBus QV_GUARDED_BY(mutex_) = 0;
        bool pumpPosted QV_GUARDED_BY(mutex_) = false;
        bool retryArmed QV_GUARDED_BY(mutex_) = false;
        uint64_t refusedSinceUs QV_GUARDED_BY(mutex_) = 0;
        bool gone QV_GUARDED_BY(mutex_) = false;  // BlueZ no longer lists the characteristic
    };
    struct DiscoveryFilter {
        bool duplicates = false;
        std::vector<std::string> uuids;  // empty: every device
        bool operator==(const DiscoveryFilter&) const = default;
    };
    struct Discovery {
        bool active QV_GUARDED_BY(mutex_) = false;
        bool busy QV_GUARDED_BY(mutex_) = false;
        bool retryArmed QV_GUARDED_BY(mutex_) = false;
        std::string adapter QV_GUARDED_BY(mutex_);
        DiscoveryFilter applied QV_GUARDED_BY(mutex_);
    };

    BluezRadio();
    void BusConnected() override QV_EXCLUDES(mutex_);
    void BusUnavailable() override QV_EXCLUDES(mutex_);

    // Events, unless the process is ending: then no application code runs from here.
    void PostCentralEvent(CBCentralManager& central, CentralEvent event);
    void PostConnectionEvent(CBPeripheral& peripheral, CBCentralManager& central, CentralEvent event);
    void PostPeripheralEvent(CBPeripheral& peripheral, PeripheralEvent event);

    // The adapter and the state (BluezRadio.cpp).
    void UpdateStateLocked() QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    std::string ChooseAdapterLocked() const QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    bool EligibleAdapterLocked(const std::string& path) const QV_REQUIRES(mutex_, BluezBus::busThreadRole_);

    // Following BlueZ (BluezRadioMirror.cpp).
    void Resync() QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void OnManagedObjects(sd_bus_message* reply, uint64_t generation)
        QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void OnInterfacesAdded(sd_bus_message* signal) QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void OnInterfacesRemoved(sd_bus_message* signal) QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void OnPropertiesChanged(sd_bus_message* signal) QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void OnNameOwnerChanged(sd_bus_message* signal) QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void AddInterfaceLocked(const std::string& path, const std::string& interface, const BluezProperties& p)
        QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void DeviceChangedLocked(const std::string& path, const BluezProperties& changed,
                             const std::vector<std::string>& invalidated) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void CharacteristicChangedLocked(const std::string& path, const BluezProperties& changed)
        QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void DeviceRemovedLocked(const std::string& path) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void CharacteristicRemovedLocked(const std::string& path) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void ForgetBluezLocked() QV_REQUIRES(mutex_, BluezBus::busThreadRole_);

    // Who holds a printer's link, and whether ours may take it (BluezRadioClaim.cpp).
    enum class LinkClaim {
        Unlinked,         // not linked, and no program of ours holds it: free
        Ours,             // a link or a connect of this process
        OurOtherProgram,  // another live program of this library holds its lock
        AnotherClient,    // another client of BlueZ shows a session, or is connecting
        Ending,           // a program of ours let it go while ending it: made afresh once down
        LeftBehind,       // linked by nobody: a killed program's, or silent past the grace
        Quiet,            // linked and silent, but not yet for the grace: maybe being opened
    };
    static bool Takeable(LinkClaim claim) {
        return claim == LinkClaim::Unlinked || claim == LinkClaim::Ours || claim == LinkClaim::LeftBehind;
    }
    LinkClaim ClaimOfLocked(const std::string& path, DeviceInfo& device, PrinterLockLook* lock = nullptr)
        QV_REQUIRES(mutex_);
    LinkClaim ClaimGivenLockLocked(const std::string& path, DeviceInfo& device, const PrinterLockLook& lock)
        QV_REQUIRES(mutex_);
    LinkClaim EndingClaimLocked(const std::string& path, DeviceInfo& device) QV_REQUIRES(mutex_);
    bool ForeignSessionLocked(const std::string& path) const QV_REQUIRES(mutex_);
    bool OurSessionLocked(const std::string& characteristic) const QV_REQUIRES(mutex_);
    bool LinkActiveLocked(const std::string& path) const QV_REQUIRES(mutex_);
    std::string PrinterKeyLocked(const std::string& path) const QV_REQUIRES(mutex_);
    void NoteHeldElsewhereLocked(const std::string& path) QV_REQUIRES(mutex_);
    void PollHeldPrinters() QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void WatchQuietLocked(const std::string& path) QV_REQUIRES(mutex_);
    void HolderMayHaveChangedLocked(const std::string& path) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void GiveUpLinkLocked(const std::string& path) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void ReleasePrinterLocked(const std::string& path) QV_REQUIRES(mutex_);
    void AskBusId() QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);

    // Scanning (BluezRadioScan.cpp).
    bool ReportableLocked(const std::string& path, DeviceInfo& device, std::optional<LinkClaim>* claim = nullptr)
        QV_REQUIRES(mutex_);
    bool ScanWantsLocked(const DeviceInfo& device) const QV_REQUIRES(mutex_);
    void ReportLocked(Central& record, const std::string& path, const DeviceInfo& device) QV_REQUIRES(mutex_);
    void SightingLocked(const std::string& path, std::optional<LinkClaim> claim = std::nullopt)
        QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void ReconcileDiscovery() QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    bool DiscoveryWantedLocked() const QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    DiscoveryFilter WantedFilterLocked() const QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void SendDiscoveryFilter(const std::string& adapter, const DiscoveryFilter& filter, BluezBus::ReplyHandler then)
        QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void DiscoveryStarted(sd_bus_message* reply, const std::string& adapter, const DiscoveryFilter& filter)
        QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);

    // Peripherals (BluezRadio.cpp).
    Central* FindLocked(const CBCentralManager& central) const QV_REQUIRES(mutex_);
    Central* FindLocked(const CBCentralManager* central) const QV_REQUIRES(mutex_);
    Central* OwnerLocked(const CBPeripheral& peripheral) const QV_REQUIRES(mutex_);
    std::shared_ptr<Peripheral> PeripheralForLocked(Central& record, const std::string& path) QV_REQUIRES(mutex_);
    std::shared_ptr<Peripheral> PeripheralAtLocked(const Central& record, const std::string& path) const
        QV_REQUIRES(mutex_);
    std::shared_ptr<Peripheral> KnownPeripheralLocked(const Central& record, const std::string& leaf) const
        QV_REQUIRES(mutex_);
    void ForgetPeripheralLocked(Central& record, const std::string& leaf) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void ArmSweepLocked(int ms) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void SweepAbsent(uint64_t due) QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void SweepLocked(Central& record) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);

    // Connecting (BluezRadioConnect.cpp).
    void TryConnect(const std::weak_ptr<Peripheral>& peripheral, uint64_t generation)
        QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void OnConnectReply(const std::weak_ptr<Peripheral>& peripheral, uint64_t generation, const std::string& path,
                        sd_bus_message* reply) QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void ReportConnectFailureLocked(const std::weak_ptr<Peripheral>& peripheral, uint64_t generation,
                                    const NSError& error) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void SettledLocked(const std::string& path) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    bool TryWaitingConnectsLocked(const std::string& path) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    DeviceLink* LinkLocked(const std::string& path) QV_REQUIRES(mutex_);
    void TidyLinkLocked(const std::string& path) QV_REQUIRES(mutex_);

    // The end of links (BluezRadioLinkEnd.cpp).
    bool DeviceInUseLocked(const std::string& path) const QV_REQUIRES(mutex_);
    void DisconnectDeviceLocked(const std::string& path) QV_REQUIRES(mutex_);
    bool EndLinkLocked(Central& record, Peripheral& peripheral, const std::optional<NSError>& error,
                       std::set<std::string>* sessions = nullptr) QV_REQUIRES(mutex_);
    bool EndDeviceLinkLocked(const std::string& path) QV_REQUIRES(mutex_);
    bool OurSessionsSettledLocked(const std::string& path) const QV_REQUIRES(mutex_);
    void DecideLinkEndsLocked(const std::string& path, bool force = false) QV_REQUIRES(mutex_);
    std::chrono::steady_clock::time_point WaitForStopsLocked(MutexLock<LogHoldingMutex>& lock,
                                                             const std::set<std::string>& sessions,
                                                             const std::set<std::string>& devices)
        QV_REQUIRES(mutex_);
    bool StopOnItsWayLocked(const std::string& session) const QV_REQUIRES(mutex_);
    // A cancel waits for the calls that end a link to be written, within linkEndFlushMs.
    static void FlushUntil(std::chrono::steady_clock::time_point deadline);
    void DropLinkLocked(Central& record, Peripheral& peripheral, const std::optional<NSError>& error)
        QV_REQUIRES(mutex_);
    void DropAllLinksLocked(const std::optional<NSError>& error, bool keepWaiting = false)
        QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void LinkLostLocked(const std::string& path) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void LinkFailedLocked(Peripheral& peripheral, const NSError& error) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void EndLinksAtExit() QV_EXCLUDES(mutex_);
    void EndAskedLinkAtExit(const std::string& path, bool alone, int timeoutMs)
        QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    // The answers the exit waits for, counted down on the bus thread and waited for without a
    // lock; whoever holds it last closes its descriptor.
    struct ExitAnswers {
        explicit ExitAnswers(int expected);
        ~ExitAnswers();
        void Answered();
        bool WaitUntil(std::chrono::steady_clock::time_point deadline);
        std::atomic<int> left;
        const int fd;
    };

    // Services and the link's MTU (BluezRadioServices.cpp).
    void ServicesReadyLocked(const std::string& path) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void DeliverServicesLocked(Peripheral& peripheral) QV_REQUIRES(mutex_);
    void AskMtu(const std::string& device, const std::string& characteristic)
        QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    bool OwnsCharacteristicLocked(const Peripheral& peripheral, const std::shared_ptr<CBCharacteristic>& c,
                                  std::string* path) const QV_REQUIRES(mutex_);

    // Notifications (BluezRadioNotify.cpp).
    void ReconcileNotify(const std::string& path) QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void AnswerNotifyLocked(const std::string& path, NotifySession& session, bool enable, const sd_bus_error* error)
        QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void NotifyGoneLocked(const std::string& path) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void CheckNotifying(const std::string& path) QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void SessionSettledLocked(const std::string& path) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void OnValueLocked(const std::string& path, const std::vector<uint8_t>& value)
        QV_REQUIRES(mutex_, BluezBus::busThreadRole_);

    // Writes (BluezRadioWrites.cpp).
    void PumpWrites(const std::string& path) QV_REQUIRES(BluezBus::busThreadRole_) QV_EXCLUDES(mutex_);
    void SendWriteLocked(const std::string& path, WriteQueue& queue, PendingWrite write)
        QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void OnWriteReplyLocked(const std::string& path, uint64_t queueId, const PendingWrite& write, sd_bus_message* reply)
        QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void AnswerWriteLocked(const PendingWrite& write, const std::optional<NSError>& error) QV_REQUIRES(mutex_);
    void RetryRefusedLocked(WriteQueue& queue) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    bool WritesOneAtATimeLocked(const std::string& characteristic) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    int RetryPauseMsLocked() QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void DropWritesLocked(Peripheral& peripheral, const NSError& error) QV_REQUIRES(mutex_);
    void CharacteristicWritesGoneLocked(const std::string& path) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);
    void TidyWritesLocked(const std::string& path) QV_REQUIRES(mutex_, BluezBus::busThreadRole_);

    // What is logged under it is written once it is released. Static (the radio is a process
    // singleton) so that the records and peripherals can name it as their guard.
    static LogHoldingMutex mutex_;
    std::atomic<bool> exiting_{false};
    // The sweep of forgotten peripherals: when the one armed is due (0: none), and its delay.
    uint64_t sweepDueUs_ QV_GUARDED_BY(mutex_) = 0;
    int sweepDelayMs_ QV_GUARDED_BY(mutex_) = 0;
    std::string adapterSetting_ QV_GUARDED_BY(mutex_);
    std::condition_variable_any commandSlots_;
    std::condition_variable_any notifyCalls_;  // a session's call went, was answered, or it went
    bool known_ QV_GUARDED_BY(mutex_) = false;  // whether the radio's state is known yet
    uint64_t listingGeneration_ QV_GUARDED_BY(mutex_) = 0;
    std::vector<std::string> adapterOrder_ QV_GUARDED_BY(mutex_);
    std::map<std::string, AdapterInfo> adapters_ QV_GUARDED_BY(mutex_);
    std::map<std::string, DeviceInfo> devices_ QV_GUARDED_BY(mutex_);
    std::map<std::string, ServiceInfo> services_ QV_GUARDED_BY(mutex_);
    std::map<std::string, CharacteristicInfo> characteristics_ QV_GUARDED_BY(mutex_);
    std::string adapter_ QV_GUARDED_BY(mutex_);
    int state_ QV_GUARDED_BY(mutex_) = CBManagerStateUnknown;
    std::vector<std::unique_ptr<Central>> centrals_ QV_GUARDED_BY(mutex_);
    std::map<std::string, DeviceLink> links_ QV_GUARDED_BY(mutex_);
    std::map<std::string, NotifySession> notify_ QV_GUARDED_BY(mutex_);
    std::map<std::string, WriteQueue> writes_ QV_GUARDED_BY(mutex_);
    uint64_t nextWriteSequence_ QV_GUARDED_BY(mutex_) = 0;
    uint64_t nextQueueId_ QV_GUARDED_BY(mutex_) = 0;
    std::minstd_rand retryJitter_ QV_GUARDED_BY(mutex_){std::random_device{}()};
    Discovery discovery_ QV_GUARDED_BY(mutex_);
    // The bus's id keys the printers' locks; connects wait until it is known.
    std::string busId_ QV_GUARDED_BY(mutex_);
    bool busIdKnown_ QV_GUARDED_BY(mutex_) = false;
    // Printers another program of ours holds while one of ours wants them: looked at again
    // every heldPrinterPollMs, since no signal tells when a lock is let go.
    std::set<std::string> heldElsewhere_ QV_GUARDED_BY(mutex_);
    bool pollArmed_ QV_GUARDED_BY(mutex_) = false;
};
