#include "support/PrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/PrinterLock.h"

extern char** environ;

namespace qvtest {
namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr int kStartTimeoutMs = 10000;

std::string Config(const std::string& socket, const std::string& policy) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <listen>unix:path=" + socket + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n" +
           policy +
           "  </policy>\n"
           "</busconfig>\n";
}

// The daemon prints its address on the pipe once it listens.
std::string ReadAddress(int fd) {
    std::string text;
    char buffer[256];
    while (text.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kStartTimeoutMs) <= 0) return {};
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return {};
        text.append(buffer, static_cast<size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace

// Printers on a bus of the test's own are locked in a directory of its own too: the library of
// this process, and through ChildProcess the programs it starts, never litter /run/lock.
PrivateBus::PrivateBus(Library library, std::string policy) {
    SetPrinterLockDirectoryForTesting(dir_.Path());
    Start(library, policy);
}

void PrivateBus::Start(Library library, const std::string& policy) {
    // Before the daemon runs, so that the library never learns its address.
    if (library == Library::KeptOff) setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_.File("no-bus")).c_str(), 1);
    if (access(kDaemon, X_OK) != 0) {
        reason_ = std::string(kDaemon) + " is not installed (Debian package dbus-daemon)";
        return;
    }
    dir_.WriteFile("bus.conf", Config(dir_.File("bus"), policy));
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        reason_ = std::string("pipe failed: ") + std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);  // dup2 clears close-on-exec
    const std::string log = dir_.File("daemon.log");
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string config = "--config-file=" + dir_.File("bus.conf");
    std::vector<std::string> args = {kDaemon, config, "--nofork", "--nopidfile", "--print-address=3"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, kDaemon, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(pipeFds[0]);
        reason_ = std::string("could not start dbus-daemon: ") + std::strerror(spawned);
        return;
    }
    address_ = ReadAddress(pipeFds[0]);
    close(pipeFds[0]);
    if (address_.empty()) {
        reason_ = "dbus-daemon did not report its address";
        return;
    }
    if (library == Library::Reaches) setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

bool PrivateBus::Freeze(bool frozen) {
    if (pid_ <= 0) return false;
    if (frozen == frozen_) return true;  // no change to wait for
    if (kill(pid_, frozen ? SIGSTOP : SIGCONT) != 0) return false;
    // The daemon is this process's child: its stop or its going on is reported here.
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, frozen ? WUNTRACED : WCONTINUED)) < 0 && errno == EINTR) {
    }
    if (r != pid_) return false;
    frozen_ = frozen;
    return frozen ? WIFSTOPPED(status) : WIFCONTINUED(status);
}

PrivateBus::~PrivateBus() {
    if (PrinterLockDirectory() == dir_.Path()) SetPrinterLockDirectoryForTesting("");
    if (pid_ <= 0) return;
    if (frozen_) kill(pid_, SIGCONT);  // a stopped daemon would not act on SIGTERM
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace qvtest
