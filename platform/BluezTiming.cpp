#include "platform/BluezTiming.h"

#include "base/ProcessSetting.h"

namespace {

ProcessSetting<BluezTiming>& timing() {
    static auto* setting = new ProcessSetting<BluezTiming>;
    return *setting;
}

}  // namespace

BluezTiming GetBluezTiming() { return timing().Get(); }

void SetBluezTimingForTesting(const BluezTiming& value) { timing().Set(value); }
