#include "protocols/ubx.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace vox {

namespace {

constexpr std::uint8_t SYNC1 = 0xB5;
constexpr std::uint8_t SYNC2 = 0x62;
// Without a sync pair the buffer is trimmed once it exceeds this many bytes.
constexpr std::size_t NO_SYNC_LIMIT = 4096;

// 8-bit Fletcher over class, id, length and payload.
std::pair<std::uint8_t, std::uint8_t> fletcher(const std::uint8_t* p, std::size_t n) {
    unsigned a = 0, b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        a = (a + p[i]) & 0xFF;
        b = (b + a) & 0xFF;
    }
    return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
}

// First offset >= from where B5 62 starts, or npos.
std::size_t find_sync(const Bytes& buf, std::size_t from) {
    const std::uint8_t* base = buf.data();
    const std::size_t end = buf.size();
    while (from + 1 < end) {
        const void* hit = std::memchr(base + from, SYNC1, end - from - 1);
        if (hit == nullptr) return std::string::npos;
        const std::size_t at = static_cast<const std::uint8_t*>(hit) - base;
        if (base[at + 1] == SYNC2) return at;
        from = at + 1;
    }
    return std::string::npos;
}

}  // namespace

Bytes ubx_packet(std::uint8_t msg_class, std::uint8_t msg_id, ByteSpan payload) {
    if (payload.size() > 0xFFFF) {
        throw std::invalid_argument("UBX payload longer than 65535 bytes");
    }
    Bytes frame;
    frame.reserve(payload.size() + 8);
    frame.push_back(SYNC1);
    frame.push_back(SYNC2);
    frame.push_back(msg_class);
    frame.push_back(msg_id);
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.insert(frame.end(), payload.begin(), payload.end());
    const auto [a, b] = fletcher(frame.data() + 2, frame.size() - 2);
    frame.push_back(a);
    frame.push_back(b);
    return frame;
}

void UbxSplitter::feed(ByteSpan data, const Sink& sink) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    for (;;) {
        // Pairs starting before scanned_ are known not to be B5 62; only new bytes are searched.
        const std::size_t sync = find_sync(buf_, std::max(pos_, scanned_));
        if (sync == std::string::npos) {
            // The last byte may still become the start of a pair.
            scanned_ = buf_.empty() ? 0 : buf_.size() - 1;
            // Keep the last byte: it may be the B5 of a packet whose 62 is still to come.
            if (buf_.size() - pos_ > NO_SYNC_LIMIT) pos_ = buf_.size() - 1;
            break;
        }
        pos_ = sync;
        const std::size_t avail = buf_.size() - pos_;
        if (avail < 6) break;
        const std::size_t n = buf_[pos_ + 4] | (std::size_t{buf_[pos_ + 5]} << 8);
        if (avail < n + 8) break;
        // The packet leaves the buffer before it is checked: a bad one costs all its bytes.
        const std::uint8_t* p = buf_.data() + pos_;
        pos_ += n + 8;
        const auto [a, b] = fletcher(p + 2, n + 4);
        if (a != p[6 + n] || b != p[7 + n]) continue;
        sink(p[2], p[3], ByteSpan(p + 6, n));
    }
    compact_consumed(buf_, pos_, scanned_);
}

std::vector<UbxPacket> UbxSplitter::feed(ByteSpan data) {
    std::vector<UbxPacket> out;
    feed(data, [&](std::uint8_t c, std::uint8_t i, ByteSpan payload) {
        out.push_back(UbxPacket{c, i, Bytes(payload.begin(), payload.end())});
    });
    return out;
}

std::string read_ack(ReadPort& port, std::uint8_t msg_class, std::uint8_t msg_id, double timeout_s) {
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout_s));
    const std::uint8_t ack[8] = {SYNC1, SYNC2, 0x05, 0x01, 0x02, 0x00, msg_class, msg_id};
    const std::uint8_t nak[8] = {SYNC1, SYNC2, 0x05, 0x00, 0x02, 0x00, msg_class, msg_id};
    Bytes acc;
    auto contains = [&acc](const std::uint8_t(&pat)[8]) {
        return std::search(acc.begin(), acc.end(), std::begin(pat), std::end(pat)) != acc.end();
    };
    // The deadline is tested before each read only, so a wait can overrun by one read time-out.
    while (clock::now() < deadline) {
        const Bytes got = port.read(256);
        if (got.empty()) continue;
        acc.insert(acc.end(), got.begin(), got.end());
        if (contains(ack)) return "ACK";
        if (contains(nak)) return "NAK";
    }
    return "NO_ACK";
}

}  // namespace vox
