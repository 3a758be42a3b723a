// The simulated receiver's bytes, checked with the console's own decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocols/nmea.hpp"
#include "protocols/rtcm.hpp"
#include "protocols/ubx.hpp"
#include "protocols/ubx_decoders.hpp"
#include "protocols/ubx_messages.hpp"
#include "tools/receiver_sim/sim.hpp"

namespace {

using vox::Bytes;
using vox::ByteSpan;
using vox::read_le;
using vox::sim::Mode;
using vox::sim::Options;
using vox::sim::Rtk;
using vox::sim::Simulator;
using namespace std::chrono_literals;

// The console's 2-second poll: CFG-TMODE3, NAV-SVIN, NAV-PVT in one write.
const Bytes POLLS = [] {
    // Concatenates the three poll packets into one buffer, so a single receive call sees them back
    // to back in the order their answers are later expected.
    Bytes b = vox::poll_tmode3();
    for (const Bytes& p : {vox::poll_svin(), vox::poll_nav_pvt()}) b.insert(b.end(), p.begin(), p.end());
    return b;
}();

// 2026-03-04 05:06:07.250 UTC
const Simulator::Clock::time_point T0 = Simulator::Clock::time_point{} + 1772600767250ms;

// Starts from default options and overrides only mode and RTK state. The tests rely on the default
// position (about 47.3769, 8.5417, 408 m) and the default station.
Options options(Mode mode, Rtk rtk = Rtk::None) {
    Options o;
    o.mode = mode;
    o.rtk = rtk;
    return o;
}

// Holds every UBX packet split from a stream, plus the parse result of the polled kinds. A field
// stays empty when no matching packet arrived.
struct Answers {
    std::vector<vox::UbxPacket> packets;
    std::optional<vox::PvtInfo> pvt;
    std::optional<vox::TmodeInfo> tmode;
    std::optional<vox::SvinInfo> svin;
};

// Splits the whole stream in one feed, then hands each packet to the parser matching its class and
// id. A later packet of the same kind overwrites an earlier result. A stream with no UBX packets
// leaves all three results empty.
Answers decode(const Bytes& stream) {
    Answers a;
    vox::UbxSplitter split;
    a.packets = split.feed(stream);
    for (const auto& p : a.packets) {
        if (p.msg_class == 0x01 && p.msg_id == 0x07) a.pvt = vox::parse_nav_pvt(p.payload);
        if (p.msg_class == 0x06 && p.msg_id == 0x71) a.tmode = vox::parse_tmode3(p.payload);
        if (p.msg_class == 0x01 && p.msg_id == 0x3B) a.svin = vox::parse_svin(p.payload);
    }
    return a;
}

// Accepts a sentence only when the XOR of every byte between '$' and '*' equals the two uppercase
// hex digits after '*'. For example, "$A*41" passes because 'A' is 0x41.
bool checksum_ok(const std::string& line) {
    const auto star = line.find('*');
    // The star + 3 test needs exactly two characters after '*', so a line still carrying CR or LF
    // is rejected.
    if (line.empty() || line[0] != '$' || star == std::string::npos || star + 3 != line.size()) return false;
    unsigned x = 0;
    for (std::size_t i = 1; i < star; ++i) x ^= static_cast<unsigned char>(line[i]);
    return fmt::format("{:02X}", x) == line.substr(star + 1);
}

// The sentences of a stream. A 0x24 inside an RTCM frame also starts a "line" for the
// console's assembler; those fail the checksum test and are left out here.
std::vector<std::string> raw_lines(const Bytes& stream) {
    // Keeps every line the console's assembler emits, including false lines begun inside binary
    // frames, unfiltered.
    std::vector<std::string> lines;
    vox::NmeaLineAssembler lines_of;
    lines_of.feed(stream, [&](const std::string& l) { lines.push_back(l); });
    return lines;
}
std::vector<std::string> nmea_lines(const Bytes& stream) {
    std::vector<std::string> lines = raw_lines(stream);
    std::erase_if(lines, [](const std::string& l) { return !checksum_ok(l); });
    return lines;
}

// What the RTCM splitter made of a stream: the info of each accepted frame and a count of rejected
// ones.
struct RtcmCut {
    std::vector<vox::RtcmInfo> valid;
    int invalid = 0;
};

RtcmCut cut_rtcm(const Bytes& stream) {
    RtcmCut c;
    vox::RtcmSplitter split;
    // A null info pointer marks a rejected frame. Accepted info is copied out so the results
    // outlive the callback.
    split.feed(stream, [&](ByteSpan, const vox::RtcmInfo* info) {
        if (info) c.valid.push_back(*info);
        else ++c.invalid;
    });
    return c;
}

// Each row polls a fresh simulator 30 s after start and states the expected fix quality, the
// TMODE3 flags and the survey status, valid and active flags.
TEST(SimPolls, AnswersTheThreePollsInOrderPerMode) {
    struct Case {
        const char* name;
        Mode mode;
        Rtk rtk;
        const char* quality;
        int flags;
        const char* tmode;
        const char* svin;
        int valid, active;
    };
    const Case cases[] = {
        {"rover", Mode::Rover, Rtk::None, "3D / Single", 0, "ROVER / Disabled", "NOT ACTIVE", 0, 0},
        {"rover fixed", Mode::Rover, Rtk::Fixed, "RTK Fixed", 0, "ROVER / Disabled", "NOT ACTIVE", 0, 0},
        {"rover float", Mode::Rover, Rtk::Float, "RTK Float", 0, "ROVER / Disabled", "NOT ACTIVE", 0, 0},
        {"survey", Mode::Survey, Rtk::None, "3D / Single", 1, "BASE Survey-in", "RUNNING", 0, 1},
        {"done", Mode::Done, Rtk::None, "Time only", 1, "BASE Survey-in", "DONE/VALID", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simulator sim(options(c.mode, c.rtk), T0);
        const Answers a = decode(sim.receive(POLLS, T0 + 30s));
        ASSERT_EQ(a.packets.size(), 3U);
        EXPECT_EQ(a.packets[0].msg_id, 0x71);  // answered in the order polled
        EXPECT_EQ(a.packets[1].msg_id, 0x3B);
        EXPECT_EQ(a.packets[2].msg_id, 0x07);
        // Payload sizes are fixed per message and do not depend on mode: 40 bytes for the first
        // two answers and 92 for NAV-PVT.
        EXPECT_EQ(a.packets[0].payload.size(), 40U);
        EXPECT_EQ(a.packets[1].payload.size(), 40U);
        EXPECT_EQ(a.packets[2].payload.size(), 92U);
        ASSERT_TRUE(a.pvt && a.tmode && a.svin);
        EXPECT_EQ(a.pvt->quality, c.quality);
        // The PVT time is expected 30 s after the start time, to the whole second.
        EXPECT_EQ(a.pvt->utc, "2026-03-04 05:06:37");
        EXPECT_NEAR(a.pvt->lat, 47.3769, 2e-5);
        EXPECT_NEAR(a.pvt->lon, 8.5417, 2e-5);
        EXPECT_NEAR(a.pvt->alt, 408.0, 2.0);
        EXPECT_GT(a.pvt->sats, 15);
        EXPECT_EQ(a.tmode->flags, c.flags);
        EXPECT_EQ(a.tmode->mode, c.tmode);
        EXPECT_EQ(a.svin->status, c.svin);
        EXPECT_EQ(a.svin->valid, c.valid);
        EXPECT_EQ(a.svin->active, c.active);
    }
}

// The tolerance is 2 cm turned into degrees at about 111320 m per degree of latitude: 0.02 /
// 111320 ≈ 1.8e-7°. It is checked at four instants across five minutes.
TEST(SimPolls, RtkFixedRoverSitsWithinCentimetres) {
    Simulator sim(options(Mode::Rover, Rtk::Fixed), T0);
    for (auto t : {0s, 77s, 150s, 299s}) {
        const auto pvt = vox::parse_nav_pvt(sim.nav_pvt_payload(T0 + t));
        ASSERT_TRUE(pvt);
        EXPECT_NEAR(pvt->lat, 47.3769, 0.02 / 111320.0);
        EXPECT_LT(pvt->hacc, 0.05);
    }
}

TEST(SimPolls, SurveyInDurationGrowsAndAccuracyShrinks) {
    Simulator sim(options(Mode::Survey), T0);
    const auto early = vox::parse_svin(sim.nav_svin_payload(T0 + 10s));
    const auto late = vox::parse_svin(sim.nav_svin_payload(T0 + 100s));
    ASSERT_TRUE(early && late);
    // The survey duration equals the whole seconds since start in survey mode.
    EXPECT_EQ(early->dur, 10U);
    EXPECT_EQ(late->dur, 100U);
    EXPECT_GT(late->obs, early->obs);
    EXPECT_LT(late->mean_acc, early->mean_acc);
    EXPECT_GT(late->mean_acc, 2.0);  // above the 2 m limit: the survey keeps running
    // The mean position is the station's, in ECEF metres.
    const auto ecef = vox::sim::lla_to_ecef(47.3769, 8.5417, 408.0 + vox::sim::GEOID_SEP);
    // The mean position may lie off the station by up to the reported mean accuracy.
    EXPECT_NEAR(late->x, ecef.x, late->mean_acc);
    EXPECT_NEAR(late->y, ecef.y, late->mean_acc);
    EXPECT_NEAR(late->z, ecef.z, late->mean_acc);

    Simulator done(options(Mode::Done), T0);
    const auto d = vox::parse_svin(done.nav_svin_payload(T0 + 5s));
    ASSERT_TRUE(d);
    EXPECT_NEAR(d->x, ecef.x, 0.01);  // the decoder reads the centimetre part
    EXPECT_NEAR(d->z, ecef.z, 0.01);
    EXPECT_LT(d->mean_acc, 2.0);
}

// 3000 polls at 200 ms steps, plus 0–6 ms of extra offset from i % 7, cover 600 s. Every answer
// goes through the RTCM splitter and is also scanned for raw 0xD3 bytes, and both counts must stay
// zero.
TEST(SimPolls, AnswersCarryNoStrayPreambleForTheConsolesRtcmSplitter) {
    // Over ten minutes of polls at the default position, no answer holds a 0xD3 (which the
    // console would count as a bad RTCM frame) or a B5 62 after its own sync pair.
    for (Mode mode : {Mode::Rover, Mode::Done}) {
        Simulator sim(options(mode, Rtk::Fixed), T0);
        int stray = 0;
        for (int i = 0; i < 3000; ++i) {
            const Bytes answers = sim.receive(POLLS, T0 + std::chrono::milliseconds(i * 200 + i % 7));
            const RtcmCut cut = cut_rtcm(answers);
            stray += cut.invalid + static_cast<int>(std::count(answers.begin(), answers.end(), 0xD3));
        }
        EXPECT_EQ(stray, 0) << static_cast<int>(mode);
    }
}

// Polls fed one byte per call must still produce exactly three answers in total, so partial
// packets are kept across receive calls and each completed poll is answered once.
TEST(SimPolls, PollsSplitAcrossWritesAreAnsweredOnce) {
    Simulator sim(options(Mode::Survey), T0);
    Bytes all;
    for (std::uint8_t b : POLLS) {
        const Bytes out = sim.receive(ByteSpan(&b, 1), T0);
        all.insert(all.end(), out.begin(), out.end());
    }
    EXPECT_EQ(decode(all).packets.size(), 3U);
    // Noise around the polls changes nothing.
    Bytes noisy{'$', 'G', 0xB5, 0x00, 0x13};
    noisy.insert(noisy.end(), POLLS.begin(), POLLS.end());
    EXPECT_EQ(decode(sim.receive(noisy, T0)).packets.size(), 3U);
}

// A port that hands over a canned answer once, as the receiver would.
class CannedPort : public vox::ReadPort {
public:
    explicit CannedPort(Bytes b) : bytes_(std::move(b)) {}
    // Returns the whole buffer on the first read and an empty buffer on every later read, whatever
    // size is asked, because std::exchange leaves bytes_ empty.
    Bytes read(std::size_t) override { return std::exchange(bytes_, {}); }

private:
    Bytes bytes_;
};

TEST(SimConfig, ConfigurationMessagesGetAckAck) {
    const std::vector<Bytes> messages{
        vox::cfg_prt("UART1", "115200"), vox::cfg_msg_rtcm(0x05, "USB", 1), vox::cfg_msg_nmea(0x00, "UART1", 1),
        vox::cfg_tmode3_survey_in("60", "2.0"), vox::cfg_tmode3_disabled(), vox::cfg_rate(5), vox::cfg_save(),
    };
    for (const Bytes& m : messages) {
        // m[2] and m[3] are the class and id bytes after the two sync bytes. They label the trace
        // and are the pair read_ack must see acknowledged.
        SCOPED_TRACE(fmt::format("{:02X} {:02X}", m[2], m[3]));
        // A fresh simulator per message keeps one message's effect from changing another's answer.
        Simulator sim(options(Mode::Rover), T0);
        CannedPort port(sim.receive(m, T0));
        EXPECT_EQ(vox::read_ack(port, m[2], m[3], 0.05), "ACK");
    }
    // Messages outside the configuration class get no answer.
    Simulator sim(options(Mode::Rover), T0);
    EXPECT_TRUE(sim.receive(vox::ubx_packet(0x01, 0x02), T0).empty());
    EXPECT_TRUE(sim.receive(vox::nmea_command("PQTMVERNO"), T0).empty());
}

TEST(SimConfig, ConfiguredSurveyInRunsEndsAndCanBeDisabled) {
    // A rover at start sends no RTCM. Survey-in is then configured 5 s in, with a 90 s minimum and
    // a 1.5 m limit.
    Simulator sim(options(Mode::Rover), T0);
    EXPECT_TRUE(cut_rtcm(sim.epoch(T0)).valid.empty());
    CannedPort ack(sim.receive(vox::cfg_tmode3_survey_in("90", "1.5"), T0 + 5s));
    EXPECT_EQ(vox::read_ack(ack, 0x06, 0x71, 0.05), "ACK");

    // Times are measured from when the survey was configured, so at(20s) polls 20 s into the
    // survey.
    const auto at = [&](std::chrono::seconds t) { return decode(sim.receive(POLLS, T0 + 5s + t)); };
    const Answers running = at(20s);
    ASSERT_TRUE(running.tmode && running.svin && running.pvt);
    EXPECT_EQ(running.tmode->mode, "BASE Survey-in");
    EXPECT_EQ(read_le<std::uint32_t>(running.packets[0].payload, 24), 90U);     // svinMinDur
    // The limit is held in units of 0.1 mm: 1.5 m gives 15000.
    EXPECT_EQ(read_le<std::uint32_t>(running.packets[0].payload, 28), 15000U);  // svinAccLimit, 0.1 mm
    EXPECT_EQ(running.svin->status, "RUNNING");
    EXPECT_EQ(running.svin->dur, 19U);  // the newest epoch is on the whole second: 19.75 s in
    EXPECT_GT(running.svin->mean_acc, 1.5);
    // The six frames match the base epoch's set checked in the RTCM test: 1005, four MSM7 frames
    // and 1230.
    EXPECT_EQ(cut_rtcm(sim.epoch(T0 + 25s)).valid.size(), 6U);  // a base sends corrections

    // 30 ln(100 / 1.5) = 125.99 s until the accuracy is within 1.5 m, which is past the 90 s minimum.
    const Answers done = at(600s);
    ASSERT_TRUE(done.svin && done.pvt && done.tmode);
    EXPECT_EQ(done.svin->status, "DONE/VALID");
    // 125.99 s is reached at the first whole-second epoch, 126 s. The duration then stays there,
    // even when polled at 600 s.
    EXPECT_EQ(done.svin->dur, 126U);
    EXPECT_LE(done.svin->mean_acc, 1.5);
    EXPECT_EQ(done.tmode->flags, 1);  // the receiver stays in survey-in mode once it is done
    EXPECT_EQ(done.pvt->quality, "Time only");

    (void)sim.receive(vox::cfg_tmode3_disabled(), T0 + 700s);
    const Answers rover = at(700s);
    ASSERT_TRUE(rover.svin && rover.tmode);
    EXPECT_EQ(rover.tmode->mode, "ROVER / Disabled");
    EXPECT_EQ(rover.svin->status, "NOT ACTIVE");
    EXPECT_TRUE(cut_rtcm(sim.epoch(T0 + 701s)).valid.empty());
}

TEST(SimNmea, EpochCarriesGgaRmcAndGsvOfFourConstellations) {
    Simulator sim(options(Mode::Rover), T0);
    const Bytes stream = sim.epoch(T0);
    EXPECT_EQ(cut_rtcm(stream).valid.size(), 0U);  // a rover sends no corrections
    const auto lines = raw_lines(stream);  // every line of a rover stream is a sentence
    ASSERT_GE(lines.size(), 6U);
    // rfind(prefix, 0) == 0 is a starts-with test. The position is in ddmm.mmmmm: 0.3769° × 60 =
    // 22.614′ and 0.5417° × 60 = 32.502′. The field after E is fix quality 1.
    EXPECT_EQ(lines[0].rfind("$GNGGA,050607.25,4722.61400,N,00832.50200,E,1,", 0), 0U) << lines[0];
    EXPECT_EQ(lines[1].rfind("$GNRMC,050607.25,A,4722.61400,N,00832.50200,E,", 0), 0U) << lines[1];
    EXPECT_NE(lines[1].find(",040326,,,A,V*"), std::string::npos) << lines[1];

    vox::SignalSamples samples;
    std::map<std::string, int> in_view, listed;
    for (const auto& l : lines) {
        EXPECT_TRUE(checksum_ok(l)) << l;
        if (l.find("GSV") == std::string::npos) continue;
        // $xxGSV,total,index,in-view,(prn,elev,az,snr)*n,signal-id
        std::vector<std::string> f;
        std::string cur;
        // Splits at commas up to the checksum. The last field is pushed after the loop because no
        // comma follows it.
        for (char ch : l.substr(0, l.find('*'))) {
            if (ch == ',') f.push_back(std::exchange(cur, {}));
            else cur += ch;
        }
        f.push_back(cur);
        // Five fixed fields (sentence name, total, index, in-view, signal id) plus four per
        // satellite. For example, 21 fields means 4 satellites.
        ASSERT_EQ((f.size() - 5) % 4, 0U) << l;
        const std::string talker = l.substr(1, 2);
        // in_view keeps the count of the talker's last sentence, while listed sums satellites over
        // all its sentences. They match only when the group lists every satellite in view exactly
        // once.
        in_view[talker] = std::stoi(f[3]);
        listed[talker] += static_cast<int>((f.size() - 5) / 4);
        if (auto s = vox::gsv_sample(l)) vox::add_gsv_sample(samples, *s);
    }
    // Each of the four talkers must be present with SNRs between 20 and 52. The size check at the
    // end rules out any fifth talker.
    for (const char* t : {"GA", "GB", "GL", "GP"}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(in_view[t], listed[t]);
        ASSERT_TRUE(samples.count(t));
        for (int snr : samples[t]) {
            EXPECT_GE(snr, 20);
            EXPECT_LE(snr, 52);
        }
    }
    EXPECT_EQ(samples.size(), 4U);
}

TEST(SimRtcm, BaseEpochCarriesStationAndMsm7FramesWithGoodCrc) {
    Options o = options(Mode::Done);
    o.station = 2301;
    o.lat = 31.0;
    o.lon = 121.0;
    o.alt = 20.0 - vox::sim::GEOID_SEP;  // 20 m above the ellipsoid
    Simulator sim(o, T0);
    const RtcmCut cut = cut_rtcm(sim.epoch(T0));
    EXPECT_EQ(cut.invalid, 0);
    std::vector<int> types;
    for (const auto& f : cut.valid) types.push_back(f.type);
    EXPECT_EQ(types, (std::vector<int>{1005, 1077, 1087, 1097, 1127, 1230}));

    const auto& base = cut.valid[0];
    ASSERT_TRUE(base.position);
    // 25 bytes is a 3-byte header, the 19-byte payload and a 3-byte CRC.
    EXPECT_EQ(base.length, 25);
    EXPECT_EQ(base.position->station, 2301);
    EXPECT_NEAR(base.position->x, -2818292.6222, 1e-3);  // the reference point of the codec tests
    EXPECT_NEAR(base.position->y, 4690426.5863, 1e-3);
    EXPECT_NEAR(base.position->z, 3265903.8174, 1e-3);
    EXPECT_NEAR(base.position->lat, 31.0, 1e-8);
    EXPECT_NEAR(base.position->lon, 121.0, 1e-8);
    EXPECT_NEAR(base.position->alt, 20.0, 1e-3);

    // MSM7 length from its masks: 169 header bits, the cell mask, 36 bits per satellite and
    // 80 per cell; a GNSS message of a real receiver is a few hundred bytes.
    for (std::size_t i = 1; i <= 4; ++i) {
        SCOPED_TRACE(cut.valid[i].name);
        EXPECT_GT(cut.valid[i].length, 150);
        EXPECT_LT(cut.valid[i].length, 1029);
    }
}

TEST(SimRtcm, Msm7LayoutMatchesItsMasks) {
    Simulator sim(options(Mode::Survey), T0);
    for (const Bytes& f : sim.rtcm_frames(T0)) {
        // The payload is the frame without its 3-byte header and 3-byte CRC.
        const ByteSpan payload(f.data() + 3, f.size() - 6);
        const auto type = vox::get_bits(payload, 0, 12);
        if (type != 1077 && type != 1087 && type != 1097 && type != 1127) continue;
        SCOPED_TRACE(type);
        int nsat = 0, nsig = 0;
        // The satellite mask is 64 bits at bit 73 and the signal mask is 32 bits at bit 137. The
        // cell mask of nsat × nsig bits follows at bit 169.
        for (int i = 0; i < 64; ++i) nsat += static_cast<int>(vox::get_bits(payload, 73 + i, 1));
        for (int i = 0; i < 32; ++i) nsig += static_cast<int>(vox::get_bits(payload, 137 + i, 1));
        const int cells = nsat * nsig;
        EXPECT_GT(nsat, 3);
        EXPECT_EQ(nsig, 2);
        // For example, 8 satellites and 2 signals give 16 cells: 169 + 16 + 288 + 1280 = 1753
        // bits, which rounds up to 220 bytes.
        const std::size_t bits = 169 + cells + 36 * nsat + 80 * cells;
        EXPECT_EQ(payload.size(), (bits + 7) / 8);
        EXPECT_EQ(vox::get_bits(payload, 12, 12), 1);  // station id
    }
}

TEST(SimFaults, BadCrcEveryNthFrame) {
    Options o = options(Mode::Survey);
    o.bad_crc_every = 4;
    Simulator sim(o, T0);
    Bytes stream;
    for (int i = 0; i < 4; ++i) {
        const Bytes e = sim.epoch(T0 + std::chrono::seconds(i));
        stream.insert(stream.end(), e.begin(), e.end());
    }
    // Four survey epochs of six frames give 24. Every fourth frame is corrupted, so 6 are rejected
    // and 18 accepted.
    const RtcmCut cut = cut_rtcm(stream);  // 24 frames, every 4th corrupted: lengths stay intact
    EXPECT_EQ(cut.invalid, 6);
    EXPECT_EQ(cut.valid.size(), 18U);
    // A plain epoch carries no UBX packets.
    EXPECT_EQ(decode(stream).packets.size(), 0U);
}

TEST(SimFaults, GarbageBetweenSentencesLosesNoSentence) {
    Options clean_o = options(Mode::Survey);
    Options noisy_o = clean_o;
    noisy_o.garbage_every = 2;
    Simulator clean(clean_o, T0), noisy(noisy_o, T0);
    const Bytes a = clean.epoch(T0), b = noisy.epoch(T0);
    // Garbage only adds bytes. The checksum-valid sentences must be identical and in the same
    // order, and all six frames must stay valid.
    EXPECT_GT(b.size(), a.size());
    EXPECT_EQ(nmea_lines(a), nmea_lines(b));
    EXPECT_EQ(cut_rtcm(b).invalid, 0);
    EXPECT_EQ(cut_rtcm(b).valid.size(), 6U);
}

TEST(SimFaults, FalseSyncBytesAreStrayD3AndB562) {
    Options clean_o = options(Mode::Survey);
    Options faulty_o = clean_o;
    faulty_o.false_sync_every = 5;
    Simulator clean(clean_o, T0), faulty(faulty_o, T0);
    const Bytes a = clean.epoch(T0), b = faulty.epoch(T0);
    // Items counted are the sentences plus the six RTCM frames. One false sync follows every fifth
    // item.
    const std::size_t items = nmea_lines(a).size() + 6;
    const std::size_t n = items / 5;
    // Insertions alternate D3 and B5 62, starting with D3. For example, 17 items give n = 3: D3,
    // B5 62, D3, which is (3+1)/2 = 2 single bytes plus 2 × 1 pairs, 4 bytes in all.
    EXPECT_EQ(b.size(), a.size() + (n + 1) / 2 + 2 * (n / 2));  // D3, B5 62, D3, ...
    EXPECT_GT(cut_rtcm(b).invalid, 0);  // the console's splitter pays for a stray preamble
}

TEST(SimArgs, ParsesOptionsAndRefusesBadOnes) {
    // Both "--rate=5" and the separated "--flag value" form are accepted.
    auto ok = vox::sim::parse_args({"--mode", "survey", "--rate=5", "--lat", "-33.5", "--lon", "151.25", "--alt",
                                    "12", "--station", "4095", "--bad-crc-every", "7", "--garbage-every", "3",
                                    "--false-sync-every", "11", "--hangup-after", "2.5", "--link", "/tmp/x",
                                    "--no-register", "--seed", "9", "--rtk", "fixed"});
    ASSERT_EQ(ok.error, "");
    const Options& o = ok.options;
    EXPECT_EQ(o.mode, Mode::Survey);
    EXPECT_EQ(o.rtk, Rtk::Fixed);
    EXPECT_DOUBLE_EQ(o.rate_hz, 5);
    EXPECT_DOUBLE_EQ(o.lat, -33.5);
    EXPECT_DOUBLE_EQ(o.lon, 151.25);
    EXPECT_DOUBLE_EQ(o.alt, 12);
    // 4095 is accepted and 4096 rejected, which matches the 12-bit station id of RTCM.
    EXPECT_EQ(o.station, 4095);
    EXPECT_EQ(o.bad_crc_every, 7U);
    EXPECT_EQ(o.garbage_every, 3U);
    EXPECT_EQ(o.false_sync_every, 11U);
    EXPECT_DOUBLE_EQ(o.hangup_after, 2.5);
    EXPECT_EQ(o.link, "/tmp/x");
    EXPECT_FALSE(o.register_port);
    EXPECT_EQ(o.seed, 9U);
    EXPECT_TRUE(vox::sim::parse_args({"--help"}).help);
    EXPECT_EQ(vox::sim::description(o), "Voxtrell receiver simulator (u-blox, base survey-in)");

    // These cover an unknown mode, a zero or non-numeric rate, a station out of range, a latitude
    // past 90, a missing value, an unknown flag, a zero hangup time, a bad RTK word and a number
    // with a trailing suffix.
    const std::vector<std::vector<std::string>> bad{
        {"--mode", "base"}, {"--rate", "0"}, {"--rate", "fast"}, {"--station", "4096"}, {"--station", "-1"},
        {"--lat", "91"},    {"--lat"},       {"--bogus"},        {"--hangup-after", "0"}, {"--rtk", "yes"},
        {"--garbage-every", "2x"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0]);
        EXPECT_NE(vox::sim::parse_args(args).error, "");
    }
}

}  // namespace
