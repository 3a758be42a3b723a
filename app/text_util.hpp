/*
 * Trims, splits off the first word and upper-cases text for the controller. first_word trims
 * before it scans, so leading white space never yields an empty word, and both helpers use one
 * white-space set.
 */
#pragma once
// Small text helpers of the controller.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace vox {

// Trims the white space Python's str.strip() removes for ASCII text.
[[nodiscard]] inline std::string trim(std::string_view s) {
    auto ws = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); };
    std::size_t b = 0, e = s.size();
    while (b < e && ws(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && ws(static_cast<unsigned char>(s[e - 1]))) --e;
    // Example: " ab\t" ends with b = 1 and e = 3 and returns "ab"; all-space or empty text returns
    // an empty string.
    return std::string(s.substr(b, e - b));
}

[[nodiscard]] inline std::string first_word(std::string_view s) {
    const std::string t = trim(s);
    auto ws = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); };
    // The word ends at the first white-space character after trimming; text without any comes back
    // whole.
    auto it = std::find_if(t.begin(), t.end(), [&](char c) { return ws(static_cast<unsigned char>(c)); });
    return std::string(t.begin(), it);
}

[[nodiscard]] inline std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace vox
