#pragma once
// Test peers on loopback: plain POSIX sockets with deadlines, a log collector and RTCM frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocols/rtcm.hpp"

namespace vox::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `cond` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

class LogLines {
public:
    std::function<void(const std::string&)> fn() {
        return [this](const std::string& line) {
            std::lock_guard l(m_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard l(m_);
        return lines_;
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    bool has_prefix(const std::string& prefix) const {
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::size_t count_prefix(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    bool wait(const std::string& line, std::chrono::milliseconds limit = 5000ms) const {
        return eventually([&] { return has(line); }, limit);
    }
    bool wait_prefix(const std::string& prefix, std::chrono::milliseconds limit = 5000ms) const {
        return eventually([&] { return has_prefix(prefix); }, limit);
    }
    std::string dump() const {
        std::string s;
        for (const auto& l : lines()) s += l + "\n";
        return s;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// A TCP socket owned by the test.
class Sock {
public:
    Sock() = default;
    explicit Sock(int fd) : fd_(fd) {}
    Sock(Sock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Sock& operator=(Sock&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Sock() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    bool send_all(std::string_view data) const {
        while (!data.empty()) {
            auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Appends what arrives within `limit`; returns false when the peer closed (or reset).
    bool recv_for(std::string& out, std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
        char buf[65536];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Reads until `out` holds `size` bytes, the peer closes, or the deadline passes.
    bool recv_until(std::string& out, std::size_t size, std::chrono::milliseconds limit = 5000ms) const {
        const auto end = Clock::now() + limit;
        while (out.size() < size && Clock::now() < end)
            if (!recv_for(out, 50ms)) return out.size() >= size;
        return out.size() >= size;
    }
    // Everything until the peer closes (or the deadline).
    std::string recv_all(std::chrono::milliseconds limit = 5000ms) const {
        std::string out;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end)
            if (!recv_for(out, 50ms)) break;
        return out;
    }
    bool peer_closed(std::chrono::milliseconds limit = 5000ms) const {
        const auto end = Clock::now() + limit;
        std::string sink;
        while (Clock::now() < end)
            if (!recv_for(sink, 50ms)) return true;
        return false;
    }

private:
    int fd_ = -1;
};

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Connects to 127.0.0.1:port; `rcvbuf` > 0 shrinks the receive buffer first.
inline Sock connect_to(std::uint16_t port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    auto a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return Sock{};
    }
    return Sock{fd};
}

class Listener {
public:
    explicit Listener(std::uint16_t port = 0) {
        fd_ = Sock(::socket(AF_INET, SOCK_STREAM, 0));
        int one = 1;
        ::setsockopt(fd_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto a = loopback(port);
        ::bind(fd_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_.fd(), 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_.fd(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    std::uint16_t port() const { return port_; }
    Sock accept(std::chrono::milliseconds limit = 5000ms) const {
        pollfd p{fd_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Sock{};
        return Sock(::accept(fd_.fd(), nullptr, nullptr));
    }
    void close() { fd_.close(); }

private:
    Sock fd_;
    std::uint16_t port_ = 0;
};

// A port that was free a moment ago.
inline std::uint16_t free_port() {
    Listener l;
    return l.port();
}

// A port where nothing listens (connections are refused).
inline std::uint16_t closed_port() { return free_port(); }

// A valid RTCM 3 frame: message number `type` in the first 12 bits, then `len - 2` filler bytes
// derived from `seq`.
inline std::string rtcm_frame(unsigned type, std::size_t len, std::uint32_t seq) {
    std::string f;
    f.push_back(static_cast<char>(0xD3));
    f.push_back(static_cast<char>((len >> 8) & 0x03));
    f.push_back(static_cast<char>(len & 0xFF));
    f.push_back(static_cast<char>(type >> 4));
    f.push_back(static_cast<char>((type & 0x0F) << 4));
    for (std::size_t i = 2; i < len; ++i) f.push_back(static_cast<char>((seq * 131 + i * 7) & 0xFF));
    const auto crc = crc24q(as_bytes(f));
    f.push_back(static_cast<char>(crc >> 16));
    f.push_back(static_cast<char>(crc >> 8));
    f.push_back(static_cast<char>(crc));
    return f;
}

}  // namespace vox::test
