/*
 * Test helpers that build byte buffers from hex text, from string characters, by joining parts or
 * by reading a whole file, and that print bytes back as spaced upper-case hex for failure
 * messages. testdata() returns the directory given by the VOXTRELL_TESTDATA_DIR macro, so
 * read_file(testdata() / name) loads a fixture file.
 */
#pragma once
// Helpers shared by the protocol tests.
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocols/bytes.hpp"

namespace vox::test {

// "B5 62 01 07" -> bytes; blanks between pairs are optional.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        // Digits map to 0-9 and letters, after upper-casing, to 10 and up, so 'f' gives 15 while
        // 'g' gives 16 and '-' gives a negative value; the range check below rejects both.
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        if (v < 0 || v > 15) throw std::invalid_argument("bad hex");
        if (hi < 0) {
            hi = v;
        } else {
            // Two nibbles make one byte: for "B5", hi is 11 and v is 5, so 11 * 16 + 5 = 181,
            // which is 0xB5.
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(ByteSpan b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        // The high nibble is printed before the low one, so 0xB5 becomes "B" then "5", and bytes
        // are separated by single blanks.
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

inline Bytes str_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + p.string());
    // istreambuf_iterator copies every byte unformatted, including whitespace and zero bytes, from
    // the stream opened in binary mode.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::filesystem::path testdata() { return VOXTRELL_TESTDATA_DIR; }

}  // namespace vox::test
