// voxtrell-sim: a u-blox receiver on a pseudo-terminal. The master side is ours; the console
// opens the slave side like any serial device.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/sim_registry.hpp"
#include "tools/receiver_sim/sim.hpp"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Output that the console has not taken yet is kept up to this size, then dropped, as a
// receiver's UART would lose it.
constexpr std::size_t MAX_PENDING = 256 * 1024;
// While no one has the device open the master reports a hang-up on every poll, so it is probed
// at this interval instead of waited on.
constexpr auto IDLE_PROBE = std::chrono::milliseconds(100);

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "voxtrell-sim: %s\n", what.c_str());
    std::exit(1);
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct Resources {
    int master = -1;
    fs::path registry_file;
    fs::path link;
    std::string device;

    ~Resources() {
        std::error_code ec;
        if (!registry_file.empty()) fs::remove(registry_file, ec);
        // The link is only removed while it still names our device: another simulator may
        // have taken the name over since.
        if (!link.empty() && fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == device)
            fs::remove(link, ec);
        if (master >= 0) ::close(master);
    }
};

void open_pty(Resources& r) {
    r.master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (r.master < 0) fail(errno_text("posix_openpt"));
    if (::grantpt(r.master) != 0) fail(errno_text("grantpt"));
    if (::unlockpt(r.master) != 0) fail(errno_text("unlockpt"));
    char name[256];
    if (::ptsname_r(r.master, name, sizeof name) != 0) fail(errno_text("ptsname"));
    r.device = name;
    const int flags = ::fcntl(r.master, F_GETFL);
    if (flags < 0 || ::fcntl(r.master, F_SETFL, flags | O_NONBLOCK) != 0) fail(errno_text("fcntl"));
    ::fcntl(r.master, F_SETFD, FD_CLOEXEC);

    // Raw mode on the device side, so that no line discipline echoes the console's writes back
    // or rewrites CR/LF before a console sets its own mode.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail(errno_text(name));
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    ::close(slave);
}

void make_link(Resources& r, const fs::path& link) {
    std::error_code ec;
    const auto st = fs::symlink_status(link, ec);
    if (fs::exists(st) || fs::is_symlink(st)) {
        if (!fs::is_symlink(st)) fail("--link " + link.string() + ": exists and is not a symbolic link");
        fs::remove(link, ec);
    }
    fs::create_symlink(r.device, link, ec);
    if (ec) fail("--link " + link.string() + ": " + ec.message());
    r.link = link;
}

void register_port(Resources& r, const std::string& description) {
    std::error_code ec;
    const fs::path dir = vox::simulator_port_dir();
    // This user's folder alone: the console ignores one that others could write to.
    if (const std::string why = vox::prepare_simulator_port_dir(dir); !why.empty()) {
        std::fprintf(stderr, "voxtrell-sim: %s: %s (not listed among the serial ports)\n", dir.c_str(), why.c_str());
        return;
    }
    const std::string stem = std::to_string(::getpid()) + ".port";
    const fs::path tmp = dir / (stem + ".tmp");
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        // With --link the link is listed: its name stays the same from one run to the next, so a
        // port choice saved by the console still names a listed port after a restart.
        f << (r.link.empty() ? r.device : r.link.string()) << '\n' << description << '\n';
        if (!f.flush()) {
            std::fprintf(stderr, "voxtrell-sim: cannot write %s\n", tmp.c_str());
            return;
        }
    }
    // Renamed into place, so a port listing never reads half an entry.
    fs::rename(tmp, dir / stem, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return;
    }
    r.registry_file = dir / stem;
}

class Line {
public:
    Line(int fd, vox::sim::Simulator& sim) : fd_(fd), sim_(sim) {}

    // Queues bytes for the console; dropped while no one has the device open.
    void send(const vox::Bytes& b) {
        if (!peer_) return;
        if (pending_.size() + b.size() > MAX_PENDING) pending_.clear();
        pending_.insert(pending_.end(), b.begin(), b.end());
        flush();
    }

    // Waits for console bytes, room to write, a signal or the time-out; answers what came in.
    void wait(SteadyClock::duration timeout, const sigset_t& unblocked) {
        if (timeout < SteadyClock::duration::zero()) timeout = SteadyClock::duration::zero();
        if (!peer_) timeout = std::min<SteadyClock::duration>(timeout, IDLE_PROBE);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        if (!peer_) {
            ::ppoll(nullptr, 0, &ts, &unblocked);
            read_input();  // EAGAIN once a console has opened the device
            return;
        }
        pollfd pfd{fd_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0};
        const int n = ::ppoll(&pfd, 1, &ts, &unblocked);
        if (n <= 0) return;
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) read_input();
        if (peer_ && (pfd.revents & POLLOUT)) flush();
    }

private:
    void read_input() {
        std::uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                peer_ = true;
                send(sim_.receive(vox::ByteSpan(buf, static_cast<std::size_t>(n)), vox::sim::Simulator::Clock::now()));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                peer_ = true;
            } else {
                // EIO: the console closed the device (or never opened it). Keep playing.
                peer_ = false;
                pending_.clear();
            }
            return;
        }
    }

    void flush() {
        std::size_t done = 0;
        while (done < pending_.size()) {
            const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            peer_ = false;
            pending_.clear();
            return;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    }

    int fd_;
    vox::sim::Simulator& sim_;
    vox::Bytes pending_;
    bool peer_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = vox::sim::parse_args(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "voxtrell-sim: %s\nTry voxtrell-sim --help.\n", parsed.error.c_str());
        return 2;
    }
    if (parsed.help) {
        std::fputs(vox::sim::help_text().c_str(), stdout);
        return 0;
    }
    const vox::sim::Options& opt = parsed.options;

    // The stop signals stay blocked except inside ppoll, so one that arrives between two
    // waits is taken by the next wait instead of being missed.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stop_set, unblocked;
    sigemptyset(&stop_set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_set, s);
    sigprocmask(SIG_BLOCK, &stop_set, &unblocked);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&unblocked, s);

    {
        Resources res;
        open_pty(res);
        if (!opt.link.empty()) make_link(res, opt.link);
        if (opt.register_port) register_port(res, vox::sim::description(opt));
        std::printf("%s\n", res.device.c_str());
        std::fflush(stdout);

        vox::sim::Simulator sim(opt, vox::sim::Simulator::Clock::now());
        Line line(res.master, sim);
        const auto period = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / opt.rate_hz));
        const auto started = SteadyClock::now();
        const auto hangup_at = opt.hangup_after > 0
            ? started + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(opt.hangup_after))
            : SteadyClock::time_point::max();
        auto next_epoch = started;
        while (!g_stop) {
            auto now = SteadyClock::now();
            if (now >= hangup_at) {
                std::fprintf(stderr, "voxtrell-sim: hanging up after %g s\n", opt.hangup_after);
                break;
            }
            if (now >= next_epoch) {
                line.send(sim.epoch(vox::sim::Simulator::Clock::now()));
                next_epoch += period;
                if (next_epoch <= now) next_epoch = now + period;  // fell behind: skip, never burst
            }
            line.wait(std::min(next_epoch, hangup_at) - SteadyClock::now(), unblocked);
        }
    }  // closes the master (the console's next read fails), removes the registry entry and link
    return 0;
}
