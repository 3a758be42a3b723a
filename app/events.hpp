#pragma once
// Events carried from background threads to the UI thread, and the queue that carries them.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "protocols/rtcm.hpp"
#include "protocols/ubx_decoders.hpp"

namespace vox {

// The nine kinds: "log", "errorbox", "closed", "baud_changed", "nmea", "pvt", "tmode", "svin", "rtcm".
// A "closed" event carries the number of the reader run that ended, so the pump can tell an old
// reader's end from the current one's.
struct Event {
    using Value = std::variant<std::monostate, std::string, std::uint64_t, PvtInfo, TmodeInfo, SvinInfo, RtcmInfo>;
    std::string kind;
    Value value;
};

// Unbounded FIFO; any thread posts, only the pump takes.
class EventQueue {
public:
    void post(Event e) {
        std::lock_guard g(mu_);
        q_.push_back(std::move(e));
    }
    [[nodiscard]] std::optional<Event> try_take() {
        std::lock_guard g(mu_);
        if (q_.empty()) return std::nullopt;
        Event e = std::move(q_.front());
        q_.pop_front();
        return e;
    }
    [[nodiscard]] std::size_t size() const {
        std::lock_guard g(mu_);
        return q_.size();
    }

private:
    mutable std::mutex mu_;
    std::deque<Event> q_;
};

}  // namespace vox
