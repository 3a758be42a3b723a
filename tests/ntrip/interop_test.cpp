// The NTRIP links against real peers: RTKLIB's str2str (rover and caster) and gpsd.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "ntrip/ntrip.hpp"
#include "peers.hpp"

extern char** environ;

namespace vox {
namespace {

using namespace test;
namespace fs = std::filesystem;

bool on_path(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A peer process, ended (SIGTERM, then SIGKILL) when the test is done with it.
class Peer {
public:
    Peer(std::vector<std::string> args, const fs::path& log) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Peer() { end(); }
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + 3s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Counts CRC-valid RTCM 3 frames in a stream that holds frames only.
std::size_t count_frames(const std::string& s) {
    std::size_t n = 0, i = 0;
    while (i + 6 <= s.size() && static_cast<unsigned char>(s[i]) == 0xD3) {
        std::size_t len = ((static_cast<unsigned char>(s[i + 1]) & 3) << 8) | static_cast<unsigned char>(s[i + 2]);
        if (i + len + 6 > s.size()) break;
        auto p = reinterpret_cast<const std::uint8_t*>(s.data() + i);
        std::uint32_t crc = (p[len + 3] << 16) | (p[len + 4] << 8) | p[len + 5];
        if (crc24q(ByteSpan(p, len + 3)) != crc) break;
        ++n;
        i += len + 6;
    }
    return i == s.size() ? n : 0;
}

std::string frames(std::size_t count) {
    std::string s;
    const unsigned types[] = {1005, 1077, 1087, 1097, 1127, 1230};
    for (std::uint32_t i = 0; i < count; ++i) s += rtcm_frame(types[i % 6], 19 + (i * 53) % 600, i);
    return s;
}

struct Interop : ::testing::Test {
    fs::path dir;
    LogLines log;
    void SetUp() override {
        if (!on_path("str2str")) GTEST_SKIP() << "str2str (rtklib) not installed";
        dir = fs::temp_directory_path() / fmt::format("ntrip-interop-{}-{}", ::getpid(),
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty() && !HasFailure()) fs::remove_all(dir, ec);
    }
};

TEST_F(Interop, Str2strRoverReceivesByteIdenticalFrames) {
    LocalCaster caster(log.fn());
    const auto port = free_port();
    caster.start(std::to_string(port), "MNT", "user", "pass");
    ASSERT_TRUE(log.wait_prefix("Local caster listening"));
    const auto out = dir / "rover.rtcm3";
    Peer rover({"str2str", "-in", fmt::format("ntrip://user:pass@127.0.0.1:{}/MNT", port), "-out",
                "file://" + out.string()},
               dir / "str2str.log");
    ASSERT_TRUE(eventually([&] { return caster.client_count() == 1; }, 10s)) << log.dump();

    const std::string data = frames(300);
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < 300; ++i) {
        const std::size_t len = 6 + ((static_cast<unsigned char>(data[at + 1]) & 3) << 8) +
                                static_cast<unsigned char>(data[at + 2]);
        caster.send(as_bytes(std::string_view(data).substr(at, len)));
        at += len;
        if (i % 30 == 0) std::this_thread::sleep_for(5ms);  // a few bursts, as a receiver sends them
    }
    ASSERT_TRUE(eventually([&] { return caster.bytes_sent() == data.size(); }));
    // RTKLIB's client ends the reply at "ICY 200 OK\r\n" and keeps the blank line that follows as
    // stream data: the file is that CR LF, then every frame byte for byte.
    const std::string expected = "\r\n" + data;
    ASSERT_TRUE(eventually([&] { return fs::exists(out) && fs::file_size(out) >= expected.size(); }, 10s));
    rover.end();
    const std::string got = read_file(out);
    EXPECT_TRUE(got == expected) << got.size() << " bytes";
    EXPECT_EQ(count_frames(got.substr(2)), 300u);
}

TEST_F(Interop, Str2strRoverWithWrongMountOrCredentialsIsRejected) {
    LocalCaster caster(log.fn());
    const auto port = free_port();
    caster.start(std::to_string(port), "MNT", "user", "pass");
    ASSERT_TRUE(log.wait_prefix("Local caster listening"));
    struct Case {
        std::string url, line;
    } cases[] = {
        {fmt::format("ntrip://user:pass@127.0.0.1:{}/WRONG", port),
         "Local caster reject 127.0.0.1 wrong mount: GET /WRONG HTTP/1.0"},
        {fmt::format("ntrip://user:nope@127.0.0.1:{}/MNT", port), "Local caster reject 127.0.0.1 unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto out = dir / "rejected.rtcm3";
        Peer rover({"str2str", "-in", c.url, "-out", "file://" + out.string()}, dir / "str2str.log");
        ASSERT_TRUE(log.wait(c.line, 10s)) << log.dump();
        caster.send(as_bytes(frames(3)));
        EXPECT_EQ(caster.client_count(), 0u);
        rover.end();
        EXPECT_EQ(fs::exists(out) ? fs::file_size(out) : 0u, 0u);
    }
}

// gpsd's NTRIP client asks for the source table first ("GET / HTTP/1.1"); the local caster keeps
// none, so gpsd is turned away with 404 and never asks for the mount.
TEST_F(Interop, GpsdRoverIsTurnedAwayAtItsSourceTableProbe) {
    if (!on_path("gpsd")) GTEST_SKIP() << "gpsd not installed";
    LocalCaster caster(log.fn());
    const auto port = free_port();
    caster.start(std::to_string(port), "MNT", "user", "pass");
    ASSERT_TRUE(log.wait_prefix("Local caster listening"));
    Peer gpsd({"gpsd", "-N", "-n", "-S", std::to_string(free_port()),
               fmt::format("ntrip://user:pass@127.0.0.1:{}/MNT", port)},
              dir / "gpsd.log");
    EXPECT_TRUE(log.wait("Local caster reject 127.0.0.1 wrong mount: GET / HTTP/1.1", 10s)) << log.dump();
    EXPECT_EQ(caster.client_count(), 0u);
}

struct Str2strCaster {
    std::uint16_t in_port = free_port(), out_port = free_port();
    Peer peer;
    Str2strCaster(const fs::path& dir, const std::string& creds)
        : peer({"str2str", "-in", fmt::format("tcpsvr://:{}", in_port), "-out",
                fmt::format("ntripc://{}@:{}/MNT", creds, out_port)},
               dir / "str2str-caster.log") {}
    bool listening() const {
        return eventually([&] { return static_cast<bool>(connect_to(out_port)) && static_cast<bool>(connect_to(in_port)); },
                          10s);
    }
};

TEST_F(Interop, ClientPullsEveryByteFromStr2strCaster) {
    Str2strCaster s2s(dir, "user:pass");
    ASSERT_TRUE(s2s.listening());
    std::mutex m;
    std::string rx;
    NtripClient client(log.fn(), [&](ByteSpan c) {
        std::lock_guard l(m);
        rx.append(reinterpret_cast<const char*>(c.data()), c.size());
    });
    client.start("127.0.0.1", std::to_string(s2s.out_port), "/MNT", "user", "pass");
    ASSERT_TRUE(log.wait(fmt::format("Rover CLIENT connected: 127.0.0.1:{}/MNT", s2s.out_port), 10s)) << log.dump();

    Sock input = connect_to(s2s.in_port);
    ASSERT_TRUE(input);
    const std::string data = frames(400);
    for (std::size_t at = 0; at < data.size(); at += 1000) {
        ASSERT_TRUE(input.send_all(std::string_view(data).substr(at, 1000)));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(eventually([&] { return client.bytes_rx() >= data.size(); }, 10s)) << client.bytes_rx();
    std::lock_guard l(m);
    EXPECT_TRUE(rx == data) << rx.size();
    EXPECT_EQ(count_frames(rx), 400u);
    EXPECT_EQ(client.status(), fmt::format("online received={} B", data.size()));
}

TEST_F(Interop, ClientWithWrongCredentialsShowsTheCastersFirstLine) {
    Str2strCaster s2s(dir, "user:pass");
    ASSERT_TRUE(s2s.listening());
    NtripClient client(log.fn(), [](ByteSpan) {});
    client.start("127.0.0.1", std::to_string(s2s.out_port), "MNT", "user", "wrong");
    ASSERT_TRUE(log.wait_prefix("Rover CLIENT stopped: ", 10s)) << log.dump();
    EXPECT_EQ(client.status(), "off HTTP/1.0 401 Unauthorized");
}

}  // namespace
}  // namespace vox
