// Local caster under load, beside RTKLIB's str2str caster in the same run.
//
//   ntrip_caster_load [--rovers 1000] [--seconds 60] [--rate 10] [--frame 300] [--s2s-rovers 1000] [--no-str2str]
//
// The server side (this process) feeds the same RTCM frames at `rate` per second to our
// LocalCaster::send and to str2str's input; a rover farm in a child process (this program with
// --farm) holds the rovers of both casters, checks every byte (sequence numbers and CRC-24Q) and
// measures the time from the call to `send` to the frame's complete arrival at each rover.
// CPU and RSS of the server side are this process (caster thread and the feeding loop); the
// farm's work is not in them. str2str's figures come from /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "protocols/rtcm.hpp"
#include "ntrip/ntrip.hpp"

// Passed to posix_spawnp so that str2str and the farm inherit this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Monotonic time in nanoseconds. The server stamps each frame with it and the farm subtracts it
// from its own reading; CLOCK_MONOTONIC is system-wide, so the two processes can be compared.
std::uint64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

// Real-time clock in nanoseconds; the farm compares it with SO_TIMESTAMPNS receive timestamps,
// which use the real-time clock.
std::uint64_t real_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

// Frame payload: message number 1077 (12 bits), 4 bits zero, sequence (4 bytes), send time on the
// monotonic clock (8 bytes) and on the real-time clock (8 bytes, for kernel receive timestamps), filler.
std::vector<std::uint8_t> make_frame(std::uint32_t seq, std::uint64_t ts, std::uint64_t rt, std::size_t payload) {
    // The frame is payload + 6 bytes: three header bytes, the payload and three CRC bytes. The
    // payload must be at least 22 bytes so the stamps fit before the CRC, and at most 1023 for the
    // 10-bit length. The length's top two bits go in f[1] and its low eight in f[2]; e.g. the
    // default --frame 300 gives payload 294, f[1] = 1 and f[2] = 38.
    std::vector<std::uint8_t> f(payload + 6);
    f[0] = 0xD3;
    f[1] = std::uint8_t((payload >> 8) & 3);
    f[2] = std::uint8_t(payload & 0xFF);
    // f[3] takes the top eight bits of 1077 and f[4] its low four bits in the upper nibble, which
    // leaves the four zero bits.
    f[3] = 1077 >> 4;
    f[4] = (1077 & 0xF) << 4;
    // seq, ts and rt are copied in host byte order; the farm reads them back with memcpy on the
    // same machine.
    std::memcpy(&f[5], &seq, 4);
    std::memcpy(&f[9], &ts, 8);
    std::memcpy(&f[17], &rt, 8);
    for (std::size_t i = 25; i < payload + 3; ++i) f[i] = std::uint8_t(seq + i);
    // CRC-24Q covers the header and payload (payload + 3 bytes) and is stored most significant
    // byte first.
    auto crc = vox::crc24q(vox::ByteSpan(f.data(), payload + 3));
    f[payload + 3] = std::uint8_t(crc >> 16);
    f[payload + 4] = std::uint8_t(crc >> 8);
    f[payload + 5] = std::uint8_t(crc);
    return f;
}

// Binds port 0 on loopback so the kernel picks an unused port, reads the number back and closes
// the socket; the caster or str2str then binds that number.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Blocking loopback connect that returns -1 when refused, so callers can retry, as main does while
// str2str starts.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Raises the soft open-file limit to the hard limit: every rover holds a socket in the farm and
// one in the caster's process.
void raise_fd_limit() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

// Nearest rank at index floor(p/100 × size), capped at the last element; e.g. 1000 samples at p99
// give k = 990. nth_element reorders v, which is why v is a non-const reference. Empty input gives
// 0.
double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::size_t k = std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

// ---- rover farm (child process)

struct Rover {
    int fd = -1;
    // Indexes lat, klat and names in farm_main.
    int sys = 0;  // 0 ours, 1 str2str
    std::string buf;
    bool skip_crlf = true;  // a blank line after "ICY 200 OK\r\n" is reply, not data
    // The seq expected next; the first frame sent has seq 0.
    std::int64_t next_seq = 0;
    std::uint64_t frames = 0, bytes = 0, errors = 0;
};

// Connects, sends the request and then reads at most 12 bytes within two seconds, exactly the
// length of the expected reply, so no stream data ends up in the reply buffer. Only after the
// reply matches does the socket become non-blocking with receive timestamps on. On false r.fd may
// still be open, and the caller closes it.
bool handshake(Rover& r, std::uint16_t port, const std::string& request) {
    r.fd = connect_to(port);
    if (r.fd < 0) return false;
    if (::send(r.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return false;
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (reply.size() < 12 && std::chrono::steady_clock::now() < end) {
        pollfd p{r.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c[64];
        auto n = ::recv(r.fd, c, 12 - reply.size(), 0);  // no byte beyond "ICY 200 OK\r\n"
        if (n <= 0) return false;
        reply.append(c, std::size_t(n));
    }
    if (reply != "ICY 200 OK\r\n") return false;
    fcntl(r.fd, F_SETFL, O_NONBLOCK);
    int one = 1;
    setsockopt(r.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    return true;
}

// Child process. Handshakes ours_n rovers with our caster and up to s2s_n with str2str, and
// reports how many succeeded in a READY line on stdout, which is the parent's pipe. It then reads
// until every rover has total_frames frames or nothing has arrived for 10 s, and prints one FARM
// line per caster.
int farm_main(std::uint16_t ours_port, std::uint16_t s2s_port, int ours_n, int s2s_n, std::uint64_t total_frames,
              std::size_t frame_size) {
    raise_fd_limit();
    const std::string request =
        "GET /MNT HTTP/1.0\r\nUser-Agent: NTRIP bench\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n";
    std::vector<Rover> rovers;
    rovers.reserve(std::size_t(ours_n + s2s_n));
    int ours_ok = 0, s2s_ok = 0;
    for (int i = 0; i < ours_n; ++i) {
        Rover r;
        if (handshake(r, ours_port, request)) {
            rovers.push_back(std::move(r));
            ++ours_ok;
        } else if (r.fd >= 0) {
            ::close(r.fd);
        }
    }
    int s2s_refused = 0;
    // s2s_port 0 means no str2str. The refusal count is never reset, so three failed handshakes in
    // total end the str2str loop rather than trying all s2s_n.
    for (int i = 0; s2s_port && i < s2s_n && s2s_refused < 3; ++i) {
        Rover r;
        r.sys = 1;
        if (handshake(r, s2s_port, request)) {
            rovers.push_back(std::move(r));
            ++s2s_ok;
        } else {
            ++s2s_refused;
            if (r.fd >= 0) ::close(r.fd);
        }
    }
    // The parent starts sending only after this line. The flush is needed because stdout is a pipe
    // and therefore fully buffered.
    std::printf("READY %d %d\n", ours_ok, s2s_ok);
    std::fflush(stdout);

    int ep = epoll_create1(0);
    for (std::size_t i = 0; i < rovers.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        // The event carries the rover's index, which stays valid because rovers does not change
        // size after this point.
        e.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, rovers[i].fd, &e);
    }
    // lat: until the rover read the frame; klat: until the kernel queued its last byte at the
    // rover's socket (receive timestamp), which leaves out the farm's own reading delay.
    std::vector<double> lat[2], klat[2];
    for (int s = 0; s < 2; ++s) {
        // One sample per rover per frame; e.g. 1000 rovers × 600 frames is 600,000 doubles per
        // caster, reserved so push_back does not reallocate while latencies are measured.
        lat[s].reserve(std::size_t(s ? s2s_ok : ours_ok) * total_frames);
        klat[s].reserve(std::size_t(s ? s2s_ok : ours_ok) * total_frames);
    }
    std::vector<epoll_event> events(4096);
    std::size_t complete = 0;
    std::uint64_t last_progress = mono_ns();
    char chunk[65536];
    while (complete < rovers.size()) {
        int n = epoll_wait(ep, events.data(), int(events.size()), 200);
        if (n <= 0) {
            // Frames stop after total_frames; a rover still short 10 s after the last arrival is lost.
            if (mono_ns() - last_progress > 10'000'000'000ull) break;
            continue;
        }
        for (int k = 0; k < n; ++k) {
            Rover& r = rovers[events[k].data.u64];
            // Drains the socket until recvmsg on the non-blocking socket returns -1 (nothing left)
            // or 0 (end of stream).
            while (true) {
                iovec iov{chunk, sizeof chunk};
                alignas(cmsghdr) char control[256];
                msghdr msg{};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                auto got = ::recvmsg(r.fd, &msg, 0);
                if (got <= 0) break;
                const std::uint64_t now = mono_ns();
                // Stays 0 when no timestamp message arrived; kernel_rt >= rt below then skips the
                // kernel sample.
                std::uint64_t kernel_rt = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec t{};
                        std::memcpy(&t, CMSG_DATA(c), sizeof t);
                        kernel_rt = std::uint64_t(t.tv_sec) * 1'000'000'000ull + std::uint64_t(t.tv_nsec);
                    }
                last_progress = now;
                r.buf.append(chunk, std::size_t(got));
                // The two bytes right after the reply are checked once; if they are not CRLF they
                // stay as data.
                if (r.skip_crlf && r.buf.size() >= 2) {
                    if (r.buf.compare(0, 2, "\r\n") == 0) r.buf.erase(0, 2);
                    r.skip_crlf = false;
                }
                std::size_t at = 0;
                // Frames are taken from offset at. A byte other than 0xD3 counts one error and
                // moves on by one byte until the next preamble.
                while (r.buf.size() - at >= 6) {
                    auto p = reinterpret_cast<const std::uint8_t*>(r.buf.data() + at);
                    if (p[0] != 0xD3) {
                        ++r.errors;
                        ++at;
                        continue;
                    }
                    std::size_t len = (std::size_t(p[1] & 3) << 8) | p[2];
                    // Incomplete frame: the remainder stays in buf for the next read.
                    if (r.buf.size() - at < len + 6) break;
                    std::uint32_t crc = (std::uint32_t(p[len + 3]) << 16) | (std::uint32_t(p[len + 4]) << 8) | p[len + 5];
                    std::uint32_t seq = 0;
                    std::uint64_t ts = 0;
                    std::memcpy(&seq, p + 5, 4);
                    std::memcpy(&ts, p + 9, 8);
                    std::uint64_t rt = 0;
                    std::memcpy(&rt, p + 17, 8);
                    // Every frame completed by this read gets the same kernel timestamp. A
                    // timestamp earlier than the frame's real-time stamp gives no sample rather
                    // than a negative one.
                    if (kernel_rt >= rt) klat[r.sys].push_back(double(kernel_rt - rt) / 1e3);
                    // One error per frame for a CRC mismatch, a sequence gap or a size other than
                    // frame_size. next_seq then follows the received seq, so a gap counts once,
                    // not for every later frame.
                    if (vox::crc24q(vox::ByteSpan(p, len + 3)) != crc || seq != r.next_seq || len + 6 != frame_size) ++r.errors;
                    r.next_seq = std::int64_t(seq) + 1;
                    ++r.frames;
                    r.bytes += len + 6;
                    lat[r.sys].push_back(double(now - ts) / 1e3);  // µs
                    at += len + 6;
                    // frames grows by one per frame, so each rover adds to complete exactly once.
                    if (r.frames == total_frames) ++complete;
                }
                // Consumed bytes are erased once per read, not once per frame.
                r.buf.erase(0, at);
            }
        }
    }
    const char* names[2] = {"voxtrell LocalCaster", "RTKLIB str2str ntripc"};
    for (int s = 0; s < 2; ++s) {
        std::size_t count = 0, full = 0;
        std::uint64_t errors = 0;
        for (const auto& r : rovers) {
            if (r.sys != s) continue;
            ++count;
            // full needs all frames and exactly total_frames × frame_size bytes. Errors are
            // counted separately, so a full rover can still have errors.
            full += r.frames == total_frames && r.bytes == total_frames * frame_size;
            errors += r.errors;
        }
        if (count == 0) continue;
        auto& v = lat[s];
        double p50 = percentile(v, 50), p99 = percentile(v, 99), p999 = percentile(v, 99.9);
        double mx = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
        auto& k = klat[s];
        double k50 = percentile(k, 50), k99 = percentile(k, 99), k999 = percentile(k, 99.9);
        double kmx = k.empty() ? 0 : *std::max_element(k.begin(), k.end());
        // Fields are separated by '|' for main to split. The line ends in a newline, which fgets
        // keeps in the last field and main trims.
        std::printf("FARM %s|%zu|%zu|%llu|%zu|%.0f|%.0f|%.0f|%.0f|%.0f|%.0f|%.0f|%.0f\n", names[s], count, full,
                    (unsigned long long)errors, v.size(), p50, p99, p999, mx, k50, k99, k999, kmx);
    }
    std::fflush(stdout);
    return 0;
}

// ---- server side

struct ProcStat {
    double cpu_s = 0;
    long rss_kb = 0, hwm_kb = 0;
};

// utime and stime are read after the last ')' because the command name in parentheses may hold
// spaces. There, fields[0] is the process state, so fields[11] and fields[12] are utime and stime
// in clock ticks. VmRSS and VmHWM come from /proc/<pid>/status in kB.
ProcStat proc_stat(pid_t pid) {
    ProcStat s;
    std::ifstream st(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(st, line);
    auto close = line.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(line.substr(close + 2));
        std::string f;
        std::vector<std::string> fields;
        while (rest >> f) fields.push_back(f);
        if (fields.size() > 13) s.cpu_s = double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::stol(line.substr(6));
    }
    return s;
}

// Sends the child's stdout and stderr to the given descriptors when they are not negative,
// searches PATH through posix_spawnp and returns -1 if spawning fails. args is taken by value so
// that argv points into strings that outlive the call.
pid_t spawn(std::vector<std::string> args, int out_fd, int err_fd) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt{{"--rovers", "1000"}, {"--seconds", "60"},    {"--rate", "10"},
                                           {"--frame", "300"},   {"--s2s-rovers", "1000"}};
    bool use_s2s = true;
    // Exactly six arguments after --farm make this process the rover farm. They are positional, in
    // the order main passes them below.
    if (argc >= 2 && std::string(argv[1]) == "--farm" && argc == 8)
        return farm_main(std::uint16_t(std::stoi(argv[2])), std::uint16_t(std::stoi(argv[3])), std::stoi(argv[4]),
                         std::stoi(argv[5]), std::stoull(argv[6]), std::stoul(argv[7]));
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-str2str") {
            use_s2s = false;
        } else if (opt.count(a) && i + 1 < argc) {
            opt[a] = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--rovers N] [--seconds S] [--rate R] [--frame BYTES] [--s2s-rovers N] [--no-str2str]\n", argv[0]);
            return 2;
        }
    }
    const int rovers = std::stoi(opt["--rovers"]), seconds = std::stoi(opt["--seconds"]);
    const int rate = std::stoi(opt["--rate"]), s2s_rovers = use_s2s ? std::stoi(opt["--s2s-rovers"]) : 0;
    const std::size_t frame = std::stoul(opt["--frame"]);
    // e.g. the default 10 frames/s for 60 s gives 600 frames.
    const std::uint64_t total = std::uint64_t(rate) * std::uint64_t(seconds);
    raise_fd_limit();
    // A write to a closed socket then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    std::atomic<bool> listening{false};
    std::atomic<int> drops{0};
    // The caster reports only through log lines, so readiness and dropped rovers are taken from
    // line prefixes. They are kept in atomics that main polls.
    vox::LocalCaster caster([&](const std::string& line) {
        if (line.rfind("Local caster listening", 0) == 0) listening = true;
        if (line.rfind("Local rover send failed", 0) == 0) ++drops;
        if (line.rfind("Local caster failed", 0) == 0 || line.rfind("Local caster accept failed", 0) == 0)
            std::fprintf(stderr, "%s\n", line.c_str());
    });
    const std::uint16_t ours_port = free_port();
    caster.start(std::to_string(ours_port), "MNT", "user", "pass");
    while (!listening) std::this_thread::sleep_for(5ms);

    pid_t s2s_pid = -1;
    std::uint16_t s2s_in = 0, s2s_out = 0;
    int s2s_feed = -1;
    // str2str takes frames on one TCP server port and serves them as an NTRIP caster on another,
    // with the same mount point and credentials as ours; its output goes to /dev/null.
    if (use_s2s) {
        s2s_in = free_port();
        s2s_out = free_port();
        int devnull = ::open("/dev/null", O_WRONLY);
        s2s_pid = spawn({"str2str", "-in", fmt::format("tcpsvr://:{}", s2s_in), "-out",
                         fmt::format("ntripc://user:pass@:{}/MNT", s2s_out)},
                        devnull, devnull);
        ::close(devnull);
        // Retries for up to 500 × 10 ms = 5 s until str2str's input port accepts.
        for (int i = 0; i < 500 && s2s_feed < 0; ++i) {
            std::this_thread::sleep_for(10ms);
            s2s_feed = connect_to(s2s_in);
        }
        if (s2s_feed < 0) {
            std::fprintf(stderr, "str2str did not start\n");
            return 1;
        }
        int one = 1;
        // Each frame then leaves at once instead of being held back by Nagle's algorithm.
        setsockopt(s2s_feed, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) return 1;
    // The farm is this same program, run through /proc/self/exe with its stdout on the pipe.
    // str2str's port is passed as 0 when str2str is not used, which makes the farm skip its
    // rovers.
    pid_t farm = spawn({"/proc/self/exe", "--farm", std::to_string(ours_port), std::to_string(use_s2s ? s2s_out : 0),
                        std::to_string(rovers), std::to_string(s2s_rovers), std::to_string(total), std::to_string(frame)},
                       pipe_fd[1], -1);
    ::close(pipe_fd[1]);
    FILE* farm_out = fdopen(pipe_fd[0], "r");
    int ours_ok = 0, s2s_ok = 0;
    char line[512];
    // Blocks until the farm's READY line; if the farm ends first, ours_ok and s2s_ok stay 0.
    while (std::fgets(line, sizeof line, farm_out))
        if (std::sscanf(line, "READY %d %d", &ours_ok, &s2s_ok) == 2) break;
    while (caster.client_count() < std::size_t(ours_ok)) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(500ms);  // let str2str settle its clients

    // CPU and memory are sampled before and after the sending loop; the CPU time used, divided by
    // wall time, gives CPU %.
    const ProcStat self0 = proc_stat(getpid());
    const ProcStat s2s0 = use_s2s ? proc_stat(s2s_pid) : ProcStat{};
    std::vector<double> hold_us, base_us;
    hold_us.reserve(total);
    base_us.reserve(total);
    // e.g. rate 10 gives 100,000,000 ns between frames.
    const std::uint64_t period = 1'000'000'000ull / std::uint64_t(rate);
    const std::uint64_t t_start = mono_ns();
    for (std::uint64_t seq = 0; seq < total; ++seq) {
        // Deadlines are fixed from t_start, so one late frame does not push back the ones after
        // it. The wait below sleeps in steps of at most 1 ms.
        const std::uint64_t due = t_start + seq * period;
        while (mono_ns() < due) std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::uint64_t>(due - mono_ns(), 1'000'000)));
        // Both stamps are read just before the frame is built. The farm subtracts them from its
        // own clocks.
        const std::uint64_t rt = real_ns();
        const std::uint64_t ts = mono_ns();
        auto f = make_frame(std::uint32_t(seq), ts, rt, frame - 6);
        // Baseline: the same frame copy without the hand-over, to tell scheduling noise from `send`.
        const std::uint64_t b0 = mono_ns();
        auto copy = std::make_shared<const std::vector<std::uint8_t>>(f.begin(), f.end());
        base_us.push_back(double(mono_ns() - b0) / 1e3);
        // The copy is released before send is timed, so hold_us holds only send's own work.
        copy.reset();
        const std::uint64_t t0 = mono_ns();
        // hold_us is how long send keeps its caller. Delivery to the rovers is measured by the
        // farm.
        caster.send(vox::ByteSpan(f.data(), f.size()));
        hold_us.push_back(double(mono_ns() - t0) / 1e3);
        // str2str gets the same frame with the same stamps after caster.send returns, so its
        // latency includes the time of our send call.
        if (s2s_feed >= 0) (void)::send(s2s_feed, f.data(), f.size(), MSG_NOSIGNAL);
    }
    const double wall = double(mono_ns() - t_start) / 1e9;
    const ProcStat self1 = proc_stat(getpid());
    const ProcStat s2s1 = use_s2s ? proc_stat(s2s_pid) : ProcStat{};

    // Reading to EOF waits until the farm exits, either complete or after 10 s without arrivals.
    std::vector<std::string> farm_lines;
    while (std::fgets(line, sizeof line, farm_out)) farm_lines.emplace_back(line);
    std::fclose(farm_out);
    ::waitpid(farm, nullptr, 0);
    // str2str is stopped only after the farm has exited, so its rovers were served to the end.
    if (s2s_pid > 0) {
        ::kill(s2s_pid, SIGTERM);
        ::waitpid(s2s_pid, nullptr, 0);
    }
    // Stopped after all rovers are done, so the drops count is final.
    caster.stop();

    utsname u{};
    uname(&u);
    std::printf("machine: %s %s, %ld CPUs; %d frames/s of %zu bytes for %d s (%llu frames)\n", u.sysname, u.release,
                sysconf(_SC_NPROCESSORS_ONLN), rate, frame, seconds, (unsigned long long)total);
    const double hold_max = hold_us.empty() ? 0 : *std::max_element(hold_us.begin(), hold_us.end());
    std::printf("send() held its caller: p50 %.1f us, p99 %.1f us, max %.1f us\n", percentile(hold_us, 50),
                percentile(hold_us, 99), hold_max);
    const double base_max = base_us.empty() ? 0 : *std::max_element(base_us.begin(), base_us.end());
    std::printf("baseline (frame copy alone): p50 %.1f us, p99 %.1f us, max %.1f us\n", percentile(base_us, 50),
                percentile(base_us, 99), base_max);
    std::printf("load average at the end: %s", [] {
        std::ifstream f("/proc/loadavg");
        std::string l;
        std::getline(f, l);
        return l + "\n";
    }().c_str());
    std::printf("send() to the rover having read the whole frame:\n");
    std::printf("%-24s %8s %8s %8s %10s %9s %9s %9s %9s %8s %9s %9s\n", "caster", "rovers", "all ok", "errors",
                "samples", "p50 us", "p99 us", "p99.9 us", "max us", "CPU %", "RSS MiB", "peak MiB");
    std::vector<std::string> kernel_rows;
    // A FARM line has 13 fields: name, rovers, full, errors, samples, four read latencies and four
    // kernel latencies.
    for (const auto& l : farm_lines) {
        if (l.rfind("FARM ", 0) != 0) continue;
        std::vector<std::string> f;
        std::stringstream ss(l.substr(5));
        std::string item;
        while (std::getline(ss, item, '|')) f.push_back(item);
        if (f.size() < 13) continue;
        kernel_rows.push_back(fmt::format("{:<24} {:>9} {:>9} {:>9} {:>9}", f[0], f[9], f[10], f[11],
                                          std::string(f[12]).erase(f[12].find_last_not_of("\n") + 1)));
        // A row is matched to its process figures by name prefix: our caster is this process, and
        // the other row is str2str.
        const bool ours = f[0].rfind("voxtrell", 0) == 0;
        const ProcStat& a = ours ? self0 : s2s0;
        const ProcStat& b = ours ? self1 : s2s1;
        // CPU % is the CPU time used over the wall time; e.g. 3 s of CPU in 60 s prints 5.0. RSS
        // and peak are the values after the run, in MiB.
        std::printf("%-24s %8s %8s %8s %10s %9s %9s %9s %9s %8.1f %9.1f %9.1f\n", f[0].c_str(), f[1].c_str(),
                    f[2].c_str(), f[3].c_str(), f[4].c_str(), f[5].c_str(), f[6].c_str(), f[7].c_str(),
                    std::string(f[8]).erase(f[8].find_last_not_of("\n") + 1).c_str(), 100.0 * (b.cpu_s - a.cpu_s) / wall,
                    double(b.rss_kb) / 1024.0, double(b.hwm_kb) / 1024.0);
    }
    std::printf("send() to the frame's last byte queued at the rover's socket (kernel receive timestamp, "
                "without the farm's reading delay):\n%-24s %9s %9s %9s %9s\n", "caster", "p50 us", "p99 us",
                "p99.9 us", "max us");
    for (const auto& row : kernel_rows) std::printf("%s\n", row.c_str());
    // drops counts the caster's "Local rover send failed" log lines.
    std::printf("rovers dropped by our caster: %d; str2str accepted %d of %d attempted\n", drops.load(), s2s_ok,
                s2s_rovers);
    return 0;
}
