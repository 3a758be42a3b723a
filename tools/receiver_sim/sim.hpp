#pragma once
// A u-blox ZED-F9P played in software: what it emits each navigation epoch (NMEA, and RTCM 3
// when it works as a base) and how it answers what it is sent (the three status polls, ACK-ACK
// for configuration messages). Pure byte production with the clock passed in, so tests can check
// every frame with the console's own decoders; the pseudo-terminal lives in main.cpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocols/bytes.hpp"
#include "protocols/ubx.hpp"

namespace vox::sim {

enum class Mode { Rover, Survey, Done };
enum class Rtk { None, Float, Fixed };

struct Options {
    Mode mode = Mode::Rover;
    Rtk rtk = Rtk::None;          // rover only
    double rate_hz = 1.0;         // navigation epochs per second
    double lat = 47.3769;         // degrees
    double lon = 8.5417;          // degrees
    double alt = 408.0;           // metres above mean sea level
    int station = 1;              // RTCM reference station id, 0..4095
    unsigned garbage_every = 0;   // binary garbage after every Nth NMEA sentence (0: never)
    unsigned bad_crc_every = 0;   // corrupt the CRC of every Nth RTCM frame
    unsigned false_sync_every = 0;  // a stray D3 or B5 62 after every Nth sentence or frame
    double hangup_after = 0;      // seconds; 0: never (main.cpp acts on it)
    std::string link;             // symlink to create for the slave device (main.cpp)
    bool register_port = true;    // announce the port in the simulator registry (main.cpp)
    std::uint32_t seed = 1;
};

// Geoid separation used throughout: ellipsoidal height = alt + GEOID_SEP.
inline constexpr double GEOID_SEP = 47.4;

struct ParsedArgs {
    Options options;
    bool help = false;
    std::string error;  // non-empty: the arguments were refused
};
[[nodiscard]] ParsedArgs parse_args(const std::vector<std::string>& args);
[[nodiscard]] std::string help_text();
// "Voxtrell receiver simulator (u-blox, base survey-in)" and the like.
[[nodiscard]] std::string description(const Options& o);

struct Ecef { double x, y, z; };
// WGS 84 geodetic (degrees, degrees, metres above the ellipsoid) to ECEF metres.
[[nodiscard]] Ecef lla_to_ecef(double lat_deg, double lon_deg, double h);

// D3, 10-bit length, payload, CRC-24Q (big-endian).
[[nodiscard]] Bytes rtcm_frame(ByteSpan payload);

class Simulator {
public:
    using Clock = std::chrono::system_clock;

    Simulator(Options options, Clock::time_point start);

    // Everything the receiver sends for one navigation epoch at `now`, faults included.
    [[nodiscard]] Bytes epoch(Clock::time_point now);
    // Bytes received from the console; returns the receiver's answers (possibly none).
    [[nodiscard]] Bytes receive(ByteSpan data, Clock::time_point now);

    // The pieces, for tests.
    [[nodiscard]] Bytes nav_pvt_payload(Clock::time_point now) const;     // 92 bytes
    [[nodiscard]] Bytes cfg_tmode3_payload() const;                       // 40 bytes
    [[nodiscard]] Bytes nav_svin_payload(Clock::time_point now) const;    // 40 bytes
    [[nodiscard]] std::vector<std::string> nmea_bodies(Clock::time_point now);  // without "$", "*hh"
    [[nodiscard]] std::vector<Bytes> rtcm_frames(Clock::time_point now);  // 1005, MSM7 x4, 1230

    [[nodiscard]] const Options& options() const { return opt_; }
    [[nodiscard]] bool is_base() const { return opt_.mode != Mode::Rover; }
    // The state at `now`: a survey-in started by CFG-TMODE3 ends by itself once its minimum
    // duration has passed and its accuracy is within the limit; one chosen with --mode runs on.
    [[nodiscard]] Mode mode_at(Clock::time_point now) const;
    [[nodiscard]] std::uint64_t epochs() const { return epochs_; }

private:
    struct Survey {
        Clock::time_point start;
        std::uint32_t min_dur = 60;       // s
        std::uint32_t acc_limit = 20000;  // 0.1 mm
        bool can_finish = false;
    };
    struct Position { double lat, lon, alt; };  // degrees, degrees, metres above mean sea level
    struct Sat { int prn; double elev, az; int snr; };  // snr 0: in view, not tracked

    [[nodiscard]] double seconds_since_start(Clock::time_point now) const;
    [[nodiscard]] double survey_seconds(Clock::time_point now) const;
    [[nodiscard]] double survey_acc(double t) const;     // metres after t seconds of survey
    [[nodiscard]] double survey_end() const;             // seconds; infinite when it runs on
    [[nodiscard]] Position position(Clock::time_point now) const;
    [[nodiscard]] std::vector<Sat> sats(int constellation, Clock::time_point now) const;
    [[nodiscard]] int sats_used(Clock::time_point now) const;
    [[nodiscard]] Bytes msm7(int constellation, Clock::time_point now, bool more_follow);
    void append_item(Bytes& out, ByteSpan item, bool is_sentence);
    void apply_tmode3(ByteSpan payload, Clock::time_point now);

    Options opt_;
    Clock::time_point start_;
    std::mt19937 rng_;
    Survey survey_;
    UbxSplitter splitter_;
    std::uint64_t epochs_ = 0;
    std::uint64_t sentences_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t items_ = 0;
    std::uint64_t false_syncs_ = 0;
};

}  // namespace vox::sim
