/*
 * Formats printf-style lines and writes each under a process-wide mutex, either to the test sink
 * or to stderr after a local time stamp with milliseconds. While a thread's hold depth is above
 * zero, its lines go into a heap list owned by that thread. They are written in order once
 * ReleaseLogLines brings the depth back to zero.
 */
#include "platform/NSLog.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct LogState {
    Mutex mutex;
    std::function<void(const std::string&)> sink QV_GUARDED_BY(mutex);
};

LogState& state() {
    static auto* s = new LogState;  // outlives threads that still log at exit
    return *s;
}

std::string Format(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, and it runs on a copy because it consumes its va_list; "%d"
    // with 42 gives 2, so a 3-byte buffer takes the text and its terminator. A zero or negative
    // length yields an empty line.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    return std::string(text.data(), static_cast<size_t>(length));
}

// Trivially destroyed: exit handlers log on the main thread after its thread-locals' destructors
// have run. The list lives only while it holds lines.
thread_local int t_holdDepth = 0;
thread_local std::vector<std::string>* t_held = nullptr;

void Write(const std::string& line) {
    auto& s = state();
    MutexLock lock(s.mutex);
    // The sink is called with the mutex held, so its calls never overlap.
    if (s.sink) {
        s.sink(line);
        return;
    }
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    std::fprintf(stderr, "%s.%03d %s\n", stamp, static_cast<int>(ms), line.c_str());
}

}  // namespace

void NSLog(const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    std::string line = Format(format, args);
    va_end(args);
    if (t_holdDepth > 0) {
        if (!t_held) t_held = new std::vector<std::string>;
        t_held->push_back(std::move(line));
        return;
    }
    Write(line);
}

void HoldLogLines() { ++t_holdDepth; }

void ReleaseLogLines() {
    // Nested holds only count down. At depth zero the list is detached from t_held before writing,
    // and the unique_ptr frees it afterwards.
    if (--t_holdDepth > 0 || !t_held) return;
    std::unique_ptr<std::vector<std::string>> lines(t_held);
    t_held = nullptr;
    for (const auto& line : *lines) Write(line);
}

void SetLogSinkForTesting(std::function<void(const std::string&)> sink) {
    auto& s = state();
    MutexLock lock(s.mutex);
    s.sink = std::move(sink);
}
