// A printer's lock file: one hold as the radio takes it around a link (Acquire, Record,
// Release: a look at the name, the open of that file, lock, a look at the name again, read,
// three record writes, unlock, close), the same on a file that does not exist yet (made whole
// and then named, and removed after), and a look at a free one, against a bare open and close
// of the same file in the same temporary directory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/PrinterLock.h"

namespace {

// A fresh directory for the run, removed at its end.
class LockDirectory {
public:
    LockDirectory() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvbench-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        SetPrinterLockDirectoryForTesting(path_);
    }
    ~LockDirectory() {
        SetPrinterLockDirectoryForTesting("");
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

const std::string& Key() {
    static const std::string* key =
        new std::string(PrinterLocks::KeyFor("0123456789abcdef0123456789abcdef", "AA:BB:CC:DD:EE:FF"));
    return *key;
}

void BM_PrinterLockHold(benchmark::State& state) {
    LockDirectory dir;
    auto& locks = PrinterLocks::Instance();
    for (auto _ : state) {
        benchmark::DoNotOptimize(locks.Acquire(Key(), PrinterLinkRecord::Linked));
        locks.Record(Key(), PrinterLinkRecord::Ending);
        locks.Release(Key(), PrinterLinkRecord::Ended);
    }
}
BENCHMARK(BM_PrinterLockHold);

void BM_PrinterLockHoldNewFile(benchmark::State& state) {
    LockDirectory dir;
    auto& locks = PrinterLocks::Instance();
    const std::string path = dir.Path() + "/" + Key();
    for (auto _ : state) {
        benchmark::DoNotOptimize(locks.Acquire(Key(), PrinterLinkRecord::Linked));
        locks.Record(Key(), PrinterLinkRecord::Ending);
        locks.Release(Key(), PrinterLinkRecord::Ended);
        unlink(path.c_str());
    }
}
BENCHMARK(BM_PrinterLockHoldNewFile);

void BM_PrinterLockProbe(benchmark::State& state) {
    LockDirectory dir;
    auto& locks = PrinterLocks::Instance();
    locks.Acquire(Key(), PrinterLinkRecord::Linked);
    locks.Release(Key(), PrinterLinkRecord::Ended);
    for (auto _ : state) benchmark::DoNotOptimize(locks.Probe(Key()));
}
BENCHMARK(BM_PrinterLockProbe);

// Baseline: the bare system calls of opening and closing the lock file.
void BM_OpenCloseBaseline(benchmark::State& state) {
    LockDirectory dir;
    const std::string path = dir.Path() + "/" + Key();
    close(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        close(fd);
    }
}
BENCHMARK(BM_OpenCloseBaseline);

}  // namespace
