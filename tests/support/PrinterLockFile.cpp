/*
 * Helpers for tests that check a printer's lock file: they build the key and path the library uses
 * for a device on a given bus, read the file's contents, and poll until this process no longer
 * holds the lock.
 */
#include "support/PrinterLockFile.h"

#include <systemd/sd-bus.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/PrinterLock.h"

namespace qvtest {

std::string PrinterLockKey(const std::string& busAddress, const std::string& address) {
    sd_bus* bus = nullptr;
    sd_bus_message* reply = nullptr;
    const char* id = "";
    // If any step fails, id stays empty and the key is built from an empty bus id.
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, busAddress.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0 &&
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           nullptr, &reply, "") >= 0) {
        sd_bus_message_read(reply, "s", &id);
    }
    // id points into reply, so the key must be built before the reply is released.
    const std::string key = PrinterLocks::KeyFor(id ? id : "", address);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return key;
}

std::string PrinterLockPath(const std::string& busAddress, const std::string& address) {
    return PrinterLockDirectory() + "/" + PrinterLockKey(busAddress, address);
}

std::string LockRecord(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The key is the path's last component; the lock count is polled every 5 ms until it reaches zero
// or the deadline passes.
bool LetGoWithin(const std::string& path, std::chrono::milliseconds within) {
    const std::string key = path.substr(path.rfind('/') + 1);
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (PrinterLocks::Instance().HoldsForTesting(key) > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qvtest
