/*
 * Decodes three UBX payloads into display records. Each parser checks a minimum size and returns
 * std::nullopt when the payload is shorter. Otherwise it reads little-endian fields at fixed
 * offsets, scales them to degrees, metres or seconds, and maps flag bits to fixed status texts
 * through fix_quality and tmode_mode.
 */
#include "protocols/ubx_decoders.hpp"

#include <fmt/format.h>

namespace vox {

namespace {

std::string fix_quality(std::uint8_t fix_type, std::uint8_t flags) {
    const unsigned carrier = (flags >> 6) & 0x03;  // 0 none, 1 float, 2 fixed
    const bool diff = (flags & 0x02) != 0;         // differential corrections applied
    // Carrier-phase state outranks everything else: flags 0x80 give "RTK Fixed" whatever fix_type
    // says. A carrier value of 3 falls through to the differential and fix_type checks.
    if (carrier == 2) return "RTK Fixed";
    if (carrier == 1) return "RTK Float";
    if (diff) return "DGNSS / DGPS";
    switch (fix_type) {
        case 3: return "3D / Single";
        case 2: return "2D / Single";
        case 5: return "Time only";
        case 0: return "No fix";
        case 1: return "DR";
        case 4: return "GNSS+DR";
        default: return std::to_string(fix_type);
    }
}

std::string tmode_mode(int flags) {
    // Bit 0 is tested first, so flags 0x0003 read as "BASE Survey-in". Any other non-zero value
    // without these bits, such as 0x0004, becomes "Unknown 0x0004".
    if (flags & 0x0001) return "BASE Survey-in";
    if (flags & 0x0002) return "BASE Fixed";
    if (flags == 0) return "ROVER / Disabled";
    return fmt::format("Unknown 0x{:04X}", flags);
}

}  // namespace

std::optional<PvtInfo> parse_nav_pvt(ByteSpan p) {
    if (p.size() < 92) return std::nullopt;
    PvtInfo r;
    // Every read lies inside the 92 bytes checked above. The int32 angles scale by 1e-7, so
    // 515000000 becomes 51.5 degrees.
    r.lon = read_le<std::int32_t>(p, 24) * 1e-7;      // 1e-7 deg
    r.lat = read_le<std::int32_t>(p, 28) * 1e-7;      // 1e-7 deg
    r.alt = read_le<std::int32_t>(p, 36) / 1000.0;    // mm above mean sea level
    r.quality = fix_quality(p[20], p[21]);
    r.sats = p[23];
    r.hacc = read_le<std::uint32_t>(p, 40) / 1000.0;  // mm
    r.vacc = read_le<std::uint32_t>(p, 44) / 1000.0;  // mm
    // Formatted even when the receiver marks date or time invalid.
    r.utc = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", read_le<std::uint16_t>(p, 4), p[6], p[7], p[8],
                        p[9], p[10]);
    return r;
}

std::optional<TmodeInfo> parse_tmode3(ByteSpan p) {
    if (p.size() < 4) return std::nullopt;
    TmodeInfo r;
    r.flags = read_le<std::uint16_t>(p, 2);
    r.mode = tmode_mode(r.flags);
    return r;
}

std::optional<SvinInfo> parse_svin(ByteSpan p) {
    if (p.size() < 40) return std::nullopt;
    SvinInfo r;
    r.dur = read_le<std::uint32_t>(p, 8);                // s
    r.x = read_le<std::int32_t>(p, 12) * 0.01;           // cm
    r.y = read_le<std::int32_t>(p, 16) * 0.01;           // cm
    r.z = read_le<std::int32_t>(p, 20) * 0.01;           // cm
    r.mean_acc = read_le<std::uint32_t>(p, 28) * 0.0001; // 0.1 mm
    r.obs = read_le<std::uint32_t>(p, 32);
    r.valid = p[36];
    r.active = p[37];
    // valid outranks active: a payload with both bytes non-zero reports "DONE/VALID".
    r.status = r.valid != 0 ? "DONE/VALID" : (r.active != 0 ? "RUNNING" : "NOT ACTIVE");
    return r;
}

}  // namespace vox
