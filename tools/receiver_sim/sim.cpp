/*
 * Simulates a GNSS receiver's serial output and its answers to UBX commands, and parses the
 * simulator's command line into Options. A Simulator is built from Options and a start time.
 * epoch(now) is called once per navigation epoch and returns GGA, RMC and GSV sentences, followed
 * by RTCM 3 frames when the receiver is a base. receive(data, now) passes incoming bytes through a
 * UBX splitter and returns the answers to polls and CFG messages. Satellite geometry and signal
 * strength depend only on the time, and position only on the time and the current mode, so every
 * message of one instant agrees; only the MSM7 observation fields and the injected faults draw
 * from the seeded generator. The survey-in state is shared by both paths: a CFG-TMODE3 taken in by
 * receive changes the mode that later epochs and NAV-PVT and NAV-SVIN answers report.
 */
#include "tools/receiver_sim/sim.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "protocols/nmea.hpp"
#include "protocols/rtcm.hpp"

namespace vox::sim {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double WGS84_A = 6378137.0;
// First eccentricity squared of the WGS 84 ellipsoid; with WGS84_A it gives the prime vertical
// radius in lla_to_ecef.
constexpr double WGS84_E2 = 0.00669437999014;
constexpr double LIGHT_M_PER_MS = 299792.458;  // metres light travels in 1 ms
constexpr std::int64_t GPS_EPOCH_UNIX_MS = 315964800000LL;  // 1980-01-06 00:00:00 UTC
constexpr std::int64_t GPS_LEAP_MS = 18000;                 // GPS - UTC since 2017
constexpr std::int64_t WEEK_MS = 604800000LL;
constexpr std::int64_t DAY_MS = 86400000LL;

// The constellations the receiver tracks: GSV talker, NMEA 4.10 signal id of the GSV group,
// MSM7 message number, orbit height for the rough ranges, and the satellites in view.
struct ConstellationDef {
    const char* talker;
    char signal_id;
    // RTCM message number of this constellation's MSM7; msm7() also compares it with 1087 and 1127
    // to pick the GLONASS and BeiDou epoch time formats.
    int msm7;
    // Orbit height above a 6371 km sphere, used only for the rough ranges in msm7.
    double orbit_km;
    int nmea_offset;  // NMEA satellite number - RTCM satellite id (GLONASS slots are 65..96)
    std::array<int, 11> prns;  // 0 ends the list
    // Added, in dB-Hz, to every tracked satellite's SNR in sats() before the clamp to 20..52.
    int snr_bias;
};

// The index into this table is the c of sats() and msm7(): it enters the elevation, azimuth and
// SNR hashes and sets the GSV order, and the last entry is the only MSM7 sent without the
// multiple-message bit.
constexpr std::array<ConstellationDef, 4> CONSTELLATIONS{{
    {"GP", '1', 1077, 20200.0, 0, {2, 5, 10, 12, 13, 15, 18, 20, 23, 25, 29}, 0},
    {"GL", '1', 1087, 19100.0, 64, {66, 67, 73, 74, 75, 81, 82, 83, 0, 0, 0}, -3},
    {"GA", '7', 1097, 23222.0, 0, {2, 3, 7, 8, 13, 15, 26, 30, 0, 0, 0}, 1},
    {"GB", '1', 1127, 21528.0, 0, {6, 9, 14, 16, 21, 22, 26, 27, 33, 39, 0}, -1},
}};

// MSB-first bit packing, the layout of RTCM 3 messages.
class BitWriter {
public:
    // Writes the low `bits` bits of value, highest first, starting a fresh zero byte at each byte
    // boundary; for example put(5, 3) on an empty writer gives the byte 0xA0. A partly filled last
    // byte stays zero-padded.
    void put(std::uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (n_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1U) bytes_.back() |= static_cast<std::uint8_t>(0x80U >> (n_ % 8));
            ++n_;
        }
    }
    // Masks the two's complement form to the field width, so put_signed(-1, 4) writes 1111; 64
    // bits needs its own mask because shifting 1 by 64 is undefined.
    void put_signed(std::int64_t value, int bits) {
        put(static_cast<std::uint64_t>(value) & ((bits == 64) ? ~0ULL : ((1ULL << bits) - 1)), bits);
    }
    [[nodiscard]] const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    // Number of bits written so far; n_ % 8 is the position inside the last byte.
    std::size_t n_ = 0;
};

// Little-endian store into a buffer the caller has already sized to at least off + width bytes;
// negative values cast to uint64 keep their two's complement low bytes.
void put_le(Bytes& p, std::size_t off, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) p[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::int64_t unix_ms(Simulator::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Milliseconds since the GPS epoch, shifted by the leap seconds, reduced into 0..WEEK_MS-1; the
// second modulo keeps times before the epoch non-negative.
std::int64_t gps_tow_ms(Simulator::Clock::time_point t) {
    const std::int64_t ms = unix_ms(t) - GPS_EPOCH_UNIX_MS + GPS_LEAP_MS;
    return ((ms % WEEK_MS) + WEEK_MS) % WEEK_MS;
}

std::tm utc_tm(Simulator::Clock::time_point t) {
    // Whole seconds only: callers take the fraction from unix_ms themselves. gmtime_r is the POSIX
    // reentrant form.
    const std::time_t secs = static_cast<std::time_t>(unix_ms(t) / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

// "4722.61400" / "00832.50200": degrees and decimal minutes, as NMEA writes positions.
std::string nmea_angle(double deg, int deg_digits) {
    // The sign is dropped here; the callers add N/S or E/W themselves.
    const double a = std::fabs(deg);
    int d = static_cast<int>(a);
    double minutes = (a - d) * 60.0;
    // Without the carry, 47.99999999 degrees would give 59.9999994 minutes, which prints as
    // "4760.00000"; here it becomes 48 degrees and "4800.00000".
    if (std::lround(minutes * 1e5) >= 6000000) {  // rounds up to 60.00000
        ++d;
        minutes = 0.0;
    }
    // Degrees zero-padded to deg_digits, minutes to 8 characters with 5 decimals: 47.3769 gives 47
    // and 22.614 minutes, "4722.61400".
    return fmt::format("{:0{}d}{:08.5f}", d, deg_digits, minutes);
}

// A byte the console's RTCM splitter or UBX splitter would take for the start of a frame,
// after the packet's own sync pair.
bool has_false_sync(const Bytes& pkt) {
    // Starts at index 2 to skip the packet's own B5 62. A D3 counts wherever it sits, checksum
    // bytes included.
    for (std::size_t i = 2; i < pkt.size(); ++i) {
        if (pkt[i] == 0xD3) return true;
        if (pkt[i] == 0xB5 && i + 1 < pkt.size() && pkt[i + 1] == 0x62) return true;
    }
    return false;
}

bool parse_double(const std::string& s, double& out) {
    try {
        std::size_t used = 0;
        out = std::stod(s, &used);
        // stod accepts a prefix such as "5x", so the whole string must be used; it also rejects
        // "inf" and "nan", which stod would read.
        return used == s.size() && std::isfinite(out);
    } catch (const std::exception&) {
        return false;
    }
}

bool parse_uint(const std::string& s, unsigned long long max, unsigned long long& out) {
    if (s.empty()) return false;
    const auto* end = s.data() + s.size();
    // from_chars with an unsigned type rejects a leading sign; trailing characters and values
    // above max fail too.
    const auto [p, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc{} && p == end && out <= max;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command line

std::string help_text() {
    // The value ranges stated here are the ones parse_args checks.
    return R"(Usage: voxtrell-sim [options]

Plays a u-blox ZED-F9P receiver on a pseudo-terminal, for trying the console without hardware.
Prints the device to open (for example /dev/pts/7) as the first line of its output and lists
itself among the console's serial ports ("Voxtrell receiver simulator").

Receiver:
  --mode rover|survey|done   rover (default); base with survey-in running; base with survey-in done
  --rtk none|float|fixed     rover carrier solution (default none: 3D single fix)
  --rate HZ                  navigation epochs per second, 0.1 to 50 (default 1)
  --lat DEG --lon DEG        position (default 47.3769, 8.5417)
  --alt M                    height above mean sea level (default 408)
  --station ID               RTCM reference station id, 0 to 4095 (default 1)
Faults:
  --garbage-every N          random binary garbage after every Nth NMEA sentence
  --bad-crc-every N          corrupt the CRC of every Nth RTCM frame
  --false-sync-every N       a stray D3 or B5 62 after every Nth sentence or frame
  --hangup-after SECONDS     close the line after that time and exit
Other:
  --link PATH                also make PATH a symbolic link to the device
  --no-register              do not list the device among the console's serial ports
  --seed N                   seed of the random variations (default 1)
  -h, --help                 this text

Streams GGA, RMC and GSV (GPS, GLONASS, Galileo, BeiDou) each epoch; a base also streams RTCM 3
1005, 1077, 1087, 1097, 1127 and 1230. Answers the UBX polls of NAV-PVT, CFG-TMODE3 and NAV-SVIN,
and acknowledges every other CFG message with ACK-ACK; a CFG-TMODE3 that starts a survey-in makes
it a base whose survey ends by itself, one that disables the mode makes it a rover again.
Ends on Ctrl+C or SIGTERM, removing its port entry and link.
)";
}

std::string description(const Options& o) {
    std::string what;
    switch (o.mode) {
        case Mode::Rover:
            // --rtk changes the text only for a rover; both base modes ignore it, as the rest of
            // the simulator does.
            what = o.rtk == Rtk::Fixed ? "rover RTK fixed" : o.rtk == Rtk::Float ? "rover RTK float" : "rover";
            break;
        case Mode::Survey: what = "base survey-in"; break;
        case Mode::Done: what = "base survey-in done"; break;
    }
    return "Voxtrell receiver simulator (u-blox, " + what + ")";
}

ParsedArgs parse_args(const std::vector<std::string>& args) {
    ParsedArgs r;
    Options& o = r.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        // Only arguments starting with "--" are split at '=', so "--lat=47" works but "-h=1" is an
        // unknown option.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Help does not stop parsing: later options are still checked and can still set an error.
        if (name == "-h" || name == "--help") {
            r.help = true;
            continue;
        }
        if (name == "--no-register") {
            o.register_port = false;
            continue;
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, so "--lat --lon 8" uses "--lon"
            // as the latitude and fails there.
            value = args[++i];
        } else {
            r.error = "option " + name + " needs a value";
            return r;
        }
        // Only records the message; the single check after the branch below returns on the first
        // error, leaving earlier options already applied.
        const auto bad = [&](const std::string& what) {
            r.error = fmt::format("invalid value \"{}\" for {}: {}", value, name, what);
        };
        double d = 0;
        unsigned long long u = 0;
        if (name == "--mode") {
            if (value == "rover") o.mode = Mode::Rover;
            else if (value == "survey") o.mode = Mode::Survey;
            else if (value == "done") o.mode = Mode::Done;
            else bad("expected rover, survey or done");
        } else if (name == "--rtk") {
            if (value == "none") o.rtk = Rtk::None;
            else if (value == "float") o.rtk = Rtk::Float;
            else if (value == "fixed") o.rtk = Rtk::Fixed;
            else bad("expected none, float or fixed");
        } else if (name == "--rate") {
            if (parse_double(value, d) && d >= 0.1 && d <= 50) o.rate_hz = d;
            else bad("expected 0.1 to 50");
        } else if (name == "--lat") {
            if (parse_double(value, d) && d >= -89.9 && d <= 89.9) o.lat = d;
            else bad("expected -89.9 to 89.9");
        } else if (name == "--lon") {
            if (parse_double(value, d) && d >= -180 && d <= 180) o.lon = d;
            else bad("expected -180 to 180");
        } else if (name == "--alt") {
            if (parse_double(value, d) && d >= -1000 && d <= 20000) o.alt = d;
            else bad("expected -1000 to 20000");
        } else if (name == "--station") {
            if (parse_uint(value, 4095, u)) o.station = static_cast<int>(u);
            else bad("expected 0 to 4095");
        } else if (name == "--garbage-every" || name == "--bad-crc-every" || name == "--false-sync-every") {
            // Zero is accepted and turns the fault off: append_item and epoch test each count for
            // zero before dividing.
            if (!parse_uint(value, 1000000, u)) {
                bad("expected a whole number");
            } else {
                // Chooses which Options field the shared parse writes to, so the three options
                // share one range and message.
                auto& field = name == "--garbage-every" ? o.garbage_every
                              : name == "--bad-crc-every" ? o.bad_crc_every
                                                          : o.false_sync_every;
                field = static_cast<unsigned>(u);
            }
        } else if (name == "--hangup-after") {
            if (parse_double(value, d) && d > 0) o.hangup_after = d;
            else bad("expected a positive number of seconds");
        } else if (name == "--link") {
            if (value.empty()) bad("expected a path");
            else o.link = value;
        } else if (name == "--seed") {
            if (parse_uint(value, 0xFFFFFFFFULL, u)) o.seed = static_cast<std::uint32_t>(u);
            else bad("expected a whole number");
        } else {
            r.error = "unknown option " + name;
        }
        if (!r.error.empty()) return r;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Geometry and framing

Ecef lla_to_ecef(double lat_deg, double lon_deg, double h) {
    // Standard geodetic to ECEF conversion on the WGS 84 ellipsoid; h is height above the
    // ellipsoid, so callers add GEOID_SEP to a height above sea level.
    const double lat = lat_deg * PI / 180.0;
    const double lon = lon_deg * PI / 180.0;
    // Prime vertical radius of curvature; at the equator it equals WGS84_A, so (0, 0, 0) gives
    // (6378137, 0, 0).
    const double n = WGS84_A / std::sqrt(1.0 - WGS84_E2 * std::sin(lat) * std::sin(lat));
    return {(n + h) * std::cos(lat) * std::cos(lon), (n + h) * std::cos(lat) * std::sin(lon),
            (n * (1.0 - WGS84_E2) + h) * std::sin(lat)};
}

Bytes rtcm_frame(ByteSpan payload) {
    // The length field has 10 bits, so 1023 is the largest payload a frame can carry.
    if (payload.size() > 1023) throw std::invalid_argument("RTCM payload longer than 1023 bytes");
    Bytes f;
    f.reserve(payload.size() + 6);
    f.push_back(0xD3);
    // Size is at most 1023 here, so the high byte is 0..3 and the six reserved bits above the
    // length stay zero; a 19-byte payload gives the header D3 00 13.
    f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    f.insert(f.end(), payload.begin(), payload.end());
    // The CRC covers the three header bytes and the payload and is appended high byte first,
    // making the frame six bytes longer than its payload.
    const std::uint32_t crc = crc24q(f);
    f.push_back(static_cast<std::uint8_t>(crc >> 16));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    f.push_back(static_cast<std::uint8_t>(crc));
    return f;
}

// ---------------------------------------------------------------------------------------------
// Simulator

Simulator::Simulator(Options options, Clock::time_point start)
    : opt_(std::move(options)), start_(start), rng_(opt_.seed) {
    // With --mode survey the survey therefore counts from construction; apply_tmode3 restarts it
    // at the command's time.
    survey_.start = start;
}

double Simulator::survey_seconds(Clock::time_point now) const {
    return std::max(0.0, std::chrono::duration<double>(now - survey_.start).count());
}

double Simulator::survey_acc(double t) const {
    // acc_limit is held in 0.1 mm, so the factor gives metres: 20000 becomes 2.0 m.
    const double limit = survey_.acc_limit * 1e-4;
    // --mode survey: shrinks like the square root of time and stays just above the limit.
    if (!survey_.can_finish) return limit + 0.05 + 25.0 / std::sqrt(1.0 + t);
    // Configured survey: reaches the limit within a few minutes.
    return 0.8 * limit + 20.0 * std::exp(-t / 30.0);
}

double Simulator::survey_end() const {
    if (!survey_.can_finish) return std::numeric_limits<double>::infinity();
    const double limit = survey_.acc_limit * 1e-4;
    // 0.8 limit + 20 exp(-t/30) <= limit  <=>  t >= 30 ln(100 / limit)
    const double acc_reached = limit >= 100.0 ? 0.0 : 30.0 * std::log(100.0 / limit);
    // The survey ends at whichever comes later, the minimum duration or the accuracy, rounded up
    // to whole seconds: min_dur 60 with a 2 m limit gives 118 s.
    return std::ceil(std::max<double>(survey_.min_dur, acc_reached));
}

Mode Simulator::mode_at(Clock::time_point now) const {
    // opt_.mode itself stays Survey after the end; only what is reported changes, which
    // nav_svin_payload relies on to tell an ended configured survey from --mode done.
    if (opt_.mode == Mode::Survey && survey_seconds(now) >= survey_end()) return Mode::Done;
    return opt_.mode;
}

double Simulator::seconds_since_start(Clock::time_point now) const {
    return std::max(0.0, std::chrono::duration<double>(now - start_).count());
}

Simulator::Position Simulator::position(Clock::time_point now) const {
    // A slow, smooth wander whose size matches the solution: metres for a single fix,
    // centimetres for RTK fixed, none for a base whose position is fixed.
    const Mode mode = mode_at(now);
    // A base still surveying wanders like a single-fix rover.
    double amp = 0.6;
    if (mode == Mode::Done) amp = 0.0;
    else if (mode == Mode::Rover && opt_.rtk == Rtk::Fixed) amp = 0.008;
    else if (mode == Mode::Rover && opt_.rtk == Rtk::Float) amp = 0.15;
    const double t = seconds_since_start(now);
    const double dn = amp * std::sin(2 * PI * t / 317.0);
    // Subtracting amp makes every offset zero at t = 0, so output starts exactly at
    // --lat/--lon/--alt; the east offset then stays between -2 amp and 0.
    const double de = amp * std::cos(2 * PI * t / 251.0) - amp;
    const double du = 1.5 * amp * std::sin(2 * PI * t / 419.0);
    const double m_per_deg_lat = 111320.0;
    // Uses the configured latitude, not the wandered one; the --lat limit of 89.9 degrees keeps
    // this divisor above zero.
    const double m_per_deg_lon = 111320.0 * std::cos(opt_.lat * PI / 180.0);
    return {opt_.lat + dn / m_per_deg_lat, opt_.lon + de / m_per_deg_lon, opt_.alt + du};
}

std::vector<Simulator::Sat> Simulator::sats(int c, Clock::time_point now) const {
    const auto& def = CONSTELLATIONS[static_cast<std::size_t>(c)];
    const double t = seconds_since_start(now);
    const auto second = static_cast<std::uint64_t>(t);
    std::vector<Sat> out;
    for (int prn : def.prns) {
        if (prn == 0) break;
        // A fixed hashed base of 8..81 degrees per satellite plus a slow 4-degree swing. GPS PRN 2
        // at t = 0: (74 % 74) = 0, so 8 + 4 sin 2, about 11.6 degrees.
        const double elev =
            std::clamp(8.0 + ((prn * 37 + c * 23) % 74) + 4.0 * std::sin(t / 900.0 + prn), 1.0, 89.0);
        // Hashed start azimuth drifting 0.008 degrees per second; the added 360 and fmod keep it
        // in 0..360.
        const double az = std::fmod(((prn * 53 + c * 71) % 360) + t * 0.008 + 360.0, 360.0);
        int snr = 0;  // below 10 degrees: in view, not tracked
        // Satellites below 10 degrees keep SNR 0, which everywhere else means untracked: blank in
        // GSV, left out of the used count and of MSM7.
        if (elev >= 10.0) {
            // +-1 dB-Hz of noise that changes once a second, the same for every message of that second.
            const auto h = (second * 2654435761ULL + static_cast<std::uint64_t>(prn * 97 + c * 13)) >> 7;
            const int jitter = static_cast<int>(h % 3) - 1;
            // For GPS PRN 2 at 11.6 degrees: 28 + 2 + 0 + jitter, so 29..31 dB-Hz.
            snr = std::clamp(28 + static_cast<int>(elev / 4.0) + def.snr_bias + jitter, 20, 52);
        }
        out.push_back({prn, elev, az, snr});
    }
    return out;
}

// Gives the same count as the loop in nmea_bodies, since sats() depends only on the time.
int Simulator::sats_used(Clock::time_point now) const {
    int used = 0;
    for (int c = 0; c < static_cast<int>(CONSTELLATIONS.size()); ++c)
        for (const Sat& s : sats(c, now)) used += s.snr > 0 ? 1 : 0;
    return used;
}

// Returns sentence bodies without the leading '$'; epoch hands each one to nmea_command.
std::vector<std::string> Simulator::nmea_bodies(Clock::time_point now) {
    const Position p = position(now);
    const std::tm tm = utc_tm(now);
    // Hundredths of a second: at 12:34:56.789 the time field is "123456.78".
    const int centis = static_cast<int>((unix_ms(now) % 1000) / 10);
    const std::string hms = fmt::format("{:02d}{:02d}{:02d}.{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec, centis);
    const std::string lat = nmea_angle(p.lat, 2) + (p.lat < 0 ? ",S" : ",N");
    const std::string lon = nmea_angle(p.lon, 3) + (p.lon < 0 ? ",W" : ",E");

    std::vector<std::vector<Sat>> all;
    int used = 0;
    for (int c = 0; c < static_cast<int>(CONSTELLATIONS.size()); ++c) {
        all.push_back(sats(c, now));
        for (const Sat& s : all.back()) used += s.snr > 0 ? 1 : 0;
    }

    // GGA quality 1 is a single fix, 4 RTK fixed, 5 RTK float; the correction age and station id
    // fields are filled only for RTK.
    int quality = 1;
    char rmc_mode = 'A';
    std::string age, ref;
    const Mode mode = mode_at(now);
    if (mode == Mode::Rover && opt_.rtk != Rtk::None) {
        quality = opt_.rtk == Rtk::Fixed ? 4 : 5;
        rmc_mode = opt_.rtk == Rtk::Fixed ? 'R' : 'F';
        age = "1.0";
        ref = "0000";
    }
    std::vector<std::string> out;
    // HDOP is constant; the satellite count is capped at 99 to fit two digits.
    out.push_back(fmt::format("GNGGA,{},{},{},{},{:02d},0.62,{:.3f},M,{:.3f},M,{},{}", hms, lat, lon, quality,
                              std::min(used, 99), p.alt, GEOID_SEP, age, ref));
    const double knots = mode == Mode::Rover ? 0.011 : 0.004;
    out.push_back(fmt::format("GNRMC,{},A,{},{},{:.3f},,{:02d}{:02d}{:02d},,,{},V", hms, lat, lon, knots, tm.tm_mday,
                              tm.tm_mon + 1, tm.tm_year % 100, rmc_mode));
    // GSV, NMEA 4.10: four satellites per sentence, the signal id as the last field.
    for (std::size_t c = 0; c < all.size(); ++c) {
        const auto& def = CONSTELLATIONS[c];
        const auto& list = all[c];
        // Sentences needed at four satellites each: 11 GPS satellites give 3 sentences of 4, 4 and
        // 3; 8 GLONASS give 2.
        const std::size_t total = (list.size() + 3) / 4;
        for (std::size_t k = 0; k < total; ++k) {
            // The count field is every satellite in view, tracked or not.
            std::string s = fmt::format("{}GSV,{},{},{:02d}", def.talker, total, k + 1, list.size());
            for (std::size_t j = k * 4; j < std::min(list.size(), k * 4 + 4); ++j) {
                const Sat& sat = list[j];
                s += fmt::format(",{:02d},{:02d},{:03d},", sat.prn, static_cast<int>(std::lround(sat.elev)),
                                 static_cast<int>(sat.az) % 360);
                if (sat.snr > 0) s += fmt::format("{:02d}", sat.snr);
            }
            s += ',';
            s += def.signal_id;
            out.push_back(std::move(s));
        }
    }
    return out;
}

Bytes Simulator::nav_pvt_payload(Clock::time_point now) const {
    const Position p = position(now);
    const std::tm tm = utc_tm(now);
    // Every NAV-PVT field not written below, velocities and heading among them, stays zero.
    Bytes pl(92, 0);
    // iTOW is GPS time of week, not UTC; the date and time fields below are UTC.
    put_le(pl, 0, static_cast<std::uint64_t>(gps_tow_ms(now)), 4);  // iTOW, ms
    put_le(pl, 4, static_cast<std::uint64_t>(tm.tm_year + 1900), 2);
    pl[6] = static_cast<std::uint8_t>(tm.tm_mon + 1);
    pl[7] = static_cast<std::uint8_t>(tm.tm_mday);
    pl[8] = static_cast<std::uint8_t>(tm.tm_hour);
    pl[9] = static_cast<std::uint8_t>(tm.tm_min);
    pl[10] = static_cast<std::uint8_t>(tm.tm_sec);
    pl[11] = 0x07;                                          // validDate | validTime | fullyResolved
    put_le(pl, 12, 20, 4);                                  // tAcc, ns
    put_le(pl, 16, static_cast<std::uint64_t>((unix_ms(now) % 1000) * 1000000), 4);  // nano, ns

    // Fix type and flags: bit 0 gnssFixOK, bit 1 diffSoln, bits 6-7 carrier solution.
    const Mode mode = mode_at(now);
    std::uint8_t fix_type = 3, flags = 0x01;
    double hacc = 1.2, vacc = 1.9;
    if (mode == Mode::Rover && opt_.rtk == Rtk::Fixed) {
        // 0x83 for fixed and 0x43 for float: gnssFixOK, diffSoln and the carrier solution in bits
        // 6-7.
        flags = 0x01 | 0x02 | (2 << 6);
        hacc = 0.014;
        vacc = 0.021;
    } else if (mode == Mode::Rover && opt_.rtk == Rtk::Float) {
        flags = 0x01 | 0x02 | (1 << 6);
        hacc = 0.31;
        vacc = 0.46;
    } else if (mode == Mode::Done) {
        fix_type = 5;  // a base on its fixed position keeps time only
        hacc = 1.9;
        vacc = 2.8;
    }
    pl[20] = fix_type;
    pl[21] = flags;
    pl[22] = 0xE0;  // confirmedAvai | confirmedDate | confirmedTime
    pl[23] = static_cast<std::uint8_t>(sats_used(now));
    // Stored in 1e-7 degrees: 47.3769 becomes 473769000. Negative longitudes keep their two's
    // complement in the four bytes.
    put_le(pl, 24, static_cast<std::uint64_t>(std::llround(p.lon * 1e7)), 4);   // 1e-7 deg
    put_le(pl, 28, static_cast<std::uint64_t>(std::llround(p.lat * 1e7)), 4);   // 1e-7 deg
    // Height above the ellipsoid is the sea-level height plus GEOID_SEP, matching the geoid
    // separation in GGA.
    put_le(pl, 32, static_cast<std::uint64_t>(std::llround((p.alt + GEOID_SEP) * 1000)), 4);  // height, mm
    put_le(pl, 36, static_cast<std::uint64_t>(std::llround(p.alt * 1000)), 4);  // hMSL, mm
    put_le(pl, 40, static_cast<std::uint64_t>(std::llround(hacc * 1000)), 4);   // hAcc, mm
    put_le(pl, 44, static_cast<std::uint64_t>(std::llround(vacc * 1000)), 4);   // vAcc, mm
    put_le(pl, 60, mode == Mode::Rover ? 6 : 2, 4);                            // gSpeed, mm/s
    put_le(pl, 68, 80, 4);                                                      // sAcc, mm/s
    put_le(pl, 72, 18000000, 4);                                                // headAcc, 1e-5 deg
    put_le(pl, 76, 121, 2);                                                     // pDOP, 0.01
    return pl;
}

Bytes Simulator::cfg_tmode3_payload() const {
    Bytes pl(40, 0);
    // Follows opt_.mode, not mode_at, so a base whose survey has ended still reports survey-in
    // mode with its parameters.
    if (opt_.mode == Mode::Rover) return pl;  // version 0, mode 0: disabled
    put_le(pl, 2, 0x0001, 2);                  // flags: mode 1, survey-in (also once it is done)
    put_le(pl, 24, survey_.min_dur, 4);        // svinMinDur, s
    put_le(pl, 28, survey_.acc_limit, 4);      // svinAccLimit, 0.1 mm
    return pl;
}

Bytes Simulator::nav_svin_payload(Clock::time_point now) const {
    Bytes pl(40, 0);
    put_le(pl, 4, static_cast<std::uint64_t>(gps_tow_ms(now)), 4);  // iTOW, ms
    // Only iTOW is set for a rover, so valid and active both read 0.
    if (opt_.mode == Mode::Rover) return pl;                        // never started

    const Mode mode = mode_at(now);
    std::uint32_t dur = 0, obs = 0;
    double acc = 0;
    // The mean starts from the configured position, not the wandering one of position().
    Ecef mean = lla_to_ecef(opt_.lat, opt_.lon, opt_.alt + GEOID_SEP);
    if (mode == Mode::Survey) {
        const double t = survey_seconds(now);
        dur = static_cast<std::uint32_t>(t);
        obs = static_cast<std::uint32_t>(t * opt_.rate_hz);
        acc = survey_acc(t);
        // A small drift of the mean, 5% of the current accuracy, that shrinks as the accuracy
        // improves.
        const double wobble = acc * 0.05 * std::sin(t / 7.0);
        mean = {mean.x + wobble, mean.y - wobble, mean.z + wobble};
    } else if (opt_.mode == Mode::Survey) {  // a configured survey that has ended
        const double t = survey_end();
        dur = static_cast<std::uint32_t>(t);
        obs = static_cast<std::uint32_t>(t * opt_.rate_hz);
        acc = survey_acc(t);
    } else {  // --mode done
        dur = 300;
        obs = static_cast<std::uint32_t>(300 * opt_.rate_hz);
        acc = 1.9342;
    }
    put_le(pl, 8, dur, 4);
    const std::array<double, 3> xyz{mean.x, mean.y, mean.z};
    for (int i = 0; i < 3; ++i) {
        // Splits each coordinate into cm and a remainder in 0.1 mm: -1.23456 m gives -12346, which
        // is -123 cm and -46; the remainder stays in -99..99 and fits the signed byte.
        const std::int64_t tenth_mm = std::llround(xyz[static_cast<std::size_t>(i)] * 10000.0);
        const std::int64_t cm = tenth_mm / 100;  // truncates toward zero: HP part keeps the sign
        put_le(pl, 12 + 4 * static_cast<std::size_t>(i), static_cast<std::uint64_t>(cm), 4);  // cm
        pl[24 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::int8_t>(tenth_mm - cm * 100));
    }
    put_le(pl, 28, static_cast<std::uint64_t>(std::llround(acc * 10000.0)), 4);  // meanAcc, 0.1 mm
    put_le(pl, 32, obs, 4);
    // valid only once the survey has ended, active only while it runs, so the two are never both
    // set.
    pl[36] = mode == Mode::Done ? 1 : 0;    // valid
    pl[37] = mode == Mode::Survey ? 1 : 0;  // active
    return pl;
}

Bytes Simulator::msm7(int c, Clock::time_point now, bool more_follow) {
    const auto& def = CONSTELLATIONS[static_cast<std::size_t>(c)];
    std::vector<Sat> tracked;
    for (const Sat& s : sats(c, now))
        if (s.snr > 0) tracked.push_back(s);
    // The masks list satellites in increasing id order and the per-satellite data below follows
    // the same order, so both must come from this sorted list.
    std::sort(tracked.begin(), tracked.end(), [](const Sat& a, const Sat& b) { return a.prn < b.prn; });

    std::int64_t epoch_ms = gps_tow_ms(now);
    if (def.msm7 == 1087) {  // GLONASS: day of week (3 bits) and time of day in Moscow time (27 bits)
        const std::int64_t msk = unix_ms(now) + 3 * 3600000LL;
        const std::int64_t day = msk / DAY_MS;
        // Example of the layout: day of week in the top 3 bits above 27 bits of milliseconds of
        // Moscow day.
        epoch_ms = (((day + 4) % 7) << 27) | (msk % DAY_MS);  // 1970-01-01 was a Thursday
    } else if (def.msm7 == 1127) {  // BeiDou time runs 14 s behind GPS time
        // Wrapped into the week again so times in the first 14 s of a GPS week do not go negative.
        epoch_ms = ((epoch_ms - 14000) % WEEK_MS + WEEK_MS) % WEEK_MS;
    }
    constexpr int SIGNALS[2] = {2, 15};  // signal mask positions: an L1 and an L2/E5b/B2 signal
    const int nsig = 2;

    BitWriter w;
    w.put(static_cast<std::uint64_t>(def.msm7), 12);
    w.put(static_cast<std::uint64_t>(opt_.station), 12);
    w.put(static_cast<std::uint64_t>(epoch_ms), 30);
    w.put(more_follow ? 1 : 0, 1);  // multiple message bit
    w.put(0, 3);                    // IODS
    w.put(0, 7);                    // reserved
    w.put(0, 2);                    // clock steering
    w.put(0, 2);                    // external clock
    w.put(0, 1);                    // divergence-free smoothing
    w.put(0, 3);                    // smoothing interval
    std::uint64_t sat_mask = 0;
    // RTCM satellite id 1 is the most significant of the 64 bits; GLONASS slot 66 becomes id 2 and
    // bit 62.
    for (const Sat& s : tracked) sat_mask |= 1ULL << (64 - (s.prn - def.nmea_offset));
    w.put(sat_mask, 64);
    std::uint32_t sig_mask = 0;
    // Signal id s sets bit 32 - s, so signals 2 and 15 are the 2nd and 15th bits from the top.
    for (int sig : SIGNALS) sig_mask |= 1U << (32 - sig);
    w.put(sig_mask, 32);
    // One bit per satellite and signal, all set, so the cell data below has exactly tracked.size()
    // * nsig entries of each kind.
    for (std::size_t i = 0; i < tracked.size() * nsig; ++i) w.put(1, 1);  // every cell present

    std::vector<double> range_ms;
    for (const Sat& s : tracked) {
        const double e = s.elev * PI / 180.0;
        const double r = 6371.0;
        // Slant range from a point on a 6371 km sphere to a satellite at orbit height, by the law
        // of cosines: at 90 degrees it is the orbit height, 20200 km for GPS, about 67.38 ms.
        const double km = std::sqrt(r * r * std::sin(e) * std::sin(e) + 2 * r * def.orbit_km +
                                    def.orbit_km * def.orbit_km) - r * std::sin(e);
        range_ms.push_back(km * 1000.0 / LIGHT_M_PER_MS);
    }
    std::uniform_int_distribution<int> fine(-4000, 4000);
    std::uniform_int_distribution<int> rate(-700, 700);
    // Each satellite field is written for every satellite before the next field starts. The 67.38
    // ms example gives 67 here and 389 in the 1/1024 ms field below.
    for (double r : range_ms) w.put(static_cast<std::uint64_t>(r), 8);  // whole milliseconds
    for (const Sat& s : tracked) w.put(def.msm7 == 1087 ? static_cast<std::uint64_t>((s.prn % 14) + 0) : 0, 4);
    for (double r : range_ms) w.put(static_cast<std::uint64_t>((r - std::floor(r)) * 1024.0), 10);  // 1/1024 ms
    // All draws below come from rng_ in a fixed order, so a seed reproduces the stream, and a
    // second call for the same time gives different bytes, which rtcm_frames relies on.
    for (std::size_t i = 0; i < tracked.size(); ++i) w.put_signed(rate(rng_), 14);  // m/s
    const std::size_t cells = tracked.size() * nsig;
    for (std::size_t i = 0; i < cells; ++i) w.put_signed(fine(rng_) * 16, 20);   // fine pseudorange
    for (std::size_t i = 0; i < cells; ++i) w.put_signed(fine(rng_) * 256, 24);  // fine phase range
    for (std::size_t i = 0; i < cells; ++i) w.put(580, 10);                      // lock time indicator
    for (std::size_t i = 0; i < cells; ++i) w.put(0, 1);                         // half-cycle ambiguity
    for (std::size_t i = 0; i < cells; ++i) {
        // i / nsig is the satellite of cell i; the second signal is 3 dB-Hz weaker, so SNR 40
        // gives 640 and 592.
        const int snr = tracked[i / nsig].snr - static_cast<int>(i % nsig) * 3;
        w.put(static_cast<std::uint64_t>(snr * 16), 10);  // CNR, 1/16 dB-Hz
    }
    for (std::size_t i = 0; i < cells; ++i) w.put_signed(fine(rng_), 15);  // fine phase range rate
    return rtcm_frame(w.bytes());
}

// Returns six frames in a fixed order: 1005, one MSM7 per constellation in table order, then 1230.
std::vector<Bytes> Simulator::rtcm_frames(Clock::time_point now) {
    std::vector<Bytes> out;
    const Ecef arp = lla_to_ecef(opt_.lat, opt_.lon, opt_.alt + GEOID_SEP);
    BitWriter w;
    w.put(1005, 12);
    w.put(static_cast<std::uint64_t>(opt_.station), 12);
    w.put(0, 6);  // ITRF realisation year
    w.put(1, 1);  // GPS
    w.put(1, 1);  // GLONASS
    w.put(1, 1);  // Galileo
    w.put(0, 1);  // reference-station indicator
    // ECEF in 0.1 mm as 38-bit two's complement; the antenna position is the configured one, not
    // the wander of position().
    w.put_signed(std::llround(arp.x * 10000.0), 38);  // 0.1 mm
    w.put(0, 1);  // single receiver oscillator
    w.put(0, 1);  // reserved
    w.put_signed(std::llround(arp.y * 10000.0), 38);
    w.put(0, 2);  // quarter cycle indicator
    w.put_signed(std::llround(arp.z * 10000.0), 38);
    out.push_back(rtcm_frame(w.bytes()));

    // A B5 62 inside a frame would make the console's UBX splitter swallow up to 64 KiB of the
    // stream (poll answers included); real receivers risk that, the clean simulated stream does
    // not: the random observation parts are drawn again.
    const auto has_ubx_sync = [](const Bytes& f) {
        for (std::size_t i = 0; i + 1 < f.size(); ++i)
            if (f[i] == 0xB5 && f[i + 1] == 0x62) return true;
        return false;
    };
    for (int c = 0; c < static_cast<int>(CONSTELLATIONS.size()); ++c) {
        Bytes f;
        // After 16 draws that all contain B5 62 the last one is kept.
        for (int tries = 0; tries < 16; ++tries) {
            // The multiple-message bit is set for every MSM7 but the last, which ends the epoch's
            // observations.
            f = msm7(c, now, c + 1 < static_cast<int>(CONSTELLATIONS.size()));
            if (!has_ubx_sync(f)) break;
        }
        out.push_back(std::move(f));
    }

    BitWriter b;  // 1230: GLONASS code-phase biases for L1 C/A, L1 P, L2 C/A, L2 P
    b.put(1230, 12);
    b.put(static_cast<std::uint64_t>(opt_.station), 12);
    b.put(0, 1);    // bias indicator
    b.put(0, 3);    // reserved
    b.put(0xF, 4);  // FDMA signal mask
    // Units of 0.02 m: -1432 is -28.64 m and 2188 is 43.76 m.
    for (int bias : {-1432, -1432, 2188, 2188}) b.put_signed(bias, 16);  // 0.02 m
    out.push_back(rtcm_frame(b.bytes()));
    return out;
}

void Simulator::append_item(Bytes& out, ByteSpan item, bool is_sentence) {
    out.insert(out.end(), item.begin(), item.end());
    ++items_;
    // sentences_ advances only while garbage is enabled, because && skips the increment when
    // garbage_every is zero.
    if (is_sentence && opt_.garbage_every != 0 && ++sentences_ % opt_.garbage_every == 0) {
        // Line noise without 0xD3, 0xB5 or '$', so that it exercises the resynchronisation of
        // the line assembler alone; false sync bytes have their own switch.
        std::uniform_int_distribution<int> len(1, 32), byte(0, 255);
        for (int n = len(rng_); n > 0; --n) {
            auto v = static_cast<std::uint8_t>(byte(rng_));
            // Replaced values become 0x00, so the noise has 1..32 bytes and never holds those
            // three values.
            if (v == 0xD3 || v == 0xB5 || v == '$') v = 0x00;
            out.push_back(v);
        }
    }
    // Counts every item, sentences and frames together: with 5, a false sync follows the 5th,
    // 10th, 15th item, and the count carries across epochs.
    if (opt_.false_sync_every != 0 && items_ % opt_.false_sync_every == 0) {
        // Alternates between the RTCM preamble and the UBX sync pair.
        if (false_syncs_++ % 2 == 0) {
            out.push_back(0xD3);
        } else {
            out.push_back(0xB5);
            out.push_back(0x62);
        }
    }
}

Bytes Simulator::epoch(Clock::time_point now) {
    ++epochs_;
    Bytes out;
    // NMEA always comes first in an epoch; RTCM follows only while is_base() holds.
    for (const std::string& body : nmea_bodies(now)) append_item(out, nmea_command(body), true);
    if (is_base()) {
        for (Bytes& f : rtcm_frames(now)) {
            // Corrupts the lowest CRC byte before append_item, so any false sync added after it
            // still follows the frame intact. frames_ too counts across epochs.
            if (opt_.bad_crc_every != 0 && ++frames_ % opt_.bad_crc_every == 0) f.back() ^= 0x5A;
            append_item(out, f, false);
        }
    }
    return out;
}

void Simulator::apply_tmode3(ByteSpan payload, Clock::time_point now) {
    // The caller has checked that the payload has at least 32 bytes, so the reads at 24 and 28
    // stay inside it.
    switch (payload[2]) {  // mode, bits 0-7 of the flags
        case 0:
            opt_.mode = Mode::Rover;
            break;
        case 1:
            opt_.mode = Mode::Survey;
            survey_.start = now;
            // A configured survey starts now with the command's own duration and limit, and
            // can_finish lets it end by itself through survey_end.
            survey_.min_dur = read_le<std::uint32_t>(payload, 24);    // s
            survey_.acc_limit = read_le<std::uint32_t>(payload, 28);  // 0.1 mm
            survey_.can_finish = true;
            break;
        default:
            break;  // fixed mode: acknowledged, not played
    }
}

Bytes Simulator::receive(ByteSpan data, Clock::time_point now) {
    Bytes out;
    const auto answer = [&](std::uint8_t cls, std::uint8_t id, const Bytes& payload) {
        const Bytes pkt = ubx_packet(cls, id, payload);
        out.insert(out.end(), pkt.begin(), pkt.end());
    };
    // A polled message reports the newest navigation epoch, so its time of week sits on the
    // epoch grid. A 0xD3 in an answer looks like an RTCM preamble to the console's RTCM
    // splitter, which then takes up to 1029 bytes of the stream as one bad frame; a receiver
    // risks that, the clean simulated stream avoids it where it can by reporting one of the
    // few epochs before instead.
    const auto period_ms = std::max<std::int64_t>(1, std::llround(1000.0 / opt_.rate_hz));
    // Floors now to the period grid: at 12345678 ms and 1000 ms period this is 12345000.
    const Clock::time_point newest{std::chrono::milliseconds(unix_ms(now) / period_ms * period_ms)};
    const auto clean_answer = [&](std::uint8_t cls, std::uint8_t id,
                                  Bytes (Simulator::*make)(Clock::time_point) const) {
        Bytes pkt;
        // Tries the newest epoch and up to 8 before it; if all nine hold a false sync, the last
        // one is sent anyway.
        for (int back = 0; back <= 8; ++back) {
            pkt = ubx_packet(cls, id, (this->*make)(newest - std::chrono::milliseconds(back * period_ms)));
            if (!has_false_sync(pkt)) break;
        }
        out.insert(out.end(), pkt.begin(), pkt.end());
    };
    splitter_.feed(data, [&](std::uint8_t cls, std::uint8_t id, ByteSpan payload) {
        // A poll is a message with an empty payload; NAV-PVT and NAV-SVIN answers go through
        // clean_answer, CFG-TMODE3 answers are sent as built.
        if (cls == 0x01 && id == 0x07 && payload.empty()) {
            clean_answer(0x01, 0x07, &Simulator::nav_pvt_payload);
        } else if (cls == 0x01 && id == 0x3B && payload.empty()) {
            clean_answer(0x01, 0x3B, &Simulator::nav_svin_payload);
        } else if (cls == 0x06 && id == 0x71 && payload.empty()) {
            answer(0x06, 0x71, cfg_tmode3_payload());
        } else if (cls == 0x06) {
            if (id == 0x71 && payload.size() >= 32) apply_tmode3(payload, now);
            answer(0x05, 0x01, Bytes{cls, id});  // ACK-ACK
        }
    });
    return out;
}

}  // namespace vox::sim
