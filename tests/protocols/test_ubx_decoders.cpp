// NAV-PVT, CFG-TMODE3 and NAV-SVIN decoders.
#include <gtest/gtest.h>

#include "protocols/ubx_decoders.hpp"
#include "test_util.hpp"

namespace vox {
namespace {

// Feeds hand-built payloads to parse_nav_pvt, parse_tmode3 and parse_svin and checks the decoded
// fields, the derived texts and the length limits. put() writes a value little-endian into a
// payload at an offset, with no bounds check, so the offset plus the width must fit the payload.
// pvt_payload() builds a NAV-PVT payload of any size with fixed date, time, position and accuracy
// values around a chosen fix type and flags byte.
void put(Bytes& p, std::size_t off, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) p[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes pvt_payload(std::uint8_t fix_type, std::uint8_t flags, std::size_t size = 92) {
    // 92 is the smallest accepted size; 91 is refused in ValuesAndLengths.
    Bytes p(size, 0);
    put(p, 4, 2025, 2);
    p[6] = 1, p[7] = 2, p[8] = 3, p[9] = 4, p[10] = 5;
    p[20] = fix_type;
    p[21] = flags;
    p[23] = 31;
    put(p, 24, static_cast<std::uint32_t>(1210000000), 4);        // lon, 1e-7 deg
    // The bit pattern of -1, read signed, gives a latitude of -1e-7 degrees.
    put(p, 28, static_cast<std::uint32_t>(-1), 4);                // lat
    put(p, 32, 999999, 4);                                        // ellipsoid height: not used
    put(p, 36, static_cast<std::uint32_t>(-12345), 4);            // mm above MSL
    // All ones read as unsigned millimetres gives 4294967.295 m.
    put(p, 40, 0xFFFFFFFF, 4);                                    // hAcc, unsigned mm
    put(p, 44, 480, 4);
    return p;
}

TEST(NavPvt, FixQuality) {
    struct Case { std::uint8_t flags, fix; const char* text; };
    const Case cases[] = {
        {0x82, 0, "RTK Fixed"},    {0x43, 3, "RTK Float"}, {0xC2, 3, "DGNSS / DGPS"}, {0xC0, 3, "3D / Single"},
        {0x00, 2, "2D / Single"},  {0x00, 5, "Time only"}, {0x00, 0, "No fix"},       {0x01, 1, "DR"},
        {0x00, 4, "GNSS+DR"},      {0x00, 6, "6"},         {0xFF, 3, "DGNSS / DGPS"},    {0xC1, 255, "255"},
    };
    for (const auto& c : cases) {
        const auto r = parse_nav_pvt(pvt_payload(c.fix, c.flags));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->quality, c.text) << int(c.flags) << "/" << int(c.fix);
    }
}

TEST(NavPvt, ValuesAndLengths) {
    const auto r = parse_nav_pvt(pvt_payload(3, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->utc, "2025-01-02 03:04:05");
    EXPECT_DOUBLE_EQ(r->lat, -1e-7);
    EXPECT_DOUBLE_EQ(r->lon, 121.0);
    // The height comes from the MSL field, -12345 mm, not from the ellipsoid field.
    EXPECT_DOUBLE_EQ(r->alt, -12.345);
    EXPECT_DOUBLE_EQ(r->hacc, 4294967.295);
    EXPECT_DOUBLE_EQ(r->vacc, 0.48);
    EXPECT_EQ(r->sats, 31);

    Bytes odd = pvt_payload(3, 0);
    put(odd, 4, 12345, 2);
    odd[6] = 13;  // no range checks
    EXPECT_EQ(parse_nav_pvt(odd)->utc, "12345-13-02 03:04:05");

    // One byte short of 92 is refused, extra bytes are ignored, and an empty payload is refused.
    EXPECT_FALSE(parse_nav_pvt(pvt_payload(3, 0, 91)));
    const auto longer = parse_nav_pvt(pvt_payload(3, 0, 100));
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->utc, r->utc);
    EXPECT_FALSE(parse_nav_pvt({}));
}

TEST(CfgTmode3, ModeText) {
    struct Case { int flags; const char* mode; };
    const Case cases[] = {
        {0x0000, "ROVER / Disabled"}, {0x0001, "BASE Survey-in"}, {0x0002, "BASE Fixed"}, {0x0003, "BASE Survey-in"},
        {0x0102, "BASE Fixed"},       {0x0100, "Unknown 0x0100"}, {0x0004, "Unknown 0x0004"}, {0xFF00, "Unknown 0xFF00"},
    };
    for (const auto& c : cases) {
        Bytes p(40, 0);
        // Flags are 16 bits at payload offset 2. 0x0102 is BASE Fixed, but 0x0100 or 0xFF00 on its
        // own is Unknown, and the raw flags are kept either way.
        put(p, 2, static_cast<std::uint64_t>(c.flags), 2);
        const auto r = parse_tmode3(p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->mode, c.mode);
        EXPECT_EQ(r->flags, c.flags);
    }
    EXPECT_FALSE(parse_tmode3({}));
    // Three bytes cannot hold the flags, but four are enough.
    EXPECT_FALSE(parse_tmode3(Bytes(3, 0)));
    EXPECT_EQ(parse_tmode3(Bytes{0, 0, 1, 0})->mode, "BASE Survey-in");
}

TEST(NavSvin, StatusAndValues) {
    struct Case { std::uint8_t valid, active; const char* status; };
    // A valid byte of 2 counts as valid, like 1.
    const Case cases[] = {{1, 1, "DONE/VALID"}, {0, 1, "RUNNING"}, {0, 0, "NOT ACTIVE"}, {2, 0, "DONE/VALID"}};
    for (const auto& c : cases) {
        Bytes p(40, 0);
        p[36] = c.valid;
        p[37] = c.active;
        const auto r = parse_svin(p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->valid, c.valid);
        EXPECT_EQ(r->active, c.active);
    }
    Bytes p(44, 0);
    put(p, 0, 0xFF, 1);  // version: not read
    put(p, 8, 90, 4);
    // x, y and z are read as signed centimetres and the mean accuracy in tenths of a millimetre,
    // so -150 gives -1.5 m, -1 gives -0.01 m and 25000 gives 2.5 m.
    put(p, 12, static_cast<std::uint32_t>(-150), 4);
    put(p, 16, 200, 4);
    put(p, 20, static_cast<std::uint32_t>(-1), 4);
    put(p, 24, 0x7F7F7F, 3);  // high-precision parts: not used
    put(p, 28, 25000, 4);
    put(p, 32, 91, 4);
    const auto r = parse_svin(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dur, 90u);
    EXPECT_DOUBLE_EQ(r->x, -1.5);
    EXPECT_DOUBLE_EQ(r->y, 2.0);
    EXPECT_DOUBLE_EQ(r->z, -0.01);
    EXPECT_DOUBLE_EQ(r->mean_acc, 2.5);
    EXPECT_EQ(r->obs, 91u);
    // 39 bytes, one short of 40, is refused.
    EXPECT_FALSE(parse_svin(Bytes(39, 0)));
}

}  // namespace
}  // namespace vox
