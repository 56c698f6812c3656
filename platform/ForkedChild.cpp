#include "platform/ForkedChild.h"

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<pid_t> g_bleProcess{0};
std::atomic<pid_t> g_refusalLogged{0};

}  // namespace

void NoteBleStarted() {
    pid_t none = 0;
    g_bleProcess.compare_exchange_strong(none, getpid());
}

bool InForkedChild() {
    const pid_t owner = g_bleProcess.load();
    return owner != 0 && owner != getpid();
}

bool BleRefusedInForkedChild() {
    if (!InForkedChild()) return false;
    const pid_t self = getpid();
    // Written straight to the descriptor: the logger's lock may be one the fork left held.
    static constexpr char kLine[] =
        "Bluetooth LE is not available in a forked child process: use it after exec, or not at all\n";
    if (g_refusalLogged.exchange(self) != self) (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
    return true;
}
