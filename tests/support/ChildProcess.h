#pragma once
// The test program run again as a child process that plays one role: a function registered
// by name, which the child runs as its only test ("ChildRole.<name>"), so GoogleTest's
// assertions work there. A role is registered with GoogleTest only in a child started for
// it, so it is never a test of a normal run or of a listing.
//
//   QV_CHILD_ROLE(OpenAndWait) {                       // at namespace scope in a test file
//       ASSERT_TRUE(UseBluezRadioForTesting());
//       void* port = CP_Port_OpenBtBle(std::getenv("PRINTER"), 0);
//       ASSERT_NE(port, nullptr);
//       qvtest::ChildProcess::Report("opened");
//       pause();
//   }
//
//   qvtest::ChildProcess child("OpenAndWait", {{"PRINTER", address}});
//   ASSERT_TRUE(child.Started()) << child.Error();
//   ASSERT_TRUE(child.WaitForReport("opened", 20s)) << child.Output();
//   child.Signal(SIGKILL);
//   const auto status = child.Wait(5s);               // the wait status, or none yet
//
// The child gets the parent's environment less GoogleTest's variables, plus the given ones.
// Its DBUS_SYSTEM_BUS_ADDRESS, inherited (PrivateBus sets it) or given (a bus that keeps the
// parent's library off, PrivateBus::Library::KeptOff), must name a bus of the test's own: a
// child is refused otherwise, so that none can reach the machine's system bus.
// Its stdout and stderr go to one file, printed when the test has failed. A role ends as a
// test does (exit status 0, or 1 after a failed assertion) unless it exits by itself. A child
// still running when the object goes is killed (SIGKILL) and reaped.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "support/TempDir.h"

namespace qvtest {

using ChildRoleFunction = void (*)();

// Enters a role in the process's table; in a child started for this role, also registers the
// test that runs it. For QV_CHILD_ROLE.
bool RegisterChildRole(const char* name, ChildRoleFunction role);

// Where a child program finds its test's printer-lock directory: a child gets its parent's,
// so that the programs of one test meet each other and no one else.
constexpr const char* kPrinterLockDirectoryVariable = "QV_TEST_PRINTER_LOCK_DIRECTORY";

class ChildProcess {
public:
    ChildProcess(const std::string& role, const std::map<std::string, std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0 && error_.empty(); }
    // Why it did not start.
    const std::string& Error() const { return error_; }
    pid_t Pid() const { return pid_; }

    // Waits for the child's exit; its wait status, or none while it still runs at the bound.
    std::optional<int> Wait(std::chrono::milliseconds within);
    // False once the child has been reaped.
    bool Signal(int signal);
    // Waits until the child reported the line (Report); false at the bound or once the child
    // has gone without it.
    bool WaitForReport(const std::string& line, std::chrono::milliseconds within);
    // Waits until the child reported a line that starts with the prefix: the first such line,
    // or none at the bound or once the child has gone without one.
    std::optional<std::string> WaitForReportStartingWith(const std::string& prefix, std::chrono::milliseconds within);
    // What the child wrote to stdout and stderr so far.
    std::string Output() const;

    // In a child: tells the parent a line (no newline in it).
    static void Report(const std::string& line);
    // "exited with 0", "killed by signal 9".
    static std::string Describe(int status);

private:
    void Start(const std::string& role, const std::map<std::string, std::string>& environment);
    void Reap(int status);
    // The first whole reported line that starts with the prefix, reading until the deadline.
    std::optional<std::string> FindReport(const std::string& prefix, bool wholeLine,
                                          std::chrono::steady_clock::time_point deadline);

    const std::string role_;
    TempDir dir_;
    pid_t pid_ = -1;
    int pidFd_ = -1;
    int reports_ = -1;
    std::string reportText_;
    std::optional<int> status_;
    std::string error_;
};

}  // namespace qvtest

// Defines a child role: the braces that follow are its body.
#define QV_CHILD_ROLE(name)                                                                                 \
    static void QvChildRole_##name();                                                                       \
    [[maybe_unused]] static const bool qvChildRoleRegistered_##name =                                       \
        ::qvtest::RegisterChildRole(#name, &QvChildRole_##name);                                            \
    static void QvChildRole_##name()
