#pragma once
// A D-Bus bus of the test's own: a dbus-daemon on a socket in a fresh temporary directory,
// with a policy that lets every client own any name and call anything. Creating one points
// DBUS_SYSTEM_BUS_ADDRESS at it, so code that opens "the system bus" gets this bus; the
// variable is left pointing at the dead socket afterwards, never back at the machine's bus.
//
//   qvtest::PrivateBus bus;
//   if (!bus.Ok()) GTEST_SKIP() << bus.SkipReason();
//   ... start services on bus.Address(), then use the library ...
//
// A test that drives the library only in child processes (ChildProcess), or not at all, keeps
// the process's own library off the bus: the variable then names a socket that never exists,
// and the test hands Address() to whatever should reach the bus. The process-wide radio that
// earlier tests left running then neither connects nor scans there.
//
// The daemon is stopped by its process id when the object goes.
#include <string>
#include <sys/types.h>

#include "support/TempDir.h"

namespace qvtest {

class PrivateBus {
public:
    enum class Library { Reaches, KeptOff };

    // policy: rules added to the bus's default policy after those that allow everything, so
    // that a <deny .../> takes away what it names (a call to the bus itself included).
    explicit PrivateBus(Library library = Library::Reaches, std::string policy = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool Ok() const { return pid_ > 0 && !address_.empty(); }
    // Why no bus could be started (dbus-daemon missing, say); empty when Ok().
    const std::string& SkipReason() const { return reason_; }
    // The address to give sd_bus_set_address or --address= ("unix:path=...").
    const std::string& Address() const { return address_; }
    const std::string& Directory() const { return dir_.Path(); }

    // Stops the daemon (SIGSTOP) or lets it go on; true once it has. While stopped it reads
    // from no connection: a client that goes on sending fills its socket, and its bus
    // library queues the rest. It goes on before it is stopped for good.
    bool Freeze(bool frozen);

private:
    void Start(Library library, const std::string& policy);

    TempDir dir_;
    pid_t pid_ = -1;
    bool frozen_ = false;
    std::string address_;
    std::string reason_;
};

}  // namespace qvtest
