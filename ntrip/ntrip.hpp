#pragma once
// The three NTRIP links: client (rover pull), source (base push) and the local caster.
// Qt-free, on standalone Asio. Each takes a thread-safe log callback.
#include <atomic>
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
    NtripClient(LogFn log, DataFn on_data);
    ~NtripClient();
    NtripClient(const NtripClient&) = delete;
    NtripClient& operator=(const NtripClient&) = delete;

    // Stops any previous run, then starts a worker. Throws std::invalid_argument when the port
    // text is not a whole decimal number (after the previous run was stopped).
    void start(const std::string& host, const std::string& port, const std::string& mount,
               const std::string& user, const std::string& password);
    void stop();  // returns at once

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
    explicit NtripSource(LogFn log);
    ~NtripSource();
    NtripSource(const NtripSource&) = delete;
    NtripSource& operator=(const NtripSource&) = delete;

    // The whole login on the calling thread; failures are logged and kept in last_error.
    void start(const std::string& host, const std::string& port, const std::string& mount,
               const std::string& password);
    void stop();  // returns at once
    // One RTCM frame; writes it when connected, bounded by the 1 s write time-out.
    void send(ByteSpan frame);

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
    explicit LocalCaster(LogFn log);
    ~LocalCaster();
    LocalCaster(const LocalCaster&) = delete;
    LocalCaster& operator=(const LocalCaster&) = delete;

    // Returns at once; throws std::invalid_argument for a port text that is not a whole number
    // (after the previous run was stopped).
    void start(const std::string& port, const std::string& mount, const std::string& user,
               const std::string& password);
    void stop();  // returns at once
    // One RTCM frame to every rover; never blocks the caller on a slow rover.
    void send(ByteSpan frame);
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
