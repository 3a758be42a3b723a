// Any text line through the GSV sampler, the samples map and the signal text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocols/nmea.hpp"
#include "protocols/status_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vox::SignalSamples samples;  // grows across inputs, as the controller's map does
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (const auto s = vox::gsv_sample(line)) {
        for (const int v : s->values) {
            if (v < 0) std::abort();
        }
        vox::add_gsv_sample(samples, *s);
        for (const auto& [talker, list] : samples) {
            if (list.size() > vox::SIGNAL_SAMPLES_MAX) std::abort();
        }
        if (samples.size() > 64) samples.clear();
    }
    (void)vox::signal_text(samples);
    return 0;
}
