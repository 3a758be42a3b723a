// A UBX payload of any length and content through parse_tmode3 and the status texts.
#include <cstddef>
#include <cstdint>

#include "protocols/status_text.hpp"
#include "protocols/ubx_decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto r = vox::parse_tmode3(vox::ByteSpan(data, size));
    if (!r) return 0;
    return vox::tmode_text(*r).empty() || vox::tmode_log_line(*r).empty() ? 1 : 0;
}
