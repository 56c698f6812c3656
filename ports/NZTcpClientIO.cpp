/*
 * Implements a TCP client transport in two layers. NZTcpClientIO's opens only reset flags and its
 * socket calls fail, while NZTcpClientIO_ios uses a real IPv4 socket. BaseWrite and
 * BaseReadDirectly set the send or receive timeout and then call socket_send or socket_recv, which
 * the _ios class overrides. An _ios Open parses the addresses, creates and adopts the descriptor,
 * binds if asked, connects within the timeout, marks the port opened and starts the reader thread;
 * it closes the socket again if any later step fails. BaseClose and the reader's socket_recv share
 * own_close_, so a close the port started itself is not reported as a dropped link.
 */
#include "ports/NZTcpClientIO.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/Diagnostic.h"
#include "ports/PortTiming.h"
#include "ports/RAZIThread.h"

// Read once at construction, so later changes to the port timing do not reach clients that already
// exist.
NZTcpClientIO::NZTcpClientIO() : closeWaitMs(GetPortTiming().tcpCloseWaitMs) {}

// The base class has no socket. It only resets the flags and returns whatever IsOpened says; the
// _ios override does the real open.
bool NZTcpClientIO::Open(const char*, const char*, unsigned short, unsigned int) {
    ClearFlags();
    return IsOpened();
}

bool NZTcpClientIO::OpenA(const char* local_ip, const char* dest_ip, unsigned short dest_port,
                          unsigned int timeout) {
    return Open(local_ip, dest_ip, dest_port, timeout);
}

// Wide addresses are narrowed first. If either one cannot be narrowed, the flags are cleared and
// the open fails before any socket is created.
bool NZTcpClientIO::OpenW(const wchar_t* local_ip, const wchar_t* dest_ip,
                          unsigned short dest_port, unsigned int timeout) {
    const NZNarrowAddress local(local_ip), dest(dest_ip);
    if (!local.ok() || !dest.ok()) {
        ClearFlags();
        return false;
    }
    return Open(local.get(), dest.get(), dest_port, timeout);
}

// Uses no local bind, port 9100 and a connect limit of 5000 ms.
bool NZTcpClientIO::Open(const char* dest_ip) { return Open(nullptr, dest_ip, 9100, 5000); }
// The base socket calls always fail, so BaseWrite and BaseReadDirectly on a base object return -1.
int NZTcpClientIO::socket_send(const unsigned char*, unsigned long) { return -1; }
int NZTcpClientIO::socket_recv(unsigned char*, unsigned long) { return -1; }
bool NZTcpClientIO::setsockopt_keepalive(bool) { return false; }
bool NZTcpClientIO::setsockopt_keepalivevals(bool, unsigned int, unsigned int, unsigned int) {
    return false;
}

// If the send timeout cannot be set, the write fails before any byte is sent.
int NZTcpClientIO::BaseWrite(const unsigned char* data, size_t length, unsigned int timeout_ms) {
    if (!setsockopt_sndtimeo(timeout_ms)) return -1;
    return socket_send(data, length);
}

int NZTcpClientIO::BaseReadDirectly(unsigned char* buffer, size_t length,
                                        unsigned int timeout_ms) {
    if (!setsockopt_rcvtimeo(timeout_ms)) return -1;
    return socket_recv(buffer, length);
}

// ---- NZTcpClientIO_ios -------------------------------------------------------------------

bool NZTcpClientIO_ios::connectWithin(int fd, const sockaddr_in& to, unsigned int timeout_ms) {
    // Unreachable printers must not hold an open for the system's minutes of SYN retries;
    // a timeout of 0 leaves the limit to the system.
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode lets connect return at once so that poll can bound the wait. The old flags
    // are kept so blocking mode can be restored at the end.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    // After EINTR the attempt goes on in the background, as after EINPROGRESS.
    if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
        // The deadline uses the monotonic clock, so changes to the wall clock neither stretch nor
        // cut the wait.
        const int64_t deadline = RAZITimeStamp::GetMonotonicMs() + timeout_ms;
        for (;;) {
            int wait_ms = -1;
            if (timeout_ms != 0) {
                // The remaining time is recomputed on each pass. With a 3000 ms limit and a poll
                // cut short by a signal after 1200 ms, the next poll waits 1800 ms. At or past the
                // deadline the loop ends unconnected.
                const int64_t left = deadline - RAZITimeStamp::GetMonotonicMs();
                if (left <= 0) break;
                wait_ms = static_cast<int>(std::min<int64_t>(left, INT_MAX));
            }
            pollfd p{fd, POLLOUT, 0};
            // Writable means the connect has finished, either well or badly. A result of 0 is a
            // timeout, and any error other than EINTR ends the wait unconnected.
            const int r = ::poll(&p, 1, wait_ms);
            if (r < 0 && errno == EINTR) continue;
            if (r > 0) {
                int error = 0;
                socklen_t size = sizeof error;
                // SO_ERROR holds the result of the background connect. Any non-zero value, such as
                // a refused connection, leaves the socket unconnected.
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            }
            break;
        }
    }
    // The flags are restored on every path. If restoring them fails, the open fails even after a
    // successful connect.
    return ::fcntl(fd, F_SETFL, flags) == 0 && connected;
}

bool NZTcpClientIO_ios::Open(const char* local_ip, const char* dest_ip, unsigned short dest_port,
                             unsigned int timeout) {
    ClearFlags();
    // Cleared so that socket_recv reports a peer close again after an earlier close of this
    // object.
    own_close_.store(false);
    uint32_t destination, local;
    if (!ParseAddress(dest_ip, &destination)) return false;
    // A null or empty local address means no bind. Any other local address must parse, or the open
    // fails before a socket exists.
    const bool bind_wanted = local_ip != nullptr && *local_ip != '\0';
    if (bind_wanted && !ParseAddress(local_ip, &local)) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    // From here on, every failure releases the descriptor through the socket base's BaseClose,
    // called directly so this class's graceful shutdown is skipped.
    adoptDescriptor(fd);
    // Port 0 lets the system choose the local port.
    if (bind_wanted && !bind_addr(local_ip, 0)) {
        NZSocketIO_ios::BaseClose();
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dest_port);
    to.sin_addr.s_addr = destination;
    if (!connectWithin(fd, to, timeout)) {
        NZSocketIO_ios::BaseClose();
        return false;
    }
    // Follows NZThreadIO's order: the port is marked opened before the reader starts. 1024 is the
    // largest read packet size that NZThreadIO accepts.
    SetOpened(true);
    SetReadPacketSize(1024);
    // If the reader cannot start, the open fails: the socket is closed and opened is cleared
    // again.
    if (!StartReadThread()) {
        NZSocketIO_ios::BaseClose();
        SetOpened(false);
        return false;
    }
    return true;
}

int NZTcpClientIO_ios::socket_send(const unsigned char* data, unsigned long length) {
    // error starts at EBADF and only the lambda overwrites it, so the diagnostic has a code even
    // when the lambda never ran.
    int error = EBADF;
    const ssize_t r = withDescriptor<ssize_t>(-1, [&](int fd) {
        ssize_t n;
        do {
            // A printer that reset the link must give -1, not SIGPIPE.
            n = ::send(fd, data, length, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        // errno is captured at once, before the diagnostic or any other call can change it.
        error = errno;
        return n;
    });
    if (r < 0) {
        PrintDiagnostic("NZTcpClientIO_ios socket_send: send error: %d\n", error);
    }
    return static_cast<int>(r);
}

int NZTcpClientIO_ios::socket_recv(unsigned char* buffer, unsigned long length) {
    int error = EBADF;
    const ssize_t r = withDescriptor<ssize_t>(-1, [&](int fd) {
        const ssize_t n = ::recv(fd, buffer, length, 0);
        error = errno;
        return n;
    });
    // Any positive count is returned as is. Zero and negative results are sorted out below.
    if (r > 0) return static_cast<int>(r);
    if (r == 0) {
        // Our own close shuts the socket down to wake this reader: that is no news.
        if (!IsCancelRead() && !own_close_.load()) {
            PrintDiagnostic("NZTcpClientIO_ios socket_recv: recv 0. connection closed.\r\n");
        }
        // A peer close and a timeout both return 0; only a peer close marks the port unreadable.
        SetUnreadable(true);
        return 0;
    }
    // A timeout, or a signal that cut the wait short: the connection is fine.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 0;
    PrintDiagnostic("NZTcpClientIO_ios socket_recv: recv failed with error: %d\n", error);
    // Marking the port invalid is what lets NZThreadIO close it on a close thread.
    SetInvalid(true);
    return -1;
}


void NZTcpClientIO_ios::BaseClose() {
    // Set first, so the reader's recv of 0 after the shutdown is not reported as a dropped link.
    own_close_.store(true);
    if (gracefulClose && IsOpened()) {
        int error = 0;
        const int shut = withDescriptor(0, [&](int fd) {
            // SHUT_WR sends end-of-stream to the printer but keeps the read side open, so bytes
            // the printer still sends reach the reader until the printer closes its end.
            const int r = ::shutdown(fd, SHUT_WR);
            error = errno;
            return r;
        });
        if (shut != 0) {
            PrintDiagnostic("NZTcpClientIO_ios BaseClose: shutdown failed with error: %d\n", error);
        } else if (OnReaderThread()) {
            // Closed from a received or status callback: the reader that would see the
            // printer's end is this very thread, so there is nothing to wait for.
        } else if (!WaitReadThreadFinished(closeWaitMs)) {
            PrintDiagnostic("NZTcpClientIO_ios BaseClose: force closesocket\n");
            // The socket base wakes the reader, waits for it, and only then closes.
        }
    }
    // Reached on every path, whether or not the graceful shutdown or the wait succeeded.
    NZSocketIO_ios::BaseClose();
}

bool NZTcpClientIO_ios::setsockopt_keepalive(bool on) {
    const int value = on ? 1 : 0;
    return withDescriptor(false, [&](int fd) {
        return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) == 0;
    });
}

// Reports success without setting anything, so the idle time passed to setsockopt_keepalivevals
// has no effect here.
bool NZTcpClientIO_ios::setsockopt_keepidle(unsigned int) { return true; }

bool NZTcpClientIO_ios::setsockopt_keepintvl(unsigned int interval_ms) {
    // Converts milliseconds to whole seconds, rounding down: 2500 becomes 2, and anything below
    // 1000 becomes 0.
    const int value = static_cast<int>(interval_ms / 1000);
    return withDescriptor(false, [&](int fd) {
        return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, sizeof value) == 0;
    });
}

bool NZTcpClientIO_ios::setsockopt_keepcnt(unsigned int count) {
    const int value = static_cast<int>(count);
    return withDescriptor(false, [&](int fd) {
        return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &value, sizeof value) == 0;
    });
}

bool NZTcpClientIO_ios::setsockopt_keepalivevals(bool on, unsigned int idle_ms,
                                                 unsigned int interval_ms, unsigned int count) {
    // Stops at the first step that fails and leaves the later options unchanged.
    return setsockopt_keepalive(on) && setsockopt_keepidle(idle_ms) &&
           setsockopt_keepintvl(interval_ms) && setsockopt_keepcnt(count);
}
