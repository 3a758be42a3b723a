#pragma once
// The console's main window: the Qt implementation of View. It shows the values of the settings
// model and writes the user's edits back to it; its buttons call the controller's actions.
#include <QMainWindow>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/settings_model.hpp"
#include "app/view.hpp"

class QCloseEvent;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace vox::ui {

// A base station runs for days (25 Hz NMEA is some 8 million lines a day): each text tab keeps
// its newest lines only, and the oldest go as new ones arrive.
inline constexpr int TEXT_TAB_MAX_LINES = 100000;

inline constexpr const char* WINDOW_TITLE = "Voxtrell - F9P / LC29H / LG290P / LB1020";
inline constexpr const char* BANNER_TEXT = "Halcyra   |   GNSS CONTROL CENTER";
inline constexpr const char* CLIENT_HINT =
    "Use this for rover mode. For the local caster, Host is this PC's IP address; "
    "for the RTK2go public caster, enter rtk2go.com as Host.";

// What the buttons and the model drop-down do. An empty function makes its button do nothing.
struct WindowActions {
    std::function<void()> on_model_changed;
    std::function<void()> refresh_ports;
    std::function<void()> open_serial;
    std::function<void()> close_serial;
    std::function<void()> restart_module;
    std::function<void()> switch_language;
    std::function<void()> config_uart_baud;
    std::function<void()> config_update_rate;
    std::function<void()> config_output;
    std::function<void()> config_base;
    std::function<void()> config_rover;
    std::function<void()> query_status;
    std::function<void()> config_factory_nmea;
    std::function<void()> config_factory_clear;
    std::function<void()> start_ext_source;
    std::function<void()> stop_ext_source;
    std::function<void()> start_client;
    std::function<void()> stop_client;
    std::function<void()> start_local_caster;
    std::function<void()> stop_local_caster;
    std::function<void()> manual_send;
    // Errors escaping a button, selection or timer callback.
    std::function<void(const std::string&)> ui_exception;
};

struct WindowOptions {
    std::filesystem::path resource_dir;  // holds resources/logo.ico and assets/halcyra_banner.png
    int max_tab_lines = TEXT_TAB_MAX_LINES;
};

class MainWindow : public QMainWindow, public View {
    Q_OBJECT
public:
    // Creates the top-level window: icon, title, size, minimum size, background and theme.
    explicit MainWindow(WindowOptions options);
    ~MainWindow() override;

    // Before build_ui: the values the widgets show and edit, and the button actions.
    void attach(SettingsModel& model, WindowActions actions);
    // Run once when the window is closed (the controller's shutdown), before the window goes.
    void set_close_handler(std::function<void()> fn);

    // View
    void build_ui() override;
    void append_lines(TextTab tab, const std::vector<std::string>& lines) override;
    void set_status(const std::string& key, const std::string& text) override;
    void set_monitor_buttons(bool open_enabled, bool close_enabled) override;
    void show_error(const std::string& title, const std::string& text) override;
    bool ask_yes_no(const std::string& title, const std::string& text) override;
    void set_choices(const std::string& key, const std::vector<std::string>& values) override;
    void set_config_title(const std::string& text) override;
    void arm_timer(int ms, std::function<void()> fn) override;
    void post_to_ui(std::function<void()> fn) override;

    [[nodiscard]] QPlainTextEdit* text_area(TextTab tab) const;
    [[nodiscard]] bool built() const { return built_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    enum class Kind { ReadOnlyCombo, EditableCombo, Entry, Check, Label };
    struct Binding {
        Kind kind;
        QWidget* widget;
    };
    struct Guard;

    // Runs a callback of the toolkit; what escapes it goes to the UI exception hook.
    void guarded(const std::function<void()>& fn);
    void report(const std::string& error);

    QWidget* build_banner();
    QGroupBox* build_serial_frame();
    QGroupBox* build_config_frame();
    QGroupBox* build_source_frame();
    QGroupBox* build_client_frame();
    QGroupBox* build_local_frame();
    QGroupBox* build_status_frame();
    QTabWidget* build_notebook();
    QPlainTextEdit* text_tab(QTabWidget* notebook, const QString& title);

    QWidget* bound_combo(const std::string& key, bool editable, int chars, const std::vector<std::string>& values);
    QWidget* bound_entry(const std::string& key, int chars, bool masked);
    QWidget* bound_check(const std::string& key, const QString& text);
    QLabel* bound_label(const std::string& key);
    QPushButton* button(const QString& text, const char* name, std::function<void()> WindowActions::*action);

    // Shows the model's value of a key in its widget; UI thread only.
    void show_value(const std::string& key);

    WindowOptions options_;
    SettingsModel* model_ = nullptr;
    WindowActions actions_;
    std::function<void()> close_handler_;
    bool closed_ = false;
    bool built_ = false;
    std::shared_ptr<Guard> guard_;

    std::map<std::string, Binding> bindings_;
    std::map<std::string, std::vector<std::string>> choices_;
    std::map<std::string, std::string> status_;
    std::map<std::string, QLabel*> status_labels_;
    std::string config_title_ = "Selected receiver configuration";
    bool open_enabled_ = true;
    bool close_enabled_ = false;

    QGroupBox* config_frame_ = nullptr;
    QPushButton* open_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
    QPlainTextEdit* nmea_text_ = nullptr;
    QPlainTextEdit* rtcm_text_ = nullptr;
    QPlainTextEdit* log_text_ = nullptr;
};

}  // namespace vox::ui
