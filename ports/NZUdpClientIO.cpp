/*
 * Implements a UDP client transport in two layers. NZUdpClientIO's opens only reset flags and its
 * socket calls fail, while NZUdpClientIO_ios uses an IPv4 datagram socket. Both _ios open forms go
 * through openSocket, which parses the addresses, creates and adopts the descriptor, binds if
 * asked, and stores the destination that BaseWrite sends every datagram to. Open then enables
 * address reuse and broadcast, marks the port opened and starts the reader thread; OpenNonThread
 * marks it opened without a reader. BaseWrite and BaseReadDirectly set the socket timeout before
 * calling socket_sendto or socket_recvfrom.
 */
#include "ports/NZUdpClientIO.h"

#include "base/Diagnostic.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>


// The base class has no socket. Its opens only reset the flags and report IsOpened, and the _ios
// class overrides them.
bool NZUdpClientIO::Open(const char*, unsigned short, const char*, unsigned short) {
    ClearFlags();
    return IsOpened();
}

bool NZUdpClientIO::OpenA(const char* local_ip, unsigned short local_port, const char* dest_ip,
                          unsigned short dest_port) {
    return Open(local_ip, local_port, dest_ip, dest_port);
}

// If either wide address cannot be narrowed, the flags are cleared and the open fails without
// creating a socket.
bool NZUdpClientIO::OpenW(const wchar_t* local_ip, unsigned short local_port,
                          const wchar_t* dest_ip, unsigned short dest_port) {
    const NZNarrowAddress local(local_ip), dest(dest_ip);
    if (!local.ok() || !dest.ok()) {
        ClearFlags();
        return false;
    }
    return Open(local.get(), local_port, dest.get(), dest_port);
}

// Uses no local address, local port 0 and destination port 5100.
bool NZUdpClientIO::Open(const char* dest_ip) { return Open(nullptr, 0, dest_ip, 5100); }

bool NZUdpClientIO::OpenNonThread(const char*, unsigned short, const char*, unsigned short) {
    ClearFlags();
    return IsOpened();
}

bool NZUdpClientIO::OpenNonThreadA(const char* local_ip, unsigned short local_port,
                                   const char* dest_ip, unsigned short dest_port) {
    return OpenNonThread(local_ip, local_port, dest_ip, dest_port);
}

bool NZUdpClientIO::OpenNonThreadW(const wchar_t* local_ip, unsigned short local_port,
                                   const wchar_t* dest_ip, unsigned short dest_port) {
    const NZNarrowAddress local(local_ip), dest(dest_ip);
    if (!local.ok() || !dest.ok()) {
        ClearFlags();
        return false;
    }
    return OpenNonThread(local.get(), local_port, dest.get(), dest_port);
}

// The base socket calls always fail, so reads and writes on a base object return -1.
int NZUdpClientIO::socket_sendto(const unsigned char*, size_t, uint32_t, unsigned short) {
    return -1;
}

int NZUdpClientIO::socket_recvfrom(unsigned char*, size_t, uint32_t*, unsigned short*) {
    return -1;
}

bool NZUdpClientIO::setsockopt_broadcast(bool) { return false; }

// Each write goes to the destination stored by the last successful openSocket.
int NZUdpClientIO::BaseWrite(const unsigned char* data, size_t length, unsigned int timeout_ms) {
    if (!setsockopt_sndtimeo(timeout_ms)) return -1;
    return socket_sendto(data, length, destinationAddress, destinationPort);
}

int NZUdpClientIO::BaseReadDirectly(unsigned char* buffer, size_t length,
                                        unsigned int timeout_ms) {
    if (!setsockopt_rcvtimeo(timeout_ms)) return -1;
    // The sender's address and port are not wanted here, so null is passed for both.
    return socket_recvfrom(buffer, length, nullptr, nullptr);
}

// ---- NZUdpClientIO_ios -------------------------------------------------------------------

bool NZUdpClientIO_ios::openSocket(const char* local_ip, unsigned short local_port,
                                   const char* dest_ip, unsigned short dest_port) {
    ClearFlags();
    uint32_t destination, local;
    // A bind happens when either a local address or a local port is given. For example, a null
    // address with port 5000 binds that port on any address, while null with 0 binds nothing.
    const bool bind_wanted = (local_ip != nullptr && *local_ip != '\0') || local_port != 0;
    if (!ParseAddress(dest_ip, &destination)) return false;
    // Only a non-empty local address is parsed. The parsed value is not used afterwards; the parse
    // only rejects text that is not an address.
    if (local_ip != nullptr && *local_ip != '\0' && !ParseAddress(local_ip, &local)) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    adoptDescriptor(fd);
    if (bind_wanted && !bind_addr(local_ip, local_port)) {
        Close();  // answers from the descriptor, so this closes it (and fires a closed hook)
        closeDescriptor();
        return false;
    }
    // Stored only after every step has succeeded, so a failed open leaves the previous destination
    // in place.
    destinationAddress = destination;
    destinationPort = dest_port;
    return true;
}

bool NZUdpClientIO_ios::Open(const char* local_ip, unsigned short local_port, const char* dest_ip,
                             unsigned short dest_port) {
    if (!openSocket(local_ip, local_port, dest_ip, dest_port)) return false;
    // Both results are ignored, so a failure here does not fail the open.
    setsockopt_reuseaddr(true);
    setsockopt_broadcast(true);
    SetOpened(true);
    // 1024 is the largest read packet size that NZThreadIO accepts.
    SetReadPacketSize(1024);
    // If the reader cannot start, the descriptor is closed and opened is cleared, so the open
    // fails.
    if (!StartReadThread()) {
        closeDescriptor();
        SetOpened(false);
        return false;
    }
    return true;
}

bool NZUdpClientIO_ios::OpenNonThread(const char* local_ip, unsigned short local_port,
                                      const char* dest_ip, unsigned short dest_port) {
    if (!openSocket(local_ip, local_port, dest_ip, dest_port)) return false;
    // No reader thread is started and the read packet size is left unchanged.
    SetOpened(true);
    return true;
}

int NZUdpClientIO_ios::socket_sendto(const unsigned char* data, size_t length, uint32_t ip,
                                     unsigned short port) {
    // The address is built on each call. ip is used as given in network byte order, and the port
    // is converted with htons.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ip;
    int error = EBADF;
    const ssize_t r = withDescriptor<ssize_t>(-1, [&](int fd) {
        ssize_t n;
        do {
            // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE. A send cut short by a signal
            // is retried.
            n = ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } while (n < 0 && errno == EINTR);
        error = errno;
        return n;
    });
    if (r < 0) {
        PrintDiagnostic("NZUdpClientIO_ios socket_sendto: sendto error: %d\n", error);
        // Every send error gives -1 after the diagnostic.
        return -1;
    }
    return static_cast<int>(r);
}

int NZUdpClientIO_ios::socket_recvfrom(unsigned char* buffer, size_t length, uint32_t* ip,
                                       unsigned short* port) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    int error = EBADF;
    const ssize_t r = withDescriptor<ssize_t>(-1, [&](int fd) {
        const ssize_t n = ::recvfrom(fd, buffer, length, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        error = errno;
        return n;
    });
    // Any non-negative result counts as success. A zero-length datagram therefore returns 0, the
    // same result as a timeout below.
    if (r >= 0) {
        if (ip != nullptr) *ip = from.sin_addr.s_addr;
        // The port is written in network byte order as received, and so is the address.
        if (port != nullptr) *port = from.sin_port;
        return static_cast<int>(r);
    }
    // A timeout, or a signal that cut the wait short: nothing arrived, the socket is fine.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 0;
    PrintDiagnostic("NZUdpClientIO_ios socket_recvfrom: recvfrom failed with error: %d\n", error);
    // Marking the socket invalid hands it to NZThreadIO's close thread. The raw -1 is returned.
    SetInvalid(true);
    return static_cast<int>(r);
}

bool NZUdpClientIO_ios::setsockopt_broadcast(bool on) {
    const int value = on ? 1 : 0;
    return withDescriptor(false, [&](int fd) {
        return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
    });
}

