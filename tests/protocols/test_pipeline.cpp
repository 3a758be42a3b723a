// The receiver-stream pipeline: counting, dispatch, and the same reports however the stream is cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "protocols/pipeline.hpp"
#include "protocols/status_text.hpp"
#include "protocols/ubx.hpp"
#include "test_util.hpp"

namespace vox {
namespace {

using test::concat;
using test::hex;
using test::str_bytes;
using test::to_hex;

// Everything the pipeline reported, per kind and in stream order, plus the final statistics.
struct Reports {
    // Each kind is kept as strings, so whole runs compare with == and differences show as text.
    std::vector<std::string> rtcm, nmea, ubx;
    std::string stats;
    bool operator==(const Reports&) const = default;
};

// Lets gtest print a short summary when two Reports differ.
std::ostream& operator<<(std::ostream& os, const Reports& r) {
    return os << r.rtcm.size() << " rtcm, " << r.nmea.size() << " nmea, " << r.ubx.size() << " ubx; " << r.stats;
}

// Feeds data in pieces ending at each offset in cuts, which must ascend and stay within the data,
// then feeds the rest. The stats text is built only after the last feed.
Reports run(const Bytes& data, const std::vector<std::size_t>& cuts) {
    Reports r;
    StreamStats stats;
    std::mutex lock;
    ReceiverPipeline::Callbacks cb;
    cb.on_rtcm = [&](ByteSpan frame, const RtcmInfo& info) {
        // try_lock succeeds only when nobody holds the stats mutex, so this fails if the pipeline
        // calls back while it holds the lock.
        EXPECT_TRUE(lock.try_lock()) << "callback ran under the stats lock";
        lock.unlock();
        EXPECT_EQ(static_cast<int>(frame.size()), info.length);
        // The first byte is printed in decimal, so a frame starting with 0xD3 ends its line with
        // 211.
        r.rtcm.push_back(rtcm_event_text(info) + " " + std::to_string(frame.front()));
    };
    cb.on_bad_rtcm = [&] { r.rtcm.push_back("bad"); };
    cb.on_nmea = [&](const std::string& l) { r.nmea.push_back(l); };
    cb.on_pvt = [&](const PvtInfo& p) { r.ubx.push_back("PVT " + pos_text(p) + " " + fix_text(p)); };
    cb.on_tmode = [&](const TmodeInfo& t) { r.ubx.push_back(tmode_log_line(t)); };
    cb.on_svin = [&](const SvinInfo& s) { r.ubx.push_back(svin_log_line(s)); };
    ReceiverPipeline p(stats, lock, cb);
    std::size_t at = 0;
    for (const std::size_t c : cuts) {
        p.feed(ByteSpan(data).subspan(at, c - at));
        at = c;
    }
    p.feed(ByteSpan(data).subspan(at));
    r.stats = rtcm_counts_text(stats.rtcm_counts, stats.bad_rtcm) + " | " + signal_text(stats.signal_samples) + " | " +
              (stats.last_base ? base_text(*stats.last_base) : "-");
    return r;
}

// Offsets are step, 2·step and so on, below n; every(10, 4) is {4, 8}, and step 1 gives every
// interior offset.
std::vector<std::size_t> every(std::size_t n, std::size_t step) {
    std::vector<std::size_t> c;
    for (std::size_t i = step; i < n; i += step) c.push_back(i);
    return c;
}

// Whole, byte by byte, 7-byte chunks, 4096-byte chunks, and two pieces split at `offsets`.
void expect_split_invariant(const Bytes& data, const std::vector<std::size_t>& offsets) {
    const Reports whole = run(data, {});
    EXPECT_EQ(run(data, every(data.size(), 1)), whole) << "byte by byte";
    EXPECT_EQ(run(data, every(data.size(), 7)), whole) << "7-byte chunks";
    EXPECT_EQ(run(data, every(data.size(), 4096)), whole) << "4096-byte chunks";
    // The loop stops at the first differing split, so a broken splitter gives one failure rather
    // than one per offset.
    for (const std::size_t o : offsets) {
        const Reports two = run(data, {o});
        if (two != whole) {
            ADD_FAILURE() << "split at " << o;
            return;
        }
    }
}

// Bytes 4 and 5 hold 0xE9, 0x07, which is 2025 little-endian, and bytes 6 to 10 hold the rest of
// the date and time. The expected line in ReportsAndCounts reads these back as 2025-01-02
// 03:04:05, RTK Fixed and 12 satellites.
Bytes pvt_packet() {
    Bytes p(92, 0);
    p[4] = 0xE9, p[5] = 0x07, p[6] = 1, p[7] = 2, p[8] = 3, p[9] = 4, p[10] = 5;
    p[20] = 3;
    p[21] = 0x82;
    p[23] = 12;
    return ubx_packet(0x01, 0x07, p);
}

// A stream holding every kind of input the pipeline knows, the edge cases included.
Bytes mixed_vectors() {
    // The expected SVIN line reads byte 8 as the 90-second duration and byte 37 as the active
    // flag.
    Bytes svin(40, 0);
    svin[8] = 90;
    svin[37] = 1;
    return concat({
        str_bytes("junk before\r\n$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"),
        hex("D3 00 13 3E D0 64 03 B9 70 2A AC 72 0A EB B6 4C 87 07 9A A1 5F DE 4B 96 95"),
        str_bytes("$GPGSV,2,1,07,05,45,120,38,12,30,200,,15,10,045,27,18,60,310,44*7F\r\n"),
        pvt_packet(),
        hex("D3 00 15 3E E0 64 03 B9 70 2A AC 72 0A EB B6 4C 87 07 9A A1 5F DE 3A 98 46 E8 99"),
        str_bytes("$GBGSV,1,1,01,07,40,100,35,1*43\n"),
        ubx_packet(0x06, 0x71, hex("00 00 01 00")),
        ubx_packet(0x05, 0x01, hex("06 71")),  // acknowledgements are ignored
        hex("D3 00 13 3E D0 64 03 B9 70 2A AC 72 0A EB B6 4C 87 07 9A A1 5F DE 4B 96 94"),  // bad CRC
        hex("D3 00 00 47 EA 4B"),
        ubx_packet(0x01, 0x3B, svin),
        str_bytes("$" + std::string(400, 'Z') + "\r\n$GLGSV,1,1,01,07,40,100,35*43\r\n"),
        ubx_packet(0x01, 0x07, Bytes(91, 0)),  // too short: no record
    });
}

// rtcm[1] is not compared; the stats line pins it as the one 1006 frame. GP 36.3 is the mean of
// 38, 27 and 44 (109 / 3), and the empty-payload frame is counted under type -1.
TEST(ReceiverPipeline, ReportsAndCounts) {
    const Reports r = run(mixed_vectors(), {});
    ASSERT_EQ(r.rtcm.size(), 4u);
    EXPECT_EQ(r.rtcm[0], "RTCM 1005 Base ARP len=25 id=100 lat=31.000000000 lon=121.000000000 alt=20.000m 211");
    EXPECT_EQ(r.rtcm[2], "bad");
    EXPECT_EQ(r.rtcm[3], "RTCM -1 RTCM len=6 211");
    EXPECT_EQ(r.nmea.size(), 4u);  // GGA, two GSV, GLGSV: the overlong line is dropped at 301 bytes
    EXPECT_EQ(r.nmea.front(), "$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47");
    ASSERT_EQ(r.ubx.size(), 3u);
    EXPECT_EQ(r.ubx[0], "PVT lat=0.000000000, lon=0.000000000, alt=0.000m RTK Fixed sats=12 hAcc=0.00m vAcc=0.00m UTC=2025-01-02 03:04:05");
    EXPECT_EQ(r.ubx[1], "TMODE3: BASE Survey-in flags=0x0001");
    EXPECT_EQ(r.ubx[2], "NAV-SVIN: RUNNING valid=0 active=1 dur=90s obs=0 meanAcc=0.0000m");
    EXPECT_EQ(r.stats, "-1:1 1005:1 1006:1 badCRC=1 | GB 35.0 | GL 35.0 | GP 36.3 | id=100 lat=31.000000000 lon=121.000000000 alt=20.000m");
}

TEST(ReceiverPipeline, SplitInvarianceOnVectors) {
    const Bytes data = mixed_vectors();
    expect_split_invariant(data, every(data.size(), 1));
}

TEST(ReceiverPipeline, SplitInvarianceOnCaptures) {
    namespace fs = std::filesystem;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(test::testdata())) {
        const auto ext = e.path().extension().string();
        // The text side files next to the captures are skipped, and each remaining file is split
        // at many single offsets.
        if (!e.is_regular_file() || ext == ".chk" || ext == ".json" || ext == ".md") continue;
        SCOPED_TRACE(e.path().string());
        const Bytes data = test::read_file(e.path());
        // Every offset for small captures; about 300 spread offsets, plus the ones around each
        // 4096-byte boundary, for the big ones.
        std::vector<std::size_t> offsets = every(data.size(), std::max<std::size_t>(1, data.size() / 300) | 1);
        // The step above is forced odd. A 120000-byte capture gives 400 | 1 = 401, about 300
        // offsets, and anything under 600 bytes gives step 1, which is every offset. The offsets
        // one either side of each 4096-byte boundary are added unsorted, which is fine because
        // each is tried alone.
        for (std::size_t b = 4096; b < data.size(); b += 4096) offsets.insert(offsets.end(), {b - 1, b + 1});
        expect_split_invariant(data, offsets);
        ++files;
    }
    // At least 17 captures are required, so a missing or emptied testdata folder cannot pass.
    EXPECT_GE(files, 17u);
}

TEST(ReceiverPipeline, RtcmSplitterOutlivesARunTheOthersDoNot) {
    StreamStats stats;
    std::mutex lock;
    std::vector<std::string> nmea;
    ReceiverPipeline::Callbacks cb;
    cb.on_nmea = [&](const std::string& l) { nmea.push_back(l); };
    ReceiverPipeline p(stats, lock, cb);
    const Bytes f = hex("D3 00 13 3E D0 64 03 B9 70 2A AC 72 0A EB B6 4C 87 07 9A A1 5F DE 4B 96 95");
    // new_run drops the half NMEA line, so ",line" after it is junk until the next "$". The RTCM
    // splitter keeps its first 10 bytes and completes the frame from the next feed.
    p.feed(concat({str_bytes("$GPGGA,half"), Bytes(f.begin(), f.begin() + 10)}));
    p.new_run();
    p.feed(concat({Bytes(f.begin() + 10, f.end()), str_bytes(",line\r\n$GPGGA,whole\r\n")}));
    EXPECT_EQ(stats.rtcm_counts[1005], 1u);  // the frame cut short by the closed port is completed
    EXPECT_EQ(nmea, std::vector<std::string>{"$GPGGA,whole"});
}

// A null info counts as a bad CRC. last_base is set only from a record with a position, so the
// bare 1005 after the positioned 1006 leaves it on station 7.
TEST(CountRtcmFrame, KeepsOnlyPositionedReferenceRecords) {
    StreamStats s;
    RtcmInfo positioned{1006, "Base ARP+height", 27, RtcmPosition{7, 1, 2, 3, 4, 5, 6}, 1.5};
    RtcmInfo bare{1005, "Base ARP", 16, std::nullopt, std::nullopt};
    RtcmInfo msm{1077, "GPS MSM7", 300, std::nullopt, std::nullopt};
    count_rtcm_frame(s, &positioned);
    count_rtcm_frame(s, &bare);
    count_rtcm_frame(s, &msm);
    count_rtcm_frame(s, nullptr);
    EXPECT_EQ(rtcm_counts_text(s.rtcm_counts, s.bad_rtcm), "1005:1 1006:1 1077:1 badCRC=1");
    ASSERT_TRUE(s.last_base);
    EXPECT_EQ(s.last_base->type, 1006);
    EXPECT_EQ(s.last_base->position->station, 7);
}

}  // namespace
}  // namespace vox
