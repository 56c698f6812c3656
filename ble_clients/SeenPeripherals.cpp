/*
 * Keeps the devices heard, most recent first, each with a process-wide value and indexed three
 * ways: by value, by peripheral identity and, once listed, by address. Heard moves or adds an
 * entry at the front, lists it the first time a report carries an address, then trims from the
 * back past kBound. Forget and Unlist clear every index and move the strong references into
 * released. The maps hold list iterators, which splice and erase leave valid for the other
 * entries.
 */
#include "ble_clients/SeenPeripherals.h"

#include <algorithm>
#include <atomic>

namespace {

// Process-wide, so that no client's value ever names another client's device either.
std::atomic<uintptr_t> g_nextValue{1};

template <typename A, typename B>
bool SameObject(const A& a, const B& b) {
    // Neither orders before the other only when both share one control block, so identity is
    // compared, not the address.
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

SeenPeripherals::Sighting SeenPeripherals::Heard(const std::shared_ptr<CBPeripheral>& peripheral,
                                                 const std::string* address,
                                                 std::span<const std::shared_ptr<CBPeripheral>> inUse,
                                                 Released& released) {
    auto known = byPeripheral_.find(peripheral);
    if (known != byPeripheral_.end()) {
        // Splice moves the entry without invalidating the iterators the maps hold.
        entries_.splice(entries_.begin(), entries_, known->second);
    } else {
        entries_.push_front(Entry{g_nextValue.fetch_add(1), peripheral, {}});
        byValue_.emplace(entries_.front().value, entries_.begin());
        byPeripheral_.emplace(entries_.front().peripheral, entries_.begin());
    }
    Entry& entry = entries_.front();
    // wasListed is read before listing, so a report that lists the entry gives false.
    const Sighting sighting{reinterpret_cast<const void*>(entry.value), entry.listing.peripheral != nullptr};
    if (!sighting.wasListed && address) {
        entry.listing = PeripheralInfo{peripheral, *address};
        byAddress_.emplace(*address, entries_.begin());
    }
    // From the least recently heard, sparing those in use (a few at most) and the newest.
    for (auto it = entries_.end(); entries_.size() > kBound && --it != entries_.begin();) {
        const bool used =
            std::any_of(inUse.begin(), inUse.end(), [&](const auto& p) { return p && SameObject(it->peripheral, p); });
        // Forget returns the entry after the erased one, so the next --it reaches the one before
        // it; the front is never examined.
        if (!used) it = Forget(it, released);
    }
    return sighting;
}

std::shared_ptr<CBPeripheral> SeenPeripherals::Listed(const std::string& address) const {
    // The first of equal addresses in the multimap is the earliest listed.
    auto first = byAddress_.lower_bound(address);
    return first != byAddress_.end() && first->first == address ? first->second->listing.peripheral : nullptr;
}

std::shared_ptr<CBPeripheral> SeenPeripherals::Reported(const void* value) const {
    auto found = byValue_.find(reinterpret_cast<uintptr_t>(value));
    // lock gives null once the device's object is freed, though its entry stays.
    return found != byValue_.end() ? found->second->peripheral.lock() : nullptr;
}

void SeenPeripherals::ClearList(Released& released) {
    for (auto& [address, entry] : byAddress_) {
        released.push_back(std::move(entry->listing.peripheral));
        entry->listing = PeripheralInfo{};
    }
    byAddress_.clear();
}

SeenPeripherals::Footprint SeenPeripherals::footprint() const {
    return Footprint{entries_.size(), byAddress_.size(), byValue_.size() + byPeripheral_.size() + byAddress_.size()};
}

SeenPeripherals::Entries::iterator SeenPeripherals::Forget(Entries::iterator entry, Released& released) {
    Unlist(*entry, released);
    byValue_.erase(entry->value);
    byPeripheral_.erase(entry->peripheral);
    return entries_.erase(entry);
}

void SeenPeripherals::Unlist(Entry& entry, Released& released) {
    if (!entry.listing.peripheral) return;
    auto [first, last] = byAddress_.equal_range(entry.listing.address);
    for (auto it = first; it != last; ++it) {
        // Several entries can share an address, so only this entry's own index entry is erased.
        if (&*it->second == &entry) {
            byAddress_.erase(it);
            break;
        }
    }
    released.push_back(std::move(entry.listing.peripheral));
    entry.listing = PeripheralInfo{};
}
