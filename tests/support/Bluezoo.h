#pragma once
// BlueZoo, the mock of BlueZ's D-Bus API, serving org.bluez on a PrivateBus: the pinned
// bluezoo of the build tree's bluezoo-venv (scripts/bluezoo-venv.sh), started through
// tests/support/bluezoo_launcher.py, which mends where it differs from BlueZ. It starts
// with the host adapter hci0, powered; printers (BluezPrinter) add adapters of their own.
//
//   qvtest::PrivateBus bus;
//   if (!bus.Ok()) GTEST_SKIP() << bus.SkipReason();
//   qvtest::Bluezoo zoo(bus);
//   if (zoo.Missing()) GTEST_SKIP() << zoo.SkipReason();
//   ASSERT_TRUE(zoo.Ok()) << zoo.Failure();
//
// Its log is a file in the bus's directory, printed when the test has failed. The service is
// stopped by its process id (SIGTERM, then SIGKILL) when the object goes, before the bus.
#include <sys/types.h>

#include <chrono>
#include <string>

#include "support/PrivateBus.h"

typedef struct sd_bus sd_bus;

namespace qvtest {

struct BluezooTiming {
    // Between two scans of a discovering adapter (BlueZoo's own default is 10 s).
    std::chrono::milliseconds scanInterval{100};
    // For the launcher to report that it owns org.bluez.
    std::chrono::milliseconds startDeadline{20000};
    // Between SIGTERM and SIGKILL.
    std::chrono::milliseconds stopGrace{2000};
    // Between a link coming up (Connected) and its services resolved (ServicesResolved, the
    // GATT objects): a real radio's service discovery, during which the link looks unused.
    std::chrono::milliseconds linkSetupDelay{0};
};

class Bluezoo {
public:
    static constexpr const char* kHostAdapter = "/org/bluez/hci0";
    static constexpr const char* kHostAddress = "00:AA:00:00:00:01";

    explicit Bluezoo(const PrivateBus& bus, BluezooTiming timing = {});
    ~Bluezoo();
    Bluezoo(const Bluezoo&) = delete;
    Bluezoo& operator=(const Bluezoo&) = delete;

    bool Ok() const { return pid_ > 0 && failure_.empty(); }
    // Set when BlueZoo cannot be had here (no virtual environment, no bus): tests skip.
    bool Missing() const { return !reason_.empty(); }
    const std::string& SkipReason() const { return reason_; }
    // Set when it was there but did not start: tests fail. Holds the log's end.
    const std::string& Failure() const { return failure_; }

    const std::string& BusAddress() const { return address_; }
    const BluezooTiming& Timing() const { return timing_; }
    const std::string& LogPath() const { return logPath_; }
    std::string Log() const;

    // Adds adapter hci<id> (org.bluezoo.Manager1.AddAdapter); its object path, or "" with why.
    std::string AddAdapter(int id, const std::string& address, std::string* why = nullptr) const;

private:
    void Start();
    bool WaitReady(int fd);
    void Stop();
    void Fail(const std::string& what);

    const std::string address_;
    const BluezooTiming timing_;
    std::string logPath_;
    pid_t pid_ = -1;
    std::string reason_;
    std::string failure_;
};

// A UUID in BlueZ's form: 128 bits, lower case; 16- and 32-bit ones on the base UUID.
std::string BluezUuid(const std::string& text);
// The path of adapter hci<id>.
std::string BluezooAdapterPath(int id);
// AddAdapter over a connection of the caller's; an adapter that exists already is taken as
// it is. False with why.
bool AddBluezooAdapter(sd_bus* bus, int id, const std::string& address, std::string& why);

}  // namespace qvtest
