/*
 * Runs a TCP server on a kernel-chosen loopback port for tests, served by one background thread.
 * Test threads queue cues (send, close, reset, stop or resume reading, sync) and read back what
 * clients sent. The service thread polls an eventfd, the listener and each open connection; it
 * takes in new clients, applies the queued cues in order to the latest connection, then reads and
 * answers registered triggers. Shared state sits under one mutex, and each change is announced on
 * one condition variable that the Wait calls and Sync block on. Cue serials let Sync tell when
 * everything queued before it has been applied.
 */
#include "support/LoopbackTcpPrinter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

LoopbackTcpPrinter::LoopbackTcpPrinter() : LoopbackTcpPrinter(Options{}) {}

// Throws if either descriptor cannot be made or the bind or listen fails; the thread is started
// last, once every member it reads is set.
LoopbackTcpPrinter::LoopbackTcpPrinter(Options options) : options_(options) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listen_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("LoopbackTcpPrinter: socket");
    if (options_.receiveBuffer > 0) {
        // Set on the listener so accepted connections start with it (window sized at SYN).
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer, sizeof(int));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free port, which getsockname then reads back into port_.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("LoopbackTcpPrinter: bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

// stop_ is set under the mutex and the thread is woken so that its next check returns; descriptors
// are closed only after the join, because until then the thread may still be using them.
LoopbackTcpPrinter::~LoopbackTcpPrinter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    for (auto &c : connections_)
        if (c.fd >= 0) ::close(c.fd);
    ::close(listen_fd_);
    ::close(wake_fd_);
}

// Adds 1 to the eventfd counter, so a poll on the read end wakes; several wakes before a read fold
// into one.
void LoopbackTcpPrinter::Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// The serial is given under the same lock as the push, so serials rise in queue order, which Sync
// relies on.
void LoopbackTcpPrinter::Push(CueKind kind, Bytes data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cues_.push_back(Cue{kind, std::move(data), ++cues_given_});
    }
    Wake();
}

void LoopbackTcpPrinter::Send(Bytes data) { Push(CueKind::Send, std::move(data)); }
void LoopbackTcpPrinter::Close() { Push(CueKind::Close); }
void LoopbackTcpPrinter::Reset() { Push(CueKind::Reset); }
void LoopbackTcpPrinter::StopReading() { Push(CueKind::StopReading); }
void LoopbackTcpPrinter::ResumeReading() { Push(CueKind::ResumeReading); }

// Queues an empty Sync cue and waits until cues_applied_ reaches its serial; cues are applied in
// FIFO order, so by then every cue queued before it has been applied. Returns false on timeout.
bool LoopbackTcpPrinter::Sync(int timeout_ms) {
    uint64_t target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cues_.push_back(Cue{CueKind::Sync, {}, ++cues_given_});
        target = cues_given_;
    }
    Wake();
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return cues_applied_ >= target; });
}

void LoopbackTcpPrinter::AddReply(Bytes trigger, Bytes reply, bool once) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(Reply{std::move(trigger), std::move(reply), once, false, {}});
}

bool LoopbackTcpPrinter::WaitForConnections(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return connections_.size() >= count; });
}

size_t LoopbackTcpPrinter::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

// Reads the latest connection; empty before any client has connected.
Bytes LoopbackTcpPrinter::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.empty() ? Bytes{} : connections_.back().received;
}

Bytes LoopbackTcpPrinter::Received(size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection < connections_.size() ? connections_[connection].received : Bytes{};
}

bool LoopbackTcpPrinter::WaitForBytes(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return !connections_.empty() && connections_.back().received.size() >= count;
    });
}

bool LoopbackTcpPrinter::WaitForClientClose(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return !connections_.empty() && connections_.back().clientClosed;
    });
}

bool LoopbackTcpPrinter::ClientClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !connections_.empty() && connections_.back().clientClosed;
}

// Builds an 8-byte frame: the fixed first byte, the five data bytes, the type, then the XOR of
// those seven bytes as a check byte.
Bytes LoopbackTcpPrinter::StatusFrame(const uint8_t data[5], uint8_t type) {
    Bytes f{0x53, data[0], data[1], data[2], data[3], data[4], type, 0};
    uint8_t x = 0;
    for (int i = 0; i < 7; ++i) x ^= f[i];
    f[7] = x;
    return f;
}

// Builds a 12-byte little-endian header (fixed first byte, type, 16-bit command, 32-bit parameter,
// 16-bit body length) followed by the body; byte 10 is the XOR of bytes 0 to 9 and byte 11 the XOR
// of the body. A body {0x01, 0x02} gives length bytes 0x02 0x00 and byte 11 = 0x03.
Bytes LoopbackTcpPrinter::FramedPacket(uint8_t type, uint16_t command, uint32_t parameter,
                                       const Bytes &body) {
    const auto n = static_cast<uint16_t>(body.size());
    Bytes p{0x03,
            type,
            static_cast<uint8_t>(command),
            static_cast<uint8_t>(command >> 8),
            static_cast<uint8_t>(parameter),
            static_cast<uint8_t>(parameter >> 8),
            static_cast<uint8_t>(parameter >> 16),
            static_cast<uint8_t>(parameter >> 24),
            static_cast<uint8_t>(n),
            static_cast<uint8_t>(n >> 8),
            0,
            0};
    for (int i = 0; i < 10; ++i) p[10] ^= p[i];
    for (uint8_t b : body) p[11] ^= b;
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// ---- service thread ---------------------------------------------------------------------
// Only this thread touches the descriptors; the others see connections_ under the mutex.

void LoopbackTcpPrinter::Serve() {
    // The poll set is rebuilt on each pass, because connections are added, closed and paused
    // between passes; index maps each slot after the first two back to its connection.
    for (;;) {
        std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        std::vector<size_t> index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            for (size_t i = 0; i < connections_.size(); ++i) {
                const auto &c = connections_[i];
                if (c.fd < 0) continue;
                fds.push_back({c.fd, static_cast<short>(c.reading ? POLLIN : 0), 0});
                index.push_back(i);
            }
        }
        // An infinite timeout: only the eventfd, the listener or a client can wake the loop.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        // Draining the eventfd resets its counter, so the next poll blocks again.
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
        }
        // A client whose connect returned is taken in before cues that act on the latest
        // connection (a Send right after an open, say) are applied.
        if (fds[1].revents & POLLIN) Accept();
        for (;;) {
            Cue cue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
                if (cues_.empty()) break;
                cue = std::move(cues_.front());
                cues_.pop_front();
            }
            // Applied outside the lock; the serial is recorded only afterwards, so a Sync waiter
            // sees its cue as done only once it has really been applied.
            ApplyCue(cue);
            std::lock_guard<std::mutex> lock(mutex_);
            cues_applied_ = cue.serial;
            changed_.notify_all();
        }
        // Cues applied above may have closed a connection listed in index; ReadFrom checks fd
        // again under the lock.
        for (size_t k = 0; k < index.size(); ++k)
            if (fds[k + 2].revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(index[k]);
    }
}

void LoopbackTcpPrinter::Accept() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Connection c;
    c.fd = fd;
    connections_.push_back(std::move(c));
    changed_.notify_all();
}

// Every cue acts on the most recent connection only; with none, the cue is dropped, though Serve
// still counts it as applied.
void LoopbackTcpPrinter::ApplyCue(const Cue &cue) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connections_.empty()) return;
        Connection &c = connections_.back();
        switch (cue.kind) {
            case CueKind::StopReading: c.reading = false; return;
            case CueKind::ResumeReading: c.reading = true; return;
            case CueKind::Close: CloseConnection(c); return;
            case CueKind::Reset:
                if (c.fd >= 0) {
                    // Linger on with a zero timeout makes close send a reset instead of an orderly
                    // shutdown.
                    linger l{1, 0};
                    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                }
                CloseConnection(c);
                return;
            case CueKind::Sync: return;
            case CueKind::Send: break;
        }
        fd = c.fd;
    }
    // The send runs outside the lock so that a send that blocks on a full client window does not
    // hold up the test threads.
    if (fd >= 0) SendAll(fd, cue.data);
}

// ownClosed records that this side closed the connection, as opposed to clientClosed.
void LoopbackTcpPrinter::CloseConnection(Connection &c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.ownClosed = true;
}

void LoopbackTcpPrinter::SendAll(int fd, const Bytes &data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL keeps a send to a peer that has gone from raising SIGPIPE; an error or
        // zero-byte send ends the attempt silently, and EINTR retries.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Connections are only appended, never removed, so index i stays valid while the lock is dropped
// for recv.
void LoopbackTcpPrinter::ReadFrom(size_t i) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = connections_[i].fd;
        if (fd < 0 || !connections_[i].reading) return;
    }
    uint8_t buf[4096];
    // MSG_DONTWAIT so a wake for a connection that has nothing left does not block the service
    // thread; such a wake returns with nothing recorded.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Connection &c = connections_[i];
    // A zero-byte recv means the client ended its stream; an error closes the connection at once,
    // and end of stream closes it only when the options ask for that.
    if (n <= 0) {
        c.clientClosed = true;
        if (n < 0 || options_.onClientClose == OnClientClose::CloseAtOnce) {
            CloseConnection(c);
        } else {
            c.reading = false;  // keep it open, but stop polling an ended stream
        }
    } else {
        c.received.insert(c.received.end(), buf, buf + n);
    }
    changed_.notify_all();
    if (n > 0) RunReplies(i);
}

// Called with the mutex held.
void LoopbackTcpPrinter::RunReplies(size_t i) {
    // scanned holds, per reply and per connection, the offset from which to search next, so bytes
    // already searched are not answered twice.
    Connection &c = connections_[i];
    for (auto &r : replies_) {
        if (r.trigger.empty() || (r.once && r.used)) continue;
        if (r.scanned.size() <= i) r.scanned.resize(i + 1, 0);
        for (;;) {
            auto from = c.received.begin() + static_cast<std::ptrdiff_t>(r.scanned[i]);
            // With trigger "ABC" and 10 bytes received with no match, keep is min(10, 2) = 2 and
            // scanning resumes at 8, so a trigger split across two reads is still found. A hit at
            // offset 4 moves the start to 7 and searches again, so repeated triggers each get a
            // reply unless the reply is once.
            auto hit = std::search(from, c.received.end(), r.trigger.begin(), r.trigger.end());
            if (hit == c.received.end()) {
                // Keep a tail that may still grow into a match.
                size_t keep = std::min(c.received.size(), r.trigger.size() - 1);
                // max keeps the offset from moving back behind a match already answered.
                r.scanned[i] = std::max(r.scanned[i], c.received.size() - keep);
                break;
            }
            r.scanned[i] = static_cast<size_t>(hit - c.received.begin()) + r.trigger.size();
            if (c.fd >= 0) SendAll(c.fd, r.reply);
            r.used = true;
            if (r.once) break;
        }
    }
}

}  // namespace qvtest
