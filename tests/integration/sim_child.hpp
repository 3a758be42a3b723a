/*
 * Test helpers for running the simulator as a child process. wait_until polls a condition and
 * calls an optional step between tries. TempDir makes a per-object directory and removes it on
 * destruction. SimChild spawns the simulator executable with its standard output on a pipe. A test
 * builds a SimChild, reads first_line to learn the device path, and may then send signals and call
 * wait_exit. A private reap caches the exit status, which wait_exit, running and the destructor
 * share, so the destructor kills and reaps only a child that has not been reaped yet.
 */
#pragma once
// Runs voxtrell-sim as a child process: its first output line is the device to open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// Declared here so the constructor can copy the inherited environment into the child's envp.
extern char** environ;

namespace vox::test {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Polls cond until it holds or the deadline passes; calls step (if any) between tries.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                       const std::function<void()>& step = {}) {
    const auto deadline = SteadyClock::now() + limit;
    // step runs before each check, so cond is seen after at least one step even with a zero limit;
    // poll with no descriptors is a 10 ms sleep between tries.
    for (;;) {
        if (step) step();
        if (cond()) return true;
        if (SteadyClock::now() >= deadline) return false;
        ::poll(nullptr, 0, 10);
    }
}

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // The process id and a random number keep paths distinct across parallel test processes
        // and across several TempDir objects in one process.
        path_ = std::filesystem::temp_directory_path() /
                ("voxtrell-it-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Owns one child process and the read end of its stdout pipe; copying is deleted so the kill, reap
// and close happen once.
class SimChild {
public:
    // extra_env: "NAME=value" entries that replace or extend the inherited environment.
    explicit SimChild(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
        int out[2];
        // Close-on-exec keeps both pipe ends out of later children; the dup2 onto stdout in the
        // spawned child clears that flag on the duplicate only.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> argv_s{VOXTRELL_SIM_EXE};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv holds pointers into argv_s, so argv_s must stay alive until posix_spawn returns.
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_s;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            // The name keeps its '=', so an extra "PATHX=..." does not replace "PATH=..."; an
            // entry without '=' gives npos + 1 = 0, an empty name that any extra entry matches.
            const auto name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            // An inherited entry is dropped when any extra entry starts with the same NAME=; for
            // example an inherited XDG_RUNTIME_DIR=old is replaced by the test's
            // XDG_RUNTIME_DIR=temp, appended below.
            for (const auto& x : extra_env) replaced = replaced || x.rfind(name, 0) == 0;
            if (!replaced) env_s.push_back(entry);
        }
        env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        // posix_spawn does not search PATH, so argv[0] must be a usable path; it returns an error
        // number instead of setting errno, hence strerror(rc).
        const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
        }
        out_ = out[0];
    }
    ~SimChild() {
        // Only an unreaped child is killed; the blocking waitpid after SIGKILL leaves no zombie
        // behind.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    SimChild(const SimChild&) = delete;
    SimChild& operator=(const SimChild&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // The first line of the child's output, without its line end; empty after the time-out.
    std::string first_line(std::chrono::milliseconds limit = 5000ms) {
        std::string line;
        const auto deadline = SteadyClock::now() + limit;
        // Reads one byte at a time so nothing past the newline is consumed, leaving it for
        // rest_of_output; the 50 ms poll lets the loop re-check the deadline.
        while (SteadyClock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c = 0;
            const ssize_t n = ::read(out_, &c, 1);
            // End of file or a read error ends the wait early and also yields an empty string.
            if (n <= 0) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

    // Output after the first line, until the child closed it or the time-out.
    std::string rest_of_output(std::chrono::milliseconds limit = 5000ms) {
        std::string text;
        const auto deadline = SteadyClock::now() + limit;
        while (SteadyClock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            // Stops at end of file, which comes once every holder of the write end has closed it.
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

    void signal(int sig) const { ::kill(pid_, sig); }

    // Exit status once the child ended within the time-out (-1: killed by a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 5000ms) {
        // The result of wait_until is ignored; status_ stays empty when the child has not ended
        // within the limit.
        wait_until([&] { return reap(); }, limit);
        return status_;
    }

    [[nodiscard]] bool running() { return !reap(); }

private:
    bool reap() {
        if (status_) return true;
        int st = 0;
        // WNOHANG makes waitpid return 0 while the child runs; the status is cached because a pid
        // can be reaped only once.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_.has_value();
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> status_;
};

}  // namespace vox::test
