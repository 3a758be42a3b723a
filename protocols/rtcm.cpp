#include "protocols/rtcm.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vox {

namespace {

constexpr std::uint8_t PREAMBLE = 0xD3;
// Without a preamble the buffer is trimmed once it exceeds this many bytes.
constexpr std::size_t NO_PREAMBLE_LIMIT = 4096;

// CRC-24Q: polynomial 0x1864CFB, initial value 0, not reflected, no final XOR.
// The 24-bit register is kept left-aligned in 32 bits so that eight bytes can be folded per step
// (slicing by 8): table k advances a byte through 8 * (k + 1) bits of the division.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000U) ? (crc << 1) ^ 0x864CFB00U : crc << 1;
        t[0][i] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    }
    return t;
}
constexpr CrcTables CRC_TABLES = make_crc_tables();

inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// WGS 84
constexpr double WGS84_A = 6378137.0;
constexpr double WGS84_E2 = 0.00669437999014;
constexpr double PI = 3.14159265358979323846;

}  // namespace

std::uint32_t crc24q(ByteSpan data) {
    const auto& t = CRC_TABLES;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    std::uint32_t crc = 0;  // left-aligned: bits 31..8 hold the 24-bit register
    while (n >= 8) {
        const std::uint32_t a = crc ^ load_be32(p);
        const std::uint32_t b = load_be32(p + 4);
        crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^
              t[3][b >> 24] ^ t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
        p += 8;
        n -= 8;
    }
    for (; n > 0; --n, ++p) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
    return crc >> 8;
}

std::int64_t get_bits(ByteSpan data, std::size_t start, std::size_t length, bool is_signed) {
    if (length == 0) return 0;
    if (length > 64) throw std::out_of_range("bit field wider than 64 bits");
    if (start + length > data.size() * 8) throw std::out_of_range("bit field beyond the end of the data");
    std::uint64_t v = 0;
    for (std::size_t k = start; k < start + length; ++k) {
        v = (v << 1) | ((data[k / 8] >> (7 - k % 8)) & 1U);
    }
    if (is_signed && length < 64 && ((v >> (length - 1)) & 1U)) {
        v |= ~std::uint64_t{0} << length;  // two's complement: value - 2^length
    }
    return static_cast<std::int64_t>(v);
}

Lla ecef_to_lla(double x, double y, double z) {
    const double lon = std::atan2(y, x);
    const double p = std::sqrt(x * x + y * y);
    double lat = std::atan2(z, p * (1.0 - WGS84_E2));
    // Fixed number of iterations, no convergence test.
    for (int i = 0; i < 8; ++i) {
        const double s = std::sin(lat);
        const double n = WGS84_A / std::sqrt(1.0 - WGS84_E2 * s * s);
        lat = std::atan2(z + WGS84_E2 * n * s, p);
    }
    const double s = std::sin(lat);
    const double n = WGS84_A / std::sqrt(1.0 - WGS84_E2 * s * s);
    const double alt = p / std::cos(lat) - n;
    return {lat * 180.0 / PI, lon * 180.0 / PI, alt};
}

std::string_view rtcm_name(int type) {
    switch (type) {
        case 1005: return "Base ARP";
        case 1006: return "Base ARP+height";
        case 1074: return "GPS MSM4";
        case 1077: return "GPS MSM7";
        case 1084: return "GLO MSM4";
        case 1087: return "GLO MSM7";
        case 1094: return "GAL MSM4";
        case 1097: return "GAL MSM7";
        case 1124: return "BDS MSM4";
        case 1127: return "BDS MSM7";
        case 1230: return "GLO bias";
        default: return "RTCM";
    }
}

std::optional<RtcmInfo> parse_rtcm(ByteSpan frame) {
    if (frame.size() < 6 || frame[0] != PREAMBLE) return std::nullopt;
    // The six reserved bits of byte 1 are not examined.
    const std::size_t len = (std::size_t{frame[1] & 0x03U} << 8) | frame[2];
    if (frame.size() != len + 6) return std::nullopt;
    const std::uint32_t want = (std::uint32_t{frame[len + 3]} << 16) | (std::uint32_t{frame[len + 4]} << 8) | frame[len + 5];
    if (crc24q(frame.first(len + 3)) != want) return std::nullopt;

    const ByteSpan payload = frame.subspan(3, len);
    RtcmInfo r;
    r.type = len >= 2 ? static_cast<int>(get_bits(payload, 0, 12)) : -1;
    r.name = std::string(rtcm_name(r.type));
    r.length = static_cast<int>(len + 6);
    if ((r.type == 1005 || r.type == 1006) && len >= 19) {
        RtcmPosition pos;
        pos.station = static_cast<int>(get_bits(payload, 12, 12));
        pos.x = static_cast<double>(get_bits(payload, 34, 38, true)) * 0.0001;   // 0.1 mm
        pos.y = static_cast<double>(get_bits(payload, 74, 38, true)) * 0.0001;   // 0.1 mm
        pos.z = static_cast<double>(get_bits(payload, 114, 38, true)) * 0.0001;  // 0.1 mm
        const Lla lla = ecef_to_lla(pos.x, pos.y, pos.z);
        pos.lat = lla.lat;
        pos.lon = lla.lon;
        pos.alt = lla.alt;
        r.position = pos;
        if (r.type == 1006 && len >= 21) {
            r.ant_height = static_cast<double>(get_bits(payload, 152, 16)) * 0.0001;  // 0.1 mm
        }
    }
    return r;
}

void RtcmSplitter::feed(ByteSpan data, const Sink& sink) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    for (;;) {
        const std::size_t avail_all = buf_.size() - pos_;
        // Bytes before scanned_ are known to hold no preamble; only new bytes are searched.
        const std::size_t from = std::max(pos_, scanned_);
        const void* hit = from < buf_.size() ? std::memchr(buf_.data() + from, PREAMBLE, buf_.size() - from) : nullptr;
        if (hit == nullptr) {
            scanned_ = buf_.size();
            // Without any preamble only the last two bytes are kept.
            if (avail_all > NO_PREAMBLE_LIMIT) pos_ = buf_.size() - 2;
            break;
        }
        pos_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buf_.data());
        const std::size_t avail = buf_.size() - pos_;
        if (avail < 6) break;
        const std::size_t len = (std::size_t{buf_[pos_ + 1] & 0x03U} << 8) | buf_[pos_ + 2];
        if (avail < len + 6) break;
        // The frame leaves the buffer whether it is valid or not.
        const ByteSpan frame(buf_.data() + pos_, len + 6);
        pos_ += len + 6;
        const auto info = parse_rtcm(frame);
        sink(frame, info ? &*info : nullptr);
    }
    compact_consumed(buf_, pos_, scanned_);
}

}  // namespace vox
