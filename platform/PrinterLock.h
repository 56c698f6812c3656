#pragma once
// Programs of this library on one computer hold a Bluetooth LE printer one at a time: a lock
// file per printer in the system's lock directory, locked by the process that holds it.

#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "platform/ThreadSafety.h"

// The directory the lock files lie in: /run/lock unless a test named another.
std::string PrinterLockDirectory();

// Test-only: the lock files of later opens lie in directory (an empty one restores /run/lock),
// so that tests on private buses never meet each other or the machine's own programs.
void SetPrinterLockDirectoryForTesting(const std::string& directory);

// Test-only: files looked at are opened through directory in place of /proc/self/fd (an empty
// one restores it); a missing one stands for a system without /proc.
void SetPrinterLockProcDirectoryForTesting(const std::string& directory);

// Test-only: runs with a lock file's path after each look at its name and before what follows
// (the file's open, or the making of a new one), so that a test can change what the name stands
// for meanwhile. It must not call PrinterLocks. Empty: none.
void SetPrinterLockLookHookForTesting(std::function<void(const std::string&)> hook);

// What a printer's lock file says of the printer's link: one line, written by the lock's
// holder at each change (once per change), read by the program that next finds the lock free.
// Each says what that program may do with a link that BlueZ shows up.
enum class PrinterLinkRecord {
    Ended,    // "ended": the holder's link is down (so is a missing file): a link BlueZ shows is
              // another client's, judged by what BlueZ shows, with the grace
    Linked,   // "linked": the holder's link is up or being made (written before its Connect).
              // Found free, its holder died holding it: the link is taken over at once, even
              // while BlueZ still resolves its services, unless another client's session shows
    Ending,   // "ending": the holder sent Disconnect (a close, an exit). Never taken: the next
              // program waits for it to go down and makes its own; one that stays up for the
              // grace after the lock is found free counts as left behind
    Left,     // "left": the link was left up to another client of BlueZ (or was one taken from
              // it). Judged by what BlueZ shows, with the grace, and never ended by the program
              // that takes it from this record
    Unknown,  // anything else (empty, or not ours): by what BlueZ shows, with the grace
};

// Whether a printer's lock can be taken.
enum class PrinterLockState {
    Free,           // no process holds it
    HeldHere,       // this process holds it (one hold or more)
    HeldElsewhere,  // another live process holds it
    Unusable,       // the directory or file cannot be used: coordinate without it
};

// A look at a lock: its state and, when Free (or just taken), what its last holder recorded.
struct PrinterLockLook {
    PrinterLockState state = PrinterLockState::Unusable;
    PrinterLinkRecord record = PrinterLinkRecord::Ended;
};

// The process's holds on printers' lock files. A hold is a record lock (fcntl, whole file,
// write lock) on the one descriptor this process keeps open to the file: the kernel drops it
// when the process dies, however it dies, and a forked child does not inherit it. Any close of
// any descriptor to a held file would drop it too, so a file held here is never opened again:
// a name is first looked at through an O_PATH descriptor (whose close drops nothing), and only
// a plain file that is not held here is opened, that very file. A new file is made whole
// (0666, locked, its first record written) before it gets its name, so no program meets it half
// made; an existing empty one was never ours (Unknown). The directory is every user's: whatever
// lies in it, nothing is followed and no descriptor is kept but the holds'.
// Calls never block (the radio makes them under its lock) and never call back into it.
class PrinterLocks {
public:
    static PrinterLocks& Instance();

    // The key of one printer on one bus: busId is the bus's id (32 hex digits, from
    // org.freedesktop.DBus.GetId), address "AA:BB:CC:DD:EE:FF" or the leaf "dev_AA_BB_..".
    // The key names the file <PrinterLockDirectory()>/quorvantelmise-ble-<busId>-<AABBCCDDEEFF>.lock
    // (the bus id in lower case, 12 upper-case hex digits). Empty when either part is
    // malformed: such a printer has no usable lock.
    static std::string KeyFor(const std::string& busId, const std::string& address);

    // Looks without taking: a missing file is Free and Ended, one held here is HeldHere without
    // a look (its record: what this process last wrote).
    PrinterLockLook Probe(const std::string& key) QV_EXCLUDES(mutex_);
    // Takes a hold. HeldHere: it was already held here (one hold more; nothing written). Free:
    // just taken (the first hold), with the record its last holder left; record is written in
    // its place before this returns. HeldElsewhere or Unusable: nothing taken (the first
    // Unusable of the process logs one line); a first record that cannot be written makes it
    // Unusable, and a file that did not exist is then not made.
    PrinterLockLook Acquire(const std::string& key, PrinterLinkRecord record) QV_EXCLUDES(mutex_);
    // Records the link's state in the file of a lock held here, when it changed. A record that
    // cannot be written is emptied (Unknown: no program takes the link at once) and logged as
    // an unusable lock.
    void Record(const std::string& key, PrinterLinkRecord record) QV_EXCLUDES(mutex_);
    // Drops one hold; the last records the link's final state, then lets go, and tells whether
    // another program looked at the lock while this one held it (it may be waiting for it).
    // No-op (false) for a key not held here.
    bool Release(const std::string& key, PrinterLinkRecord record) QV_EXCLUDES(mutex_);

    // Says, the first time in the process that the locks cannot be used (why: what failed),
    // that printers are coordinated by what BlueZ shows alone.
    void NoteUnusable(const std::string& why) QV_EXCLUDES(mutex_);
    // The same for a lock file: the lock directory cannot be used (path: why).
    void NoteUnusable(const std::string& path, const std::string& why) QV_EXCLUDES(mutex_);

    int HoldsForTesting(const std::string& key) QV_EXCLUDES(mutex_);
    // Lets the next unusable lock be said again, as in a fresh process.
    void ResetUnusableNoteForTesting() QV_EXCLUDES(mutex_);

private:
    PrinterLocks() = default;

    struct Hold {
        int fd = -1;
        int count = 0;
        PrinterLinkRecord written = PrinterLinkRecord::Unknown;
        dev_t device = 0;
        ino_t inode = 0;
        // Without /proc a file is opened again by name: a name swapped to this file in that
        // instant gives one more descriptor to it, which only closes with the hold.
        std::vector<int> reopened;
        int watch = -1;       // the kernel's watch on other programs' opens of the file
        bool looked = false;  // another program opened it since it was taken (or it is unknown)
    };

    // The hold on this file under whatever name, or null.
    Hold* HoldOf(const struct stat& info) QV_REQUIRES(mutex_);
    // An open descriptor (flags: O_RDONLY for a look, O_RDWR for a hold) to the plain lock file
    // at path, never one held here (*info its status); -1 with *missing set when there is none,
    // or with *why set when it cannot be used.
    int OpenChecked(const std::string& path, int flags, bool* missing, std::string* why, struct stat* info)
        QV_REQUIRES(mutex_);
    // One try at taking the lock file at path: false to try again (it changed meanwhile), else
    // *look is the answer (Unusable with *why set).
    bool TryAcquire(const std::string& key, const std::string& path, PrinterLinkRecord record, PrinterLockLook* look,
                    std::string* why) QV_REQUIRES(mutex_);
    // A forked child inherits the table but none of the locks: it starts afresh.
    void ForgetInheritedHolds() QV_REQUIRES(mutex_);
    // Has the kernel tell of other programs' looks at a file just taken here.
    void WatchLocked(Hold& hold) QV_REQUIRES(mutex_);
    // Notes the looks the kernel told of since last asked.
    void DrainLooksLocked() QV_REQUIRES(mutex_);
    // Writes a record unless it is the one in the file; false when it could not be written.
    bool WriteLocked(Hold& hold, PrinterLinkRecord record) QV_REQUIRES(mutex_);

    Mutex mutex_;
    std::map<std::string, Hold> holds_ QV_GUARDED_BY(mutex_);
    pid_t owner_ QV_GUARDED_BY(mutex_) = 0;  // the process the table belongs to
    bool unusableLogged_ QV_GUARDED_BY(mutex_) = false;
    // inotify: other programs' opens of the files held here; open only while one is held.
    int looks_ QV_GUARDED_BY(mutex_) = -1;
};
