#pragma once
// What a thread blocks of the signals the signal-mask tests look at, and the application's
// mask those tests set on the thread that uses the library: SIGTERM and SIGINT open, SIGUSR2
// blocked.
#include <pthread.h>
#include <signal.h>

#include <ostream>

namespace qvtest {

struct BlockedSignals {
    bool term = false;
    bool interrupt = false;
    bool usr2 = false;
    bool operator==(const BlockedSignals&) const = default;
};

inline void PrintTo(const BlockedSignals& b, std::ostream* os) {
    *os << "{TERM " << b.term << ", INT " << b.interrupt << ", USR2 " << b.usr2 << "}";
}

inline BlockedSignals CurrentlyBlocked() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return {sigismember(&mask, SIGTERM) == 1, sigismember(&mask, SIGINT) == 1, sigismember(&mask, SIGUSR2) == 1};
}

class ApplicationMaskOnThisThread {
public:
    ApplicationMaskOnThisThread() {
        pthread_sigmask(SIG_SETMASK, nullptr, &saved_);
        sigset_t mask = saved_;
        sigdelset(&mask, SIGTERM);
        sigdelset(&mask, SIGINT);
        sigaddset(&mask, SIGUSR2);
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
    ~ApplicationMaskOnThisThread() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    ApplicationMaskOnThisThread(const ApplicationMaskOnThisThread&) = delete;
    ApplicationMaskOnThisThread& operator=(const ApplicationMaskOnThisThread&) = delete;

private:
    sigset_t saved_;
};

}  // namespace qvtest
