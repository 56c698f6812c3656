#pragma once
// A printer on BlueZoo: a printer-side program on its own D-Bus connection and thread, living
// on a BlueZoo adapter of its own (hci<id>, added and powered at Start), that registers a GATT
// application and an LE advertisement through the calls a printer-side program uses on BlueZ.
// Its test interface follows SimulatedPrinter's.
//
//   qvtest::BluezPrinter printer(zoo, 1, "AA:BB:CC:00:00:01", "P58", qvtest::PrinterAdvert({1, 2, 3, 4, 5, 6}));
//   printer.addService(kService, {{kCharacteristic, CBCharacteristicPropertyWrite | CBCharacteristicPropertyNotify}});
//   ASSERT_TRUE(printer.Start()) << printer.Error();
//   ... a central finds printer.DevicePath() on hci0, connects, subscribes ...
//   EXPECT_TRUE(printer.notify(kCharacteristic, {1, 2}));
//
// Manufacturer data is given as a central sees it: the first two bytes are the company id,
// little-endian (the a{qv} key), the rest its value.
//
// Writes: the handler's answer Confirm replies, Error replies org.bluez.Error.NotPermitted,
// None sends nothing for a request (its caller waits) and a plain return for a command (BlueZ
// sends commands with no reply expected, so sd-bus drops it there; BlueZoo waits for it).
// A write the characteristic's flags do not allow is refused with NotPermitted, unrecorded.
// Without "type" in the options a write is a request when the flags allow one, as BlueZ picks.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Bluezoo.h"
#include "support/PrinterSide.h"
#include "support/SdBusHandles.h"

namespace qvtest {

class BluezPrinter final : public PrinterSide {
public:
    BluezPrinter(const Bluezoo& zoo, int adapterId, std::string address, std::optional<std::string> name,
                 std::vector<uint8_t> manufacturerData);
    ~BluezPrinter() override;
    BluezPrinter(const BluezPrinter&) = delete;
    BluezPrinter& operator=(const BluezPrinter&) = delete;

    // Before Start.
    void addService(const std::string& uuid, std::vector<SimulatedCharacteristic> characteristics) override;
    // The MTU this characteristic reports (its MTU property); none by default, which BlueZoo
    // takes as 512.
    void setMtu(const std::string& characteristic, int mtu);
    // Without response: the MTU (length + 3) of every characteristic without one of its own.
    // With response: nothing, as BlueZ writes long values in pieces.
    void setMaximumWriteLength(int type, int length) override;

    // At any time. Handlers run on the printer's thread without any lock held, and may notify.
    // Once a setter returns (on another thread), the handler it replaced has stopped running.
    void setWriteHandler(WriteHandler handler) override;
    // Called after StartNotify was answered, so what it sends follows the answer.
    void setSubscribeHandler(SubscribeHandler handler) override;

    // Adds and powers the adapter, registers the application, then the advertisement.
    bool Start();
    // Closes the connection: BlueZoo drops the application and the advertisement.
    void Stop();
    const std::string& Error() const { return error_; }

    const std::string& Address() const { return address_; }
    std::string AdapterPath() const { return BluezooAdapterPath(adapterId_); }
    // Where an adapter of a central (hci0 by default) lists this printer.
    std::string DevicePath(const std::string& centralAdapter = Bluezoo::kHostAdapter) const;

    std::vector<SimulatedWrite> writes() const override;
    void clearWrites();
    // Waits until the writes so far satisfy the condition, which runs under the printer's lock.
    bool waitWrites(const std::function<bool(const std::vector<SimulatedWrite>&)>& done,
                    std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
    bool isNotifying(const std::string& characteristic) const;
    bool waitNotifying(const std::string& characteristic, bool on,
                       std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
    // Sends the value as a notification (a Value change) in call order; true when a central
    // has notification on.
    bool notify(const std::string& characteristic, const std::vector<uint8_t>& value) override;

    struct Characteristic;
    struct Service;

private:
    bool Connect();
    bool Export();
    bool ExportAdvertisement();
    bool Register(const std::string& interface, const std::string& method, const std::string& path);
    bool Pump(const bool& done, std::chrono::steady_clock::time_point deadline);
    void WaitBus(bool withBus, int timeoutMs);
    void Run();
    bool RunPosted();
    void Wake();
    Characteristic* Find(const std::string& uuid) const;
    int TakeWrite(sd_bus_message* call, Characteristic& c, std::vector<uint8_t> bytes, int type);
    int TakeStartNotify(sd_bus_message* call, Characteristic& c);
    int TakeStopNotify(sd_bus_message* call, Characteristic& c);
    void EndHandler();
    void WaitForHandlers(std::unique_lock<std::mutex>& lock);
    void EmitValue(Characteristic& c, const std::vector<uint8_t>& value);
    void EmitNotifying(Characteristic& c);

    static int OnWrite(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int OnRead(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int OnStartNotify(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int OnStopNotify(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int OnPlainReturn(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int OnRegistered(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int GetCharacteristic(sd_bus* bus, const char* path, const char* interface, const char* property,
                                 sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int GetService(sd_bus* bus, const char* path, const char* interface, const char* property,
                          sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int GetAdvertisement(sd_bus* bus, const char* path, const char* interface, const char* property,
                                sd_bus_message* reply, void* userdata, sd_bus_error* error);

    const std::string busAddress_;
    const std::chrono::milliseconds startDeadline_;
    const int adapterId_;
    const std::string address_;
    const std::optional<std::string> name_;
    const std::vector<uint8_t> manufacturerData_;
    const std::string root_;

    // Set up before Start and fixed from then on; the bus belongs to the printer's thread
    // while it runs.
    std::vector<std::unique_ptr<Service>> services_;
    std::vector<std::vector<sd_bus_vtable>> vtables_;
    BusPtr bus_;
    std::vector<SlotPtr> slots_;
    int wake_ = -1;
    std::thread thread_;
    std::string error_;
    // Start's pending registration: its reply and outcome.
    bool registered_ = false;
    std::string registerError_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    WriteHandler writeHandler_;
    SubscribeHandler subscribeHandler_;
    int handlersRunning_ = 0;
    std::thread::id loopThread_;
    std::vector<SimulatedWrite> writes_;
    std::deque<std::function<void()>> posted_;
    bool running_ = false;
    bool stopping_ = false;
    int defaultMtu_ = 0;
};

}  // namespace qvtest
