// Local caster, event-driven. Each run has a few shards (one per core, at most four), each an
// io_context on its own thread holding a share of the rovers; shard 0 also listens. `send` only
// copies the frame and pushes it onto a lock-free inbox (no lock, no system call), which shard 0
// polls every millisecond while rovers are connected and hands on to every shard; so the serial
// reader is never held up by a rover, by a lock a caster thread holds, or by waking a thread.
// Each rover has its own queue of frames not yet taken by its socket; a rover whose write has been
// outstanding for Timeouts::stalled_write, or whose queue would pass ROVER_QUEUE_LIMIT, counts as
// failed ("Local rover send failed: {ip}") and is closed.
#include <algorithm>
#include <array>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#define VOX_CASTER_BATCH_THREADS 1
#endif

#include <fmt/format.h>

#include "ntrip/io.hpp"
#include "ntrip/ntrip.hpp"
#include "ntrip/wire.hpp"

namespace vox {

using asio::ip::tcp;
using namespace std::chrono_literals;
using ntrip::Clock;
using ntrip::Gate;

namespace {

constexpr std::size_t ROVER_QUEUE_LIMIT = LocalCaster::ROVER_QUEUE_LIMIT;
constexpr auto ROVER_SWEEP_PERIOD = 250ms;
// Inbox polling: often while rovers take frames, rarely (only to release them) while none does.
constexpr auto INBOX_POLL_STREAMING = 1ms;
constexpr auto INBOX_POLL_IDLE = 250ms;
// Kernel send buffer per rover: small enough that a stalled rover is noticed soon, far above
// what a correction stream needs.
constexpr int ROVER_SNDBUF = 64 * 1024;
constexpr auto ACCEPT_RETRY = 1s;
constexpr int LISTEN_BACKLOG = 10;
constexpr unsigned MAX_SHARDS = 4;

using Frame = std::shared_ptr<const Bytes>;

// One rover connection; touched only on its shard's thread.
struct Rover {
    explicit Rover(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
    tcp::socket sock;
    asio::steady_timer timer;  // request time-out
    std::string ip;
    unsigned short peer_port = 0;
    std::array<char, ntrip::CASTER_REQUEST_LIMIT> request{};
    bool timed_out = false;
    bool closed = false;
    std::deque<Frame> queue;  // frames not yet taken by the socket
    std::size_t queued_bytes = 0;
    std::vector<asio::const_buffer> batch;
    std::size_t batch_frames = 0;
    std::size_t batch_bytes = 0;
    bool writing = false;
    Clock::time_point write_started{};

    void close() {
        closed = true;
        std::error_code ignored;
        timer.cancel();
        sock.close(ignored);
    }
};

using RoverPtr = std::shared_ptr<Rover>;

struct CasterRun;

struct CasterState {
    std::shared_ptr<Gate> gate;
    mutable std::mutex lock;  // guards run, last_error and each shard's client list
    std::shared_ptr<CasterRun> run;  // current (or last) run
    std::string last_error;
    std::atomic<bool> enabled{false};
    LocalCaster::Timeouts timeouts;
    // The run `send` hands frames to; read without the lock, which the caster threads also take.
    std::atomic<std::shared_ptr<CasterRun>> send_run;
};

struct Shard {
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
    asio::steady_timer sweep{ctx};
    std::set<RoverPtr> handshaking;  // this shard's thread only
    std::vector<RoverPtr> clients;   // written on this shard's thread under owner->lock
    bool down = false;
};

struct CasterRun : std::enable_shared_from_this<CasterRun> {
    std::shared_ptr<CasterState> owner;
    long port = 2101;
    std::string mount = "RTK", user, password;
    LocalCaster::Timeouts timeouts;
    std::vector<std::unique_ptr<Shard>> shards;
    std::size_t next_shard = 0;
    std::unique_ptr<tcp::acceptor> acceptor;  // on shard 0
    std::unique_ptr<asio::steady_timer> accept_retry;
    std::string last_accept_error;
    std::atomic<bool> stopped{false};
    std::atomic<std::uint64_t> bytes_sent{0};
    // Fulfilled once the listening socket is closed (or was never opened), so that the next run
    // can bind the same port.
    std::promise<void> released_promise;
    std::shared_future<void> released = released_promise.get_future().share();
    bool released_set = false;
    std::shared_ptr<CasterRun> previous;  // whose port release the listener waits for

    // Frames handed over by `send`: a lock-free stack that shard 0 takes whole and reverses.
    struct Node {
        Frame frame;
        Node* next;
    };
    std::atomic<Node*> inbox{nullptr};
    std::unique_ptr<asio::steady_timer> poll;  // on shard 0
    std::atomic<std::size_t> streaming{0};     // rovers in the client lists of all shards

    explicit CasterRun(unsigned shard_count) {
        for (unsigned i = 0; i < shard_count; ++i) shards.push_back(std::make_unique<Shard>());
        acceptor = std::make_unique<tcp::acceptor>(shards[0]->ctx);
        accept_retry = std::make_unique<asio::steady_timer>(shards[0]->ctx);
        poll = std::make_unique<asio::steady_timer>(shards[0]->ctx);
    }

    ~CasterRun() {
        for (Node* n = inbox.exchange(nullptr); n;) delete std::exchange(n, n->next);
        // Sockets and timers go before the contexts they belong to.
        poll.reset();
        accept_retry.reset();
        acceptor.reset();
    }

    Shard& home() { return *shards[0]; }

    bool current() const { return owner->run.get() == this; }  // under owner->lock

    void release_port() {
        if (released_set) return;
        released_set = true;
        released_promise.set_value();
    }

    void log(const std::string& line) { owner->gate->log(line); }

    // ---- hand-over from `send` (any thread)
    void push(Frame frame) {
        auto* node = new Node{std::move(frame), nullptr};
        Node* head = inbox.load(std::memory_order_relaxed);
        do {
            node->next = head;
        } while (!inbox.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
        // The node belongs to shard 0 from here on.
    }

    // Shard 0: every frame handed over so far, in the order of the `send` calls.
    void drain() {
        Node* list = inbox.exchange(nullptr, std::memory_order_acquire);
        Node* fifo = nullptr;
        while (list) {
            Node* next = list->next;
            list->next = fifo;
            fifo = list;
            list = next;
        }
        while (fifo) {
            std::unique_ptr<Node> n(std::exchange(fifo, fifo->next));
            if (stopped) continue;
            for (std::size_t i = 1; i < shards.size(); ++i)
                asio::post(shards[i]->ctx, [this, s = shards[i].get(), f = n->frame] { fan_out(*s, f); });
            fan_out(home(), n->frame);
        }
    }

    void arm_poll() {
        poll->expires_after(streaming > 0 ? INBOX_POLL_STREAMING : INBOX_POLL_IDLE);
        poll->async_wait([self = shared_from_this()](std::error_code) {
            // Cancelled when the first rover arrives: poll at once and switch to the short period.
            if (self->stopped) return;
            self->drain();
            self->arm_poll();
        });
    }

    // ---- listener (shard 0)
    void listen() {
        if (previous) {
            previous->released.wait_for(2s);
            previous.reset();
        }
        if (stopped) {
            release_port();
            return;
        }
        std::error_code ec;
        std::string error = ntrip::port_range_error(port);
        if (error.empty()) {
            tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
            if (!ec) acceptor->open(tcp::v4(), ec);
            if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec) acceptor->bind(ep, ec);
            if (!ec) acceptor->listen(LISTEN_BACKLOG, ec);
            if (ec) error = ec.message();
        }
        if (!error.empty()) {
            std::error_code ignored;
            acceptor->close(ignored);
            release_port();
            for (auto& s : shards) asio::post(s->ctx, [this, sh = s.get()] { shut_down_shard(*sh); });
            {
                std::lock_guard l(owner->lock);
                if (!current()) return;
                owner->enabled = false;
                owner->last_error = error;
            }
            log("Local caster failed: " + error);
            return;
        }
        std::string ips;
        for (const auto& ip : local_ips()) ips += (ips.empty() ? "" : ", ") + ip;
        log(fmt::format("Local caster listening on port {}, mount /{}. Local IPs: {}", port, mount, ips));
        accept_next();
        for (auto& s : shards) asio::post(s->ctx, [this, sh = s.get()] { arm_sweep(*sh); });
        arm_poll();
    }

    void accept_next() {
        // The connection is created on the shard that will keep it.
        Shard& target = *shards[next_shard++ % shards.size()];
        acceptor->async_accept(target.ctx, [self = shared_from_this(), &target](std::error_code ec, tcp::socket s) {
            self->on_accept(target, ec, std::move(s));
        });
    }

    void on_accept(Shard& target, std::error_code ec, tcp::socket s) {
        if (stopped || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, for example: report once, keep listening.
            if (ec.message() != last_accept_error) {
                last_accept_error = ec.message();
                log("Local caster accept failed: " + last_accept_error);
            }
            accept_retry->expires_after(ACCEPT_RETRY);
            accept_retry->async_wait([self = shared_from_this()](std::error_code e) {
                if (!e && !self->stopped) self->accept_next();
            });
            return;
        }
        last_accept_error.clear();
        auto rover = std::make_shared<Rover>(std::move(s));
        asio::post(target.ctx, [self = shared_from_this(), &target, rover] { self->begin_handshake(target, rover); });
        accept_next();
    }

    // ---- handshake, on the rover's shard: one read of at most 2048 bytes is the whole request
    void begin_handshake(Shard& shard, const RoverPtr& rover) {
        std::error_code ignored;
        auto peer = rover->sock.remote_endpoint(ignored);
        rover->ip = peer.address().to_string();
        rover->peer_port = peer.port();
        if (shard.down) return rover->close();
        rover->sock.set_option(tcp::no_delay(true), ignored);
        rover->sock.set_option(asio::socket_base::send_buffer_size(ROVER_SNDBUF), ignored);
        shard.handshaking.insert(rover);
        rover->timer.expires_after(timeouts.request);
        rover->timer.async_wait([rover](std::error_code ec) {
            if (ec || rover->closed) return;
            rover->timed_out = true;
            std::error_code ignored_close;
            rover->sock.close(ignored_close);
        });
        rover->sock.async_read_some(asio::buffer(rover->request),
                                    [self = shared_from_this(), &shard, rover](std::error_code ec, std::size_t n) {
                                        self->on_request(shard, rover, ec, n);
                                    });
    }

    void end_handshake(Shard& shard, const RoverPtr& rover) {
        shard.handshaking.erase(rover);
        rover->close();
    }

    void on_request(Shard& shard, const RoverPtr& rover, std::error_code ec, std::size_t n) {
        if (stopped || rover->closed) return end_handshake(shard, rover);
        rover->timer.cancel();
        if (rover->timed_out) ec = ntrip::timed_out();
        if (ec == asio::error::eof) {
            ec.clear();  // closed without a request: judged as an empty one
            n = 0;
        }
        if (ec) {
            log(fmt::format("Local rover disconnected {}: {}", rover->ip, ec.message()));
            return end_handshake(shard, rover);
        }
        const std::string_view request(rover->request.data(), n);
        const auto verdict = ntrip::judge_rover_request(request, mount, user, password);
        std::string_view reply = ntrip::CASTER_REPLY_OK;
        if (verdict == ntrip::RoverVerdict::wrong_mount) reply = ntrip::CASTER_REPLY_NOT_FOUND;
        if (verdict == ntrip::RoverVerdict::unauthorized) reply = ntrip::CASTER_REPLY_UNAUTHORIZED;
        std::string request_line = ntrip::loggable_request_line(ntrip::latin1_to_utf8(ntrip::first_line(request)));
        asio::async_write(rover->sock, asio::buffer(reply),
                          [self = shared_from_this(), &shard, rover, verdict, request_line](std::error_code e, std::size_t) {
                              self->on_reply(shard, rover, verdict, request_line, e);
                          });
    }

    void on_reply(Shard& shard, const RoverPtr& rover, ntrip::RoverVerdict verdict, const std::string& request_line,
                  std::error_code ec) {
        if (stopped || rover->closed) return end_handshake(shard, rover);
        if (ec) {
            log(fmt::format("Local rover disconnected {}: {}", rover->ip, ec.message()));
            return end_handshake(shard, rover);
        }
        if (verdict == ntrip::RoverVerdict::wrong_mount) {
            end_handshake(shard, rover);
            log(fmt::format("Local caster reject {} wrong mount: {}", rover->ip, request_line));
            return;
        }
        if (verdict == ntrip::RoverVerdict::unauthorized) {
            end_handshake(shard, rover);
            log(fmt::format("Local caster reject {} unauthorized", rover->ip));
            return;
        }
        shard.handshaking.erase(rover);
        {
            std::lock_guard l(owner->lock);
            shard.clients.push_back(rover);
        }
        if (streaming++ == 0) asio::post(home().ctx, [self = shared_from_this()] { self->poll->cancel(); });
        log(fmt::format("Local rover connected: {}:{} /{}", rover->ip, rover->peer_port, mount));
    }

    // ---- fan-out, on each shard
    void fan_out(Shard& shard, const Frame& frame) {
        if (stopped || shard.down) return;
        bool dropped = false;
        for (const auto& rover : shard.clients) {
            if (rover->closed) continue;
            if (rover->queued_bytes + frame->size() > ROVER_QUEUE_LIMIT) {
                fail_rover(rover);
                dropped = true;
                continue;
            }
            rover->queue.push_back(frame);
            rover->queued_bytes += frame->size();
            if (!rover->writing) write_next(shard, rover);
        }
        if (dropped) remove_closed(shard);
    }

    void write_next(Shard& shard, const RoverPtr& rover) {
        rover->batch.clear();
        rover->batch_bytes = 0;
        for (const auto& f : rover->queue) {
            if (rover->batch.size() == 64) break;
            rover->batch.emplace_back(f->data(), f->size());
            rover->batch_bytes += f->size();
        }
        rover->batch_frames = rover->batch.size();
        rover->writing = true;
        rover->write_started = Clock::now();
        asio::async_write(rover->sock, rover->batch,
                          [self = shared_from_this(), &shard, rover](std::error_code ec, std::size_t) {
                              self->on_written(shard, rover, ec);
                          });
    }

    void on_written(Shard& shard, const RoverPtr& rover, std::error_code ec) {
        rover->writing = false;
        if (stopped || rover->closed) return;
        if (ec) {
            fail_rover(rover);
            remove_closed(shard);
            return;
        }
        // A frame counts once for every rover that took it.
        bytes_sent += rover->batch_bytes;
        rover->queued_bytes -= rover->batch_bytes;
        rover->queue.erase(rover->queue.begin(), rover->queue.begin() + static_cast<long>(rover->batch_frames));
        if (!rover->queue.empty()) write_next(shard, rover);
    }

    void fail_rover(const RoverPtr& rover) {
        log(fmt::format("Local rover send failed: {}", rover->ip));
        rover->close();
    }

    void remove_closed(Shard& shard) {
        std::lock_guard l(owner->lock);
        streaming -= std::erase_if(shard.clients, [](const RoverPtr& r) { return r->closed; });
    }

    void arm_sweep(Shard& shard) {
        if (shard.down) return;
        shard.sweep.expires_after(ROVER_SWEEP_PERIOD);
        shard.sweep.async_wait([self = shared_from_this(), &shard](std::error_code ec) {
            if (ec || self->stopped || shard.down) return;
            const auto limit = Clock::now() - self->timeouts.stalled_write;
            bool dropped = false;
            for (const auto& rover : shard.clients) {
                if (!rover->closed && rover->writing && rover->write_started < limit) {
                    self->fail_rover(rover);
                    dropped = true;
                }
            }
            if (dropped) self->remove_closed(shard);
            self->arm_sweep(shard);
        });
    }

    // ---- stop
    void shut_down() {  // shard 0
        std::error_code ignored;
        acceptor->close(ignored);
        release_port();
        accept_retry->cancel();
        poll->cancel();
        for (auto& s : shards) asio::post(s->ctx, [this, sh = s.get()] { shut_down_shard(*sh); });
    }

    void shut_down_shard(Shard& shard) {
        if (shard.down) return;
        shard.down = true;
        shard.sweep.cancel();
        for (const auto& rover : shard.handshaking) rover->close();
        shard.handshaking.clear();
        std::vector<RoverPtr> taken;
        {
            std::lock_guard l(owner->lock);
            taken.swap(shard.clients);
            streaming -= taken.size();
        }
        for (const auto& rover : taken) rover->close();
        shard.work.reset();  // the thread ends once the closed connections' handlers have run
    }

    std::size_t client_count() const {  // under owner->lock
        std::size_t n = 0;
        for (const auto& s : shards) n += s->clients.size();
        return n;
    }
};

unsigned shard_count() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_SHARDS);
}

}  // namespace

struct LocalCaster::Impl : CasterState {};

LocalCaster::LocalCaster(LogFn log) : impl_(std::make_shared<Impl>()) {
    impl_->gate = std::make_shared<Gate>(std::move(log));
}

LocalCaster::~LocalCaster() {
    stop();
    {
        std::lock_guard l(impl_->lock);
        impl_->run.reset();  // the run keeps its owner alive until its threads end
    }
    impl_->gate->close();
}

void LocalCaster::start(const std::string& port, const std::string& mount, const std::string& user,
                        const std::string& password) {
    stop();
    const long port_number = ntrip::parse_port(port);
    auto run = std::make_shared<CasterRun>(shard_count());
    run->owner = impl_;
    run->port = port_number;
    run->mount = ntrip::caster_mount(mount);
    run->user = ntrip::trim(user);
    run->password = password;
    {
        std::lock_guard l(impl_->lock);
        run->timeouts = impl_->timeouts;
        run->previous = impl_->run;
        impl_->run = run;
        impl_->send_run.store(run);
        impl_->last_error.clear();
        impl_->enabled = true;
    }
    asio::post(run->home().ctx, [r = run.get()] { r->listen(); });
    for (auto& shard : run->shards) {
        std::thread([run, s = shard.get()] {
#ifdef VOX_CASTER_BATCH_THREADS
            // Fan-out is bulk work: as a batch thread it never preempts the thread that woke it
            // (the serial reader, the window) on a busy machine.
            sched_param param{};
            pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
            s->ctx.run();
        }).detach();
    }
}

void LocalCaster::stop() {
    std::shared_ptr<CasterRun> run;
    {
        std::lock_guard l(impl_->lock);
        impl_->enabled = false;
        run = impl_->run;
        if (run) run->stopped = true;
        impl_->send_run.store(nullptr);
    }
    // Each shard's thread holds the run while it works, so the raw pointer stays valid for the
    // handler; a shard whose thread has ended just drops the handler with its context.
    if (run) asio::post(run->home().ctx, [r = run.get()] { r->shut_down(); });
}

void LocalCaster::send(ByteSpan frame) {
    if (!impl_->enabled) return;
    const std::shared_ptr<CasterRun> run = impl_->send_run.load();
    if (!run || run->stopped) return;
    run->push(std::make_shared<const Bytes>(frame.begin(), frame.end()));
}

void LocalCaster::set_timeouts(const Timeouts& t) {
    std::lock_guard l(impl_->lock);
    impl_->timeouts = t;
}

bool LocalCaster::enabled() const { return impl_->enabled; }

std::uint64_t LocalCaster::bytes_sent() const {
    std::lock_guard l(impl_->lock);
    return impl_->run ? impl_->run->bytes_sent.load() : 0;
}

std::size_t LocalCaster::client_count() const {
    std::lock_guard l(impl_->lock);
    return impl_->run && !impl_->run->stopped ? impl_->run->client_count() : 0;
}

std::string LocalCaster::last_error() const {
    std::lock_guard l(impl_->lock);
    return impl_->last_error;
}

std::string LocalCaster::status() const {
    std::lock_guard l(impl_->lock);
    if (impl_->enabled && impl_->run) {
        const auto& r = *impl_->run;
        return fmt::format("on :{}/{} clients={} sent={} B", r.port, r.mount, r.client_count(), r.bytes_sent.load());
    }
    return impl_->last_error.empty() ? std::string("off") : "off " + impl_->last_error;
}

}  // namespace vox
