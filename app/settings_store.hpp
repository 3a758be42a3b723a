#pragma once
// The persisted settings: keys, defaults, file places, reading and writing the JSON files.
#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings_model.hpp"

namespace vox {

inline constexpr const char* APP_NAME = "Voxtrell_EN";

struct SettingDef {
    std::string_view key;
    bool is_bool;
    std::string_view text_default;  // text settings
    bool bool_default;              // check-box settings
    bool password;                  // kept in the credential store, never in a file
};

// The 27 settings in file order.
inline constexpr std::array<SettingDef, 27> SETTINGS{{
    {"language", false, "en", false, false},
    {"model", false, "ZED-F9P / NEO-F9P", false, false},
    {"port", false, "", false, false},
    {"connect_baud", false, "38400", false, false},
    {"interface", false, "UART1", false, false},
    {"output_mode", false, "RTCM + NMEA", false, false},
    {"uart_baud", false, "38400", false, false},
    {"update_rate", false, "25 Hz", false, false},
    {"svin_sec", false, "120", false, false},
    {"svin_acc", false, "30", false, false},
    {"save_flash", true, "", true, false},
    {"ext_auto", true, "", false, false},
    {"ext_host", false, "", false, false},
    {"ext_port", false, "2101", false, false},
    {"ext_mount", false, "", false, false},
    {"ext_password", false, "", false, true},
    {"client_host", false, "", false, false},
    {"client_port", false, "2101", false, false},
    {"client_mount", false, "", false, false},
    {"client_user", false, "", false, false},
    {"client_password", false, "", false, true},
    {"client_write", true, "", true, false},
    {"local_enable", true, "", false, false},
    {"local_port", false, "2101", false, false},
    {"local_mount", false, "RTK", false, false},
    {"local_user", false, "", false, false},
    {"local_password", false, "", false, true},
}};

inline constexpr std::array<std::string_view, 3> PASSWORD_KEYS{"ext_password", "client_password", "local_password"};

inline constexpr const char* LOCAL_HINT_INITIAL =
    "Rover Host = this PC IP, Port = local port, Mount/User/Password as above.";

// Where the settings live; fixed once at start.
struct ConfigPaths {
    std::filesystem::path app_dir;
    std::filesystem::path resource_dir;
    std::filesystem::path config_file;          // CONFIG_FILE
    std::filesystem::path appdata_config_file;  // the per-user file
    std::filesystem::path legacy_config_file;   // LEGACY_CONFIG_FILE, read only

    [[nodiscard]] std::vector<std::filesystem::path> config_files() const { return {config_file, appdata_config_file}; }
    [[nodiscard]] std::vector<std::filesystem::path> read_files() const {
        return {config_file, appdata_config_file, legacy_config_file};
    }
    [[nodiscard]] std::filesystem::path resource_path(const std::filesystem::path& rel) const { return resource_dir / rel; }
};

// Fixes the paths and creates the per-user folder ("Voxtrell_EN" under APPDATA, or under app_dir
// when APPDATA is unset or empty); when that folder cannot be created the per-user file is the
// application directory's own file.
[[nodiscard]] ConfigPaths make_config_paths(const std::filesystem::path& app_dir,
                                            const std::filesystem::path& resource_dir,
                                            const std::optional<std::string>& appdata);

// The first file that opens, parses and holds a JSON object; an empty object otherwise.
[[nodiscard]] nlohmann::ordered_json load_config_files(const std::vector<std::filesystem::path>& files);

// A setting's start value from the loaded object (default when missing or of an unusable type).
[[nodiscard]] SettingsModel::Value setting_from(const nlohmann::ordered_json& obj, const SettingDef& def);

// The file text: the 24 non-password settings in table order, two-space indent, non-ASCII as
// \u escapes, no line end after the closing brace.
[[nodiscard]] std::string settings_file_text(const SettingsModel& model);

// Replaces a file's content through a temporary file in the same folder (written, synced, then
// renamed over the old one), so a crash mid-save never leaves a truncated file. Throws
// std::runtime_error with the platform's text.
void replace_file(const std::filesystem::path& path, std::string_view content);

// Writes to every file, one save at a time. The text is taken inside the save's turn, so the
// newest values always end up on disk, whatever order concurrent saves run in. Returns the
// "{path}: {error}" texts joined by " | " when no file was written; nothing when at least one was.
class SettingsWriter {
public:
    [[nodiscard]] std::optional<std::string> save(const std::vector<std::filesystem::path>& files,
                                                  const std::function<std::string()>& make_text);

private:
    std::mutex mu_;
};

}  // namespace vox
