// NtripClient against scripted casters on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "ntrip/ntrip.hpp"
#include "peers.hpp"

namespace vox {
namespace {

using namespace test;

NtripClient::Timeouts fast() { return {300ms, 300ms, 50ms}; }

struct Received {
    std::mutex m;
    std::string data;
    void add(ByteSpan chunk) {
        std::lock_guard l(m);
        data.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    }
    std::string get() {
        std::lock_guard l(m);
        return data;
    }
};

struct ClientFixture : ::testing::Test {
    LogLines log;
    Received rx;
    NtripClient client{log.fn(), [this](ByteSpan c) { rx.add(c); }};
    void SetUp() override { client.set_timeouts(fast()); }
};

TEST_F(ClientFixture, SendsRequestAndDeliversEveryByteAfterHeader) {
    Listener caster;
    client.start("127.0.0.1", std::to_string(caster.port()), "  //RTK ", "user", "pass");
    Sock s = caster.accept();
    ASSERT_TRUE(s);
    std::string request;
    ASSERT_TRUE(s.recv_until(request, 1));
    ASSERT_TRUE(eventually([&] {
        s.recv_for(request, 10ms);
        return request.ends_with("\r\n\r\n");
    }));
    EXPECT_EQ(request,
              "GET /RTK HTTP/1.0\r\nUser-Agent: F9P-Voxtrell/1.0\r\nNtrip-Version: Ntrip/2.0\r\n"
              "Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    EXPECT_EQ(client.status(), "off");

    // Data follows the blank line in the same segment: none of it may be eaten as header.
    std::string data;
    for (std::uint32_t i = 0; i < 200; ++i) data += rtcm_frame(1077, 20 + i % 50, i);
    ASSERT_TRUE(s.send_all("ICY 200 OK\r\n\r\n" + data.substr(0, 100)));
    ASSERT_TRUE(log.wait("Rover CLIENT connected: 127.0.0.1:" + std::to_string(caster.port()) + "/RTK"));
    ASSERT_TRUE(s.send_all(data.substr(100)));
    ASSERT_TRUE(eventually([&] { return rx.get().size() == data.size(); })) << rx.get().size();
    EXPECT_EQ(rx.get(), data);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.status(), fmt::format("online received={} B", data.size()));

    s.close();
    ASSERT_TRUE(log.wait("Rover CLIENT stopped: server closed"));
    EXPECT_TRUE(eventually([&] { return client.status() == "off server closed"; })) << client.status();
}

// Scripted caster misbehaviours and the failure text each one leaves.
TEST_F(ClientFixture, FailuresEndTheRunWithTheirText) {
    struct Case {
        const char* name;
        std::function<void(Sock&)> caster;  // runs after the request arrived
        std::string error;
    };
    const std::string long_header = [] {
        std::string h = "HTTP/1.1 403 Forbidden\r\n";
        while (h.size() < 5000) h += "X-Pad: 0123456789abcdef\r\n";
        return h;
    }();
    const Case cases[] = {
        {"closes before header", [](Sock& s) { s.close(); }, "empty response"},
        {"closes inside header", [](Sock& s) {
             s.send_all("HTTP/1.1 200 OK\r\n");
             s.close();
         }, "empty response"},
        {"rejects and closes inside header",
         [](Sock& s) {
             s.send_all("HTTP/1.0 401 Unauthorized\r\n");
             s.close();
         },
         "HTTP/1.0 401 Unauthorized"},
        {"401", [](Sock& s) { s.send_all("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n"); },
         "HTTP/1.1 401 Unauthorized"},
        {"404 with CR only", [](Sock& s) { s.send_all("HTTP/1.1 404 Not Found\r\r\n\r\n"); },
         "HTTP/1.1 404 Not Found"},
        {"4 KiB header with no blank line", [&](Sock& s) { s.send_all(long_header); }, "HTTP/1.1 403 Forbidden"},
        {"silent caster", [](Sock&) {}, "Connection timed out"},
        {"closes after header", [](Sock& s) {
             s.send_all("ICY 200 OK\r\n\r\nabc");
             s.close();
         }, "server closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener caster;
        client.start("127.0.0.1", std::to_string(caster.port()), "RTK", "", "");
        Sock s = caster.accept();
        ASSERT_TRUE(s);
        std::string request;
        ASSERT_TRUE(eventually([&] {
            s.recv_for(request, 10ms);
            return request.ends_with("\r\n\r\n");
        }));
        c.caster(s);
        ASSERT_TRUE(log.wait("Rover CLIENT stopped: " + c.error)) << log.dump();
        EXPECT_TRUE(eventually([&] { return client.status() == "off " + c.error; })) << client.status();
        EXPECT_EQ(client.last_error(), c.error);
    }
    EXPECT_EQ(rx.get(), "abc");
}

TEST_F(ClientFixture, HeaderLimitKeepsBytesBeyondItAsData) {
    Listener caster;
    client.start("127.0.0.1", std::to_string(caster.port()), "RTK", "", "");
    Sock s = caster.accept();
    ASSERT_TRUE(s);
    // A header with no blank line is read until 4096 bytes; what follows is data.
    std::string reply = "HTTP/1.0 200 OK\r\n" + std::string(5000, 'x');
    ASSERT_TRUE(s.send_all(reply));
    ASSERT_TRUE(eventually([&] { return rx.get().size() == reply.size() - 4096; })) << rx.get().size();
    EXPECT_EQ(client.bytes_rx(), reply.size() - 4096);
}

// Version 1 casters (RTKLIB's among them) may follow "ICY 200 OK" and one CR LF with data at once.
TEST_F(ClientFixture, IcyStatusLineLosesNoData) {
    const std::string data = rtcm_frame(1005, 19, 7) + "\r\n\r\n" + rtcm_frame(1077, 100, 8);
    for (const std::string head : {"ICY 200 OK\r\n", "ICY 200 OK\r\n\r\n"}) {
        SCOPED_TRACE(head.size());
        Listener caster;
        {
            std::lock_guard l(rx.m);
            rx.data.clear();
        }
        client.start("127.0.0.1", std::to_string(caster.port()), "RTK", "", "");
        Sock s = caster.accept();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s.send_all(head + data));
        ASSERT_TRUE(eventually([&] { return rx.get().size() >= data.size(); })) << rx.get().size();
        EXPECT_EQ(rx.get(), data);
    }
}

TEST_F(ClientFixture, RefusedAndBadPort) {
    client.start("127.0.0.1", std::to_string(closed_port()), "RTK", "", "");
    ASSERT_TRUE(log.wait("Rover CLIENT stopped: Connection refused")) << log.dump();
    EXPECT_TRUE(eventually([&] { return client.status() == "off Connection refused"; }));

    // A bad port text fails to the caller after the previous run's error was cleared.
    EXPECT_THROW(client.start("127.0.0.1", "21o1", "RTK", "", ""), std::invalid_argument);
    EXPECT_EQ(client.status(), "off");
    client.start("127.0.0.1", "70000", "RTK", "", "");
    EXPECT_TRUE(log.wait("Rover CLIENT stopped: port must be 0-65535"));
}

TEST_F(ClientFixture, StopDuringHeaderWaitReturnsAtOnceAndClosesTheConnection) {
    client.set_timeouts({});  // the product's 10 s: the stop must not wait for them
    Listener caster;
    client.start("127.0.0.1", std::to_string(caster.port()), "RTK", "", "");
    Sock s = caster.accept();
    ASSERT_TRUE(s);
    std::string request;
    ASSERT_TRUE(s.recv_until(request, 1));
    const auto t0 = Clock::now();
    client.stop();
    EXPECT_LT(Clock::now() - t0, 100ms);
    EXPECT_TRUE(s.peer_closed(2000ms));
    ASSERT_TRUE(log.wait_prefix("Rover CLIENT stopped: ", 2000ms));
    EXPECT_FALSE(log.has_prefix("Rover CLIENT connected"));
    EXPECT_FALSE(client.connected());
}

TEST_F(ClientFixture, StopWhileConnectingReturnsAtOnce) {
    client.set_timeouts({});
    // A TEST-NET address: either the connect hangs (and the stop cuts it) or fails at once.
    client.start("192.0.2.1", "2101", "RTK", "", "");
    const auto t0 = Clock::now();
    client.stop();
    EXPECT_LT(Clock::now() - t0, 100ms);
    EXPECT_TRUE(log.wait_prefix("Rover CLIENT stopped: ", 2000ms)) << log.dump();
    EXPECT_FALSE(client.connected());
}

TEST_F(ClientFixture, StopWhileOnlineAndRestartKeepsRunsApart) {
    Listener a, b;
    client.start("127.0.0.1", std::to_string(a.port()), "RTK", "", "");
    Sock sa = a.accept();
    ASSERT_TRUE(sa);
    ASSERT_TRUE(sa.send_all("ICY 200 OK\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return client.connected(); }));

    // The old caster keeps sending 'A' while the new run starts.
    std::atomic<bool> run_a{true};
    std::thread feeder([&] {
        while (run_a && sa.send_all(std::string(64, 'A'))) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return rx.get().size() > 1000; }));
    client.start("127.0.0.1", std::to_string(b.port()), "RTK", "", "");
    const std::size_t before = rx.get().size();
    EXPECT_EQ(client.bytes_rx(), 0u);
    Sock sb = b.accept();
    ASSERT_TRUE(sb);
    ASSERT_TRUE(sb.send_all("ICY 200 OK\r\n\r\nBBBB"));
    ASSERT_TRUE(eventually([&] { return client.bytes_rx() == 4; }));
    run_a = false;
    feeder.join();
    EXPECT_EQ(rx.get().substr(before), "BBBB");
    EXPECT_EQ(client.status(), "online received=4 B");

    client.stop();
    EXPECT_FALSE(client.connected());
    EXPECT_TRUE(sb.peer_closed(2000ms));
    EXPECT_TRUE(eventually([&] { return client.status() == "off" || client.status().starts_with("off "); }));
}

// A delivery can block for long (a slow or stalled serial write in on_data). A new start must
// not wait for it, the old run must deliver and count nothing more, and the two runs' workers
// must never be inside on_data at the same time.
TEST(ClientRestart, StartDoesNotWaitForADeliveryInProgress) {
    LogLines log;
    Received rx;
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> inside{0}, most_inside{0}, blocked{0};
    NtripClient client{log.fn(), [&](ByteSpan c) {
        const int now = ++inside;
        for (int seen = most_inside; now > seen && !most_inside.compare_exchange_weak(seen, now);) {
        }
        rx.add(c);
        if (c[0] == 'A') {
            ++blocked;
            std::unique_lock l(m);
            cv.wait(l, [&] { return released; });
        }
        --inside;
    }};
    auto release = [&] {
        {
            std::lock_guard l(m);
            released = true;
        }
        cv.notify_all();
    };
    client.set_timeouts(fast());

    Listener a, b;
    client.start("127.0.0.1", std::to_string(a.port()), "RTK", "", "");
    Sock sa = a.accept();
    ASSERT_TRUE(sa);
    ASSERT_TRUE(sa.send_all("ICY 200 OK\r\n\r\nA"));
    ASSERT_TRUE(eventually([&] { return blocked == 1; }));

    auto restart = std::async(std::launch::async,
                              [&] { client.start("127.0.0.1", std::to_string(b.port()), "RTK", "", ""); });
    const bool returned = restart.wait_for(2s) == std::future_status::ready;
    if (!returned) release();  // let the test end
    ASSERT_TRUE(returned) << "start waited for the blocked delivery";
    restart.get();
    EXPECT_EQ(client.bytes_rx(), 0u);
    EXPECT_EQ(client.status(), "off");

    // Both casters have data waiting before the old delivery ends.
    Sock sb = b.accept();
    ASSERT_TRUE(sb);
    ASSERT_TRUE(sb.send_all("ICY 200 OK\r\n\r\nBBBB"));
    sa.send_all("AAAA");
    ASSERT_TRUE(eventually([&] { return client.connected(); }));
    release();
    ASSERT_TRUE(eventually([&] { return client.bytes_rx() == 4 && rx.get().size() == 5; })) << rx.get();
    EXPECT_EQ(rx.get(), "ABBBB");
    EXPECT_EQ(most_inside, 1);
    EXPECT_EQ(client.status(), "online received=4 B");
    EXPECT_TRUE(sa.peer_closed(2000ms));
    client.stop();
}

}  // namespace
}  // namespace vox
