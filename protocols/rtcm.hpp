#pragma once
// RTCM 3 frame codec: CRC-24Q, bit reader, 1005/1006 reference position, stream splitter.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "bytes.hpp"

namespace vox {

[[nodiscard]] std::uint32_t crc24q(ByteSpan data);
// MSB-first bit field; throws std::out_of_range when reading past the end.
[[nodiscard]] std::int64_t get_bits(ByteSpan data, std::size_t start, std::size_t length, bool is_signed = false);
struct Lla { double lat, lon, alt; };  // degrees, degrees, metres above the WGS 84 ellipsoid
[[nodiscard]] Lla ecef_to_lla(double x, double y, double z);

struct RtcmPosition {
    int station = 0;
    double x = 0, y = 0, z = 0;        // metres
    double lat = 0, lon = 0, alt = 0;  // degrees, degrees, metres
};

struct RtcmInfo {
    int type = -1;
    std::string name;  // RTCM_NAMES entry or "RTCM"
    int length = 0;    // whole frame, L + 6
    std::optional<RtcmPosition> position;  // 1005/1006 with a payload of >= 19 bytes
    std::optional<double> ant_height;      // 1006 with a payload of >= 21 bytes, metres
};

// Short names by message type.
[[nodiscard]] std::string_view rtcm_name(int type);  // RTCM_NAMES lookup, "RTCM" otherwise

// Validates one whole frame; no record for an invalid one.
[[nodiscard]] std::optional<RtcmInfo> parse_rtcm(ByteSpan frame);

// Cuts RTCM 3 frames out of one byte stream. One instance per stream, one thread.
class RtcmSplitter {
public:
    // frame: the frame's bytes (valid only for the call); info: absent for an invalid frame.
    using Sink = std::function<void(ByteSpan frame, const RtcmInfo* info)>;
    void feed(ByteSpan data, const Sink& sink);
    [[nodiscard]] std::size_t buffered() const { return buf_.size() - pos_; }

private:
    Bytes buf_;
    std::size_t pos_ = 0;      // read offset; compacted once per feed
    std::size_t scanned_ = 0;  // bytes before this offset hold no preamble
};

}  // namespace vox
