// The per-printer lock files that let programs of this library share a computer's printers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/NSLog.h"
#include "platform/PrinterLock.h"
#include "support/TempDir.h"

namespace {

using Record = PrinterLinkRecord;

// What a look found, as one value: the lock's state and, for a free one, its record.
enum class State { Free, LeftLinked, LeftEnding, LeftToClient, LeftUnknown, HeldHere, HeldElsewhere, Unusable };

// Gives the names gtest prints through PrintTo. The final return covers values outside the enum,
// such as the one ProbedElsewhere builds when no answer arrives.
const char* Name(State state) {
    switch (state) {
        case State::Free: return "Free";
        case State::LeftLinked: return "LeftLinked";
        case State::LeftEnding: return "LeftEnding";
        case State::LeftToClient: return "LeftToClient";
        case State::LeftUnknown: return "LeftUnknown";
        case State::HeldHere: return "HeldHere";
        case State::HeldElsewhere: return "HeldElsewhere";
        case State::Unusable: return "Unusable";
    }
    return "?";
}

// Folds a look into one State. Held and unusable states come straight from look.state. Only a Free
// lock is split by its record: Ended means truly free, and every other record means an earlier
// holder left it in that state. For example, {Free, Linked} gives LeftLinked.
State Of(PrinterLockLook look) {
    switch (look.state) {
        case PrinterLockState::HeldHere: return State::HeldHere;
        case PrinterLockState::HeldElsewhere: return State::HeldElsewhere;
        case PrinterLockState::Unusable: return State::Unusable;
        case PrinterLockState::Free: break;
    }
    switch (look.record) {
        case Record::Ended: return State::Free;
        case Record::Linked: return State::LeftLinked;
        case Record::Ending: return State::LeftEnding;
        case Record::Left: return State::LeftToClient;
        case Record::Unknown: return State::LeftUnknown;
    }
    return State::Unusable;
}

void PrintTo(State state, std::ostream* out) { *out << Name(state); }

// A bus id of 32 hex digits. kKey and kOtherKey differ only in the last address byte, so they name
// two files in the same lock directory.
const std::string kBus = "0123456789abcdef0123456789abcdef";
const std::string kKey = PrinterLocks::KeyFor(kBus, "AA:BB:CC:DD:EE:01");
const std::string kOtherKey = PrinterLocks::KeyFor(kBus, "AA:BB:CC:DD:EE:02");

// The locks are one process-wide instance, so every test and thread in a process shares its hold
// counts. A forked child starts with a copy of that memory, but
// AForkedChildDoesNotHoldItsParentsLock checks that it does not hold the parent's locks.
PrinterLocks& Locks() { return PrinterLocks::Instance(); }

// A forked child: runs `before`, sends its one-letter answer, waits for the parent's word (or
// its SIGKILL), runs `after`, sends that answer and exits at once (_exit: it owns nothing of
// the test's).
class Forked {
public:
    // If a pipe or fork fails, pid_ stays -1 and Started() is false. The parent returns straight
    // after fork. The child, with pid_ 0, runs both steps and never returns from this constructor.
    Forked(std::function<char()> before, std::function<char()> after = [] { return '-'; }) {
        if (pipe2(answers_, O_CLOEXEC) != 0 || pipe2(go_, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ != 0) return;
        char answer = before();
        (void)!write(answers_[1], &answer, 1);
        char word = 0;
        // If the read does not return one byte, the child exits with status 2 without running
        // after.
        if (read(go_[0], &word, 1) != 1) _exit(2);
        answer = after();
        (void)!write(answers_[1], &answer, 1);
        _exit(0);
    }
    // An unreaped child is killed and reaped, so no test leaves one behind. Descriptors still at
    // -1 are simply refused by close.
    ~Forked() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            Reap();
        }
        for (int fd : {answers_[0], answers_[1], go_[0], go_[1]}) close(fd);
    }

    bool Started() const { return pid_ > 0; }
    // The child's next answer, or 0 if none came within 10 s.
    char Answer() {
        // Waits at most 10 s. A timeout or a failed read gives 0, which differs from every Letter,
        // so a stuck child fails the EXPECT that compares the answer instead of hanging the test.
        pollfd ready{answers_[0], POLLIN, 0};
        char answer = 0;
        if (poll(&ready, 1, 10000) != 1 || read(answers_[0], &answer, 1) != 1) return 0;
        return answer;
    }
    char Go() {
        (void)!write(go_[1], "g", 1);
        return Answer();
    }
    void Kill() {
        kill(pid_, SIGKILL);
        Reap();
    }
    // The child's exit status once it has ended.
    int Reap() {
        int status = 0;
        // Retries only when interrupted by a signal, then returns the child's wait status.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int answers_[2] = {-1, -1};
    int go_[2] = {-1, -1};
};

// Maps a state to a digit by its enum position, '0' for Free through '7' for Unusable.
// ProbedElsewhere subtracts '0' to get the state back.
char Letter(State state) { return static_cast<char>('0' + static_cast<int>(state)); }

// A forked child that runs body and sends back what it says; body may go on until the parent
// calls Finish (Stopping). It exits at once (_exit: it owns nothing of the test's).
class Reporter {
public:
    // Unlike Forked, the parent closes its own write end. Once the child exits and its copy closes
    // too, read returns 0, and that is how Finish knows the report is complete.
    explicit Reporter(std::function<std::string(const Reporter&)> body) {
        if (pipe2(said_, O_CLOEXEC) != 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ != 0) {
            close(said_[1]);
            said_[1] = -1;
            return;
        }
        const std::string text = body(*this);
        (void)!write(said_[1], text.data(), text.size());
        _exit(0);
    }
    ~Reporter() {
        // Finish sets pid_ to -1, so after a normal finish the destructor neither kills nor waits.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {said_[0], said_[1], stop_[0], stop_[1]}) close(fd);
    }

    // In the child: whether the parent has called Finish.
    bool Stopping() const {
        // A zero timeout, so Stopping never blocks the child's loop; it only checks whether the
        // stop byte has arrived.
        pollfd stop{stop_[0], POLLIN, 0};
        return poll(&stop, 1, 0) == 1;
    }
    // What the child said, once it has ended (10 s at most).
    std::string Finish() {
        (void)!write(stop_[1], "s", 1);
        std::string text;
        char chunk[512];
        for (;;) {
            pollfd ready{said_[0], POLLIN, 0};
            if (poll(&ready, 1, 10000) != 1) return text + " (no end)";
            const ssize_t got = read(said_[0], chunk, sizeof chunk);
            if (got <= 0) break;
            text.append(chunk, static_cast<size_t>(got));
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return text;
    }

private:
    pid_t pid_ = -1;
    int said_[2] = {-1, -1};
    int stop_[2] = {-1, -1};
};

// Lets this (forked, single-threaded) process mount file systems that only it sees.
bool PrivateMounts() {
    // First tries a new mount namespace on its own, which needs privilege. Failing that, it adds a
    // user namespace and maps the current uid and gid to 0 inside it. setgroups is denied first,
    // as the kernel requires before an unprivileged process writes gid_map.
    if (unshare(CLONE_NEWNS) != 0) {
        // The ids are read before unshare, because inside the new user namespace they stop showing
        // the outer ids until the maps are written.
        const std::string uid = std::to_string(geteuid());
        const std::string gid = std::to_string(getegid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        auto put = [](const char* path, const std::string& text) {
            const int fd = open(path, O_WRONLY | O_CLOEXEC);
            const bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) close(fd);
            return done;
        };
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + uid + " 1") ||
            !put("/proc/self/gid_map", "0 " + gid + " 1")) {
            return false;
        }
    }
    // Makes every mount private, recursively, so the tmpfs mounted later is not propagated to the
    // parent's namespace.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Gives this (forked, single-threaded) process a view in which nothing more can be written
// into directory: a tmpfs of one block, filled, in a mount namespace of its own, or else a
// file size limit of 0. Says which, or "" when neither can be had.
std::string FillUp(const std::string& directory) {
    // A 4 KiB tmpfs is filled in 4096-byte blocks until a write fails. It counts as full only if
    // that failure was ENOSPC; otherwise the file size limit is tried.
    if (PrivateMounts() && mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=4k,mode=0777") == 0) {
        const int fd = open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'x');
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        const bool full = fd >= 0 && errno == ENOSPC;
        if (fd >= 0) close(fd);
        if (full) return "a full tmpfs";
    }
    // SIGXFSZ is ignored, so a write beyond the limit fails with an error instead of ending the
    // process. A limit of 0 makes every write to a regular file fail.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_FSIZE, &none) == 0) return "a file size limit of 0";
    return "";
}

size_t OpenDescriptors() {
    size_t count = 0;
    // The directory iterator holds one descriptor of its own during each count, so two counts
    // taken the same way can be compared.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::set<std::string> Names(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
    return names;
}

// A system without /proc, as far as the locks can tell, for as long as it lives.
class WithoutProc {
public:
    // An empty directory name puts back the normal /proc.
    explicit WithoutProc(const std::string& missing) { SetPrinterLockProcDirectoryForTesting(missing); }
    ~WithoutProc() { SetPrinterLockProcDirectoryForTesting(""); }
};

// Runs once, the next time a lock file's name has been looked at.
class OnceAfterTheLook {
public:
    explicit OnceAfterTheLook(std::function<void()> act) {
        // The flag lives in a shared_ptr because std::function may copy the lambda, and every copy
        // must see one flag. The pointer also lets the non-mutable lambda change the flag.
        SetPrinterLockLookHookForTesting([act = std::move(act), done = std::make_shared<bool>(false)](const std::string&) {
            if (!*done) act();
            *done = true;
        });
    }
    ~OnceAfterTheLook() { SetPrinterLockLookHookForTesting(nullptr); }
};

// What another process finds when it looks.
State ProbedElsewhere(const std::string& key) {
    // The probe runs in a forked child, which holds none of this process's locks. If no answer
    // arrives, 0 - '0' gives a value outside the enum, which prints as "?".
    Forked child([&] { return Letter(Of(Locks().Probe(key))); });
    return static_cast<State>(child.Answer() - '0');
}

// The record as another process reads it: a read here would open the file again and so let
// go of this process's lock. 'l'inked, 'e'nded, '0' for nothing, '?' for anything else.
char RecordElsewhere(const std::string& path) {
    // Reads at most 15 bytes, so a longer file shows up as '?'.
    Forked child([&] {
        char record[16] = {};
        const int fd = open(path.c_str(), O_RDONLY);
        const ssize_t got = fd < 0 ? -1 : read(fd, record, sizeof record - 1);
        const std::string text(record, got > 0 ? got : 0);
        return text == "linked\n" ? 'l' : text == "ended\n" ? 'e' : text.empty() ? '0' : '?';
    });
    return child.Answer();
}

class PrinterLockTest : public ::testing::Test {
protected:
    // Each test gets its own temporary lock directory.
    void SetUp() override { SetPrinterLockDirectoryForTesting(dir_.Path()); }
    // Gives back every hold still left on either key with an Ended record, so the next test starts
    // with no holds.
    void TearDown() override {
        for (const auto& key : {kKey, kOtherKey}) {
            while (Locks().HoldsForTesting(key) > 0) Locks().Release(key, Record::Ended);
        }
        SetPrinterLockDirectoryForTesting("");
    }
    // Only while this process does not hold it (see RecordElsewhere).
    std::string FileText(const std::string& key = kKey) const { return dir_.ReadFile(key); }

    qvtest::TempDir dir_;
};

// A valid key folds the bus id to lower case and writes the address as twelve upper-case hex
// digits with no separators. The address may be given in colon form, in either case, or as a
// "dev_" leaf with underscores. Any other shape, or a bus id that is not exactly 32 hex digits,
// gives "".
TEST(PrinterLockKey, NamesOneFilePerBusAndPrinter) {
    const std::string upperBus = "0123456789ABCDEF0123456789ABCDEF";
    const std::string file = "quorvantelmise-ble-" + kBus + "-A1B2C3D4E5F6.lock";
    struct Case {
        const char* name;
        std::string bus;
        std::string address;
        std::string key;
    } cases[] = {
        {"colon address", kBus, "A1:B2:C3:D4:E5:F6", file},
        {"lower-case address", kBus, "a1:b2:c3:d4:e5:f6", file},
        {"device leaf", kBus, "dev_A1_B2_C3_D4_E5_F6", file},
        {"upper-case bus id", upperBus, "A1:B2:C3:D4:E5:F6", file},
        {"bus id too short", kBus.substr(1), "A1:B2:C3:D4:E5:F6", ""},
        {"bus id too long", kBus + "0", "A1:B2:C3:D4:E5:F6", ""},
        {"bus id not hex", "0123456789abcdef0123456789abcdeg", "A1:B2:C3:D4:E5:F6", ""},
        {"bus id with a slash", "0123456789abcdef/123456789abcdef", "A1:B2:C3:D4:E5:F6", ""},
        {"empty bus id", "", "A1:B2:C3:D4:E5:F6", ""},
        {"empty address", kBus, "", ""},
        {"five bytes", kBus, "A1:B2:C3:D4:E5", ""},
        {"dashes", kBus, "A1-B2-C3-D4-E5-F6", ""},
        {"leaf with colons", kBus, "dev_A1:B2:C3:D4:E5:F6", ""},
        {"colons with a leaf's underscores", kBus, "A1_B2_C3_D4_E5_F6", ""},
        {"not hex", kBus, "A1:B2:C3:D4:E5:G6", ""},
        {"path traversal", kBus, "dev_../../../etc/x", ""},
        {"object path", kBus, "/org/bluez/hci0/dev_A1_B2_C3_D4_E5_F6", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrinterLocks::KeyFor(c.bus, c.address), c.key) << c.name;
    }
    // Keys for different bus ids must differ even when the address is the same.
    EXPECT_NE(PrinterLocks::KeyFor(kBus, "A1:B2:C3:D4:E5:F6"),
              PrinterLocks::KeyFor("f" + kBus.substr(1), "A1:B2:C3:D4:E5:F6"));
}

TEST_F(PrinterLockTest, AnotherProcessHoldsItUntilItEndsAndTheRecordSaysHowItEnded) {
    struct Case {
        const char* name;
        Record last;  // what the holder recorded last
        bool killed;  // or released with that record
        State after;
        const char* text;
    } cases[] = {
        {"killed while linked", Record::Linked, true, State::LeftLinked, "linked\n"},
        {"killed while ending its link", Record::Ending, true, State::LeftEnding, "ending\n"},
        {"killed after leaving its link to another client", Record::Left, true, State::LeftToClient, "left\n"},
        {"released, its link ended", Record::Ended, false, State::Free, "ended\n"},
        {"released keeping its link", Record::Linked, false, State::LeftLinked, "linked\n"},
        {"released, its link ending", Record::Ending, false, State::LeftEnding, "ending\n"},
        {"released, its link left to another client", Record::Left, false, State::LeftToClient, "left\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(unlink(dir_.File(kKey).c_str()) == 0 || errno == ENOENT);
        Forked holder(
            [&] {
                const State got = Of(Locks().Acquire(kKey, Record::Linked));
                if (c.killed) Locks().Record(kKey, c.last);
                return Letter(got);
            },
            [&] {
                Locks().Release(kKey, c.last);
                return Letter(Of(Locks().Probe(kKey)));
            });
        ASSERT_TRUE(holder.Started());
        ASSERT_EQ(holder.Answer(), Letter(State::Free));
        EXPECT_EQ(Of(Locks().Probe(kKey)), State::HeldElsewhere);
        EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::HeldElsewhere);
        EXPECT_EQ(Locks().HoldsForTesting(kKey), 0);
        if (c.killed) {
            holder.Kill();
        } else {
            EXPECT_EQ(holder.Go(), Letter(c.after)) << "the holder's own look after its release";
            holder.Reap();
        }
        EXPECT_EQ(FileText(), c.text);
        EXPECT_EQ(Of(Locks().Probe(kKey)), c.after);
        EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), c.after);
        // Acquire answers with the state it found, yet it now holds the lock even when that state
        // is not Free.
        EXPECT_EQ(Locks().HoldsForTesting(kKey), 1);
        Locks().Release(kKey, Record::Ended);
        EXPECT_EQ(Of(Locks().Probe(kKey)), State::Free);
    }
}

TEST_F(PrinterLockTest, HoldsAreCountedAndALookHereKeepsTheLock) {
    EXPECT_EQ(Of(Locks().Probe(kKey)), State::Free) << "no file yet";
    EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::HeldHere);
    EXPECT_EQ(Locks().HoldsForTesting(kKey), 2);
    Locks().Record(kKey, Record::Linked);
    // Record writes at once while holds remain; RecordElsewhere checks this from another process.
    EXPECT_EQ(RecordElsewhere(dir_.File(kKey)), 'l');
    // A look from this process must not open the file again: any close would drop the lock.
    EXPECT_EQ(Of(Locks().Probe(kKey)), State::HeldHere);
    EXPECT_EQ(ProbedElsewhere(kKey), State::HeldElsewhere);
    Locks().Release(kKey, Record::Ended);
    EXPECT_EQ(Locks().HoldsForTesting(kKey), 1);
    // A release that leaves a hold writes no record.
    EXPECT_EQ(RecordElsewhere(dir_.File(kKey)), 'l') << "one hold remains: nothing recorded yet";
    EXPECT_EQ(ProbedElsewhere(kKey), State::HeldElsewhere);
    Locks().Release(kKey, Record::Ended);
    EXPECT_EQ(Locks().HoldsForTesting(kKey), 0);
    EXPECT_EQ(FileText(), "ended\n");
    EXPECT_EQ(ProbedElsewhere(kKey), State::Free);
    // Release and Record on a key not held do nothing, so the file keeps "ended\n".
    Locks().Release(kKey, Record::Ended);  // not held: nothing happens
    Locks().Record(kKey, Record::Linked);
    EXPECT_EQ(FileText(), "ended\n");
    EXPECT_EQ(Locks().HoldsForTesting(kKey), 0);
}

TEST_F(PrinterLockTest, AForkedChildDoesNotHoldItsParentsLock) {
    ASSERT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    Locks().Record(kKey, Record::Linked);
    Forked child([] { return Letter(Of(Locks().Probe(kKey))); },
                 [] {
                     // The parent has let go meanwhile; the child takes and gives it back.
                     const State probed = Of(Locks().Probe(kKey));
                     if (Of(Locks().Acquire(kKey, Record::Linked)) != State::Free) return 'x';
                     Locks().Release(kKey, Record::Ended);
                     return Letter(probed);
                 });
    ASSERT_TRUE(child.Started());
    // The child reports HeldElsewhere: it sees the parent's lock as another process's.
    EXPECT_EQ(child.Answer(), Letter(State::HeldElsewhere)) << "the child took its parent's hold for its own";
    Locks().Release(kKey, Record::Ended);
    // After the parent releases, another process finds the lock free even though the child is
    // still alive, so the child kept nothing.
    EXPECT_EQ(ProbedElsewhere(kKey), State::Free) << "the living child kept the lock its parent released";
    EXPECT_EQ(child.Go(), Letter(State::Free));
    EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    EXPECT_EQ(ProbedElsewhere(kKey), State::HeldElsewhere);
}

// A hold stays with the directory it was taken in. After the directory changes, the same key still
// answers HeldHere, and both releases write "ended\n" into the first directory, never into the new
// one.
TEST_F(PrinterLockTest, AHoldKeepsItsOwnDirectory) {
    ASSERT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    qvtest::TempDir other;
    SetPrinterLockDirectoryForTesting(other.Path());
    EXPECT_EQ(Of(Locks().Probe(kKey)), State::HeldHere);
    EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::HeldHere);
    Locks().Release(kKey, Record::Ended);
    Locks().Release(kKey, Record::Ended);
    EXPECT_EQ(FileText(), "ended\n");
    EXPECT_EQ(access(other.File(kKey).c_str(), F_OK), -1) << "the release wrote into the new directory";
    // In a directory that does not exist, Probe finds nothing and says Free, but Acquire cannot
    // make a file and says Unusable. An empty key and one containing "../" are Unusable too.
    SetPrinterLockDirectoryForTesting(dir_.File("missing"));
    EXPECT_EQ(Of(Locks().Probe(kKey)), State::Free) << "nothing there is anyone's";
    EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Unusable);
    EXPECT_EQ(Of(Locks().Acquire("", Record::Linked)), State::Unusable);
    EXPECT_EQ(Of(Locks().Probe("../" + kKey)), State::Unusable);
}

TEST_F(PrinterLockTest, FilesOfOtherUsersAndUntrustedFilesAreNeverFollowedOrWritten) {
    std::vector<std::string> logged;
    // Log lines are collected here. RestoreLog resets the sink even when an ASSERT returns early.
    SetLogSinkForTesting([&](const std::string& line) { logged.push_back(line); });
    struct RestoreLog {
        ~RestoreLog() { SetLogSinkForTesting(nullptr); }
    } restoreLog;
    const std::string target = dir_.File("target");
    const std::string path = dir_.File(kKey);
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string targetAfter;  // what the outside file holds afterwards ("" = none)
    } cases[] = {
        {"symlink to a file", [&] { dir_.WriteFile("target", "secret"); symlink(target.c_str(), path.c_str()); },
         "secret"},
        {"dangling symlink", [&] { symlink(target.c_str(), path.c_str()); }, ""},
        {"second hard link",
         [&] {
             dir_.WriteFile("target", "linked\n");
             link(target.c_str(), path.c_str());
         },
         "linked\n"},
        {"oversized file", [&] { dir_.WriteFile(kKey, std::string(65, 'l')); }, ""},
        {"directory", [&] { mkdir(path.c_str(), 0777); }, ""},
        {"fifo", [&] { mkfifo(path.c_str(), 0666); }, ""},
    };
    // Each case plants a different non-plain file under the lock's name. Probe and Acquire must
    // both say Unusable and gain no hold, and a Release must change neither the planted entry
    // (mode, size, mtime nanoseconds) nor the file it points to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        struct stat before{};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        EXPECT_EQ(Of(Locks().Probe(kKey)), State::Unusable);
        EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Unusable);
        EXPECT_EQ(Locks().HoldsForTesting(kKey), 0);
        Locks().Release(kKey, Record::Ended);
        struct stat after{};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(dir_.ReadFile("target"), c.targetAfter);
        // A directory needs rmdir and everything else unlink. The outside target is removed too,
        // so each case starts clean.
        if (S_ISDIR(after.st_mode)) {
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
        unlink(target.c_str());
    }
    // Across all six cases, at most one line may be logged, and each logged line must contain the
    // expected phrase.
    EXPECT_LE(logged.size(), 1u) << "only the process's first unusable lock is logged";
    for (const auto& line : logged) EXPECT_NE(line.find("coordinated by what BlueZ shows alone"), std::string::npos) << line;
}

TEST_F(PrinterLockTest, AFileHeldHereUnderAnotherNameIsNeverOpenedTwice) {
    ASSERT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    // A hard link gives the held file the other printer's name, and then its only name.
    ASSERT_EQ(link(dir_.File(kKey).c_str(), dir_.File(kOtherKey).c_str()), 0);
    // The held file now has two links, so its other name is unusable, both here and in another
    // process.
    EXPECT_EQ(Of(Locks().Acquire(kOtherKey, Record::Linked)), State::Unusable);
    EXPECT_EQ(ProbedElsewhere(kOtherKey), State::Unusable) << "two links";
    ASSERT_EQ(unlink(dir_.File(kKey).c_str()), 0);
    // With one link left, the name is still unusable here, yet another process sees it held. So
    // this look did not open and close the held file, which would have released the lock.
    EXPECT_EQ(Of(Locks().Probe(kOtherKey)), State::Unusable);
    EXPECT_EQ(Of(Locks().Acquire(kOtherKey, Record::Linked)), State::Unusable);
    EXPECT_EQ(Locks().HoldsForTesting(kOtherKey), 0);
    EXPECT_EQ(ProbedElsewhere(kOtherKey), State::HeldElsewhere) << "a look here let go of the lock";
    // The hold is released through its first key even though that name no longer exists.
    Locks().Release(kKey, Record::Ended);
    EXPECT_EQ(ProbedElsewhere(kOtherKey), State::Free);
}

TEST_F(PrinterLockTest, OtherUsersCanLockItWhateverTheUmask) {
    // A umask of 077 would make a new file 0600. The lock file must come out 0666 whatever the
    // umask.
    const mode_t previous = umask(077);
    EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    umask(previous);
    struct stat info{};
    ASSERT_EQ(stat(dir_.File(kKey).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    Locks().Release(kKey, Record::Ended);
    if (geteuid() != 0) GTEST_SKIP() << "another user's view needs root to become that user";
    // The directory becomes world-writable and sticky, so another uid can create files in it. The
    // root-owned 0644 file cannot be opened for writing by that uid.
    ASSERT_EQ(chmod(dir_.Path().c_str(), 01777), 0);
    // A file we cannot write cannot carry a record lock: unusable, and left as it is.
    dir_.WriteFile(kOtherKey, "ended\n");
    ASSERT_EQ(chmod(dir_.File(kOtherKey).c_str(), 0644), 0);
    // The child gives up root for another uid and gid, takes kKey and records Linked. When told to
    // go on, it tries the read-only kOtherKey file.
    Forked nobody(
        [] {
            if (setgid(65534) != 0 || setuid(65534) != 0) return 'u';
            const State mine = Of(Locks().Acquire(kKey, Record::Linked));
            Locks().Record(kKey, Record::Linked);
            return Letter(mine);
        },
        [] { return Letter(Of(Locks().Acquire(kOtherKey, Record::Linked))); });
    ASSERT_TRUE(nobody.Started());
    EXPECT_EQ(nobody.Answer(), Letter(State::Free));
    EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::HeldElsewhere);
    EXPECT_EQ(nobody.Go(), Letter(State::Unusable));
    EXPECT_EQ(FileText(kOtherKey), "ended\n");
    nobody.Kill();
    // After the other user's process is killed, the parent finds the "linked\n" record it left.
    EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::LeftLinked);
}

// A program of ours that waits for a printer opens its lock file to look at it: the release
// tells whether one did while the lock was held here, and nothing else counts.
TEST_F(PrinterLockTest, AReleaseTellsWhetherAnotherProgramLookedWhileItWasHeld) {
    auto lookElsewhere = [] {
        Forked child([] { return Letter(Of(Locks().Probe(kKey))); });
        return child.Answer() == Letter(State::HeldElsewhere);
    };
    ASSERT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    // Nobody looked while the lock was held, so the release returns false.
    EXPECT_FALSE(Locks().Release(kKey, Record::Ended)) << "nobody looked";

    // Neither a look before the hold nor this process's own look counts.
    EXPECT_EQ(ProbedElsewhere(kKey), State::Free);  // a look before the hold
    ASSERT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    EXPECT_EQ(Of(Locks().Probe(kKey)), State::HeldHere);  // this process's own look
    EXPECT_FALSE(Locks().Release(kKey, Record::Ended));

    ASSERT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    ASSERT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::HeldHere);
    ASSERT_TRUE(lookElsewhere());
    // Only the last release reports a look; the first of the two holds returns false.
    EXPECT_FALSE(Locks().Release(kKey, Record::Ended)) << "not the last hold";
    EXPECT_TRUE(Locks().Release(kKey, Record::Ended)) << "another process's look was missed";
    EXPECT_EQ(ProbedElsewhere(kKey), State::Free);

    // Looks at another printer's lock held here are that one's.
    ASSERT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    // A look at kKey is counted for kKey alone, so releasing kOtherKey returns false.
    ASSERT_EQ(Of(Locks().Acquire(kOtherKey, Record::Linked)), State::Free);
    ASSERT_TRUE(lookElsewhere());
    EXPECT_FALSE(Locks().Release(kOtherKey, Record::Ended));
    EXPECT_TRUE(Locks().Release(kKey, Record::Ended));
}

TEST_F(PrinterLockTest, ThreadsShareTheCount) {
    std::vector<std::thread> threads;
    // Four threads, two per key, each run 200 rounds of take, record, look and release. A take may
    // find the lock Free or HeldHere, held by a sibling thread, but never Unusable or
    // HeldElsewhere. Because every round ends with Ended, the file must end as "ended\n" with no
    // holds left.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const std::string& key = t % 2 ? kKey : kOtherKey;
            for (int i = 0; i < 200; ++i) {
                const State got = Of(Locks().Acquire(key, Record::Linked));
                if (got == State::Unusable || got == State::HeldElsewhere) ADD_FAILURE() << Name(got);
                Locks().Record(key, Record::Linked);
                (void)Of(Locks().Probe(key));
                Locks().Release(key, Record::Ended);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& key : {kKey, kOtherKey}) {
        EXPECT_EQ(Locks().HoldsForTesting(key), 0);
        EXPECT_EQ(FileText(key), "ended\n");
        EXPECT_EQ(ProbedElsewhere(key), State::Free);
    }
}

// With kKey held, each kind of entry planted at kOtherKey must stay unusable through 300 looks and
// 300 takes, with no change in the descriptor count. A descriptor kept per call would show up as
// 600 more.
TEST_F(PrinterLockTest, NamesPlantedBesideAHeldFileCostNoDescriptor) {
    ASSERT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    const std::string held = dir_.File(kKey);
    const std::string other = dir_.File(kOtherKey);
    struct Case {
        const char* name;
        std::function<bool()> plant;
        std::function<void()> clear;
    } cases[] = {
        {"hard link to the held file", [&] { return link(held.c_str(), other.c_str()) == 0; },
         [&] { unlink(other.c_str()); }},
        {"the held file's only name", [&] { return rename(held.c_str(), other.c_str()) == 0; },
         [&] { rename(other.c_str(), held.c_str()); }},
        {"symlink to the held file", [&] { return symlink(held.c_str(), other.c_str()) == 0; },
         [&] { unlink(other.c_str()); }},
        {"fifo", [&] { return mkfifo(other.c_str(), 0666) == 0; }, [&] { unlink(other.c_str()); }},
        {"directory", [&] { return mkdir(other.c_str(), 0777) == 0; }, [&] { rmdir(other.c_str()); }},
        {"oversized file",
         [&] {
             dir_.WriteFile(kOtherKey, std::string(65, 'l'));
             return true;
         },
         [&] { unlink(other.c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.plant());
        const size_t before = OpenDescriptors();
        for (int i = 0; i < 300; ++i) {
            EXPECT_EQ(Of(Locks().Probe(kOtherKey)), State::Unusable);
            EXPECT_EQ(Of(Locks().Acquire(kOtherKey, Record::Linked)), State::Unusable);
            // Stops at the first failure, so a failing case does not print 600 failures.
            if (HasFailure()) break;
        }
        EXPECT_EQ(OpenDescriptors(), before);
        EXPECT_EQ(Locks().HoldsForTesting(kOtherKey), 0);
        c.clear();
        // Another process must still see kKey held, so no look closed the held file's descriptor.
        EXPECT_EQ(ProbedElsewhere(kKey), State::HeldElsewhere) << "a look let go of the held file";
    }
    EXPECT_EQ(Of(Locks().Probe(kKey)), State::HeldHere);
}

// Runs in a Reporter child, so its mount namespace or file size limit never touches the test
// process. If neither can be had, the child returns "" and the test is skipped.
TEST_F(PrinterLockTest, AFileWhoseFirstRecordCannotBeWrittenIsNeverMade) {
    for (const bool proc : {true, false}) {
        SCOPED_TRACE(proc ? "through /proc" : "without /proc");
        const std::string full = dir_.File(proc ? "full" : "full-without-proc");
        ASSERT_EQ(mkdir(full.c_str(), 0777), 0);
        const std::string missing = dir_.File("no-proc");
        // Its own mount namespace (or file size limit) is the child's alone.
        Reporter child([&](const Reporter&) -> std::string {
            std::vector<std::string> logged;
            SetLogSinkForTesting([&](const std::string& line) { logged.push_back(line); });
            const std::string way = FillUp(full);
            if (way.empty()) return "";
            SetPrinterLockDirectoryForTesting(full);
            if (!proc) SetPrinterLockProcDirectoryForTesting(missing);
            // Clears any note the child inherited from the parent's memory, so the one expected
            // log line is the child's own.
            Locks().ResetUnusableNoteForTesting();
            std::string found = way + "\n";
            found += std::string("first ") + Name(Of(Locks().Acquire(kKey, Record::Linked)));
            found += std::string(", again ") + Name(Of(Locks().Acquire(kKey, Record::Linked)));
            found += ", holds " + std::to_string(Locks().HoldsForTesting(kKey));
            struct stat info{};
            found += lstat((full + "/" + kKey).c_str(), &info) == 0 ? ", a file" : ", no file";
            std::set<std::string> names = Names(full);
            names.erase("filler");
            for (const auto& name : names) found += ", left " + name;
            found += std::string(", look ") + Name(Of(Locks().Probe(kKey)));
            found += ", logged " + std::to_string(logged.size());
            // Any logged line without the expected phrase is appended to the report, so a
            // different message makes the comparison fail.
            for (const auto& line : logged) {
                if (line.find("cannot write its record") == std::string::npos) found += ": " + line;
            }
            return found;
        });
        const std::string report = child.Finish();
        const size_t end = report.find('\n');
        if (report.empty()) GTEST_SKIP() << "no way to fill a directory: no mount namespace, no file size limit";
        ASSERT_NE(end, std::string::npos) << report;
        // Both takes are unusable, no hold or file is left, and no name besides the filler
        // remains. Probe finds nothing and says Free.
        EXPECT_EQ(report.substr(end + 1), "first Unusable, again Unusable, holds 0, no file, look Free, logged 1")
            << "with " << report.substr(0, end);
    }
}

// The watcher opens the name without following symlinks and without blocking, as fast as it can.
// Every file it meets must have mode 0666, one link and, unless locked, a whole record. The main
// loop makes and removes the file 1000 times so the watcher can meet it just as it is made.
TEST_F(PrinterLockTest, NoProgramMeetsANewFileHalfMade) {
    const std::string path = dir_.File(kKey);
    for (const bool proc : {true, false}) {
        SCOPED_TRACE(proc ? "through /proc" : "without /proc");
        // Another program's view: open, status, record, as fast as it can.
        Reporter watcher([&](const Reporter& self) -> std::string {
            int seen = 0;
            while (!self.Stopping()) {
                const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                if (fd < 0) continue;
                struct stat info{};
                char text[80] = {};
                const bool stated = fstat(fd, &info) == 0;
                // As programs of ours do, the record is read only while nobody holds the lock: its
                // holder may be writing another, and a read that meets a write may see both.
                struct flock holder {};
                holder.l_type = F_WRLCK;
                holder.l_whence = SEEK_SET;
                // F_GETLK with l_start and l_len zero covers the whole file and reports a lock
                // held by another process. The watcher holds none itself.
                const bool held = fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
                const ssize_t got = held ? -1 : pread(fd, text, sizeof text - 1, 0);
                close(fd);
                if (stated && info.st_nlink == 0) continue;  // removed by the test meanwhile
                ++seen;
                const std::string record(text, got > 0 ? static_cast<size_t>(got) : 0);
                const bool whole =
                    held || record.rfind("linked\n", 0) == 0 || record.rfind("ended\n", 0) == 0;
                if (!stated || (info.st_mode & 07777) != 0666 || info.st_nlink != 1 || !whole) {
                    char mode[16];
                    snprintf(mode, sizeof mode, "%o", info.st_mode & 07777);
                    return "met it with mode " + std::string(mode) + ", " + std::to_string(info.st_nlink) +
                           " links and the record \"" + record + "\"";
                }
            }
            // A watcher that never met a file returns "never met it", which fails the test.
            return seen > 0 ? "" : "never met it";
        });
        std::optional<WithoutProc> withoutProc;
        if (!proc) withoutProc.emplace(dir_.File("no-proc"));
        for (int i = 0; i < 1000; ++i) {
            const State got = Of(Locks().Acquire(kKey, Record::Linked));
            Locks().Release(kKey, Record::Ended);
            ASSERT_EQ(unlink(path.c_str()), 0);
            ASSERT_EQ(got, State::Free) << "round " << i;
        }
        EXPECT_EQ(watcher.Finish(), "");
        // The directory must end empty, so no other name used while making a file may remain.
        EXPECT_EQ(Names(dir_.Path()), std::set<std::string>{}) << "a private name was left behind";
    }
}

// The hook changes what kOtherKey names right after the lock code looks at the name. heldFile
// makes it a new name for the held kKey file; link plus rename means the name is never absent.
// newFile puts a fresh "linked\n" file with mode 0666 there.
TEST_F(PrinterLockTest, ANameThatChangesBetweenTheLookAndTheOpenCostsNoHold) {
    const std::string other = dir_.File(kOtherKey);
    const std::string spare = dir_.File("spare");
    const std::string noProc = dir_.File("no-proc");
    // What the other printer's name comes to stand for just after it was looked at.
    auto heldFile = [&] {
        ASSERT_EQ(link(dir_.File(kKey).c_str(), spare.c_str()), 0);
        ASSERT_EQ(rename(spare.c_str(), other.c_str()), 0);
    };
    auto newFile = [&] {
        dir_.WriteFile("spare", "linked\n");
        ASSERT_EQ(chmod(spare.c_str(), 0666), 0);
        ASSERT_EQ(rename(spare.c_str(), other.c_str()), 0);
    };
    // The file looked at keeps a name, only not this one.
    auto movedAside = [&] {
        ASSERT_EQ(rename(other.c_str(), dir_.File("aside").c_str()), 0);
        newFile();
    };
    struct Case {
        const char* name;
        bool proc;
        const char* looked;  // what the name held when looked at (null: nothing)
        std::function<void()> swap;
        State probed;    // a look may answer for the file it looked at while that still exists
        State acquired;  // a hold is always on the file the name stands for
    } cases[] = {
        {"the held file, through /proc", true, "ended\n", heldFile, State::Unusable, State::Unusable},
        {"the held file, without /proc", false, "ended\n", heldFile, State::Unusable, State::Unusable},
        {"another file, through /proc", true, "ended\n", newFile, State::LeftLinked, State::LeftLinked},
        {"another file, without /proc", false, "ended\n", newFile, State::LeftLinked, State::LeftLinked},
        {"another file, the first moved aside", true, "ended\n", movedAside, State::Free, State::LeftLinked},
        {"a file made meanwhile, through /proc", true, nullptr, newFile, State::Free, State::LeftLinked},
        {"a file made meanwhile, without /proc", false, nullptr, newFile, State::Free, State::LeftLinked},
    };
    // The baseline is taken before kKey is held, so the final count must be back at it once kKey
    // is released.
    const size_t baseline = OpenDescriptors();
    ASSERT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = OpenDescriptors();
        std::optional<WithoutProc> withoutProc;
        if (!c.proc) withoutProc.emplace(noProc);
        // Each case looks first, then takes, with the name rebuilt and a new once-hook each time.
        // A look at a file that still exists answers for that file: the file moved aside still
        // says Free ("ended"). A take always answers for the file the name holds after the change.
        for (const bool take : {false, true}) {
            unlink(other.c_str());
            if (c.looked) dir_.WriteFile(kOtherKey, c.looked);
            OnceAfterTheLook swap(c.swap);
            const State got = Of(take ? Locks().Acquire(kOtherKey, Record::Linked) : Locks().Probe(kOtherKey));
            EXPECT_EQ(got, take ? c.acquired : c.probed) << (take ? "taken" : "looked at");
        }
        // A hold gained must be on the file the name now gives, so another process must see
        // kOtherKey held.
        if (Locks().HoldsForTesting(kOtherKey) > 0) {
            EXPECT_EQ(ProbedElsewhere(kOtherKey), State::HeldElsewhere) << "the hold is not on the file named";
            Locks().Release(kOtherKey, Record::Ended);
        }
        ASSERT_EQ(unlink(other.c_str()), 0);
        unlink(dir_.File("aside").c_str());
        EXPECT_EQ(ProbedElsewhere(kKey), State::HeldElsewhere) << "the held file was let go";
        // Only kKey may be left in the directory.
        EXPECT_EQ(Names(dir_.Path()), std::set<std::string>{kKey});
        // Without /proc a file can only be opened again by name: one held here that took the
        // name in that instant stays open until its hold ends.
        if (c.proc) {
            EXPECT_EQ(OpenDescriptors(), before);
        }
    }
    Locks().Release(kKey, Record::Ended);
    EXPECT_EQ(OpenDescriptors(), baseline);
}

TEST_F(PrinterLockTest, EachRecordIsWrittenOnceAndAnEmptyFileSaysNothing) {
    // An empty file under the name was not made by a program of ours: it says nothing.
    dir_.WriteFile(kKey, "");
    // Gives the empty file the mode 0666 that lock files are expected to have.
    ASSERT_EQ(chmod(dir_.File(kKey).c_str(), 0666), 0);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    struct CloseWatch {
        int fd;
        ~CloseWatch() { close(fd); }
    } closeWatch{watch};
    // Watches the file for modifications only, so each write by the lock code produces an event.
    ASSERT_GE(inotify_add_watch(watch, dir_.File(kKey).c_str(), IN_MODIFY), 0);
    // Whether the file was written since last asked.
    auto written = [&] {
        // Reads and discards every pending event without blocking, and reports whether there were
        // any.
        alignas(inotify_event) char events[4096];
        bool any = false;
        while (read(watch, events, sizeof events) > 0) any = true;
        return any;
    };
    // Each step answers its call's look, or a look after it.
    struct Step {
        const char* name;
        std::function<State()> act;
        State answer;
        bool writes;
    } steps[] = {
        {"taken, saying its link ended", [] { return Of(Locks().Acquire(kKey, Record::Ended)); }, State::LeftUnknown, true},
        {"taken again", [] { return Of(Locks().Acquire(kKey, Record::Linked)); }, State::HeldHere, false},
        {"the same record",
         [] {
             Locks().Record(kKey, Record::Ended);
             return Of(Locks().Probe(kKey));
         },
         State::HeldHere, false},
        {"linked",
         [] {
             Locks().Record(kKey, Record::Linked);
             return Of(Locks().Probe(kKey));
         },
         State::HeldHere, true},
        {"linked again",
         [] {
             Locks().Record(kKey, Record::Linked);
             return Of(Locks().Probe(kKey));
         },
         State::HeldHere, false},
        {"one hold let go",
         [] {
             Locks().Release(kKey, Record::Ended);
             return Of(Locks().Probe(kKey));
         },
         State::HeldHere, false},
        {"let go, still linked",
         [] {
             Locks().Release(kKey, Record::Linked);
             return Of(Locks().Probe(kKey));
         },
         State::LeftLinked, false},
        {"taken as left linked", [] { return Of(Locks().Acquire(kKey, Record::Linked)); }, State::LeftLinked, false},
        {"let go, ended",
         [] {
             Locks().Release(kKey, Record::Ended);
             return Of(Locks().Probe(kKey));
         },
         State::Free, true},
    };
    // A record is written only when it differs from the file's text. Taking an empty file with
    // Ended writes "ended". Later Records write only when they change the text ("linked"), and
    // releases write only on the last hold with a new record. So "let go, still linked" writes
    // nothing, and the final Ended release writes.
    for (const auto& step : steps) {
        EXPECT_EQ(step.act(), step.answer) << step.name;
        EXPECT_EQ(written(), step.writes) << step.name;
    }
    EXPECT_EQ(FileText(), "ended\n");
}

}  // namespace
