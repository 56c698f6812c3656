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
// The records' texts, in PrinterLinkRecord's order but the last (Unknown has none).
constexpr const char* kRecords[] = {"ended\n", "linked\n", "ending\n", "left\n"};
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

const char* RecordText(PrinterLinkRecord record) {
    const auto index = static_cast<size_t>(record);
    return index < std::size(kRecords) ? kRecords[index] : "";
}

PrinterLinkRecord ReadRecord(int fd) {
    char text[kMaxFileSize + 1];
    const ssize_t got = pread(fd, text, kMaxFileSize, 0);
    if (got < 0) return PrinterLinkRecord::Unknown;
    // A file just made by an older program, or whose record was never written, says nothing.
    const std::string record(text, static_cast<size_t>(got));
    for (size_t i = 0; i < std::size(kRecords); ++i) {
        if (record == kRecords[i]) return static_cast<PrinterLinkRecord>(i);
    }
    return PrinterLinkRecord::Unknown;
}

bool WriteRecord(int fd, PrinterLinkRecord record) {
    const char* text = RecordText(record);
    const size_t length = std::strlen(text);
    return pwrite(fd, text, length, 0) == static_cast<ssize_t>(length) && ftruncate(fd, length) == 0;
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

PrinterLockLook PrinterLocks::Probe(const std::string& key) {
    if (!WellFormedKey(key)) return {};
    const std::string path = PrinterLockDirectory() + "/" + key;
    MutexLock<Mutex> lock(mutex_);
    ForgetInheritedHolds();
    if (auto held = holds_.find(key); held != holds_.end()) return {PrinterLockState::HeldHere, held->second.written};
    bool missing = false;
    std::string why;
    struct stat info;
    const int fd = OpenChecked(path, false, &missing, &why, &info);
    if (fd < 0) return missing ? PrinterLockLook{PrinterLockState::Free, PrinterLinkRecord::Ended} : PrinterLockLook{};
    struct flock holder;
    PrinterLockLook look;
    if (LockWholeFile(fd, F_WRLCK, F_GETLK, &holder)) {
        look.state = holder.l_type != F_UNLCK ? PrinterLockState::HeldElsewhere : PrinterLockState::Free;
        if (look.state == PrinterLockState::Free) look.record = ReadRecord(fd);
    }
    close(fd);
    return look;
}

PrinterLockLook PrinterLocks::Acquire(const std::string& key, PrinterLinkRecord record) {
    if (!WellFormedKey(key)) return {};
    const std::string path = PrinterLockDirectory() + "/" + key;
    std::string why;
    {
        MutexLock<Mutex> lock(mutex_);
        ForgetInheritedHolds();
        if (auto held = holds_.find(key); held != holds_.end()) {
            ++held->second.count;
            return {PrinterLockState::HeldHere, held->second.written};
        }
        bool missing = false;
        struct stat info;
        const int fd = OpenChecked(path, true, &missing, &why, &info);
        if (fd >= 0) {
            struct flock ignored;
            if (LockWholeFile(fd, F_WRLCK, F_SETLK, &ignored)) {
                const PrinterLinkRecord before = info.st_size == 0 ? PrinterLinkRecord::Ended : ReadRecord(fd);
                Hold hold{fd, 1, before, info.st_dev, info.st_ino, {}};
                if (WriteLocked(hold, record)) {
                    holds_[key] = std::move(hold);
                    return {PrinterLockState::Free, before};
                }
                why = "cannot write its record: " + ErrnoText();
                LockWholeFile(fd, F_UNLCK, F_SETLK, &ignored);
                close(fd);
            } else {
                const bool elsewhere = errno == EAGAIN || errno == EACCES;
                why = "cannot lock: " + ErrnoText();
                close(fd);
                if (elsewhere) return {PrinterLockState::HeldElsewhere, PrinterLinkRecord::Ended};
            }
        }
    }
    NoteUnusable(path, why);
    return {};
}

bool PrinterLocks::WriteLocked(Hold& hold, PrinterLinkRecord record) {
    if (hold.written == record) return true;
    if (WriteRecord(hold.fd, record)) {
        hold.written = record;
        return true;
    }
    // A record that may say something else must not lead the next program: it says nothing.
    (void)!ftruncate(hold.fd, 0);
    hold.written = PrinterLinkRecord::Unknown;
    return false;
}

void PrinterLocks::Record(const std::string& key, PrinterLinkRecord record) {
    std::string why;
    {
        MutexLock<Mutex> lock(mutex_);
        ForgetInheritedHolds();
        auto held = holds_.find(key);
        if (held == holds_.end() || WriteLocked(held->second, record)) return;
        why = "cannot write its record: " + ErrnoText();
    }
    NoteUnusable(PrinterLockDirectory() + "/" + key, why);
}

void PrinterLocks::Release(const std::string& key, PrinterLinkRecord record) {
    std::string why;
    {
        MutexLock<Mutex> lock(mutex_);
        ForgetInheritedHolds();
        auto held = holds_.find(key);
        if (held == holds_.end() || --held->second.count > 0) return;
        Hold& hold = held->second;
        if (!WriteLocked(hold, record)) why = "cannot write its record: " + ErrnoText();
        struct flock ignored;
        LockWholeFile(hold.fd, F_UNLCK, F_SETLK, &ignored);
        close(hold.fd);
        for (int stray : hold.strays) close(stray);
        holds_.erase(held);
    }
    if (!why.empty()) NoteUnusable(PrinterLockDirectory() + "/" + key, why);
}

int PrinterLocks::HoldsForTesting(const std::string& key) {
    MutexLock<Mutex> lock(mutex_);
    ForgetInheritedHolds();
    auto held = holds_.find(key);
    return held == holds_.end() ? 0 : held->second.count;
}

void PrinterLocks::NoteUnusable(const std::string& path, const std::string& why) {
    NoteUnusable("the lock directory cannot be used (" + path + ": " + why + ")");
}

void PrinterLocks::NoteUnusable(const std::string& why) {
    {
        MutexLock<Mutex> lock(mutex_);
        if (unusableLogged_) return;
        unusableLogged_ = true;
    }
    NSLog("Bluetooth LE: %s: printers are coordinated by what BlueZ shows alone", why.c_str());
}
