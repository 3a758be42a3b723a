#pragma once
// The controller's state. Internal to the application; tests reach it through App::impl().
#include <array>
#include <atomic>
#include <shared_mutex>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/events.hpp"
#include "app/settings_store.hpp"
#include "ntrip/ntrip.hpp"
#include "protocols/pipeline.hpp"
#include "protocols/rtcm.hpp"

namespace vox {

// One run of the serial reader; the thread is detached, and this record tells whether it ended.
struct ReaderRun {
    std::uint64_t number = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

inline constexpr std::array<std::string_view, 10> STATUS_KEYS{"pos", "fix", "tmode", "svin", "base",
                                                              "rtcm", "client", "ext", "local", "signal"};

struct App::Impl {
    App& app;
    View& view;
    AppEnv env;
    ConfigPaths paths;

    // Fields in the order the constructor creates them.
    bool header_image = false;  // the banner is the window's; the controller only knows it is absent
    std::shared_ptr<EventQueue> q = std::make_shared<EventQueue>();
    // Callbacks that may run after the controller is gone check this under its lock. The
    // destructor waits a bounded time for the lock (timed), and clears the flag in any case.
    struct LifeGuard {
        std::shared_timed_mutex mu;
        std::atomic<bool> alive{true};
    };
    std::shared_ptr<LifeGuard> guard = std::make_shared<LifeGuard>();
    mutable std::mutex ser_mu;            // guards the reference, not the port
    std::shared_ptr<SerialPort> ser;      // the monitor's port, shared with its borrowers
    std::shared_ptr<ReaderRun> reader;    // the current (or last) reader run
    std::atomic<bool> stop_event{false};
    std::mutex write_lock;
    std::mutex config_lock;
    std::atomic<bool> pause_reader{false};

    std::shared_ptr<NtripClient> ntrip_client;
    RtcmSplitter client_rtcm_buf;  // client worker thread only
    std::shared_ptr<NtripSource> ext_source;
    std::shared_ptr<LocalCaster> local_caster;

    StreamStats stats;  // rtcm_counts, bad_rtcm, last_base, signal_samples
    std::mutex stats_lock;  // guards stats; held for the update or read only
    // The receiver stream's pipeline; its RTCM splitter (rtcm_buf) lives as long as the controller.
    std::unique_ptr<ReceiverPipeline> pipeline;

    std::map<std::string, std::string> status;  // UI thread

    // Settings persistence.
    SettingsWriter writer;
    std::mutex cred_mu;
    bool credentials_ok = true;             // false once the store failed to answer
    bool credentials_warned = false;        // the user is told once per run
    std::map<std::string, std::string> stored_passwords;  // what the store holds, as far as we know

    // Event pump state (UI thread).
    bool in_drain = false;
    std::map<TextTab, std::vector<std::string>> pending;  // appends batched per pump run

    // Serial reader.
    std::atomic<std::uint64_t> run_counter{0};
    std::chrono::milliseconds poll_interval{2000};
    // How long the destructor waits for callbacks and the reader to let go.
    std::chrono::milliseconds shutdown_wait{3000};

    // Platform hooks a test may replace.
    std::function<std::vector<std::string>()> local_ips = [] { return vox::local_ips(); };
    // Records the shutdown steps in order; tests observe it.
    std::function<void(std::string_view step)> trace;

    Impl(App& a, View& v, AppEnv e);

    void post(Event e) { q->post(std::move(e)); }
    void step(std::string_view name) {
        if (trace) trace(name);
    }
    [[nodiscard]] std::string now_hhmmss() const;

    // Pump pieces.
    void handle(const Event& e);
    void append(TextTab tab, std::string line);
    void flush_pending();
    void set_status(const std::string& key, const std::string& text);

    // Settings pieces.
    void load_settings();
    void store_passwords();
    void credentials_failed();

    // Serial monitor pieces.
    [[nodiscard]] std::shared_ptr<SerialPort> current_port() const {
        std::lock_guard g(ser_mu);
        return ser;
    }
    [[nodiscard]] bool reader_running() const;
    void reader_main(std::shared_ptr<ReaderRun> run, std::string port, std::string baud_text);
    std::shared_ptr<SerialPort> open_auto(const std::string& port);

    // NTRIP client data path (client worker thread).
    void on_client_data(ByteSpan chunk);
    void consume_client_rtcm(ByteSpan chunk);
};

}  // namespace vox
