/*
 * Drives a central-role BLE client: it scans, records sightings, opens a single printer, and moves
 * bytes through its characteristics. Scan results go into seenPeripherals_ and out to the
 * subscriber's callbacks. Opening looks a peripheral up by address or by a reported value, pins
 * it, and claims the single opening_ slot. BaseOpen then connects, and it polls the flags that the
 * delegate callbacks set. The subscriber, the seen list, pinned_ and opening_ are guarded by
 * arrayPeripheralInfoLocker_. The isConnected_, isOpening_, isOpened_ and writeResponed_ atomics
 * carry state from the callbacks to the polling callers. init must run before any scan or open,
 * because those calls need the central manager it creates.
 */
#include "ble_clients/BLEClientBase.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/ThreadSignals.h"
#include "ble_clients/BleClientTiming.h"
#include "platform/ForkedChild.h"
#include "platform/NSLog.h"

namespace {

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The name is copied into the caller's storage, so the returned pointer is valid only while that
// string lives and is unchanged; null means the peripheral reports no name.
const char* NameOf(const CBPeripheral& peripheral, std::string& storage) {
    auto name = peripheral.name();
    if (!name) return nullptr;
    storage = *name;
    return storage.c_str();
}

const char* Printable(const char* text) { return text ? text : "(null)"; }

void LogBeingOpened(const CBPeripheral& other) {
    std::string name;
    NSLog("Open failed. %s is being opened.", Printable(NameOf(other, name)));
}

// The address of a printer of ours: manufacturer data 4B 43 and six address bytes.
bool AddressOf(const CBAdvertisementData& data, std::string& address) {
    if (!data.manufacturerData) return false;
    const auto& bytes = *data.manufacturerData;
    // Example: bytes 4B 43 0A 1B 2C 3D 4E 5F give "0A:1B:2C:3D:4E:5F"; anything shorter than 8
    // bytes or with another prefix yields no address.
    if (bytes.size() < 8 || bytes[0] != 0x4B || bytes[1] != 0x43) return false;
    // Six two-digit fields and five colons take 17 characters, plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[2], bytes[3], bytes[4], bytes[5],
                  bytes[6], bytes[7]);
    address = text;
    return true;
}

}  // namespace

BLEClientBase::BLEClientBase(Profile profile, int packetSize)
    : profile_(std::move(profile)), PACKET_SIZE_(packetSize) {}

BLEClientBase::~BLEClientBase() = default;

void BLEClientBase::init() {
    // No queue and no central: a forked child starts no thread, and the radio's lock may be one
    // the fork left held.
    if (BleRefusedInForkedChild()) return;
    myCMQueue_ = std::make_shared<DispatchQueue>(profile_.queueLabel, profile_.queueKind);
    CBCentralManagerOptions options;
    options.showPowerAlert = true;
    options.restoreIdentifier = true;
    // The client must already be owned by a shared_ptr here; otherwise weak_from_this is empty and
    // the central gets an empty weak pointer.
    myCentralManager_ = CBCentralManager::Create(weak_from_this(), myCMQueue_, options);
}

// Polls every pollSleepMs until powered on or the deadline passes, then reads the state once more,
// so a power-on right at the deadline still counts.
bool BLEClientBase::waitForCBCentralManagerStatePoweredOn(int ms) {
    const NSDate deadline = DeadlineAfterMs(ms);
    const uint32_t pause = GetBleClientTiming().pollSleepMs;
    while (deadline.isInFuture() && !PoweredOn()) SleepMs(pause);
    return PoweredOn();
}

bool BLEClientBase::private_scan() {
    // The wait's result is ignored; the state is checked again just below.
    waitForCBCentralManagerStatePoweredOn(static_cast<int>(GetBleClientTiming().poweredOnWaitMs));
    if (!PoweredOn()) return false;
    NSLog("Start Scan");
    myCentralManager_->scanForPeripheralsWithServices(profile_.scanServices, false);
    return true;
}

bool BLEClientBase::scanPeripheral(peripheral_discovered_event pd, simple_discovered_event sd, void* private_data) {
    if (BleRefusedInForkedChild()) return false;
    {
        // Declared before the lock_guard, so it is destroyed after the unlock, and entries dropped
        // by ClearList are released outside the lock.
        SeenPeripherals::Released released;  // let go of after the lock
        std::lock_guard<std::mutex> lock(arrayPeripheralInfoLocker_);
        // A new scan replaces the earlier subscriber and empties the list, so every device counts
        // as first heard again.
        subscriber_ = Subscriber{pd, sd, private_data};
        seenPeripherals_.ClearList(released);
    }
    // Called after the block ends, so the wait for power-on does not hold the lock.
    return private_scan();
}

void BLEClientBase::stopScan() {
    NSLog("Stop Scan");
    if (myCentralManager_) myCentralManager_->stopScan();
}

void BLEClientBase::didDiscoverPeripheral(CBCentralManager&, const std::shared_ptr<CBPeripheral>& peripheral,
                                          const CBAdvertisementData& data, int rssi) {
    std::string address;
    const bool hasAddress = AddressOf(data, address);
    SeenPeripherals::Sighting sighting;
    Subscriber subscriber;
    SeenPeripherals::Released released;  // let go of after the lock
    {
        std::lock_guard<std::mutex> lock(arrayPeripheralInfoLocker_);
        // Copied under the lock so the callbacks below run outside it, against the subscriber that
        // was current at this sighting.
        subscriber = subscriber_;
        // The pinned peripherals plus the open one (possibly null) are handed to Heard as those in
        // use, gathered in the same critical section as the update.
        std::vector<std::shared_ptr<CBPeripheral>> inUse(pinned_);
        inUse.push_back(myCBPeripheral_.get());
        sighting = seenPeripherals_.Heard(peripheral, hasAddress ? &address : nullptr, inUse, released);
    }
    const bool found = sighting.wasListed;
    std::string nameStorage;
    const char* name = NameOf(*peripheral, nameStorage);
    // Only a peripheral that was not already listed is logged, in the format the profile selects.
    if (!found) {
        switch (profile_.addedLine) {
        case AddedLine::NameAndAddress:
            NSLog("Added PeripheralInfo %s %s", Printable(name), address.c_str());
            break;
        case AddedLine::NameOnly:
            NSLog("Added PeripheralInfo %s", Printable(name));
            break;
        case AddedLine::Bare:
            NSLog("%s %s", Printable(name), address.c_str());
            break;
        }
    }
    void* priv = subscriber.private_data;
    const ApplicationSignalMask applicationMask;
    // The simple callback needs an address and is skipped without one; the full callback always
    // runs, with a null address when none was advertised.
    if (subscriber.simple && hasAddress) subscriber.simple(name, address.c_str(), priv);
    if (subscriber.full) subscriber.full(sighting.value, name, hasAddress ? address.c_str() : nullptr, rssi, priv);
}

std::shared_ptr<CBPeripheral> BLEClientBase::FindPeripheralBy(const std::string& address) {
    std::lock_guard<std::mutex> lock(arrayPeripheralInfoLocker_);
    return seenPeripherals_.Listed(address);
}

std::shared_ptr<CBPeripheral> BLEClientBase::FindReportedPeripheral(const void* value) {
    std::shared_ptr<CBPeripheral> peripheral;
    {
        std::lock_guard<std::mutex> lock(arrayPeripheralInfoLocker_);
        peripheral = seenPeripherals_.Reported(value);
    }
    // Known is asked after the lock is released; a value whose peripheral the radio no longer
    // knows yields null.
    return Known(peripheral) ? peripheral : nullptr;
}

// Asked without the client's lock: the radio takes its own.
bool BLEClientBase::Known(const std::shared_ptr<CBPeripheral>& peripheral) const {
    return peripheral && myCentralManager_ && myCentralManager_->knowsPeripheral(peripheral);
}

SeenPeripherals::Footprint BLEClientBase::FootprintForTesting() {
    std::lock_guard<std::mutex> lock(arrayPeripheralInfoLocker_);
    return seenPeripherals_.footprint();
}

// While alive, a Pin keeps one strong reference in pinned_, and pinned_ is passed to Heard as in
// use during sightings.
class BLEClientBase::Pin {
public:
    explicit Pin(BLEClientBase& client) : client_(client) {}
    ~Pin() {
        std::shared_ptr<CBPeripheral> done;  // let go of after the lock
        std::lock_guard<std::mutex> lock(client_.arrayPeripheralInfoLocker_);
        if (!held_) return;
        auto& pins = client_.pinned_;
        // Only the first entry with the same pointer is removed, so two pins of one peripheral
        // (OpenAddress's and its Open's claim) each take out one entry.
        auto it = std::find_if(pins.begin(), pins.end(), [&](const auto& p) { return p.get() == held_; });
        if (it == pins.end()) return;
        // Moved into done, which is declared before the lock, so the last reference may be dropped
        // after the unlock.
        done = std::move(*it);
        pins.erase(it);
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    // With the client's lock held; a pin holds one printer.
    void HoldLocked(const std::shared_ptr<CBPeripheral>& peripheral) {
        // Null, or a second hold on the same Pin, is ignored.
        if (held_ || !peripheral) return;
        held_ = peripheral.get();
        client_.pinned_.push_back(peripheral);
    }

private:
    BLEClientBase& client_;
    const CBPeripheral* held_ = nullptr;
};

// One client holds one printer at a time, so of opens that overlap only the first proceeds;
// the others fail at once, as an open does while a printer is open.
class BLEClientBase::OpenClaim {
public:
    // If another open holds opening_, that open is only recorded in other_ and nothing is pinned;
    // otherwise the slot is taken and the peripheral pinned under the same lock.
    OpenClaim(BLEClientBase& client, const std::shared_ptr<CBPeripheral>& peripheral) : client_(client), pin_(client) {
        std::lock_guard<std::mutex> lock(client_.arrayPeripheralInfoLocker_);
        if (client_.opening_) {
            other_ = client_.opening_;
            return;
        }
        client_.opening_ = peripheral;
        pin_.HoldLocked(peripheral);
    }
    ~OpenClaim() {
        // A claim that lost never set opening_, so it must not clear the winner's.
        if (other_) return;
        std::shared_ptr<CBPeripheral> done;  // let go of after the lock
        std::lock_guard<std::mutex> lock(client_.arrayPeripheralInfoLocker_);
        // pin_ is a member, so it is destroyed after this body: opening_ is cleared first, then
        // the pin is removed.
        done = std::move(client_.opening_);
    }
    OpenClaim(const OpenClaim&) = delete;
    OpenClaim& operator=(const OpenClaim&) = delete;

    // The printer of the open that holds the claim, when it is another.
    const std::shared_ptr<CBPeripheral>& other() const { return other_; }

private:
    BLEClientBase& client_;
    Pin pin_;
    std::shared_ptr<CBPeripheral> other_;
};

template <typename Find>
std::shared_ptr<CBPeripheral> BLEClientBase::FindForOpen(Find find, Pin& pin) {
    std::lock_guard<std::mutex> lock(arrayPeripheralInfoLocker_);
    auto peripheral = find();
    pin.HoldLocked(peripheral);
    return peripheral;
}

bool BLEClientBase::RefusedWhileOpening() {
    std::shared_ptr<CBPeripheral> other;
    {
        std::lock_guard<std::mutex> lock(arrayPeripheralInfoLocker_);
        // Copied under the lock, so the name is logged outside it.
        other = opening_;
    }
    if (!other) return false;
    LogBeingOpened(*other);
    return true;
}

// One connection at a time: a second one would stay up, unseen, after Close. A link that was
// lost does not count; an open starts afresh over it.
bool BLEClientBase::RefusedWhileOpen() {
    auto open = myCBPeripheral_.get();
    if (!open || open->state() == CBPeripheral::Disconnected) return false;
    std::string name;
    NSLog("Open failed. %s is open.", Printable(NameOf(*open, name)));
    return true;
}

bool BLEClientBase::OpenAddress(const std::string& address) {
    if (BleRefusedInForkedChild()) return false;
    // Before a search that could take its full time.
    if (RefusedWhileOpen() || RefusedWhileOpening()) return false;
    auto listed = [&] { return seenPeripherals_.Listed(address); };
    // Lives until OpenAddress returns, so the peripheral stays pinned through all of Open.
    Pin pin(*this);
    auto peripheral = FindForOpen(listed, pin);
    if (!peripheral) {
        // Not yet seen, so a scan starts and the list is polled every addressSearchPauseMs until
        // addressSearchMs runs out; later finds do not re-pin, because HoldLocked ignores a second
        // hold.
        private_scan();
        const BleClientTiming timing = GetBleClientTiming();
        const NSDate deadline = DeadlineAfterMs(static_cast<int>(timing.addressSearchMs));
        while (deadline.isInFuture()) {
            peripheral = FindForOpen(listed, pin);
            if (peripheral) break;
            SleepMs(timing.addressSearchPauseMs);
        }
    }
    if (!peripheral) {
        NSLog("No peripheral %s", address.c_str());
        return false;
    }
    return Open(peripheral);
}

bool BLEClientBase::Open(const std::shared_ptr<CBPeripheral>& peripheral) {
    if (BleRefusedInForkedChild()) return false;
    if (!peripheral) {
        NSLog("peripheral null");
        return false;
    }
    // Held for the rest of Open, so an overlapping Open on another thread fails at once.
    const OpenClaim claim(*this, peripheral);
    if (claim.other()) {
        LogBeingOpened(*claim.other());
        return false;
    }
    const BleClientTiming timing = GetBleClientTiming();
    waitForCBCentralManagerStatePoweredOn(static_cast<int>(timing.poweredOnWaitMs));
    if (!myCentralManager_ || !PoweredOn()) {
        NSLog("Maybe Not PoweredOn");
        return false;
    }
    std::string nameStorage;
    const char* name = NameOf(*peripheral, nameStorage);
    // A connect would only wait for the device to be heard again, which no scan does once
    // this open has stopped it.
    if (!Known(peripheral)) {
        NSLog("Open failed. %s is gone.", Printable(name));
        return false;
    }
    if (peripheral->state() != CBPeripheral::Disconnected) {
        NSLog("Open failed. %s state %d.", Printable(name), peripheral->state());
        return false;
    }
    // Checked again because an Open reached through OpenReported has not checked it before.
    if (RefusedWhileOpen()) return false;
    stopScan();
    NSLog("Connecting %s %p", Printable(name), static_cast<const void*>(peripheral.get()));
    const NSDate deadline = DeadlineAfterMs(static_cast<int>(timing.openMs));
    isOpened_.store(false);  // an open that makes no attempt must not report a lost link's
    // Retries BaseOpen every pollSleepMs until one succeeds, power is lost, or openMs passes; the
    // result is isOpened_, which only BaseOpen sets true.
    while (deadline.isInFuture()) {
        if (!PoweredOn()) break;
        if (BaseOpen(peripheral)) break;
        SleepMs(timing.pollSleepMs);
    }
    return isOpened_.load();
}

bool BLEClientBase::OpenReported(const void* value) {
    if (BleRefusedInForkedChild()) return false;
    Pin pin(*this);
    auto peripheral = FindForOpen([&] { return seenPeripherals_.Reported(value); }, pin);
    if (!Known(peripheral)) peripheral = nullptr;  // the value stands for no device any more
    return Open(peripheral);
}

bool BLEClientBase::BaseOpen(const std::shared_ptr<CBPeripheral>& peripheral) {
    if (!peripheral) return false;
    const BleClientTiming timing = GetBleClientTiming();
    // Nothing of an earlier connection may pass for this one: after a lost link, without
    // Close, its characteristics would end this attempt's wait, its flag would report an
    // open that never happened, and its unread bytes would read as this printer's replies.
    isOpened_.store(false);
    myCBPeripheral_.set(nullptr);
    ClearProfile();
    rxBuffer_.clear();
    isOpening_.store(true);
    BeforeConnect();
    myCentralManager_->connectPeripheral(peripheral);
    const NSDate deadline = DeadlineAfterMs(static_cast<int>(timing.connectAttemptMs));
    while (deadline.isInFuture() && PoweredOn() && isOpening_.load() && !OpenWaitDone()) SleepMs(timing.pollSleepMs);
    // A profile that became ready must also keep the link Connected for the whole settleMs; a drop
    // in that window clears the profile, and the attempt then fails.
    if (ProfileReady()) {
        const NSDate settled = DeadlineAfterMs(static_cast<int>(timing.settleMs));
        while (settled.isInFuture() && PoweredOn()) {
            if (peripheral->state() != CBPeripheral::Connected) {
                ClearProfile();
                break;
            }
            SleepMs(timing.pollSleepMs);
        }
    }
    if (ProfileReady()) {
        isOpened_.store(true);
        return true;
    }
    // A failed attempt is cancelled and waited out, so the next retry starts from a disconnected
    // peripheral.
    myCentralManager_->cancelPeripheralConnection(peripheral);
    WaitForDisconnection(peripheral);
    return isOpened_.load();
}

// Bounded, and sleeping between polls, so a peripheral that never reports the end of its
// link cannot hold the caller forever.
void BLEClientBase::WaitForDisconnection(const std::shared_ptr<CBPeripheral>& peripheral) {
    const BleClientTiming timing = GetBleClientTiming();
    const NSDate deadline = DeadlineAfterMs(static_cast<int>(timing.disconnectWaitMs));
    while (deadline.isInFuture() && peripheral->state() != CBPeripheral::Disconnected && PoweredOn()) {
        SleepMs(timing.pollSleepMs);
    }
}

// Does nothing when no central exists or nothing is open.
void BLEClientBase::Close() {
    auto peripheral = myCBPeripheral_.get();
    if (!myCentralManager_ || !peripheral) return;
    const BleClientTiming timing = GetBleClientTiming();
    myCentralManager_->cancelPeripheralConnection(peripheral);
    const NSDate deadline = DeadlineAfterMs(static_cast<int>(timing.disconnectWaitMs));
    while (deadline.isInFuture() && isConnected_.load()) SleepMs(timing.pollSleepMs);
    rxBuffer_.clear();
    OnClosing();
    myCBPeripheral_.set(nullptr);
    ClearProfile();
    isOpened_.store(false);
}

int BLEClientBase::Read(unsigned char* buffer, int offset, int count, int timeout) {
    auto peripheral = myCBPeripheral_.get();
    if (!peripheral || !ReadReady() || peripheral->state() != CBPeripheral::Connected) return -1;
    // A count below 1 returns 0 before the buffer and offset are checked.
    if (count < 1) return 0;
    if (!buffer || offset < 0) return -1;
    const uint32_t pause = GetBleClientTiming().pollSleepMs;
    const NSDate deadline = DeadlineAfterMs(timeout);
    int n = 0;
    // One byte is taken per pass, with a pollSleepMs pause after each byte short of count, so 4
    // bytes with a 5 ms pause take at least 15 ms. A timeout returns the partial count, and a
    // dropped link returns -1 even after bytes were copied.
    while (deadline.isInFuture()) {
        if (!isConnected_.load()) return -1;
        if (!rxBuffer_.isEmpty()) {
            buffer[offset + n] = rxBuffer_.getByte();
            ++n;
            if (n >= count) break;
        }
        SleepMs(pause);
    }
    return n;
}

bool BLEClientBase::LinkUsable(const std::shared_ptr<CBCharacteristic>& characteristic) const {
    auto peripheral = myCBPeripheral_.get();
    return peripheral && characteristic && isConnected_.load() && peripheral->state() == CBPeripheral::Connected;
}

int BLEClientBase::WritePack(const unsigned char* buffer, int offset, int count, int type, int waitMs,
                             bool zeroMeansNoWait) {
    auto characteristic = WriteCharacteristic();
    if (!LinkUsable(characteristic)) return -1;
    if (!buffer || offset < 0 || count < 0) return -1;
    auto peripheral = myCBPeripheral_.get();
    if (!peripheral) return -1;
    // Cleared before the write, so only this write's confirmation can end the wait below.
    writeResponed_.store(0);
    peripheral->writeValue(std::vector<uint8_t>(buffer + offset, buffer + offset + count), characteristic, type);
    // Example: a no-response write with waitMs 0 returns count at once, without waiting.
    if (zeroMeansNoWait && waitMs <= 0) return count;
    const NSDate deadline = DeadlineAfterMs(waitMs);
    while (deadline.isInFuture()) {
        if (!isConnected_.load()) return -1;
        if (writeResponed_.load() != 0) break;
        responeCondition_.lock();
        // Rechecked under the lock, which the callback also holds while setting the flag and
        // signalling, so a confirmation that lands between the check and the wait is not missed;
        // each wait lasts at most 1 ms.
        if (writeResponed_.load() == 0) responeCondition_.waitUntilDate(DeadlineAfterMs(1));
        responeCondition_.unlock();
    }
    // With response, only a confirmed success counts: an error or a timeout gives 0. Without
    // response, only a reported error gives 0.
    if (type == CBCharacteristicWriteWithResponse) return writeResponed_.load() > 0 ? count : 0;
    return writeResponed_.load() < 0 ? 0 : count;
}

int BLEClientBase::writePackWithResponse(const unsigned char* buffer, int offset, int count, int timeout) {
    // Passing false means a timeout of 0 leaves no wait, and the write reports 0 unless its
    // confirmation has already arrived.
    return WritePack(buffer, offset, count, CBCharacteristicWriteWithResponse, timeout, false);
}

int BLEClientBase::WriteWithoutResponseWaiting(const unsigned char* buffer, int offset, int count, int waitMs) {
    return WritePack(buffer, offset, count, CBCharacteristicWriteWithoutResponse, waitMs, true);
}

void BLEClientBase::WaitMs(int ms) {
    const NSDate deadline = DeadlineAfterMs(ms);
    const uint32_t pause = GetBleClientTiming().pollSleepMs;
    while (deadline.isInFuture()) SleepMs(pause);
}

void BLEClientBase::DiscoverProfileCharacteristics(CBPeripheral& peripheral, const NSError* error,
                                                   const char* serviceUuid, int logs) {
    // The service count is logged only when discovery succeeded and kLogCount is set; kLogEach
    // lists every service either way.
    const auto services = peripheral.services();
    if (error) {
        NSLog("Service discovery was unsuccessful\n%s\n", error->description().c_str());
    } else if (logs & kLogCount) {
        NSLog("Discovered %ld service\n", static_cast<long>(services.size()));
    }
    if (logs & kLogEach) {
        for (const auto& service : services) NSLog("Discovered service uuid %s", service->UUID().UUIDString().c_str());
    }
    const CBUUID wanted(serviceUuid);
    // Characteristics are discovered only for the first service whose UUID matches; with no match
    // nothing further is requested.
    for (const auto& service : services) {
        if (service->UUID() == wanted) {
            NSLog("Discovering character");
            peripheral.discoverCharacteristics(service);
            return;
        }
    }
}

// PACKET_SIZE_ only ever goes down, to the smallest limit among the write types the characteristic
// supports. Example: 180 with limits 182 (with response) and 155 (without) ends at 155.
void BLEClientBase::LowerPacketSize(CBPeripheral& peripheral, const CBCharacteristic& characteristic) {
    if (characteristic.properties() & CBCharacteristicPropertyWrite) {
        const int m = peripheral.maximumWriteValueLengthForType(CBCharacteristicWriteWithResponse);
        if (PACKET_SIZE_.load() > m) PACKET_SIZE_.store(m);
        NSLog("maximumWriteValueLength With Response:%ld", static_cast<long>(m));
    }
    if (characteristic.properties() & CBCharacteristicPropertyWriteWithoutResponse) {
        const int m = peripheral.maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse);
        if (PACKET_SIZE_.load() > m) PACKET_SIZE_.store(m);
        NSLog("maximumWriteValueLength Without Response:%ld", static_cast<long>(m));
    }
}

void BLEClientBase::centralManagerDidUpdateState(CBCentralManager& central) {
    NSLog(central.state() == CBManagerStatePoweredOn ? "CentralManager powered on"
                                                     : "CentralManager not powered on");
}

void BLEClientBase::willRestoreState(CBCentralManager&) { NSLog("willRestoreState"); }

void BLEClientBase::didConnectPeripheral(CBCentralManager&, const std::shared_ptr<CBPeripheral>& peripheral) {
    NSLog("Peripheral connected");
    isConnected_.store(true);
    // The delegate is a weak pointer, so the peripheral holds no ownership of the client; service
    // discovery continues in the delegate callbacks.
    peripheral->setDelegate(std::weak_ptr<CBPeripheralDelegate>(shared_from_this()));
    NSLog("Discovering services");
    peripheral->discoverServices();
}

void BLEClientBase::didFailToConnectPeripheral(CBCentralManager&, const std::shared_ptr<CBPeripheral>& peripheral,
                                               const NSError* error) {
    std::string nameStorage;
    NSLog("Failed to connect %s\n%s\n", Printable(NameOf(*peripheral, nameStorage)),
          error ? error->description().c_str() : "(null)");
    // Clearing isOpening_ ends BaseOpen's connect wait early.
    isOpening_.store(false);
}

void BLEClientBase::didDisconnectPeripheral(CBCentralManager&, const std::shared_ptr<CBPeripheral>& peripheral,
                                            const NSError*) {
    NSLog("Peripheral disconnected %p", static_cast<const void*>(peripheral.get()));
    // Clearing isConnected_ makes a pending Read or WritePack return -1 and ends Close's wait;
    // clearing isOpening_ ends BaseOpen's wait.
    isConnected_.store(false);
    isOpening_.store(false);
}

void BLEClientBase::didWriteValueForCharacteristic(CBPeripheral&,
                                                   const std::shared_ptr<CBCharacteristic>& characteristic,
                                                   const NSError* error) {
    if (error) {
        NSLog("Error writing characteristic value: %s, characteristic %s %s", error->localizedDescription.c_str(),
              profile_.uuidWord, characteristic->UUID().UUIDString().c_str());
    }
    // The flag is set and signalled under the condition's lock that WritePack's wait uses: 1 for
    // success and -1 for an error.
    responeCondition_.lock();
    writeResponed_.store(error ? -1 : 1);
    responeCondition_.signal();
    responeCondition_.unlock();
}
