// Controller under a fake view: the event pump, the status refresh, start-up and shutdown, the
// UI exception hook, the model-change handling, port listing and the NTRIP client data path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <shared_mutex>

#include "config/catalogue.hpp"

#include "support.hpp"

namespace vox::test {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> calls_starting(const FakeView& v, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : v.calls) {
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
}

TEST(Pump, EventsBecomeTabLinesStatusTextsAndLogLinesInOrder) {
    Harness h;
    App app(h.view, h.env());
    auto& s = app.impl();
    RtcmInfo base;
    base.type = 1005;
    base.name = "Base ARP";
    base.length = 25;
    base.position = RtcmPosition{7, 1, 2, 3, 48.1, 11.5, 520.25};
    {
        std::lock_guard g(s.stats_lock);
        s.stats.rtcm_counts = {{1077, 5}, {1005, 2}};
        s.stats.last_base = base;
    }
    RtcmInfo msm;
    msm.type = 1077;
    msm.name = "GPS MSM7";
    msm.length = 300;
    TmodeInfo tm{1, "BASE Survey-in"};
    SvinInfo sv;
    sv.status = "DONE/VALID";
    sv.valid = 1;
    sv.active = 0;

    s.post(Event{"log", std::string("first")});
    s.post(Event{"nmea", std::string("$GPGGA,1")});
    s.post(Event{"tmode", tm});
    s.post(Event{"svin", sv});
    s.post(Event{"rtcm", msm});
    s.post(Event{"nmea", std::string("$GPGGA,2")});
    s.post(Event{"log", std::string("last")});
    h.clock = "09:05:07";
    app.drain();

    EXPECT_THAT(h.view.tabs[TextTab::RawNmea], ElementsAre("$GPGGA,1", "$GPGGA,2"));
    ASSERT_EQ(h.view.tabs[TextTab::Log].size(), 4u);
    EXPECT_EQ(h.view.tabs[TextTab::Log][0], "[09:05:07] first");  // time of the pump run
    EXPECT_EQ(h.view.tabs[TextTab::Log][1].rfind("[09:05:07] TMODE3: BASE Survey-in flags=0x0001", 0), 0u);
    EXPECT_NE(h.view.tabs[TextTab::Log][2].find("valid=1 active=0"), std::string::npos);
    EXPECT_EQ(h.view.tabs[TextTab::Log][3], "[09:05:07] last");
    EXPECT_THAT(h.view.tabs[TextTab::RtcmDecoded], ElementsAre("09:05:07 RTCM 1077 GPS MSM7 len=300"));
    EXPECT_EQ(h.view.status["rtcm"], "1005:2 1077:5");
    // The base line is refreshed from last_base even for a frame of another type.
    EXPECT_EQ(h.view.status["base"].rfind("id=7 lat=48.100000000", 0), 0u);
    EXPECT_EQ(h.view.status["tmode"], "BASE Survey-in flags=0x0001");
    // One batch per tab per run, and the pump re-armed itself once, at 100 ms.
    EXPECT_EQ(h.view.append_calls[TextTab::RawNmea], 1);
    EXPECT_EQ(h.view.append_calls[TextTab::Log], 1);
    ASSERT_EQ(h.view.timers.size(), 1u);
    EXPECT_EQ(h.view.timers[0].first, 100);
    EXPECT_EQ(s.q->size(), 0u);
}

TEST(Pump, ErrorBoxHoldsBackLaterEventsUntilDismissed) {
    Harness h;
    App app(h.view, h.env());
    auto& s = app.impl();
    s.post(Event{"log", std::string("before")});
    s.post(Event{"nmea", std::string("$GPRMC,before")});
    s.post(Event{"errorbox", std::string("job failed")});
    s.post(Event{"log", std::string("after")});
    s.post(Event{"nmea", std::string("$GPRMC,after")});
    bool checked = false;
    h.view.on_error = [&](const std::string& title, const std::string& text) {
        EXPECT_EQ(title, "Config error");
        EXPECT_EQ(text, "job failed");
        // Everything posted before the box is on screen; nothing after it; no re-arm yet.
        EXPECT_THAT(h.view.log_texts(), ElementsAre("before"));
        EXPECT_THAT(h.view.tabs[TextTab::RawNmea], ElementsAre("$GPRMC,before"));
        EXPECT_TRUE(h.view.timers.empty());
        checked = true;
    };
    app.drain();
    EXPECT_TRUE(checked);
    EXPECT_THAT(h.view.log_texts(), ElementsAre("before", "after"));
    EXPECT_THAT(h.view.tabs[TextTab::RawNmea], ElementsAre("$GPRMC,before", "$GPRMC,after"));
    EXPECT_EQ(h.view.timers.size(), 1u);
}

TEST(Pump, FailingEventIsReportedAndTheRestStillRunsAndRearms) {
    Harness h;
    App app(h.view, h.env());
    auto& s = app.impl();
    s.post(Event{"nmea", std::uint64_t{3}});  // wrong payload: handling it throws
    s.post(Event{"log", std::string("still shown")});
    app.drain();
    EXPECT_EQ(h.view.errors.size(), 1u);
    EXPECT_EQ(h.view.errors[0].first, "Tool error");
    const auto logs = h.view.log_texts();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "still shown"), 1);
    EXPECT_EQ(h.view.count_log_starting("UI error: "), 1);
    ASSERT_EQ(h.view.timers.size(), 1u);
    EXPECT_EQ(h.view.timers[0].first, 100);
}

TEST(Pump, BaudChangedSetsConnectBaudAndSaves) {
    Harness h;
    App app(h.view, h.env());
    app.impl().post(Event{"baud_changed", std::string("115200")});
    app.drain();
    EXPECT_EQ(app.settings().text("connect_baud"), "115200");
    EXPECT_NE(read_text(h.config_file()).find("\"connect_baud\": \"115200\""), std::string::npos);
}

TEST(ExceptionHook, LogsUiErrorAndShowsToolErrorEvenWhenTheBoxFails) {
    Harness h;
    App app(h.view, h.env());
    h.view.throw_on_error = true;
    EXPECT_NO_THROW(app.ui_exception("invalid literal for int() with base 10: 'abc'"));
    ASSERT_EQ(h.view.errors.size(), 1u);
    EXPECT_EQ(h.view.errors[0], std::make_pair(std::string("Tool error"), std::string("invalid literal for int() with base 10: 'abc'")));
    EXPECT_TRUE(h.view.log_texts().empty());  // the log line waits for the pump
    app.drain();
    EXPECT_THAT(h.view.log_texts(), ElementsAre("UI error: invalid literal for int() with base 10: 'abc'"));
}

TEST(Tick, LinkAndSignalTexts) {
    Harness h;
    App app(h.view, h.env());
    for (const auto& key : STATUS_KEYS) EXPECT_EQ(app.status_text(std::string(key)), "-");
    app.tick();
    EXPECT_EQ(h.view.status["client"], "off");
    EXPECT_EQ(h.view.status["ext"], "off");
    EXPECT_EQ(h.view.status["local"], "off");
    EXPECT_EQ(h.view.status["signal"], "-");
    {
        auto& s = app.impl();
        std::lock_guard g(s.stats_lock);
        s.stats.signal_samples["GP"] = {40, 42};
        s.stats.signal_samples["GL"] = {35};
        s.stats.signal_samples["GA"] = {};
        s.stats.signal_samples["GN"] = {40, 41};
    }
    app.tick();
    EXPECT_EQ(h.view.status["signal"], "GL 35.0 | GN 40.5 | GP 41.0");
    ASSERT_EQ(h.view.timers.size(), 2u);
    EXPECT_EQ(h.view.timers[1].first, 1000);
}

TEST(Lifecycle, StartBuildsThenAdaptsTwiceThenListsPortsThenArmsTimers) {
    Harness h;
    h.ports = {{"/dev/ttyS0", "Serial 0"}, {"/dev/ttyACM0", "u-blox GNSS"}};
    App app(h.view, h.env());
    app.start();
    const auto& c = h.view.calls;
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.front(), "build_ui");
    EXPECT_EQ(calls_starting(h.view, "status:").size(), 10u);
    EXPECT_EQ(calls_starting(h.view, "title:").size(), 2u);  // model change after build and after the language
    auto pos = [&](const std::string& call) { return std::find(c.begin(), c.end(), call) - c.begin(); };
    EXPECT_LT(pos("title:Selected receiver configuration - ZED-F9P / NEO-F9P"), pos("choices:port"));
    EXPECT_LT(pos("choices:port"), pos("append:Log:[12:34:56] Found 2 serial port(s)."));
    EXPECT_THAT(std::vector<std::string>(c.end() - 2, c.end()), ElementsAre("timer:100", "timer:1000"));
    EXPECT_EQ(app.settings().text("port"), "/dev/ttyS0  |  Serial 0");
    EXPECT_TRUE(std::filesystem::exists(h.config_file()));
    EXPECT_TRUE(std::filesystem::exists(h.user_file()));
    EXPECT_EQ(app.settings().text(MANUAL_MODE_KEY), "HEX");
    EXPECT_EQ(app.settings().text(LOCAL_HINT_KEY), LOCAL_HINT_INITIAL);
}

TEST(Lifecycle, DestroySavesThenStopsClientSourceCasterThenClosesThePort) {
    Harness h;
    auto port = std::make_shared<FakePort>();
    AppEnv env = h.env();
    env.open_port = [port](const std::string&, std::uint32_t) { return port; };
    App app(h.view, std::move(env));
    app.settings().set("port", std::string("/dev/fake0  |  fake"));
    app.open_serial();
    ASSERT_TRUE(eventually([&] { return app.impl().current_port() != nullptr; }));
    std::vector<std::string> steps;
    app.impl().trace = [&](std::string_view s) { steps.emplace_back(s); };
    app.destroy();
    EXPECT_THAT(steps, ElementsAre("save_config", "stop_client", "stop_ext_source", "stop_local_caster", "close_port"));
    EXPECT_FALSE(port->is_open());
    EXPECT_TRUE(h.view.open_enabled);
    EXPECT_FALSE(h.view.close_enabled);
}

// Destruction never waits for ever: the port is closed first, so a client callback stuck in a
// write to a receiver that stopped taking data lets go of the guard at once...
TEST(Lifecycle, DestructionClosesThePortFirstSoAStuckWriteLetsGo) {
    Harness h;
    auto port = std::make_shared<FakePort>();
    port->block_writes = true;
    auto app = std::make_unique<App>(h.view, h.env());
    App::Impl* impl = &app->impl();
    impl->shutdown_wait = std::chrono::seconds(20);
    app->settings().set("client_write", true);
    {
        std::lock_guard g(impl->ser_mu);
        impl->ser = port;
    }
    auto guard = impl->guard;
    auto callback = std::async(std::launch::async, [&] {
        std::shared_lock l(guard->mu);  // as the client's data callback does
        impl->on_client_data(rtcm_of_type(1230));
    });
    ASSERT_TRUE(eventually([&] { return port->blocked_writers.load() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(guard->alive);
    EXPECT_FALSE(port->is_open());
    callback.get();
}

// ...and a callback that never returns holds it up only for the bounded wait.
TEST(Lifecycle, DestructionWaitsForACallbackThatNeverEndsOnlyABoundedTime) {
    Harness h;
    auto app = std::make_unique<App>(h.view, h.env());
    app->impl().shutdown_wait = std::chrono::milliseconds(200);
    auto guard = app->impl().guard;
    std::shared_lock held(guard->mu);
    auto gone = std::async(std::launch::async, [&] { app.reset(); });
    const bool bounded = gone.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    held.unlock();
    gone.get();
    EXPECT_TRUE(bounded);
    EXPECT_FALSE(guard->alive);
}

TEST(SerialMonitor, ClosedOfAnOldReaderDoesNotUndoANewOne) {
    Harness h;
    auto port = std::make_shared<FakePort>();
    int opens = 0;
    AppEnv env = h.env();
    env.open_port = [&](const std::string& name, std::uint32_t) -> std::shared_ptr<SerialPort> {
        if (++opens == 1) throw std::runtime_error("cannot open " + name + ": busy");
        return port;
    };
    App app(h.view, std::move(env));
    app.settings().set("port", std::string("/dev/fake0  |  fake"));
    app.open_serial();  // run 1 fails at once and posts its "closed"
    ASSERT_TRUE(eventually([&] { return app.impl().q->size() >= 2; }));
    ASSERT_TRUE(eventually([&] { return !app.impl().reader_running(); }));
    app.open_serial();  // run 2, before the pump has seen run 1's end
    ASSERT_TRUE(eventually([&] { return app.impl().current_port() != nullptr; }));
    app.drain();
    EXPECT_EQ(h.view.count_log_starting("Serial stopped: cannot open /dev/fake0: busy"), 1);
    EXPECT_FALSE(h.view.open_enabled);  // still open for run 2
    EXPECT_TRUE(h.view.close_enabled);
    // A second press while run 2 reads does nothing.
    app.open_serial();
    EXPECT_EQ(opens, 2);
    app.close_serial();
    ASSERT_TRUE(eventually([&] { return !app.impl().reader_running(); }));
    h.view.set_monitor_buttons(false, true);  // pretend; the "closed" of run 2 must reset it
    app.drain();
    EXPECT_TRUE(h.view.open_enabled);
    EXPECT_FALSE(h.view.close_enabled);
    EXPECT_EQ(h.view.count_log_starting("Serial stopped"), 1);  // a close is not a failure
}

TEST(SerialMonitor, OpenWithoutPortShowsTheSerialBoxAndStartsNothing) {
    Harness h;
    App app(h.view, h.env());
    app.settings().set("port", std::string("   "));
    app.open_serial();
    ASSERT_EQ(h.view.errors.size(), 1u);
    EXPECT_EQ(h.view.errors[0], std::make_pair(std::string("Serial"), std::string("No COM port selected.")));
    EXPECT_FALSE(app.impl().reader);
    EXPECT_TRUE(calls_starting(h.view, "buttons:").empty());
    EXPECT_TRUE(std::filesystem::exists(h.config_file()));  // saved before the test
}

TEST(SerialMonitor, AutoBaudAndBadBaudTextFailWithAClearText) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"auto", "Serial stopped: Auto baud failed: automatic detection is not available yet"},
        {"38,400", "Serial stopped: invalid baud rate: '38,400'"},
    };
    for (const auto& [text, line] : cases) {
        Harness h;
        App app(h.view, h.env());
        app.settings().set("port", std::string("/dev/fake0"));
        app.settings().set("connect_baud", text);
        app.open_serial();
        ASSERT_TRUE(eventually([&] { return !app.impl().reader_running(); }));
        app.drain();
        EXPECT_EQ(h.view.count_log_starting(line), 1) << text;
        EXPECT_TRUE(h.view.open_enabled);
    }
}

TEST(SerialMonitor, RefreshPortsKeepsAListedChoiceAndReplacesAnUnlistedOne) {
    struct Case {
        std::string saved;
        std::vector<PortInfo> ports;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"/dev/ttyACM0  |  old description", {{"/dev/ttyS0", "a"}, {"/dev/ttyACM0", "b"}}, "/dev/ttyACM0  |  old description"},
        {"/dev/pts/9  |  gone", {{"/dev/ttyS0", "a"}, {"/dev/ttyACM0", "b"}}, "/dev/ttyS0  |  a"},
        {"", {{"/dev/ttyS0", "a"}}, "/dev/ttyS0  |  a"},
        {"/dev/pts/9  |  saved", {}, "/dev/pts/9  |  saved"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.ports = c.ports;
        App app(h.view, h.env());
        app.settings().set("port", c.saved);
        app.refresh_ports();
        EXPECT_EQ(app.settings().text("port"), c.expected);
        EXPECT_EQ(h.view.choices["port"].size(), c.ports.size());
        EXPECT_THAT(h.view.log_texts(), ElementsAre(fmt::format("Found {} serial port(s).", c.ports.size())));
    }
    Harness h;
    App app(h.view, h.env());
    app.settings().set("port", std::string("  COM3  |  x"));
    EXPECT_EQ(app.selected_port(), "COM3");
}

TEST(SerialMonitor, SafeWriteWritesOnlyToAnOpenPortAndLogs) {
    Harness h;
    auto port = std::make_shared<FakePort>();
    AppEnv env = h.env();
    env.open_port = [port](const std::string&, std::uint32_t) { return port; };
    App app(h.view, std::move(env));
    const Bytes three{1, 2, 3};
    app.safe_write(three);  // monitor closed: nothing
    app.drain();
    EXPECT_TRUE(h.view.log_texts().empty());
    app.settings().set("port", std::string("/dev/fake0"));
    app.open_serial();
    ASSERT_TRUE(eventually([&] { return app.impl().current_port() != nullptr; }));
    app.safe_write(three);
    ASSERT_TRUE(eventually([&] { return port->written().size() >= 27; }));  // polls + ours
    const Bytes w = port->written();
    EXPECT_EQ(Bytes(w.end() - 3, w.end()), three);
    app.drain();
    EXPECT_EQ(h.view.count_log_starting("Wrote 3 byte(s)."), 1);
    EXPECT_EQ(h.view.count_log_starting("Wrote 24"), 0);  // the polls are not logged
    app.close_serial();
}

TEST(ModelCatalogue, ModelChangeSetsListsRatesBaudCaptionHintAndSaves) {
    struct Case {
        std::string from_baud, from_rate, model, baud, rate;
    };
    const std::vector<Case> cases{
        {"3000000", "10 Hz", "ZED-F9P / NEO-F9P", "38400", "10 Hz"},
        {"38400", "25 Hz", "LG290P", "460800", "20 Hz"},
        {"115200", "25 Hz", "LC29H", "115200", "10 Hz"},
        {"4800", "25 Hz", "LB1020", "115200", "20 Hz"},
        {"38400", "5 Hz", "LC29H", "38400", "5 Hz"},
        {"38400", "5 Hz", "Other", "38400", "1 Hz"},
    };
    for (const auto& c : cases) {
        Harness h;
        App app(h.view, h.env());
        app.settings().set("uart_baud", c.from_baud);
        app.settings().set("update_rate", c.from_rate);
        app.settings().set("connect_baud", std::string("3000000"));
        app.settings().set("model", c.model);
        app.on_model_changed();
        EXPECT_EQ(app.settings().text("uart_baud"), c.baud) << c.model;
        EXPECT_EQ(app.settings().text("update_rate"), c.rate) << c.model;
        EXPECT_EQ(app.settings().text("connect_baud"), "3000000");  // left as it is
        EXPECT_EQ(h.view.choices["connect_baud"].back(), "AUTO");
        EXPECT_EQ(h.view.choices["uart_baud"], model_uart_bauds(c.model));
        EXPECT_EQ(h.view.choices["update_rate"], model_update_rates(c.model));
        EXPECT_EQ(h.view.title, "Selected receiver configuration - " + c.model);
        EXPECT_EQ(app.settings().text(MODEL_HINT_KEY), model_hint(c.model, "en"));
        EXPECT_NE(read_text(h.config_file()).find("\"model\": \"" + c.model + "\""), std::string::npos);
    }
    Harness h;
    App app(h.view, h.env());
    app.settings().set("language", std::string("zh"));
    app.settings().set("model", std::string("LC29H"));
    app.on_model_changed();
    EXPECT_EQ(h.view.title, "所选接收机配置 - LC29H");
    EXPECT_EQ(app.settings().text(MODEL_HINT_KEY), "PAIR/PQTM 配置；接口为当前连接串口。波特率修改后自动保存并重启。");
}

TEST(ModelCatalogue, Tables) {
    EXPECT_EQ(all_bauds(), (std::vector<std::string>{"9600", "19200", "38400", "57600", "115200", "230400", "460800",
                                                      "921600", "4800", "3000000", "1000000", "2000000"}));
    EXPECT_EQ(model_uart_bauds("nope"), model_uart_bauds(F9P_MODEL));
    EXPECT_EQ(model_update_rates("nope"), std::vector<std::string>{"1 Hz"});
    EXPECT_EQ(recommended_baud("nope"), "115200");
    EXPECT_EQ(model_hint("nope", "en"), "");
    EXPECT_EQ(model_hint("LB1020", "fr"), "POLCFG configuration; position rate 1/5/10/20 Hz; baud supports up to 2,000,000 bps.");
    EXPECT_TRUE(is_ascii_model("LG290P"));
    EXPECT_FALSE(is_ascii_model(F9P_MODEL));
}

TEST(NtripWiring, ClientDataIsWrittenOnlyWhenAskedAndAlwaysCounted) {
    Harness h;
    auto port = std::make_shared<FakePort>();
    App app(h.view, h.env());
    auto& s = app.impl();
    const Bytes f1077 = rtcm_of_type(1077);
    Bytes bad = rtcm_of_type(1074);
    bad.back() ^= 0xFF;

    // Monitor closed: counted and listed, nothing written.
    s.on_client_data(f1077);
    // Monitor open, client_write set: written as is.
    {
        std::lock_guard g(s.ser_mu);
        s.ser = port;
    }
    s.on_client_data(f1077);
    EXPECT_EQ(port->written(), f1077);
    // client_write cleared: counted, not written.
    app.settings().set("client_write", false);
    s.on_client_data(bad);
    EXPECT_EQ(port->written(), f1077);
    // A frame split over two chunks is counted once.
    s.on_client_data(ByteSpan(f1077).first(5));
    s.on_client_data(ByteSpan(f1077).subspan(5));
    {
        std::lock_guard g(s.stats_lock);
        EXPECT_EQ(s.stats.rtcm_counts.at(1077), 3u);
        EXPECT_EQ(s.stats.bad_rtcm, 1u);
    }
    app.drain();
    EXPECT_EQ(h.view.tabs[TextTab::RtcmDecoded].size(), 3u);
    EXPECT_EQ(h.view.status["rtcm"], "1077:3 badCRC=1");
    // A failed write is logged, the client goes on and the data is still counted.
    app.settings().set("client_write", true);
    port->fail_writes = true;
    s.on_client_data(f1077);
    app.drain();
    EXPECT_EQ(h.view.count_log_starting("CLIENT write to F9P failed: write failed: Input/output error (errno 5)"), 1);
    EXPECT_EQ(h.view.status["rtcm"], "1077:4 badCRC=1");
}

TEST(NtripWiring, LocalCasterHintUsesTheFirstNonLoopbackAddressAndTheSettingsTexts) {
    Harness h;
    App app(h.view, h.env());
    app.impl().local_ips = [] { return std::vector<std::string>{"127.0.0.1", "127.0.1.1", "192.168.1.20", "10.0.0.2"}; };
    app.settings().set("local_port", std::string(" 0"));
    app.settings().set("local_mount", std::string(""));
    app.start_local_caster();
    EXPECT_EQ(app.settings().text(LOCAL_HINT_KEY), "Rover Host = 192.168.1.20, Port =  0, Mount = ");
    app.stop_local_caster();
    EXPECT_EQ(app.settings().text(LOCAL_HINT_KEY), "Rover Host = 192.168.1.20, Port =  0, Mount = ");

    Harness h2;
    App app2(h2.view, h2.env());
    app2.impl().local_ips = [] { return std::vector<std::string>{"127.0.0.1"}; };
    app2.settings().set("local_port", std::string("0"));
    app2.start_local_caster();
    EXPECT_EQ(app2.settings().text(LOCAL_HINT_KEY), LOCAL_HINT_INITIAL);
    app2.stop_local_caster();
    // A port text that is not a number fails to the caller (the UI hook reports it).
    app2.settings().set("local_port", std::string("21o1"));
    EXPECT_THROW(app2.start_local_caster(), std::invalid_argument);
}

TEST(NtripWiring, ClientStartWithBadPortFailsToTheCaller) {
    Harness h;
    App app(h.view, h.env());
    app.settings().set("client_port", std::string("abc"));
    EXPECT_THROW(app.start_client(), std::invalid_argument);
    app.tick();
    EXPECT_EQ(h.view.status["client"].rfind("off", 0), 0u);
}

}  // namespace
}  // namespace vox::test
