// A callback of port A (received, printer status or written) that closes port B once B's
// reader has news in hand that it is about to report: it cannot report them while this
// callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "TcpUdpTestWait.h"
#include "quorvantelmise.h"

struct OtherPortCloser {
    std::atomic<void *> trigger{nullptr};
    std::atomic<void *> other{nullptr};
    bool (*otherReaderHasNews)(void *other) = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<int> result{-1};  // what CP_Port_Close(B) returned, once it has
    std::atomic<int64_t> close_ms{-1};

    // Arms the closer for one close of `other` from a callback of `trigger`.
    void Arm(void *trigger_port, void *other_port, bool (*has_news)(void *)) {
        otherReaderHasNews = has_news;
        entered = false;
        result = -1;
        close_ms = -1;
        other = other_port;
        trigger = trigger_port;
    }
    void CloseOther(void *handle) {
        if (handle != trigger.load() || entered.exchange(true)) return;
        WaitUntil([&] { return otherReaderHasNews(other.load()); }, 2000);
        const auto start = std::chrono::steady_clock::now();
        result = CP_Port_Close(other.load()) ? 1 : 0;
        close_ms = ElapsedMs(start);
    }
    static void OnReceived(void *handle, const unsigned char *, unsigned int, void *context) {
        static_cast<OtherPortCloser *>(context)->CloseOther(handle);
    }
    static void OnStatus(void *handle, int64_t, int64_t, void *context) {
        static_cast<OtherPortCloser *>(context)->CloseOther(handle);
    }
    static void OnWritten(void *handle, const unsigned char *, unsigned int, void *context) {
        static_cast<OtherPortCloser *>(context)->CloseOther(handle);
    }
    static bool HasBytesToRead(void *port) { return CP_Port_Available(port) > 0; }
    static bool HasFreshStatus(void *port) { return CP_Port_IsConnectionValid(port); }
};
