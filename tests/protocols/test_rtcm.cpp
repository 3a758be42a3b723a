// RTCM 3 framing: CRC-24Q, bit reader, geodetic conversion, 1005/1006 decoding and the splitter.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "protocols/rtcm.hpp"
#include "test_util.hpp"

namespace vox {
namespace {

using test::concat;
using test::hex;
using test::str_bytes;

// Checks the RTCM 3 pieces from the outside: the table-driven crc24q against a bitwise reference,
// get_bits field extraction and sign extension, ecef_to_lla, parse_rtcm on reference, altered and
// edge frames, the rtcm_name table and the RtcmSplitter fed in pieces. The three constant frames
// are fixtures shared by the parse and splitter tests. frame() wraps any payload in a preamble, a
// length and a CRC computed by crc24q_bitwise, so that edge payloads still pass the checksum.
// Splitter tests collect each callback into a Cut, which keeps the verdict strings and the frame
// bytes in arrival order.
const Bytes F1005 = hex("D3 00 13 3E D0 64 03 B9 70 2A AC 72 0A EB B6 4C 87 07 9A A1 5F DE 4B 96 95");
const Bytes F1006 = hex("D3 00 15 3E E0 64 03 B9 70 2A AC 72 0A EB B6 4C 87 07 9A A1 5F DE 3A 98 46 E8 99");
// Six bytes, so a header and a CRC with nothing between them; parse_rtcm reports it as type -1
// with length 6.
const Bytes EMPTY = hex("D3 00 00 47 EA 4B");

// The bitwise form of CRC-24Q, as a reference for the table-driven one.
std::uint32_t crc24q_bitwise(ByteSpan data) {
    // The register starts at zero. Each byte enters the top of the 24-bit register and is then
    // shifted out over eight steps, folding in the polynomial whenever the shifted-out bit is set.
    std::uint32_t crc = 0;
    for (const std::uint8_t b : data) {
        crc ^= std::uint32_t{b} << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            // 0x1000000 is bit 24, the bit just pushed past the 24-bit register; XOR with the
            // 25-bit polynomial clears it and applies the low 24 polynomial bits.
            if (crc & 0x1000000) crc ^= 0x1864CFB;
        }
    }
    // Keeps the 24-bit value; empty input leaves 0, matching the crc24q({}) check.
    return crc & 0xFFFFFF;
}

// Frames a payload with a correct CRC; byte1 carries the reserved bits.
Bytes frame(const Bytes& payload, std::uint8_t reserved = 0) {
    // Byte 1 ORs the reserved bits with the length above its low eight bits, and byte 2 holds the
    // low eight, so a 300-byte payload gives 0x01 and 0x2C. The CRC then covers these three header
    // bytes plus the payload.
    Bytes f{0xD3, static_cast<std::uint8_t>(reserved | (payload.size() >> 8)), static_cast<std::uint8_t>(payload.size() & 0xFF)};
    f.insert(f.end(), payload.begin(), payload.end());
    const std::uint32_t crc = crc24q_bitwise(f);
    // The CRC is appended most significant byte first.
    f.push_back(static_cast<std::uint8_t>(crc >> 16));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    f.push_back(static_cast<std::uint8_t>(crc));
    return f;
}

TEST(Crc24q, CheckValuesAndBitwiseEquivalence) {
    EXPECT_EQ(crc24q(str_bytes("123456789")), 0xCDE703u);
    EXPECT_EQ(crc24q(str_bytes("abc")), 0x9FF359u);
    EXPECT_EQ(crc24q({}), 0u);
    // Seed 7 makes the random buffers the same on every run, and streaming the length names the
    // first size where the two CRC forms disagree.
    std::mt19937 rng(7);
    for (std::size_t len = 0; len < 300; ++len) {
        Bytes b(len);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        ASSERT_EQ(crc24q(b), crc24q_bitwise(b)) << len;
    }
}

TEST(GetBits, FieldsAndSignExtension) {
    const Bytes ones(5, 0xFF);
    // Arguments are buffer, first bit counted from the top bit of byte 0, bit count and sign
    // extension. Thirty-eight set bits read as -1 signed and 2^38-1 unsigned.
    EXPECT_EQ(get_bits(ones, 2, 38, true), -1);
    EXPECT_EQ(get_bits(ones, 2, 38, false), (std::int64_t{1} << 38) - 1);
    // A lone top bit in a signed 38-bit field is the most negative value, -2^37.
    EXPECT_EQ(get_bits(hex("80 00 00 00 00"), 0, 38, true), -(std::int64_t{1} << 37));
    // The first 12 bits 0x3ED give 1005. The default is unsigned, and a zero-length field reads 0
    // even when signed.
    EXPECT_EQ(get_bits(hex("3E D0"), 0, 12), 1005);
    EXPECT_EQ(get_bits(hex("3E D0"), 4, 0, true), 0);
    EXPECT_EQ(get_bits(hex("A5"), 1, 3), 2);  // 1010 0101: bits 1-3 are 010
    // Bits 8 to 16 need 17 bits but two bytes hold only 16, so the read throws.
    EXPECT_THROW((void)get_bits(hex("3E D0"), 8, 9), std::out_of_range);
}

TEST(EcefToLla, OriginAndReferencePoint) {
    // At the Earth's centre latitude and longitude come out 0, and altitude is minus the
    // equatorial radius of 6378137 m.
    const Lla o = ecef_to_lla(0, 0, 0);
    EXPECT_EQ(o.lat, 0.0);
    EXPECT_EQ(o.lon, 0.0);
    EXPECT_DOUBLE_EQ(o.alt, -6378137.0);
    // ECEF metres for 31°N, 121°E, 20 m; the height must agree within 0.5 mm.
    const Lla p = ecef_to_lla(-2818292.6222, 4690426.5863, 3265903.8174);
    EXPECT_NEAR(p.lat, 31.0, 5e-10);
    EXPECT_NEAR(p.lon, 121.0, 5e-10);
    EXPECT_NEAR(p.alt, 20.0, 5e-4);
}

// Both frames decode to station 100 and the ECEF point from EcefToLla, so the geodetic fields
// match ecef_to_lla. length counts the whole frame with header and CRC: 25 and 27 bytes, for
// payloads of 19 and 21.
TEST(ParseRtcm, ReferenceStationFrames) {
    const auto a = parse_rtcm(F1005);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, 1005);
    EXPECT_EQ(a->name, "Base ARP");
    EXPECT_EQ(a->length, 25);
    ASSERT_TRUE(a->position);
    EXPECT_EQ(a->position->station, 100);
    EXPECT_NEAR(a->position->x, -2818292.6222, 5e-5);
    EXPECT_NEAR(a->position->y, 4690426.5863, 5e-5);
    EXPECT_NEAR(a->position->z, 3265903.8174, 5e-5);
    EXPECT_NEAR(a->position->lat, 31.0, 5e-10);
    EXPECT_NEAR(a->position->lon, 121.0, 5e-10);
    EXPECT_NEAR(a->position->alt, 20.0, 5e-4);
    EXPECT_FALSE(a->ant_height);

    const auto b = parse_rtcm(F1006);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->type, 1006);
    EXPECT_EQ(b->name, "Base ARP+height");
    EXPECT_EQ(b->length, 27);
    ASSERT_TRUE(b->position);
    EXPECT_EQ(b->position->station, 100);
    EXPECT_NEAR(b->position->x, -2818292.6222, 5e-5);
    ASSERT_TRUE(b->ant_height);
    EXPECT_NEAR(*b->ant_height, 1.5, 1e-12);
}

// Each byte of both frames is replaced by each of its 255 other values, about 13,000 variants in
// all. Every one must be rejected, whether the change hits the preamble, the length, the payload
// or the CRC.
TEST(ParseRtcm, AnySingleByteChangeInvalidates) {
    for (const Bytes* f : {&F1005, &F1006}) {
        for (std::size_t i = 0; i < f->size(); ++i) {
            for (int v = 0; v < 256; ++v) {
                if (v == (*f)[i]) continue;
                Bytes g = *f;
                g[i] = static_cast<std::uint8_t>(v);
                ASSERT_FALSE(parse_rtcm(g)) << "byte " << i << " = " << v;
            }
        }
    }
}

TEST(ParseRtcm, EdgeFrames) {
    const auto e = parse_rtcm(EMPTY);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, -1);
    EXPECT_EQ(e->name, "RTCM");
    EXPECT_EQ(e->length, 6);

    // Reserved bits are not examined.
    const auto r = parse_rtcm(frame(Bytes(F1005.begin() + 3, F1005.end() - 3), 0xFC));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 1005);
    EXPECT_TRUE(r->position);

    // A 1005 whose payload cannot hold the position: type, name and length only.
    const auto s = parse_rtcm(frame(Bytes(F1005.begin() + 3, F1005.begin() + 13)));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type, 1005);
    EXPECT_EQ(s->length, 16);
    EXPECT_FALSE(s->position);

    // 1006 with 19 and 20 payload bytes: position, no antenna height.
    for (std::size_t n : {19u, 20u}) {
        // Nineteen bytes, the size of a 1005 payload, are enough for the position; ant_height
        // needs the full 21-byte 1006 payload. The cast to long is for iterator arithmetic.
        const auto t = parse_rtcm(frame(Bytes(F1006.begin() + 3, F1006.begin() + 3 + static_cast<long>(n))));
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->position);
        EXPECT_FALSE(t->ant_height);
    }

    // One payload byte: type -1.
    EXPECT_EQ(parse_rtcm(frame(Bytes{0x3E}))->type, -1);
    // Other messages: type, name and length only.
    const auto m = parse_rtcm(frame(hex("43 50 00 11 22 33")));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, 1077);
    EXPECT_EQ(m->name, "GPS MSM7");
    EXPECT_FALSE(m->position);

    // Invalid: short, wrong preamble, length mismatch.
    EXPECT_FALSE(parse_rtcm(hex("D3 00 00 47 EA")));
    Bytes wrong = EMPTY;
    wrong[0] = 0xD2;
    EXPECT_FALSE(parse_rtcm(wrong));
    // One trailing byte makes the buffer longer than the length field says, so parse_rtcm must be
    // given exactly one frame, not a frame followed by more bytes.
    EXPECT_FALSE(parse_rtcm(concat({F1005, Bytes{0}})));
}

TEST(RtcmNames, Table) {
    const std::pair<int, const char*> names[] = {
        {1005, "Base ARP"}, {1006, "Base ARP+height"}, {1074, "GPS MSM4"}, {1077, "GPS MSM7"},
        {1084, "GLO MSM4"}, {1087, "GLO MSM7"},        {1094, "GAL MSM4"}, {1097, "GAL MSM7"},
        {1124, "BDS MSM4"}, {1127, "BDS MSM7"},        {1230, "GLO bias"}, {1004, "RTCM"}, {-1, "RTCM"},
    };
    // Types without an entry, such as 1004 and -1, fall back to "RTCM".
    for (const auto& [type, name] : names) EXPECT_EQ(rtcm_name(type), name);
}

// "V<type>" for a valid frame, "X" for an invalid one.
struct Cut {
    // One entry per callback, in the order the callbacks fire.
    std::vector<std::string> reports;
    // Bytes of every reported frame, valid or not, appended in order; comparing them with the
    // input shows that frames are handed over unchanged.
    Bytes frames;
};
void feed(RtcmSplitter& s, const Bytes& in, Cut& out) {
    s.feed(in, [&](ByteSpan f, const RtcmInfo* info) {
        // info is null for a frame that failed; otherwise its type is recorded.
        out.reports.push_back(info ? "V" + std::to_string(info->type) : "X");
        out.frames.insert(out.frames.end(), f.begin(), f.end());
    });
}

TEST(RtcmSplitter, FrameAcrossThreeFeedsReportedOnceWithItsBytes) {
    RtcmSplitter s;
    Cut c;
    // Two bytes, then 18, then the last 7 of the 27: nothing is reported until the final byte
    // arrives.
    feed(s, Bytes(F1006.begin(), F1006.begin() + 2), c);
    feed(s, Bytes(F1006.begin() + 2, F1006.begin() + 20), c);
    EXPECT_TRUE(c.reports.empty());
    feed(s, Bytes(F1006.begin() + 20, F1006.end()), c);
    EXPECT_EQ(c.reports, std::vector<std::string>{"V1006"});
    EXPECT_EQ(c.frames, F1006);
    EXPECT_EQ(s.buffered(), 0u);
}

TEST(RtcmSplitter, NmeaTextLeavesTwoBytes) {
    RtcmSplitter s;
    Cut c;
    Bytes text;
    while (text.size() < 5000) {
        const Bytes l = str_bytes("$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
        text.insert(text.end(), l.begin(), l.end());
    }
    text.resize(5000);
    // 5000 bytes of ASCII text contain no preamble, yet two bytes stay buffered, while a 4096-byte
    // run is kept in full; no callback fires for either.
    feed(s, text, c);
    EXPECT_EQ(s.buffered(), 2u);
    RtcmSplitter t;
    feed(t, Bytes(4096, 'x'), c);
    EXPECT_EQ(t.buffered(), 4096u);
    EXPECT_TRUE(c.reports.empty());
}

TEST(RtcmSplitter, FalsePreambleWaitsForItsLengthThenCountsOneInvalid) {
    RtcmSplitter s;
    Cut c;
    // The header claims 0x64 = 100 payload bytes, so the frame spans 106 bytes. After 105 bytes
    // the splitter holds them all and reports nothing.
    Bytes head = hex("D3 00 64");
    head.resize(105, 0x11);
    feed(s, head, c);
    EXPECT_TRUE(c.reports.empty());
    EXPECT_EQ(s.buffered(), 105u);
    // Byte 106 completes the claimed frame; the valid frame behind it is still reported.
    feed(s, concat({Bytes{0x22}, F1005, EMPTY}), c);
    // The false frame gives a single "X" with no resynchronisation inside it, and the real frames
    // right behind it still follow.
    EXPECT_EQ(c.reports, (std::vector<std::string>{"X", "V1005", "V-1"}));
}

TEST(RtcmSplitter, TwoHundredSmallFramesInOneChunk) {
    RtcmSplitter s;
    Cut c;
    Bytes chunk;
    // Two hundred six-byte frames, 1200 bytes, in a single feed.
    for (int i = 0; i < 200; ++i) chunk.insert(chunk.end(), EMPTY.begin(), EMPTY.end());
    feed(s, chunk, c);
    EXPECT_EQ(c.reports.size(), 200u);
    EXPECT_EQ(s.buffered(), 0u);
}

}  // namespace
}  // namespace vox
