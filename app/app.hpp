#pragma once
// The controller: owns the shared state, the threads, the statistics, the three NTRIP links and
// the settings model, and reaches the window only through View. Qt-free, so everything but the
// pixels runs headless under a fake view.
//
// The public surface below is what the window calls; the members and private helpers are the
// controller's own business.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/credentials.hpp"
#include "app/serial_port.hpp"
#include "app/settings_model.hpp"
#include "app/view.hpp"
#include "protocols/pipeline.hpp"

namespace vox {

class NtripClient;
class NtripSource;
class LocalCaster;

// What the controller needs from the platform; tests replace any of it.
struct AppEnv {
    std::filesystem::path app_dir;       // directory of the executable
    std::filesystem::path resource_dir;  // where resources/ and assets/ are found
    std::optional<std::string> appdata;  // the APPDATA variable; unset or empty: app_dir
    std::shared_ptr<CredentialStore> credentials;  // null: kept in memory for this run
    std::function<std::vector<PortInfo>()> list_ports;  // default list_serial_ports
    std::function<std::shared_ptr<SerialPort>(const std::string&, std::uint32_t)> open_port;  // default open_serial_port
    std::function<std::string()> clock_hhmmss;  // local time "HH:MM:SS"; default the system clock
};

class App {
public:
    // Start-up steps after the window exists: state, links, statistics, settings, status texts.
    App(View& view, AppEnv env);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Start-up steps from building the window to arming the two timers.
    void start();
    // Shutdown: save, close_serial (which stops the three links), in that order.
    void destroy();

    // Event pump (every 100 ms) and status refresh (every 1000 ms), re-armed at the end of each run.
    void drain();
    void tick();

    // Logging: log on the UI thread appends at once; log_thread posts a "log" event from any thread.
    void log(const std::string& text);
    void log_thread(const std::string& text);
    // Errors escaping a UI callback: "UI error: {error}" and a "Tool error" box.
    void ui_exception(const std::string& error);

    // Window actions (UI thread).
    void on_model_changed();
    void refresh_ports();
    void open_serial();
    void close_serial();
    void start_client();
    void stop_client();
    void start_ext_source();
    void stop_ext_source();
    void start_local_caster();
    void stop_local_caster();

    // Any thread.
    void save_config();
    void safe_write(ByteSpan data, bool log = true);
    [[nodiscard]] std::string selected_port() const;

    [[nodiscard]] SettingsModel& settings() { return settings_; }
    [[nodiscard]] const SettingsModel& settings() const { return settings_; }
    [[nodiscard]] std::string language() const;
    [[nodiscard]] std::string status_text(const std::string& key) const;

    // Internals exposed for tests and for the pieces that live in other files.
    struct Impl;
    [[nodiscard]] Impl& impl() { return *impl_; }

private:
    View& view_;
    SettingsModel settings_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vox
