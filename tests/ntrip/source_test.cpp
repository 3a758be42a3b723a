// NtripSource against scripted casters on loopback.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "ntrip/ntrip.hpp"
#include "peers.hpp"

namespace vox {
namespace {

using namespace test;

struct SourceFixture : ::testing::Test {
    LogLines log;
    NtripSource source{log.fn()};
    void SetUp() override { source.set_timeouts({300ms, 300ms, 300ms}); }

    // Runs the login on its own thread, as the controller does.
    std::future<void> login(std::uint16_t port, const std::string& mount = "BASE",
                            const std::string& password = "secret") {
        return std::async(std::launch::async, [=, this] { source.start("127.0.0.1", std::to_string(port), mount, password); });
    }
};

std::string read_request(Sock& s) {
    std::string request;
    eventually([&] {
        s.recv_for(request, 10ms);
        return request.ends_with("\r\n\r\n");
    });
    return request;
}

TEST_F(SourceFixture, PushesFramesIntactAndInOrder) {
    Listener caster;
    const auto frame0 = rtcm_frame(1005, 19, 0);
    source.send(as_bytes(frame0));  // not started: dropped
    auto done = login(caster.port());
    Sock s = caster.accept();
    ASSERT_TRUE(s);
    EXPECT_EQ(read_request(s), "SOURCE secret /BASE\r\nSource-Agent: F9P-Quarnby/1.0\r\n\r\n");
    EXPECT_EQ(source.status(), "online sent=0 B");  // while the caster has not answered
    source.send(as_bytes(frame0));                  // before the reply: dropped
    ASSERT_TRUE(s.send_all("ICY 200 OK\r\n"));
    done.get();
    EXPECT_TRUE(log.has("External SOURCE connected: 127.0.0.1:" + std::to_string(caster.port()) + "/BASE (ICY 200 OK)"))
        << log.dump();

    std::string sent;
    for (std::uint32_t i = 0; i < 500; ++i) {
        auto f = rtcm_frame(1074 + i % 4, 10 + (i * 37) % 900, i);
        source.send(as_bytes(f));
        sent += f;
    }
    std::string got;
    ASSERT_TRUE(s.recv_until(got, sent.size()));
    EXPECT_EQ(got, sent);
    EXPECT_EQ(source.bytes_sent(), sent.size());
    EXPECT_EQ(source.status(), fmt::format("online sent={} B", sent.size()));

    source.stop();
    EXPECT_EQ(source.status(), "off");
    EXPECT_TRUE(s.peer_closed(2000ms));
    source.send(as_bytes(frame0));
    EXPECT_EQ(source.bytes_sent(), sent.size());
}

TEST_F(SourceFixture, LoginFailures) {
    struct Case {
        const char* name;
        std::function<void(Sock&)> caster;
        std::string log_line, status;
    };
    const Case cases[] = {
        {"bad password", [](Sock& s) { s.send_all("ERROR - Bad Password\r\n"); },
         "External SOURCE failed: ERROR - Bad Password", "off ERROR - Bad Password"},
        {"closes without reply", [](Sock& s) { s.close(); }, "External SOURCE failed: ", "off"},
        {"silent", [](Sock&) {}, "External SOURCE failed: Connection timed out", "off Connection timed out"},
        {"bare ok", [](Sock& s) { s.send_all("OK"); }, "External SOURCE connected: ", "online sent=0 B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener caster;
        auto done = login(caster.port());
        Sock s = caster.accept();
        ASSERT_TRUE(s);
        read_request(s);
        c.caster(s);
        done.get();
        EXPECT_TRUE(log.has_prefix(c.log_line)) << log.dump();
        EXPECT_EQ(source.status(), c.status);
    }
    source.start("127.0.0.1", std::to_string(closed_port()), "BASE", "pw");
    EXPECT_TRUE(log.has("External SOURCE failed: Connection refused"));
    EXPECT_EQ(source.status(), "off Connection refused");
    source.start("127.0.0.1", "x", "BASE", "pw");
    EXPECT_TRUE(log.has("External SOURCE failed: invalid port number: 'x'"));
    source.stop();
    EXPECT_EQ(source.status(), "off invalid port number: 'x'");  // stop keeps the error text
}

TEST_F(SourceFixture, StopDuringLoginLeavesNothingBehind) {
    source.set_timeouts({});  // product time-outs: the stop must not wait for them
    Listener caster;
    auto done = login(caster.port());
    Sock s = caster.accept();
    ASSERT_TRUE(s);
    read_request(s);
    const auto t0 = Clock::now();
    source.stop();
    EXPECT_LT(Clock::now() - t0, 100ms);
    EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(s.peer_closed(2000ms));
    s.send_all("ICY 200 OK\r\n");  // too late
    EXPECT_TRUE(log.lines().empty()) << log.dump();  // an overtaken login logs nothing
    EXPECT_EQ(source.status(), "off");
}

TEST_F(SourceFixture, NewerStartOvertakesALoginInProgress) {
    source.set_timeouts({});
    Listener slow, fast;
    auto first = login(slow.port(), "OLD");
    Sock s1 = slow.accept();
    ASSERT_TRUE(s1);
    read_request(s1);
    auto second = login(fast.port(), "NEW");
    Sock s2 = fast.accept();
    ASSERT_TRUE(s2);
    read_request(s2);
    s2.send_all("ICY 200 OK\r\n");
    second.get();
    EXPECT_EQ(first.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(s1.peer_closed(2000ms));
    auto f = rtcm_frame(1005, 19, 1);
    source.send(as_bytes(f));
    std::string got;
    EXPECT_TRUE(s2.recv_until(got, f.size()));
    EXPECT_EQ(got, f);
    EXPECT_EQ(log.count_prefix("External SOURCE"), 1u) << log.dump();
}

// The controller takes the ticket on its own thread and runs the login on another one, which
// may start late: a stop or a newer start made in between must win.
TEST_F(SourceFixture, OvertakenTicketLogsInToNothing) {
    struct Case {
        const char* name;
        std::function<void(NtripSource&)> between;  // after prepare_login, before login
        std::string status;
        std::vector<std::string> log;
    };
    const std::string refused = std::to_string(closed_port());
    const Case cases[] = {
        {"stop", [](NtripSource& src) { src.stop(); }, "off", {}},
        {"newer start", [&](NtripSource& src) { src.start("127.0.0.1", refused, "BASE", "pw"); },
         "off Connection refused", {"External SOURCE failed: Connection refused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines lines;
        NtripSource src{lines.fn()};
        src.set_timeouts({300ms, 300ms, 300ms});
        Listener caster;
        const auto ticket = src.prepare_login();
        EXPECT_EQ(src.status(), "online sent=0 B");
        c.between(src);
        src.login(ticket, "127.0.0.1", std::to_string(caster.port()), "BASE", "secret");
        // The login returned: had it connected, the connection would be waiting.
        EXPECT_FALSE(caster.accept(50ms));
        EXPECT_EQ(src.status(), c.status);
        EXPECT_EQ(lines.lines(), c.log) << lines.dump();
        EXPECT_FALSE(src.enabled());
    }
}

TEST_F(SourceFixture, TicketLogsInOnceAndPrepareDropsTheOldConnection) {
    Listener first, second;
    auto ticket = source.prepare_login();
    auto done = std::async(std::launch::async, [&] {
        source.login(ticket, "127.0.0.1", std::to_string(first.port()), "BASE", "secret");
    });
    Sock s1 = first.accept();
    ASSERT_TRUE(s1);
    read_request(s1);
    s1.send_all("ICY 200 OK\r\n");
    done.get();
    ASSERT_EQ(source.status(), "online sent=0 B");

    // The same ticket again: already used, no second connection.
    source.login(ticket, "127.0.0.1", std::to_string(second.port()), "BASE", "secret");
    EXPECT_FALSE(second.accept(50ms));
    EXPECT_EQ(log.count_prefix("External SOURCE"), 1u) << log.dump();

    // A new ticket closes the connection at once, before its login runs.
    const auto next = source.prepare_login();
    EXPECT_TRUE(s1.peer_closed(2000ms));
    EXPECT_EQ(source.status(), "online sent=0 B");
    const auto f = rtcm_frame(1005, 19, 2);
    source.send(as_bytes(f));  // nowhere to go until the login is done
    EXPECT_EQ(source.bytes_sent(), 0u);
    source.stop();
    EXPECT_EQ(source.status(), "off");
}

TEST_F(SourceFixture, StalledOrClosedCasterStopsTheSource) {
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "caster closed" : "caster stopped reading");
        Listener caster;
        auto done = login(caster.port());
        Sock s = caster.accept();
        ASSERT_TRUE(s);
        read_request(s);
        s.send_all("ICY 200 OK\r\n");
        done.get();
        ASSERT_TRUE(source.enabled());
        if (close) s.close();
        // Big frames fill the socket buffers of a caster that does not read.
        const std::string big(60000, 'x');
        ASSERT_TRUE(eventually([&] {
            source.send(as_bytes(big));
            return !source.enabled();
        }, 20000ms));
        EXPECT_TRUE(log.has_prefix("External SOURCE send failed: ")) << log.dump();
        EXPECT_EQ(source.status(), "off " + source.last_error());
        EXPECT_FALSE(source.last_error().empty());
        const auto sent = source.bytes_sent();
        source.send(as_bytes(big));
        EXPECT_EQ(source.bytes_sent(), sent);
    }
}

}  // namespace
}  // namespace vox
