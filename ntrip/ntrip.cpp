#include "ntrip/ntrip.hpp"

#include <array>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "ntrip/io.hpp"
#include "ntrip/wire.hpp"

namespace vox {

using asio::ip::tcp;
using namespace std::chrono_literals;
using ntrip::Clock;
using ntrip::Gate;
using ntrip::Link;
using ntrip::Millis;
using ntrip::run_step;

std::string base64_encode(std::string_view data) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(std::uint8_t(data[i])) << 16) |
                          (std::uint32_t(std::uint8_t(data[i + 1])) << 8) | std::uint8_t(data[i + 2]);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    if (std::size_t rest = data.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(data[i])) << 16;
        if (rest == 2) v |= std::uint32_t(std::uint8_t(data[i + 1])) << 8;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<std::string> local_ips() {
    std::vector<std::string> ips{"127.0.0.1"};
    auto add = [&](const std::string& ip) {
        if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
    };
    asio::io_context ctx;
    std::error_code ec;
    const std::string host = asio::ip::host_name(ec);
    if (!ec) {
        tcp::resolver resolver(ctx);
        auto results = resolver.resolve(tcp::v4(), host, "", ec);
        if (!ec)
            for (const auto& entry : results) add(entry.endpoint().address().to_string());
    }
    // The outbound interface: connecting a UDP socket sends nothing, it only picks the route.
    asio::ip::udp::socket probe(ctx);
    probe.open(asio::ip::udp::v4(), ec);
    if (!ec) probe.connect({asio::ip::make_address_v4("8.8.8.8"), 80}, ec);
    if (!ec) {
        auto local = probe.local_endpoint(ec);
        if (!ec) add(local.address().to_string());
    }
    probe.close(ec);
    return ips;
}

namespace ntrip {

std::string connect_link(Link& link, const std::string& host, long port, Millis timeout) {
    if (auto err = port_range_error(port); !err.empty()) return err;
    tcp::resolver resolver(link.ctx);
    tcp::resolver::results_type endpoints;
    std::error_code ec = run_step(
        link, timeout,
        [&](auto handler) {
            resolver.async_resolve(host, std::to_string(port),
                                   [&, handler](std::error_code e, tcp::resolver::results_type r) mutable {
                                       endpoints = std::move(r);
                                       handler(e, 0);
                                   });
        },
        nullptr, [&] { resolver.cancel(); });
    if (ec) return ec.message();
    if (link.stop_requested) return asio::error_code(asio::error::operation_aborted).message();
    std::string last = "Host not found";
    for (const auto& entry : endpoints) {
        link.close();
        ec = run_step(link, timeout, [&](auto handler) { link.sock.async_connect(entry.endpoint(), handler); });
        if (!ec) return {};
        last = ec.message();
        if (link.stop_requested) break;
    }
    link.close();
    return last;
}

}  // namespace ntrip

namespace {

// A failure with the text that the log line and the status show.
struct Failure {
    std::string text;
};

void fail_on(std::error_code ec) {
    if (ec) throw Failure{ec.message()};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// NtripClient

namespace {
struct ClientRun {
    Link link;
    std::string host;
    long port = 0;
    std::string mount, user, password;
    NtripClient::Timeouts timeouts;
};
}  // namespace

namespace {
struct ClientState {
    std::shared_ptr<Gate> gate;
    NtripClient::DataFn on_data;
    mutable std::mutex lock;     // guards run and last_error, and pairs run checks with counts
    // Held by a worker while it hands a chunk over, so that on_data never runs on two workers
    // at once. start() never takes it: a delivery stuck in on_data must not hold up the caller.
    std::mutex deliver;
    std::shared_ptr<ClientRun> run;  // current run; an older worker compares against it
    std::string last_error;
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> bytes_rx{0};
    NtripClient::Timeouts timeouts;  // under lock

    bool is_current(const ClientRun* r) const {
        std::lock_guard l(lock);
        return run.get() == r;
    }
    // Sets `connected` only while `r` is the current run, so an old worker cannot undo a newer one.
    void set_connected(const ClientRun* r, bool value) {
        std::lock_guard l(lock);
        if (run.get() == r) connected = value;
    }
};
}  // namespace

struct NtripClient::Impl : ClientState {};

namespace {

void client_worker(std::shared_ptr<ClientState> self, std::shared_ptr<ClientRun> run) {
    Link& link = run->link;
    std::optional<std::string> error;
    try {
        if (auto err = ntrip::connect_link(link, run->host, run->port, run->timeouts.connect); !err.empty())
            throw Failure{err};
        const std::string request = ntrip::client_request(run->mount, run->user, run->password);
        fail_on(run_step(link, run->timeouts.connect,
                         [&](auto h) { asio::async_write(link.sock, asio::buffer(request), h); }));

        // One byte per read, so that no correction byte after the header is taken as header.
        std::string header;
        bool icy_status_only = false;
        while (header.size() < ntrip::CLIENT_HEADER_LIMIT && !header.ends_with("\r\n\r\n")) {
            char byte = 0;
            std::size_t n = 0;
            auto ec = run_step(
                link, run->timeouts.header, [&](auto h) { link.sock.async_read_some(asio::buffer(&byte, 1), h); },
                &n);
            if (ec == asio::error::eof) {
                // A caster that rejects and closes without the blank line (RTKLIB does) still
                // gets its first line shown.
                if (!header.empty() && !ntrip::client_header_accepted(header))
                    throw Failure{ntrip::latin1_to_utf8(ntrip::first_line(header))};
                throw Failure{"empty response"};
            }
            fail_on(ec);
            header.push_back(byte);
            if (ntrip::icy_status_line(header)) {
                icy_status_only = true;
                break;
            }
        }
        if (!ntrip::client_header_accepted(header))
            throw Failure{ntrip::latin1_to_utf8(ntrip::first_line(header))};

        // A version 1 caster may send data right after its "ICY 200 OK" line and one CR LF (as
        // RTKLIB does) or add the blank line first; a CR LF already waiting is that blank line.
        std::string carry;
        if (icy_status_only) {
            std::error_code ec;
            for (std::size_t i = 0; i < 2 && link.sock.available(ec) > 0 && !ec; ++i) {
                char byte = 0;
                link.sock.read_some(asio::buffer(&byte, 1), ec);
                if (ec) break;
                carry.push_back(byte);
                if (carry != std::string_view("\r\n").substr(0, carry.size())) break;
            }
            if (carry == "\r\n") carry.clear();
        }

        if (self->is_current(run.get())) {
            self->set_connected(run.get(), true);
            self->gate->log(fmt::format("Rover CLIENT connected: {}:{}/{}", run->host, run->port, run->mount));
        }

        std::array<std::uint8_t, 4096> buf{};
        while (!link.stop_requested) {
            std::size_t n = 0;
            if (!carry.empty()) {
                n = carry.size();
                std::copy(carry.begin(), carry.end(), buf.begin());
                carry.clear();
            } else {
                auto ec = run_step(
                    link, run->timeouts.receive, [&](auto h) { link.sock.async_read_some(asio::buffer(buf), h); },
                    &n);
                if (ec == std::errc::timed_out) continue;
                if (ec == asio::error::eof) throw Failure{"server closed"};
                fail_on(ec);
            }
            std::lock_guard d(self->deliver);
            {
                // Checked and counted in one step: once start() has reset the count, an old
                // worker can no longer add to it.
                std::lock_guard l(self->lock);
                if (link.stop_requested || self->run != run) break;
                self->bytes_rx += n;
            }
            self->gate->call([&] { self->on_data(ByteSpan(buf.data(), n)); });
        }
    } catch (const Failure& f) {
        error = f.text;
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        {
            std::lock_guard l(self->lock);
            if (self->run == run) self->last_error = *error;
        }
        self->gate->log("Rover CLIENT stopped: " + *error);
    }
    self->set_connected(run.get(), false);
    link.close();
}

}  // namespace

NtripClient::NtripClient(LogFn log, DataFn on_data) : impl_(std::make_shared<Impl>()) {
    impl_->gate = std::make_shared<Gate>(std::move(log));
    impl_->on_data = std::move(on_data);
}

NtripClient::~NtripClient() {
    stop();
    impl_->gate->close();
}

void NtripClient::start(const std::string& host, const std::string& port, const std::string& mount,
                        const std::string& user, const std::string& password) {
    stop();
    {
        // No wait for the previous worker: from here it is no longer current, so it neither
        // counts nor delivers another chunk (one it is handing over may still finish).
        std::lock_guard l(impl_->lock);
        impl_->run.reset();
        impl_->bytes_rx = 0;
        impl_->last_error.clear();
    }
    const long port_number = ntrip::parse_port(port);
    auto run = std::make_shared<ClientRun>();
    run->host = host;
    run->port = port_number;
    run->mount = ntrip::strip_leading_slashes(ntrip::trim(mount));
    run->user = user;
    run->password = password;
    {
        std::lock_guard l(impl_->lock);
        run->timeouts = impl_->timeouts;
        impl_->run = run;
    }
    std::thread(client_worker, std::shared_ptr<ClientState>(impl_), run).detach();
}

void NtripClient::stop() {
    std::shared_ptr<ClientRun> run;
    {
        std::lock_guard l(impl_->lock);
        run = impl_->run;
    }
    impl_->connected = false;
    if (run) run->link.post_close();
}

void NtripClient::set_timeouts(const Timeouts& t) {
    std::lock_guard l(impl_->lock);
    impl_->timeouts = t;
}

bool NtripClient::connected() const { return impl_->connected; }
std::uint64_t NtripClient::bytes_rx() const { return impl_->bytes_rx; }
std::string NtripClient::last_error() const {
    std::lock_guard l(impl_->lock);
    return impl_->last_error;
}
std::string NtripClient::status() const {
    if (connected()) return fmt::format("online received={} B", bytes_rx());
    auto err = last_error();
    return err.empty() ? std::string("off") : "off " + err;
}

// ---------------------------------------------------------------------------------------------
// NtripSource

namespace {
struct SourceLink : Link {
    std::mutex write_mutex;  // one frame write at a time on this context
    Millis write_timeout{1000};
};
}  // namespace

struct NtripSource::Impl {
    std::shared_ptr<Gate> gate;
    mutable std::mutex lock;  // guards the fields below
    std::shared_ptr<SourceLink> sock;   // accepted connection
    std::shared_ptr<SourceLink> login;  // connection of the login in progress
    std::uint64_t login_no = 0;         // changed by start and stop: an older login is overtaken
    std::uint64_t start_no = 0;         // changed by start only
    std::string last_error;
    std::atomic<bool> enabled{false};
    std::atomic<std::uint64_t> bytes_sent{0};
    NtripSource::Timeouts timeouts;
};

NtripSource::NtripSource(LogFn log) : impl_(std::make_shared<Impl>()) {
    impl_->gate = std::make_shared<Gate>(std::move(log));
}

NtripSource::~NtripSource() {
    stop();
    impl_->gate->close();
}

struct NtripSource::LoginTicket::Login {
    // Held strongly by the source while the login is pending; a ticket kept after its login
    // must not keep the connection open.
    std::weak_ptr<SourceLink> link;
    std::uint64_t login_no = 0;
    Timeouts timeouts;
};

void NtripSource::start(const std::string& host, const std::string& port, const std::string& mount,
                        const std::string& password) {
    login(prepare_login(), host, port, mount, password);
}

NtripSource::LoginTicket NtripSource::prepare_login() {
    stop();
    auto prep = std::make_shared<LoginTicket::Login>();
    auto link = std::make_shared<SourceLink>();
    prep->link = link;
    {
        std::lock_guard l(impl_->lock);
        prep->timeouts = impl_->timeouts;
        link->write_timeout = prep->timeouts.write;
        prep->login_no = ++impl_->login_no;
        ++impl_->start_no;
        impl_->login = std::move(link);
        impl_->enabled = true;
        impl_->bytes_sent = 0;
        impl_->last_error.clear();
    }
    LoginTicket ticket;
    ticket.login_ = std::move(prep);
    return ticket;
}

void NtripSource::login(const LoginTicket& ticket, const std::string& host, const std::string& port,
                        const std::string& mount, const std::string& password) {
    if (!ticket.login_) return;
    const std::shared_ptr<SourceLink> link = ticket.login_->link.lock();
    if (!link) return;
    const std::uint64_t my_login = ticket.login_->login_no;
    const Timeouts& timeouts = ticket.login_->timeouts;
    // The ticket is current while its login is the one in progress: a stop or a newer start
    // changed the number, a finished login cleared `login`.
    auto current = [&] { return impl_->login_no == my_login && impl_->login == link; };
    {
        std::lock_guard l(impl_->lock);
        if (!current()) return;
    }
    // From here a stop closes `link` on its context, so every step below fails at once; an
    // overtaken login still ends without effect: it checks again before it stores its
    // connection or records its failure.
    try {
        long port_number = 0;
        try {
            port_number = ntrip::parse_port(port);
        } catch (const std::invalid_argument& e) {
            throw Failure{e.what()};
        }
        if (auto err = ntrip::connect_link(*link, host, port_number, timeouts.connect); !err.empty())
            throw Failure{err};
        const std::string request = ntrip::source_request(password, mount);
        fail_on(run_step(*link, timeouts.connect,
                         [&](auto h) { asio::async_write(link->sock, asio::buffer(request), h); }));
        std::array<char, ntrip::SOURCE_REPLY_LIMIT> buf{};
        std::size_t n = 0;
        auto ec = run_step(
            *link, timeouts.reply, [&](auto h) { link->sock.async_read_some(asio::buffer(buf), h); }, &n);
        if (ec == asio::error::eof) {
            n = 0;  // closed without a reply: an empty reply
        } else {
            fail_on(ec);
        }
        const std::string reply = ntrip::source_reply_text(std::string_view(buf.data(), n));
        if (!ntrip::source_reply_accepted(reply)) throw Failure{reply};
        {
            std::lock_guard l(impl_->lock);
            if (!current()) {
                link->close();
                return;
            }
            impl_->sock = link;
            impl_->login.reset();
        }
        impl_->gate->log(fmt::format("External SOURCE connected: {}:{}/{} ({})", host, port, mount, reply));
    } catch (const Failure& f) {
        {
            std::lock_guard l(impl_->lock);
            if (!current()) {
                link->close();
                return;
            }
            impl_->enabled = false;
            impl_->last_error = f.text;
            impl_->login.reset();
        }
        impl_->gate->log("External SOURCE failed: " + f.text);
        link->close();
    }
}

void NtripSource::stop() {
    std::shared_ptr<SourceLink> sock, login;
    {
        std::lock_guard l(impl_->lock);
        impl_->enabled = false;
        ++impl_->login_no;
        sock = std::move(impl_->sock);
        login = std::move(impl_->login);
    }
    // Closing on the link's own context keeps it single-threaded; a write or login step in
    // progress fails at once, an idle link closes when its last user lets go.
    if (sock) sock->post_close();
    if (login) login->post_close();
}

void NtripSource::send(ByteSpan frame) {
    std::shared_ptr<SourceLink> link;
    std::uint64_t start_no = 0;
    {
        std::lock_guard l(impl_->lock);
        link = impl_->sock;
        start_no = impl_->start_no;
    }
    if (!impl_->enabled || !link) return;
    std::error_code ec;
    {
        std::lock_guard w(link->write_mutex);
        ec = run_step(*link, link->write_timeout,
                      [&](auto h) { asio::async_write(link->sock, asio::buffer(frame.data(), frame.size()), h); });
    }
    if (!ec) {
        impl_->bytes_sent += frame.size();
        return;
    }
    {
        std::lock_guard l(impl_->lock);
        if (impl_->start_no != start_no) return;  // a newer start owns the fields now
        impl_->last_error = ec.message();
    }
    impl_->gate->log("External SOURCE send failed: " + ec.message());
    {
        std::lock_guard l(impl_->lock);
        if (impl_->start_no != start_no || impl_->sock != link) return;
    }
    stop();
}

void NtripSource::set_timeouts(const Timeouts& t) {
    std::lock_guard l(impl_->lock);
    impl_->timeouts = t;
}

bool NtripSource::enabled() const { return impl_->enabled; }
std::uint64_t NtripSource::bytes_sent() const { return impl_->bytes_sent; }
std::string NtripSource::last_error() const {
    std::lock_guard l(impl_->lock);
    return impl_->last_error;
}
std::string NtripSource::status() const {
    if (enabled()) return fmt::format("online sent={} B", bytes_sent());
    auto err = last_error();
    return err.empty() ? std::string("off") : "off " + err;
}

}  // namespace vox
