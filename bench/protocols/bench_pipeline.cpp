// Throughput of the receiver-stream pipeline on a realistic mixed stream: every capture of the
// test data concatenated, fed in 4096-byte chunks as the serial reader reads them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "protocols/pipeline.hpp"

namespace {

namespace fs = std::filesystem;

// Built once, on the first call, and kept for the whole process; `BM_Pipeline` calls it before its
// timed loop, so reading the files is never timed. Files ending in .chk, .json or .md are skipped.
// Sorting the paths makes the concatenation order, and so the byte stream, the same on every run.
const vox::Bytes& captures() {
    static const vox::Bytes all = [] {
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(VOXTRELL_TESTDATA_DIR)) {
            const auto ext = e.path().extension().string();
            if (e.is_regular_file() && ext != ".chk" && ext != ".json" && ext != ".md") files.push_back(e.path());
        }
        std::sort(files.begin(), files.end());
        vox::Bytes out;
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    }();
    return all;
}

// `chunk` must be above zero, or `off` never advances. For example, 10000 bytes fed in chunks of
// 4096 go in as 4096, 4096 and 1808; the last piece is clamped by `min`.
void feed_all(vox::ReceiverPipeline& p, const vox::Bytes& data, std::size_t chunk) {
    for (std::size_t off = 0; off < data.size(); off += chunk) {
        p.feed(vox::ByteSpan(data).subspan(off, std::min(chunk, data.size() - off)));
    }
}

// Every callback only bumps `events`, so the timing measures parsing and dispatch, not the work
// done by the consumers.
void BM_Pipeline(benchmark::State& state) {
    const vox::Bytes& data = captures();
    if (data.empty()) {
        state.SkipWithError("no captures found in " VOXTRELL_TESTDATA_DIR);
        return;
    }
    // This is the `Arg(4096)` registered below.
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::uint64_t events = 0;
    vox::ReceiverPipeline::Callbacks cb;
    cb.on_rtcm = [&](vox::ByteSpan, const vox::RtcmInfo&) { ++events; };
    cb.on_bad_rtcm = [&] { ++events; };
    cb.on_nmea = [&](const std::string&) { ++events; };
    cb.on_pvt = [&](const vox::PvtInfo&) { ++events; };
    cb.on_tmode = [&](const vox::TmodeInfo&) { ++events; };
    cb.on_svin = [&](const vox::SvinInfo&) { ++events; };
    // A fresh pipeline, stats and mutex are built in each iteration, so no parser state or counts
    // carry over. Building them is part of the timed cost.
    for (auto _ : state) {
        vox::StreamStats stats;
        std::mutex lock;
        vox::ReceiverPipeline p(stats, lock, cb);
        feed_all(p, data, chunk);
        benchmark::DoNotOptimize(stats.rtcm_counts.size());
    }
    benchmark::DoNotOptimize(events);
    // Iterations times the stream size gives the throughput figure reported in bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.counters["stream_bytes"] = static_cast<double>(data.size());
}
BENCHMARK(BM_Pipeline)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
