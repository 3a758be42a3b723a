#include "protocols/nmea.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace vox {

namespace {

// Cleans a command body: trim blanks, drop every leading "$", cut at the first "*".
std::string_view clean_body(std::string_view s) {
    const auto ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    s = s.substr(b, s.find_last_not_of(ws) - b + 1);
    while (!s.empty() && s.front() == '$') s.remove_prefix(1);
    if (const auto star = s.find('*'); star != std::string_view::npos) s = s.substr(0, star);
    return s;
}

void require_ascii(std::string_view body) {
    for (const char c : body) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            throw std::invalid_argument("Command contains a character outside 7-bit ASCII");
        }
    }
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Blanks trimmed from an assembled line: space, tab, LF, VT, FF, CR and 0x1C-0x1F.
bool is_line_blank(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

// Whether any byte is above 0x7F; eight bytes per step.
bool has_high_byte(const std::string& s) {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t acc = 0;
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        acc |= w;
    }
    for (; n > 0; --n, ++p) acc |= static_cast<unsigned char>(*p);
    return (acc & 0x8080808080808080ULL) != 0;
}

}  // namespace

Bytes nmea_command(std::string_view body) {
    const std::string_view b = clean_body(body);
    require_ascii(b);
    std::uint8_t ck = 0;
    for (const char c : b) ck ^= static_cast<std::uint8_t>(c);
    return to_bytes(fmt::format("${}*{:02X}\r\n", b, ck));
}

Bytes ascii_command(std::string_view model, std::string_view body) {
    const std::string_view b = clean_body(body);
    require_ascii(b);
    // The LB1020 takes its lines without a checksum.
    if (model == "LB1020") return to_bytes(fmt::format("${}\r\n", b));
    // Cleaned a second time inside: blanks uncovered by the first pass go as well.
    return nmea_command(b);
}

void NmeaLineAssembler::feed(ByteSpan data, const std::function<void(const std::string& line)>& sink) {
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        if (buf_.empty()) {
            // Outside a line only "$" matters.
            const void* hit = std::memchr(p + i, '$', n - i);
            if (hit == nullptr) return;
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
        }
        // Inside a line: find CR or LF, but no further than the byte that would overflow it.
        const std::size_t room = MAX_LINE - buf_.size();
        const std::size_t stop = std::min(n, i + room + 1);
        std::size_t j = stop;
        if (const void* lf = std::memchr(p + i, '\n', stop - i)) j = static_cast<const std::uint8_t*>(lf) - p;
        if (const void* cr = std::memchr(p + i, '\r', j - i)) j = static_cast<const std::uint8_t*>(cr) - p;
        buf_.append(reinterpret_cast<const char*>(p + i), std::min(j, i + room) - i);
        if (j < stop) {
            emit(sink);
            i = j + 1;
        } else if (j - i > room) {
            // More than MAX_LINE bytes: the sentence is dropped; wait for the next "$".
            buf_.clear();
            i = j;
        } else {
            i = j;
        }
    }
}

void NmeaLineAssembler::emit(const std::function<void(const std::string& line)>& sink) {
    // Decode as ASCII: bytes above 0x7F are dropped.
    if (has_high_byte(buf_)) {
        // Branch-free compaction: binary data caught between "$" and a line end is full of them.
        std::size_t k = 0;
        for (std::size_t i = 0; i < buf_.size(); ++i) {
            const char c = buf_[i];
            buf_[k] = c;
            k += static_cast<unsigned char>(c) <= 0x7F ? 1 : 0;
        }
        buf_.resize(k);
    }
    // Trim blanks at both ends (the line starts with "$", so the front rarely moves).
    std::size_t e = buf_.size();
    while (e > 0 && is_line_blank(static_cast<unsigned char>(buf_[e - 1]))) --e;
    buf_.resize(e);
    std::size_t b = 0;
    while (b < buf_.size() && is_line_blank(static_cast<unsigned char>(buf_[b]))) ++b;
    buf_.erase(0, b);
    if (!buf_.empty()) sink(buf_);
    buf_.clear();
}

bool gsv_sample_into(std::string_view line, GsvSample& out) {
    out.talker.clear();
    out.values.clear();
    if (line.find("GSV") == std::string_view::npos) return false;
    const std::string_view body = line.substr(0, line.find('*'));
    std::size_t index = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = body.find(',', start);
        const std::string_view field = body.substr(start, comma == std::string_view::npos ? body.npos : comma - start);
        if (index == 0) {
            // Talker: the two characters after "$", fewer if the field is shorter.
            if (!field.empty()) out.talker.assign(field.substr(1, 2));
        } else if (index >= 7 && (index - 7) % 4 == 0 && !field.empty()) {
            // Signal-to-noise of one satellite, dB-Hz: digits only, no range check.
            bool digits = true;
            long long v = 0;
            for (const char c : field) {
                if (c < '0' || c > '9') {
                    digits = false;
                    break;
                }
                v = std::min<long long>(v * 10 + (c - '0'), INT_MAX);  // saturates instead of overflowing
            }
            if (digits) out.values.push_back(static_cast<int>(v));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
        ++index;
    }
    return true;
}

std::optional<GsvSample> gsv_sample(std::string_view line) {
    GsvSample out;
    if (!gsv_sample_into(line, out)) return std::nullopt;
    return out;
}

void add_gsv_sample(SignalSamples& samples, const GsvSample& sample) {
    if (sample.values.empty()) return;
    auto& list = samples[sample.talker];
    list.insert(list.end(), sample.values.begin(), sample.values.end());
    while (list.size() > SIGNAL_SAMPLES_MAX) list.pop_front();
}

}  // namespace vox
