/*
 * Builds the NTRIP request texts for the rover client and the base source, and applies loose
 * acceptance tests to what casters and rovers send back. Received bytes are treated as ISO-8859-1
 * and converted to UTF-8 only for comparison or display, while outgoing requests are stripped to
 * 7-bit ASCII. The rover judge and the log masking work line by line with the same line-end set as
 * first_line. Every function is pure and keeps no state, so callers may use it from any thread.
 */
#include "ntrip/wire.hpp"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "ntrip/ntrip.hpp"

namespace vox::ntrip {
namespace {

// Tab through CR is the range 0x09-0x0D; 0x1C-0x1F are the FS, GS, RS and US separators.
bool ascii_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
}

// White space of an ISO-8859-1 text also covers NEL (0x85) and NO-BREAK SPACE (0xA0).
bool latin1_space(unsigned char c) { return ascii_space(c) || c == 0x85 || c == 0xA0; }

bool line_end(unsigned char c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
           c == 0x85;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Plain sliding comparison with ASCII-only case folding; bytes above 0x7F must match exactly. An
// empty needle matches at position 0, so it returns true even for an empty hay.
bool contains_nocase(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && ascii_lower(hay[i + k]) == ascii_lower(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    // Cutting s to the prefix length first turns the search into an equality test of that one
    // window.
    return s.size() >= prefix.size() && contains_nocase(s.substr(0, prefix.size()), prefix);
}

template <typename Pred>
std::string_view trim_by(std::string_view s, Pred space) {
    std::size_t b = 0, e = s.size();
    while (b < e && space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && space(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Splits at the same line ends as first_line; CR LF counts as one end.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!line_end(static_cast<unsigned char>(s[i]))) continue;
        lines.push_back(s.substr(start, i - start));
        // CR followed by LF is skipped as one end, so "a\r\nb" gives "a" and "b", while "a\n\nb"
        // gives "a", an empty line and "b".
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // A text ending in a line end adds no empty last line: "a\r\n" gives only "a".
    if (start < s.size()) lines.push_back(s.substr(start));
    return lines;
}

}  // namespace

std::string trim(std::string_view s) { return std::string(trim_by(s, ascii_space)); }

std::string strip_leading_slashes(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size() && s[b] == '/') ++b;
    return std::string(s.substr(b));
}

std::string ascii_only(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
    return out;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            // Bytes 0x80-0xFF become two bytes with lead 0xC2 or 0xC3, e.g. 0xE9 turns into 0xC3
            // 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string_view first_line(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && !line_end(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(0, i);
}

long parse_port(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // At most nine digits keeps the value below 1,000,000,000, so std::stol cannot overflow even
    // with a 32-bit long.
    bool ok = !digits.empty() && digits.size() <= 9;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (!ok) throw std::invalid_argument(fmt::format("invalid port number: '{}'", text));
    long v = std::stol(std::string(digits));
    // Reading text[0] cannot go out of range, because digits being non-empty implies text is
    // non-empty.
    return text[0] == '-' ? -v : v;
}

std::string port_range_error(long port) {
    if (port < 0 || port > 65535) return "port must be 0-65535";
    return {};
}

std::string client_request(std::string_view mount, std::string_view user, std::string_view password) {
    std::string credentials = fmt::format("{}:{}", user, password);
    // The Base64 token is already ASCII, so ascii_only only removes non-ASCII bytes from the
    // mount.
    return ascii_only(fmt::format(
        "GET /{} HTTP/1.0\r\nUser-Agent: F9P-Voxtrell/1.0\r\nNtrip-Version: Ntrip/2.0\r\n"
        "Authorization: Basic {}\r\n\r\n",
        mount, base64_encode(credentials)));
}

bool icy_status_line(std::string_view header) {
    // find_first_of at size - 2 rules out any earlier CR or LF, so "ICY 200 OK\r\n" passes but
    // "ICY 200 OK\r\nX\r\n" does not.
    return header.size() >= 5 && header.starts_with("ICY") && header.ends_with("\r\n") &&
           header.find_first_of("\r\n") == header.size() - 2;
}

bool client_header_accepted(std::string_view header) {
    // "200" may appear anywhere in the header, not only in the status code.
    return header.find("200") != std::string_view::npos || contains_nocase(header, "ICY");
}

std::string source_request(std::string_view password, std::string_view mount) {
    return ascii_only(fmt::format("SOURCE {} /{}\r\nSource-Agent: F9P-Quarnby/1.0\r\n\r\n", password, mount));
}

std::string source_reply_text(std::string_view raw) { return latin1_to_utf8(trim_by(raw, latin1_space)); }

bool source_reply_accepted(std::string_view reply) {
    return reply.find("200") != std::string_view::npos || contains_nocase(reply, "OK");
}

RoverVerdict judge_rover_request(std::string_view request, std::string_view mount, std::string_view user,
                                 std::string_view password) {
    // Compare in UTF-8: the request's ISO-8859-1 characters against the typed mount.
    const std::string text = latin1_to_utf8(request);
    const auto lines = split_lines(text);
    const std::string_view request_line = lines.empty() ? std::string_view{} : lines.front();
    // This is a substring test, so mount "RTK" also matches a request line "GET /RTK2 HTTP/1.0".
    if (request_line.find(fmt::format("/{}", mount)) == std::string_view::npos) return RoverVerdict::wrong_mount;
    if (user.empty() && password.empty()) return RoverVerdict::accepted;
    const std::string token = base64_encode(fmt::format("{}:{}", user, password));
    // Every line is checked, the request line included, and the token may sit anywhere after the
    // header name.
    for (std::string_view line : lines)
        if (starts_with_nocase(line, "authorization:") && line.find(token) != std::string_view::npos)
            return RoverVerdict::accepted;
    return RoverVerdict::unauthorized;
}

std::string loggable_request_line(std::string_view line) {
    if (!line.starts_with("SOURCE ")) return std::string(line);
    // The last " /" marks the mount, so "SOURCE secret /RTK" is logged as "SOURCE *** /RTK".
    const auto mount = line.rfind(" /");
    if (mount == std::string_view::npos || mount < 6) return "SOURCE ***";
    return fmt::format("SOURCE ***{}", line.substr(mount));
}

std::string caster_mount(std::string_view mount) {
    // Leading slashes are removed after trimming, so " /RTK " gives "RTK" and "///" falls back to
    // "RTK".
    std::string m = strip_leading_slashes(trim(mount));
    return m.empty() ? std::string("RTK") : m;
}

}  // namespace vox::ntrip
