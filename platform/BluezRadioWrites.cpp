// The BlueZ radio's writes: one queue per characteristic, in call order. While a write with
// response to a characteristic is unanswered BlueZ refuses every other write to it, commands
// included, so a request holds the queue until its answer; commands go out back to back, at
// most a bound of them per link queued or unanswered. A write BlueZ refuses is never lost:
// refused as in progress (another client's request) it goes again after a short pause,
// otherwise a request is answered with the error and a command fails its link. Every request
// is answered once.
//
// Once BlueZ has refused a write of a link as in progress, that link's writes go one at a time,
// each after the answer to the one before, until the link ends: back to back, a write behind a
// refused one could be taken first whenever the other client's request is answered between
// them. Only the writes already on the bus at that first refusal may still be taken out of
// order. The link does not go back to back after a quiet spell: a client that wrote once may
// write again at any moment, and every return would open that window again; one at a time
// costs a bus round trip per write, as BlueZ answers a command once it has queued it.
#include <algorithm>

#include "platform/BluezPeripheral.h"
#include "platform/BluezTiming.h"
#include "platform/NSLog.h"

using namespace bluez;

void BluezRadio::Write(CBPeripheral& peripheral, const std::vector<uint8_t>& data,
                       const std::shared_ptr<CBCharacteristic>& characteristic, int type) {
    MutexLock lock(mutex_);
    if (peripheral.state() != CBPeripheral::Connected || !OwnerLocked(peripheral)) return;
    auto& p = static_cast<Peripheral&>(peripheral);
    std::string path;
    if (!OwnsCharacteristicLocked(p, characteristic, &path)) return;
    const bool withResponse = type == CBCharacteristicWriteWithResponse;
    const int needed = withResponse ? CBCharacteristicPropertyWrite : CBCharacteristicPropertyWriteWithoutResponse;
    if (!(characteristic->properties() & needed)) {
        if (!withResponse) return;  // dropped silently, as the platform does
        const NSError error{kErrorUnknown, "Writing is not permitted."};
        PostPeripheralEvent(p, [characteristic, error](CBPeripheralDelegate& d, CBPeripheral& target) {
            d.didWriteValueForCharacteristic(target, characteristic, &error);
        });
        return;
    }
    p.usable = true;  // in use: a client that joins now shares the link
    const uint64_t generation = p.linkGeneration;
    if (!withResponse) {
        const int bound = std::max(1, GetBluezTiming().commandsInFlight);
        commandSlots_.wait(lock, [&]() QV_REQUIRES(mutex_) {
            return p.linkGeneration != generation || p.state() != CBPeripheral::Connected || p.commandsPending < bound;
        });
        if (p.linkGeneration != generation || p.state() != CBPeripheral::Connected || !characteristics_.count(path)) return;
        ++p.commandsPending;
        p.mtuCharacteristic = path;
    }
    WriteQueue& queue = writes_[path];
    if (queue.id == 0) queue.id = ++nextQueueId_;
    queue.gone = false;  // BlueZ lists the characteristic again
    queue.waiting.push_back(PendingWrite{std::static_pointer_cast<Peripheral>(p.shared_from_this()), generation,
                                         ++nextWriteSequence_, characteristic, data, withResponse});
    if (queue.pumpPosted) return;
    queue.pumpPosted = true;
    // Posted unlocked: the bus thread it wakes takes the lock at once.
    lock.unlock();
    BluezBus::Instance().Post([this, path] { BluezBus::AssertOnBusThread(); PumpWrites(path); });
}

void BluezRadio::PumpWrites(const std::string& path) {
    MutexLock lock(mutex_);
    auto found = writes_.find(path);
    if (found == writes_.end()) return;
    WriteQueue& queue = found->second;
    queue.pumpPosted = false;
    // Refused writes go again first, once nothing of theirs is on the bus and a pause passed.
    if (!queue.refused.empty() && queue.onTheBus == 0 && !queue.retryArmed) {
        queue.retryArmed = true;
        const uint64_t id = queue.id;
        BluezBus::Instance().After(RetryPauseMsLocked(), [this, path, id] {
            BluezBus::AssertOnBusThread();
            {
                MutexLock lock(mutex_);
                auto found = writes_.find(path);
                if (found == writes_.end() || found->second.id != id) return;
                RetryRefusedLocked(found->second);
            }
            PumpWrites(path);
        });
    }
    const bool oneAtATime = WritesOneAtATimeLocked(path);
    while (!queue.gone && !queue.retryArmed && queue.refused.empty() && !queue.request && !queue.waiting.empty() &&
           !(oneAtATime && queue.onTheBus > 0)) {
        PendingWrite write = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        auto peripheral = write.peripheral.lock();
        if (!peripheral || peripheral->linkGeneration != write.linkGeneration) continue;  // answered when its link went
        SendWriteLocked(path, queue, std::move(write));
    }
    TidyWritesLocked(path);
}

// The refused writes go again, in call order, ahead of the rest.
void BluezRadio::RetryRefusedLocked(WriteQueue& queue) {
    queue.retryArmed = false;
    for (auto it = queue.refused.rbegin(); it != queue.refused.rend(); ++it) queue.waiting.push_front(std::move(it->second));
    queue.refused.clear();
}

bool BluezRadio::WritesOneAtATimeLocked(const std::string& characteristic) {
    const DeviceLink* link = LinkLocked(Parent(Parent(characteristic)));
    return link && link->writesOneAtATime;
}

int BluezRadio::RetryPauseMsLocked() {
    const int least = std::max(GetBluezTiming().writeRetryMs, 1);
    return least + static_cast<int>(retryJitter_() % static_cast<unsigned>(least + 1));
}

void BluezRadio::SendWriteLocked(const std::string& path, WriteQueue& queue, PendingWrite write) {
    ++queue.onTheBus;
    if (write.withResponse) queue.request = write;
    auto shared = std::make_shared<PendingWrite>(std::move(write));
    auto& bus = BluezBus::Instance();
    sd_bus_message* call = bus.NewCall(path, kCharacteristic, "WriteValue");
    const char* kind = shared->withResponse ? "request" : "command";
    int r = call ? sd_bus_message_append_array(call, SD_BUS_TYPE_BYTE, shared->data.data(), shared->data.size()) : -1;
    if (r >= 0) r = sd_bus_message_open_container(call, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r >= 0) r = AppendDictEntry(call, "type", SD_BUS_TYPE_STRING, kind);
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r < 0 && call) {
        sd_bus_message_unref(call);
        call = nullptr;
    }
    const uint64_t id = queue.id;
    auto answered = [this, path, id, shared](sd_bus_message* reply) {
        BluezBus::AssertOnBusThread();
        {
            MutexLock lock(mutex_);
            OnWriteReplyLocked(path, id, *shared, reply);
        }
        PumpWrites(path);
    };
    if (!bus.Call(call, GetBluezTiming().callTimeoutMs, answered)) OnWriteReplyLocked(path, id, *shared, nullptr);
}

void BluezRadio::OnWriteReplyLocked(const std::string& path, uint64_t queueId, const PendingWrite& write,
                                    sd_bus_message* reply) {
    auto found = writes_.find(path);
    if (found == writes_.end() || found->second.id != queueId) return;  // answered when its characteristic went
    WriteQueue& queue = found->second;
    --queue.onTheBus;
    if (write.withResponse) queue.request.reset();
    auto peripheral = write.peripheral.lock();
    if (!peripheral || peripheral->linkGeneration != write.linkGeneration) return;  // answered when its link went
    const sd_bus_error* error = ErrorIn(reply);
    if (reply && !error) {
        queue.refusedSinceUs = 0;
        if (write.withResponse) {
            AnswerWriteLocked(write, std::nullopt);
        } else {
            --peripheral->commandsPending;
            commandSlots_.notify_all();
        }
        return;
    }
    if (reply && !queue.gone && sd_bus_error_has_name(error, "org.bluez.Error.InProgress")) {
        // Another client's request to this characteristic is unanswered; ours never overlap.
        DeviceLink& link = links_[Parent(Parent(path))];
        if (!link.writesOneAtATime) {
            link.writesOneAtATime = true;
            NSLog("BlueZ: another program writes to %s: this link's writes go one at a time", peripheral->leaf.c_str());
        }
        const uint64_t now = NowUs();
        if (queue.refusedSinceUs == 0) queue.refusedSinceUs = now;
        if (now - queue.refusedSinceUs < static_cast<uint64_t>(GetBluezTiming().callTimeoutMs) * 1000u) {
            queue.refused.emplace(write.sequence, write);
            return;
        }
    }
    const NSError failure = reply ? ErrorOf(error, kErrorUnknown) : NSError{kErrorUnknown, "The write could not be sent."};
    if (write.withResponse) {
        AnswerWriteLocked(write, failure);
        return;
    }
    --peripheral->commandsPending;
    commandSlots_.notify_all();
    if (!queue.gone) LinkFailedLocked(*peripheral, failure);
}

void BluezRadio::AnswerWriteLocked(const PendingWrite& write, const std::optional<NSError>& error) {
    auto peripheral = write.peripheral.lock();
    if (!peripheral) return;
    const auto characteristic = write.characteristic;
    PostPeripheralEvent(*peripheral, [characteristic, error](CBPeripheralDelegate& d, CBPeripheral& p) {
        d.didWriteValueForCharacteristic(p, characteristic, error ? &*error : nullptr);
    });
}

// The link of a peripheral went: its requests are answered with the error (the one on the bus
// too: its late reply finds the link gone), its commands let go.
void BluezRadio::DropWritesLocked(Peripheral& peripheral, const NSError& error) {
    auto mine = [&](const PendingWrite& write) QV_REQUIRES(mutex_) {
        return write.linkGeneration == peripheral.linkGeneration && write.peripheral.lock().get() == &peripheral;
    };
    for (auto& [path, queue] : writes_) {
        for (const auto& write : queue.waiting) {
            if (mine(write) && write.withResponse) AnswerWriteLocked(write, error);
        }
        std::erase_if(queue.waiting, mine);
        for (auto it = queue.refused.begin(); it != queue.refused.end();) {
            if (!mine(it->second)) {
                ++it;
                continue;
            }
            if (it->second.withResponse) AnswerWriteLocked(it->second, error);
            it = queue.refused.erase(it);
        }
        // It still holds the queue back until BlueZ answers it: BlueZ still counts it.
        if (queue.request && mine(*queue.request)) AnswerWriteLocked(*queue.request, error);
    }
    peripheral.commandsPending = 0;
    peripheral.mtuCharacteristic.clear();
}

// The characteristic is gone: what waits for it is answered; what is on the bus is answered by
// its reply.
void BluezRadio::CharacteristicWritesGoneLocked(const std::string& path) {
    auto found = writes_.find(path);
    if (found == writes_.end()) return;
    WriteQueue& queue = found->second;
    queue.gone = true;
    const NSError gone{kErrorUnknown, "The handle is invalid."};
    std::vector<PendingWrite> writes(queue.waiting.begin(), queue.waiting.end());
    for (auto& [sequence, write] : queue.refused) writes.push_back(write);
    queue.waiting.clear();
    queue.refused.clear();
    for (const auto& write : writes) {
        auto peripheral = write.peripheral.lock();
        if (!peripheral || peripheral->linkGeneration != write.linkGeneration) continue;
        if (write.withResponse) {
            AnswerWriteLocked(write, gone);
        } else if (peripheral->commandsPending > 0) {
            --peripheral->commandsPending;
        }
    }
    commandSlots_.notify_all();
    TidyWritesLocked(path);
}

void BluezRadio::TidyWritesLocked(const std::string& path) {
    auto found = writes_.find(path);
    if (found == writes_.end()) return;
    const WriteQueue& queue = found->second;
    if (queue.waiting.empty() && queue.refused.empty() && !queue.request && queue.onTheBus == 0 && !queue.retryArmed &&
        !queue.pumpPosted) {
        writes_.erase(found);
    }
}
