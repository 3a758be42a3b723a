#pragma once
// NTRIP wire texts and the loose tests applied to what peers send. Pure functions, no I/O.
// Received texts are handled as ISO-8859-1: one character per byte, so byte strings compare as-is.
#include <string>
#include <string_view>

namespace vox::ntrip {

// ASCII white space plus the separators FS, GS, RS, US, as a trimmed entry field loses them.
[[nodiscard]] std::string trim(std::string_view s);
// Removes every leading '/'.
[[nodiscard]] std::string strip_leading_slashes(std::string_view s);
// Drops every byte outside 7-bit ASCII (a request goes out as ASCII).
[[nodiscard]] std::string ascii_only(std::string_view s);
// Each byte is one ISO-8859-1 character; the result is UTF-8 for logs and status texts.
[[nodiscard]] std::string latin1_to_utf8(std::string_view s);
// Bytes up to the first line end: LF, CR, VT, FF, FS, GS, RS or 0x85 (NEL).
[[nodiscard]] std::string_view first_line(std::string_view s);

// Port text: optional sign and decimal digits only. Throws std::invalid_argument otherwise.
// Range is not checked here: an out-of-range number fails where the socket is used.
[[nodiscard]] long parse_port(std::string_view text);
// Socket-level check of a parsed port; returns the failure text, empty when usable.
[[nodiscard]] std::string port_range_error(long port);

// Client (rover pull).
[[nodiscard]] std::string client_request(std::string_view mount, std::string_view user,
                                         std::string_view password);
// The reply header ends at CR LF CR LF; it is read one byte at a time up to this many bytes.
inline constexpr std::size_t CLIENT_HEADER_LIMIT = 4096;
// True when `header` is exactly one line starting "ICY" ended by CR LF: a version 1 status line,
// after which some casters send data at once. The header then ends there.
[[nodiscard]] bool icy_status_line(std::string_view header);
// Accepted when it contains "200" or "ICY" in any ASCII case.
[[nodiscard]] bool client_header_accepted(std::string_view header);

// Source (base push), version 1 login. The password is sent exactly as typed.
[[nodiscard]] std::string source_request(std::string_view password, std::string_view mount);
inline constexpr std::size_t SOURCE_REPLY_LIMIT = 256;
// Trims the raw reply (ISO-8859-1 white space) and returns it as UTF-8.
[[nodiscard]] std::string source_reply_text(std::string_view raw);
// Accepted when the trimmed reply contains "200" or "OK" in any ASCII case.
[[nodiscard]] bool source_reply_accepted(std::string_view reply);

// Local caster.
inline constexpr std::string_view CASTER_REPLY_NOT_FOUND = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view CASTER_REPLY_UNAUTHORIZED =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"NTRIP\"\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view CASTER_REPLY_OK = "ICY 200 OK\r\n\r\n";
inline constexpr std::size_t CASTER_REQUEST_LIMIT = 2048;

enum class RoverVerdict { wrong_mount, unauthorized, accepted };
// The request is judged on one read. Mount test first ("/" + mount anywhere in the request line,
// case-sensitive), then the Basic token of user:password on a line starting "authorization:"
// (ASCII case ignored, no blank before the colon); both empty means no authorisation.
// `mount`, `user` and `password` are UTF-8; the request is ISO-8859-1.
[[nodiscard]] RoverVerdict judge_rover_request(std::string_view request, std::string_view mount,
                                               std::string_view user, std::string_view password);
// The request line as it may be logged: a source login line ("SOURCE {password} /{mount}") has its
// password replaced by "***"; any other line is unchanged.
[[nodiscard]] std::string loggable_request_line(std::string_view line);
// Caster mount: trimmed, leading slashes removed, "RTK" when nothing is left.
[[nodiscard]] std::string caster_mount(std::string_view mount);

}  // namespace vox::ntrip
