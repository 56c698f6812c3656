/*
 * Sends a buffer to a printer under credit-based flow control. The printer notifies an MTU and
 * grants credits on a separate characteristic, and each piece written without response uses up one
 * credit. ProtoV3FlowControl holds the announced MTU, the current and total credits, and a change
 * counter with a condition variable that wakes the writer when a notification arrives. A
 * CreditWriter is built for each call over the owner's link and flow state. groupPack cuts the
 * data by the smaller of the write length and the MTU and waits for credits, and write adds a
 * time-out floor on top.
 */
#include "ble/MBPeripheralProxyV3.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "ble/BleTiming.h"
#include "platform/NSDate.h"
#include "platform/NSLog.h"

namespace {

void MatchV3Characteristic(GattLink& link, ProtoV3FlowControl& flow, CBPeripheral& peripheral,
                           const std::shared_ptr<CBCharacteristic>& characteristic) {
    // The flow-control characteristic also gets notifications, because its values drive the
    // credits.
    const CBUUID& uuid = characteristic->UUID();
    if (uuid == MBPeripheralProxyV3::ReadCharacteristicUUID() ||
        uuid == MBPeripheralProxyV3::FlowControlCharacteristicUUID()) {
        peripheral.setNotifyValue(true, characteristic);
    }
    if (!(uuid == MBPeripheralProxyV3::WriteCharacteristicUUID())) return;
    link.setWriteCharacteristic(characteristic);
    if (characteristic->properties() & CBCharacteristicPropertyWriteWithoutResponse) {
        flow.setMaximumWriteValueLength(peripheral.maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse));
        NSLog("maximumWriteValueLength Without Response:%d", flow.maximumWriteValueLength());
    }
}

void OnV3NotificationState(GattLink& link, ProtoV3FlowControl& flow,
                           const std::shared_ptr<CBCharacteristic>& characteristic, const NSError* error) {
    // The link handles the read characteristic's state. The flow-control characteristic is
    // recorded only when its notifications came on without error, and that record is what lets
    // OnV3Value recognise its values.
    link.onNotificationState(characteristic, error, MBPeripheralProxyV3::ReadCharacteristicUUID());
    if (error || !characteristic) return;
    if (characteristic->UUID() == MBPeripheralProxyV3::FlowControlCharacteristicUUID()) {
        flow.setFlowControlCharacteristic(characteristic);
    }
}

void OnV3Value(GattLink& link, ProtoV3FlowControl& flow, const std::shared_ptr<CBCharacteristic>& characteristic,
               const NSError* error) {
    // Only values from the recorded flow-control characteristic go to the credits; errors and
    // values from other characteristics go to the link.
    if (!error && characteristic && characteristic == flow.flowControlCharacteristic()) {
        flow.onFlowControlValue(characteristic->value());
        return;
    }
    link.onValue(characteristic, error);
}

// The credit sending loop and its pieces, over either owner's link and counters.
struct CreditWriter {
    GattLink& link;
    ProtoV3FlowControl& flow;
    CBPeripheral& peripheral;
    std::function<bool()> linkUp;

    // A time-out of 0 or less writes without waiting for an answer.
    int piece(const uint8_t* bytes, int count, int timeoutMs) {
        // Writes straight to the peripheral rather than through the link, and reports the whole
        // count as sent.
        if (timeoutMs <= 0) {
            peripheral.writeValue(std::vector<uint8_t>(bytes, bytes + count), link.writeCharacteristic(),
                                  CBCharacteristicWriteWithoutResponse);
            return count;
        }
        const auto result =
            link.writeAndWait(peripheral, bytes, count, CBCharacteristicWriteWithoutResponse, timeoutMs, linkUp);
        // After a wait, a negative response means 0 written and a dropped link means -1.
        if (result == GattLink::WaitResult::LinkDown) return -1;
        return link.writeResponse() < 0 ? 0 : count;
    }

    int groupPack(const uint8_t* data, int count, int timeoutMs) {
        // The credits and the granted total belong to the connection: one write at a time.
        const auto writing = link.lockWrites();
        // The piece size is the smaller of the write length and the printer's MTU; with no MTU
        // announced it is 0, and the write fails with -1. For 1000 bytes with write length 182 and
        // MTU 100, that gives 10 pieces of 100.
        const int size = std::min(flow.maximumWriteValueLength(), flow.printerRespondedMTUSize());
        if (size < 1) return -1;
        const int64_t pieces = (int64_t{count} + size - 1) / size;
        // At least one credit must be on hand before starting. The total restarts so that only
        // grants made during this write count towards completion.
        if (flow.printerRespondedCreditsCurrentValue() < 1) return -1;
        flow.resetCreditsTotal();
        const int pollMs = GetBleTiming().pollMs;
        const NSDate start = NSDate::date();
        int64_t sent = 0;
        for (;;) {
            // The change count is read before the checks, so a grant that arrives between them
            // makes the wait below return at once.
            const unsigned seen = flow.changes();
            if (!linkUp()) return -1;
            // Done only once every piece went out and the printer granted at least one credit
            // back for each: a batch of grants may overshoot the count.
            if (sent == pieces && flow.printerRespondedCreditsTotalValue() >= pieces) return count;
            // Once the time-out has passed, the result is 0.
            if (-start.timeIntervalSinceNow() > timeoutMs / 1000.0) return 0;
            // When all pieces are out or no credit is left, the loop waits up to one poll interval
            // for a grant. With 4 credits and 10 pieces, 4 pieces go out and the rest wait for
            // grants.
            if (sent == pieces || flow.printerRespondedCreditsCurrentValue() < 1) {
                flow.waitForChange(seen, pollMs);
                continue;
            }
            const int64_t offset = sent * size;
            // Pieces go out without waiting for a write answer, so the credits are the only
            // pacing.
            piece(data + offset, static_cast<int>(std::min<int64_t>(size, count - offset)), 0);
            ++sent;
            flow.useCredit();
        }
    }

    int write(const uint8_t* buffer, int offset, int count, int timeoutMs) {
        // The floor is count plus v3WriteTimeoutFloorMs, worked in 64 bits and capped at INT_MAX.
        // For 5000 bytes, any smaller time-out is raised to 5000 plus that floor.
        const int64_t least = int64_t{count} + GetBleTiming().v3WriteTimeoutFloorMs;
        if (timeoutMs < least) timeoutMs = static_cast<int>(std::min<int64_t>(least, INT_MAX));
        const int result = groupPack(buffer + offset, count, timeoutMs);
        if (result != count) NSLog("Write Failed %d/%d", result, count);
        return result;
    }
};

}  // namespace

// ---- ProtoV3FlowControl ----

std::shared_ptr<CBCharacteristic> ProtoV3FlowControl::flowControlCharacteristic() const {
    // Returns a copy of the pointer taken under its own mutex, apart from the credit lock.
    std::lock_guard<std::mutex> lock(characteristicMutex_);
    return flowControl_;
}

void ProtoV3FlowControl::setFlowControlCharacteristic(std::shared_ptr<CBCharacteristic> characteristic) {
    std::lock_guard<std::mutex> lock(characteristicMutex_);
    flowControl_ = std::move(characteristic);
}

// Clears the announced MTU and the current credits. The granted total is kept until groupPack
// resets it.
void ProtoV3FlowControl::resetAnnouncements() {
    std::lock_guard<std::mutex> lock(printerRespondedLock_);
    mtu_ = 0;
    creditsCurrent_ = 0;
}

void ProtoV3FlowControl::resetCreditsTotal() {
    std::lock_guard<std::mutex> lock(printerRespondedLock_);
    creditsTotal_ = 0;
}

void ProtoV3FlowControl::useCredit() {
    std::lock_guard<std::mutex> lock(printerRespondedLock_);
    // Called once for each piece sent; groupPack sends only while this value is at least 1.
    creditsCurrent_ = creditsCurrent_ - 1;
}

void ProtoV3FlowControl::onFlowControlValue(const std::vector<uint8_t>& value) {
    // A 3-byte frame starting with 0x02 sets the MTU from byte 1, and a 2-byte frame starting with
    // 0x01 grants byte 1 credits. Any other shape is ignored and wakes no one.
    if (value.size() == 3 && value[0] == 0x02) {
        std::lock_guard<std::mutex> lock(printerRespondedLock_);
        mtu_ = value[1];
    } else if (value.size() == 2 && value[0] == 0x01) {
        std::lock_guard<std::mutex> lock(printerRespondedLock_);
        // A printer that keeps granting must not wrap the counters round.
        const int n = value[1];
        creditsCurrent_ = creditsCurrent_ > INT_MAX - n ? INT_MAX : creditsCurrent_ + n;
        creditsTotal_ = creditsTotal_ > INT_MAX - n ? INT_MAX : creditsTotal_ + n;
    } else {
        return;
    }
    changed();
}

void ProtoV3FlowControl::changed() {
    {
        // The counter is raised under the lock, and the waiters are woken after the lock is
        // released.
        std::lock_guard<std::mutex> lock(printerRespondedLock_);
        ++changes_;
    }
    changedCondition_.notify_all();
}

void ProtoV3FlowControl::waitForChange(unsigned seen, int ms) {
    std::unique_lock<std::mutex> lock(printerRespondedLock_);
    // Waits at least 1 ms. The predicate returns at once if the counter has already moved past
    // seen, so a change made before the wait began is not lost.
    changedCondition_.wait_for(lock, std::chrono::milliseconds(std::max(ms, 1)),
                               [&] { return changes_.load() != seen; });
}

// ---- MBPeripheralProxyV3 ----

// The profile UUIDs are never destroyed: queue threads compare against them until the process
// ends, after the static destructors of exit() have run.
const CBUUID& MBPeripheralProxyV3::ServiceUUID() {
    static const auto* uuid = new CBUUID("FF00");
    return *uuid;
}

const CBUUID& MBPeripheralProxyV3::ReadCharacteristicUUID() {
    static const auto* uuid = new CBUUID("FF01");
    return *uuid;
}

const CBUUID& MBPeripheralProxyV3::WriteCharacteristicUUID() {
    static const auto* uuid = new CBUUID("FF02");
    return *uuid;
}

const CBUUID& MBPeripheralProxyV3::FlowControlCharacteristicUUID() {
    static const auto* uuid = new CBUUID("FF03");
    return *uuid;
}

bool MBPeripheralProxyV3::profileCharacteristicsKnown() const {
    // Also needs the flow-control characteristic, which is set only after its notifications came
    // on.
    return link_.hasBothCharacteristics() && flow_.flowControlCharacteristic();
}

void MBPeripheralProxyV3::forgetProfileCharacteristics() {
    link_.forgetCharacteristics();
    flow_.setFlowControlCharacteristic(nullptr);
}

bool MBPeripheralProxyV3::writeReady(const void* buffer, int offset, int count) const {
    if (!hasCentralAndPeripheral()) return false;
    // An empty write may pass a null buffer.
    if (count < 0 || offset < 0 || (count > 0 && !buffer)) return false;
    return myPeripheral()->state() == CBPeripheral::Connected && link_.writeCharacteristic() && isConnected_.load();
}

int MBPeripheralProxyV3::Write(const uint8_t* buffer, int offset, int count, int timeoutMs) {
    if (!writeReady(buffer, offset, count)) return -1;
    // groupPack takes the write lock itself. With count 0 and a credit on hand, it finds no pieces
    // to send and returns 0 at once.
    return CreditWriter{link_, flow_, *myPeripheral(), [this] { return isConnected_.load(); }}.write(
        buffer, offset, count, timeoutMs);
}

int MBPeripheralProxyV3::writeGroupPack(const uint8_t* data, int count, int timeoutMs) {
    if (!writeReady(data, 0, count)) return -1;
    return CreditWriter{link_, flow_, *myPeripheral(), [this] { return isConnected_.load(); }}.groupPack(
        data, count, timeoutMs);
}

int MBPeripheralProxyV3::writePackWithoutResponse(const uint8_t* buffer, int offset, int count, int timeoutMs) {
    if (!writeReady(buffer, offset, count)) return -1;
    // piece does not lock, so this single write takes the lock here.
    const auto writing = link_.lockWrites();
    return CreditWriter{link_, flow_, *myPeripheral(), [this] { return isConnected_.load(); }}.piece(
        buffer + offset, count, timeoutMs);
}

void MBPeripheralProxyV3::matchCharacteristic(CBPeripheral& peripheral,
                                              const std::shared_ptr<CBCharacteristic>& characteristic) {
    MatchV3Characteristic(link_, flow_, peripheral, characteristic);
}

void MBPeripheralProxyV3::didUpdateNotificationStateForCharacteristic(
    CBPeripheral&, const std::shared_ptr<CBCharacteristic>& characteristic, const NSError* error) {
    OnV3NotificationState(link_, flow_, characteristic, error);
}

void MBPeripheralProxyV3::didUpdateValueForCharacteristic(CBPeripheral&,
                                                          const std::shared_ptr<CBCharacteristic>& characteristic,
                                                          const NSError* error) {
    OnV3Value(link_, flow_, characteristic, error);
}

// ---- MBPeripheralProxyVAHandlerV3 ----

MBPeripheralProxyVAHandlerV3::MBPeripheralProxyVAHandlerV3()
    : MBPeripheralProxyVAProfileHandler("MBPeripheralProxyVAHandlerV3") {}

bool MBPeripheralProxyVAHandlerV3::hasSupportedServiceInServices(const CBServiceList* services) {
    return HasService("MBPeripheralProxyVAHandlerV3", MBPeripheralProxyV3::ServiceUUID(), services);
}

void MBPeripheralProxyVAHandlerV3::matchCharacteristic(CBPeripheral& peripheral,
                                                       const std::shared_ptr<CBCharacteristic>& characteristic) {
    MatchV3Characteristic(link_, flow_, peripheral, characteristic);
}

bool MBPeripheralProxyVAHandlerV3::profileReady() const {
    // Unlike the proxy's check, this also requires flow_.announced().
    return link_.hasBothCharacteristics() && flow_.flowControlCharacteristic() && flow_.announced();
}

void MBPeripheralProxyVAHandlerV3::forgetProfileCharacteristics() {
    link_.forgetCharacteristics();
    flow_.setFlowControlCharacteristic(nullptr);
}

// Records the flow-control characteristic once its notifications are on, as OnV3NotificationState
// does for the proxy.
void MBPeripheralProxyVAHandlerV3::onNotificationOn(const std::shared_ptr<CBCharacteristic>& characteristic) {
    if (characteristic->UUID() == MBPeripheralProxyV3::FlowControlCharacteristicUUID()) {
        flow_.setFlowControlCharacteristic(characteristic);
    }
}

void MBPeripheralProxyVAHandlerV3::onValue(const std::shared_ptr<CBCharacteristic>& characteristic,
                                           const NSError* error) {
    OnV3Value(link_, flow_, characteristic, error);
}

int MBPeripheralProxyVAHandlerV3::doWrite(const std::shared_ptr<CBPeripheral>& peripheral, const uint8_t* buffer,
                                          int offset, int count, int timeoutMs) {
    // writeEntry gives kGoAhead, or else the result to return.
    const int entry = writeEntry(peripheral, buffer, offset, count);
    if (entry != kGoAhead) return entry;
    // The closure holds its own shared_ptr, so the peripheral stays alive while the write polls
    // it.
    return CreditWriter{link_, flow_, *peripheral, [peripheral] { return Connected(peripheral); }}.write(
        buffer, offset, count, timeoutMs);
}

int MBPeripheralProxyVAHandlerV3::doWriteGroupPack(const std::shared_ptr<CBPeripheral>& peripheral,
                                                   const uint8_t* data, int count, int timeoutMs) {
    const int entry = writeEntry(peripheral, data, 0, count);
    if (entry != kGoAhead) return entry;
    return CreditWriter{link_, flow_, *peripheral, [peripheral] { return Connected(peripheral); }}.groupPack(
        data, count, timeoutMs);
}

int MBPeripheralProxyVAHandlerV3::doWritePackWithoutResponse(const std::shared_ptr<CBPeripheral>& peripheral,
                                                             const uint8_t* buffer, int offset, int count,
                                                             int timeoutMs) {
    const int entry = writeEntry(peripheral, buffer, offset, count);
    if (entry != kGoAhead) return entry;
    // piece does not lock, so this path takes the write lock itself.
    const auto writing = link_.lockWrites();
    return CreditWriter{link_, flow_, *peripheral, [peripheral] { return Connected(peripheral); }}.piece(
        buffer + offset, count, timeoutMs);
}
