// ASCII command framing, the NMEA line assembler and the GSV signal sampler.
#include <gtest/gtest.h>

#include "protocols/nmea.hpp"
#include "test_util.hpp"

namespace vox {
namespace {

using test::concat;
using test::str_bytes;
using test::to_hex;

// Copies the framed bytes into a string so lines can be compared as text.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The body is trimmed, loses any leading "$" signs and anything from a "*" on, then gets a "$", a
// "*" with the two-digit uppercase XOR of its bytes, and CR LF. For "PAIR005", the XOR of 0x50,
// 0x41, 0x49, 0x52, 0x30, 0x30, 0x35 is 0x3F. The kept space adds 0x20 and gives 0x1F, and an
// empty body XORs to 00.
TEST(NmeaCommand, Framing) {
    struct Case { const char* body; const char* line; };
    const Case cases[] = {
        {"PQTMVERNO", "$PQTMVERNO*58\r\n"},
        {" $PAIR062,0,1*00 ", "$PAIR062,0,1*3F\r\n"},
        {"$$PAIR005", "$PAIR005*3F\r\n"},
        {"PAIR005 *", "$PAIR005 *1F\r\n"},  // the space stays in the body and the checksum
        {"", "$*00\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(nmea_command(c.body)), c.line) << c.body;
    EXPECT_EQ(to_hex(nmea_command("PQTMVERNO")), "24 50 51 54 4D 56 45 52 4E 4F 2A 35 38 0D 0A");
}

// One model gets the cleaned body between "$" and CR LF with no checksum, and its single cleaning
// keeps a blank left before the "*". The others use checksum framing and clean a second time,
// which removes that blank and also repeated "$" signs with blanks between them.
TEST(AsciiCommand, FramingByModel) {
    struct Case { const char* model; const char* body; const char* line; };
    const Case cases[] = {
        {"LB1020", "POLCFGSAVE", "$POLCFGSAVE\r\n"},
        {"LB1020", "$POLCFGPTVER*12", "$POLCFGPTVER\r\n"},
        {"LB1020", "POLCFGSAVE *", "$POLCFGSAVE \r\n"},
        {"LC29H", "PAIR005", "$PAIR005*3F\r\n"},
        {"LC29H", "PAIR005 *", "$PAIR005*3F\r\n"},  // the second cleaning removes the space
        {"LG290P", " $ $PQTMVERNO", "$PQTMVERNO*58\r\n"},
        {"ZED-F9P / NEO-F9P", "PQTMVERNO", "$PQTMVERNO*58\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(ascii_command(c.model, c.body)), c.line) << c.model << " " << c.body;
}

// A body with any byte above 0x7F is rejected with invalid_argument under every framing. The check
// runs only after the "*" and its tail are cut, so a high byte there is allowed.
TEST(AsciiCommand, NonAsciiBodyIsRefused) {
    EXPECT_THROW((void)nmea_command("PAIR\xC3\xA9"), std::invalid_argument);
    EXPECT_THROW((void)ascii_command("LB1020", "POLCFG\xE4"), std::invalid_argument);
    EXPECT_THROW((void)ascii_command("LC29H", "PAIR\xE4"), std::invalid_argument);
    // Whatever follows the "*" is dropped before framing.
    EXPECT_EQ(text(nmea_command("PAIR005*\xE4")), "$PAIR005*3F\r\n");
}

// One assembler is fed every chunk in turn, so a line may span chunk borders; each finished line
// is collected in order.
std::vector<std::string> lines_of(std::initializer_list<std::string> chunks) {
    NmeaLineAssembler a;
    std::vector<std::string> out;
    for (const auto& c : chunks) a.feed(str_bytes(c), [&](const std::string& l) { out.push_back(l); });
    return out;
}
using Lines = std::vector<std::string>;

// A line starts at "$" and ends at CR or LF, so junk before the "$" is skipped and empty lines
// between line ends yield nothing. A "$" inside an open line stays in it, trailing blanks and
// control bytes are trimmed, and bytes above 0x7F are dropped from the text. A line with no ending
// is held back rather than posted.
TEST(NmeaLineAssembler, Lines) {
    const std::string gga = "$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
    EXPECT_EQ(lines_of({gga + "\r\n"}), Lines{gga});
    EXPECT_EQ(lines_of({gga.substr(0, 20), gga.substr(20) + "\r", "\n"}), Lines{gga});
    EXPECT_EQ(lines_of({"garbage" + gga + "\n"}), Lines{gga});
    EXPECT_EQ(lines_of({"$A,$B\r\n"}), Lines{"$A,$B"});
    EXPECT_EQ(lines_of({"$A\r", "$B\n", "$C\r\n", "$D\n\r", "\r\n\r\n"}), (Lines{"$A", "$B", "$C", "$D"}));
    EXPECT_EQ(lines_of({"$A \t\x1c\r\n"}), Lines{"$A"});
    EXPECT_EQ(lines_of({"$GP\xB0GGA,\xFF" "1\r\n"}), Lines{"$GPGGA,1"});
    EXPECT_EQ(lines_of({"$A"}), Lines{});  // not finished yet
}

TEST(NmeaLineAssembler, DollarInsideBinaryStartsALine) {
    // A 0x24 inside a frame collects the bytes up to the next line end, and that line is posted.
    NmeaLineAssembler a;
    std::vector<std::string> out;
    a.feed(test::concat({test::hex("D3 00 04 24 41 0D 42 11 22 33"), str_bytes("$GNGLL,1*00\r\n")}),
           [&](const std::string& l) { out.push_back(l); });
    // The bytes from the 0x24 to the 0x0D make the posted "$A", and the rest of the frame is
    // skipped until the "$" of the real sentence.
    EXPECT_EQ(out, (Lines{"$A", "$GNGLL,1*00"}));
}

// The limit is 300 bytes counting the "$". s300 passes and s301, one byte longer, does not,
// whether or not it arrives in one piece.
TEST(NmeaLineAssembler, LengthLimit) {
    const std::string s300 = "$" + std::string(299, 'A');
    const std::string s301 = "$" + std::string(300, 'B');
    EXPECT_EQ(lines_of({s300 + "\r\n"}), Lines{s300});
    // A 301-byte sentence is dropped, and its bytes up to the next "$" are ignored.
    EXPECT_EQ(lines_of({s301 + "tail\r\n$OK\r\n"}), Lines{"$OK"});
    EXPECT_EQ(lines_of({s301.substr(0, 150), s301.substr(150), "xx\n$OK\n"}), Lines{"$OK"});
    // High bytes count toward the limit even though they are dropped from the line.
    EXPECT_EQ(lines_of({"$" + std::string(300, '\xFF') + "\n"}), Lines{});
}

// Values are the fourth field of each four-field satellite group after the count. An empty field,
// a trailing signal id and the "*" checksum add nothing, leading zeros parse, and the line holding
// "3A" and "-5" yields no values. The type must be an upper-case "GSV", and "$X,GSV" shows it is
// read at fixed positions after the talker. No checksum is needed.
TEST(GsvSample, Values) {
    struct Case { const char* line; const char* talker; std::vector<int> values; };
    const Case cases[] = {
        {"$GPGSV,2,1,07,05,45,120,38,12,30,200,,15,10,045,27,18,60,310,44*7F", "GP", {38, 27, 44}},
        {"$GBGSV,1,1,01,07,40,100,35,1*43", "GB", {35}},
        {"$GLGSV,1,1,00*65", "GL", {}},
        {"$GAGSV,1,1,02,01,40,100,3A,02,40,100,-5*00", "GA", {}},
        {"$GAGSV,1,1,02,01,40,100,007*00", "GA", {7}},
        {"$QZGSV,1,1,01,193,40,100,24", "QZ", {24}},
        {"$X,GSV", "X,", {}},
    };
    for (const auto& c : cases) {
        const auto s = gsv_sample(c.line);
        ASSERT_TRUE(s) << c.line;
        EXPECT_EQ(s->values, c.values) << c.line;
        if (!c.values.empty()) {
            EXPECT_EQ(s->talker, c.talker) << c.line;
        }
    }
    EXPECT_FALSE(gsv_sample("$GNGGA,123519,4807.038,N*47"));
    EXPECT_FALSE(gsv_sample("$GPgsv,1,1,01,07,40,100,35*43"));
    // The reusable form leaves nothing of an earlier line behind.
    GsvSample reused;
    ASSERT_TRUE(gsv_sample_into("$GPGSV,1,1,01,07,40,100,35*43", reused));
    EXPECT_EQ(reused.values, std::vector<int>{35});
    EXPECT_FALSE(gsv_sample_into("$GNGGA,1*00", reused));
    EXPECT_TRUE(reused.values.empty());
    EXPECT_TRUE(reused.talker.empty());
}

// A sample with no values adds no key. Each talker keeps only its newest 80 values, so 25 samples
// of four (0 to 99) leave 20 through 99.
TEST(GsvSample, MapKeepsNewestEighty) {
    SignalSamples m;
    add_gsv_sample(m, *gsv_sample("$GLGSV,1,1,00*65"));
    EXPECT_TRUE(m.empty());  // no value, no list
    for (int i = 0; i < 25; ++i) {
        add_gsv_sample(m, GsvSample{"GP", {4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3}});
    }
    ASSERT_EQ(m["GP"].size(), 80u);
    EXPECT_EQ(m["GP"].front(), 20);
    EXPECT_EQ(m["GP"].back(), 99);
}

}  // namespace
}  // namespace vox
