#include "app/app.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "app/app_impl.hpp"
#include "app/text_util.hpp"
#include "config/catalogue.hpp"
#include "protocols/status_text.hpp"

namespace vox {

namespace {

std::string system_hhmmss() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char* CREDENTIALS_UNAVAILABLE =
    "Credential store unavailable: passwords are kept in memory for this session only.";

}  // namespace

App::Impl::Impl(App& a, View& v, AppEnv e) : app(a), view(v), env(std::move(e)) {
    if (!env.list_ports) env.list_ports = [] { return list_serial_ports(); };
    if (!env.open_port) env.open_port = [](const std::string& n, std::uint32_t b) { return open_serial_port(n, b); };
    if (!env.clock_hhmmss) env.clock_hhmmss = system_hhmmss;
    paths = make_config_paths(env.app_dir, env.resource_dir, env.appdata);

    // The links log through the queue itself, so a late line from a link thread never needs the
    // controller; the client's data path checks that the controller is still there.
    auto queue = q;
    LogFn log_fn = [queue](const std::string& text) { queue->post(Event{"log", text}); };
    auto g = guard;
    ntrip_client = std::make_shared<NtripClient>(log_fn, [g, this](ByteSpan chunk) {
        std::shared_lock l(g->mu);
        if (!g->alive) return;
        on_client_data(chunk);
    });
    ext_source = std::make_shared<NtripSource>(log_fn);
    local_caster = std::make_shared<LocalCaster>(log_fn);

    ReceiverPipeline::Callbacks cb;
    cb.on_rtcm = [this](ByteSpan frame, const RtcmInfo& info) {
        // Counted by the pipeline under stats_lock; the sends and the post happen outside it.
        ext_source->send(frame);
        local_caster->send(frame);
        post(Event{"rtcm", info});
    };
    cb.on_nmea = [this](const std::string& line) { post(Event{"nmea", line}); };
    cb.on_pvt = [this](const PvtInfo& p) { post(Event{"pvt", p}); };
    cb.on_tmode = [this](const TmodeInfo& t) { post(Event{"tmode", t}); };
    cb.on_svin = [this](const SvinInfo& s) { post(Event{"svin", s}); };
    pipeline = std::make_unique<ReceiverPipeline>(stats, stats_lock, std::move(cb));

    load_settings();
    for (auto key : STATUS_KEYS) status.emplace(std::string(key), std::string(1, '-'));
}

std::string App::Impl::now_hhmmss() const { return env.clock_hhmmss(); }

// ---------------------------------------------------------------------------------------------
// Settings and passwords

void App::Impl::load_settings() {
    const auto obj = load_config_files(paths.read_files());
    SettingsModel& model = app.settings_;
    for (const auto& def : SETTINGS) {
        if (def.password) continue;
        model.set(std::string(def.key), setting_from(obj, def));
    }
    if (!env.credentials) credentials_failed();
    for (auto k : PASSWORD_KEYS) {
        const std::string key(k);
        std::optional<std::string> value;
        if (credentials_ok) {
            try {
                value = env.credentials->read(key);
                stored_passwords[key] = value.value_or("");
            } catch (const std::exception&) {
                credentials_failed();
            }
        }
        // A file of an earlier version may still hold the password; the next save moves it.
        if (!value) {
            auto it = obj.find(key);
            if (it != obj.end() && it->is_string()) value = it->get<std::string>();
        }
        model.set(key, value.value_or(""));
    }
    model.set(MANUAL_MODE_KEY, std::string("HEX"));
    model.set(MANUAL_TEXT_KEY, std::string());
    model.set(MODEL_HINT_KEY, std::string());
    model.set(LOCAL_HINT_KEY, std::string(LOCAL_HINT_INITIAL));
}

void App::Impl::credentials_failed() {
    credentials_ok = false;
    if (!credentials_warned) {
        credentials_warned = true;
        post(Event{"log", std::string(CREDENTIALS_UNAVAILABLE)});
    }
}

void App::Impl::store_passwords() {
    std::lock_guard g(cred_mu);
    if (!credentials_ok) return;
    for (auto k : PASSWORD_KEYS) {
        const std::string key(k);
        const std::string value = app.settings_.text(key);
        auto it = stored_passwords.find(key);
        if (it != stored_passwords.end() && it->second == value) continue;
        try {
            env.credentials->write(key, value);
            stored_passwords[key] = value;
        } catch (const std::exception&) {
            credentials_failed();
            return;
        }
    }
}

void App::save_config() {
    impl_->step("save_config");
    impl_->store_passwords();
    if (auto failure = impl_->writer.save(impl_->paths.config_files(), [this] { return settings_file_text(settings_); })) {
        log_thread("Could not save config: " + *failure);
    }
}

std::string App::language() const { return settings_.text("language"); }

// ---------------------------------------------------------------------------------------------
// Construction, start-up and shutdown

App::App(View& view, AppEnv env) : view_(view), impl_(std::make_unique<Impl>(*this, view, std::move(env))) {}

App::~App() {
    Impl& s = *impl_;
    s.stop_event = true;
    // The port is closed first: a write in progress (the reader's polls, or client data inside
    // the guard below) fails at once instead of holding the guard or the reader.
    std::shared_ptr<SerialPort> port;
    {
        std::lock_guard g(s.ser_mu);
        port = std::move(s.ser);
    }
    if (port) port->close();
    // The reader sees the stop flag or its failed read within one read time-out; a send to a link
    // is bounded by that link's write time-out. Everything here waits that long at most, never for
    // ever: the process does not wait for background threads at exit either.
    const auto deadline = std::chrono::steady_clock::now() + s.shutdown_wait;
    {
        std::unique_lock l(s.guard->mu, std::defer_lock);
        (void)l.try_lock_until(deadline);
        s.guard->alive = false;  // a callback that starts later returns at once, locked or not
    }
    try {
        s.ntrip_client->stop();
        s.ext_source->stop();
        s.local_caster->stop();
    } catch (...) {
    }
    if (auto run = s.reader) {
        std::unique_lock l(run->mu);
        run->cv.wait_until(l, deadline, [&] { return run->done; });
    }
}

void App::start() {
    view_.build_ui();
    for (auto key : STATUS_KEYS) view_.set_status(std::string(key), impl_->status[std::string(key)]);
    on_model_changed();
    // Applying the language ends with the model-change handling as well.
    on_model_changed();
    refresh_ports();
    view_.arm_timer(100, [this] { drain(); });
    view_.arm_timer(1000, [this] { tick(); });
}

void App::destroy() {
    save_config();
    close_serial();
}

// ---------------------------------------------------------------------------------------------
// Logging, pump, status refresh

void App::log(const std::string& text) {
    std::string line = fmt::format("[{}] {}", impl_->now_hhmmss(), text);
    if (impl_->in_drain) {
        impl_->append(TextTab::Log, std::move(line));
    } else {
        view_.append_lines(TextTab::Log, {std::move(line)});
    }
}

void App::log_thread(const std::string& text) { impl_->post(Event{"log", text}); }

void App::ui_exception(const std::string& error) {
    log_thread("UI error: " + error);
    try {
        impl_->flush_pending();
        view_.show_error("Tool error", error);
    } catch (...) {
        // The box could not be shown; the log line stays.
    }
}

void App::Impl::append(TextTab tab, std::string line) { pending[tab].push_back(std::move(line)); }

void App::Impl::flush_pending() {
    auto batches = std::move(pending);
    pending.clear();
    for (auto& [tab, lines] : batches) {
        if (!lines.empty()) view.append_lines(tab, lines);
    }
}

void App::Impl::set_status(const std::string& key, const std::string& text) {
    status[key] = text;
    view.set_status(key, text);
}

std::string App::status_text(const std::string& key) const {
    auto it = impl_->status.find(key);
    return it == impl_->status.end() ? std::string() : it->second;
}

void App::Impl::handle(const Event& e) {
    const auto text = [&]() -> const std::string& { return std::get<std::string>(e.value); };
    if (e.kind == "log") {
        app.log(text());
    } else if (e.kind == "errorbox") {
        // Everything before the box is shown first; later events wait until it is dismissed.
        flush_pending();
        view.show_error("Config error", text());
    } else if (e.kind == "closed") {
        // Only the end of the current reader run resets the buttons; an older run's end that
        // arrives after a new "Open monitor" must not undo it.
        const auto run = std::get<std::uint64_t>(e.value);
        if (run == run_counter.load()) view.set_monitor_buttons(true, false);
    } else if (e.kind == "baud_changed") {
        app.settings_.set("connect_baud", text());
        app.save_config();
    } else if (e.kind == "nmea") {
        append(TextTab::RawNmea, text());
    } else if (e.kind == "pvt") {
        const auto& p = std::get<PvtInfo>(e.value);
        set_status("pos", pos_text(p));
        set_status("fix", fix_text(p));
    } else if (e.kind == "tmode") {
        const auto& t = std::get<TmodeInfo>(e.value);
        set_status("tmode", tmode_text(t));
        app.log(tmode_log_line(t));
    } else if (e.kind == "svin") {
        const auto& s = std::get<SvinInfo>(e.value);
        set_status("svin", svin_text(s));
        app.log(svin_log_line(s));
    } else if (e.kind == "rtcm") {
        const auto& r = std::get<RtcmInfo>(e.value);
        append(TextTab::RtcmDecoded, rtcm_decoded_line(now_hhmmss(), r));
        std::string counts;
        std::optional<RtcmInfo> base;
        {
            std::lock_guard g(stats_lock);
            counts = rtcm_counts_text(stats.rtcm_counts, stats.bad_rtcm);
            base = stats.last_base;
        }
        set_status("rtcm", counts);
        if (base && base->position) set_status("base", base_text(*base));
    }
}

void App::drain() {
    Impl& s = *impl_;
    // Re-armed whatever an event holds.
    struct Rearm {
        App& app;
        ~Rearm() {
            try {
                app.view_.arm_timer(100, [a = &app] { a->drain(); });
            } catch (...) {
            }
        }
    } rearm{*this};
    s.in_drain = true;
    while (auto e = s.q->try_take()) {
        try {
            s.handle(*e);
        } catch (const std::exception& ex) {
            ui_exception(ex.what());
        } catch (...) {
            ui_exception("unknown error");
        }
    }
    try {
        s.flush_pending();
    } catch (const std::exception& ex) {
        s.pending.clear();
        s.in_drain = false;
        ui_exception(ex.what());
    }
    s.in_drain = false;
}

void App::tick() {
    Impl& s = *impl_;
    struct Rearm {
        App& app;
        ~Rearm() {
            try {
                app.view_.arm_timer(1000, [a = &app] { a->tick(); });
            } catch (...) {
            }
        }
    } rearm{*this};
    try {
        s.set_status("client", s.ntrip_client->status());
        s.set_status("ext", s.ext_source->status());
        s.set_status("local", s.local_caster->status());
        std::string signal;
        {
            std::lock_guard g(s.stats_lock);
            signal = signal_text(s.stats.signal_samples);
        }
        s.set_status("signal", signal);
    } catch (const std::exception& ex) {
        ui_exception(ex.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Model catalogue

void App::on_model_changed() {
    const std::string model = settings_.text("model");
    const auto bauds = model_uart_bauds(model);
    const auto rates = model_update_rates(model);
    auto connect = bauds;
    connect.emplace_back("AUTO");
    view_.set_choices("connect_baud", connect);
    view_.set_choices("uart_baud", bauds);
    view_.set_choices("update_rate", rates);
    if (std::find(bauds.begin(), bauds.end(), settings_.text("uart_baud")) == bauds.end()) {
        settings_.set("uart_baud", recommended_baud(model));
    }
    if (std::find(rates.begin(), rates.end(), settings_.text("update_rate")) == rates.end()) {
        settings_.set("update_rate", rates.front());
    }
    const std::string lang = language();
    view_.set_config_title(lang == "zh" ? "所选接收机配置 - " + model : "Selected receiver configuration - " + model);
    settings_.set(MODEL_HINT_KEY, model_hint(model, lang));
    save_config();
}

// ---------------------------------------------------------------------------------------------
// NTRIP links

void App::start_client() {
    save_config();
    impl_->ntrip_client->start(trim(settings_.text("client_host")), trim(settings_.text("client_port")),
                               trim(settings_.text("client_mount")), trim(settings_.text("client_user")),
                               settings_.text("client_password"));
}

void App::stop_client() {
    impl_->step("stop_client");
    impl_->ntrip_client->stop();
}

void App::start_ext_source() {
    save_config();
    // The ticket is taken here, so a "Close" or "Disconnect" made before the login thread runs
    // overtakes it. The login blocks for up to the connect and reply time-outs, so it runs on its
    // own short-lived thread that holds the source (not the controller) alive.
    auto src = impl_->ext_source;
    auto queue = impl_->q;
    auto ticket = src->prepare_login();
    std::thread([src, queue, ticket, host = trim(settings_.text("ext_host")), port = trim(settings_.text("ext_port")),
                 mount = trim(settings_.text("ext_mount")), pw = settings_.text("ext_password")] {
        try {
            src->login(ticket, host, port, mount, pw);
        } catch (const std::exception& e) {
            queue->post(Event{"log", fmt::format("External SOURCE failed: {}", e.what())});
        }
    }).detach();
}

void App::stop_ext_source() {
    impl_->step("stop_ext_source");
    impl_->ext_source->stop();
}

void App::start_local_caster() {
    save_config();
    impl_->local_caster->start(trim(settings_.text("local_port")), trim(settings_.text("local_mount")),
                               trim(settings_.text("local_user")), settings_.text("local_password"));
    std::vector<std::string> ips = impl_->local_ips();
    auto it = std::find_if(ips.begin(), ips.end(), [](const std::string& ip) { return ip.rfind("127.", 0) != 0; });
    if (it != ips.end()) {
        settings_.set(LOCAL_HINT_KEY, fmt::format("Rover Host = {}, Port = {}, Mount = {}", *it,
                                                  settings_.text("local_port"), settings_.text("local_mount")));
    }
}

void App::stop_local_caster() {
    impl_->step("stop_local_caster");
    impl_->local_caster->stop();
}

void App::Impl::on_client_data(ByteSpan chunk) {
    if (app.settings_.flag("client_write")) {
        if (auto port = current_port(); port && port->is_open()) {
            try {
                std::lock_guard g(write_lock);
                port->write(chunk);
            } catch (const std::exception& e) {
                app.log_thread(fmt::format("CLIENT write to F9P failed: {}", e.what()));
            }
        }
    }
    consume_client_rtcm(chunk);
}

void App::Impl::consume_client_rtcm(ByteSpan chunk) {
    // Client frames are counted and listed, never relayed to the source or the caster.
    client_rtcm_buf.feed(chunk, [this](ByteSpan, const RtcmInfo* info) {
        {
            std::lock_guard g(stats_lock);
            count_rtcm_frame(stats, info);
        }
        if (info) post(Event{"rtcm", *info});
    });
}

}  // namespace vox
