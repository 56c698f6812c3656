#include "platform/PrinterLock.h"

#include "base/ProcessSetting.h"

namespace {

constexpr const char* kSystemLockDirectory = "/run/lock";

ProcessSetting<std::string>& directorySetting() {
    static auto* setting = new ProcessSetting<std::string>;
    return *setting;
}

}  // namespace

std::string PrinterLockDirectory() {
    std::string directory = directorySetting().Get();
    return directory.empty() ? kSystemLockDirectory : directory;
}

void SetPrinterLockDirectoryForTesting(const std::string& directory) { directorySetting().Set(directory); }
