#pragma once
// Where the console finds its files on this machine: the application directory, the resource
// directory and the per-user settings base (the APPDATA variable).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vox::ui {

struct PlatformDirs {
    std::filesystem::path app_dir;
    std::filesystem::path resource_dir;
    std::optional<std::string> appdata;
};

using GetEnv = std::function<std::optional<std::string>(const char*)>;

// APPDATA when set. Where the platform has no such variable (Linux), it stays unset so that the
// per-user file lives under the application directory, unless that directory is not writable
// (an installed program): then XDG_CONFIG_HOME, else ~/.config, is the per-user base.
[[nodiscard]] std::optional<std::string> choose_appdata(bool app_dir_writable, const GetEnv& getenv);

// app_dir: the directory of the running executable. The build copies resources/ and assets/ next
// to it, so the resource directory is the application directory.
[[nodiscard]] PlatformDirs platform_dirs(const std::filesystem::path& app_dir);

}  // namespace vox::ui
