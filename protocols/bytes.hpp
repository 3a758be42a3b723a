#pragma once
// Byte spans and little-endian reads shared by the codecs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vox {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <typename T>
[[nodiscard]] constexpr T read_le(ByteSpan p, std::size_t off) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{p[off + i]} << (8 * i);
    return static_cast<T>(v);
}

}  // namespace vox

namespace vox {

// End of a splitter's feed: drops the consumed bytes [0, pos) in one move and rebases the offsets.
// Splitters call it once per feed, never once per frame.
inline void compact_consumed(Bytes& buf, std::size_t& pos, std::size_t& scanned) {
    scanned = scanned > pos ? scanned - pos : 0;
    if (pos == buf.size()) {
        buf.clear();
    } else if (pos > 0) {
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    pos = 0;
}

}  // namespace vox
