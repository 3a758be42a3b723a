/*
 * Tests MainWindow on its own, with a SettingsModel and WindowActions lambdas that record what is
 * called in place of the real controller. The Fixture seeds model values, then attaches, builds
 * and shows the window. Tests check the layout and initial texts, two-way binding between widgets
 * and model (including changes made on other threads), line-capped text tabs, routing of
 * exceptions from button, timer and posted callbacks to the ui_exception hook, running the close
 * handler once, loading the icon and banner from the resource directory, and the
 * settings-directory choice.
 */
#include "app/ui/main_window.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/ui/platform_env.hpp"

namespace vox::ui {
namespace {

// Processes events until the condition holds or the deadline passes.
bool wait_until(const std::function<bool()>& cond, int ms = 3000) {
    // Same polling loop as in the app window test, but with a 3 s default deadline.
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// calls records each action the window invoked, with the model value seen at that moment;
// ui_errors collects what reached the exception hook.
struct Fixture : ::testing::Test {
    SettingsModel model;
    std::vector<std::string> calls;
    std::vector<std::string> ui_errors;
    std::unique_ptr<MainWindow> window;

    // Model values are set before attach so the widgets start with them; max_lines becomes each
    // text tab's maximumBlockCount, checked below against TEXT_TAB_MAX_LINES and against 10 in the
    // batching test.
    void make(int max_lines = TEXT_TAB_MAX_LINES) {
        model.set("model", std::string("ZED-F9P / NEO-F9P"));
        model.set("connect_baud", std::string("38400"));
        model.set("client_host", std::string("caster.example"));
        model.set("client_write", true);
        model.set(MANUAL_MODE_KEY, std::string("HEX"));
        window = std::make_unique<MainWindow>(WindowOptions{std::filesystem::path("/nonexistent-resources"), max_lines});
        WindowActions a;
        a.on_model_changed = [this] { calls.push_back("on_model_changed:" + model.text("model")); };
        a.open_serial = [this] { calls.push_back("open_serial"); };
        // Throws on purpose: the exception-hook test clicks start_client and expects this exact
        // message in ui_errors.
        a.start_client = [] { throw std::runtime_error("invalid literal for int()"); };
        a.ui_exception = [this](const std::string& e) { ui_errors.push_back(e); };
        window->attach(model, std::move(a));
        window->build_ui();
        window->show();
        // The result is not checked; the call returns after at most 3 s either way.
        wait_until([&] { return window->isVisible(); });
    }
    template <class T>
    T* child(const char* name) {
        // EXPECT_NE records the failure but still returns nullptr, so a caller that dereferences
        // the result must ASSERT first, as the frame loop does.
        auto* w = window->findChild<T*>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
};

TEST_F(Fixture, WindowAttributesFramesTabsAndInitialStatus) {
    make();
    EXPECT_EQ(window->windowTitle(), "Voxtrell - F9P / LC29H / LG290P / LB1020");
    EXPECT_EQ(window->minimumSize(), QSize(1180, 820));
    EXPECT_EQ(window->size(), QSize(1380, 980));
    // Qt clamps resize to the minimum size, so the window stays at least 1180 x 820.
    window->resize(600, 400);  // cannot go below the minimum
    EXPECT_GE(window->width(), 1180);
    EXPECT_GE(window->height(), 820);
    window->resize(1380, 980);
    QCoreApplication::processEvents();

    // Frames from top to bottom (the two upper frames side by side, configuration at the left).
    const std::vector<std::pair<const char*, QString>> frames{
        {"serialFrame", "Serial connection"},
        {"configFrame", "Selected receiver configuration"},
        {"clientFrame", "Rover NTRIP CLIENT pull: receive RTCM from caster and write into selected receiver"},
        {"localFrame", "Local NTRIP caster for rovers on this LAN"},
        {"statusFrame", "Live status"},
    };
    int last_y = -1;
    // Each frame's top, in window coordinates, must lie strictly below the previous one;
    // sourceFrame is left out because it shares the configuration frame's row.
    for (const auto& [name, title] : frames) {
        auto* f = child<QGroupBox>(name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->title(), title);
        const int y = f->mapTo(window.get(), QPoint(0, 0)).y();
        EXPECT_GT(y, last_y) << name;
        last_y = y;
    }
    auto* config = child<QGroupBox>("configFrame");
    auto* source = child<QGroupBox>("sourceFrame");
    EXPECT_EQ(source->title(), "External NTRIP SOURCE push, optional");
    EXPECT_EQ(source->mapTo(window.get(), QPoint(0, 0)).y(), config->mapTo(window.get(), QPoint(0, 0)).y());
    EXPECT_GT(source->mapTo(window.get(), QPoint(0, 0)).x(), config->mapTo(window.get(), QPoint(0, 0)).x());

    auto* nb = child<QTabWidget>("notebook");
    ASSERT_EQ(nb->count(), 4);
    EXPECT_EQ(nb->tabText(0), "Raw NMEA");
    EXPECT_EQ(nb->tabText(1), "RTCM decoded");
    EXPECT_EQ(nb->tabText(2), "Log");
    EXPECT_EQ(nb->tabText(3), "Manual send");
    // The notebook must sit below the last frame, the status frame.
    EXPECT_GT(nb->mapTo(window.get(), QPoint(0, 0)).y(), last_y);

    // Banner: no image in the resource directory, so the text banner.
    auto* banner = child<QLabel>("bannerText");
    EXPECT_EQ(banner->text(), "Halcyra   |   GNSS CONTROL CENTER");

    // Live status: ten values, all "-", "Position"/"Fix" first and "Local caster"/"GNSS signal avg" last.
    const char* keys[] = {"pos", "fix", "tmode", "svin", "base", "rtcm", "client", "ext", "local", "signal"};
    for (const char* k : keys) {
        auto* v = window->findChild<QLabel*>(QStringLiteral("status_") + QLatin1String(k));
        ASSERT_NE(v, nullptr) << k;
        EXPECT_EQ(v->text(), "-") << k;
        // QFontInfo reports the font actually resolved, so this checks that a fixed-pitch face was
        // found, not only requested.
        EXPECT_TRUE(QFontInfo(v->font()).fixedPitch()) << k;
    }
    auto* pos = child<QLabel>("status_pos");
    auto* fix = child<QLabel>("status_fix");
    auto* signal = child<QLabel>("status_signal");
    // Position and fix share a row, position on the left; the signal value is on a later row.
    EXPECT_EQ(pos->y(), fix->y());
    EXPECT_LT(pos->x(), fix->x());
    EXPECT_GT(signal->y(), pos->y());

    // Text tabs: no wrapping, monospaced; passwords masked; "Close" disabled at start.
    for (auto tab : {TextTab::RawNmea, TextTab::RtcmDecoded, TextTab::Log}) {
        auto* t = window->text_area(tab);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->lineWrapMode(), QPlainTextEdit::NoWrap);
        EXPECT_FALSE(t->isReadOnly());
        EXPECT_TRUE(QFontInfo(t->font()).fixedPitch());
        EXPECT_EQ(t->maximumBlockCount(), TEXT_TAB_MAX_LINES);
    }
    for (const char* k : {"client_password", "ext_password", "local_password"}) {
        EXPECT_EQ(child<QLineEdit>(k)->echoMode(), QLineEdit::Password) << k;
    }
    EXPECT_EQ(child<QLineEdit>("client_host")->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(child<QPushButton>("open_serial")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("close_serial")->isEnabled());
    EXPECT_EQ(child<QPushButton>("switch_language")->text(), QString::fromUtf8("中文"));
    EXPECT_TRUE(child<QLabel>("clientHint")->text().startsWith("Use this for rover mode."));
}

TEST_F(Fixture, ValuesSetBeforeBuildingAreShown) {
    // Setters called before attach and build_ui are kept and applied when the widgets are built.
    window = std::make_unique<MainWindow>(WindowOptions{});
    window->set_status("pos", "lat=1.000000000, lon=2.000000000, alt=3.000m");
    window->set_choices("connect_baud", {"9600", "38400", "AUTO"});
    window->set_config_title("Selected receiver configuration - LC29H");
    window->set_monitor_buttons(false, true);
    model.set("connect_baud", std::string("3000000"));
    // Empty actions: buttons whose action is unset do nothing.
    window->attach(model, {});
    window->build_ui();
    EXPECT_EQ(child<QLabel>("status_pos")->text(), "lat=1.000000000, lon=2.000000000, alt=3.000m");
    EXPECT_EQ(child<QLabel>("status_fix")->text(), "-");
    auto* baud = child<QComboBox>("connect_baud");
    EXPECT_EQ(baud->count(), 3);
    // The baud box is editable, so a model value missing from its list is still shown as its text.
    EXPECT_EQ(baud->currentText(), "3000000");  // kept though the list lacks it
    EXPECT_EQ(child<QGroupBox>("configFrame")->title(), "Selected receiver configuration - LC29H");
    EXPECT_FALSE(child<QPushButton>("open_serial")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("close_serial")->isEnabled());
}

TEST_F(Fixture, WidgetEditsReachTheModel) {
    make();
    EXPECT_EQ(child<QLineEdit>("client_host")->text(), "caster.example");
    EXPECT_TRUE(child<QCheckBox>("client_write")->isChecked());

    auto* host = child<QLineEdit>("client_host");
    host->clear();
    // Each key click edits the field and updates the model at once, so no event wait is needed
    // before the check.
    QTest::keyClicks(host, "rtk2go.com");
    EXPECT_EQ(model.text("client_host"), "rtk2go.com");

    auto* pw = child<QLineEdit>("client_password");
    QTest::keyClicks(pw, "s3cret");
    EXPECT_EQ(model.text("client_password"), "s3cret");

    QTest::mouseClick(child<QCheckBox>("client_write"), Qt::LeftButton);
    EXPECT_FALSE(model.flag("client_write"));

    auto* baud = child<QComboBox>("connect_baud");
    // selectAll makes the typed text replace the current value; the model keeps it as typed, in
    // lower case.
    baud->lineEdit()->selectAll();
    QTest::keyClicks(baud->lineEdit(), "auto");
    EXPECT_EQ(model.text("connect_baud"), "auto");

    // Picking a model sets it, then runs the model-change handling.
    auto* m = child<QComboBox>("model");
    EXPECT_EQ(m->currentText(), "ZED-F9P / NEO-F9P");
    // Only the signal is emitted, yet the model ends at LG290P, so the handler takes the text at
    // the signalled index; the callback already seeing LG290P shows the model is set before
    // on_model_changed runs.
    Q_EMIT m->activated(2);
    EXPECT_EQ(model.text("model"), "LG290P");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "on_model_changed:LG290P");

    auto* mode = child<QComboBox>(MANUAL_MODE_KEY);
    // Index 1 of the manual-send mode list is ASCII.
    Q_EMIT mode->activated(1);
    EXPECT_EQ(model.text(MANUAL_MODE_KEY), "ASCII");
}

TEST_F(Fixture, ModelChangesFromAnyThreadReachTheirWidgets) {
    make();
    // UI thread: shown at once.
    model.set("svin_sec", std::string("300"));
    EXPECT_EQ(child<QLineEdit>("svin_sec")->text(), "300");
    model.set("save_flash", false);
    EXPECT_FALSE(child<QCheckBox>("save_flash")->isChecked());

    // Another thread (the reader's automatic caster start sets the hint): shown on the UI thread.
    const std::string hint = "Rover Host = 192.0.2.7, Port = 2101, Mount = RTK";
    // Changes made on another thread are delivered to the widgets through the UI event loop, so
    // after join the label may still be stale until wait_until pumps events.
    std::thread t([&] {
        model.set(LOCAL_HINT_KEY, hint);
        model.set("connect_baud", std::string("115200"));
    });
    t.join();
    auto* label = child<QLabel>(LOCAL_HINT_KEY);
    EXPECT_TRUE(wait_until([&] { return label->text().toStdString() == hint; }));
    EXPECT_TRUE(wait_until([&] { return child<QComboBox>("connect_baud")->currentText() == "115200"; }));

    // A read-only list whose value is not one of its entries still shows the value and keeps it.
    window->set_choices("port", {"/dev/ttyS0  |  n/a"});
    model.set("port", std::string("/dev/pts/9  |  Voxtrell receiver simulator"));
    auto* port = child<QComboBox>("port");
    // The port box is read-only: with no matching entry it selects nothing (-1) and shows the
    // value as placeholder text.
    EXPECT_EQ(port->currentIndex(), -1);
    EXPECT_EQ(port->placeholderText(), "/dev/pts/9  |  Voxtrell receiver simulator");
    window->set_choices("port", {"/dev/ttyS0  |  n/a", "/dev/pts/9  |  Voxtrell receiver simulator"});
    // Once the list gains the entry it is selected, and the model value is left unchanged.
    EXPECT_EQ(port->currentIndex(), 1);
    EXPECT_EQ(model.text("port"), "/dev/pts/9  |  Voxtrell receiver simulator");
}

TEST_F(Fixture, TextTabsAppendInBatchesFollowTheEndAndKeepTheNewestLines) {
    // A cap of 10 lines per text tab.
    make(10);
    auto* log = window->text_area(TextTab::Log);
    window->append_lines(TextTab::Log, {"line 0", "line 1", "line 2"});
    EXPECT_EQ(log->toPlainText(), "line 0\nline 1\nline 2");
    std::vector<std::string> batch;
    for (int i = 3; i < 25; ++i) batch.push_back("line " + std::to_string(i));
    window->append_lines(TextTab::Log, batch);
    EXPECT_EQ(log->document()->blockCount(), 10);
    EXPECT_EQ(log->document()->firstBlock().text(), "line 15");
    EXPECT_EQ(log->document()->lastBlock().text(), "line 24");
    EXPECT_EQ(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    // The view follows the end even when the user scrolled up.
    log->verticalScrollBar()->setValue(0);
    window->append_lines(TextTab::Log, {"line 25"});
    EXPECT_EQ(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    // Appending to the Log tab leaves the other tabs empty.
    EXPECT_TRUE(window->text_area(TextTab::RawNmea)->toPlainText().isEmpty());
}

TEST_F(Fixture, ErrorsEscapingCallbacksGoToTheExceptionHook) {
    make();
    // The window catches the exception from start_client and passes its what() text to
    // ui_exception, so it does not escape into Qt's event loop.
    QTest::mouseClick(child<QPushButton>("start_client"), Qt::LeftButton);
    ASSERT_EQ(ui_errors.size(), 1u);
    EXPECT_EQ(ui_errors[0], "invalid literal for int()");

    // A timer callback runs from the event loop, so its exception is awaited with wait_until and
    // still routed to the hook.
    window->arm_timer(1, [] { throw std::runtime_error("timer failed"); });
    EXPECT_TRUE(wait_until([&] { return ui_errors.size() == 2; }));
    EXPECT_EQ(ui_errors.back(), "timer failed");

    std::atomic<bool> ran{false};
    // post_to_ui called from a worker thread runs the callback only when the UI thread processes
    // events.
    std::thread t([&] { window->post_to_ui([&] { ran = true; }); });
    t.join();
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));

    // Buttons of actions not built yet do nothing.
    QTest::mouseClick(child<QPushButton>("config_base"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>("manual_send"), Qt::LeftButton);
    // Still two errors: unset actions neither run nor report anything.
    EXPECT_EQ(ui_errors.size(), 2u);
}

TEST_F(Fixture, ClosingRunsTheShutdownOnce) {
    make();
    int shutdowns = 0;
    window->set_close_handler([&] { ++shutdowns; });
    // The second close does not run the handler again.
    window->close();
    window->close();
    EXPECT_EQ(shutdowns, 1);
}

TEST(WindowResources, IconAndBannerImageFromTheResourceDirectory) {
    namespace fs = std::filesystem;
    // The committed icon is a real multi-size ICO.
    MainWindow with_icon(WindowOptions{fs::path(VOXTRELL_SOURCE_DIR)});
    const auto sizes = with_icon.windowIcon().availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    EXPECT_TRUE(sizes.contains(QSize(48, 48)));

    // A banner image, when there is one, replaces the text banner.
    const fs::path dir = fs::temp_directory_path() / ("voxtrell-banner-" + std::to_string(::getpid()));
    fs::create_directories(dir / "assets");
    QImage image(400, 60, QImage::Format_RGB32);
    image.fill(QColor("#B9E3F8"));
    ASSERT_TRUE(image.save(QString::fromStdString((dir / "assets" / "halcyra_banner.png").string())));
    SettingsModel model;
    MainWindow w(WindowOptions{dir});
    w.attach(model, {});
    w.build_ui();
    auto* banner = w.findChild<QLabel*>("bannerImage");
    ASSERT_NE(banner, nullptr);
    // The image is shown at its own 400 x 60 size, and no text banner is built.
    EXPECT_EQ(banner->pixmap().size(), QSize(400, 60));
    EXPECT_EQ(w.findChild<QLabel*>("bannerText"), nullptr);
    fs::remove_all(dir);
}

// Per the table, a non-empty APPDATA wins; otherwise a writable app directory gives no override
// (nullopt); a read-only one falls back to XDG_CONFIG_HOME, then HOME/.config, then nullopt.
TEST(PlatformDirs, AppdataChoice) {
    const bool writable = true, readonly = false;
    struct Case {
        const char* name;
        bool app_dir_writable;
        std::map<std::string, std::string> env;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"APPDATA wins", readonly, {{"APPDATA", "/a"}, {"HOME", "/h"}}, "/a"},
        {"unset, writable app dir: app dir", writable, {{"HOME", "/h"}}, std::nullopt},
        {"empty APPDATA counts as unset", writable, {{"APPDATA", ""}}, std::nullopt},
        {"read-only app dir: XDG_CONFIG_HOME", readonly, {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
        {"read-only app dir: ~/.config", readonly, {{"HOME", "/h"}}, "/h/.config"},
        {"nothing known", readonly, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Looks names up in the case's map and returns nullopt when a name is absent, so an empty
        // APPDATA stays distinct from an unset one.
        GetEnv env = [&](const char* n) -> std::optional<std::string> {
            auto it = c.env.find(n);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(choose_appdata(c.app_dir_writable, env), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace vox::ui
