#pragma once
// The receiver-stream pipeline: what the serial reader does with every chunk it reads.
// RTCM splitter (counted under the stats lock), NMEA line assembler feeding the GSV sampler,
// UBX splitter feeding the three status decoders. Used by the reader and by stream-inspect.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "bytes.hpp"
#include "nmea.hpp"
#include "rtcm.hpp"
#include "ubx.hpp"
#include "ubx_decoders.hpp"

namespace vox {

// Statistics shared by the receiver stream and the NTRIP client stream; guarded by the owner's lock.
struct StreamStats {
    std::map<int, std::uint64_t> rtcm_counts;  // valid frames per message type
    std::uint64_t bad_rtcm = 0;                // frames that failed validation
    std::optional<RtcmInfo> last_base;         // newest 1005/1006 carrying a position
    SignalSamples signal_samples;              // GSV SNR values per talker
};

// Counts one cut frame (info == nullptr: invalid). The caller holds the stats lock.
void count_rtcm_frame(StreamStats& stats, const RtcmInfo* info);

class ReceiverPipeline {
public:
    struct Callbacks {
        // Valid frame, after it was counted; called outside the stats lock.
        std::function<void(ByteSpan frame, const RtcmInfo& info)> on_rtcm;
        std::function<void()> on_bad_rtcm;
        // Called before the line is sampled for GSV values.
        std::function<void(const std::string& line)> on_nmea;
        std::function<void(const PvtInfo&)> on_pvt;
        std::function<void(const TmodeInfo&)> on_tmode;
        std::function<void(const SvinInfo&)> on_svin;
    };

    ReceiverPipeline(StreamStats& stats, std::mutex& stats_lock, Callbacks callbacks);

    // RTCM reports first, then NMEA lines, then UBX records, each in stream order.
    void feed(ByteSpan chunk);
    // A new reader run: drops the NMEA line buffer and the UBX splitter; the RTCM splitter
    // (and any partial frame in it) lives as long as the pipeline.
    void new_run();

private:
    StreamStats& stats_;
    std::mutex& lock_;
    Callbacks cb_;
    RtcmSplitter rtcm_;
    NmeaLineAssembler nmea_;
    UbxSplitter ubx_;
    GsvSample gsv_;  // scratch record, reused for every line
};

}  // namespace vox
