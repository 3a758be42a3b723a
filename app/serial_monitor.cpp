// The serial monitor: port listing, opening, the reader thread, closing and the guarded write.
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_impl.hpp"
#include "app/text_util.hpp"
#include "protocols/ubx_messages.hpp"

namespace vox {

void App::refresh_ports() {
    // Read the saved choice before the list changes, whatever the drop-down does with new values.
    const std::string saved = settings_.text("port");
    const auto ports = impl_->env.list_ports();
    std::vector<std::string> entries;
    entries.reserve(ports.size());
    for (const auto& p : ports) entries.push_back(fmt::format("{}  |  {}", p.device, p.description));
    view_.set_choices("port", entries);
    std::string chosen = saved;
    if (!entries.empty()) {
        const std::string device = first_word(saved);
        const bool listed = std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.device == device; });
        if (device.empty() || !listed) chosen = entries.front();
    }
    settings_.set("port", chosen);
    log(fmt::format("Found {} serial port(s).", entries.size()));
}

std::string App::selected_port() const { return first_word(settings_.text("port")); }

bool App::Impl::reader_running() const {
    if (!reader) return false;
    std::lock_guard g(reader->mu);
    return !reader->done;
}

void App::open_serial() {
    Impl& s = *impl_;
    if (s.reader_running()) return;
    save_config();
    const std::string name = selected_port();
    if (name.empty()) {
        view_.show_error("Serial", "No COM port selected.");
        return;
    }
    s.stop_event = false;
    const std::string baud = upper(trim(settings_.text("connect_baud")));
    auto run = std::make_shared<ReaderRun>();
    run->number = ++s.run_counter;
    s.reader = run;
    // Detached: the process never waits for it at exit; the destructor waits a bounded time.
    std::thread([impl = impl_.get(), run, name, baud] { impl->reader_main(run, name, baud); }).detach();
    view_.set_monitor_buttons(false, true);
}

void App::close_serial() {
    Impl& s = *impl_;
    s.stop_event = true;
    stop_client();
    stop_ext_source();
    stop_local_caster();
    std::shared_ptr<SerialPort> port;
    {
        std::lock_guard g(s.ser_mu);
        port = std::move(s.ser);
        s.ser.reset();
    }
    if (port) {
        s.step("close_port");
        port->close();  // never throws; a pending read returns and fails
    }
    view_.set_monitor_buttons(true, false);
}

void App::safe_write(ByteSpan data, bool log) {
    auto port = impl_->current_port();
    if (!port || !port->is_open()) return;
    {
        std::lock_guard g(impl_->write_lock);
        port->write(data);  // writes everything, then drains
    }
    if (log) log_thread(fmt::format("Wrote {} byte(s).", data.size()));
}

std::shared_ptr<SerialPort> App::Impl::open_auto(const std::string& /*port*/) {
    // Automatic baud detection arrives with its own change; until then "AUTO" cannot open a port.
    throw std::runtime_error("Auto baud failed: automatic detection is not available yet");
}

namespace {

std::uint32_t parse_baud(const std::string& text) {
    std::uint32_t v = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    auto [p, ec] = std::from_chars(b, e, v);
    if (text.empty() || ec != std::errc{} || p != e || v == 0) {
        throw std::runtime_error(fmt::format("invalid baud rate: '{}'", text));
    }
    return v;
}

Bytes status_polls() {
    // CFG-TMODE3, NAV-SVIN, NAV-PVT joined into one 24-byte write.
    Bytes out = poll_tmode3();
    for (const auto& p : {poll_svin(), poll_nav_pvt()}) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

void App::Impl::reader_main(std::shared_ptr<ReaderRun> run, std::string name, std::string baud_text) {
    std::shared_ptr<SerialPort> port;
    try {
        if (baud_text == "AUTO") {
            port = open_auto(name);
        } else {
            port = env.open_port(name, parse_baud(baud_text));
        }
        {
            // close_serial sets the flag before it takes the reference, so a close that raced the
            // opening either finds the port here or is seen by this test.
            std::lock_guard g(ser_mu);
            if (stop_event) {
                port->close();
            } else {
                ser = port;
            }
        }
        if (!stop_event) {
            app.log_thread(fmt::format("Serial opened: {} @ {}", port->name(), port->baud()));
            const bool ext_auto = app.settings_.flag("ext_auto");
            const bool local_auto = app.settings_.flag("local_enable");
            if (ext_auto) app.start_ext_source();
            if (local_auto) app.start_local_caster();
            // Each start saves the settings first, which a slow credential store can stretch to
            // seconds. A "Close" in that time stopped the links before they were started here;
            // close_serial sets the flag before it stops them, so whichever side comes second
            // stops what the other started.
            if (stop_event) {
                if (ext_auto) ext_source->stop();
                if (local_auto) local_caster->stop();
            }
        }
        pipeline->new_run();
        const Bytes polls = status_polls();
        std::optional<std::chrono::steady_clock::time_point> last_poll;
        while (!stop_event) {
            if (pause_reader) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (!last_poll || now - *last_poll > poll_interval) {
                app.safe_write(polls, false);
                last_poll = now;
            }
            const Bytes chunk = port->read(4096);
            if (chunk.empty()) continue;
            pipeline->feed(chunk);
        }
    } catch (const std::exception& e) {
        // A read failing because "Close" closed the port is the normal end, not a failure.
        if (!stop_event) app.log_thread(fmt::format("Serial stopped: {}", e.what()));
    }
    // A reader that ended by itself releases its port, so a new "Open monitor" can open the
    // device again.
    if (port) {
        bool ours = false;
        {
            std::lock_guard g(ser_mu);
            if (ser == port) {
                ser.reset();
                ours = true;
            }
        }
        if (ours || stop_event) port->close();
    }
    post(Event{"closed", run->number});
    std::lock_guard g(run->mu);
    run->done = true;
    run->cv.notify_all();
}

}  // namespace vox
