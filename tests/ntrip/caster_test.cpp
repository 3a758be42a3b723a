// LocalCaster with rovers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "ntrip/ntrip.hpp"
#include "ntrip/wire.hpp"
#include "peers.hpp"

namespace vox {
namespace {

using namespace test;

struct CasterFixture : ::testing::Test {
    LogLines log;
    LocalCaster caster{log.fn()};
    std::uint16_t port = 0;

    void SetUp() override { caster.set_timeouts({300ms, 500ms}); }

    void start(const std::string& mount = "RTK", const std::string& user = "", const std::string& password = "") {
        port = free_port();
        caster.start(std::to_string(port), mount, user, password);
        ASSERT_TRUE(log.wait_prefix("Local caster listening on port " + std::to_string(port))) << log.dump();
    }

    // Connects, sends the request and returns the socket after the reply `expect` arrived.
    Sock rover(const std::string& request, const std::string& expect = std::string(ntrip::CASTER_REPLY_OK),
               int rcvbuf = 0) {
        Sock s = connect_to(port, rcvbuf);
        EXPECT_TRUE(s);
        s.send_all(request);
        std::string reply;
        s.recv_until(reply, expect.size());
        EXPECT_EQ(reply, expect);
        return s;
    }
};

TEST_F(CasterFixture, ServesEveryFrameToEveryRover) {
    caster.send(as_bytes(rtcm_frame(1005, 19, 0)));  // off: dropped
    start(" //base ", "u", "p");
    EXPECT_TRUE(log.has_prefix("Local caster listening on port " + std::to_string(port) +
                               ", mount /base. Local IPs: 127.0.0.1"));
    const std::string request = "GET /base HTTP/1.0\r\nAuthorization: Basic " + base64_encode("u:p") + "\r\n\r\n";
    Sock a = rover(request), b = rover(request);
    ASSERT_TRUE(eventually([&] { return caster.client_count() == 2; }));
    EXPECT_EQ(log.count_prefix("Local rover connected: 127.0.0.1:"), 2u);
    EXPECT_EQ(caster.status(), fmt::format("on :{}/base clients=2 sent=0 B", port));

    std::string sent;
    for (std::uint32_t i = 0; i < 300; ++i) {
        auto f = rtcm_frame(1077, 5 + i % 300, i);
        caster.send(as_bytes(f));
        sent += f;
    }
    std::string got_a, got_b;
    ASSERT_TRUE(a.recv_until(got_a, sent.size()));
    ASSERT_TRUE(b.recv_until(got_b, sent.size()));
    EXPECT_EQ(got_a, sent);
    EXPECT_EQ(got_b, sent);
    ASSERT_TRUE(eventually([&] { return caster.bytes_sent() == 2 * sent.size(); })) << caster.bytes_sent();
    EXPECT_EQ(caster.status(), fmt::format("on :{}/base clients=2 sent={} B", port, 2 * sent.size()));

    caster.stop();
    EXPECT_EQ(caster.status(), "off");
    EXPECT_EQ(caster.client_count(), 0u);
    EXPECT_TRUE(a.peer_closed());
    EXPECT_TRUE(b.peer_closed());
    caster.send(as_bytes(sent));
    EXPECT_EQ(caster.bytes_sent(), 2 * sent.size());
}

// A frame pushed while shard 0 takes the inbox must not wait for the next `send` (as it would
// with a wake-up lost to that race). Every round ends with no frame in flight and waits for the
// last one, so such a frame shows as a round that never completes.
TEST_F(CasterFixture, EveryFrameIsDeliveredWithoutALaterSend) {
    start();
    Sock a = rover("GET /RTK HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return caster.client_count() == 1; }));
    std::vector<std::string> sent;
    std::string got;
    for (std::uint32_t round = 0; round < 400; ++round) {
        const int per_thread = 1 + static_cast<int>(round % 3);
        std::vector<std::string> frames[2];
        for (std::uint32_t t = 0; t < 2; ++t)
            for (int i = 0; i < per_thread; ++i) frames[t].push_back(rtcm_frame(1077, 20, round * 10 + t * 4 + i));
        // Two senders at once, so that pushes also meet each other and shard 0's drain.
        std::atomic<int> ready{0};
        auto sender = [&](const std::vector<std::string>& fs) {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            for (const auto& f : fs) caster.send(as_bytes(f));
        };
        std::thread t0(sender, std::cref(frames[0])), t1(sender, std::cref(frames[1]));
        t0.join();
        t1.join();
        for (const auto& fs : frames) sent.insert(sent.end(), fs.begin(), fs.end());
        ASSERT_TRUE(a.recv_until(got, sent.size() * 26, 2000ms)) << "round " << round << ": " << got.size()
                                                                    << " of " << sent.size() * 26 << " bytes";
    }
    // Each frame exactly once, whole (frames of two senders may interleave only frame by frame).
    ASSERT_EQ(got.size(), sent.size() * 26);
    std::vector<std::string> received;
    for (std::size_t i = 0; i < got.size(); i += 26) received.push_back(got.substr(i, 26));
    std::sort(received.begin(), received.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_TRUE(received == sent);
}

TEST_F(CasterFixture, RejectsWrongMountAndCredentials) {
    start("RTK", "u", "p");
    struct Case {
        const char* name;
        std::string request;
        std::string_view reply;
        std::string log_line;
    } cases[] = {
        {"source table", "GET / HTTP/1.0\r\n\r\n", ntrip::CASTER_REPLY_NOT_FOUND,
         "Local caster reject 127.0.0.1 wrong mount: GET / HTTP/1.0"},
        {"both wrong", "GET /X HTTP/1.1\r\nAuthorization: Basic eDp5\r\n\r\n", ntrip::CASTER_REPLY_NOT_FOUND,
         "Local caster reject 127.0.0.1 wrong mount: GET /X HTTP/1.1"},
        {"source login", "SOURCE secret /BASE\r\nSource-Agent: x\r\n\r\n", ntrip::CASTER_REPLY_NOT_FOUND,
         "Local caster reject 127.0.0.1 wrong mount: SOURCE *** /BASE"},
        {"no credentials", "GET /RTK HTTP/1.0\r\n\r\n", ntrip::CASTER_REPLY_UNAUTHORIZED,
         "Local caster reject 127.0.0.1 unauthorized"},
        {"blank before name", "GET /RTK HTTP/1.0\r\n Authorization: Basic dTpw\r\n\r\n",
         ntrip::CASTER_REPLY_UNAUTHORIZED, "Local caster reject 127.0.0.1 unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = log.lines().size();
        Sock s = connect_to(port);
        ASSERT_TRUE(s);
        s.send_all(c.request);
        EXPECT_EQ(s.recv_all(), c.reply);  // the reply, then the caster closes
        ASSERT_TRUE(eventually([&] { return log.lines().size() > before; }));
        EXPECT_EQ(log.lines().back(), c.log_line);
    }
    EXPECT_EQ(caster.client_count(), 0u);
}

TEST_F(CasterFixture, SilentRoverIsDisconnected) {
    start();
    Sock quiet = connect_to(port);
    EXPECT_TRUE(quiet.peer_closed(3000ms));
    EXPECT_TRUE(log.wait("Local rover disconnected 127.0.0.1: Connection timed out")) << log.dump();
    // A rover that closes without a word is judged on an empty request.
    Sock gone = connect_to(port);
    ::shutdown(gone.fd(), SHUT_WR);
    EXPECT_EQ(gone.recv_all(), ntrip::CASTER_REPLY_NOT_FOUND);
    EXPECT_TRUE(log.wait("Local caster reject 127.0.0.1 wrong mount: "));
}

TEST_F(CasterFixture, ProductRequestTimeoutIsFiveSeconds) {
    caster.set_timeouts({});
    start();
    Sock quiet = connect_to(port);
    const auto t0 = Clock::now();
    EXPECT_TRUE(quiet.peer_closed(9000ms));
    EXPECT_GE(Clock::now() - t0, 4900ms);
    EXPECT_TRUE(log.wait("Local rover disconnected 127.0.0.1: Connection timed out"));
}

// A rover that stops reading fills its socket buffers (about 140 KB here); it is then dropped by
// whichever bound it meets first: a write outstanding for `stalled_write`, or a queue that would pass
// ROVER_QUEUE_LIMIT. Each case below can only meet one of them.
TEST_F(CasterFixture, StalledRoverIsDroppedWhileOthersKeepReceiving) {
    struct Case {
        const char* name;
        std::chrono::milliseconds stalled_write;
        int frames_per_step;       // 1000-byte frames every 5 ms step
        std::size_t max_sent;      // bytes sent by the time of the drop, at most
    } cases[] = {
        {"write deadline at 50 KB/s", 300ms, 0, 300 * 1024},
        {"queue limit at 2 MB/s", 60000ms, 10, 64 * 1024 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        caster.set_timeouts({300ms, c.stalled_write});
        start();
        Sock a = rover("GET /RTK HTTP/1.0\r\n\r\n"), b = rover("GET /RTK HTTP/1.0\r\n\r\n");
        Sock stalled = rover("GET /RTK HTTP/1.0\r\n\r\n", std::string(ntrip::CASTER_REPLY_OK), 4096);
        ASSERT_TRUE(eventually([&] { return caster.client_count() == 3; }));
        const auto failed_before = log.count_prefix("Local rover send failed: 127.0.0.1");

        // a and b read all the time; `stalled` never reads again.
        std::string sent, got_a, got_b;
        std::atomic<bool> reading{true};
        std::atomic<std::size_t> total{0};
        auto reader = [&](Sock& s, std::string& got) {
            while (reading || got.size() < total) {
                if (!s.recv_for(got, 20ms)) break;
            }
        };
        std::thread ta([&] { reader(a, got_a); }), tb([&] { reader(b, got_b); });
        std::uint32_t seq = 0;
        int step = 0;
        auto send_frame = [&] {
            auto f = rtcm_frame(1077, 1000, seq++);
            caster.send(as_bytes(f));
            sent += f;
        };
        const bool dropped = eventually([&] {
            // 0 frames per step means one frame every fourth step (20 ms).
            const int n = c.frames_per_step > 0 ? c.frames_per_step : (step++ % 4 == 0);
            for (int i = 0; i < n; ++i) send_frame();
            return caster.client_count() == 2;
        }, 20000ms);
        const std::size_t sent_at_drop = sent.size();
        for (int i = 0; i < 50; ++i) send_frame();
        total = sent.size();
        reading = false;
        ta.join();
        tb.join();
        ASSERT_TRUE(dropped) << log.dump();
        EXPECT_LE(sent_at_drop, c.max_sent);
        EXPECT_EQ(log.count_prefix("Local rover send failed: 127.0.0.1"), failed_before + 1) << log.dump();
        EXPECT_TRUE(got_a == sent) << got_a.size() << " of " << sent.size();
        EXPECT_TRUE(got_b == sent) << got_b.size() << " of " << sent.size();
        EXPECT_TRUE(stalled.peer_closed(2000ms));  // a dropped rover is closed at once
        // Every byte a and b took is counted; the stalled rover's frames only as far as it took them.
        ASSERT_TRUE(eventually([&] { return caster.bytes_sent() >= 2 * sent.size(); }));
        EXPECT_LT(caster.bytes_sent(), 3 * sent.size());
    }
}

TEST_F(CasterFixture, RestartDisconnectsRoversAndResetsCounter) {
    start();
    Sock a = rover("GET /RTK HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return caster.client_count() == 1; }));
    caster.send(as_bytes(rtcm_frame(1005, 19, 0)));
    ASSERT_TRUE(eventually([&] { return caster.bytes_sent() == 25; }));
    const auto old_port = port;
    caster.start(std::to_string(old_port), "RTK", "", "");  // same port, bound again
    EXPECT_TRUE(a.peer_closed());
    EXPECT_EQ(caster.bytes_sent(), 0u);
    ASSERT_TRUE(eventually([&] { return log.count_prefix("Local caster listening on port") == 2; }));
    Sock b = rover("GET /RTK HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return caster.client_count() == 1; }));
    EXPECT_EQ(caster.status(), fmt::format("on :{}/RTK clients=1 sent=0 B", port));
    EXPECT_FALSE(log.has_prefix("Local caster failed")) << log.dump();
}

TEST_F(CasterFixture, PortTakenAndBadPort) {
    Listener taken;  // a listening socket that does not share its port
    caster.start(std::to_string(taken.port()), "RTK", "", "");
    ASSERT_TRUE(log.wait("Local caster failed: Address already in use")) << log.dump();
    EXPECT_EQ(caster.status(), "off Address already in use");
    EXPECT_FALSE(caster.enabled());
    caster.stop();
    EXPECT_EQ(caster.status(), "off Address already in use");

    caster.start("65536", "RTK", "", "");
    EXPECT_TRUE(log.wait("Local caster failed: port must be 0-65535"));

    EXPECT_THROW(caster.start("port", "RTK", "", ""), std::invalid_argument);
    EXPECT_FALSE(caster.enabled());

    start("");
    EXPECT_EQ(caster.status(), fmt::format("on :{}/RTK clients=0 sent=0 B", port));
}

}  // namespace
}  // namespace vox
