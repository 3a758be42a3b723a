// voxtrell-sim as a process: its pseudo-terminal, registry entry, link, signals and hang-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "protocols/rtcm.hpp"
#include "protocols/ubx.hpp"
#include "protocols/ubx_messages.hpp"
#include "tests/integration/sim_child.hpp"

namespace {

namespace fs = std::filesystem;
using vox::Bytes;
using vox::test::SimChild;
using vox::test::TempDir;
using vox::test::wait_until;
using namespace std::chrono_literals;

int open_device(const std::string& dev) {
    // Non-blocking, and raw mode so the line discipline leaves the bytes unchanged; errors from
    // the terminal calls are ignored.
    const int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// Reads what is there; false once the line reports an error or end of file.
bool read_some(int fd, Bytes& into) {
    pollfd p{fd, POLLIN, 0};
    // A quiet line within 20 ms counts as still up; a hang-up makes poll return, and the read then
    // fails or returns 0, giving false.
    if (::poll(&p, 1, 20) <= 0) return true;
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        into.insert(into.end(), buf, buf + n);
        return true;
    }
    // Only EAGAIN and EINTR keep the line up; any other error or end of file reports it gone.
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream f(p);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    // Parsing starts after the last ')', since the command name may contain spaces or parentheses;
    // +2 skips ") " so the first field read is the state, number 3, and utime and stime are fields
    // 14 and 15.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST(SimProcess, AnnouncesItselfAnswersAndCleansUpOnEachStopSignal) {
    // Each signal gets a fresh runtime directory and simulator, so the cleanup checks of one pass
    // cannot be satisfied by the other.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TempDir rt;
        const fs::path link = rt.path() / "ttyGNSS";
        SimChild sim({"--mode", "survey", "--link", link.string(), "--station", "77"},
                     {"XDG_RUNTIME_DIR=" + rt.path().string()});
        const std::string dev = sim.first_line();
        ASSERT_EQ(dev.rfind("/dev/pts/", 0), 0U) << dev;

        // The registry entry is <runtime>/voxtrell-sim/<pid>.port.
        const fs::path entry = rt.path() / "voxtrell-sim" / (std::to_string(sim.pid()) + ".port");
        ASSERT_TRUE(fs::exists(entry));  // written before the device is announced
        // With a link, the link is listed: a stable name for the console's saved port choice.
        EXPECT_EQ(read_lines(entry),
                  (std::vector<std::string>{link.string(), "Voxtrell receiver simulator (u-blox, base survey-in)"}));
        EXPECT_EQ(fs::read_symlink(link), dev);

        const int fd = open_device(link.string());
        ASSERT_GE(fd, 0);
        Bytes polls = vox::poll_tmode3();
        for (const Bytes& p : {vox::poll_svin(), vox::poll_nav_pvt()}) polls.insert(polls.end(), p.begin(), p.end());
        // The three polls must go out in a single write of all 24 bytes.
        ASSERT_EQ(::write(fd, polls.data(), polls.size()), 24);

        Bytes got;
        vox::UbxSplitter ubx;
        vox::RtcmSplitter rtcm;
        std::size_t answers = 0;
        int station = -1;
        std::size_t used = 0;
        // used marks how far the splitters have been fed, so each pass gives them only the fresh
        // bytes; three UBX frames answer the three polls.
        EXPECT_TRUE(wait_until([&] { return answers == 3 && station >= 0; }, 5000ms, [&] {
            ASSERT_TRUE(read_some(fd, got));
            const vox::ByteSpan fresh(got.data() + used, got.size() - used);
            used = got.size();
            answers += ubx.feed(fresh).size();
            // station is set by any RTCM message that carries a position.
            rtcm.feed(fresh, [&](vox::ByteSpan, const vox::RtcmInfo* info) {
                if (info && info->position) station = info->position->station;
            });
        }));
        EXPECT_EQ(station, 77);
        EXPECT_NE(std::string(got.begin(), got.end()).find("$GNGGA,"), std::string::npos);
        ::close(fd);

        sim.signal(sig);
        EXPECT_EQ(sim.wait_exit(), 0);
        EXPECT_FALSE(fs::exists(entry));
        // symlink_status looks at the link itself, so a link whose target is gone still counts
        // here.
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
    }
}

TEST(SimProcess, KeepsPlayingWhileTheDeviceIsClosedAndReopened) {
    TempDir rt;
    // --no-register must leave no registry entry, which the next check confirms.
    SimChild sim({"--rate", "10", "--no-register"}, {"XDG_RUNTIME_DIR=" + rt.path().string()});
    const std::string dev = sim.first_line();
    ASSERT_FALSE(dev.empty());
    EXPECT_FALSE(fs::exists(rt.path() / "voxtrell-sim" / (std::to_string(sim.pid()) + ".port")));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const int fd = open_device(dev);
        ASSERT_GE(fd, 0);
        Bytes got;
        EXPECT_TRUE(wait_until([&] { return std::string(got.begin(), got.end()).find("$GNRMC,") != std::string::npos; },
                               3000ms, [&] { read_some(fd, got); }));
        ::close(fd);
    }
    // Nobody has the device open now: the master reports a hang-up on every poll, which must
    // not turn into a busy loop. Watching an idle second is the point here.
    const long before = cpu_ticks(sim.pid());
    // A one-second idle window with no descriptor open on the device.
    const auto until = vox::test::SteadyClock::now() + 1s;
    while (vox::test::SteadyClock::now() < until) ::poll(nullptr, 0, 50);
    // sysconf(_SC_CLK_TCK) / 5 is 0.2 s of CPU time; at 100 ticks per second the limit is 20
    // ticks.
    EXPECT_LT(cpu_ticks(sim.pid()) - before, ::sysconf(_SC_CLK_TCK) / 5);  // under 20 % of a core
    EXPECT_TRUE(sim.running());
}

TEST(SimProcess, HangUpEndsTheLineAndTheProgram) {
    TempDir rt;
    SimChild sim({"--hangup-after", "1", "--rate", "20"}, {"XDG_RUNTIME_DIR=" + rt.path().string()});
    const std::string dev = sim.first_line();
    const int fd = open_device(dev);
    ASSERT_GE(fd, 0);
    Bytes got;
    bool line_up = true;
    // Reads until read_some reports the line gone, which the hang-up after 1 s should cause.
    EXPECT_TRUE(wait_until([&] { return !line_up; }, 5000ms, [&] { line_up = read_some(fd, got); }));
    EXPECT_FALSE(got.empty());
    ::close(fd);
    EXPECT_EQ(sim.wait_exit(), 0);
    // After a hang-up the registry entry is gone as well.
    EXPECT_FALSE(fs::exists(rt.path() / "voxtrell-sim" / (std::to_string(sim.pid()) + ".port")));
}

TEST(SimProcess, HelpAndRefusedArguments) {
    SimChild help({"--help"});
    EXPECT_EQ(help.first_line(), "Usage: voxtrell-sim [options]");
    EXPECT_NE(help.rest_of_output().find("--false-sync-every N"), std::string::npos);
    EXPECT_EQ(help.wait_exit(), 0);

    // A rate of 0 is refused with exit code 2.
    SimChild bad({"--rate", "0"});
    EXPECT_EQ(bad.wait_exit(), 2);
    // first_line returns empty at end of file or after 1 s, so no device path was printed.
    EXPECT_EQ(bad.first_line(1000ms), "");  // no device announced
}

}  // namespace
