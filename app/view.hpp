#pragma once
// The narrow interface through which the controller reaches the window. The Qt window implements
// it; tests use a fake. Every call is made on the UI thread, except post_to_ui, which any thread calls.
#include <functional>
#include <string>
#include <vector>

namespace vox {

enum class TextTab { RawNmea, RtcmDecoded, Log };

class View {
public:
    virtual ~View() = default;

    // Builds every frame of the window and binds the widgets to the settings model.
    virtual void build_ui() = 0;
    // Appends lines at the end of a text tab and scrolls it to the end (one call per tab per pump run).
    virtual void append_lines(TextTab tab, const std::vector<std::string>& lines) = 0;
    // key: pos, fix, tmode, svin, base, rtcm, client, ext, local, signal
    virtual void set_status(const std::string& key, const std::string& text) = 0;
    virtual void set_monitor_buttons(bool open_enabled, bool close_enabled) = 0;
    // Modal; returns when the user dismissed it.
    virtual void show_error(const std::string& title, const std::string& text) = 0;
    virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
    // Value list of a drop-down, by its settings key: "port", "connect_baud", "uart_baud", "update_rate".
    virtual void set_choices(const std::string& key, const std::vector<std::string>& values) = 0;
    // Caption of the "Selected receiver configuration" frame.
    virtual void set_config_title(const std::string& text) = 0;
    // Single-shot timer on the UI thread.
    virtual void arm_timer(int ms, std::function<void()> fn) = 0;
    // Runs fn on the UI thread soon; callable from any thread.
    virtual void post_to_ui(std::function<void()> fn) = 0;
};

}  // namespace vox
