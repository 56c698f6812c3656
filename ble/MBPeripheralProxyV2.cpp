/*
 * Sends a buffer to a printer as a group of numbered, checksummed packets written without
 * response. Sending is paced by the printer's free-space reports and ends with a received-count
 * report that the printer notifies back. ProtoV2Session holds this per-connection state.
 * handleNotification parses notified bytes into frames, and onFrame routes data bytes to the
 * link's receive buffer and control frames into the counters and the retry set. writeGroupPack
 * announces the group through setupGroupPack, then drains the index and retry sets under the
 * link's write lock. The proxy and the VA handler each own a session and differ only in how the
 * connection is tested.
 */
#include "ble/MBPeripheralProxyV2.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "base/SaturatingAdd.h"
#include "ble/BleTiming.h"
#include "platform/NSDate.h"
#include "platform/NSLog.h"

namespace {

constexpr int kPacketHeader = 4;

// Sleeps one poll interval from the timing table between checks of the setup answer.
void SleepPoll() { std::this_thread::sleep_for(std::chrono::milliseconds(GetBleTiming().pollMs)); }

// Reads a little-endian 16-bit value: the bytes 34 12 give 0x1234.
unsigned Le16(const unsigned char* bytes) { return bytes[0] | (static_cast<unsigned>(bytes[1]) << 8); }

}  // namespace

// ---- ProtoV2Session ----

ProtoV2Session::ProtoV2Session(GattLink& link, std::function<bool(const std::shared_ptr<CBPeripheral>&)> linkUp,
                               bool setupPassesDownLink)
    : link_(link), linkUp_(std::move(linkUp)), setupPassesDownLink_(setupPassesDownLink) {}

void ProtoV2Session::matchCharacteristic(CBPeripheral& peripheral,
                                         const std::shared_ptr<CBCharacteristic>& characteristic) {
    if (characteristic->UUID() == MBPeripheralProxyV2::ReadCharacteristicUUID()) {
        peripheral.setNotifyValue(true, characteristic);
    }
    if (!(characteristic->UUID() == MBPeripheralProxyV2::WriteCharacteristicUUID())) return;
    link_.setWriteCharacteristic(characteristic);
    // Only the without-response length is taken, which matches how this session writes every
    // packet; the length is lowered, never raised.
    if (characteristic->properties() & CBCharacteristicPropertyWriteWithoutResponse) {
        const int m = peripheral.maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse);
        if (maximumWriteValueLength_.load() > m) maximumWriteValueLength_ = m;
        NSLog("maximumWriteValueLength Without Response:%d", maximumWriteValueLength_.load());
    }
}

// A notification with an error is logged and dropped; otherwise the value is copied out before
// parsing.
void ProtoV2Session::onValue(const std::shared_ptr<CBCharacteristic>& characteristic, const NSError* error) {
    if (error) {
        NSLog("Error on UpdateValueForCharacteristic");
        return;
    }
    if (!characteristic) return;
    const std::vector<uint8_t> value = characteristic->value();
    handleNotification(value.data(), value.size());
}

void ProtoV2Session::handleNotification(const uint8_t* bytes, size_t count) {
    // Bytes go to the frame parser one at a time, and each completed frame is handled before the
    // parser is reset. One notification can therefore carry several frames, or only part of one.
    for (size_t k = 0; k < count; ++k) {
        if (!mProtoHandler.HandleReceivedData(bytes[k])) continue;
        onFrame(mProtoHandler.GetReceivedData(), mProtoHandler.GetReceivedLen());
        mProtoHandler.ResetReceived();
    }
}

void ProtoV2Session::onFrame(const unsigned char* f, unsigned length) {
    // Frames shorter than three bytes are dropped. A nonzero first byte marks a data frame, and
    // its bytes from offset 3 go to the receive buffer.
    if (length < 3) return;
    if (f[0] != 0) {
        for (unsigned k = 3; k < length; ++k) link_.rxBuffer().putByte(f[k]);
        return;
    }
    // A control frame is matched by its length and its own length byte, so a 10-byte frame must
    // also say 10 in byte 1.
    const bool short10 = length == 10 && f[1] == 10;
    // Type 0x01: byte 3 chooses between setting the free space (0, capped at kFreeSpaceCap) and
    // adding to it (1, saturating). Any other value of byte 3 changes nothing.
    if (short10 && f[2] == 0x01) {
        const int value = static_cast<int>(Le16(f + 4));
        if (f[3] == 0) nPrinterBufferValidSize_ = std::min(value, kFreeSpaceCap);
        if (f[3] == 1) AddSaturating(nPrinterBufferValidSize_, value);
    } else if (f[2] == 0xFF && (short10 || (length == 12 && f[1] == 12))) {
        const int first = static_cast<int>(Le16(f + 3));
        const int count = length == 12 ? static_cast<int>(Le16(f + 6)) : 1;
        std::lock_guard<std::mutex> lock(mPacketListLock);
        for (int i = first; i < first + count; ++i) mPacketRetryList.insert(i);
    } else if (short10 && f[2] == 0x05) {
        // Type 0x05 carries the received count that ends the send loop in writeGroupPack.
        nPrinterResponedPacketCountReceived_ = static_cast<int>(Le16(f + 3));
    } else if (short10 && f[2] == 0x03) {
        // Type 0x03 answers the setup with the packet count and a one-byte MTU, which
        // setupGroupPack compares with its request.
        nPrinterResponedPacketCountToReceive_ = static_cast<int>(Le16(f + 3));
        nPrinterResponedMTUSize_ = f[5];
    }
}

// Returns a copy taken under the list lock, so callers can read it while sends go on.
std::vector<int> ProtoV2Session::packetRetryList() const {
    std::lock_guard<std::mutex> lock(mPacketListLock);
    return {mPacketRetryList.begin(), mPacketRetryList.end()};
}

int ProtoV2Session::writePackWithoutResponse(const std::shared_ptr<CBPeripheral>& peripheral, const uint8_t* buffer,
                                             int offset, int count, int timeoutMs) {
    if (!peripheral || !linkUp_(peripheral) || !link_.writeCharacteristic()) return -1;
    // A time-out of 0 or less writes without waiting and reports the whole count as sent.
    if (timeoutMs <= 0) {
        link_.write(*peripheral, buffer + offset, count, CBCharacteristicWriteWithoutResponse);
        return count;
    }
    const auto result = link_.writeAndWait(*peripheral, buffer + offset, count, CBCharacteristicWriteWithoutResponse,
                                           timeoutMs, [&] { return linkUp_(peripheral); });
    if (result == GattLink::WaitResult::LinkDown) return -1;
    // After a wait, a negative write response counts as nothing written (0) rather than as a link
    // error.
    return link_.writeResponse() < 0 ? 0 : count;
}

bool ProtoV2Session::setupGroupPack(const std::shared_ptr<CBPeripheral>& peripheral, int mtu, int packetCount) {
    // With setupPassesDownLink_ set, a dropped link reports success here; writeGroupPack then
    // returns -1 at its first link check.
    if (setupPassesDownLink_ && !linkUp_(peripheral)) return true;
    // Bytes 7 on have the shape of a control frame: 00, length 0A, type 02, count, MTU.
    const uint8_t packet[kSetupPacketSize] = {0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A,
                                              0x02, static_cast<uint8_t>(packetCount & 0xFF),
                                              static_cast<uint8_t>((packetCount >> 8) & 0xFF),
                                              static_cast<uint8_t>(mtu & 0xFF), 0x00, 0x00, 0x00, 0x00};
    const BleTiming timing = GetBleTiming();
    // A write failure ends the setup at once. Only an answer that does not match the requested
    // count and MTU leads to another attempt.
    for (int attempt = 0; attempt < kSetupAttempts; ++attempt) {
        if (writePackWithoutResponse(peripheral, packet, 0, kSetupPacketSize, timing.v2SetupWriteWaitMs) !=
            kSetupPacketSize) {
            NSLog("setupGroupPack retry %d writePackWithoutResponse Error", attempt);
            return false;
        }
        const NSDate deadline = DeadlineAfterMs(timing.v2SetupAnswerWaitMs);
        // Waits until both answer fields are nonzero, the link drops or the answer time-out
        // passes.
        while (deadline.isInFuture()) {
            if (!linkUp_(peripheral)) return false;
            if (nPrinterResponedPacketCountToReceive_.load() != 0 && nPrinterResponedMTUSize_.load() != 0) break;
            SleepPoll();
        }
        if (nPrinterResponedPacketCountToReceive_.load() == packetCount && nPrinterResponedMTUSize_.load() == mtu) {
            return true;
        }
    }
    return false;
}

int ProtoV2Session::EffectiveTimeout(int timeoutMs, int count) {
    // Worked in long long so a large count cannot overflow. A time-out of 1000 with count 5000
    // becomes 5000 plus v2GroupMinimumMs, capped at INT_MAX.
    const long long least = static_cast<long long>(count) + GetBleTiming().v2GroupMinimumMs;
    return static_cast<int>(std::min<long long>(std::max<long long>(timeoutMs, least), INT_MAX));
}

int ProtoV2Session::takeNextIndex(int payloadSize, bool& isNew) {
    std::lock_guard<std::mutex> lock(mPacketListLock);
    // Retry requests go first and need no free space. A new index is handed out only when the
    // printer's free space holds a full payload; otherwise -1 tells the caller to wait.
    if (!mPacketRetryList.empty()) {
        isNew = false;
        return mPacketRetryList.extract(mPacketRetryList.begin()).value();
    }
    if (mPacketIndexList.empty() || nPrinterBufferValidSize_.load() < payloadSize) return -1;
    isNew = true;
    return mPacketIndexList.extract(mPacketIndexList.begin()).value();
}

void ProtoV2Session::sendPacket(CBPeripheral& peripheral, const uint8_t* data, int count, int index,
                                int payloadSize) {
    // Each packet has a 4-byte header followed by up to payloadSize data bytes. Byte 0 holds the
    // total length, byte 1 the XOR of all other bytes, and bytes 2 and 3 the index in
    // little-endian order. With payloadSize 176 and count 500, index 2 starts at offset 352 and
    // carries 148 bytes, so byte 0 is 152.
    const int offset = index * payloadSize;
    const int n = std::min(payloadSize, count - offset);
    uint8_t packet[512];
    packet[0] = static_cast<uint8_t>(kPacketHeader + n);
    packet[2] = static_cast<uint8_t>(index & 0xFF);
    packet[3] = static_cast<uint8_t>((index >> 8) & 0xFF);
    std::memcpy(packet + kPacketHeader, data + offset, static_cast<size_t>(n));
    uint8_t check = packet[0] ^ packet[2] ^ packet[3];
    for (int k = 0; k < n; ++k) check ^= packet[kPacketHeader + k];
    packet[1] = check;
    link_.write(peripheral, packet, kPacketHeader + n, CBCharacteristicWriteWithoutResponse);
}

int ProtoV2Session::writeGroupPack(const std::shared_ptr<CBPeripheral>& peripheral, const uint8_t* data, int count,
                                   int timeoutMs) {
    // The answer fields and lists belong to the connection: a second group waits (setup
    // included), or its answers would end this one.
    const auto writing = link_.lockWrites();
    // The answer fields are cleared before setup, so the wait in setupGroupPack sees only this
    // group's answer.
    nPrinterResponedPacketCountToReceive_ = 0;
    nPrinterResponedMTUSize_ = 0;
    nPrinterResponedPacketCountReceived_ = 0;
    // The MTU is the session's lowered value length, and one packet must fit the 512-byte buffer
    // in sendPacket.
    const int mtu = maximumWriteValueLength_.load();
    const int payloadSize = mtu - kPacketHeader;
    // A packet size without room for payload cannot carry the group.
    if (payloadSize < 1 || mtu > 512) return -1;
    // Ceiling division in long long: 500 bytes with a payload of 176 make 3 packets.
    const int packets = static_cast<int>((static_cast<long long>(count) + payloadSize - 1) / payloadSize);
    // A failed setup returns 0, while a dropped link in the send loop returns -1.
    if (!setupGroupPack(peripheral, mtu, packets)) {
        NSLog("writeGroupPack setupGroupPack Error");
        return 0;
    }
    // A received count notified before the setup answer belongs to an earlier group.
    nPrinterResponedPacketCountReceived_ = 0;
    {
        // Every index of the group starts out pending, and retry requests left from earlier are
        // dropped.
        std::lock_guard<std::mutex> lock(mPacketListLock);
        mPacketIndexList.clear();
        for (int i = 0; i < packets; ++i) mPacketIndexList.insert(mPacketIndexList.end(), i);
        mPacketRetryList.clear();
    }
    {
        // Send counts restart at zero for each index of this group.
        std::lock_guard<std::mutex> lock(sendTimesMutex_);
        mPacketSendTimesList.assign(static_cast<size_t>(packets), 0);
    }
    const NSDate deadline = DeadlineAfterMs(timeoutMs);
    while (deadline.isInFuture()) {
        if (!linkUp_(peripheral)) return -1;
        // Any nonzero received count stops the sending; success below still needs that count to
        // equal the packet count.
        if (nPrinterResponedPacketCountReceived_.load() != 0) break;
        bool isNew = false;
        const int index = takeNextIndex(payloadSize, isNew);
        // Nothing can be sent yet, so the loop sleeps 1 µs at a time until free space or a retry
        // request arrives.
        if (index < 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(1));
            continue;
        }
        if (index >= packets) continue;  // a retry request outside this group
        // Taken off before the write, so that a report the packet provokes is not undone.
        if (isNew) nPrinterBufferValidSize_ -= std::min(payloadSize, count - index * payloadSize);
        sendPacket(*peripheral, data, count, index, payloadSize);
        std::lock_guard<std::mutex> lock(sendTimesMutex_);
        // Counts the sends of each index, so a packet that was sent again reads 2 or more.
        if (static_cast<size_t>(index) < mPacketSendTimesList.size()) ++mPacketSendTimesList[index];
    }
    // A time-out, or a received count that differs from the packet count, returns 0.
    return nPrinterResponedPacketCountReceived_.load() == packets ? count : 0;
}

void ProtoV2Session::ClearPacketSendTimesList() {
    std::lock_guard<std::mutex> lock(sendTimesMutex_);
    mPacketSendTimesList.clear();
}

int ProtoV2Session::GetPacketSendTimesListLength() const {
    std::lock_guard<std::mutex> lock(sendTimesMutex_);
    return static_cast<int>(mPacketSendTimesList.size());
}

// Copies at most count send counts and returns how many were copied; a null or empty target gets
// 0.
int ProtoV2Session::GetPacketSendTimesListValue(int* values, int count) const {
    if (!values || count <= 0) return 0;
    std::lock_guard<std::mutex> lock(sendTimesMutex_);
    const int n = std::min(count, static_cast<int>(mPacketSendTimesList.size()));
    std::copy_n(mPacketSendTimesList.begin(), n, values);
    return n;
}

// ---- MBPeripheralProxyV2 ----

// The profile UUIDs are never destroyed: queue threads compare against them until the process
// ends, after the static destructors of exit() have run.
const CBUUID& MBPeripheralProxyV2::ServiceUUID() {
    static const auto* uuid = new CBUUID("18F0");
    return *uuid;
}

const CBUUID& MBPeripheralProxyV2::ReadCharacteristicUUID() {
    static const auto* uuid = new CBUUID("2AF0");
    return *uuid;
}

const CBUUID& MBPeripheralProxyV2::WriteCharacteristicUUID() {
    static const auto* uuid = new CBUUID("2AF1");
    return *uuid;
}

// The session's link test ignores its argument and reads the proxy's own connected flag.
MBPeripheralProxyV2::MBPeripheralProxyV2(std::shared_ptr<CBCentralManager> central,
                                         std::shared_ptr<CBPeripheral> peripheral)
    : MBPeripheralProfileProxy(std::move(central), std::move(peripheral)),
      session_(link_, [this](const std::shared_ptr<CBPeripheral>&) { return isConnected_.load(); }) {}

// Resets the frame parser after the base close, so a partial frame is not joined to bytes from a
// later connection.
void MBPeripheralProxyV2::Close() {
    MBPeripheralProfileProxy::Close();
    session_.resetReceived();
}

bool MBPeripheralProxyV2::writable() const {
    return myPeripheral() && link_.writeCharacteristic() && isConnected_.load() && peripheralConnected();
}

// Here an empty write returns 0 only after the link checks have passed.
int MBPeripheralProxyV2::writePackWithoutResponse(const uint8_t* buffer, int offset, int count, int timeoutMs) {
    if (!writable() || !buffer || count < 0 || offset < 0) return -1;
    if (count == 0) return 0;
    return session_.writePackWithoutResponse(myPeripheral(), buffer, offset, count, timeoutMs);
}

// Calls straight through; the session does its own link test.
bool MBPeripheralProxyV2::setupGroupPack(int mtu, int packetCount) {
    return session_.setupGroupPack(myPeripheral(), mtu, packetCount);
}

// Sends the data with the caller's time-out as given, without the floor that Write applies.
int MBPeripheralProxyV2::writeGroupPack(const uint8_t* data, int count, int timeoutMs) {
    if (!writable() || !data || count < 0) return -1;
    if (count == 0) return 0;
    return session_.writeGroupPack(myPeripheral(), data, count, timeoutMs);
}

int MBPeripheralProxyV2::Write(const uint8_t* buffer, int offset, int count, int timeoutMs) {
    if (!writable() || !buffer || count < 0 || offset < 0) return -1;
    if (count == 0) return 0;
    // The offset is applied here, because the session sends from the start of the pointer it gets.
    return session_.writeGroupPack(myPeripheral(), buffer + offset, count,
                                   ProtoV2Session::EffectiveTimeout(timeoutMs, count));
}

void MBPeripheralProxyV2::matchCharacteristic(CBPeripheral& peripheral,
                                              const std::shared_ptr<CBCharacteristic>& characteristic) {
    session_.matchCharacteristic(peripheral, characteristic);
}

void MBPeripheralProxyV2::didUpdateValueForCharacteristic(CBPeripheral&,
                                                          const std::shared_ptr<CBCharacteristic>& characteristic,
                                                          const NSError* error) {
    session_.onValue(characteristic, error);
}

// ---- MBPeripheralProxyVAHandlerV2 ----

MBPeripheralProxyVAHandlerV2::MBPeripheralProxyVAHandlerV2()
    : MBPeripheralProxyVAProfileHandler("MBPeripheralProxyVAHandlerV2"), session_(link_, Connected, true) {}

bool MBPeripheralProxyVAHandlerV2::hasSupportedServiceInServices(const CBServiceList* services) {
    return HasService("MBPeripheralProxyVAHandlerV2", MBPeripheralProxyV2::ServiceUUID(), services);
}

int MBPeripheralProxyVAHandlerV2::doWrite(const std::shared_ptr<CBPeripheral>& peripheral, const uint8_t* buffer,
                                          int offset, int count, int timeoutMs) {
    const int entry = writeEntry(peripheral, buffer, offset, count);
    if (entry != kGoAhead) return entry;
    // The time-out gets the same floor as in the proxy's Write.
    return session_.writeGroupPack(peripheral, buffer + offset, count,
                                   ProtoV2Session::EffectiveTimeout(timeoutMs, count));
}

int MBPeripheralProxyVAHandlerV2::doWritePackWithoutResponse(const std::shared_ptr<CBPeripheral>& peripheral,
                                                             const uint8_t* buffer, int offset, int count,
                                                             int timeoutMs) {
    const int entry = writeEntry(peripheral, buffer, offset, count);
    if (entry != kGoAhead) return entry;
    // The offset is passed on, because the session's single-packet write applies it itself.
    return session_.writePackWithoutResponse(peripheral, buffer, offset, count, timeoutMs);
}

bool MBPeripheralProxyVAHandlerV2::doSetupGroupPack(const std::shared_ptr<CBPeripheral>& peripheral, int mtu,
                                                    int packetCount) {
    return session_.setupGroupPack(peripheral, mtu, packetCount);
}

int MBPeripheralProxyVAHandlerV2::doWriteGroupPack(const std::shared_ptr<CBPeripheral>& peripheral,
                                                   const uint8_t* data, int count, int timeoutMs) {
    const int entry = writeEntry(peripheral, data, 0, count);
    if (entry != kGoAhead) return entry;
    return session_.writeGroupPack(peripheral, data, count, timeoutMs);
}
