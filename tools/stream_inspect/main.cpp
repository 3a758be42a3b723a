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

// fwrite with the string's size writes every byte, so embedded NUL characters in an NMEA line are
// kept where fputs would stop at the first one.
void emit_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool events = false;
    std::optional<std::string> path;
    // The first argument that is "-", empty or not starting with '-' becomes the path; a second
    // such argument falls through to the error branch and exits with 2.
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

    // "rb" keeps the bytes exactly as logged; an empty path reaches fopen and fails there with
    // exit code 2.
    std::FILE* in = *path == "-" ? stdin : std::fopen(path->c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "stream-inspect: cannot open %s: %s\n", path->c_str(), std::strerror(errno));
        return 2;
    }

    vox::StreamStats stats;
    std::mutex stats_lock;
    std::uint64_t nmea_lines = 0, pvt = 0, tmode = 0, svin = 0;
    // The Live status texts as the event pump would leave them; "-" until something sets them.
    std::string pos = "-", fix = "-", tmode_s = "-", svin_s = "-";
    bool any_rtcm = false;

    vox::ReceiverPipeline::Callbacks cb;
    // Every callback captures by reference and runs inside pipeline.feed, so the counters and
    // status strings are updated in stream order as the chunks are parsed.
    cb.on_rtcm = [&](vox::ByteSpan, const vox::RtcmInfo& info) {
        any_rtcm = true;
        if (events) emit_line(vox::rtcm_event_text(info));
    };
    cb.on_nmea = [&](const std::string& line) {
        ++nmea_lines;
        if (events) emit_line("NMEA " + line);
    };
    cb.on_pvt = [&](const vox::PvtInfo& p) {
        ++pvt;
        pos = vox::pos_text(p);
        fix = vox::fix_text(p);
        if (events) emit_line(fmt::format("PVT: {} | {}", pos, fix));
    };
    cb.on_tmode = [&](const vox::TmodeInfo& t) {
        ++tmode;
        tmode_s = vox::tmode_text(t);
        if (events) emit_line(vox::tmode_log_line(t));
    };
    cb.on_svin = [&](const vox::SvinInfo& s) {
        ++svin;
        svin_s = vox::svin_text(s);
        if (events) emit_line(vox::svin_log_line(s));
    };
    // cb is moved into the pipeline and must not be used after this line.
    vox::ReceiverPipeline pipeline(stats, stats_lock, std::move(cb));

    // Only the pipeline is timed, not the reads.
    std::uint64_t total = 0;
    std::chrono::steady_clock::duration busy{};
    std::uint8_t chunk[CHUNK];
    // fread only returns fewer than CHUNK bytes at end of file or on error, so a short read is
    // still fed and then ends the loop; an empty input feeds nothing and reports zero bytes.
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, CHUNK, in);
        if (n > 0) {
            const auto t0 = std::chrono::steady_clock::now();
            pipeline.feed(vox::ByteSpan(chunk, n));
            busy += std::chrono::steady_clock::now() - t0;
            total += n;
        }
        if (n < CHUNK) break;
    }
    const bool read_failed = std::ferror(in) != 0;
    // errno is saved before fclose, which could overwrite it.
    const int read_errno = errno;
    if (in != stdin) std::fclose(in);
    if (read_failed) {
        // Flushing first puts any --events lines already printed ahead of the error message.
        std::fflush(stdout);
        std::fprintf(stderr, "stream-inspect: cannot read %s: %s\n", path->c_str(), std::strerror(read_errno));
        return 2;
    }
    const double seconds = std::chrono::duration<double>(busy).count();

    std::lock_guard<std::mutex> guard(stats_lock);
    ojson counts = ojson::object();
    // JSON object keys must be strings, so each RTCM message type number becomes its decimal text,
    // e.g. 1005 becomes "1005".
    for (const auto& [type, n] : stats.rtcm_counts) counts[std::to_string(type)] = n;
    // Stays null unless a base message carrying a position was seen.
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
    j["bytes"] = total;
    j["seconds"] = seconds;
    // Guards against dividing by zero when nothing was fed; e.g. 8,000,000 bytes fed in 2.0 s
    // gives 4.0.
    j["mb_per_s"] = seconds > 0 ? static_cast<double>(total) / seconds / 1e6 : 0.0;
    j["rtcm_counts"] = counts;
    j["bad_rtcm"] = stats.bad_rtcm;
    j["last_base"] = base;
    j["nmea_lines"] = nmea_lines;
    j["ubx"] = ojson{{"pvt", pvt}, {"tmode", tmode}, {"svin", svin}};
    j["status"] = ojson{{"pos", pos},       {"fix", fix},       {"tmode", tmode_s},
                        {"svin", svin_s},   {"base", base_s},   {"rtcm", rtcm_s},
                        {"signal", vox::signal_text(stats.signal_samples)}};
    const std::string text = j.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Exit 1 means the JSON could not be flushed to stdout; exit 2 is kept for usage, open and
    // read failures.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
