// The console: one window, no command-line options.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "app/app.hpp"
#include "app/ui/keychain_store.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/platform_env.hpp"

namespace {

vox::ui::WindowActions actions_of(vox::App& app) {
    vox::ui::WindowActions a;
    a.on_model_changed = [&app] { app.on_model_changed(); };
    a.refresh_ports = [&app] { app.refresh_ports(); };
    a.open_serial = [&app] { app.open_serial(); };
    a.close_serial = [&app] { app.close_serial(); };
    a.start_client = [&app] { app.start_client(); };
    a.stop_client = [&app] { app.stop_client(); };
    a.start_ext_source = [&app] { app.start_ext_source(); };
    a.stop_ext_source = [&app] { app.stop_ext_source(); };
    a.start_local_caster = [&app] { app.start_local_caster(); };
    a.stop_local_caster = [&app] { app.stop_local_caster(); };
    a.ui_exception = [&app](const std::string& e) { app.ui_exception(e); };
    return a;
}

// The local caster keeps one socket per rover; a base serving a large site can have hundreds.
// Take the hard limit for open files instead of the usual soft 1,024.
void raise_file_limit() {
#if !defined(_WIN32)
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    raise_file_limit();
    QApplication qapp(argc, argv);
    const auto dirs = vox::ui::platform_dirs(QCoreApplication::applicationDirPath().toStdString());

    vox::ui::MainWindow window({dirs.resource_dir});

    vox::AppEnv env;
    env.app_dir = dirs.app_dir;
    env.resource_dir = dirs.resource_dir;
    env.appdata = dirs.appdata;
    env.credentials = std::make_shared<vox::ui::KeychainCredentialStore>();
    vox::App app(window, std::move(env));
    window.attach(app.settings(), actions_of(app));
    bool destroyed = false;
    window.set_close_handler([&app, &destroyed] {
        destroyed = true;
        app.destroy();
    });
    app.start();
    window.show();
    const int rc = QApplication::exec();
    if (!destroyed) {  // the event loop ended without the window being closed
        try {
            app.destroy();
        } catch (...) {
        }
    }
    // destroy() saved and synced the settings, stopped the links and closed the port. Threads that
    // are not joined (the serial reader, a source login in progress) may still be inside the
    // controller for up to their time-outs; the process ends here with them instead of running
    // destructors that would free the controller under them or wait for them.
    std::fflush(nullptr);
    std::_Exit(rc);
}
