#pragma once
// The Live status texts and the log lines the event pump writes, as pure functions.
#include <map>
#include <string>

#include "nmea.hpp"
#include "rtcm.hpp"
#include "ubx_decoders.hpp"

namespace vox {

[[nodiscard]] std::string pos_text(const PvtInfo& p);     // "lat={lat:.9f}, lon={lon:.9f}, alt={alt:.3f}m"
[[nodiscard]] std::string fix_text(const PvtInfo& p);     // "{quality} sats={sats} hAcc=..m vAcc=..m UTC={utc}"
[[nodiscard]] std::string tmode_text(const TmodeInfo& t); // "{mode} flags=0x{flags:04X}"
[[nodiscard]] std::string tmode_log_line(const TmodeInfo& t);  // "TMODE3: ..."
[[nodiscard]] std::string svin_text(const SvinInfo& s);
[[nodiscard]] std::string svin_log_line(const SvinInfo& s);    // "NAV-SVIN: ..."
[[nodiscard]] std::string base_text(const RtcmInfo& r);   // "id={station} lat=.. lon=.. alt=..m" (needs position)
[[nodiscard]] std::string rtcm_counts_text(const std::map<int, std::uint64_t>& counts, std::uint64_t bad);
[[nodiscard]] std::string signal_text(const SignalSamples& samples);  // "GL 35.0 | GP 41.0" or "-"
// "RTCM {type} {name} len={length}[ id=.. lat=.. lon=.. alt=..m]"; the tab line prefixes "{time} ".
[[nodiscard]] std::string rtcm_event_text(const RtcmInfo& r);
[[nodiscard]] std::string rtcm_decoded_line(const std::string& hhmmss, const RtcmInfo& r);

}  // namespace vox
