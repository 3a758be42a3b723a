#pragma once
// NMEA sentences and ASCII receiver commands; the NMEA line assembler; the GSV signal sampler.
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"

namespace vox {

// "$" body "*" XOR-checksum CR LF. Throws std::invalid_argument for a non-ASCII body.
[[nodiscard]] Bytes nmea_command(std::string_view body);
// "LB1020" takes "$" body CR LF without checksum; every other model goes through nmea_command.
[[nodiscard]] Bytes ascii_command(std::string_view model, std::string_view body);

// Assembles "$..." lines from the receiver stream: CR or LF ends a line, bytes above 0x7F are
// dropped, a line longer than 300 bytes is discarded. One instance per reader run.
class NmeaLineAssembler {
public:
    static constexpr std::size_t MAX_LINE = 300;
    void feed(ByteSpan data, const std::function<void(const std::string& line)>& sink);

private:
    void emit(const std::function<void(const std::string& line)>& sink);
    std::string buf_;  // raw bytes of the line being assembled, at most MAX_LINE
};

// talker -> newest SNR values (at most 80), oldest first.
using SignalSamples = std::map<std::string, std::deque<int>>;
inline constexpr std::size_t SIGNAL_SAMPLES_MAX = 80;

// Extracts the SNR values of a GSV line: (talker, values); empty values when the line gives none.
struct GsvSample { std::string talker; std::vector<int> values; };
[[nodiscard]] std::optional<GsvSample> gsv_sample(std::string_view line);
// The same into a caller's record, reusing its storage; false (and an empty record) without "GSV".
bool gsv_sample_into(std::string_view line, GsvSample& out);
// Appends a sample to the map and trims the talker's list to 80 (the caller holds its lock).
void add_gsv_sample(SignalSamples& samples, const GsvSample& sample);

}  // namespace vox
