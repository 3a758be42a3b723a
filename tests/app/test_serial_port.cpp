// The termios port over pseudo-terminals: time-outs, round trips, close from another thread,
// baud changes, refusals and descriptor hygiene.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "app/serial_drain_posix.hpp"
#include "support.hpp"

namespace vox::test {
namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal pair; the test plays the receiver on the master side.
struct Pty {
    int master = -1;
    std::string slave_path;
    // The slave is also used with tcgetattr to read the settings the port applied.
    int slave_keep = -1;  // kept open so the master never sees a hang-up between opens

    // The master is put in raw mode so the test's bytes cross unchanged.
    Pty() {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        slave_path = name;
        slave_keep = slave;
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
    }
    // close_all closes both ends; the port then sees a hang-up, as used by PeerHangUpFailsTheRead.
    ~Pty() { close_all(); }
    void close_all() {
        if (master >= 0) ::close(master);
        if (slave_keep >= 0) ::close(slave_keep);
        master = slave_keep = -1;
    }
    void send(const Bytes& b) const { ASSERT_EQ(::write(master, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // The master is switched to non-blocking on each call. Reads are retried every 2 ms until n
    // bytes arrived or the limit passed; on time-out the partial result is returned.
    Bytes receive(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(3)) const {
        Bytes out;
        const auto end = Clock::now() + limit;
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        while (out.size() < n && Clock::now() < end) {
            std::uint8_t buf[512];
            // The read size is capped at what is still missing, so bytes meant for a later receive
            // stay queued.
            const ssize_t k = ::read(master, buf, std::min(sizeof buf, n - out.size()));
            if (k > 0) {
                out.insert(out.end(), buf, buf + k);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return out;
    }
};

// The directory iterator holds a descriptor of its own while counting, but it does so on every
// call, so before/after comparisons still match.
int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(SerialPortPty, ReadReturnsAfterTheTimeOutWithWhatArrived) {
    Pty pty;
    // The port's read time-out is about 0.1 s, as the bounds below bracket it.
    auto port = open_serial_port(pty.slave_path, 38400);
    auto t0 = Clock::now();
    // With nothing sent, read waits out the time-out and returns empty.
    EXPECT_TRUE(port->read(16).empty());
    auto took = Clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(90));
    EXPECT_LT(took, std::chrono::milliseconds(1000));

    pty.send({1, 2, 3});
    t0 = Clock::now();
    // Three of 16 asked-for bytes: the read still waits for the time-out before returning them.
    const Bytes partial = port->read(16);  // fewer than asked: after the time-out
    EXPECT_EQ(partial, (Bytes{1, 2, 3}));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));

    pty.send({4, 5, 6, 7});
    t0 = Clock::now();
    // When every requested byte is already there, read returns without waiting for the time-out.
    EXPECT_EQ(port->read(4), (Bytes{4, 5, 6, 7}));  // all asked for: at once
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(90));
    EXPECT_EQ(port->name(), pty.slave_path);
    EXPECT_EQ(port->baud(), 38400u);
}

TEST(SerialPortPty, WriteReachesThePeerWhole) {
    Pty pty;
    auto port = open_serial_port(pty.slave_path, 115200);
    Bytes big(20000);
    // Using i * 7 wrapped to a byte makes every position in the pattern checkable.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    // The pty buffer is smaller than this: the write must wait for room while the peer reads.
    auto got = std::async(std::launch::async, [&] { return pty.receive(big.size(), std::chrono::seconds(10)); });
    // The receiver is started before the write, so the write can make progress while the peer
    // reads.
    port->write(big);
    EXPECT_EQ(got.get(), big);
    // Raw 8-bit: CR, LF, XON/XOFF and 0xFF pass unchanged both ways.
    const Bytes specials{0x0D, 0x0A, 0x11, 0x13, 0xFF, 0x00, 0x03};
    port->write(specials);
    EXPECT_EQ(pty.receive(specials.size()), specials);
    pty.send(specials);
    EXPECT_EQ(port->read(specials.size()), specials);
}

TEST(SerialPortPty, CloseFromAnotherThreadFailsThePendingReadAndEveryLaterUse) {
    Pty pty;
    auto port = open_serial_port(pty.slave_path, 38400);
    std::promise<void> started;
    // The thread keeps reading until the close makes a read throw, and returns that exception's
    // text.
    auto reader = std::async(std::launch::async, [&]() -> std::string {
        started.set_value();
        try {
            for (;;) (void)port->read(4096);  // empty reads every 0.1 s until it fails
        } catch (const std::exception& e) {
            return e.what();
        }
    });
    started.get_future().wait();
    // The short sleep lets the reader get inside a read before close runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto t0 = Clock::now();
    port->close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // Close must wake the pending read well within one time-out cycle rather than waiting for it
    // to expire.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_FALSE(reader.get().empty());
    EXPECT_FALSE(port->is_open());
    EXPECT_THROW(port->write(Bytes{1}), std::runtime_error);
    EXPECT_THROW((void)port->read(1), std::runtime_error);
    // A second close does nothing and does not throw.
    EXPECT_NO_THROW(port->close());  // idempotent
}

TEST(SerialPortPty, BaudChangesInPlaceIncludingNonStandardRates) {
    Pty pty;
    auto port = open_serial_port(pty.slave_path, 9600);
    // The list includes rates such as 921600 and 3000000 as well as the common ones, and each must
    // be accepted and reported back by baud().
    for (const std::uint32_t b : {115200u, 921600u, 3000000u, 1000000u, 2000000u, 4800u}) {
        ASSERT_NO_THROW(port->set_baud(b)) << b;
        EXPECT_EQ(port->baud(), b);
    }
    port->set_baud(115200);
    termios t{};
    // The slave opened by Pty is the same terminal as the port, so its attributes show what
    // set_baud applied.
    ASSERT_EQ(::tcgetattr(pty.slave_keep, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
    // Still raw 8N1 without flow control after the change.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    port->set_baud(3000000);
    ASSERT_EQ(::tcgetattr(pty.slave_keep, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B3000000));
    // 250000 has no B-constant, so the rate is set as a number.
    EXPECT_NO_THROW(port->set_baud(250000));  // no classic code: given as a number
    pty.send({9});
    EXPECT_EQ(port->read(1), Bytes{9});
}

TEST(SerialPortPty, RefusalsCarryThePlatformText) {
    TempDir tmp;
    try {
        (void)open_serial_port((tmp.path() / "ttyMISSING").string(), 38400);
        FAIL() << "opened a missing device";
    } catch (const std::runtime_error& e) {
        // The error text carries the device path together with the system's error text.
        EXPECT_NE(std::string(e.what()).find("ttyMISSING"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
    }
    write_text(tmp.path() / "plain", "x");
    // A regular file is refused as a serial device.
    EXPECT_THROW((void)open_serial_port((tmp.path() / "plain").string(), 38400), std::runtime_error);
    Pty pty;
    auto first = open_serial_port(pty.slave_path, 38400);
    // A second open of a terminal the port already holds is refused as busy until the first one is
    // closed.
    EXPECT_THROW((void)open_serial_port(pty.slave_path, 38400), std::runtime_error);  // busy
    first->close();
    EXPECT_NO_THROW((void)open_serial_port(pty.slave_path, 38400));
}

TEST(SerialPortPty, HundredOpenCloseCyclesLeaveNoDescriptorBehind) {
    Pty pty;
    const int before = open_fd_count();
    for (int i = 0; i < 100; ++i) {
        auto port = open_serial_port(pty.slave_path, 38400);
        // Even rounds close the only owner. Odd rounds close through one of two owners, and the
        // descriptor must be released with the last owner, leaving the count unchanged after 100
        // rounds.
        if (i % 2 == 0) {
            port->close();
        } else {
            // Closed while another owner still holds it: released with the last owner.
            auto other = port;
            port->close();
            // After close, use through another owner also fails.
            EXPECT_THROW((void)other->read(1), std::runtime_error);
        }
    }
    EXPECT_EQ(open_fd_count(), before);
}

TEST(SerialPortPty, PeerHangUpFailsTheRead) {
    Pty pty;
    auto port = open_serial_port(pty.slave_path, 38400);
    pty.close_all();
    EXPECT_THROW(
        {
            for (int i = 0; i < 20; ++i) (void)port->read(64);
        },
        std::runtime_error);
}

TEST(SerialPortPty, CloseFromAnotherThreadFailsAWriteWaitingForRoom) {
    // 1 MiB exceeds the pseudo-terminal's buffer, so the write blocks waiting for room.
    Pty pty;  // the peer never reads: the write fills the buffer and waits
    auto port = open_serial_port(pty.slave_path, 38400);
    auto writer = std::async(std::launch::async, [&]() -> std::string {
        try {
            port->write(Bytes(1 << 20, 0x55));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "written";
    });
    // After 50 ms the write must still be pending, which confirms it is blocked.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    const auto t0 = Clock::now();
    port->close();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    // The blocked write ends with this exact message.
    EXPECT_EQ(writer.get(), "serial port is closed");
}

// The drain after a write, over a socket pair, whose queue of bytes the peer has not taken yet
// counts like a serial driver's output queue.
struct DrainPair {
    int sock[2] = {-1, -1};
    // wake is the pipe drain_output watches besides the socket; writing to wake[1] stands in for a
    // close.
    int wake[2] = {-1, -1};
    DrainPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sock) != 0 || ::pipe(wake) != 0) throw std::runtime_error("setup failed");
    }
    ~DrainPair() {
        for (int fd : {sock[0], sock[1], wake[0], wake[1]}) ::close(fd);
    }
    // The drain runs on its own thread and returns "drained" or the text of the exception it
    // threw.
    std::future<std::string> drain() {
        return std::async(std::launch::async, [this]() -> std::string {
            try {
                drain_output(sock[0], wake[0]);
            } catch (const std::exception& e) {
                return e.what();
            }
            return "drained";
        });
    }
};

TEST(SerialDrain, WaitsUntilThePeerTookTheDataAndEndsAtOnceOnClose) {
    DrainPair p;
    ASSERT_EQ(::write(p.sock[0], "abcdef", 6), 6);
    auto taken = p.drain();
    // Six unread bytes remain queued on sock[0], so the drain keeps waiting.
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(60)), std::future_status::timeout);
    char buf[8];
    // Once the peer has read all six bytes, the drain returns "drained".
    ASSERT_EQ(::read(p.sock[1], buf, sizeof buf), 6);
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(taken.get(), "drained");

    // The peer stops taking data: only a close ends the wait, within a bound.
    ASSERT_EQ(::write(p.sock[0], "stuck", 5), 5);
    auto stuck = p.drain();
    EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(60)), std::future_status::timeout);
    const auto t0 = Clock::now();
    // Writing to the wake pipe must end a drain whose data is never taken, within 500 ms.
    ASSERT_EQ(::write(p.wake[1], "x", 1), 1);  // what close() does
    ASSERT_EQ(stuck.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(stuck.get(), "serial port is closed");
}

TEST(SerialDrain, DescriptorWithoutAnOutputQueueCountsAsSentAndABadOneFails) {
    DrainPair p;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_EQ(::write(pipe_fds[1], "unread", 6), 6);
    // A pipe cannot report its queue, so the drain counts the data as sent even with 6 bytes
    // unread.
    EXPECT_NO_THROW(drain_output(pipe_fds[1], p.wake[0]));  // a pipe cannot report its queue
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // Once closed, the descriptor is no longer valid and the drain throws.
    EXPECT_THROW(drain_output(pipe_fds[1], p.wake[0]), std::runtime_error);  // closed descriptor
}

}  // namespace
}  // namespace vox::test
