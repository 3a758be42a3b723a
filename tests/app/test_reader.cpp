// The serial monitor's reader over a pseudo-terminal with a scripted receiver on the other side:
// polls, NMEA lines, RTCM counts and fan-out, signal samples, hang-up and reopening.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "ntrip/ntrip.hpp"
#include "support.hpp"

namespace vox::test {
namespace {

// The exact byte sequence the monitor must write at each poll; the tests compare 24-byte slices of
// what the peer collected, first bytes 0 to 24 and later 24 to 48, against it.
const Bytes POLLS{0xB5, 0x62, 0x06, 0x71, 0x00, 0x00, 0x77, 0x6B, 0xB5, 0x62, 0x01, 0x3B,
                  0x00, 0x00, 0x3C, 0xB5, 0xB5, 0x62, 0x01, 0x07, 0x00, 0x00, 0x08, 0x19};

// Plays the receiver on the master side of a pseudo-terminal. The slave is closed at once so only
// the monitor holds it, which means closing the master through hang_up is seen by the monitor's
// reader as a hang-up.
struct Peer {
    int master = -1;
    std::string slave_path;
    Peer() {
        int slave = -1;
        char name[256] = {};
        // openpty writes the slave's path into name; a failure throws, so the fixture is never
        // built without a working pair.
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        // Raw mode on the master keeps the test's bytes from being translated (no CR/LF mapping,
        // no echo) on their way to the monitor.
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        ::close(slave);  // the monitor opens it by name
        // The monitor is pointed at this path through the "port" setting.
        slave_path = name;
    }
    // hang_up sets master to -1 after closing it, so a test may call it and the destructor may
    // then run without closing a descriptor twice.
    ~Peer() { hang_up(); }
    void hang_up() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    // The whole buffer must go out in a single write; a short write fails the test rather than
    // being retried.
    void send(const Bytes& b) const { ASSERT_EQ(::write(master, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    void send(const std::string& s) const { send(Bytes(s.begin(), s.end())); }
    // Collects what the monitor wrote.
    Bytes inbox;
    // The master is non-blocking, so read returns -1 once nothing is pending and the loop ends;
    // inbox keeps growing across calls, which is why later polls are found at offset 24.
    void collect() {
        std::uint8_t buf[1024];
        for (;;) {
            const ssize_t k = ::read(master, buf, sizeof buf);
            if (k <= 0) break;
            inbox.insert(inbox.end(), buf, buf + k);
        }
    }
};

// Packs the low len bits of value most-significant first, starting at bit pos. For example,
// put_bits(p, 0, 12, 1005) writes 001111101101, so p[0] becomes 0x3E and the top nibble of p[1]
// becomes 0xD. Bits are only ever OR-ed in, so p must start zeroed. A negative value contributes
// its two's-complement low bits.
void put_bits(Bytes& p, std::size_t pos, std::size_t len, std::int64_t value) {
    for (std::size_t i = 0; i < len; ++i) {
        const bool bit = (static_cast<std::uint64_t>(value) >> (len - 1 - i)) & 1U;
        const std::size_t at = pos + i;
        if (bit) p[at / 8] |= static_cast<std::uint8_t>(0x80U >> (at % 8));
    }
}

// A 1005 frame with station 1234 at an ECEF position in 0.1 mm units.
Bytes frame_1005() {
    // 19 bytes hold 152 bits, and the last field ends exactly there (114 + 38). Bit ranges that
    // are not written stay zero.
    Bytes p(19, 0);
    put_bits(p, 0, 12, 1005);
    put_bits(p, 12, 12, 1234);
    put_bits(p, 34, 38, 41'772'432'123LL);
    put_bits(p, 74, 38, 8'351'345'678LL);
    put_bits(p, 114, 38, 47'399'891'234LL);
    // The monitor later reports this frame as type 1005 and shows station 1234 in the "base"
    // status.
    return rtcm_frame(p);
}

// h and peer are declared before app, so they are built first and destroyed after it; app is
// created in SetUp from the harness's view and environment. The port text carries a "  |
// simulated receiver" suffix and the baud text is padded with spaces, yet the open log must read
// "<path> @ 38400". This checks that both settings are trimmed down to the bare path and number.
struct MonitorFixture : ::testing::Test {
    Harness h;
    Peer peer;
    std::unique_ptr<App> app;

    void SetUp() override {
        app = std::make_unique<App>(h.view, h.env());
        app->impl().poll_interval = std::chrono::milliseconds(300);
        app->settings().set("port", peer.slave_path + "  |  simulated receiver");
        app->settings().set("connect_baud", std::string(" 38400 "));
    }
    // Runs the pump until the condition holds.
    template <typename F>
    bool pump_until(F&& cond) {
        // Before each check of the condition, queued work from the reader thread is drained into
        // the view, so results only become visible through this loop.
        return eventually([&] {
            app->drain();
            return cond();
        });
    }
};

TEST_F(MonitorFixture, StreamReachesTabsStatusAndLinks) {
    // The buttons are switched at once by open_serial, before the reader has done anything.
    app->open_serial();
    EXPECT_FALSE(h.view.open_enabled);
    EXPECT_TRUE(h.view.close_enabled);
    // The first poll is written as soon as the loop starts.
    ASSERT_TRUE(eventually([&] {
        peer.collect();
        return peer.inbox.size() >= 24;
    }));
    // The first 24 bytes the monitor writes must be the poll sequence.
    EXPECT_EQ(Bytes(peer.inbox.begin(), peer.inbox.begin() + 24), POLLS);
    ASSERT_TRUE(pump_until([&] { return h.view.count_log_starting("Serial opened: ") == 1; }));
    EXPECT_EQ(h.view.count_log_starting("Serial opened: " + peer.slave_path + " @ 38400"), 1);

    const std::string gga = "$GPGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*5B";
    const std::string gsv = "$GPGSV,1,1,02,01,40,083,46,02,17,308,41*7A";
    Bytes stream = frame_1005();
    // The NMEA part starts with "junk" that must be skipped, and the GSV sentence is cut after 20
    // characters. Its tail arrives in a later write, so the line reader must keep a partial line
    // between reads. GGA ends in CRLF and GSV in a bare LF.
    const std::string nmea = "junk" + gga + "\r\n" + gsv.substr(0, 20);
    stream.insert(stream.end(), nmea.begin(), nmea.end());
    peer.send(stream);
    Bytes rest(gsv.begin() + 20, gsv.end());
    rest.push_back('\n');
    // The second argument to rtcm_of_type belongs to the support helper.
    const Bytes f1077 = rtcm_of_type(1077, 40);
    rest.insert(rest.end(), f1077.begin(), f1077.end());
    Bytes bad = rtcm_of_type(1074);
    // Flipping bits of one byte in this frame makes it fail its check, so it is counted only as
    // badCRC=1 and never under 1074.
    bad[5] ^= 0x55;
    rest.insert(rest.end(), bad.begin(), bad.end());
    peer.send(rest);

    // The status lists each message type with its count, followed by the bad-frame total.
    ASSERT_TRUE(pump_until([&] { return h.view.status["rtcm"] == "1005:1 1077:1 badCRC=1"; })) << h.view.status["rtcm"];
    // Only the two sentences reach the raw tab, without the junk and without their line endings.
    EXPECT_THAT(h.view.tabs[TextTab::RawNmea], ::testing::ElementsAre(gga, gsv));
    // Two decoded lines match the two valid frames (1005 and 1077).
    ASSERT_EQ(h.view.tabs[TextTab::RtcmDecoded].size(), 2u);
    // Each decoded line begins with a time stamp, here 12:34:56, followed by the message type.
    EXPECT_EQ(h.view.tabs[TextTab::RtcmDecoded][0].rfind("12:34:56 RTCM 1005 ", 0), 0u);
    EXPECT_EQ(h.view.status["base"].rfind("id=1234 lat=", 0), 0u);
    // The signal status is refreshed on tick. It averages the GSV sentence's SNRs, 46 and 41, to
    // 43.5, and labels the result with the talker GP.
    app->tick();
    EXPECT_EQ(h.view.status["signal"], "GP 43.5");

    // Polls go on at the set interval.
    ASSERT_TRUE(eventually([&] {
        peer.collect();
        return peer.inbox.size() >= 48;
    }));
    // The second poll follows after poll_interval, 300 ms here.
    EXPECT_EQ(Bytes(peer.inbox.begin() + 24, peer.inbox.begin() + 48), POLLS);

    // Open is enabled again at once, while the reader thread stops asynchronously.
    app->close_serial();
    EXPECT_TRUE(h.view.open_enabled);
    ASSERT_TRUE(eventually([&] { return !app->impl().reader_running(); }));
    app->drain();
    // A stop asked for by the user produces no "Serial stopped" line.
    EXPECT_EQ(h.view.count_log_starting("Serial stopped"), 0);

    // Counting goes on from the old totals after reopening.
    app->open_serial();
    ASSERT_TRUE(pump_until([&] { return h.view.count_log_starting("Serial opened: ") == 2; }));
    peer.send(f1077);
    ASSERT_TRUE(pump_until([&] { return h.view.status["rtcm"] == "1005:1 1077:2 badCRC=1"; })) << h.view.status["rtcm"];
    app->close_serial();
}

TEST_F(MonitorFixture, HangUpStopsTheReaderAndALaterOpenWorks) {
    app->open_serial();
    ASSERT_TRUE(pump_until([&] { return h.view.count_log_starting("Serial opened: ") == 1; }));
    // Closing the master makes the reader's next read fail.
    peer.hang_up();
    ASSERT_TRUE(pump_until([&] { return h.view.count_log_starting("Serial stopped: ") == 1; }));
    ASSERT_TRUE(pump_until([&] { return h.view.open_enabled && !h.view.close_enabled; }));
    // The reader itself drops the port object when it ends on the hang-up.
    EXPECT_EQ(app->impl().current_port(), nullptr);  // released by the reader

    Peer again;
    // This port text has no " | description" suffix and is accepted as it is.
    app->settings().set("port", again.slave_path);
    app->open_serial();
    ASSERT_TRUE(pump_until([&] { return h.view.count_log_starting("Serial opened: " + again.slave_path) == 1; }));
    // The raw tab takes the line even though it is this short.
    again.send(std::string("$GNRMC,1*00\n"));
    ASSERT_TRUE(pump_until([&] { return h.view.tabs[TextTab::RawNmea].size() == 1; }));
    app->close_serial();
}

TEST_F(MonitorFixture, FailedAutomaticStartEndsTheMonitor) {
    // The local caster is enabled with a port text that contains a letter. The expected log is
    // "Serial opened" followed by "Serial stopped", with Open enabled again afterwards.
    app->settings().set("local_enable", true);
    app->settings().set("local_port", std::string("21o1"));
    app->open_serial();
    ASSERT_TRUE(pump_until([&] { return h.view.count_log_starting("Serial stopped: ") == 1; }));
    const auto logs = h.view.log_texts();
    const auto opened = std::find_if(logs.begin(), logs.end(), [](const std::string& l) { return l.rfind("Serial opened: ", 0) == 0; });
    const auto stopped = std::find_if(logs.begin(), logs.end(), [](const std::string& l) { return l.rfind("Serial stopped: ", 0) == 0; });
    ASSERT_NE(opened, logs.end());
    EXPECT_LT(opened, stopped);
    ASSERT_TRUE(pump_until([&] { return h.view.open_enabled; }));
}

TEST_F(MonitorFixture, PausedReaderNeitherPollsNorReads) {
    // pause_reader is set before the open, so the reader starts paused.
    app->impl().pause_reader = true;
    app->open_serial();
    ASSERT_TRUE(pump_until([&] { return h.view.count_log_starting("Serial opened: ") == 1; }));
    peer.send(std::string("$GPGGA,paused*00\r\n"));
    // 400 ms is longer than the 300 ms poll interval, so an unpaused reader would have written a
    // poll by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the paused reader must stay idle over a poll interval
    peer.collect();
    EXPECT_TRUE(peer.inbox.empty());
    app->drain();
    EXPECT_TRUE(h.view.tabs[TextTab::RawNmea].empty());
    app->impl().pause_reader = false;
    // The sentence sent while paused stays buffered in the pseudo-terminal and is read once the
    // pause ends.
    ASSERT_TRUE(pump_until([&] { return h.view.tabs[TextTab::RawNmea].size() == 1; }));
    app->close_serial();
}

// A loopback port nobody listens on (bound, then released).
int free_tcp_port() {
    // The address's port field is zero, so bind lets the kernel pick a free loopback port;
    // getsockname reads that port back before the socket is closed.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Reads exactly n bytes or what arrived before the deadline.
Bytes read_socket(int fd, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
        // The time left before the deadline becomes the poll time-out, so the whole call never
        // takes much longer than limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        std::uint8_t buf[512];
        // recv is capped at the bytes still missing, so no more than n bytes are taken from the
        // socket.
        const ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        // A return of 0 (the peer closed) or -1 ends the loop, and the caller gets whatever was
        // read so far.
        if (k <= 0) break;
        out.insert(out.end(), buf, buf + k);
    }
    return out;
}

TEST_F(MonitorFixture, AutomaticStartsRelayOnlyTheReceiversFramesToARover) {
    const int caster_port = free_tcp_port();
    app->impl().local_ips = [] { return std::vector<std::string>{"127.0.0.1", "10.1.2.3"}; };
    app->settings().set("local_enable", true);
    app->settings().set("local_port", std::to_string(caster_port));
    app->settings().set("local_user", std::string("rover"));
    app->settings().set("local_password", std::string("pw"));
    app->settings().set("ext_auto", true);
    app->settings().set("ext_host", std::string("127.0.0.1"));
    // Nothing listens on this second free port, so the external source fails to connect; the
    // monitor must carry on regardless.
    app->settings().set("ext_port", std::to_string(free_tcp_port()));
    app->settings().set("ext_mount", std::string("BASE"));
    app->open_serial();
    ASSERT_TRUE(pump_until([&] { return h.view.count_log_starting("Local caster listening on port") == 1; }));
    EXPECT_EQ(app->settings().text(LOCAL_HINT_KEY), fmt::format("Rover Host = 10.1.2.3, Port = {}, Mount = RTK", caster_port));
    // The source cannot connect: reported by the source, the monitor goes on.
    ASSERT_TRUE(pump_until([&] { return h.view.count_log_starting("External SOURCE failed: ") == 1; }));

    const int rover = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(caster_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(rover, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // An NTRIP request for the mount "RTK", with Basic authorization built from the configured
    // user and password.
    const std::string request = "GET /RTK HTTP/1.0\r\nUser-Agent: NTRIP test\r\nAuthorization: Basic " +
                                base64_encode("rover:pw") + "\r\n\r\n";
    ASSERT_EQ(::send(rover, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    const std::string accepted = "ICY 200 OK\r\n\r\n";
    EXPECT_EQ(read_socket(rover, accepted.size()), Bytes(accepted.begin(), accepted.end()));
    ASSERT_TRUE(pump_until([&] { return h.view.count_log_starting("Local rover connected: ") == 1; }));

    // A frame from the NTRIP client is counted but never relayed; the receiver's next frame is.
    app->impl().on_client_data(rtcm_of_type(1230));
    const Bytes base = frame_1005();
    Bytes stream = base;
    const std::string nmea = "$GPGGA,1*00\r\n";
    stream.insert(stream.end(), nmea.begin(), nmea.end());
    peer.send(stream);
    EXPECT_EQ(read_socket(rover, base.size()), base);
    ASSERT_TRUE(pump_until([&] { return h.view.status["rtcm"] == "1005:1 1230:1"; })) << h.view.status["rtcm"];
    // The failed source did not stop the serial monitor.
    EXPECT_EQ(h.view.count_log_starting("Serial stopped"), 0);

    // "Close" stops the caster too: the rover's connection ends.
    app->close_serial();
    std::uint8_t b;
    pollfd p{rover, POLLIN, 0};
    // After close, the rover's socket becomes readable because the caster ended the connection;
    // recv then returns 0 or an error.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_LE(::recv(rover, &b, 1, 0), 0);
    ::close(rover);
    // The "local" status is refreshed only on tick.
    app->tick();
    EXPECT_EQ(h.view.status["local"], "off");
}

TEST_F(MonitorFixture, CloseWhileAnAutomaticStartSavesLeavesNoLinkRunning) {
    const int caster_port = free_tcp_port();
    app->settings().set("local_enable", true);
    app->settings().set("local_port", std::to_string(caster_port));
    // An external caster that accepts connections and never answers.
    const int ext = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in ea{};
    ea.sin_family = AF_INET;
    ea.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ext, reinterpret_cast<sockaddr*>(&ea), sizeof ea), 0);
    ASSERT_EQ(::listen(ext, 4), 0);
    socklen_t ea_len = sizeof ea;
    ::getsockname(ext, reinterpret_cast<sockaddr*>(&ea), &ea_len);
    app->settings().set("ext_auto", true);
    app->settings().set("ext_host", std::string("127.0.0.1"));
    app->settings().set("ext_port", std::to_string(ntohs(ea.sin_port)));
    app->settings().set("ext_mount", std::string("BASE"));
    // A slow credential store: the reader's save before the first start waits until "Close" ran.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    const auto ui = std::this_thread::get_id();
    // The hook captures gate by shared pointer. It blocks only the "save_config" step of a non-UI
    // thread, letting saves on the UI thread pass while the reader's save waits for the gate to
    // open.
    app->impl().trace = [gate, ui](std::string_view step) {
        if (step != "save_config" || std::this_thread::get_id() == ui) return;
        std::unique_lock l(gate->mu);
        gate->held = true;
        gate->cv.notify_all();
        gate->cv.wait(l, [&] { return gate->open; });
    };
    app->open_serial();
    bool held = false;
    {
        std::unique_lock l(gate->mu);
        // Up to 5 s is allowed for the reader to reach its save and hold there.
        held = gate->cv.wait_for(l, std::chrono::seconds(5), [&] { return gate->held; });
    }
    // Close runs while the reader is held inside its save.
    app->close_serial();
    {
        std::lock_guard l(gate->mu);
        gate->open = true;
    }
    gate->cv.notify_all();
    // held is only asserted after the gate is opened, so a failed check never leaves the reader
    // blocked on the condition variable.
    ASSERT_TRUE(held);
    ASSERT_TRUE(eventually([&] { return !app->impl().reader_running(); }));

    // Even though the reader's save finished after the close, neither link may be left enabled.
    EXPECT_FALSE(app->impl().local_caster->enabled());
    EXPECT_FALSE(app->impl().ext_source->enabled());
    app->tick();
    EXPECT_EQ(h.view.status["local"], "off");
    EXPECT_EQ(h.view.status["ext"], "off");
    // Nothing accepts rovers on the caster's port.
    EXPECT_TRUE(eventually([&] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(caster_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool refused = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
        ::close(s);
        return refused;
    }));
    EXPECT_TRUE(h.view.open_enabled);
    ::close(ext);
}

}  // namespace
}  // namespace vox::test
