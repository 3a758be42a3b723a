// Takes the README's screenshot: the real window and controller, monitoring a running receiver
// simulator. Not a test and not part of the product. Usage (with voxtrell-sim running):
//   xvfb-run -s "-screen 0 1600x1100x24" voxtrell-screenshot OUT.png [RESOURCE_DIR] [SECONDS]
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "app/app.hpp"
#include "app/ui/main_window.hpp"

namespace {

bool wait_until(const std::function<bool()>& cond, int ms) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

void settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: voxtrell-screenshot OUT.png [RESOURCE_DIR] [SECONDS]\n");
        return 2;
    }
    QApplication qapp(argc, argv);
    const std::filesystem::path resources = argc > 2 ? argv[2] : VOXTRELL_SOURCE_DIR;
    const int seconds = argc > 3 ? std::stoi(argv[3]) : 9;
    const auto work = std::filesystem::temp_directory_path() / "voxtrell-screenshot";
    std::filesystem::create_directories(work);

    vox::ui::MainWindow window({resources});
    vox::AppEnv env;
    env.app_dir = work;  // a settings file of its own, so no user's settings are touched
    env.resource_dir = resources;
    vox::App app(window, std::move(env));
    vox::ui::WindowActions a;
    a.on_model_changed = [&app] { app.on_model_changed(); };
    a.refresh_ports = [&app] { app.refresh_ports(); };
    a.open_serial = [&app] { app.open_serial(); };
    a.close_serial = [&app] { app.close_serial(); };
    a.ui_exception = [&app](const std::string& e) { app.ui_exception(e); };
    window.attach(app.settings(), a);
    app.settings().set("port", std::string());  // choose from what the listing finds
    app.start();
    window.show();

    // Pick the simulator's entry in the COM list the way a user would.
    auto* port = window.findChild<QComboBox*>("port");
    const int sim = port->findText("simulator", Qt::MatchContains);
    if (sim < 0) {
        std::fprintf(stderr, "no simulator among the %d listed port(s)\n", port->count());
        return 1;
    }
    port->setCurrentIndex(sim);
    Q_EMIT port->activated(sim);
    window.findChild<QPushButton*>("open_serial")->click();

    auto* pos = window.findChild<QLabel*>("status_pos");
    if (!wait_until([&] { return pos->text() != "-"; }, 15000)) {
        std::fprintf(stderr, "no position from the simulator\n");
    }
    settle(seconds * 1000);
    const QPixmap shot = window.grab();
    const bool ok = shot.save(QString::fromLocal8Bit(argv[1]));
    app.destroy();
    std::printf("%s %dx%d\n", ok ? "saved" : "FAILED", shot.width(), shot.height());
    return ok ? 0 : 1;
}
