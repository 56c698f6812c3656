#include "platform/PrinterLock.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/ProcessSetting.h"
#include "platform/NSLog.h"

namespace {

constexpr const char* kSystemLockDirectory = "/run/lock";
constexpr const char* kProcFdDirectory = "/proc/self/fd";
constexpr const char* kFilePrefix = "quorvantelmise-ble-";
// The records' texts, in PrinterLinkRecord's order but the last (Unknown has none).
constexpr const char* kRecords[] = {"ended\n", "linked\n", "ending\n", "left\n"};
// A lock file holds one short record: anything larger was not written by us.
constexpr off_t kMaxFileSize = 64;
// Only a regular file already looked at is opened: never block on it or let a child inherit it.
constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// A name that keeps changing between the look and the open is given up after as many tries.
constexpr int kAttempts = 3;

ProcessSetting<std::string>& directorySetting() {
    static auto* setting = new ProcessSetting<std::string>;
    return *setting;
}

ProcessSetting<std::string>& procSetting() {
    static auto* setting = new ProcessSetting<std::string>;
    return *setting;
}

ProcessSetting<std::function<void(const std::string&)>>& lookHook() {
    static auto* hook = new ProcessSetting<std::function<void(const std::string&)>>;
    return *hook;
}

// A descriptor closed as it goes out of scope: never one to a file held here (see PrinterLocks).
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ~Descriptor() { Reset(); }

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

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
    // An empty file was not made by us (ours get their record before their name) or lost a
    // record that could not be written: like anything else, it says nothing.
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

std::string ProcFdDirectory() {
    std::string directory = procSetting().Get();
    return directory.empty() ? kProcFdDirectory : directory;
}

std::string ProcFdPath(int fd) { return ProcFdDirectory() + "/" + std::to_string(fd); }

bool PlainLockFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_size <= kMaxFileSize;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The very file an O_PATH descriptor stands for, opened with flags. Without /proc it is opened
// by name, and the caller compares what it got with what it looked at.
int OpenLooked(int looked, const std::string& path, int flags) {
    const int fd = open(ProcFdPath(looked).c_str(), flags | kOpenFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    return open(path.c_str(), flags | kOpenFlags | O_NOFOLLOW);
}

// A name in the directory that no other program guesses and no key names (keys never start
// with a dot).
std::string PrivateName(const std::string& directory) {
    unsigned long long bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits = (static_cast<unsigned long long>(now.tv_nsec) << 32) ^ static_cast<unsigned long long>(now.tv_sec) ^
               (static_cast<unsigned long long>(getpid()) << 16) ^ reinterpret_cast<uintptr_t>(&bits);
    }
    char digits[17];
    snprintf(digits, sizeof digits, "%016llx", bits);
    return directory + "/." + kFilePrefix + digits + ".new";
}

// A file of no name in directory (O_TMPFILE, given its name through /proc), or one under a
// private name where the file system or /proc lacks that (*privatePath then set).
int MakeUnnamed(const std::string& directory, std::string* privatePath, std::string* why) {
    if (access(ProcFdDirectory().c_str(), F_OK) == 0) {
        const int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            *why = ErrnoText();
            return -1;
        }
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        *privatePath = PrivateName(directory);
        const int fd = open(privatePath->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) *why = ErrnoText();
            return fd;
        }
    }
    *why = "no private name is free";
    return -1;
}

// Gives a finished file its name, never in place of a file already there (*exists).
bool Publish(int fd, const std::string& privatePath, const std::string& path, bool* exists, std::string* why) {
    if (privatePath.empty()) {
        if (linkat(AT_FDCWD, ProcFdPath(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    } else {
        if (renameat2(AT_FDCWD, privatePath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
        // A file system without an exclusive rename shows the file under two names for an instant.
        if ((errno == EINVAL || errno == ENOSYS) && link(privatePath.c_str(), path.c_str()) == 0) {
            unlink(privatePath.c_str());
            return true;
        }
    }
    *exists = errno == EEXIST;
    *why = ErrnoText();
    if (!privatePath.empty()) unlink(privatePath.c_str());
    return false;
}

}  // namespace

std::string PrinterLockDirectory() {
    std::string directory = directorySetting().Get();
    return directory.empty() ? kSystemLockDirectory : directory;
}

void SetPrinterLockDirectoryForTesting(const std::string& directory) { directorySetting().Set(directory); }

void SetPrinterLockProcDirectoryForTesting(const std::string& directory) { procSetting().Set(directory); }

void SetPrinterLockLookHookForTesting(std::function<void(const std::string&)> hook) { lookHook().Set(hook); }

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

// A new lock file under path, taken and holding record (*info its status): made without a
// name (or under a private one), opened to every user, locked and written, and only then given
// its name, so no program ever meets it half made. -1 with *exists when another program made
// one meanwhile, or with *why.
int CreateLockFile(const std::string& path, PrinterLinkRecord record, struct stat* info, bool* exists,
                   std::string* why) {
    std::string privatePath;
    Descriptor file(MakeUnnamed(path.substr(0, path.rfind('/')), &privatePath, why));
    if (!file) return -1;
    struct flock ignored;
    // Other users' programs must lock it too, whatever our umask.
    if (fchmod(file.Get(), 0666) != 0) {
        *why = "cannot open a new lock file to other users: " + ErrnoText();
    } else if (!LockWholeFile(file.Get(), F_WRLCK, F_SETLK, &ignored)) {
        *why = "cannot lock: " + ErrnoText();
    } else if (!WriteRecord(file.Get(), record)) {
        *why = "cannot write its record: " + ErrnoText();
    } else if (fstat(file.Get(), info) != 0) {
        *why = ErrnoText();
    } else {
        return Publish(file.Get(), privatePath, path, exists, why) ? file.Release() : -1;
    }
    if (!privatePath.empty()) unlink(privatePath.c_str());
    return -1;
}

}  // namespace

PrinterLocks::Hold* PrinterLocks::HoldOf(const struct stat& info) {
    for (auto& [key, hold] : holds_) {
        if (hold.device == info.st_dev && hold.inode == info.st_ino) return &hold;
    }
    return nullptr;
}

int PrinterLocks::OpenChecked(const std::string& path, int flags, bool* missing, std::string* why,
                              struct stat* info) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Looked at without being opened: closing this descriptor lets go of no lock.
        const Descriptor looked(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!looked && errno != ENOENT) {
            *why = ErrnoText();
            return -1;
        }
        if (!looked) {
            if (auto hook = lookHook().Get()) hook(path);
            *missing = true;
            return -1;
        }
        if (fstat(looked.Get(), info) != 0) {
            *why = ErrnoText();
            return -1;
        }
        if (!PlainLockFile(*info)) {
            *why = "not a plain lock file";
            return -1;
        }
        if (HoldOf(*info)) {
            *why = "the same file as another printer's";
            return -1;
        }
        if (auto hook = lookHook().Get()) hook(path);
        Descriptor file(OpenLooked(looked.Get(), path, flags));
        if (!file && errno == ENOENT) continue;
        struct stat opened{};
        if (!file || fstat(file.Get(), &opened) != 0) {
            *why = ErrnoText();
            return -1;
        }
        if (!SameFile(opened, *info)) {
            // Opened by name, and another file took the name meanwhile. One held here cannot be
            // closed without letting go of it.
            if (Hold* hold = HoldOf(opened)) hold->reopened.push_back(file.Release());
            continue;
        }
        if (opened.st_nlink == 0) continue;  // removed since the look: whatever took its name counts
        *info = opened;
        if (PlainLockFile(opened)) return file.Release();
        *why = "not a plain lock file";
        return -1;
    }
    *why = "the lock file keeps changing";
    return -1;
}

void PrinterLocks::ForgetInheritedHolds() {
    const pid_t self = getpid();
    if (owner_ == self) return;
    owner_ = self;
    // The copies are this process's own descriptors: closing them leaves the parent's locks be.
    for (const auto& [key, hold] : holds_) {
        close(hold.fd);
        for (int fd : hold.reopened) close(fd);
    }
    holds_.clear();
    // Shared with the parent's: reading it here would take the parent's events.
    if (looks_ >= 0) close(looks_);
    looks_ = -1;
}

// A program of ours that waits for a printer opens its lock file to look at it, and nothing
// else tells the holder that one waits.
void PrinterLocks::WatchLocked(Hold& hold) {
    if (looks_ < 0) looks_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (looks_ >= 0) hold.watch = inotify_add_watch(looks_, ProcFdPath(hold.fd).c_str(), IN_OPEN);
    // Not known: one may have looked.
    if (hold.watch < 0) hold.looked = true;
}

void PrinterLocks::DrainLooksLocked() {
    if (looks_ < 0) return;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = read(looks_, events, sizeof events);
        if (got <= 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, events + at, sizeof event);
            at += static_cast<ssize_t>(sizeof event + event.len);
            for (auto& [key, hold] : holds_) {
                if ((event.mask & IN_Q_OVERFLOW) || ((event.mask & IN_OPEN) && event.wd == hold.watch)) hold.looked = true;
            }
        }
    }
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
    const Descriptor file(OpenChecked(path, O_RDONLY, &missing, &why, &info));
    if (!file) return missing ? PrinterLockLook{PrinterLockState::Free, PrinterLinkRecord::Ended} : PrinterLockLook{};
    struct flock holder;
    PrinterLockLook look;
    if (LockWholeFile(file.Get(), F_WRLCK, F_GETLK, &holder)) {
        look.state = holder.l_type != F_UNLCK ? PrinterLockState::HeldElsewhere : PrinterLockState::Free;
        if (look.state == PrinterLockState::Free) look.record = ReadRecord(file.Get());
    }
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
        PrinterLockLook look;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (!TryAcquire(key, path, record, &look, &why)) continue;
            if (look.state != PrinterLockState::Unusable) return look;
            break;
        }
        if (why.empty()) why = "the lock file keeps changing";
    }
    NoteUnusable(path, why);
    return {};
}

bool PrinterLocks::TryAcquire(const std::string& key, const std::string& path, PrinterLinkRecord record,
                              PrinterLockLook* look, std::string* why) {
    *look = {};
    why->clear();
    bool missing = false;
    struct stat info{};
    Descriptor file(OpenChecked(path, O_RDWR, &missing, why, &info));
    if (missing) {
        bool exists = false;
        file.Reset(CreateLockFile(path, record, &info, &exists, why));
        if (!file) return !exists;  // another program's new file: taken as any existing one
        Hold& hold = holds_[key] = Hold{file.Release(), 1, record, info.st_dev, info.st_ino, {}};
        WatchLocked(hold);
        *look = {PrinterLockState::Free, PrinterLinkRecord::Ended};
        return true;
    }
    if (!file) return true;
    struct flock ignored;
    if (!LockWholeFile(file.Get(), F_WRLCK, F_SETLK, &ignored)) {
        if (errno == EAGAIN || errno == EACCES) {
            *look = {PrinterLockState::HeldElsewhere, PrinterLinkRecord::Ended};
        } else {
            *why = "cannot lock: " + ErrnoText();
        }
        return true;
    }
    // Taken after the look: if the name now stands for another file, that one is the lock.
    struct stat named{};
    if (fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, info)) return false;
    const PrinterLinkRecord before = ReadRecord(file.Get());
    Hold hold{file.Get(), 1, before, info.st_dev, info.st_ino, {}};
    if (!WriteLocked(hold, record)) {
        *why = "cannot write its record: " + ErrnoText();
        return true;
    }
    file.Release();
    WatchLocked(holds_[key] = std::move(hold));
    *look = {PrinterLockState::Free, before};
    return true;
}

bool PrinterLocks::WriteLocked(Hold& hold, PrinterLinkRecord record) {
    if (hold.written == record) return true;
    if (WriteRecord(hold.fd, record)) {
        hold.written = record;
        return true;
    }
    // A record that may say something else must not lead the next program: it says nothing.
    const int error = errno;
    (void)!ftruncate(hold.fd, 0);
    hold.written = PrinterLinkRecord::Unknown;
    errno = error;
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

bool PrinterLocks::Release(const std::string& key, PrinterLinkRecord record) {
    std::string why;
    bool looked = false;
    {
        MutexLock<Mutex> lock(mutex_);
        ForgetInheritedHolds();
        auto held = holds_.find(key);
        if (held == holds_.end() || --held->second.count > 0) return false;
        Hold& hold = held->second;
        if (!WriteLocked(hold, record)) why = "cannot write its record: " + ErrnoText();
        DrainLooksLocked();
        looked = hold.looked;
        if (hold.watch >= 0) inotify_rm_watch(looks_, hold.watch);
        struct flock ignored;
        LockWholeFile(hold.fd, F_UNLCK, F_SETLK, &ignored);
        close(hold.fd);
        for (int fd : hold.reopened) close(fd);
        holds_.erase(held);
        // No descriptor is kept but the holds'.
        if (holds_.empty() && looks_ >= 0) {
            close(looks_);
            looks_ = -1;
        }
    }
    if (!why.empty()) NoteUnusable(PrinterLockDirectory() + "/" + key, why);
    return looked;
}

int PrinterLocks::HoldsForTesting(const std::string& key) {
    MutexLock<Mutex> lock(mutex_);
    ForgetInheritedHolds();
    auto held = holds_.find(key);
    return held == holds_.end() ? 0 : held->second.count;
}

void PrinterLocks::ResetUnusableNoteForTesting() {
    MutexLock<Mutex> lock(mutex_);
    unusableLogged_ = false;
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
