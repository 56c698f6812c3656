#include "platform/PrinterLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/ProcessSetting.h"
#include "platform/NSLog.h"

namespace {

constexpr const char* kSystemLockDirectory = "/run/lock";
constexpr const char* kFilePrefix = "quorvantelmise-ble-";
constexpr const char* kLinked = "linked\n";
constexpr const char* kEnded = "ended\n";
// A lock file holds one short record: anything larger was not written by us.
constexpr off_t kMaxFileSize = 64;
// The directory is shared with every user: never follow a link, never block on a FIFO or a
// device, never let a child inherit the descriptor.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

ProcessSetting<std::string>& directorySetting() {
    static auto* setting = new ProcessSetting<std::string>;
    return *setting;
}

bool HexDigits(const std::string& text, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// The 12 upper-case hex digits of "AA:BB:CC:DD:EE:FF" or "dev_AA_BB_CC_DD_EE_FF"; empty if malformed.
std::string AddressDigits(const std::string& address) {
    size_t start = 0;
    char separator = ':';
    if (address.size() == 21 && address.compare(0, 4, "dev_") == 0) {
        start = 4;
        separator = '_';
    } else if (address.size() != 17) {
        return {};
    }
    std::string digits;
    for (size_t i = 0; i < 6; ++i) {
        const size_t at = start + i * 3;
        if (!HexDigits(address, at, 2) || (i < 5 && address[at + 2] != separator)) return {};
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(address[at])));
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(address[at + 1])));
    }
    return digits;
}

bool LockWholeFile(int fd, short type, int command, struct flock* lock) {
    *lock = {};
    lock->l_type = type;
    lock->l_whence = SEEK_SET;
    return fcntl(fd, command, lock) == 0;
}

bool RecordSaysLinked(int fd) {
    char record[kMaxFileSize];
    const ssize_t got = pread(fd, record, sizeof record, 0);
    const size_t length = std::strlen(kLinked);
    return got >= static_cast<ssize_t>(length) && std::memcmp(record, kLinked, length) == 0;
}

void WriteRecord(int fd, const char* record) {
    const size_t length = std::strlen(record);
    // Advisory only: a record that cannot be written leaves the lock itself intact.
    if (pwrite(fd, record, length, 0) == static_cast<ssize_t>(length)) (void)!ftruncate(fd, length);
}

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

std::string PrinterLockDirectory() {
    std::string directory = directorySetting().Get();
    return directory.empty() ? kSystemLockDirectory : directory;
}

void SetPrinterLockDirectoryForTesting(const std::string& directory) { directorySetting().Set(directory); }

PrinterLocks& PrinterLocks::Instance() {
    static auto* locks = new PrinterLocks;  // outlives every thread that may still release at exit
    return *locks;
}

std::string PrinterLocks::KeyFor(const std::string& busId, const std::string& address) {
    const std::string digits = AddressDigits(address);
    if (busId.size() != 32 || !HexDigits(busId, 0, busId.size()) || digits.empty()) return {};
    std::string bus;
    for (char c : busId) bus += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kFilePrefix + bus + "-" + digits + ".lock";
}

namespace {

// Only keys KeyFor made name a file; anything else could reach out of the directory.
bool WellFormedKey(const std::string& key) {
    return key.rfind(kFilePrefix, 0) == 0 && key.find('/') == std::string::npos && key.find('\0') == std::string::npos;
}

}  // namespace

int PrinterLocks::OpenChecked(const std::string& path, bool create, bool* missing, std::string* why,
                              struct stat* info) {
    int fd = -1;
    // A file removed between the exclusive create and the plain open is simply tried again.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        if (create) {
            fd = open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                // Other users' programs must lock it too, whatever our umask.
                if (fchmod(fd, 0666) == 0) break;
                *why = "cannot open a new lock file to other users: " + ErrnoText();
                close(fd);
                return -1;
            }
            if (errno != EEXIST) break;
        }
        // Never created over: in a sticky directory the file may be another user's.
        fd = open(path.c_str(), kOpenFlags);
        if (fd < 0 && errno != ENOENT) break;
        if (fd < 0 && !create) {
            *missing = true;
            return -1;
        }
    }
    if (fd < 0) {
        *why = ErrnoText();
        return -1;
    }
    *info = {};
    const bool plain = fstat(fd, info) == 0 && S_ISREG(info->st_mode) && info->st_nlink == 1 &&
                       info->st_size <= kMaxFileSize;
    auto same = std::find_if(holds_.begin(), holds_.end(), [&](const auto& held) {
        return held.second.device == info->st_dev && held.second.inode == info->st_ino;
    });
    if (plain && same == holds_.end()) return fd;
    *why = plain ? "the same file as another printer's" : "not a plain lock file";
    // Closing a descriptor to a file held here would let go of its hold: it waits for that.
    if (same != holds_.end()) {
        same->second.strays.push_back(fd);
    } else {
        close(fd);
    }
    return -1;
}

void PrinterLocks::ForgetInheritedHolds() {
    const pid_t self = getpid();
    if (owner_ == self) return;
    owner_ = self;
    // The copies are this process's own descriptors: closing them leaves the parent's locks be.
    for (const auto& [key, hold] : holds_) {
        close(hold.fd);
        for (int stray : hold.strays) close(stray);
    }
    holds_.clear();
}

PrinterLockState PrinterLocks::Probe(const std::string& key) {
    if (!WellFormedKey(key)) return PrinterLockState::Unusable;
    const std::string path = PrinterLockDirectory() + "/" + key;
    MutexLock<Mutex> lock(mutex_);
    ForgetInheritedHolds();
    if (holds_.count(key) != 0) return PrinterLockState::HeldHere;
    bool missing = false;
    std::string why;
    struct stat info;
    const int fd = OpenChecked(path, false, &missing, &why, &info);
    if (fd < 0) return missing ? PrinterLockState::Free : PrinterLockState::Unusable;
    struct flock holder;
    PrinterLockState state = PrinterLockState::Unusable;
    if (LockWholeFile(fd, F_WRLCK, F_GETLK, &holder)) {
        if (holder.l_type != F_UNLCK) {
            state = PrinterLockState::HeldElsewhere;
        } else {
            state = RecordSaysLinked(fd) ? PrinterLockState::LeftLinked : PrinterLockState::Free;
        }
    }
    close(fd);
    return state;
}

PrinterLockState PrinterLocks::Acquire(const std::string& key) {
    if (!WellFormedKey(key)) return PrinterLockState::Unusable;
    const std::string path = PrinterLockDirectory() + "/" + key;
    std::string why;
    {
        MutexLock<Mutex> lock(mutex_);
        ForgetInheritedHolds();
        if (auto held = holds_.find(key); held != holds_.end()) {
            ++held->second.count;
            return PrinterLockState::HeldHere;
        }
        bool missing = false;
        struct stat info;
        const int fd = OpenChecked(path, true, &missing, &why, &info);
        if (fd >= 0) {
            struct flock ignored;
            if (LockWholeFile(fd, F_WRLCK, F_SETLK, &ignored)) {
                const bool linked = RecordSaysLinked(fd);
                holds_[key] = Hold{fd, 1, info.st_dev, info.st_ino, {}};
                return linked ? PrinterLockState::LeftLinked : PrinterLockState::Free;
            }
            const bool elsewhere = errno == EAGAIN || errno == EACCES;
            why = "cannot lock: " + ErrnoText();
            close(fd);
            if (elsewhere) return PrinterLockState::HeldElsewhere;
        }
    }
    NoteUnusable(path, why);
    return PrinterLockState::Unusable;
}

void PrinterLocks::MarkLinked(const std::string& key, bool linked) {
    MutexLock<Mutex> lock(mutex_);
    ForgetInheritedHolds();
    if (auto held = holds_.find(key); held != holds_.end()) WriteRecord(held->second.fd, linked ? kLinked : kEnded);
}

void PrinterLocks::Release(const std::string& key, bool keepLinked) {
    MutexLock<Mutex> lock(mutex_);
    ForgetInheritedHolds();
    auto held = holds_.find(key);
    if (held == holds_.end() || --held->second.count > 0) return;
    const Hold& hold = held->second;
    if (!keepLinked) WriteRecord(hold.fd, kEnded);
    struct flock ignored;
    LockWholeFile(hold.fd, F_UNLCK, F_SETLK, &ignored);
    close(hold.fd);
    for (int stray : hold.strays) close(stray);
    holds_.erase(held);
}

int PrinterLocks::HoldsForTesting(const std::string& key) {
    MutexLock<Mutex> lock(mutex_);
    ForgetInheritedHolds();
    auto held = holds_.find(key);
    return held == holds_.end() ? 0 : held->second.count;
}

void PrinterLocks::NoteUnusable(const std::string& path, const std::string& why) {
    {
        MutexLock<Mutex> lock(mutex_);
        if (unusableLogged_) return;
        unusableLogged_ = true;
    }
    NSLog("Bluetooth LE: the lock directory cannot be used (%s: %s): printers are coordinated by what BlueZ shows alone",
          path.c_str(), why.c_str());
}
