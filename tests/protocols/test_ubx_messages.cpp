// Builders of the UBX configuration and poll messages.
#include <gtest/gtest.h>

#include <functional>

#include "protocols/ubx.hpp"
#include "protocols/ubx_messages.hpp"
#include "test_util.hpp"

namespace vox {
namespace {

using test::hex;
using test::to_hex;

// Compares the UBX configuration and poll builders with complete expected frames, then checks
// single payload fields: survey-in conversions, rate periods, port masks and message-rate slots.
// It also checks the argument errors and the exported tables. payload() strips the six header
// bytes and the two checksum bytes, so fields are read with read_le at payload offsets. Each
// builder returns a full frame, so a wrong byte anywhere, checksum included, fails the comparison.
TEST(UbxMessages, CompleteFrames) {
    struct Case { const char* call; std::function<Bytes()> build; const char* frame; };
    const Case cases[] = {
        {"poll_nav_pvt", [] { return poll_nav_pvt(); }, "B5 62 01 07 00 00 08 19"},
        {"poll_svin", [] { return poll_svin(); }, "B5 62 01 3B 00 00 3C B5"},
        {"poll_tmode3", [] { return poll_tmode3(); }, "B5 62 06 71 00 00 77 6B"},
        {"cfg_prt UART1", [] { return cfg_prt("UART1", "38400", true, true); },
         "B5 62 06 00 14 00 01 00 00 00 D0 08 00 00 00 96 00 00 23 00 23 00 00 00 00 00 CF 30"},
        {"cfg_prt USB", [] { return cfg_prt("USB", "38400", false, true); },
         "B5 62 06 00 14 00 03 00 00 00 00 00 00 00 00 00 00 00 23 00 03 00 00 00 00 00 43 AE"},
        {"cfg_msg_rtcm", [] { return cfg_msg_rtcm(5, "UART1", 1); }, "B5 62 06 01 08 00 F5 05 00 01 00 00 00 00 0A 73"},
        {"cfg_msg_nmea", [] { return cfg_msg_nmea(0, "USB", 1); }, "B5 62 06 01 08 00 F0 00 00 00 00 01 00 00 00 26"},
        {"cfg_rate 25", [] { return cfg_rate(25); }, "B5 62 06 08 06 00 28 00 01 00 01 00 3E AA"},
        {"cfg_rate 1", [] { return cfg_rate(1); }, "B5 62 06 08 06 00 E8 03 01 00 01 00 01 39"},
        {"cfg_save", [] { return cfg_save(); }, "B5 62 06 09 0D 00 00 00 00 00 1F 1F 00 00 00 00 00 00 03 5D CB"},
        {"cfg_factory_clear", [] { return cfg_factory_clear(); },
         "B5 62 06 09 0D 00 1F 1F 00 00 00 00 00 00 00 00 00 00 03 5D C3"},
        {"cfg_reset", [] { return cfg_reset(); }, "B5 62 06 04 04 00 00 00 01 00 0F 66"},
        {"cfg_tmode3_survey_in", [] { return cfg_tmode3_survey_in("120", "30"); },
         "B5 62 06 71 28 00 00 00 01 00" " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         " 78 00 00 00 E0 93 04 00 00 00 00 00 00 00 00 00 8F 32"},
        {"cfg_tmode3_disabled", [] { return cfg_tmode3_disabled(); },
         "B5 62 06 71 28 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 9F 93"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // Both sides go through to_hex, so a failure prints readable hex.
        EXPECT_EQ(to_hex(c.build()), to_hex(hex(c.frame)));
    }
}

// The payload starts after sync, class, id and length, 6 bytes, and leaves out the 2 checksum
// bytes; the frame must be at least 8 bytes long.
ByteSpan payload(const Bytes& frame) { return ByteSpan(frame).subspan(6, frame.size() - 8); }

TEST(UbxMessages, SurveyInConversions) {
    struct Case { const char* dur; const char* acc; std::uint32_t dur_s, acc_01mm; };
    // The duration is cut to whole seconds. The accuracy in metres is multiplied by 10000 and
    // truncated to 0.1 mm, so 0.57 gives 5699 and 1.13 gives 11299. Surrounding spaces are
    // accepted, and a negative value that truncates to 0 becomes 0, while -1 s or -0.0001 m is
    // refused in RefusedArguments.
    const Case cases[] = {
        {"120", "30", 120, 300000},  {"90.9", "0.57", 90, 5699},  // 0.57 * 10000 = 5699.999999999999
        {"1", "1.13", 1, 11299},      {" 60 ", "2.5", 60, 25000}, {"-0.5", "-0.00001", 0, 0},
        {"4294967295", "1e-4", 4294967295u, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dur) + " / " + c.acc);
        const Bytes f = cfg_tmode3_survey_in(c.dur, c.acc);
        // 48 bytes: a 40-byte payload plus 8 framing bytes.
        ASSERT_EQ(f.size(), 48u);
        EXPECT_EQ(read_le<std::uint32_t>(payload(f), 24), c.dur_s);
        EXPECT_EQ(read_le<std::uint32_t>(payload(f), 28), c.acc_01mm);
    }
}

TEST(UbxMessages, RatePeriods) {
    for (const int hz : {1, 2, 4, 5, 8, 10, 20, 25, 40, 50, 100, 125, 200, 250, 500, 1000}) {
        // The period field, in milliseconds at payload offset 0, is 1000/hz for every rate that
        // divides 1000.
        EXPECT_EQ(read_le<std::uint16_t>(payload(cfg_rate(hz)), 0), 1000 / hz) << hz;
    }
    EXPECT_EQ(read_le<std::uint16_t>(payload(cfg_rate(8)), 0), 125);
}

TEST(UbxMessages, PortOutputMaskAndRateSlots) {
    struct Mask { bool rtcm, nmea; std::uint16_t mask; };
    // The output mask always has 0x01 and adds 0x02 for NMEA and 0x20 for RTCM3. The input mask at
    // offset 12 stays 0x23, the baud sits at offset 8 and the port id at offset 0.
    for (const Mask m : {Mask{true, true, 0x23}, Mask{false, true, 0x03}, Mask{true, false, 0x21}, Mask{false, false, 0x01}}) {
        const Bytes f = cfg_prt("UART2", "115200", m.rtcm, m.nmea);
        EXPECT_EQ(read_le<std::uint16_t>(payload(f), 14), m.mask);
        EXPECT_EQ(read_le<std::uint16_t>(payload(f), 12), 0x23);
        EXPECT_EQ(read_le<std::uint32_t>(payload(f), 8), 115200u);
        EXPECT_EQ(payload(f)[0], 2);
    }
    // After class and id come six rate slots indexed by port id, so UART1 fills the second, UART2
    // the third and USB the fourth.
    EXPECT_EQ(to_hex(payload(cfg_msg_rtcm(74, "UART2", 1))), "F5 4A 00 00 01 00 00 00");
    EXPECT_EQ(to_hex(payload(cfg_msg_rtcm(74, "ALL", 1))), "F5 4A 00 00 00 00 00 00");
    EXPECT_EQ(to_hex(payload(cfg_msg_nmea(65, "USB", 0))), "F0 41 00 00 00 00 00 00");
    // USB ignores the baud text entirely.
    EXPECT_NO_THROW((void)cfg_prt("USB", "AUTO"));
}

TEST(UbxMessages, RefusedArguments) {
    struct Case { const char* name; std::function<Bytes()> build; const char* message; };
    const Case cases[] = {
        {"rate 3", [] { return cfg_rate(3); }, "Position rate must divide 1000 ms exactly."},
        {"rate 0", [] { return cfg_rate(0); }, "Position rate must divide 1000 ms exactly."},
        {"rate -5", [] { return cfg_rate(-5); }, "Position rate must divide 1000 ms exactly."},
        {"port UART0", [] { return cfg_prt("UART0", "38400"); }, nullptr},
        {"baud text", [] { return cfg_prt("UART1", "AUTO"); }, nullptr},
        {"baud 2^32", [] { return cfg_prt("UART1", "4294967296"); }, nullptr},
        {"baud negative", [] { return cfg_prt("UART1", "-9600"); }, nullptr},
        {"msg id 256", [] { return cfg_msg_rtcm(256, "UART1", 1); }, nullptr},
        {"msg id -1", [] { return cfg_msg_nmea(-1, "UART1", 1); }, nullptr},
        {"rate 256", [] { return cfg_msg_nmea(0, "UART1", 256); }, nullptr},
        {"duration text", [] { return cfg_tmode3_survey_in("soon", "1"); }, nullptr},
        {"accuracy nan", [] { return cfg_tmode3_survey_in("60", "nan"); }, nullptr},
        {"accuracy inf", [] { return cfg_tmode3_survey_in("60", "inf"); }, nullptr},
        {"negative duration", [] { return cfg_tmode3_survey_in("-1", "1"); }, nullptr},
        {"negative accuracy", [] { return cfg_tmode3_survey_in("60", "-0.0001"); }, nullptr},
        {"duration above 32 bits", [] { return cfg_tmode3_survey_in("4294967296", "1"); }, nullptr},
        {"accuracy above 32 bits", [] { return cfg_tmode3_survey_in("60", "429497"); }, nullptr},
        {"empty duration", [] { return cfg_tmode3_survey_in("", "1"); }, nullptr},
    };
    // A null message only requires some explanatory text longer than five characters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)c.build();
            // Reaching this line means the builder accepted an argument it must refuse.
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            if (c.message) EXPECT_STREQ(e.what(), c.message);
            else EXPECT_GT(std::string(e.what()).size(), 5u);
        }
    }
}

TEST(UbxMessages, Tables) {
    // PORT_NAMES and PORT_IDS list the ports in the same order, with UART2 as id 2.
    EXPECT_EQ(PORT_NAMES[0], "UART1");
    EXPECT_EQ(PORT_NAMES[2], "USB");
    EXPECT_EQ(PORT_IDS[1].name, "UART2");
    EXPECT_EQ(PORT_IDS[1].id, 2);
    EXPECT_EQ(RTCM_MESSAGES.front().label, "1005 Station ARP");
    EXPECT_EQ(RTCM_MESSAGES.back().id, 0xE6);
    EXPECT_EQ(NMEA_MESSAGES[11].name, "GNS");
    EXPECT_EQ(NMEA_MESSAGES[11].id, 0x0D);
    // The three protocol bits OR to the 0x23 used as the input mask in PortOutputMaskAndRateSlots.
    EXPECT_EQ(UBX_PROTO | NMEA_PROTO | RTCM3_PROTO, 0x23);
}

}  // namespace
}  // namespace vox
