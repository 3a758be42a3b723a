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
