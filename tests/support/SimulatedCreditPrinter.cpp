/*
 * Plays the printer's side of the credit profile for tests. Attach hooks subscription and writes
 * on the side. Subscribing to FF03 sends the MTU and the first credits. Each FF02 piece spends a
 * credit from ledger_ and may earn grants back. Pieces are counted under mutex_ so WaitForPieces
 * can block on them.
 */
#include "support/SimulatedCreditPrinter.h"

#include <chrono>

namespace qvtest {

CreditPrinter::CreditPrinter(std::shared_ptr<SimulatedPrinter> printer)
    : simulatedSide_(std::make_unique<SimulatedPrinterSide>(std::move(printer))), side_(*simulatedSide_) {
    Attach();
}

CreditPrinter::CreditPrinter(PrinterSide& side) : side_(side) { Attach(); }

void CreditPrinter::Attach() {
    side_.addService("FF00", {{"FF01", CBCharacteristicPropertyNotify},
                              {"FF02", CBCharacteristicPropertyWriteWithoutResponse},
                              {"FF03", CBCharacteristicPropertyNotify}});
    side_.setMaximumWriteLength(CBCharacteristicWriteWithoutResponse, 185);
    side_.setSubscribeHandler([this](const std::string& characteristic) {
        if (characteristic != "FF03") return;
        if (mtu > 0) side_.notify("FF03", {0x02, static_cast<uint8_t>(mtu.load()), 0x00});
        if (initialCredits > 0) Grant(initialCredits);
    });
    side_.setWriteHandler([this](const SimulatedWrite& w) { return OnPiece(w); });
}

CreditPrinter::~CreditPrinter() {
    // Cleared first so the side cannot call back into a destroyed object.
    side_.setSubscribeHandler(nullptr);
    side_.setWriteHandler(nullptr);
}

void CreditPrinter::Grant(int n) {
    ledger_ += n;
    side_.notify("FF03", {0x01, static_cast<uint8_t>(n)});
}

bool CreditPrinter::WaitForPieces(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return pieces_ >= count; });
}

std::vector<uint8_t> CreditPrinter::Received() const {
    std::vector<uint8_t> joined;
    for (const auto& w : side_.writes()) {
        if (w.characteristic == "FF02") joined.insert(joined.end(), w.bytes.begin(), w.bytes.end());
    }
    return joined;
}

SimulatedPrinter::WriteAnswer CreditPrinter::OnPiece(const SimulatedWrite& w) {
    if (w.characteristic == "FF02") {
        // The ledger may go negative, and overdrawn stays set once it does: with initialCredits 1
        // and holdGrants true, the second piece overdraws.
        if (--ledger_ < 0) overdrawn = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++pieces_;
        }
        arrived_.notify_all();
        if (!holdGrants && grantPerPiece > 0) Grant(grantPerPiece);
    }
    // Every write, on any characteristic, gets the scripted answer.
    return answer.load();
}

}  // namespace qvtest
