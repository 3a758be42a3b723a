/*
 * Works out where the settings files live, loads the first usable JSON object, turns it into start
 * values, renders the model back to JSON text and writes it to disk without leaving a partial
 * file. At start make_config_paths fixes the paths, load_config_files picks one object from the
 * read list, and setting_from maps that object and one SettingDef to a value. On save,
 * SettingsWriter::save builds the text under its lock and passes it to replace_file once per
 * target file.
 */
#include "app/settings_store.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#if defined(_WIN32)
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vox {
namespace fs = std::filesystem;

ConfigPaths make_config_paths(const fs::path& app_dir, const fs::path& resource_dir,
                              const std::optional<std::string>& appdata) {
    ConfigPaths p;
    p.app_dir = app_dir;
    // An empty resource_dir means resources sit beside the program.
    p.resource_dir = resource_dir.empty() ? app_dir : resource_dir;
    p.config_file = app_dir / fmt::format("{}.json", APP_NAME);
    p.legacy_config_file = app_dir / fmt::format("F9P_{}.json", APP_NAME);
    // An APPDATA that is set but empty counts as unset, so the per-user folder goes under app_dir.
    const fs::path base = (appdata && !appdata->empty()) ? fs::path(*appdata) : app_dir;
    const fs::path folder = base / APP_NAME;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // When the folder cannot be made or is not a directory, the per-user file falls back to the
    // program directory's file, so config_files() then names one path twice.
    if (!ec && fs::is_directory(folder, ec)) {
        p.appdata_config_file = folder / fmt::format("{}.json", APP_NAME);
    } else {
        p.appdata_config_file = p.config_file;
    }
    return p;
}

// Files are tried in order; unreadable, unparsable or non-object files, such as one holding a
// top-level array, are skipped silently, and with none left an empty object comes back.
nlohmann::ordered_json load_config_files(const std::vector<fs::path>& files) {
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) continue;
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad()) continue;
        // With exceptions off, a syntax error yields a discarded value, which the next line
        // checks.
        auto j = nlohmann::ordered_json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
        if (j.is_discarded() || !j.is_object()) continue;
        return j;
    }
    return nlohmann::ordered_json::object();
}

// Each setting is judged alone, so a wrongly typed key falls back to its own default without
// affecting the others.
SettingsModel::Value setting_from(const nlohmann::ordered_json& obj, const SettingDef& def) {
    auto it = obj.find(std::string(def.key));
    if (def.is_bool) {
        // Only a real JSON boolean counts; the text "true" or the number 1 gives bool_default.
        if (it != obj.end() && it->is_boolean()) return it->get<bool>();
        return def.bool_default;
    }
    if (def.key == "update_rate") {
        // Only a text ending in " Hz" is kept; the model-change handling settles the rest.
        if (it != obj.end() && it->is_string()) {
            auto s = it->get<std::string>();
            // For example "10 Hz" is kept, while "10" or the number 10 gives the table's "25 Hz".
            if (s.size() >= 3 && s.compare(s.size() - 3, 3, " Hz") == 0) return s;
        }
        return std::string(def.text_default);
    }
    if (it == obj.end()) return std::string(def.text_default);
    if (it->is_string()) return it->get<std::string>();
    // A number stored where a text belongs (hand-edited file) is taken as its decimal text.
    if (it->is_number()) return it->dump();
    return std::string(def.text_default);
}

// Password settings are skipped so they never reach a file; keys missing from the model are
// written as "" or false.
std::string settings_file_text(const SettingsModel& model) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& def : SETTINGS) {
        if (def.password) continue;
        const std::string key(def.key);
        if (def.is_bool) {
            j[key] = model.flag(key);
        } else {
            j[key] = model.text(key);
        }
    }
    std::string text = j.dump(2, ' ', /*ensure_ascii=*/true, nlohmann::ordered_json::error_handler_t::replace);
#if defined(_WIN32)
    // Only the newlines produced by dump() exist here, so each one gets a CR before it.
    std::string crlf;
    crlf.reserve(text.size() + 32);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    text = std::move(crlf);
#endif
    return text;
}

void replace_file(const fs::path& path, std::string_view content) {
    // Process id plus a per-process counter gives every save its own temporary name, so concurrent
    // saves to one path, in this instance or another, never share a temporary.
    static std::atomic<unsigned> counter{0};
#if defined(_WIN32)
    const int pid = _getpid();
#else
    const int pid = static_cast<int>(::getpid());
#endif
    fs::path tmp = path;
    // For example, process 4242's third save of "Voxtrell_EN.json" writes
    // "Voxtrell_EN.json.4242.2.tmp" next to the target.
    tmp += fmt::format(".{}.{}.tmp", pid, counter.fetch_add(1));
#if defined(_WIN32)
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error(std::strerror(errno));
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            throw std::runtime_error("write failed");
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);  // MoveFileEx with replace
    // The temporary is removed on failure so stray .tmp files do not build up.
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::runtime_error(ec.message());
    }
#else
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::runtime_error(std::strerror(err));
    };
    std::size_t off = 0;
    // write() may take fewer bytes than asked, so the loop resumes at off, and EINTR retries.
    while (off < content.size()) {
        const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        off += static_cast<std::size_t>(n);
    }
    // Syncing before the rename puts the new content on disk before it takes the old name, so a
    // crash leaves one complete file, old or new.
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error(std::strerror(err));
    }
    // The rename swaps the target in one step because the temporary sits in the same folder.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error(std::strerror(err));
    }
    // Make the rename itself durable; a failure here does not undo the save.
    if (const int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
#endif
}

// A failing file does not stop the others; errors are returned only when every file failed, so a
// read-only program folder with a saved per-user file returns nothing.
std::optional<std::string> SettingsWriter::save(const std::vector<fs::path>& files,
                                                const std::function<std::string()>& make_text) {
    std::lock_guard g(mu_);
    const std::string text = make_text();
    bool written = false;
    std::string failures;
    for (const auto& f : files) {
        try {
            replace_file(f, text);
            written = true;
        } catch (const std::exception& e) {
            if (!failures.empty()) failures += " | ";
            failures += fmt::format("{}: {}", f.string(), e.what());
        }
    }
    // An empty file list writes nothing and also returns nothing, since no failure was collected.
    if (written || failures.empty()) return std::nullopt;
    return failures;
}

}  // namespace vox
