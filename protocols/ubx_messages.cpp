/*
 * Builds complete UBX configuration and poll frames. Each builder validates its inputs, fills a
 * zeroed payload of fixed size at fixed offsets, and hands it to ubx_packet for the sync bytes,
 * length and checksum. User text goes through trim, parse_whole or parse_real, and truncate_u32,
 * which turn bad input into std::invalid_argument with a message naming the field. Port names
 * resolve through PORT_IDS. The same id selects both the port field of cfg_prt and the rate slot
 * in cfg_msg.
 */
#include "protocols/ubx_messages.hpp"

#include <charconv>
#include <optional>
#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "protocols/ubx.hpp"

namespace vox {

namespace {

void put_le(Bytes& p, std::size_t off, std::uint64_t v, std::size_t width) {
    // Writes the low width bytes of v, least significant first; higher bits are dropped. For
    // example, 115200 with width 4 writes 00 C2 01 00.
    for (std::size_t i = 0; i < width; ++i) p[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string_view trim(std::string_view s) {
    const auto ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    // Empty or all-blank input yields an empty view, which both parsers then reject.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Decimal whole number, optional sign, surrounding blanks allowed.
std::optional<long long> parse_whole(std::string_view text) {
    std::string_view s = trim(text);
    // std::from_chars accepts a leading minus but not a plus, so the plus is removed here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing characters, as in "9600x", fail the ptr check. A value too large for long long
    // fails through ec.
    if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Decimal real number ("90.9", "1e3"), surrounding blanks allowed; rejects infinities and NaN.
double parse_real(std::string_view text, std::string_view what) {
    std::string_view s = trim(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // from_chars reads "inf" and "nan", so isfinite is what rejects them. The message quotes the
    // untrimmed text.
    if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size() || !std::isfinite(v)) {
        throw std::invalid_argument(fmt::format("{} is not a number: '{}'", what, text));
    }
    return v;
}

// Truncates toward zero and checks the unsigned 32-bit range of the field.
std::uint32_t truncate_u32(double v, std::string_view what) {
    const double t = std::trunc(v);
    // Written as a negated range so that NaN fails too. A value of -0.5 truncates to zero and
    // passes.
    if (!(t >= 0.0 && t <= 4294967295.0)) {
        throw std::invalid_argument(fmt::format("{} out of range: {}", what, v));
    }
    return static_cast<std::uint32_t>(t);
}

std::optional<std::uint8_t> port_id(std::string_view name) {
    for (const auto& p : PORT_IDS) {
        // Exact, case-sensitive match, so "usb" is not found.
        if (p.name == name) return p.id;
    }
    return std::nullopt;
}

Bytes cfg_msg(std::uint8_t msg_class, int msg_id, std::string_view port_name, int rate) {
    if (msg_id < 0 || msg_id > 255) throw std::invalid_argument(fmt::format("Message id out of range: {}", msg_id));
    if (rate < 0 || rate > 255) throw std::invalid_argument(fmt::format("Output rate out of range: {}", rate));
    Bytes p(8, 0);
    p[0] = msg_class;
    p[1] = static_cast<std::uint8_t>(msg_id);
    // Slots: 0 I2C, 1 UART1, 2 UART2, 3 USB, 4 SPI, 5 reserved. An unknown port leaves all at 0.
    if (const auto id = port_id(port_name)) p[2 + *id] = static_cast<std::uint8_t>(rate);
    return ubx_packet(0x06, 0x01, p);
}

// UBX-CFG-CFG sections: bits 0-4 and 8-12.
constexpr std::uint32_t CFG_SECTIONS = 0x00001F1F;
// Battery-backed RAM and Flash.
constexpr std::uint8_t CFG_DEVICES = 0x03;

}  // namespace

Bytes cfg_prt(std::string_view port_name, std::string_view baudrate, bool rtcm_output, bool nmea_output) {
    const auto id = port_id(port_name);
    if (!id) throw std::invalid_argument(fmt::format("Unknown UBX port: {}", port_name));
    Bytes p(20, 0);
    p[0] = *id;
    if (*id != 3) {  // UART1, UART2: 8N1 at the requested rate; USB has neither
        // For USB this branch is skipped, so the baud text is never parsed and any string is
        // accepted.
        const auto baud = parse_whole(baudrate);
        if (!baud) throw std::invalid_argument(fmt::format("Baud rate is not a whole number: '{}'", baudrate));
        if (*baud < 0 || *baud > 0xFFFFFFFFLL) throw std::invalid_argument(fmt::format("Baud rate out of range: {}", *baud));
        put_le(p, 4, 0x000008D0, 4);
        put_le(p, 8, static_cast<std::uint64_t>(*baud), 4);
    }
    put_le(p, 12, UBX_PROTO | NMEA_PROTO | RTCM3_PROTO, 2);
    // The port accepts all three protocols but always outputs UBX; rtcm_output alone gives an
    // output mask of 0x0021.
    std::uint16_t out = UBX_PROTO;
    if (rtcm_output) out |= RTCM3_PROTO;
    if (nmea_output) out |= NMEA_PROTO;
    put_le(p, 14, out, 2);
    return ubx_packet(0x06, 0x00, p);
}

Bytes cfg_msg_rtcm(int msg_id, std::string_view port_name, int rate) { return cfg_msg(0xF5, msg_id, port_name, rate); }

Bytes cfg_msg_nmea(int msg_id, std::string_view port_name, int rate) { return cfg_msg(0xF0, msg_id, port_name, rate); }

Bytes cfg_tmode3_survey_in(std::string_view min_duration_s, std::string_view acc_limit_m) {
    // Parsed as a real number, so "90.9" is accepted and truncated to 90 s.
    const std::uint32_t dur = truncate_u32(parse_real(min_duration_s, "Survey-in duration"), "Survey-in duration");
    // Accuracy limit in 0.1 mm, truncated after the multiplication ("0.57" gives 5699).
    const std::uint32_t acc =
        truncate_u32(parse_real(acc_limit_m, "Survey-in accuracy") * 10000.0, "Survey-in accuracy");
    Bytes p(40, 0);
    put_le(p, 2, 0x0001, 2);  // mode 1: survey-in, ECEF
    put_le(p, 24, dur, 4);    // s
    put_le(p, 28, acc, 4);    // 0.1 mm
    return ubx_packet(0x06, 0x71, p);
}

Bytes cfg_tmode3_disabled() { return ubx_packet(0x06, 0x71, Bytes(40, 0)); }

Bytes cfg_rate(int rate_hz) {
    // rate_hz is checked before the modulo, so zero never divides. 4 Hz gives a 250 ms period; 3
    // Hz is rejected because 1000 % 3 is 1.
    if (rate_hz <= 0 || 1000 % rate_hz != 0) {
        throw std::invalid_argument("Position rate must divide 1000 ms exactly.");
    }
    Bytes p(6, 0);
    put_le(p, 0, static_cast<std::uint64_t>(1000 / rate_hz), 2);  // measurement period, ms
    put_le(p, 2, 1, 2);                                           // one measurement per solution
    put_le(p, 4, 1, 2);                                           // GPS time
    return ubx_packet(0x06, 0x08, p);
}

Bytes cfg_save() {
    Bytes p(13, 0);
    put_le(p, 4, CFG_SECTIONS, 4);
    p[12] = CFG_DEVICES;
    return ubx_packet(0x06, 0x09, p);
}

Bytes cfg_factory_clear() {
    Bytes p(13, 0);
    // Same section bits as cfg_save, but written to the first four bytes instead of bytes 4 to 7.
    put_le(p, 0, CFG_SECTIONS, 4);
    p[12] = CFG_DEVICES;
    return ubx_packet(0x06, 0x09, p);
}

Bytes cfg_reset() {
    // Hot start (nothing cleared), controlled software reset.
    const Bytes p{0x00, 0x00, 0x01, 0x00};
    return ubx_packet(0x06, 0x04, p);
}

// Empty payloads: each poll is an eight-byte frame requesting that message.
Bytes poll_tmode3() { return ubx_packet(0x06, 0x71); }
Bytes poll_svin() { return ubx_packet(0x01, 0x3B); }
Bytes poll_nav_pvt() { return ubx_packet(0x01, 0x07); }

}  // namespace vox
