// Interoperability: our RTCM counts and reference positions equal those of gpsd's gpsdecode on
// the captures EXPECTED.json marks gpsdecode_equal.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "protocols/pipeline.hpp"
#include "test_util.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A reference station as both decoders report it: the station id and its x, y, z position in
// metres.
struct Station {
    int id;
    double x, y, z;
};

// counts maps each RTCM message type to the number of frames seen. std::map keeps its keys sorted,
// so two results compare equal with ==.
struct Decoded {
    std::map<int, std::uint64_t> counts;
    std::vector<std::pair<int, Station>> stations;  // (type, position) of each 1005/1006, in order
};

// gpsdecode prints one JSON object per message; a few message types come out as JSON that does
// not parse, so the type is then taken from the text.
Decoded run_gpsdecode(const fs::path& file) {
    Decoded d;
    // Stderr is discarded. A failed popen returns an empty result, which the comparison then sees
    // as no messages at all.
    FILE* p = popen(("gpsdecode < '" + file.string() + "' 2>/dev/null").c_str(), "r");
    if (p == nullptr) return d;
    std::string out;
    std::array<char, 65536> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    static const std::regex type_re(R"re("class":"RTCM3".*?"type":(\d+))re");
    std::size_t at = 0;
    // Output is split on newlines. A last line without one is still handled, since nl then becomes
    // the output size and at steps past the end.
    while (at < out.size()) {
        std::size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(at, nl - at);
        at = nl + 1;
        // With exceptions off, a line that is not valid JSON comes back discarded instead of
        // throwing. Such lines are counted only through the regex and never give a station.
        const json j = json::parse(line, nullptr, false);
        if (j.is_discarded()) {
            std::smatch m;
            if (std::regex_search(line, m, type_re)) ++d.counts[std::stoi(m[1])];
            continue;
        }
        if (!j.is_object() || j.value("class", "") != "RTCM3") continue;
        const int type = j["type"].get<int>();
        ++d.counts[type];
        // Only 1005 and 1006 records carrying an "x" field are kept, in output order, so they line
        // up pairwise with the pipeline's stations.
        if ((type == 1005 || type == 1006) && j.contains("x")) {
            d.stations.push_back({type, {j["station_id"].get<int>(), j["x"].get<double>(), j["y"].get<double>(), j["z"].get<double>()}});
        }
    }
    return d;
}

// The capture is fed in 4096-byte slices, the last one shorter. Counts are read from the
// statistics after the final feed, and stations come only from frames whose info carries a
// position.
Decoded run_pipeline(const fs::path& file) {
    Decoded d;
    vox::StreamStats stats;
    std::mutex lock;
    vox::ReceiverPipeline::Callbacks cb;
    cb.on_rtcm = [&](vox::ByteSpan, const vox::RtcmInfo& info) {
        if (info.position) {
            const auto& p = *info.position;
            d.stations.push_back({info.type, {p.station, p.x, p.y, p.z}});
        }
    };
    vox::ReceiverPipeline pipe(stats, lock, cb);
    const vox::Bytes data = vox::test::read_file(file);
    for (std::size_t off = 0; off < data.size(); off += 4096) {
        pipe.feed(vox::ByteSpan(data).subspan(off, std::min<std::size_t>(4096, data.size() - off)));
    }
    d.counts = stats.rtcm_counts;
    return d;
}

// The test is skipped where gpsdecode is absent, and only captures flagged gpsdecode_equal in
// EXPECTED.json are compared.
TEST(GpsdecodeInterop, RtcmCountsAndReferencePositions) {
    if (std::system("command -v gpsdecode > /dev/null 2>&1") != 0) GTEST_SKIP() << "gpsdecode (gpsd-clients) not installed";
    std::ifstream in(vox::test::testdata() / "EXPECTED.json");
    const json expected = json::parse(in);
    std::size_t compared = 0;
    for (const auto& [name, want] : expected.items()) {
        if (!want.value("gpsdecode_equal", false)) continue;
        SCOPED_TRACE(name);
        const fs::path file = vox::test::testdata() / name;
        const Decoded theirs = run_gpsdecode(file);
        const Decoded ours = run_pipeline(file);
        EXPECT_EQ(ours.counts, theirs.counts);
        // A size mismatch ends the whole test, since ASSERT returns from the test body. The
        // pairwise checks below therefore never index past either list.
        ASSERT_EQ(ours.stations.size(), theirs.stations.size());
        for (std::size_t i = 0; i < ours.stations.size(); ++i) {
            const auto& [ot, o] = ours.stations[i];
            const auto& [tt, t] = theirs.stations[i];
            EXPECT_EQ(ot, tt);
            EXPECT_EQ(o.id, t.id);
            // gpsdecode prints metres with four decimals: the field's 0.1 mm resolution.
            EXPECT_NEAR(o.x, t.x, 6e-5);
            EXPECT_NEAR(o.y, t.y, 6e-5);
            EXPECT_NEAR(o.z, t.z, 6e-5);
        }
        ++compared;
    }
    // At least ten compared captures are required, so the test cannot pass by skipping every
    // entry.
    EXPECT_GE(compared, 10u);
}

}  // namespace
