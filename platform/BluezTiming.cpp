/*
 * Holds the radio's timings in one process-wide setting, and mirrors linkEndFlushMs in an atomic
 * so the exit path reads it without that setting.
 */
#include "platform/BluezTiming.h"

#include <atomic>

#include "base/ProcessSetting.h"

namespace {

ProcessSetting<BluezTiming>& timing() {
    static auto* setting = new ProcessSetting<BluezTiming>;
    return *setting;
}

std::atomic<int> g_linkEndFlushMs{BluezTiming{}.linkEndFlushMs};

}  // namespace

BluezTiming GetBluezTiming() { return timing().Get(); }

int LinkEndFlushMsAtExit() { return g_linkEndFlushMs.load(); }

void SetBluezTimingForTesting(const BluezTiming& value) {
    timing().Set(value);
    // This is the only place the values change, so the mirror always follows them.
    g_linkEndFlushMs.store(value.linkEndFlushMs);
}
