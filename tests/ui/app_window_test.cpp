// The window driven by the real controller: start-up, the model drop-down, the pump and refresh.
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

#include <filesystem>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/ui/main_window.hpp"

namespace vox::ui {
namespace {

namespace fs = std::filesystem;

// Checks the condition, then pumps Qt events for up to 20 ms between checks, so timers and calls
// queued to the UI thread can run; returns false once more than ms milliseconds have passed.
bool wait_until(const std::function<bool()>& cond, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

struct TempDir {
    fs::path path;
    TempDir() {
        // The random suffix keeps the folder apart from other runs; create_directories also makes
        // any missing parents.
        path = fs::temp_directory_path() / ("voxtrell-ui-" + std::to_string(std::random_device{}()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path, ec);
    }
};

TEST(AppWindow, StartUpFillsTheWindowAndTheDropDownDrivesTheController) {
    TempDir dir;
    MainWindow window(WindowOptions{dir.path});
    AppEnv env;
    env.app_dir = dir.path;
    env.resource_dir = dir.path;
    // A fixed port listing and clock make the port drop-down and the log text predictable.
    env.list_ports = [] { return std::vector<PortInfo>{{"/dev/ttyUSB7", "u-blox GNSS receiver"}}; };
    env.clock_hhmmss = [] { return std::string("12:34:56"); };
    App app(window, std::move(env));
    WindowActions actions;
    actions.on_model_changed = [&app] { app.on_model_changed(); };
    actions.ui_exception = [&app](const std::string& e) { app.ui_exception(e); };
    window.attach(app.settings(), actions);
    app.start();
    window.show();

    // Before any refresh has run, each of the ten status values still reads "-".
    for (const char* k : {"pos", "fix", "tmode", "svin", "base", "rtcm", "client", "ext", "local", "signal"}) {
        EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("status_") + QLatin1String(k))->text(), "-") << k;
    }
    EXPECT_EQ(window.findChild<QGroupBox*>("configFrame")->title(),
              "Selected receiver configuration - ZED-F9P / NEO-F9P");
    auto* port = window.findChild<QComboBox*>("port");
    ASSERT_EQ(port->count(), 1);
    EXPECT_EQ(port->currentText(), "/dev/ttyUSB7  |  u-blox GNSS receiver");
    auto* connect_baud = window.findChild<QComboBox*>("connect_baud");
    EXPECT_EQ(connect_baud->itemText(connect_baud->count() - 1), "AUTO");
    EXPECT_EQ(connect_baud->currentText(), "38400");
    EXPECT_TRUE(window.text_area(TextTab::Log)->toPlainText().contains("Found 1 serial port(s)."));
    EXPECT_TRUE(window.findChild<QLabel*>(LOCAL_HINT_KEY)->text().startsWith("Rover Host = this PC IP"));

    // The status refresh runs after a second: the three links read "off".
    auto* client = window.findChild<QLabel*>("status_client");
    EXPECT_TRUE(wait_until([&] { return client->text() == "off"; }));

    // Picking LC29H in the drop-down: its rate list, the top rate, caption and hint follow.
    auto* model = window.findChild<QComboBox*>("model");
    model->setCurrentIndex(1);
    // setCurrentIndex alone does not emit activated, which Qt sends only for a user's pick, so the
    // signal is emitted by hand to reach the window's handler.
    Q_EMIT model->activated(1);
    EXPECT_EQ(app.settings().text("model"), "LC29H");
    EXPECT_EQ(window.findChild<QGroupBox*>("configFrame")->title(), "Selected receiver configuration - LC29H");
    EXPECT_EQ(window.findChild<QComboBox*>("update_rate")->currentText(), "10 Hz");
    EXPECT_TRUE(window.findChild<QLabel*>(MODEL_HINT_KEY)->text().startsWith("PAIR configuration"));

    // The close handler runs the controller's shutdown; afterwards the settings file exists in
    // app_dir, which the test set to the temporary folder.
    window.set_close_handler([&app] { app.destroy(); });
    window.close();
    EXPECT_TRUE(fs::exists(dir.path / "Voxtrell_EN.json"));
}

}  // namespace
}  // namespace vox::ui
