/*
 * Runs BlueZoo as a child process and tracks its lifetime: Start spawns the launcher under the
 * build tree's Python with the private bus address in its environment, reads its stdout through a
 * pipe until it prints "ready", and appends its stderr to a log file in the bus directory. Stop
 * sends SIGTERM, waits up to the grace period, then sends SIGKILL and reaps the child. Missing
 * setups set reason_ so tests skip, while a failed start sets failure_ with the log's tail so
 * tests fail. The free helpers normalise UUIDs, build adapter paths and call AddAdapter over a
 * caller's connection.
 */
#include "support/Bluezoo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "support/SdBusHandles.h"

extern char** environ;

namespace qvtest {
namespace {

#ifdef QV_BLUEZOO_VENV
// Empty when the build defines no environment; Start then reports it as a skip reason.
constexpr const char* kVenv = QV_BLUEZOO_VENV;
#else
constexpr const char* kVenv = "";
#endif
#ifdef QV_BLUEZOO_LAUNCHER
constexpr const char* kLauncher = QV_BLUEZOO_LAUNCHER;
#else
constexpr const char* kLauncher = "";
#endif
// Fail keeps only the last 4000 characters of the log, prefixed with "...".
constexpr size_t kLogTail = 4000;

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, because a negative timeout would make poll wait
// forever.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// For example, 100 ms becomes "0.100", the seconds the launcher's --scan-interval takes.
std::string Seconds(std::chrono::milliseconds interval) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(interval.count()) / 1000.0);
    return text;
}

// The caller's environment with the bus variable pointing at the private bus only.
std::vector<std::string> ChildEnvironment(const std::string& address) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The 24 is the length of the prefix; any inherited value is dropped so the only one is
        // the private address appended below.
        if (std::strncmp(*entry, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) out.emplace_back(*entry);
    }
    out.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address);
    // Unbuffered Python output lets the "ready" line reach the pipe at once rather than sitting in
    // a buffer.
    out.push_back("PYTHONUNBUFFERED=1");
    return out;
}

// The pointers refer into the strings, so those must outlive the result; the trailing null ends
// the list as posix_spawn requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Waits for the child's exit within the bound; false when it is still running.
bool WaitExit(pid_t pid, std::chrono::milliseconds bound) {
    // Without a pidfd no wait happens and the result rests on the single non-blocking waitpid
    // below, which also reaps the child when it has exited.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(bound.count()));
        close(fd);
    }
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

Bluezoo::Bluezoo(const PrivateBus& bus, BluezooTiming timing) : address_(bus.Address()), timing_(timing) {
    if (!bus.Ok()) {
        reason_ = "no private bus: " + bus.SkipReason();
        return;
    }
    logPath_ = bus.Directory() + "/bluezoo.log";
    Start();
}

Bluezoo::~Bluezoo() {
    Stop();
    // The log is printed only for a failed test, and only after Stop, so it is complete.
    if (!logPath_.empty() && ::testing::Test::HasFailure()) {
        std::cerr << "---- BlueZoo log (" << logPath_ << ")\n" << Log() << "---- end of BlueZoo log\n";
    }
}

void Bluezoo::Start() {
    const std::string python = std::string(kVenv) + "/bin/python";
    if (*kVenv == '\0' || access(python.c_str(), X_OK) != 0) {
        reason_ = "no BlueZoo environment at " + python + " (scripts/bluezoo-venv.sh BUILD_DIR makes it)";
        return;
    }
    if (access(kLauncher, R_OK) != 0) {
        reason_ = std::string("the BlueZoo launcher is missing: ") + kLauncher;
        return;
    }
    int pipeFds[2];
    // The child's fd 1 is made by dup2, which clears close-on-exec there, while the read end stays
    // closed in the child.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(std::string("pipe failed: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args = {python, kLauncher, "--bus-address", address_,
                                     "--adapter", std::string("0=") + kHostAddress, "--auto-enable",
                                     "--scan-interval", Seconds(timing_.scanInterval),
                                     "--link-setup-delay", std::to_string(timing_.linkSetupDelay.count()),
                                     "--verbose"};
    std::vector<std::string> env = ChildEnvironment(address_);
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, Pointers(args).data(),
                                    Pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read returns 0 once the child exits, which WaitReady
    // takes as failure.
    close(pipeFds[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(pipeFds[0]);
        return Fail(std::string("could not start ") + python + ": " + std::strerror(spawned));
    }
    const bool ready = WaitReady(pipeFds[0]);
    close(pipeFds[0]);
    if (!ready) {
        Stop();
        Fail("BlueZoo did not report ready within " + std::to_string(timing_.startDeadline.count()) + " ms");
    }
}

bool Bluezoo::WaitReady(int fd) {
    const auto deadline = Clock::now() + timing_.startDeadline;
    std::string text;
    char buffer[64];
    // Output is accumulated because "ready\n" may arrive split across reads.
    while (text.find("ready\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;  // it exited
        text.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

void Bluezoo::Stop() {
    // Guards repeated calls: after a failed start, or after the destructor runs Stop again.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!WaitExit(pid_, timing_.stopGrace)) {
        kill(pid_, SIGKILL);
        int status = 0;
        // Blocks until the killed child is reaped, retrying when a signal interrupts waitpid.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

void Bluezoo::Fail(const std::string& what) {
    std::string log = Log();
    if (log.size() > kLogTail) log = "..." + log.substr(log.size() - kLogTail);
    failure_ = what + "\n" + log;
}

std::string Bluezoo::Log() const {
    std::ifstream in(logPath_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Bluezoo::AddAdapter(int id, const std::string& address, std::string* why) const {
    std::string reason;
    BusPtr bus = ConnectBus(address_, reason);
    // Each call opens a connection of its own, closed when bus goes out of scope.
    if (bus && AddBluezooAdapter(bus.get(), id, address, reason)) return BluezooAdapterPath(id);
    if (why) *why = reason;
    return {};
}

std::string BluezUuid(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    // "180A" becomes "0000180a" here, then "0000180a-0000-1000-8000-00805f9b34fb" below; other
    // lengths are only lower-cased.
    if (out.size() == 4) out = "0000" + out;
    if (out.size() == 8) out += "-0000-1000-8000-00805f9b34fb";
    return out;
}

std::string BluezooAdapterPath(int id) { return "/org/bluez/hci" + std::to_string(id); }

bool AddBluezooAdapter(sd_bus* bus, int id, const std::string& address, std::string& why) {
    BusError error;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, "org.bluez", "/org/bluezoo", "org.bluezoo.Manager1", "AddAdapter",
                                     error.get(), &reply, "ys", static_cast<uint8_t>(id), address.c_str());
    MessagePtr owned(reply);
    // An existing adapter counts as success, so adding the same id again does not fail.
    if (r >= 0 || error.Name() == "org.bluezoo.Error.AlreadyExists") return true;
    why = "AddAdapter(" + std::to_string(id) + ", " + address + ") failed: " + error.Text(r);
    return false;
}

}  // namespace qvtest
