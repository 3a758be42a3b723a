// One RTCM frame: parse_rtcm must never read out of bounds; a valid record must be consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocols/rtcm.hpp"
#include "protocols/status_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vox::ByteSpan frame(data, size);
    const auto info = vox::parse_rtcm(frame);
    if (!info) return 0;
    if (info->length != static_cast<int>(size)) std::abort();
    if (info->position && info->type != 1005 && info->type != 1006) std::abort();
    if (info->ant_height && !info->position) std::abort();
    (void)vox::rtcm_event_text(*info);
    return 0;
}
