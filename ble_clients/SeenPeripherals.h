#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/CBPeripheral.h"

// One entry of a client's scan list; never changed once listed.
struct PeripheralInfo {
    std::shared_ptr<CBPeripheral> peripheral;
    std::string address;  // "%02X:%02X:%02X:%02X:%02X:%02X"
};

// What a stand-alone client remembers of the devices its scans heard: for each, the value its
// full discovery callback gives (and Open takes back), and the scan list of printers with an
// address.
//
// A value stands for one device: it is never given again, by any client, and names the
// device's peripheral object, compared by identity, so a new object at a freed one's address
// is another device. Advertisements are untrusted, and anyone in range can announce hundreds
// of new devices a second, so what is kept is bounded: the printers in use and the kBound
// devices heard most recently. Past the bound the least recently heard goes, with its value
// and its place in the scan list; heard again, it gets a new value.
//
// Not locked: its client guards it.
class SeenPeripherals {
public:
    // Far more printers than are in reach at one place, and a few hundred KiB at most.
    static constexpr size_t kBound = 256;

    using Released = std::vector<std::shared_ptr<CBPeripheral>>;

    struct Sighting {
        const void* value = nullptr;
        bool wasListed = false;  // before this report
    };
    // A report of the peripheral: it becomes the most recently heard, and is listed with the
    // address when the report carried one and it is not listed yet. The newest and the
    // peripherals in inUse are never dropped; what is dropped goes to released, for the
    // caller to let go of once its lock is released.
    Sighting Heard(const std::shared_ptr<CBPeripheral>& peripheral, const std::string* address,
                   std::span<const std::shared_ptr<CBPeripheral>> inUse, Released& released);
    // The first listed with the address, or null.
    std::shared_ptr<CBPeripheral> Listed(const std::string& address) const;
    // The peripheral a value stands for, or null when it was never given, was dropped, or its
    // device is gone.
    std::shared_ptr<CBPeripheral> Reported(const void* value) const;
    // Empties the scan list; the values stay.
    void ClearList(Released& released);

    struct Footprint {
        size_t devices = 0;  // devices remembered, each with its value
        size_t listed = 0;   // printers in the scan list
        size_t lookups = 0;  // entries of the maps by value, by peripheral and by address
    };
    Footprint footprint() const;

private:
    struct Entry {
        uintptr_t value = 0;
        std::weak_ptr<CBPeripheral> peripheral;
        PeripheralInfo listing;  // its scan-list entry; no peripheral while not listed
    };
    using Entries = std::list<Entry>;

    Entries::iterator Forget(Entries::iterator entry, Released& released);
    void Unlist(Entry& entry, Released& released);

    Entries entries_;  // most recently heard first
    std::unordered_map<uintptr_t, Entries::iterator> byValue_;
    // Keyed by the object's ownership, which a freed object keeps while its key is here.
    std::map<std::weak_ptr<CBPeripheral>, Entries::iterator, std::owner_less<>> byPeripheral_;
    std::multimap<std::string, Entries::iterator> byAddress_;  // equal addresses in the order listed
};
