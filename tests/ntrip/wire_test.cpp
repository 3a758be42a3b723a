// Wire texts and the loose tests on what peers send.
#include <gtest/gtest.h>

#include "ntrip/ntrip.hpp"
#include "ntrip/wire.hpp"

namespace vox::ntrip {
namespace {

// Each pair pins one encoding rule. For example, "f" is the byte 0x66, or 011001 10; its six-bit
// groups 25 and 32 (zero-padded) give "Zg", and two "=" fill the block. The last two cases reach
// the top of the alphabet: 0xFF 0xFE 0xFD split into 63, 63, 59, 61 and give "//79", and 0xFB 0xEF
// split into 62, 62, 60 and give "++8=".
TEST(Base64, StandardAlphabetWithPadding) {
    struct Case {
        std::string_view in, out;
    } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {":", "Og=="},        {"user:pass", "dXNlcjpwYXNz"},
                 {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="}};
    for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

// The request is an HTTP/1.0 GET for "/" plus the mount, with a fixed agent header, a version
// header and a closing blank line. Every byte is compared, so any change to header order or text
// must be made here too.
TEST(ClientRequest, ExactBytesAlwaysWithAuthorization) {
    EXPECT_EQ(client_request("RTK", "user", "pass"),
              "GET /RTK HTTP/1.0\r\nUser-Agent: F9P-Voxtrell/1.0\r\nNtrip-Version: Ntrip/2.0\r\n"
              "Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    // Empty credentials still send the line, with the token of a lone colon.
    EXPECT_EQ(client_request("", "", ""),
              "GET / HTTP/1.0\r\nUser-Agent: F9P-Voxtrell/1.0\r\nNtrip-Version: Ntrip/2.0\r\n"
              "Authorization: Basic Og==\r\n\r\n");
    // Non-ASCII characters of the mount are dropped from the request; the token covers UTF-8 bytes.
    const auto r = client_request("Ba\xc3\xa9se", "\xc3\xa9", "p");
    // Both bytes of the two-byte UTF-8 character are removed, so "Ba" and "se" join into "Base".
    // The user keeps its bytes, and they appear only inside the Basic token.
    EXPECT_NE(r.find("GET /Base HTTP/1.0\r\n"), std::string::npos);
    EXPECT_NE(r.find("Authorization: Basic " + base64_encode("\xc3\xa9:p") + "\r\n"), std::string::npos);
}

// Each case checks acceptance and the first line together. The accepted set fits either a "200"
// anywhere in the header or a first line opening with "icy" in any case. The first line also ends
// at a vertical tab, 0x1C or 0x85, not only at CR or LF.
TEST(ClientHeader, LooseAcceptance) {
    struct Case {
        std::string_view header;
        bool accepted;
        std::string_view first;
    } cases[] = {
        {"ICY 200 OK\r\n\r\n", true, "ICY 200 OK"},
        {"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\n", true, "HTTP/1.1 200 OK"},
        {"SOURCETABLE 200 OK\r\n\r\n", true, "SOURCETABLE 200 OK"},
        {"HTTP/1.0 302 Found\r\nX: 200\r\n\r\n", true, "HTTP/1.0 302 Found"},  // "200" in a later line
        {"icy whatever\r\n\r\n", true, "icy whatever"},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"NTRIP\"\r\n\r\n", false,
         "HTTP/1.1 401 Unauthorized"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", false, "HTTP/1.1 404 Not Found"},
        {"ERROR - Bad Password\n\n", false, "ERROR - Bad Password"},
        {"Bad\x0bvt", false, "Bad"},
        {"Bad\x1crest", false, "Bad"},
        {"Bad\x85nel", false, "Bad"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client_header_accepted(c.header), c.accepted) << c.header;
        EXPECT_EQ(first_line(c.header), c.first) << c.header;
    }
    // 0xE9 is 233, so the lead byte is 0xC0 | (233 >> 6) = 0xC3 and the trail byte is 0x80 | (233
    // & 0x3F) = 0xA9.
    EXPECT_EQ(latin1_to_utf8("caf\xe9"), "caf\xc3\xa9");
    // Only an "ICY" first line ended by CR LF counts. A lone CR fails, an HTTP line fails, and a
    // first line ended by a bare LF fails even when a CR LF follows later.
    EXPECT_TRUE(icy_status_line("ICY 200 OK\r\n"));
    EXPECT_FALSE(icy_status_line("ICY 200 OK\r"));
    EXPECT_FALSE(icy_status_line("HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(icy_status_line("ICY 200 OK\nX: y\r\n"));
}

TEST(SourceLogin, RequestAndReply) {
    // The password and mount go into the line as given, apart from dropped non-ASCII bytes. An
    // empty password leaves two spaces, inner blanks stay, and a mount that already starts with
    // "/" ends up with two.
    EXPECT_EQ(source_request("secret", "BASE"), "SOURCE secret /BASE\r\nSource-Agent: F9P-Quarnby/1.0\r\n\r\n");
    EXPECT_EQ(source_request("", "BASE"), "SOURCE  /BASE\r\nSource-Agent: F9P-Quarnby/1.0\r\n\r\n");
    EXPECT_EQ(source_request(" p w ", "/BASE"), "SOURCE  p w  //BASE\r\nSource-Agent: F9P-Quarnby/1.0\r\n\r\n");
    EXPECT_EQ(source_request("p\xc3\xa9", "B\xc3\xa9"), "SOURCE p /B\r\nSource-Agent: F9P-Quarnby/1.0\r\n\r\n");

    // The reply is first trimmed, including the high bytes 0xA0 and 0x85, and only the trimmed
    // text is judged. Every case here fits a search for "ok" that ignores case.
    struct Case {
        std::string_view raw, text;
        bool accepted;
    } cases[] = {
        {"ICY 200 OK\r\n", "ICY 200 OK", true},  {"OK\r\n", "OK", true},
        {"  ok  ", "ok", true},                   {"ERROR - Bad Password\r\n", "ERROR - Bad Password", false},
        {"Mount taken, BrOKen\r\n", "Mount taken, BrOKen", true},  // "OK" inside a word passes
        {"", "", false},                          {"\xa0 no\x85", "no", false},
    };
    for (const auto& c : cases) {
        const auto text = source_reply_text(c.raw);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(source_reply_accepted(text), c.accepted) << c.raw;
    }
}

// The mount is judged before the credentials, so a wrong mount gives wrong_mount whatever the
// token. The cases fit a case-sensitive search for "/" plus the mount in the first line only, so
// "/RTK2" and "/x/RTK" match "RTK" but "/rtk" does not. An empty user and password make the caster
// open. An empty user with a password still needs the token of ":p". The header name and scheme
// match in any case, but a blank before the name or the colon hides the line.
TEST(CasterRequest, MountThenAuthorisation) {
    const std::string tok = base64_encode("u:p");
    struct Case {
        std::string_view name;
        std::string request;
        std::string_view mount, user, password;
        RoverVerdict verdict;
    } cases[] = {
        {"plain", "GET /RTK HTTP/1.1\r\n\r\n", "RTK", "", "", RoverVerdict::accepted},
        {"prefix", "GET /RTK2 HTTP/1.0\r\n\r\n", "RTK", "", "", RoverVerdict::accepted},
        {"nested", "GET /x/RTK\r\n\r\n", "RTK", "", "", RoverVerdict::accepted},
        {"sourcetable", "GET / HTTP/1.0\r\n\r\n", "RTK", "", "", RoverVerdict::wrong_mount},
        {"case", "GET /rtk HTTP/1.0\r\n\r\n", "RTK", "", "", RoverVerdict::wrong_mount},
        {"empty", "", "RTK", "", "", RoverVerdict::wrong_mount},
        {"mount in later line", "GET / HTTP/1.0\r\nX: /RTK\r\n\r\n", "RTK", "", "", RoverVerdict::wrong_mount},
        {"auth ok", "GET /RTK HTTP/1.0\r\nAuthorization: Basic " + tok + "\r\n\r\n", "RTK", "u", "p",
         RoverVerdict::accepted},
        {"lower case", "GET /RTK HTTP/1.0\r\nauthorization: basic " + tok + "\r\n\r\n", "RTK", "u", "p",
         RoverVerdict::accepted},
        {"blank before name", "GET /RTK HTTP/1.0\r\n Authorization: Basic " + tok + "\r\n\r\n", "RTK", "u", "p",
         RoverVerdict::unauthorized},
        {"blank before colon", "GET /RTK HTTP/1.0\r\nAuthorization : Basic " + tok + "\r\n\r\n", "RTK", "u", "p",
         RoverVerdict::unauthorized},
        {"no auth line", "GET /RTK HTTP/1.0\r\n\r\n", "RTK", "u", "p", RoverVerdict::unauthorized},
        {"wrong token", "GET /RTK HTTP/1.0\r\nAuthorization: Basic " + base64_encode("u:x") + "\r\n\r\n", "RTK",
         "u", "p", RoverVerdict::unauthorized},
        {"empty user", "GET /RTK HTTP/1.0\r\nAuthorization: Basic " + base64_encode(":p") + "\r\n\r\n", "RTK", "",
         "p", RoverVerdict::accepted},
        {"empty user, none sent", "GET /RTK HTTP/1.0\r\n\r\n", "RTK", "", "p", RoverVerdict::unauthorized},
        {"both wrong gives 404", "GET /X HTTP/1.0\r\nAuthorization: Basic eA==\r\n\r\n", "RTK", "u", "p",
         RoverVerdict::wrong_mount},
        {"open caster ignores auth", "GET /RTK HTTP/1.0\r\nAuthorization: Basic eA==\r\n\r\n", "RTK", "", "",
         RoverVerdict::accepted},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge_rover_request(c.request, c.mount, c.user, c.password), c.verdict) << c.name;
}

// Everything between "SOURCE" and the last word starting with "/" becomes "***", so a password
// containing a space is hidden whole. A line with no mount keeps only the mask, and other methods
// pass through unchanged.
TEST(CasterRequest, SourcePasswordNeverReachesTheLog) {
    EXPECT_EQ(loggable_request_line("SOURCE secret /BASE"), "SOURCE *** /BASE");
    EXPECT_EQ(loggable_request_line("SOURCE  /BASE"), "SOURCE *** /BASE");
    EXPECT_EQ(loggable_request_line("SOURCE my pass /a /b"), "SOURCE *** /b");
    EXPECT_EQ(loggable_request_line("SOURCE secret"), "SOURCE ***");
    EXPECT_EQ(loggable_request_line("GET /X HTTP/1.0"), "GET /X HTTP/1.0");
}

TEST(CasterRequest, ExactReplies) {
    // The sizes pin the exact bytes of the two error replies, so any change to their text must
    // update these counts.
    EXPECT_EQ(CASTER_REPLY_NOT_FOUND.size(), 45u);
    EXPECT_EQ(CASTER_REPLY_UNAUTHORIZED.size(), 87u);
    EXPECT_EQ(CASTER_REPLY_OK, "ICY 200 OK\r\n\r\n");
}

TEST(Texts, MountsAndPorts) {
    // The mount is trimmed first and then loses its leading slashes, falling back to "RTK" when
    // nothing is left. "/ base" keeps its inner space because the trim ran before the slash was
    // removed.
    EXPECT_EQ(caster_mount(""), "RTK");
    EXPECT_EQ(caster_mount("  "), "RTK");
    EXPECT_EQ(caster_mount("///"), "RTK");
    EXPECT_EQ(caster_mount(" //base "), "base");
    EXPECT_EQ(caster_mount("/ base"), " base");
    EXPECT_EQ(strip_leading_slashes(trim("  //RTK ")), "RTK");
    // parse_port checks only that the whole text is a signed integer, so "-7" parses. An
    // eleven-digit value, like text with any stray character, throws invalid_argument.
    EXPECT_EQ(parse_port("2101"), 2101);
    EXPECT_EQ(parse_port("+7"), 7);
    EXPECT_EQ(parse_port("-7"), -7);
    for (const char* bad : {"", "abc", "21 01", "2101x", "1.5", "+", "99999999999"})
        EXPECT_THROW((void)parse_port(bad), std::invalid_argument) << bad;
    // The range 0 to 65535 is checked here rather than by parse_port; an empty string means the
    // port fits.
    EXPECT_EQ(port_range_error(65535), "");
    EXPECT_EQ(port_range_error(65536), "port must be 0-65535");
    EXPECT_EQ(port_range_error(-1), "port must be 0-65535");
}

// The list depends on the host's interfaces, so the test checks only that loopback comes first and
// that no address appears twice.
TEST(LocalIps, LoopbackFirstNoDuplicates) {
    const auto ips = local_ips();
    ASSERT_FALSE(ips.empty());
    EXPECT_EQ(ips.front(), "127.0.0.1");
    for (std::size_t i = 0; i < ips.size(); ++i)
        for (std::size_t k = i + 1; k < ips.size(); ++k) EXPECT_NE(ips[i], ips[k]);
}

}  // namespace
}  // namespace vox::ntrip
