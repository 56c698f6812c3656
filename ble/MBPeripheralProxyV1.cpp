/*
 * Writes a buffer to a printer over one GATT characteristic by cutting it into pieces and writing
 * each piece with or without response, retrying a piece while the link reports failures.
 * WritePackages reads the shared ProtoV1WriteSettings afresh for every piece, so a SetWriteMode
 * call during a write takes effect at the next piece. It calls WritePiece for each piece while
 * holding the link's write lock. MatchV1Characteristic turns on notifications and lowers the
 * per-type value lengths in the settings to what the peripheral reports, which bounds the piece
 * size. The proxy and the VA handler share these helpers and differ only in how they test
 * readiness and the connection.
 */
#include "ble/MBPeripheralProxyV1.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ble/BleTiming.h"
#include "platform/NSDate.h"
#include "platform/NSLog.h"

namespace {

// One piece, tried up to retries + 1 times while the printer answers with errors. ready()
// is the check at the start of each try; linkUp() the link test during the wait.
int WritePiece(GattLink& link, CBPeripheral& peripheral, const uint8_t* buffer, int offset, int count, int timeoutMs,
               int retries, int type, const std::function<bool()>& ready, const std::function<bool()>& linkUp) {
    // A negative retry count still gives one try; with retries 2 the loop makes three tries.
    retries = std::max(retries, 0);
    for (int tries = 0; tries <= retries; ++tries) {
        // ready() is checked before every try, so a link that dropped between tries ends the piece
        // with -1 instead of writing into it.
        if (!ready()) return -1;
        const auto result = link.writeAndWait(peripheral, buffer + offset, count, type, timeoutMs, linkUp);
        if (result == GattLink::WaitResult::LinkDown) return -1;
        const int response = link.writeResponse();
        // With response, only a confirmed answer counts as written, and no answer at all ends the
        // piece at once. A failure answer falls through to the next try.
        if (type == CBCharacteristicWriteWithResponse) {
            if (response == GattLink::kNoResponse) return -1;  // no answer at all: no retry
            if (response == GattLink::kConfirmed) return count;
        } else if (response != GattLink::kFailed) {
            return count;  // silence is the normal answer to a write without response
        }
    }
    // All tries are used up: this gives -1 for a write with response and 0 without, and
    // WritePackages counts the 0 as an empty round.
    return type == CBCharacteristicWriteWithResponse ? -1 : 0;
}

// Cuts the bytes into pieces by the settings and writes them one after another.
int WritePackages(GattLink& link, CBPeripheral& peripheral, ProtoV1WriteSettings& s, const uint8_t* buffer,
                  int offset, int count, const std::function<bool()>& ready, const std::function<bool()>& linkUp) {
    // The write lock is held for the whole buffer, so the pieces of two callers never interleave
    // on the characteristic.
    const auto writing = link.lockWrites();
    int written = 0;
    int emptyRounds = 0;
    while (written < count) {
        if (!linkUp()) return -1;
        // The settings are atomics loaded afresh each round, and a method other than 0 or 1 ends
        // the write with -1.
        const int method = s.currentWritePacketMethod.load();
        if (method != 0 && method != 1) return -1;
        const bool withResponse = method == 0;
        // Example: 500 bytes with packet size 180 and value length 182 go out as pieces of 180,
        // 180 and 140. The last piece is bounded by the bytes left.
        const int valueLength = withResponse ? s.maximumWriteValueLengthWithResponse.load()
                                             : s.maximumWriteValueLengthWithoutResponse.load();
        // A piece of at least one byte, so that a zero setting cannot stall the write.
        const int length = std::max(1, std::min({count - written, s.maximumWritePacketSize.load(), valueLength}));
        // The piece time-out is the larger of the packet time-out and the time-out for the chosen
        // write type.
        const int timeout = std::max(s.minimumWritePacketTimeout.load(),
                                     withResponse ? s.minimumWriteValueTimeoutWithResponse.load()
                                                  : s.minimumWriteValueTimeoutWithoutResponse.load());
        const int type = withResponse ? CBCharacteristicWriteWithResponse : CBCharacteristicWriteWithoutResponse;
        const int r = WritePiece(link, peripheral, buffer, offset + written, length, timeout,
                                 s.maximumWritePacketRetry.load(), type, ready, linkUp);
        // A short or failed piece is only logged here, under the with- or without-response name;
        // the result is handled below.
        if (r != length) {
            NSLog(withResponse ? "writePackageWithResponse currentWrited:%d" : "writePackageWithoutResponse currentWrited:%d",
                  r);
        }
        if (r < 0) return -1;
        // A piece that kept failing (0) gets one more round before the write gives up.
        emptyRounds = r == 0 ? emptyRounds + 1 : 0;
        // Two zero results in a row end the write with -1. Because written is unchanged after a
        // zero, the second round retries the same offset.
        if (emptyRounds > 1) return -1;
        written += r;
    }
    // On success written equals count, since each successful piece adds exactly its length.
    return written;
}

// Called for each discovered characteristic. WriteCharacteristicUUID returns the read UUID, so a
// single characteristic gets both the notifications and the write role.
void MatchV1Characteristic(GattLink& link, ProtoV1WriteSettings& s, CBPeripheral& peripheral,
                           const std::shared_ptr<CBCharacteristic>& characteristic) {
    if (characteristic->UUID() == MBPeripheralProxyV1::ReadCharacteristicUUID()) {
        peripheral.setNotifyValue(true, characteristic);
    }
    if (!(characteristic->UUID() == MBPeripheralProxyV1::WriteCharacteristicUUID())) return;
    link.setWriteCharacteristic(characteristic);
    // Each value length is only lowered to the peripheral's figure for that write type, never
    // raised here, so a smaller configured limit is kept.
    if (characteristic->properties() & CBCharacteristicPropertyWrite) {
        const int m = peripheral.maximumWriteValueLengthForType(CBCharacteristicWriteWithResponse);
        if (m < s.maximumWriteValueLengthWithResponse.load()) s.maximumWriteValueLengthWithResponse = m;
        NSLog("maximumWriteValueLengthWithResponse: %d", s.maximumWriteValueLengthWithResponse.load());
    }
    if (characteristic->properties() & CBCharacteristicPropertyWriteWithoutResponse) {
        const int m = peripheral.maximumWriteValueLengthForType(CBCharacteristicWriteWithoutResponse);
        if (m < s.maximumWriteValueLengthWithoutResponse.load()) s.maximumWriteValueLengthWithoutResponse = m;
        NSLog("maximumWriteValueLengthWithoutResponse: %d", s.maximumWriteValueLengthWithoutResponse.load());
    }
}

}  // namespace

// The three time-out floors are copied from GetBleTiming at construction, so a later change to
// that timing does not reach an existing settings object.
ProtoV1WriteSettings::ProtoV1WriteSettings(int method) : currentWritePacketMethod(method) {
    const BleTiming timing = GetBleTiming();
    minimumWriteValueTimeoutWithResponse = timing.v1WriteTimeoutWithResponseMs;
    minimumWriteValueTimeoutWithoutResponse = timing.v1WriteTimeoutWithoutResponseMs;
    minimumWritePacketTimeout = timing.v1PacketTimeoutMs;
}

// ---- MBPeripheralProxyV1 ----

// The profile UUIDs are never destroyed: queue threads compare against them until the process
// ends, after the static destructors of exit() have run.
const CBUUID& MBPeripheralProxyV1::ServiceUUID() {
    static const auto* uuid = new CBUUID("E7810A71-73AE-499D-8C15-FAA9AEF0C3F2");
    return *uuid;
}

const CBUUID& MBPeripheralProxyV1::ReadCharacteristicUUID() {
    static const auto* uuid = new CBUUID("BEF8D6C9-9C21-4C9E-B632-BD58C1009F9F");
    return *uuid;
}

// The V1 profile reads and writes through the same characteristic.
const CBUUID& MBPeripheralProxyV1::WriteCharacteristicUUID() { return ReadCharacteristicUUID(); }

MBPeripheralProxyV1::MBPeripheralProxyV1(std::shared_ptr<CBCentralManager> central,
                                         std::shared_ptr<CBPeripheral> peripheral)
    : MBPeripheralProfileProxy(std::move(central), std::move(peripheral)) {}

// Any mode other than 1 selects writes with response. The other values are stored as given: a
// packet size of 0 still yields one-byte pieces, and a negative retry count still gives one try.
void MBPeripheralProxyV1::SetWriteMode(int mode, int packetSize, int packetTimeoutMs, int packetMaxRetry) {
    settings_.currentWritePacketMethod = mode == 1 ? 1 : 0;
    settings_.maximumWritePacketSize = packetSize;
    settings_.minimumWritePacketTimeout = packetTimeoutMs;
    settings_.maximumWritePacketRetry = packetMaxRetry;
}

// The time-out argument is ignored, because each piece takes its time-out from the settings.
int MBPeripheralProxyV1::Write(const uint8_t* buffer, int offset, int count, int) {
    return writePackages(buffer, offset, count);
}

// Checked before every try: both objects are present, the peripheral is connected, a write
// characteristic is known and the proxy's own connected flag is set.
bool MBPeripheralProxyV1::pieceReady() {
    return hasCentralAndPeripheral() && peripheralConnected() && link_.writeCharacteristic() &&
           isConnected_.load();
}

int MBPeripheralProxyV1::writePackages(const uint8_t* buffer, int offset, int count) {
    // An empty write succeeds with 0 before any argument or link check.
    if (count <= 0) return 0;
    if (!buffer || offset < 0 || !myPeripheral()) return -1;
    return WritePackages(link_, *myPeripheral(), settings_, buffer, offset, count, [this] { return pieceReady(); },
                         [this] { return isConnected_.load(); });
}

int MBPeripheralProxyV1::writePiece(const uint8_t* buffer, int offset, int count, int timeoutMs, int maxRetry,
                                    int type) {
    // WritePiece does not lock, so this single-piece path takes the write lock itself, as
    // WritePackages does.
    if (!hasCentralAndPeripheral() || !buffer || offset < 0 || count < 0) return -1;
    const auto writing = link_.lockWrites();
    return WritePiece(link_, *myPeripheral(), buffer, offset, count, timeoutMs, maxRetry, type,
                      [this] { return pieceReady(); }, [this] { return isConnected_.load(); });
}

int MBPeripheralProxyV1::writePackageWithResponse(const uint8_t* buffer, int offset, int count, int timeoutMs,
                                                  int maxRetry) {
    return writePiece(buffer, offset, count, timeoutMs, maxRetry, CBCharacteristicWriteWithResponse);
}

int MBPeripheralProxyV1::writePackageWithoutResponse(const uint8_t* buffer, int offset, int count, int timeoutMs,
                                                     int maxRetry) {
    return writePiece(buffer, offset, count, timeoutMs, maxRetry, CBCharacteristicWriteWithoutResponse);
}

void MBPeripheralProxyV1::matchCharacteristic(CBPeripheral& peripheral,
                                              const std::shared_ptr<CBCharacteristic>& characteristic) {
    MatchV1Characteristic(link_, settings_, peripheral, characteristic);
}

// ---- MBPeripheralProxyVAHandlerV1 ----

MBPeripheralProxyVAHandlerV1::MBPeripheralProxyVAHandlerV1()
    : MBPeripheralProxyVAProfileHandler("MBPeripheralProxyVAHandlerV1") {}

bool MBPeripheralProxyVAHandlerV1::hasSupportedServiceInServices(const CBServiceList* services) {
    return HasService("MBPeripheralProxyVAHandlerV1", MBPeripheralProxyV1::ServiceUUID(), services);
}

void MBPeripheralProxyVAHandlerV1::matchCharacteristic(CBPeripheral& peripheral,
                                                       const std::shared_ptr<CBCharacteristic>& characteristic) {
    MatchV1Characteristic(link_, settings_, peripheral, characteristic);
}

// As in the proxy, the time-out argument is ignored.
int MBPeripheralProxyVAHandlerV1::doWrite(const std::shared_ptr<CBPeripheral>& peripheral, const uint8_t* buffer,
                                          int offset, int count, int) {
    return doWritePackages(peripheral, buffer, offset, count);
}

int MBPeripheralProxyVAHandlerV1::doWritePackages(const std::shared_ptr<CBPeripheral>& peripheral,
                                                  const uint8_t* buffer, int offset, int count) {
    // writeEntry returns kGoAhead when the write may go on; otherwise it returns the result to
    // hand back.
    const int entry = writeEntry(peripheral, buffer, offset, count);
    if (entry != kGoAhead) return entry;
    return WritePackages(link_, *peripheral, settings_, buffer, offset, count, pieceReady(peripheral),
                         linkUp(peripheral));
}

int MBPeripheralProxyVAHandlerV1::doWritePiece(const std::shared_ptr<CBPeripheral>& peripheral,
                                               const uint8_t* buffer, int offset, int count, int timeoutMs,
                                               int maxRetry, int type) {
    const int entry = writeEntry(peripheral, buffer, offset, count);
    if (entry != kGoAhead) return entry;
    const auto writing = link_.lockWrites();
    return WritePiece(link_, *peripheral, buffer, offset, count, timeoutMs, maxRetry, type, pieceReady(peripheral),
                      linkUp(peripheral));
}

int MBPeripheralProxyVAHandlerV1::doWritePackageWithResponse(const std::shared_ptr<CBPeripheral>& peripheral,
                                                             const uint8_t* buffer, int offset, int count,
                                                             int timeoutMs, int maxRetry) {
    return doWritePiece(peripheral, buffer, offset, count, timeoutMs, maxRetry, CBCharacteristicWriteWithResponse);
}

int MBPeripheralProxyVAHandlerV1::doWritePackageWithoutResponse(const std::shared_ptr<CBPeripheral>& peripheral,
                                                                const uint8_t* buffer, int offset, int count,
                                                                int timeoutMs, int maxRetry) {
    return doWritePiece(peripheral, buffer, offset, count, timeoutMs, maxRetry, CBCharacteristicWriteWithoutResponse);
}

// The closure keeps its own shared_ptr, so the peripheral stays alive while a write polls it.
std::function<bool()> MBPeripheralProxyVAHandlerV1::linkUp(const std::shared_ptr<CBPeripheral>& peripheral) {
    return [peripheral] { return Connected(peripheral); };
}

std::function<bool()> MBPeripheralProxyVAHandlerV1::pieceReady(const std::shared_ptr<CBPeripheral>& peripheral) {
    // Unlike the proxy's check, this needs only the peripheral's connection and a write
    // characteristic, with no separate connected flag.
    return [this, peripheral] { return Connected(peripheral) && link_.writeCharacteristic(); };
}
