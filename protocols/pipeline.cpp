#include "protocols/pipeline.hpp"

namespace vox {

void count_rtcm_frame(StreamStats& stats, const RtcmInfo* info) {
    if (info == nullptr) {
        ++stats.bad_rtcm;
        return;
    }
    ++stats.rtcm_counts[info->type];
    if ((info->type == 1005 || info->type == 1006) && info->position) stats.last_base = *info;
}

ReceiverPipeline::ReceiverPipeline(StreamStats& stats, std::mutex& stats_lock, Callbacks callbacks)
    : stats_(stats), lock_(stats_lock), cb_(std::move(callbacks)) {}

void ReceiverPipeline::feed(ByteSpan chunk) {
    // Each consumer sees the whole chunk: RTCM first, then NMEA lines, then UBX packets.
    rtcm_.feed(chunk, [this](ByteSpan frame, const RtcmInfo* info) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            count_rtcm_frame(stats_, info);
        }
        // Callbacks run outside the lock: they may send to network peers or post events.
        if (info != nullptr) {
            if (cb_.on_rtcm) cb_.on_rtcm(frame, *info);
        } else if (cb_.on_bad_rtcm) {
            cb_.on_bad_rtcm();
        }
    });

    nmea_.feed(chunk, [this](const std::string& line) {
        if (cb_.on_nmea) cb_.on_nmea(line);
        if (gsv_sample_into(line, gsv_) && !gsv_.values.empty()) {
            std::lock_guard<std::mutex> guard(lock_);
            add_gsv_sample(stats_.signal_samples, gsv_);
        }
    });

    ubx_.feed(chunk, [this](std::uint8_t msg_class, std::uint8_t msg_id, ByteSpan payload) {
        if (msg_class == 0x01 && msg_id == 0x07) {
            if (auto r = parse_nav_pvt(payload); r && cb_.on_pvt) cb_.on_pvt(*r);
        } else if (msg_class == 0x06 && msg_id == 0x71) {
            if (auto r = parse_tmode3(payload); r && cb_.on_tmode) cb_.on_tmode(*r);
        } else if (msg_class == 0x01 && msg_id == 0x3B) {
            if (auto r = parse_svin(payload); r && cb_.on_svin) cb_.on_svin(*r);
        }
        // Everything else, acknowledgements included, is ignored here.
    });
}

void ReceiverPipeline::new_run() {
    nmea_ = NmeaLineAssembler{};
    ubx_ = UbxSplitter{};
}

}  // namespace vox
