// stream-inspect on every capture listed in EXPECTED.json: every figure must match.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the built stream-inspect program as a child process on captures in the test data directory
// and checks its JSON report. run() captures standard output and exit status through popen, and
// inspect() prefixes the quoted program path. expect_same compares expected and actual JSON
// recursively, with a relative tolerance for floating-point numbers. The tests cover the figures
// listed in EXPECTED.json, the key order, standard input against a file path, the --events mode,
// failure exits and empty input.
const fs::path DATA = VOXTRELL_TESTDATA_DIR;

struct Result {
    int status = -1;
    std::string out;
};

// Runs a shell command line and captures its standard output and exit status.
Result run(const std::string& cmd) {
    Result r;
    FILE* p = popen(cmd.c_str(), "r");
    // If the process cannot be started, status stays -1 and out stays empty, so the callers'
    // status checks fail.
    if (p == nullptr) return r;
    std::array<char, 65536> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    // A child that did not exit normally, such as one killed by a signal, gives -1 instead of a
    // status.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Only the program path is quoted here; callers quote file arguments themselves, so paths with
// spaces survive the shell.
std::string inspect(const std::string& args) { return std::string("'") + STREAM_INSPECT + "' " + args; }

json load_expected() {
    std::ifstream in(DATA / "EXPECTED.json");
    return json::parse(in);
}

void expect_same(const json& want, const json& got, const std::string& where) {
    // Numbers are compared as doubles when either side is floating, so an expected 3 still matches
    // a reported 3.0. The tolerance is 1e-9 relative, or 1e-9 absolute for magnitudes below 1.
    if (want.is_number_float() || (want.is_number() && got.is_number_float())) {
        ASSERT_TRUE(got.is_number()) << where;
        const double w = want.get<double>(), g = got.get<double>();
        EXPECT_NEAR(g, w, 1e-9 * std::max(1.0, std::fabs(w))) << where;
    } else if (want.is_object()) {
        ASSERT_TRUE(got.is_object()) << where << ": " << got.dump();
        // Objects must have the same key count, so an extra key in got fails; each expected key is
        // then compared recursively, with its dotted path in the message.
        EXPECT_EQ(want.size(), got.size()) << where << ": " << got.dump();
        for (const auto& [k, v] : want.items()) {
            ASSERT_TRUE(got.contains(k)) << where << "." << k;
            expect_same(v, got[k], where + "." + k);
        }
    } else {
        // Arrays, strings, booleans, null and integer pairs must match exactly.
        EXPECT_EQ(got, want) << where;
    }
}

TEST(StreamInspect, EveryCaptureGivesTheExpectedFigures) {
    const json expected = load_expected();
    // At least 17 captures must be listed, so a truncated or empty expectations file fails here.
    ASSERT_GE(expected.size(), 17u);
    for (const auto& [name, want] : expected.items()) {
        SCOPED_TRACE(name);
        const Result r = run(inspect("'" + (DATA / name).string() + "'"));
        ASSERT_EQ(r.status, 0);
        const json got = json::parse(r.out);
        for (const auto& [key, value] : want.items()) {
            if (key == "gpsdecode_equal") continue;
            ASSERT_TRUE(got.contains(key)) << key;
            expect_same(value, got[key], key);
        }
        // seconds and mb_per_s depend on the machine, so only their type is checked.
        EXPECT_TRUE(got["seconds"].is_number());
        EXPECT_TRUE(got["mb_per_s"].is_number());
    }
}

TEST(StreamInspect, OutputKeysInOrder) {
    const Result r = run(inspect("'" + (DATA / "rtcm3/hemi.rtcm").string() + "'"));
    ASSERT_EQ(r.status, 0);
    // ordered_json keeps keys in document order, which the plain json type would sort.
    const auto got = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "seconds", "mb_per_s", "rtcm_counts", "bad_rtcm", "last_base",
                                              "nmea_lines", "ubx", "status"}));
    std::vector<std::string> status;
    for (const auto& [k, v] : got["status"].items()) status.push_back(k);
    EXPECT_EQ(status, (std::vector<std::string>{"pos", "fix", "tmode", "svin", "base", "rtcm", "signal"}));
    // The serialised last_base is searched as text for the key.
    EXPECT_EQ(got["last_base"].dump().find("ant_height"), std::string::npos);  // 1005 has none
}

TEST(StreamInspect, StandardInputAndEvents) {
    const std::string file = "'" + (DATA / "mixed/pygpsdata-MIXED-RTCM3.log").string() + "'";
    const Result a = run(inspect(file));
    const Result b = run("cat " + file + " | " + inspect("-"));
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    json ja = json::parse(a.out), jb = json::parse(b.out);
    // Timing figures vary from run to run, so they are removed before the file and standard-input
    // results are compared.
    for (auto* j : {&ja, &jb}) j->erase("seconds"), j->erase("mb_per_s");
    EXPECT_EQ(ja, jb);

    const Result e = run(inspect("--events " + file));
    ASSERT_EQ(e.status, 0);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < e.out.size()) {
        const auto nl = e.out.find('\n', at);
        lines.push_back(e.out.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_GE(lines.size(), 2u);
    // The JSON object still comes last, with the same figures.
    json last = json::parse(lines.back());
    last.erase("seconds");
    last.erase("mb_per_s");
    EXPECT_EQ(last, ja);
    std::size_t nmea = 0, rtcm = 0, pvt = 0;
    // Every line but the last must be an NMEA, RTCM or PVT event. Their counts must equal
    // nmea_lines, the sum of rtcm_counts, and ubx.pvt from the plain run.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto& l = lines[i];
        if (l.rfind("NMEA $", 0) == 0) ++nmea;
        else if (l.rfind("RTCM ", 0) == 0) ++rtcm;
        else if (l.rfind("PVT: lat=", 0) == 0) ++pvt;
        else ADD_FAILURE() << "unexpected event line: " << l;
        if (l.rfind("RTCM 1005 ", 0) == 0) {
            EXPECT_EQ(l, "RTCM 1005 Base ARP len=25 id=0 lat=32.065832545 lon=34.773819035 alt=72.134m");
        }
    }
    const json j = json::parse(a.out);
    EXPECT_EQ(nmea, j["nmea_lines"].get<std::size_t>());
    std::size_t frames = 0;
    for (const auto& [k, v] : j["rtcm_counts"].items()) frames += v.get<std::size_t>();
    EXPECT_EQ(rtcm, frames);
    EXPECT_EQ(pvt, j["ubx"]["pvt"].get<std::size_t>());
}

TEST(StreamInspect, MissingOrUnreadableFileIsExitTwoWithAMessage) {
    const fs::path missing = fs::temp_directory_path() / "no-such-capture.bin";
    // A missing file, a directory and no argument at all must each exit with status 2, name the
    // program in the output and print no JSON.
    for (const std::string& arg : {"'" + missing.string() + "'", "'" + fs::temp_directory_path().string() + "'", std::string()}) {
        SCOPED_TRACE(arg);
        // 2>&1 folds standard error into the captured output, so the error message can be checked.
        const Result r = run(inspect(arg) + " 2>&1");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find("stream-inspect"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('{'), std::string::npos) << "no JSON on failure";
    }
    const Result r = run(inspect("'" + missing.string() + "'") + " 2>&1");
    EXPECT_NE(r.out.find("No such file or directory"), std::string::npos) << r.out;
}

TEST(StreamInspect, EmptyInputIsNotAnError) {
    // Standard input from /dev/null gives zero bytes, which still succeeds with a null last_base
    // and "-" for the rtcm and signal status.
    const Result r = run(inspect("- < /dev/null"));
    ASSERT_EQ(r.status, 0);
    const json j = json::parse(r.out);
    EXPECT_EQ(j["bytes"], 0);
    EXPECT_TRUE(j["last_base"].is_null());
    EXPECT_EQ(j["status"]["rtcm"], "-");
    EXPECT_EQ(j["status"]["signal"], "-");
}

}  // namespace
