/*
 * Turns decoded receiver records (PvtInfo, TmodeInfo, SvinInfo, RtcmInfo) and counters into
 * display strings with fmt::format, with no state kept between calls. The log-line forms build on
 * the short forms: tmode_log_line prefixes tmode_text, and rtcm_decoded_line prefixes
 * rtcm_event_text with a time string.
 */
#include "protocols/status_text.hpp"

#include <fmt/format.h>

namespace vox {

std::string pos_text(const PvtInfo& p) { return fmt::format("lat={:.9f}, lon={:.9f}, alt={:.3f}m", p.lat, p.lon, p.alt); }

std::string fix_text(const PvtInfo& p) {
    return fmt::format("{} sats={} hAcc={:.2f}m vAcc={:.2f}m UTC={}", p.quality, p.sats, p.hacc, p.vacc, p.utc);
}

std::string tmode_text(const TmodeInfo& t) { return fmt::format("{} flags=0x{:04X}", t.mode, t.flags); }

std::string tmode_log_line(const TmodeInfo& t) { return "TMODE3: " + tmode_text(t); }

// valid and active are the receiver's flag bytes, printed as numbers.
std::string svin_text(const SvinInfo& s) {
    return fmt::format("{} valid={} active={} dur={}s obs={} acc={:.3f}m", s.status, s.valid, s.active, s.dur, s.obs,
                       s.mean_acc);
}

std::string svin_log_line(const SvinInfo& s) {
    // Same fields as svin_text, but labelled meanAcc and printed with four decimals instead of
    // three, so 0.01234 m prints as meanAcc=0.0123m.
    return fmt::format("NAV-SVIN: {} valid={} active={} dur={}s obs={} meanAcc={:.4f}m", s.status, s.valid, s.active,
                       s.dur, s.obs, s.mean_acc);
}

std::string base_text(const RtcmInfo& r) {
    // A record without a decoded position yields the placeholder. That covers any type other than
    // 1005/1006, or a payload that is too short.
    if (!r.position) return "-";
    const RtcmPosition& p = *r.position;
    return fmt::format("id={} lat={:.9f} lon={:.9f} alt={:.3f}m", p.station, p.lat, p.lon, p.alt);
}

std::string rtcm_counts_text(const std::map<int, std::uint64_t>& counts, std::uint64_t bad) {
    std::string out;
    // std::map iterates in ascending type order, so {1077:5, 1005:1} prints "1005:1 1077:5".
    for (const auto& [type, count] : counts) {
        if (!out.empty()) out += ' ';
        out += fmt::format("{}:{}", type, count);
    }
    // The leading space is added even when no type was counted, which gives " badCRC=3".
    if (bad != 0) out += fmt::format(" badCRC={}", bad);
    return out;
}

std::string signal_text(const SignalSamples& samples) {
    std::string out;
    for (const auto& [talker, values] : samples) {
        // Empty lists are skipped, so the mean never divides by zero. Values {40, 42} print as "GP
        // 41.0".
        if (values.empty()) continue;
        double sum = 0;
        for (const int v : values) sum += v;
        if (!out.empty()) out += " | ";
        out += fmt::format("{} {:.1f}", talker, sum / static_cast<double>(values.size()));
    }
    return out.empty() ? "-" : out;
}

std::string rtcm_event_text(const RtcmInfo& r) {
    std::string out = fmt::format("RTCM {} {} len={}", r.type, r.name, r.length);
    // Only a reference-station record that carries its position gets the suffix.
    if ((r.type == 1005 || r.type == 1006) && r.position) {
        const RtcmPosition& p = *r.position;
        out += fmt::format(" id={} lat={:.9f} lon={:.9f} alt={:.3f}m", p.station, p.lat, p.lon, p.alt);
    }
    return out;
}

std::string rtcm_decoded_line(const std::string& hhmmss, const RtcmInfo& r) { return hhmmss + " " + rtcm_event_text(r); }

}  // namespace vox
