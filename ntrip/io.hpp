#pragma once
// Blocking-style socket steps on a private io_context: each step is an async operation run with
// run_for, so a time-out cancels it and a stop posted to the context from another thread makes it
// fail at once. Internal to the NTRIP links.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <asio.hpp>

namespace vox::ntrip {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// One TCP connection and the context its operations run on. The context is declared first so
// that the socket is destroyed (and closed) before it.
struct Link {
    asio::io_context ctx;
    asio::ip::tcp::socket sock{ctx};
    std::atomic<bool> stop_requested{false};

    // From any thread: makes the pending (or next) operation fail with "Operation canceled".
    void post_close() {
        stop_requested = true;
        asio::post(ctx, [this] {
            std::error_code ignored;
            sock.close(ignored);
        });
    }
    void close() {
        std::error_code ignored;
        sock.close(ignored);
    }
};

inline std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

// Runs one operation started by `start(handler)` on link.ctx for at most `timeout`. On time-out the
// operation is cancelled (the socket stays open) and timed_out() is returned, unless it completed
// in the meantime. `n` receives the byte count of a read or write.
template <typename Start>
std::error_code run_step(Link& link, Millis timeout, Start&& start, std::size_t* n = nullptr,
                         std::function<void()> cancel = {}) {
    std::optional<std::error_code> result;
    std::size_t count = 0;
    start([&](std::error_code ec, std::size_t bytes = 0) {
        result = ec;
        count = bytes;
    });
    link.ctx.restart();
    link.ctx.run_for(timeout);
    bool cancelled = false;
    if (!result) {
        cancelled = true;
        std::error_code ignored;
        if (cancel)
            cancel();
        else
            link.sock.cancel(ignored);
        link.ctx.restart();
        while (!result && link.ctx.run_one() > 0) {
        }
    }
    if (n) *n = count;
    if (!result) return timed_out();
    if (cancelled && *result == asio::error::operation_aborted && !link.stop_requested) return timed_out();
    return *result;
}

// Resolves host and connects address by address, each attempt bounded by `timeout`; the last
// failure counts. Returns an empty text on success, else the failure text.
std::string connect_link(Link& link, const std::string& host, long port, Millis timeout);

// Callbacks into the owner are fenced: once the owner is destroyed none starts, and the
// destructor waits (bounded) for one in progress.
class Gate {
public:
    explicit Gate(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

    template <typename F>
    void call(F&& f) {
        {
            std::lock_guard l(m_);
            if (!alive_) return;
            ++active_;
        }
        struct Leave {
            Gate* g;
            ~Leave() {
                std::lock_guard l(g->m_);
                --g->active_;
                g->cv_.notify_all();
            }
        } leave{this};
        f();
    }
    void log(const std::string& line) {
        call([&] {
            if (log_) log_(line);
        });
    }
    void close() {
        std::unique_lock l(m_);
        alive_ = false;
        cv_.wait_for(l, std::chrono::seconds(2), [&] { return active_ == 0; });
    }

private:
    std::function<void(const std::string&)> log_;
    std::mutex m_;
    std::condition_variable cv_;
    bool alive_ = true;
    int active_ = 0;
};

}  // namespace vox::ntrip
