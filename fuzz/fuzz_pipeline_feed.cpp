// The receiver-stream pipeline on arbitrary bytes, cut into chunks whose sizes the input chooses.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "protocols/pipeline.hpp"
#include "protocols/status_text.hpp"

// An empty input returns at once, because `data[0]` is read below.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    vox::StreamStats stats;
    std::mutex lock;
    std::size_t sink = 0;
    vox::ReceiverPipeline::Callbacks cb;
    // Each callback adds the length of the status text it formats, so every event also runs the
    // text helpers on fuzzed values.
    cb.on_rtcm = [&](vox::ByteSpan f, const vox::RtcmInfo& i) { sink += f.size() + vox::rtcm_event_text(i).size(); };
    cb.on_bad_rtcm = [&] { ++sink; };
    cb.on_nmea = [&](const std::string& l) { sink += l.size(); };
    cb.on_pvt = [&](const vox::PvtInfo& p) { sink += vox::fix_text(p).size() + vox::pos_text(p).size(); };
    cb.on_tmode = [&](const vox::TmodeInfo& t) { sink += vox::tmode_log_line(t).size(); };
    cb.on_svin = [&](const vox::SvinInfo& s) { sink += vox::svin_log_line(s).size(); };
    vox::ReceiverPipeline p(stats, lock, cb);
    // The first byte picks the chunk size (1..256); a mid-stream new run is exercised too.
    const std::size_t chunk = std::size_t{data[0]} + 1;
    const vox::ByteSpan rest(data + 1, size - 1);
    for (std::size_t off = 0; off < rest.size(); off += chunk) {
        p.feed(rest.subspan(off, std::min(chunk, rest.size() - off)));
        // Only with a first byte of 0xFF (chunk 256): `new_run` comes right after the first chunk,
        // while the parsers may be partway through a frame.
        if (data[0] == 0xFF && off == 0) p.new_run();
    }
    sink += vox::signal_text(stats.signal_samples).size();
    sink += vox::rtcm_counts_text(stats.rtcm_counts, stats.bad_rtcm).size();
    if (stats.last_base) sink += vox::base_text(*stats.last_base).size();
    // Tying the result to `sink` keeps all the accumulated text work live, so none of it can be
    // optimised away.
    return sink == 0xFFFFFFFF ? 1 : 0;
}
