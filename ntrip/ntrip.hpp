#pragma once
// The three NTRIP links: client (rover pull), source (base push) and the local caster.
// Qt-free, on standalone Asio. Each takes a thread-safe log callback.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocols/bytes.hpp"

namespace vox {

using LogFn = std::function<void(const std::string&)>;

// Standard alphabet, '=' padding.
[[nodiscard]] std::string base64_encode(std::string_view data);

// This computer's IPv4 addresses: "127.0.0.1" first, then the host name's, then the outbound one.
[[nodiscard]] std::vector<std::string> local_ips();

class NtripClient {
public:
    using DataFn = std::function<void(ByteSpan chunk)>;
    // Time-outs of a run; the defaults are the product's. Tests shorten them.
    struct Timeouts {
        std::chrono::milliseconds connect{10000};  // per address
        std::chrono::milliseconds header{10000};   // per header byte
        std::chrono::milliseconds receive{1000};   // between stop checks while online
    };
    NtripClient(LogFn log, DataFn on_data);
    ~NtripClient();
    NtripClient(const NtripClient&) = delete;
    NtripClient& operator=(const NtripClient&) = delete;

    // Stops any previous run, then starts a worker. Throws std::invalid_argument when the port
    // text is not a whole decimal number (after the previous run was stopped).
    void start(const std::string& host, const std::string& port, const std::string& mount,
               const std::string& user, const std::string& password);
    void stop();  // returns at once
    void set_timeouts(const Timeouts& t);  // for the next start

    [[nodiscard]] bool connected() const;
    [[nodiscard]] std::uint64_t bytes_rx() const;
    [[nodiscard]] std::string last_error() const;
    // "online received={bytes_rx} B", "off {last_error}" or "off"
    [[nodiscard]] std::string status() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

class NtripSource {
public:
    struct Timeouts {
        std::chrono::milliseconds connect{8000};  // per address; also bounds sending the login
        std::chrono::milliseconds reply{3000};
        std::chrono::milliseconds write{1000};    // whole frame
    };
    explicit NtripSource(LogFn log);
    ~NtripSource();
    NtripSource(const NtripSource&) = delete;
    NtripSource& operator=(const NtripSource&) = delete;

    // The whole login on the calling thread: prepare_login() then login(). Failures are logged
    // and kept in last_error.
    void start(const std::string& host, const std::string& port, const std::string& mount,
               const std::string& password);

    // A login in two halves, for a caller that runs the blocking half on a thread of its own.
    // prepare_login returns at once: it stops the previous connection, turns the source on
    // (sent count zero, error text cleared) and hands out the ticket of this login. A stop() or
    // a newer start made after it overtakes the ticket, whenever its login() runs.
    class LoginTicket {
    public:
        LoginTicket() = default;

    private:
        friend class NtripSource;
        struct Login;
        std::shared_ptr<Login> login_;
    };
    [[nodiscard]] LoginTicket prepare_login();
    // The blocking half, bounded by the time-outs. An overtaken ticket (or one already used)
    // ends without a connection, a log line or a change of status.
    void login(const LoginTicket& ticket, const std::string& host, const std::string& port,
               const std::string& mount, const std::string& password);

    void stop();  // returns at once
    // One RTCM frame; writes it when connected, bounded by the 1 s write time-out.
    void send(ByteSpan frame);
    void set_timeouts(const Timeouts& t);  // for the next start

    [[nodiscard]] bool enabled() const;
    [[nodiscard]] std::uint64_t bytes_sent() const;
    [[nodiscard]] std::string last_error() const;
    // "online sent={bytes_sent} B", "off {last_error}" or "off"
    [[nodiscard]] std::string status() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

class LocalCaster {
public:
    struct Timeouts {
        std::chrono::milliseconds request{5000};      // rover's request after connecting
        std::chrono::milliseconds stalled_write{2000};  // a rover write outstanding this long fails
    };
    // A rover is also failed when frames it has not taken would exceed this many bytes.
    static constexpr std::size_t ROVER_QUEUE_LIMIT = 256 * 1024;
    explicit LocalCaster(LogFn log);
    ~LocalCaster();
    LocalCaster(const LocalCaster&) = delete;
    LocalCaster& operator=(const LocalCaster&) = delete;

    // Returns at once; throws std::invalid_argument for a port text that is not a whole number
    // (after the previous run was stopped).
    void start(const std::string& port, const std::string& mount, const std::string& user,
               const std::string& password);
    void stop();  // returns at once
    // One RTCM frame to every rover. Copies the frame and pushes it onto a lock-free inbox: no
    // lock, no system call, so the serial reader is never held up. The caster's threads write it
    // out; a rover that stops reading is dropped (see Timeouts and ROVER_QUEUE_LIMIT).
    void send(ByteSpan frame);
    void set_timeouts(const Timeouts& t);  // for the next start
    // "on :{port}/{mount} clients={count} sent={bytes_sent} B", "off {last_error}" or "off"
    [[nodiscard]] std::string status() const;

    [[nodiscard]] bool enabled() const;
    [[nodiscard]] std::uint64_t bytes_sent() const;
    [[nodiscard]] std::size_t client_count() const;
    [[nodiscard]] std::string last_error() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vox
