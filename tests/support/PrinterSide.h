#pragma once
// The printer's side of a GATT link as the scripted printer programs (ProtoV2Printer,
// CreditPrinter) use it, so that they run on the simulated radio and over BlueZoo alike:
// SimulatedPrinterSide wraps a SimulatedPrinter, BluezPrinter is one. Handlers, writes and
// notifications mean what SimulatedPrinter says they mean; characteristics are named by the
// UUID text given to addService.
#include <memory>
#include <string>
#include <vector>

#include "platform/SimulatedRadio.h"

namespace qvtest {

class PrinterSide {
public:
    using WriteAnswer = SimulatedPrinter::WriteAnswer;
    using WriteHandler = SimulatedPrinter::WriteHandler;
    using SubscribeHandler = SimulatedPrinter::SubscribeHandler;

    virtual ~PrinterSide() = default;

    virtual void addService(const std::string& uuid, std::vector<SimulatedCharacteristic> characteristics) = 0;
    virtual void setMaximumWriteLength(int type, int length) = 0;
    virtual void setWriteHandler(WriteHandler handler) = 0;
    virtual void setSubscribeHandler(SubscribeHandler handler) = 0;
    virtual std::vector<SimulatedWrite> writes() const = 0;
    virtual bool notify(const std::string& characteristic, const std::vector<uint8_t>& value) = 0;
};

class SimulatedPrinterSide final : public PrinterSide {
public:
    explicit SimulatedPrinterSide(std::shared_ptr<SimulatedPrinter> printer) : printer_(std::move(printer)) {}

    void addService(const std::string& uuid, std::vector<SimulatedCharacteristic> characteristics) override {
        printer_->addService(uuid, std::move(characteristics));
    }
    void setMaximumWriteLength(int type, int length) override { printer_->setMaximumWriteLength(type, length); }
    void setWriteHandler(WriteHandler handler) override { printer_->setWriteHandler(std::move(handler)); }
    void setSubscribeHandler(SubscribeHandler handler) override { printer_->setSubscribeHandler(std::move(handler)); }
    std::vector<SimulatedWrite> writes() const override { return printer_->writes(); }
    bool notify(const std::string& characteristic, const std::vector<uint8_t>& value) override {
        return printer_->notify(characteristic, value);
    }

private:
    std::shared_ptr<SimulatedPrinter> printer_;
};

}  // namespace qvtest
