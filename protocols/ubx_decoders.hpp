#pragma once
// Decoders of the three polled status messages: NAV-PVT, CFG-TMODE3, NAV-SVIN.
#include <cstdint>
#include <optional>
#include <string>

#include "bytes.hpp"

namespace vox {

struct PvtInfo {
    double lat = 0, lon = 0, alt = 0;  // degrees, degrees, metres above mean sea level
    std::string quality;               // "RTK Fixed", "3D / Single", ...
    int sats = 0;
    double hacc = 0, vacc = 0;         // metres
    std::string utc;                   // "YYYY-MM-DD hh:mm:ss"
};

struct TmodeInfo {
    int flags = 0;     // 0..65535
    std::string mode;  // "BASE Survey-in", "BASE Fixed", "ROVER / Disabled", "Unknown 0x...."
};

struct SvinInfo {
    std::string status;  // "DONE/VALID", "RUNNING", "NOT ACTIVE"
    int valid = 0, active = 0;  // raw flag bytes
    std::uint32_t dur = 0;      // s
    std::uint32_t obs = 0;
    double mean_acc = 0;        // metres
    double x = 0, y = 0, z = 0; // metres, ECEF
};

[[nodiscard]] std::optional<PvtInfo> parse_nav_pvt(ByteSpan payload);   // needs >= 92 bytes
[[nodiscard]] std::optional<TmodeInfo> parse_tmode3(ByteSpan payload);  // needs >= 4 bytes
[[nodiscard]] std::optional<SvinInfo> parse_svin(ByteSpan payload);     // needs >= 40 bytes

}  // namespace vox
