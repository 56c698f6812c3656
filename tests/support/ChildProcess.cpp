/*
 * Runs the test program again as a child that executes one registered role as its only GoogleTest
 * test, and lets the parent watch it. Roles enter a static table as their QV_CHILD_ROLE
 * initializers run, and a child finds its own role in the environment. Before starting a child,
 * the parent checks that the bus address is the test's own. It then builds the child's
 * environment, sends the child's output to a file and hands it a pipe on descriptor 3. Lines the
 * child writes through Report pile up in reportText_ as FindReport reads the pipe. A pidfd lets
 * Wait sleep until the child exits before reaping it.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "platform/PrinterLock.h"

extern char** environ;

namespace qvtest {
namespace {

// Carries the name of the role a child must run; set for the child by ChildEnvironment.
constexpr const char* kRoleVariable = "QV_TEST_CHILD_ROLE";
constexpr const char* kReportVariable = "QV_TEST_CHILD_REPORT_FD";
// The write end of the pipe is moved to this fixed descriptor in the child, and kReportVariable
// tells the child its number.
constexpr int kReportFd = 3;
// The suite of the registered role tests, which the child's --gtest_filter selects.
constexpr const char* kSuite = "ChildRole";

using Clock = std::chrono::steady_clock;

std::map<std::string, ChildRoleFunction>& Roles() {
    // A function-local static, so roles registered from other files' static initializers find it
    // built whatever their order.
    static std::map<std::string, ChildRoleFunction> roles;
    return roles;
}

class RoleTest : public ::testing::Test {
public:
    explicit RoleTest(ChildRoleFunction role) : role_(role) {}
    void TestBody() override {
        // The child takes the lock directory its parent handed down before the role body runs.
        if (const char* directory = std::getenv(kPrinterLockDirectoryVariable)) SetPrinterLockDirectoryForTesting(directory);
        role_();
    }

private:
    const ChildRoleFunction role_;
};

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0, so a passed deadline polls without waiting instead of passing poll a negative,
    // that is endless, timeout.
    return left > 0 ? static_cast<int>(left) : 0;
}

bool StartsWith(const char* text, const std::string& prefix) {
    // Only the prefix's length is compared, so a text shorter than the prefix does not match.
    return std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// The same rule as the library's switch to BlueZ: a bus of the test's own, never the machine's.
bool OwnBus(const char* address) { return address && *address && !std::strstr(address, "system_bus_socket"); }

std::vector<std::string> ChildEnvironment(const std::string& role, const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    // Copies the parent's environment, leaving out GoogleTest's variables, the role, report and
    // lock-directory variables, and any name given in extra, so each variable appears once.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // GoogleTest's settings (a filter, sharding, an output file) are the parent's run's.
        if (StartsWith(*entry, "GTEST_") || StartsWith(*entry, std::string(kRoleVariable) + "=") ||
            StartsWith(*entry, std::string(kReportVariable) + "=") ||
            StartsWith(*entry, std::string(kPrinterLockDirectoryVariable) + "=")) {
            continue;
        }
        const char* equals = std::strchr(*entry, '=');
        // An entry without '=' is kept as it stands.
        if (equals && extra.count(std::string(*entry, static_cast<size_t>(equals - *entry)))) continue;
        out.emplace_back(*entry);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    // Without a given directory, the child gets the one this process uses now, so the programs of
    // one test share their locks.
    if (!extra.count(kPrinterLockDirectoryVariable)) {
        out.push_back(std::string(kPrinterLockDirectoryVariable) + "=" + PrinterLockDirectory());
    }
    out.push_back(std::string(kRoleVariable) + "=" + role);
    out.push_back(std::string(kReportVariable) + "=" + std::to_string(kReportFd));
    return out;
}

// The pointers point into strings, which must outlive the spawn and stay unchanged; the final null
// ends argv or envp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

bool RegisterChildRole(const char* name, ChildRoleFunction role) {
    // Every process, parent or child, enters every role, so a parent can refuse an unknown name
    // before spawning.
    Roles()[name] = role;
    const char* wanted = std::getenv(kRoleVariable);
    // Only a child started for this role registers the test, so a normal run or a test listing
    // shows no ChildRole tests.
    if (wanted && std::strcmp(wanted, name) == 0) {
        ::testing::RegisterTest(kSuite, name, nullptr, nullptr, __FILE__, __LINE__,
                                [role]() -> ::testing::Test* { return new RoleTest(role); });
    }
    return true;
}

ChildProcess::ChildProcess(const std::string& role, const std::map<std::string, std::string>& environment)
    : role_(role) {
    Start(role, environment);
}

ChildProcess::~ChildProcess() {
    // A child not yet reaped is killed and waited for, retrying on EINTR, so no process or zombie
    // outlives the object.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (pidFd_ >= 0) close(pidFd_);
    if (reports_ >= 0) close(reports_);
    // HasFailure covers every failure of the current test, including ones the parent recorded, so
    // the output also helps when a parent-side assertion failed.
    if (pid_ > 0 && ::testing::Test::HasFailure()) {
        std::cerr << "---- child " << role_ << " (pid " << pid_ << ")"
                  << (status_ ? ", " + Describe(*status_) : std::string()) << "\n"
                  << Output() << "---- end of child " << role_ << "\n";
    }
}

void ChildProcess::Start(const std::string& role, const std::map<std::string, std::string>& environment) {
    // An unknown role or a foreign bus fails before any descriptor is made, and pid_ stays -1, so
    // Started is false.
    if (!Roles().count(role)) {
        error_ = "no child role named " + role;
        return;
    }
    const auto given = environment.find("DBUS_SYSTEM_BUS_ADDRESS");
    // A given address takes precedence over the inherited one, as it replaces the inherited one in
    // ChildEnvironment as well.
    if (!OwnBus(given != environment.end() ? given->second.c_str() : std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))) {
        error_ = "DBUS_SYSTEM_BUS_ADDRESS does not name a bus of the test's own";
        return;
    }
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of the child, except the write end that the dup2 below places
    // on descriptor 3, which does not inherit the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe failed: ") + std::strerror(errno);
        return;
    }
    const std::string output = dir_.File("output");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdin is /dev/null, stdout is the output file, and stderr duplicates stdout, so
    // both streams go to one file in write order.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], kReportFd);
    // /proc/self/exe runs this same program, and the filter selects one test, for example
    // ChildRole.OpenAndWait.
    std::vector<std::string> args = {"/proc/self/exe", std::string("--gtest_filter=") + kSuite + "." + role};
    std::vector<std::string> env = ChildEnvironment(role, environment);
    // The pointer vectors are temporaries that last until posix_spawn returns, which is as long as
    // they are needed.
    const int spawned =
        posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, Pointers(args).data(), Pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its own write end, so the read end sees end of file once the child's copy
    // of the descriptor is closed.
    close(pipeFds[1]);
    reports_ = pipeFds[0];
    if (spawned != 0) {
        // pid_ of -1 marks that no child exists, so the destructor neither kills nor reports one;
        // the read end stays open until the destructor closes it.
        pid_ = -1;
        error_ = std::string("could not start the test program again: ") + std::strerror(spawned);
        return;
    }
    // A pidfd becomes readable when the child exits, which Wait polls; without one, Wait falls
    // back to a single waitpid that does not block.
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidFd_ < 0) error_ = std::string("pidfd_open failed: ") + std::strerror(errno);
}

void ChildProcess::Reap(int status) {
    status_ = status;
    // The pidfd has no further use once the status is known.
    if (pidFd_ >= 0) close(pidFd_);
    pidFd_ = -1;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds within) {
    // A reaped child returns its kept status at once, and a child that never started returns none.
    if (pid_ <= 0 || status_) return status_;
    if (pidFd_ >= 0) {
        pollfd p{pidFd_, POLLIN, 0};
        // Returns at exit or when within has passed; after a timeout the waitpid below finds
        // nothing, and none is returned.
        while (poll(&p, 1, static_cast<int>(within.count())) < 0 && errno == EINTR) {
        }
    }
    int status = 0;
    // WNOHANG never blocks, and only a result equal to the pid reaps.
    if (waitpid(pid_, &status, WNOHANG) == pid_) Reap(status);
    return status_;
}

// Refusing once the child is reaped keeps the call from signalling a pid the system may have
// reused.
bool ChildProcess::Signal(int signal) { return pid_ > 0 && !status_ && kill(pid_, signal) == 0; }

bool ChildProcess::WaitForReport(const std::string& line, std::chrono::milliseconds within) {
    return FindReport(line, true, Clock::now() + within).has_value();
}

std::optional<std::string> ChildProcess::WaitForReportStartingWith(const std::string& prefix,
                                                                   std::chrono::milliseconds within) {
    return FindReport(prefix, false, Clock::now() + within);
}

std::optional<std::string> ChildProcess::FindReport(const std::string& prefix, bool wholeLine,
                                                    Clock::time_point deadline) {
    // Surrounding the prefix with newlines matches only at the start of a line and, for wholeLine,
    // only a complete line: "op" matches "opened" as a prefix but not as a whole line.
    const std::string wanted = "\n" + prefix + (wholeLine ? "\n" : "");
    for (;;) {
        // The added leading newline lets the first line match as well.
        const std::string text = "\n" + reportText_;
        const size_t at = text.find(wanted);
        // The match must end at a newline, so a line still being written is not returned yet.
        const size_t end = at == std::string::npos ? at : text.find('\n', at + 1);
        // Returns the line without its newlines. The text stays in reportText_, so a later call
        // can find the same line again.
        if (end != std::string::npos) return text.substr(at + 1, end - at - 1);
        // Once the pipe is closed, only text already read can match.
        if (reports_ < 0) return std::nullopt;
        pollfd p{reports_, POLLIN, 0};
        const int ready = poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[256];
        const ssize_t n = read(reports_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // the child has gone
            close(reports_);
            reports_ = -1;
            // The loop goes round again, so the text already read is checked once more before none
            // is returned.
            continue;
        }
        // Reads may split lines anywhere; the line search above only ever looks at the whole text
        // gathered so far.
        reportText_.append(buffer, static_cast<size_t>(n));
    }
}

std::string ChildProcess::Output() const { return dir_.ReadFile("output"); }

void ChildProcess::Report(const std::string& line) {
    // Outside a child the variable is missing, and nothing is written.
    const char* fd = std::getenv(kReportVariable);
    if (!fd) return;
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // Loops over partial writes; an error other than EINTR drops the rest of the line.
        const ssize_t n = write(std::atoi(fd), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string ChildProcess::Describe(int status) {
    // A role that passed gives "exited with 0"; one killed by SIGKILL gives "killed by signal 9"
    // followed by strsignal's text in parentheses.
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    return "wait status " + std::to_string(status);
}

}  // namespace qvtest
