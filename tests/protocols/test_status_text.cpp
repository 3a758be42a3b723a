// Live status texts and log lines.
#include <gtest/gtest.h>

#include "protocols/status_text.hpp"
#include "test_util.hpp"

namespace vox {
namespace {

// Pins the exact text of the live status lines and log lines built from PvtInfo, TMODE3 values,
// SvinInfo, RTCM counts, per-talker signal values and RtcmInfo. Each test builds its input by hand
// and compares whole strings, so any change in format, field order or rounding shows up as a
// failure.
TEST(StatusText, PositionAndFix) {
    PvtInfo p;
    p.lat = 31.123456789012;
    p.lon = -121.5;
    p.alt = 20.0006;
    p.quality = "RTK Fixed";
    p.sats = 24;
    p.hacc = 0.014;
    p.vacc = 0.0251;
    p.utc = "2025-01-02 03:04:05";
    // Latitude and longitude get nine decimals and altitude three, rounded, so 20.0006 becomes
    // 20.001; fix_text gives the accuracies two decimals, so 0.0251 becomes 0.03.
    EXPECT_EQ(pos_text(p), "lat=31.123456789, lon=-121.500000000, alt=20.001m");
    EXPECT_EQ(fix_text(p), "RTK Fixed sats=24 hAcc=0.01m vAcc=0.03m UTC=2025-01-02 03:04:05");
}

TEST(StatusText, TmodeAndSvin) {
    EXPECT_EQ(tmode_text({1, "BASE Survey-in"}), "BASE Survey-in flags=0x0001");
    EXPECT_EQ(tmode_log_line({0x102, "BASE Fixed"}), "TMODE3: BASE Fixed flags=0x0102");
    EXPECT_EQ(tmode_text({0xABCD, "Unknown 0xABCD"}), "Unknown 0xABCD flags=0xABCD");
    SvinInfo s;
    s.status = "DONE/VALID";
    s.valid = 1;
    s.active = 0;
    s.dur = 30;
    s.obs = 31;
    s.mean_acc = 0.8381;
    // svin_text rounds the mean accuracy to three decimals, while svin_log_line keeps four and
    // labels it meanAcc.
    EXPECT_EQ(svin_text(s), "DONE/VALID valid=1 active=0 dur=30s obs=31 acc=0.838m");
    EXPECT_EQ(svin_log_line(s), "NAV-SVIN: DONE/VALID valid=1 active=0 dur=30s obs=31 meanAcc=0.8381m");
}

TEST(StatusText, RtcmCountsAndSignal) {
    // Counts are listed by ascending type whatever the input order, and badCRC appears only when
    // it is nonzero.
    EXPECT_EQ(rtcm_counts_text({{1077, 5}, {1005, 2}}, 0), "1005:2 1077:5");
    EXPECT_EQ(rtcm_counts_text({{1077, 5}, {1005, 2}}, 3), "1005:2 1077:5 badCRC=3");
    EXPECT_EQ(rtcm_counts_text({{1230, 1}, {1077, 1}, {1005, 1}}, 0), "1005:1 1077:1 1230:1");
    // Each talker shows the mean of its values to one decimal, (40+42)/2 = 41.0, sorted by name.
    // Talkers with no values are left out, and nothing to show gives "-".
    EXPECT_EQ(signal_text({{"GP", {40, 42}}, {"GL", {35}}}), "GL 35.0 | GP 41.0");
    EXPECT_EQ(signal_text({{"GP", {40, 41}}, {"GN", {}}, {"GA", {1}}}), "GA 1.0 | GP 40.5");
    EXPECT_EQ(signal_text({}), "-");
    EXPECT_EQ(signal_text({{"GP", {}}}), "-");
}

TEST(StatusText, RtcmLinesAndBase) {
    RtcmInfo base;
    base.type = 1005;
    base.name = "Base ARP";
    base.length = 25;
    base.position = RtcmPosition{100, 0, 0, 0, 31.0, 121.0, 20.0};
    EXPECT_EQ(rtcm_event_text(base), "RTCM 1005 Base ARP len=25 id=100 lat=31.000000000 lon=121.000000000 alt=20.000m");
    EXPECT_EQ(rtcm_decoded_line("09:05:07", base),
              "09:05:07 RTCM 1005 Base ARP len=25 id=100 lat=31.000000000 lon=121.000000000 alt=20.000m");
    EXPECT_EQ(base_text(base), "id=100 lat=31.000000000 lon=121.000000000 alt=20.000m");

    RtcmInfo shortb{1005, "Base ARP", 16, std::nullopt, std::nullopt};
    // Without a position only type, name and length are printed.
    EXPECT_EQ(rtcm_event_text(shortb), "RTCM 1005 Base ARP len=16");
    RtcmInfo msm{1077, "GPS MSM7", 300, std::nullopt, std::nullopt};
    EXPECT_EQ(rtcm_decoded_line("23:59:59", msm), "23:59:59 RTCM 1077 GPS MSM7 len=300");
}

}  // namespace
}  // namespace vox
