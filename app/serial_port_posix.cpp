// Serial port over termios. The descriptor stays non-blocking and every wait is a poll() that
// also watches a wake-up pipe, so a close() from another thread ends a pending read or write at
// once; the descriptor itself is closed only when no operation uses it any more.
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "app/serial_drain_posix.hpp"
#include "app/serial_port.hpp"

namespace vox {

#if defined(__linux__)
// serial_baud_linux.cpp: any rate through termios2 (the kernel headers clash with <termios.h>).
int set_linux_baud(int fd, std::uint32_t baud);
#endif

namespace {

// Formats an errno value as the system's message followed by "(errno N)", so every error text from
// this file carries both the wording and the number.
std::string errno_text(int err) { return fmt::format("{} (errno {})", std::strerror(err), err); }

#if !defined(__linux__)
// Off Linux, only the standard rates listed here are accepted; any other value, such as 250000,
// throws instead of quietly falling back to some nearby speed.
speed_t speed_constant(std::uint32_t baud) {
    switch (baud) {
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        default: throw std::runtime_error(fmt::format("baud rate {} is not supported on this platform", baud));
    }
}
#endif

// Changes only the line speed and leaves the raw 8N1 settings made at open untouched; on Linux a
// non-zero return from the termios2 helper is taken as the errno value to report.
void apply_baud(int fd, std::uint32_t baud) {
#if defined(__linux__)
    if (const int err = set_linux_baud(fd, baud); err != 0) {
        throw std::runtime_error(fmt::format("could not set baud rate {}: {}", baud, errno_text(err)));
    }
#else
    // Reads the current attributes first so that tcsetattr writes them back with only the speed
    // changed.
    termios t{};
    if (::tcgetattr(fd, &t) != 0) throw std::runtime_error(errno_text(errno));
    ::cfsetspeed(&t, speed_constant(baud));
    if (::tcsetattr(fd, TCSANOW, &t) != 0) throw std::runtime_error(errno_text(errno));
#endif
}

// mu_ guards the descriptors, the count of calls in flight and closed_; each I/O method holds a
// Use for its whole run, so close() can never free a descriptor that a running poll or read still
// uses.
class PosixSerialPort final : public SerialPort {
public:
    PosixSerialPort(std::string name, int fd, int wake_r, int wake_w, std::uint32_t baud)
        : name_(std::move(name)), fd_(fd), wake_r_(wake_r), wake_w_(wake_w), baud_(baud) {}
    ~PosixSerialPort() override { release_fds(); }

    // Collects up to n bytes inside one 100 ms window measured from entry, so a trickle of small
    // chunks cannot stretch the call; a short or empty result means the window ran out, not an
    // error, and n = 0 returns an empty buffer without polling.
    Bytes read(std::size_t n) override {
        Use use(*this);
        Bytes out;
        out.resize(n);
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (got < n) {
            // Rounding up to whole milliseconds turns a remaining 0.4 ms into a 1 ms poll instead
            // of a 0 ms poll that would spin; once nothing remains the window is over.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
            const int r = ::poll(pfd, 2, static_cast<int>(left.count()));
            if (r < 0) {
                // A signal cut the wait short; the loop retries with the time left recomputed, so
                // the window still ends on schedule.
                if (errno == EINTR) continue;
                throw std::runtime_error(errno_text(errno));
            }
            // Any event on the wake pipe means close() was called; it is checked before the data,
            // so a closing port stops even when bytes are ready.
            if (pfd[1].revents != 0) throw std::runtime_error("serial port is closed");
            if (r == 0) break;
            if (pfd[0].revents & POLLNVAL) throw std::runtime_error("serial port is closed");
            // Hang-up and error events go to read() as well, so the real condition shows up as an
            // end-of-file or an errno failure below.
            if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t k = ::read(fd_, out.data() + got, n - got);
                if (k > 0) {
                    got += static_cast<std::size_t>(k);
                } else if (k == 0) {
                    throw std::runtime_error(
                        "serial device disconnected: the port reports data but none could be read");
                } else if (errno != EAGAIN && errno != EINTR) {
                    throw std::runtime_error(fmt::format("read failed: {}", errno_text(errno)));
                }
            }
        }
        // Trims the buffer to what arrived; for example, n = 100 with 37 bytes received in the
        // window returns 37 bytes.
        out.resize(got);
        return out;
    }

    // Loops over partial writes until every byte is accepted, then waits in drain_output for the
    // driver's queue to empty; nothing limits the time, so only progress, a device error or
    // close() ends the call.
    void write(ByteSpan data) override {
        Use use(*this);
        std::size_t off = 0;
        while (off < data.size()) {
            const ssize_t k = ::write(fd_, data.data() + off, data.size() - off);
            if (k > 0) {
                off += static_cast<std::size_t>(k);
                continue;
            }
            if (k < 0 && errno == EINTR) continue;
            // k == 0 or EAGAIN means the kernel buffer is full, so control falls through to wait
            // for POLLOUT.
            if (k < 0 && errno != EAGAIN) throw std::runtime_error(fmt::format("write failed: {}", errno_text(errno)));
            // Output buffer full: wait for room, or for close().
            pollfd pfd[2] = {{fd_, POLLOUT, 0}, {wake_r_, POLLIN, 0}};
            if (::poll(pfd, 2, -1) < 0 && errno != EINTR) throw std::runtime_error(errno_text(errno));
            if (pfd[1].revents != 0) throw std::runtime_error("serial port is closed");
            if (pfd[0].revents & (POLLERR | POLLHUP | POLLNVAL)) throw std::runtime_error("write failed: device disconnected");
        }
        // Returning only once the queue is empty lets a caller change the rate right after a write
        // without altering bytes still in transit.
        drain_output(fd_, wake_r_);
    }

    // baud_ changes only after apply_baud succeeds, so a rejected rate leaves baud() reporting the
    // old one.
    void set_baud(std::uint32_t baud) override {
        Use use(*this);
        apply_baud(fd_, baud);
        baud_ = baud;
    }

    // Sets closed_ so no new operation starts, then writes one byte to the pipe; that byte is
    // never read, so the pipe stays readable and later polls see it too. The descriptors close
    // here when nothing is in flight, otherwise in the last Use's destructor.
    void close() override {
        std::lock_guard g(mu_);
        if (closed_) return;
        closed_ = true;
        const char b = 1;
        [[maybe_unused]] auto ignored = ::write(wake_w_, &b, 1);  // wakes every pending poll
        if (users_ == 0) close_fds_locked();
    }

    [[nodiscard]] bool is_open() const override {
        std::lock_guard g(mu_);
        return !closed_;
    }
    [[nodiscard]] std::string name() const override { return name_; }
    [[nodiscard]] std::uint32_t baud() const override { return baud_; }

private:
    // Marks one operation in flight; the descriptors outlive every such operation.
    struct Use {
        PosixSerialPort& p;
        // The count is taken under the same mutex close() locks, so an operation either starts
        // before the close and delays the descriptor close, or sees closed_ and throws.
        explicit Use(PosixSerialPort& port) : p(port) {
            std::lock_guard g(p.mu_);
            if (p.closed_) throw std::runtime_error("serial port is closed");
            ++p.users_;
        }
        // The last operation to finish after a close() carries out the deferred close of the
        // descriptors.
        ~Use() {
            std::lock_guard g(p.mu_);
            if (--p.users_ == 0 && p.closed_) p.close_fds_locked();
        }
    };

    // Caller must hold mu_; each descriptor is set to -1 once closed, so a later call, such as the
    // destructor's after close(), closes nothing twice.
    void close_fds_locked() {
        for (int* fd : {&fd_, &wake_r_, &wake_w_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    void release_fds() {
        std::lock_guard g(mu_);
        closed_ = true;
        close_fds_locked();
    }

    const std::string name_;
    mutable std::mutex mu_;
    int fd_;
    int wake_r_;
    int wake_w_;
    // Number of read, write and set_baud calls now running; the descriptors may be closed only
    // while it is 0.
    int users_ = 0;
    bool closed_ = false;
    // Atomic because baud() reads it without mu_ while set_baud may write it from another thread.
    std::atomic<std::uint32_t> baud_;
};

}  // namespace

// Checks the driver's output queue and, while it is non-empty, waits up to 10 ms on the wake pipe
// alone, so close() aborts the wait; ENOTTY or EINVAL from TIOCOUTQ counts as already drained.
void drain_output(int fd, int wake_fd) {
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) {
            if (errno == EINTR) continue;
            if (errno == ENOTTY || errno == EINVAL) return;
            throw std::runtime_error(fmt::format("flush failed: {}", errno_text(errno)));
        }
        if (queued <= 0) return;
        pollfd wake{wake_fd, POLLIN, 0};
        if (::poll(&wake, 1, 10) < 0 && errno != EINTR) throw std::runtime_error(errno_text(errno));
        if (wake.revents != 0) throw std::runtime_error("serial port is closed");
    }
}

// Opens the device non-blocking and without making it the controlling terminal, locks it, switches
// to raw 8N1, sets the rate and creates the wake pipe; each failure closes fd and throws a "cannot
// open {name}: ..." text.
std::shared_ptr<SerialPort> open_serial_port(const std::string& name, std::uint32_t baud) {
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", name, errno_text(errno)));
    // The what text is an optional prefix, such as "port is busy: ", put before the errno text.
    auto fail = [&](const std::string& what, int err) {
        ::close(fd);
        throw std::runtime_error(fmt::format("cannot open {}: {}{}", name, what, errno_text(err)));
    };
    // One user per device: a second open (another program using this lock, or a configuration
    // job's own port) is refused like a busy COM port.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) fail("port is busy: ", errno);
    termios t{};
    if (::tcgetattr(fd, &t) != 0) fail("", errno);
    ::cfmakeraw(&t);
    // Clears parity, the second stop bit and hardware flow control and sets 8 data bits; CLOCAL
    // ignores modem-control lines and CREAD turns the receiver on.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // With software flow control off, XON/XOFF byte values in binary traffic reach the reader
    // instead of being swallowed.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    // VMIN and VTIME of 0 make read() return at once with whatever is there; all waiting goes
    // through poll() and its own deadline.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) fail("", errno);
    // apply_baud throws instead of returning an error, so it is wrapped here to close fd and add
    // the device name.
    try {
        apply_baud(fd, baud);
    } catch (const std::exception& e) {
        ::close(fd);
        throw std::runtime_error(fmt::format("cannot open {}: {}", name, e.what()));
    }
    int wake[2];
    // Non-blocking ends make close()'s wake-up write never block; close-on-exec keeps child
    // processes from inheriting the pipe.
    if (::pipe(wake) != 0) fail("", errno);
    for (int w : wake) {
        ::fcntl(w, F_SETFD, FD_CLOEXEC);
        ::fcntl(w, F_SETFL, O_NONBLOCK);
    }
    return std::make_shared<PosixSerialPort>(name, fd, wake[0], wake[1], baud);
}

}  // namespace vox
#endif
