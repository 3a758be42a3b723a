/*
 * Works out where the console keeps its files from the executable's directory. platform_dirs looks
 * up the real environment through std::getenv and checks whether the application directory is
 * writable, then passes both to choose_appdata; choose_appdata takes the lookup as a parameter, so
 * any lookup function can stand in for the environment.
 */
#include "app/ui/platform_env.hpp"

#include <cstdlib>
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace vox::ui {

namespace {

// On Windows the directory always counts as writable; elsewhere access(2) with W_OK decides for
// the calling user.
bool writable(const std::filesystem::path& dir) {
#if defined(_WIN32)
    (void)dir;
    return true;
#else
    return ::access(dir.c_str(), W_OK) == 0;
#endif
}

}  // namespace

std::optional<std::string> choose_appdata(bool app_dir_writable, const GetEnv& getenv) {
    // An empty variable counts as unset, and APPDATA wins even when the application directory is
    // writable.
    if (auto v = getenv("APPDATA"); v && !v->empty()) return v;
    if (app_dir_writable) return std::nullopt;
    if (auto v = getenv("XDG_CONFIG_HOME"); v && !v->empty()) return v;
    if (auto v = getenv("HOME"); v && !v->empty()) return (std::filesystem::path(*v) / ".config").string();
    return std::nullopt;
}

PlatformDirs platform_dirs(const std::filesystem::path& app_dir) {
    const GetEnv env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    return {app_dir, app_dir, choose_appdata(writable(app_dir), env)};
}

}  // namespace vox::ui
