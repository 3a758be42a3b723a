/*
 * Declares the UBX message builders along with the constant tables callers use to choose ports,
 * protocols and message ids for them.
 */
#pragma once
// Builders for every UBX message the console sends, and the tables they are built from.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "bytes.hpp"

namespace vox {

// Protocol bits that cfg_prt combines into its input and output masks.
inline constexpr std::uint16_t UBX_PROTO = 0x0001;
inline constexpr std::uint16_t NMEA_PROTO = 0x0002;
inline constexpr std::uint16_t RTCM3_PROTO = 0x0020;

struct PortId { std::string_view name; std::uint8_t id; };
// The id serves as the port field in cfg_prt. It is also the offset, counted from byte 2, of the
// rate slot in cfg_msg_rtcm and cfg_msg_nmea payloads.
inline constexpr std::array<PortId, 3> PORT_IDS{{{"UART1", 1}, {"UART2", 2}, {"USB", 3}}};
// The same names in the same order as PORT_IDS, without ids.
inline constexpr std::array<std::string_view, 3> PORT_NAMES{"UART1", "UART2", "USB"};

struct RtcmMessage { std::string_view label; std::uint8_t id; };
// Each id is passed as msg_id to cfg_msg_rtcm, which sends it under class 0xF5.
inline constexpr std::array<RtcmMessage, 11> RTCM_MESSAGES{{
    {"1005 Station ARP", 0x05}, {"1006 Station ARP + height", 0x06},
    {"1074 GPS MSM4", 0x4A}, {"1077 GPS MSM7", 0x4D},
    {"1084 GLONASS MSM4", 0x54}, {"1087 GLONASS MSM7", 0x57},
    {"1094 Galileo MSM4", 0x5E}, {"1097 Galileo MSM7", 0x61},
    {"1124 BeiDou MSM4", 0x7C}, {"1127 BeiDou MSM7", 0x7F},
    {"1230 GLONASS bias", 0xE6},
}};

struct NmeaMessage { std::string_view name; std::uint8_t id; };
// Each id is passed as msg_id to cfg_msg_nmea, which sends it under class 0xF0.
inline constexpr std::array<NmeaMessage, 14> NMEA_MESSAGES{{
    {"GGA", 0x00}, {"GLL", 0x01}, {"GSA", 0x02}, {"GSV", 0x03}, {"RMC", 0x04},
    {"VTG", 0x05}, {"GRS", 0x06}, {"GST", 0x07}, {"ZDA", 0x08}, {"GBS", 0x09},
    {"DTM", 0x0A}, {"GNS", 0x0D}, {"VLW", 0x0F}, {"TXT", 0x41},
}};

// Builders throw std::invalid_argument (or std::runtime_error) with a readable text on bad input.
[[nodiscard]] Bytes cfg_prt(std::string_view port_name, std::string_view baudrate,
                            bool rtcm_output = true, bool nmea_output = true);
// msg_id and rate must each be within 0..255. An unknown port name does not throw; it just sets no
// rate.
[[nodiscard]] Bytes cfg_msg_rtcm(int msg_id, std::string_view port_name, int rate);
[[nodiscard]] Bytes cfg_msg_nmea(int msg_id, std::string_view port_name, int rate);
[[nodiscard]] Bytes cfg_tmode3_survey_in(std::string_view min_duration_s, std::string_view acc_limit_m);
[[nodiscard]] Bytes cfg_tmode3_disabled();
// Fails with "Position rate must divide 1000 ms exactly." unless 1000 % rate_hz == 0 and rate_hz > 0.
[[nodiscard]] Bytes cfg_rate(int rate_hz);
[[nodiscard]] Bytes cfg_save();
[[nodiscard]] Bytes cfg_factory_clear();
[[nodiscard]] Bytes cfg_reset();
[[nodiscard]] Bytes poll_tmode3();
[[nodiscard]] Bytes poll_svin();
[[nodiscard]] Bytes poll_nav_pvt();

}  // namespace vox
