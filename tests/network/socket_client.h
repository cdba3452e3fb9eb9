// A plain TCP client of the device's web server for the network tests: one connection, a
// request, bounded reads, and the ways a client can leave (a half close, a reset). Runs inside
// the test's private network namespace (tests/network/lab.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tests/network/lab.h"

namespace lab {

class SocketClient {
  public:
    explicit SocketClient(int receive_buffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && receive_buffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    ~SocketClient() {
        if (fd_ >= 0) close(fd_);
    }
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // Connects to the device's port 80 and sends the request.
    bool request(const std::string& text) {
        sockaddr_in device{};
        device.sin_family = AF_INET;
        device.sin_port = htons(80);
        inet_pton(AF_INET, kDeviceIp, &device.sin_addr);
        timeval limit{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect too
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&device), sizeof device) != 0) return false;
        return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Reads until `count` bytes have come in all, the peer closes or resets, or `limit` passes.
    void read(std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[8192];
        while (received.size() < count && !ended && std::chrono::steady_clock::now() < deadline) {
            pollfd wait_for{fd_, POLLIN, 0};
            if (poll(&wait_for, 1, 50) <= 0) continue;
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            } else {
                ended = true;
                reset = n < 0 && errno == ECONNRESET;
            }
        }
    }
    // Bytes received by the kernel and not read yet.
    std::size_t unread() const {
        int n = 0;
        return ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The connection's local port (0 before it is connected).
    uint16_t local_port() const {
        sockaddr_in own{};
        socklen_t size = sizeof own;
        return getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &size) == 0 ? ntohs(own.sin_port) : 0;
    }
    // shutdown(SHUT_WR): our FIN goes out, the answer can still be read.
    void half_close() { shutdown(fd_, SHUT_WR); }
    // Closes with SO_LINGER 0: the kernel sends a reset instead of a FIN.
    void reset_connection() {
        const linger now{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close(fd_);
        fd_ = -1;
    }

    std::string received;
    bool ended = false;  // the peer closed (or reset) the connection
    bool reset = false;  // ... with a reset

  private:
    int fd_ = -1;
};

}  // namespace lab
