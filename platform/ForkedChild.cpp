#include "platform/ForkedChild.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

// Namespace-scope atomics only: constant-initialised, so no guard a fork could leave held.
std::atomic<bool> g_bleUsed{false};
std::atomic<bool> g_forkedChild{false};
std::atomic<bool> g_forkHandlerRegistered{false};
std::atomic<bool> g_refusalLogged{false};

void MarkForkedChild() {
    if (g_bleUsed.load()) g_forkedChild.store(true);
    g_refusalLogged.store(false);  // each child says it once
}

void RegisterForkHandler() {
    if (!g_forkHandlerRegistered.exchange(true)) pthread_atfork(nullptr, nullptr, MarkForkedChild);
}

// Also at load, before any thread of the application can be in a first call: two first calls
// at once cannot then leave a window where one goes on before the handler is in place.
[[gnu::constructor]] void RegisterForkHandlerAtLoad() { RegisterForkHandler(); }

}  // namespace

void NoteBleStarted() {
    RegisterForkHandler();
    g_bleUsed.store(true);
}

bool InForkedChild() { return g_forkedChild.load(); }

bool BleRefusedInForkedChild() {
    NoteBleStarted();
    if (!InForkedChild()) return false;
    // Written straight to the descriptor: the logger's lock may be one the fork left held.
    static constexpr char kLine[] =
        "Bluetooth LE is not available in a forked child process: use it after exec, or not at all\n";
    if (!g_refusalLogged.exchange(true)) (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
    return true;
}
