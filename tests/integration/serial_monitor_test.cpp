// The serial monitor reading the receiver simulator through a pseudo-terminal, with the real
// port layer, reader thread and pipeline, under a fake window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/serial_port.hpp"
#include "app/view.hpp"
#include "tests/integration/sim_child.hpp"

namespace {

namespace fs = std::filesystem;
using vox::TextTab;
using vox::test::SimChild;
using vox::test::SteadyClock;
using vox::test::TempDir;
using namespace std::chrono_literals;

// Records every UI call the App makes in public containers the tests inspect, and queues work
// posted from other threads until the test thread runs it through run_posted.
class FakeView : public vox::View {
public:
    void build_ui() override {}
    void append_lines(TextTab tab, const std::vector<std::string>& lines) override {
        // operator[] creates a tab's vector on its first append, so a tab that was never written
        // stays absent from the map, and has_line and count_lines report no match for it.
        auto& t = tabs[tab];
        t.insert(t.end(), lines.begin(), lines.end());
    }
    void set_status(const std::string& key, const std::string& text) override { status[key] = text; }
    void set_monitor_buttons(bool open_enabled, bool close_enabled) override {
        // Appends instead of overwriting, so tests can count transitions; closed_states counts the
        // pairs equal to (true, false).
        buttons.emplace_back(open_enabled, close_enabled);
    }
    void show_error(const std::string& title, const std::string& text) override { errors.push_back(title + ": " + text); }
    // Always declines, so any question the App asks gets the negative answer without blocking.
    bool ask_yes_no(const std::string&, const std::string&) override { return false; }
    void set_choices(const std::string& key, const std::vector<std::string>& values) override { choices[key] = values; }
    void set_config_title(const std::string&) override {}
    // Ignoring timers means periodic work runs only through the fixture's pump, which calls drain
    // and tick directly.
    void arm_timer(int, std::function<void()>) override {}  // the test runs drain and tick itself
    // Can be called from the reader thread, hence the mutex; the function is only stored here.
    void post_to_ui(std::function<void()> fn) override {
        std::lock_guard g(mu);
        posted.push_back(std::move(fn));
    }
    // Takes the queue under the lock and runs the functions after releasing it, so a function that
    // posts again does not deadlock; anything posted during the run waits for the next call.
    void run_posted() {
        std::vector<std::function<void()>> fns;
        {
            std::lock_guard g(mu);
            fns.swap(posted);
        }
        for (auto& f : fns) f();
    }

    // A substring match over every line of the tab, not a whole-line comparison.
    [[nodiscard]] bool has_line(TextTab tab, const std::string& needle) const {
        auto it = tabs.find(tab);
        if (it == tabs.end()) return false;
        for (const auto& l : it->second)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    [[nodiscard]] std::size_t count_lines(TextTab tab, const std::string& needle) const {
        auto it = tabs.find(tab);
        std::size_t n = 0;
        if (it != tabs.end())
            for (const auto& l : it->second) n += l.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }
    // For example, the history (false,true), (true,false), (true,false) gives 2.
    [[nodiscard]] std::size_t closed_states() const {
        std::size_t n = 0;
        for (const auto& b : buttons) n += (b.first && !b.second) ? 1 : 0;
        return n;
    }

    std::map<TextTab, std::vector<std::string>> tabs;
    std::map<std::string, std::string> status;
    std::vector<std::pair<bool, bool>> buttons;
    std::vector<std::string> errors;
    std::map<std::string, std::vector<std::string>> choices;

private:
    std::mutex mu;
    std::vector<std::function<void()>> posted;
};

// The directory iterator holds one descriptor of its own while it runs, and this cancels out when
// two counts are compared.
std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// rfind from position 0 can only match at the start, so this is a prefix test that never scans the
// rest of the string.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Each test gets its own runtime and app directories, a fresh FakeView and a started App; TearDown
// closes the serial line before destroying the App.
class SerialMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        // Simulators started by the test register in a folder of their own, which the port
        // listing of this process reads as well.
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        vox::AppEnv env;
        // Both directories point at a temporary folder, so settings written by the tests stay
        // inside it.
        env.app_dir = appdir.path();
        env.resource_dir = appdir.path();
        env.credentials = nullptr;
        app = std::make_unique<vox::App>(view, env);
        app->start();
    }
    void TearDown() override {
        if (app) {
            // Closing first asks the reader to stop, so the reset that follows does not start from
            // a live stream.
            app->close_serial();
            app.reset();  // waits a bounded time for the reader
        }
    }

    // Records the pseudo-terminal path the child prints first; EXPECT rather than ASSERT lets the
    // test go on with an empty device if nothing arrives within 5 s.
    std::unique_ptr<SimChild> start_sim(std::vector<std::string> args) {
        auto sim = std::make_unique<SimChild>(std::move(args));
        device = sim->first_line();
        EXPECT_EQ(device.rfind("/dev/pts/", 0), 0U) << device;
        return sim;
    }

    // One turn of the UI loop the fake window does not run itself: closures posted from the reader
    // first, then the App's drain and tick.
    void pump() {
        view.run_posted();
        app->drain();
        app->tick();
    }
    // pump runs before every check, so cond always sees state handled at least once; the default
    // limit is 5 s.
    bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
        return vox::test::wait_until(cond, limit, [this] { pump(); });
    }
    std::string status(const std::string& key) { return app->status_text(key); }

    // Chooses the device, opens the monitor and waits for the reader's "Serial opened" line.
    void open(const std::string& baud = "115200") {
        app->settings().set("port", device);
        app->settings().set("connect_baud", baud);
        // The log keeps lines from earlier opens in the same test, so only a count above this
        // baseline shows that this open succeeded.
        const std::size_t before = view.count_lines(TextTab::Log, "Serial opened: ");
        app->open_serial();
        ASSERT_TRUE(pump_until([&] { return view.count_lines(TextTab::Log, "Serial opened: ") > before; }))
            << "log: " << (view.tabs[TextTab::Log].empty() ? "" : view.tabs[TextTab::Log].back());
    }
    // Closes the monitor and waits until the reader's own "closed" event has been handled.
    void close() {
        // The target of two further closed states, following the comment above, covers both the
        // closed state set on request and the one that follows the reader's own event.
        const std::size_t before = view.closed_states();
        app->close_serial();
        ASSERT_TRUE(pump_until([&] { return view.closed_states() >= before + 2; }));
    }

    TempDir runtime;
    TempDir appdir;
    FakeView view;
    // Declared after view and the directories, so on destruction the App goes before them.
    std::unique_ptr<vox::App> app;
    std::string device;
};

TEST_F(SerialMonitor, SimulatorIsListedAndItsBaseStreamReachesEveryStatusLine) {
    auto sim = start_sim({"--mode", "survey", "--station", "42", "--rate", "2"});
    app->refresh_ports();
    // A listed entry is the device path, two spaces, a bar, two spaces and the simulator's
    // description; the whole entry, not the bare path, is what gets selected.
    const std::string entry = device + "  |  Voxtrell receiver simulator (u-blox, base survey-in)";
    const auto& ports = view.choices["port"];
    ASSERT_NE(std::find(ports.begin(), ports.end(), entry), ports.end());
    app->settings().set("port", entry);
    app->settings().set("connect_baud", "115200");
    app->open_serial();
    // Right after open_serial, and before any pump, the buttons already show open disabled and
    // close enabled.
    EXPECT_EQ(view.buttons.back(), std::make_pair(false, true));

    // The log names only the bare device and baud, so the description suffix was stripped from the
    // chosen entry.
    ASSERT_TRUE(pump_until([&] { return view.has_line(TextTab::Log, "] Serial opened: " + device + " @ 115200"); }));
    ASSERT_TRUE(pump_until([&] {
        return view.has_line(TextTab::RawNmea, "$GNGGA,") && view.has_line(TextTab::RawNmea, "$GNRMC,") &&
               view.has_line(TextTab::RawNmea, "$GBGSV,");
    }));
    // The first poll goes out as the reader starts; the answers fill the four UBX lines.
    ASSERT_TRUE(pump_until([&] { return status("svin") != "-" && status("tmode") != "-" && status("fix") != "-"; }));
    EXPECT_EQ(status("tmode"), "BASE Survey-in flags=0x0001");
    EXPECT_TRUE(starts_with(status("svin"), "RUNNING valid=0 active=1 dur=")) << status("svin");
    EXPECT_TRUE(starts_with(status("pos"), "lat=47.3769")) << status("pos");
    EXPECT_TRUE(starts_with(status("fix"), "3D / Single sats=")) << status("fix");
    EXPECT_TRUE(view.has_line(TextTab::Log, "TMODE3: BASE Survey-in flags=0x0001"));
    EXPECT_TRUE(view.has_line(TextTab::Log, "NAV-SVIN: RUNNING valid=0 active=1 dur="));

    // Waits until the RTCM status mentions each of the six message numbers the simulator sends in
    // this mode.
    ASSERT_TRUE(pump_until([&] {
        const std::string r = status("rtcm");
        return r.find("1005:") != std::string::npos && r.find("1077:") != std::string::npos &&
               r.find("1087:") != std::string::npos && r.find("1097:") != std::string::npos &&
               r.find("1127:") != std::string::npos && r.find("1230:") != std::string::npos;
    })) << status("rtcm");
    // 47.3769 N, 8.5417 E, 408 m above sea level = 455.4 m above the ellipsoid.
    EXPECT_TRUE(starts_with(status("base"), "id=42 lat=47.37690000")) << status("base");
    EXPECT_NE(status("base").find(" lon=8.54170000"), std::string::npos) << status("base");
    EXPECT_NE(status("base").find(" alt=455.400m"), std::string::npos) << status("base");
    EXPECT_TRUE(view.has_line(TextTab::RtcmDecoded, " RTCM 1005 Base ARP len=25 id=42 lat=47.37690000"));
    EXPECT_TRUE(view.has_line(TextTab::RtcmDecoded, " RTCM 1077 GPS MSM7 len="));
    ASSERT_TRUE(pump_until([&] { return status("signal").find("GA ") != std::string::npos; }));
    EXPECT_TRUE(starts_with(status("signal"), "GA ")) << status("signal");
    EXPECT_NE(status("signal").find(" | GB "), std::string::npos);
    EXPECT_NE(status("signal").find(" | GL "), std::string::npos);
    EXPECT_NE(status("signal").find(" | GP "), std::string::npos);

    // The polls repeat about every 2 s: each brings a new NAV-SVIN log line with a longer duration.
    std::vector<SteadyClock::time_point> seen{SteadyClock::now()};
    // Only NAV-SVIN lines beyond this baseline count as new poll answers.
    std::size_t svin_lines = view.count_lines(TextTab::Log, "NAV-SVIN: ");
    ASSERT_TRUE(pump_until(
        [&] {
            const std::size_t n = view.count_lines(TextTab::Log, "NAV-SVIN: ");
            if (n > svin_lines) {
                svin_lines = n;
                seen.push_back(SteadyClock::now());
            }
            return seen.size() == 3;
        },
        8000ms));
    // seen[0] is only the moment waiting began, so the gap is taken between two observed answers;
    // the 1.5 to 3.5 s bounds around the 2 s period allow for pump and 10 ms wait delays.
    const auto gap = std::chrono::duration<double>(seen[2] - seen[1]).count();
    EXPECT_GT(gap, 1.5);
    EXPECT_LT(gap, 3.5);
    close();
    EXPECT_EQ(view.buttons.back(), std::make_pair(true, false));
    EXPECT_TRUE(view.errors.empty());
}

TEST_F(SerialMonitor, StatusTextsFollowTheReceiverState) {
    struct Case {
        std::vector<std::string> args;
        std::string tmode, svin_prefix, fix_prefix;
    };
    // Each case gives the simulator arguments and the expected tmode text, svin prefix and fix
    // prefix; the same App is reopened for every case.
    const Case cases[] = {
        {{"--mode", "rover", "--rtk", "fixed"}, "ROVER / Disabled flags=0x0000",
         "NOT ACTIVE valid=0 active=0 dur=0s obs=0 acc=0.000m", "RTK Fixed sats="},
        {{"--mode", "done"}, "BASE Survey-in flags=0x0001", "DONE/VALID valid=1 active=0 dur=300s obs=300 acc=1.934m",
         "Time only sats="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // The previous case's child was destroyed at the end of its loop pass, which kills it if
        // it is still running.
        auto sim = start_sim(c.args);
        open();
        ASSERT_TRUE(pump_until([&] { return status("tmode") == c.tmode && starts_with(status("fix"), c.fix_prefix); }))
            << status("tmode") << " / " << status("fix");
        EXPECT_TRUE(starts_with(status("svin"), c.svin_prefix)) << status("svin");
        close();
    }
    // Both clean streams are expected to leave no badCRC field in the RTCM status.
    EXPECT_EQ(status("rtcm").find("badCRC"), std::string::npos);
}

TEST_F(SerialMonitor, CorruptedRtcmFramesAreCountedAsBadCrc) {
    auto sim = start_sim({"--mode", "done", "--bad-crc-every", "3", "--rate", "4"});
    open();
    ASSERT_TRUE(pump_until([&] { return status("rtcm").find(" badCRC=") != std::string::npos; })) << status("rtcm");
    EXPECT_NE(status("rtcm").find("1005:"), std::string::npos);
    EXPECT_TRUE(pump_until([&] { return starts_with(status("base"), "id=1 lat="); }));  // good frames still count
    close();
}

TEST_F(SerialMonitor, FalseSyncBytesCostFramesButTheStreamGoesOn) {
    auto sim = start_sim({"--mode", "done", "--false-sync-every", "20", "--rate", "10"});
    open();
    ASSERT_TRUE(pump_until([&] { return status("rtcm").find(" badCRC=") != std::string::npos; })) << status("rtcm");
    // Baselines are taken after the first bad CRC, so the wait below proves decoding carries on
    // after corruption, with more than three further frames of each kind.
    const std::size_t bases = view.count_lines(TextTab::RtcmDecoded, " RTCM 1005 ");
    const std::size_t sentences = view.count_lines(TextTab::RawNmea, "$GNGGA,");
    EXPECT_TRUE(pump_until([&] {
        return view.count_lines(TextTab::RtcmDecoded, " RTCM 1005 ") > bases + 3 &&
               view.count_lines(TextTab::RawNmea, "$GNGGA,") > sentences + 3;
    }));
    close();
}

TEST_F(SerialMonitor, LineNoiseBetweenSentencesLeavesThemIntact) {
    auto sim = start_sim({"--mode", "done", "--garbage-every", "2", "--rate", "5"});
    open();
    ASSERT_TRUE(pump_until([&] { return view.count_lines(TextTab::RawNmea, "$GNGGA,") >= 5; }));
    ASSERT_TRUE(pump_until([&] { return starts_with(status("svin"), "DONE/VALID"); }));
    // Recomputes each GGA and RMC checksum as the XOR of the bytes between '$' and '*', printed as
    // two upper-case hex digits; for example 'A' (0x41) XOR 'B' (0x42) gives "03". A noise byte
    // inside a sentence would break the match.
    for (const auto& line : view.tabs[TextTab::RawNmea]) {
        if (!starts_with(line, "$GNGGA,") && !starts_with(line, "$GNRMC,")) continue;
        const auto star = line.find('*');
        ASSERT_NE(star, std::string::npos) << line;
        unsigned x = 0;
        for (std::size_t i = 1; i < star; ++i) x ^= static_cast<unsigned char>(line[i]);
        EXPECT_EQ(line.substr(star + 1), fmt::format("{:02X}", x)) << line;
    }
    close();
}

TEST_F(SerialMonitor, HangUpStopsTheReaderAndALaterOpenWorks) {
    {
        // The inner scope destroys this child before the second simulator starts.
        auto sim = start_sim({"--hangup-after", "1.5", "--rate", "10"});
        open();
        ASSERT_TRUE(pump_until([&] { return view.has_line(TextTab::RawNmea, "$GNGGA,"); }));
        const std::size_t closed_before = view.closed_states();
        // The hang-up comes 1.5 s in, so this wait gets 8 s instead of the default.
        ASSERT_TRUE(pump_until([&] { return view.has_line(TextTab::Log, "] Serial stopped: "); }, 8000ms));
        ASSERT_TRUE(pump_until([&] { return view.closed_states() > closed_before; }));
        EXPECT_EQ(view.buttons.back(), std::make_pair(true, false));
        EXPECT_EQ(sim->wait_exit(), 0);
    }
    auto sim = start_sim({"--mode", "done"});
    const std::size_t lines = view.count_lines(TextTab::RawNmea, "$GNGGA,");
    open();
    // open has already waited for a new "Serial opened" line, so this checks that the line names
    // the new device.
    EXPECT_TRUE(view.has_line(TextTab::Log, "] Serial opened: " + device + " @ 115200"));
    EXPECT_TRUE(pump_until([&] { return view.count_lines(TextTab::RawNmea, "$GNGGA,") > lines; }));
    EXPECT_TRUE(pump_until([&] { return starts_with(status("svin"), "DONE/VALID"); }));
    close();
}

TEST_F(SerialMonitor, ALinkedSimulatorKeepsTheSavedChoiceAcrossRestarts) {
    const std::string link = (runtime.path() / "ttyGNSS").string();
    const std::string entry = link + "  |  Voxtrell receiver simulator (u-blox, base survey-in done)";
    {
        auto first = start_sim({"--mode", "done", "--link", link});
        app->refresh_ports();
        app->settings().set("port", entry);
        // SIGTERM makes the simulator remove its link and registry entry before exiting with 0.
        first->signal(SIGTERM);
        EXPECT_EQ(first->wait_exit(), 0);
    }
    auto second = start_sim({"--mode", "done", "--link", link});
    EXPECT_NE(second->pid(), 0);
    app->refresh_ports();  // the pseudo-terminal may differ, the listed name does not
    // The saved text survives the refresh because the new process lists the same link and
    // description.
    EXPECT_EQ(app->settings().text("port"), entry);
    // The selected port is the link path alone, without the description.
    EXPECT_EQ(app->selected_port(), link);
    // 9600 rather than the usual 115200, so the log line below shows the chosen baud.
    app->settings().set("connect_baud", "9600");
    app->open_serial();
    EXPECT_TRUE(pump_until([&] { return view.has_line(TextTab::Log, "] Serial opened: " + link + " @ 9600"); }));
    EXPECT_TRUE(pump_until([&] { return starts_with(status("svin"), "DONE/VALID"); }));
    close();
}

TEST_F(SerialMonitor, OpenCloseCyclesLeaveNoDescriptorBehind) {
    auto sim = start_sim({"--rate", "5"});
    open();  // a first cycle, so that lazily opened descriptors exist before counting
    close();
    const std::size_t before = open_fds();
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        open();
        close();
        // Stops after the first fatal failure in open or close, rather than spending up to 5 s on
        // each remaining cycle.
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(open_fds(), before);
    // A "Serial stopped" line would mean a reader ended by itself rather than through close.
    EXPECT_EQ(view.count_lines(TextTab::Log, "Serial stopped: "), 0U);
}

}  // namespace
