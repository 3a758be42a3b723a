// stream-inspect FILE|- [--events]
// Feeds a receiver log through the receiver-stream pipeline in 4096-byte chunks, as the serial
// reader does, and prints the figures the console would show after that stream as one JSON object.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "protocols/pipeline.hpp"
#include "protocols/status_text.hpp"

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t CHUNK = 4096;  // the serial reader's largest read

constexpr const char* USAGE =
    "usage: stream-inspect [--events] FILE\n"
    "  FILE   receiver log (NMEA, UBX and RTCM 3 interleaved); '-' reads standard input\n"
    "  --events  first print one line per event in stream order\n";

// Reads the whole file; an error text when it cannot be opened or read.
std::optional<std::string> read_all(const std::string& path, std::vector<std::uint8_t>& out) {
    std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) return fmt::format("cannot open {}: {}", path, std::strerror(errno));
    std::uint8_t buf[1 << 16];
    std::optional<std::string> err;
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        out.insert(out.end(), buf, buf + n);
        if (n < sizeof buf) {
            if (std::ferror(f)) err = fmt::format("cannot read {}: {}", path, std::strerror(errno));
            break;
        }
    }
    if (f != stdin) std::fclose(f);
    return err;
}

}  // namespace

int main(int argc, char** argv) {
    bool events = false;
    std::optional<std::string> path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--events") {
            events = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (!path && (a == "-" || a.empty() || a[0] != '-')) {
            path = a;
        } else {
            std::fprintf(stderr, "stream-inspect: unexpected argument '%s'\n%s", a.c_str(), USAGE);
            return 2;
        }
    }
    if (!path) {
        std::fputs(USAGE, stderr);
        return 2;
    }

    std::vector<std::uint8_t> data;
    if (auto err = read_all(*path, data)) {
        std::fprintf(stderr, "stream-inspect: %s\n", err->c_str());
        return 2;
    }

    vox::StreamStats stats;
    std::mutex stats_lock;
    std::uint64_t nmea_lines = 0, pvt = 0, tmode = 0, svin = 0;
    // The Live status texts as the event pump would leave them; "-" until something sets them.
    std::string pos = "-", fix = "-", tmode_s = "-", svin_s = "-";
    bool any_rtcm = false;
    std::string out;  // event lines, printed after the timed run

    vox::ReceiverPipeline::Callbacks cb;
    cb.on_rtcm = [&](vox::ByteSpan, const vox::RtcmInfo& info) {
        any_rtcm = true;
        if (events) (out += vox::rtcm_event_text(info)) += '\n';
    };
    cb.on_nmea = [&](const std::string& line) {
        ++nmea_lines;
        if (events) ((out += "NMEA ") += line) += '\n';
    };
    cb.on_pvt = [&](const vox::PvtInfo& p) {
        ++pvt;
        pos = vox::pos_text(p);
        fix = vox::fix_text(p);
        if (events) out += fmt::format("PVT: {} | {}\n", pos, fix);
    };
    cb.on_tmode = [&](const vox::TmodeInfo& t) {
        ++tmode;
        tmode_s = vox::tmode_text(t);
        if (events) (out += vox::tmode_log_line(t)) += '\n';
    };
    cb.on_svin = [&](const vox::SvinInfo& s) {
        ++svin;
        svin_s = vox::svin_text(s);
        if (events) (out += vox::svin_log_line(s)) += '\n';
    };
    vox::ReceiverPipeline pipeline(stats, stats_lock, std::move(cb));

    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t off = 0; off < data.size(); off += CHUNK) {
        pipeline.feed(vox::ByteSpan(data).subspan(off, std::min(CHUNK, data.size() - off)));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::lock_guard<std::mutex> guard(stats_lock);
    ojson counts = ojson::object();
    for (const auto& [type, n] : stats.rtcm_counts) counts[std::to_string(type)] = n;
    ojson base = nullptr;
    if (stats.last_base && stats.last_base->position) {
        const auto& p = *stats.last_base->position;
        base = ojson{{"station", p.station}, {"x", p.x}, {"y", p.y}, {"z", p.z},
                     {"lat", p.lat}, {"lon", p.lon}, {"alt", p.alt}};
        if (stats.last_base->ant_height) base["ant_height"] = *stats.last_base->ant_height;
    }
    // After the stream every "rtcm" event has been handled with the final totals.
    const std::string rtcm_s = any_rtcm ? vox::rtcm_counts_text(stats.rtcm_counts, stats.bad_rtcm) : "-";
    const std::string base_s = any_rtcm && stats.last_base ? vox::base_text(*stats.last_base) : "-";

    ojson j;
    j["bytes"] = data.size();
    j["seconds"] = seconds;
    j["mb_per_s"] = seconds > 0 ? static_cast<double>(data.size()) / seconds / 1e6 : 0.0;
    j["rtcm_counts"] = counts;
    j["bad_rtcm"] = stats.bad_rtcm;
    j["last_base"] = base;
    j["nmea_lines"] = nmea_lines;
    j["ubx"] = ojson{{"pvt", pvt}, {"tmode", tmode}, {"svin", svin}};
    j["status"] = ojson{{"pos", pos},       {"fix", fix},       {"tmode", tmode_s},
                        {"svin", svin_s},   {"base", base_s},   {"rtcm", rtcm_s},
                        {"signal", vox::signal_text(stats.signal_samples)}};
    std::fwrite(out.data(), 1, out.size(), stdout);
    const std::string text = j.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
