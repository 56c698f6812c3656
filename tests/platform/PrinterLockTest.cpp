// The per-printer lock files that let programs of this library share a computer's printers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

const std::string kBus = "0123456789abcdef0123456789abcdef";
const std::string kKey = PrinterLocks::KeyFor(kBus, "AA:BB:CC:DD:EE:01");
const std::string kOtherKey = PrinterLocks::KeyFor(kBus, "AA:BB:CC:DD:EE:02");

PrinterLocks& Locks() { return PrinterLocks::Instance(); }

// A forked child: runs `before`, sends its one-letter answer, waits for the parent's word (or
// its SIGKILL), runs `after`, sends that answer and exits at once (_exit: it owns nothing of
// the test's).
class Forked {
public:
    Forked(std::function<char()> before, std::function<char()> after = [] { return '-'; }) {
        if (pipe2(answers_, O_CLOEXEC) != 0 || pipe2(go_, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ != 0) return;
        char answer = before();
        (void)!write(answers_[1], &answer, 1);
        char word = 0;
        if (read(go_[0], &word, 1) != 1) _exit(2);
        answer = after();
        (void)!write(answers_[1], &answer, 1);
        _exit(0);
    }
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

char Letter(State state) { return static_cast<char>('0' + static_cast<int>(state)); }

size_t OpenDescriptors() {
    size_t count = 0;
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
    explicit WithoutProc(const std::string& missing) { SetPrinterLockProcDirectoryForTesting(missing); }
    ~WithoutProc() { SetPrinterLockProcDirectoryForTesting(""); }
};

// Runs once, the next time a lock file's name has been looked at.
class OnceAfterTheLook {
public:
    explicit OnceAfterTheLook(std::function<void()> act) {
        SetPrinterLockLookHookForTesting([act = std::move(act), done = std::make_shared<bool>(false)](const std::string&) {
            if (!*done) act();
            *done = true;
        });
    }
    ~OnceAfterTheLook() { SetPrinterLockLookHookForTesting(nullptr); }
};

// What another process finds when it looks.
State ProbedElsewhere(const std::string& key) {
    Forked child([&] { return Letter(Of(Locks().Probe(key))); });
    return static_cast<State>(child.Answer() - '0');
}

// The record as another process reads it: a read here would open the file again and so let
// go of this process's lock. 'l'inked, 'e'nded, '0' for nothing, '?' for anything else.
char RecordElsewhere(const std::string& path) {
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
    void SetUp() override { SetPrinterLockDirectoryForTesting(dir_.Path()); }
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
    EXPECT_EQ(RecordElsewhere(dir_.File(kKey)), 'l');
    // A look from this process must not open the file again: any close would drop the lock.
    EXPECT_EQ(Of(Locks().Probe(kKey)), State::HeldHere);
    EXPECT_EQ(ProbedElsewhere(kKey), State::HeldElsewhere);
    Locks().Release(kKey, Record::Ended);
    EXPECT_EQ(Locks().HoldsForTesting(kKey), 1);
    EXPECT_EQ(RecordElsewhere(dir_.File(kKey)), 'l') << "one hold remains: nothing recorded yet";
    EXPECT_EQ(ProbedElsewhere(kKey), State::HeldElsewhere);
    Locks().Release(kKey, Record::Ended);
    EXPECT_EQ(Locks().HoldsForTesting(kKey), 0);
    EXPECT_EQ(FileText(), "ended\n");
    EXPECT_EQ(ProbedElsewhere(kKey), State::Free);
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
    EXPECT_EQ(child.Answer(), Letter(State::HeldElsewhere)) << "the child took its parent's hold for its own";
    Locks().Release(kKey, Record::Ended);
    EXPECT_EQ(ProbedElsewhere(kKey), State::Free) << "the living child kept the lock its parent released";
    EXPECT_EQ(child.Go(), Letter(State::Free));
    EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    EXPECT_EQ(ProbedElsewhere(kKey), State::HeldElsewhere);
}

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
    SetPrinterLockDirectoryForTesting(dir_.File("missing"));
    EXPECT_EQ(Of(Locks().Probe(kKey)), State::Free) << "nothing there is anyone's";
    EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Unusable);
    EXPECT_EQ(Of(Locks().Acquire("", Record::Linked)), State::Unusable);
    EXPECT_EQ(Of(Locks().Probe("../" + kKey)), State::Unusable);
}

TEST_F(PrinterLockTest, FilesOfOtherUsersAndUntrustedFilesAreNeverFollowedOrWritten) {
    std::vector<std::string> logged;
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
        if (S_ISDIR(after.st_mode)) {
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
        unlink(target.c_str());
    }
    EXPECT_LE(logged.size(), 1u) << "only the process's first unusable lock is logged";
    for (const auto& line : logged) EXPECT_NE(line.find("coordinated by what BlueZ shows alone"), std::string::npos) << line;
}

TEST_F(PrinterLockTest, AFileHeldHereUnderAnotherNameIsNeverOpenedTwice) {
    ASSERT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    // A hard link gives the held file the other printer's name, and then its only name.
    ASSERT_EQ(link(dir_.File(kKey).c_str(), dir_.File(kOtherKey).c_str()), 0);
    EXPECT_EQ(Of(Locks().Acquire(kOtherKey, Record::Linked)), State::Unusable);
    EXPECT_EQ(ProbedElsewhere(kOtherKey), State::Unusable) << "two links";
    ASSERT_EQ(unlink(dir_.File(kKey).c_str()), 0);
    EXPECT_EQ(Of(Locks().Probe(kOtherKey)), State::Unusable);
    EXPECT_EQ(Of(Locks().Acquire(kOtherKey, Record::Linked)), State::Unusable);
    EXPECT_EQ(Locks().HoldsForTesting(kOtherKey), 0);
    EXPECT_EQ(ProbedElsewhere(kOtherKey), State::HeldElsewhere) << "a look here let go of the lock";
    Locks().Release(kKey, Record::Ended);
    EXPECT_EQ(ProbedElsewhere(kOtherKey), State::Free);
}

TEST_F(PrinterLockTest, OtherUsersCanLockItWhateverTheUmask) {
    const mode_t previous = umask(077);
    EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    umask(previous);
    struct stat info{};
    ASSERT_EQ(stat(dir_.File(kKey).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    Locks().Release(kKey, Record::Ended);
    if (geteuid() != 0) GTEST_SKIP() << "another user's view needs root to become that user";
    ASSERT_EQ(chmod(dir_.Path().c_str(), 01777), 0);
    // A file we cannot write cannot carry a record lock: unusable, and left as it is.
    dir_.WriteFile(kOtherKey, "ended\n");
    ASSERT_EQ(chmod(dir_.File(kOtherKey).c_str(), 0644), 0);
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
    EXPECT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::LeftLinked);
}

TEST_F(PrinterLockTest, ThreadsShareTheCount) {
    std::vector<std::thread> threads;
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
            if (HasFailure()) break;
        }
        EXPECT_EQ(OpenDescriptors(), before);
        EXPECT_EQ(Locks().HoldsForTesting(kOtherKey), 0);
        c.clear();
        EXPECT_EQ(ProbedElsewhere(kKey), State::HeldElsewhere) << "a look let go of the held file";
    }
    EXPECT_EQ(Of(Locks().Probe(kKey)), State::HeldHere);
}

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
    const size_t baseline = OpenDescriptors();
    ASSERT_EQ(Of(Locks().Acquire(kKey, Record::Linked)), State::Free);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = OpenDescriptors();
        std::optional<WithoutProc> withoutProc;
        if (!c.proc) withoutProc.emplace(noProc);
        for (const bool take : {false, true}) {
            unlink(other.c_str());
            if (c.looked) dir_.WriteFile(kOtherKey, c.looked);
            OnceAfterTheLook swap(c.swap);
            const State got = Of(take ? Locks().Acquire(kOtherKey, Record::Linked) : Locks().Probe(kOtherKey));
            EXPECT_EQ(got, take ? c.acquired : c.probed) << (take ? "taken" : "looked at");
        }
        if (Locks().HoldsForTesting(kOtherKey) > 0) {
            EXPECT_EQ(ProbedElsewhere(kOtherKey), State::HeldElsewhere) << "the hold is not on the file named";
            Locks().Release(kOtherKey, Record::Ended);
        }
        ASSERT_EQ(unlink(other.c_str()), 0);
        unlink(dir_.File("aside").c_str());
        EXPECT_EQ(ProbedElsewhere(kKey), State::HeldElsewhere) << "the held file was let go";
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

}  // namespace
