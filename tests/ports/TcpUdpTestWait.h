// Waiting for a condition that another thread brings about, with a deadline.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

inline bool WaitUntil(const std::function<bool()> &condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

// For a wait that ends only if the library does not hang: a hang cannot be cleaned up after
// (its threads hold locks that the test's cleanup needs), so it fails the test program at once.
inline void ExitIfHung(bool finished, const char *what) {
    if (finished) return;
    std::fprintf(stderr, "HUNG: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}
