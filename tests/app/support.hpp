#pragma once
// Test doubles for the controller: a view that records every call, an in-memory credential
// store, a scripted serial port, temporary folders, RTCM frame building and deadline polling.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_impl.hpp"
#include "app/credentials.hpp"
#include "app/serial_port.hpp"
#include "app/view.hpp"
#include "protocols/rtcm.hpp"

namespace vox::test {

inline const char* tab_name(TextTab t) {
    switch (t) {
        case TextTab::RawNmea: return "RawNmea";
        case TextTab::RtcmDecoded: return "RtcmDecoded";
        case TextTab::Log: return "Log";
    }
    return "?";
}

class FakeView : public View {
public:
    std::vector<std::string> calls;  // every call in order, as "name:args"
    std::map<TextTab, std::vector<std::string>> tabs;
    std::map<TextTab, int> append_calls;
    std::map<std::string, std::string> status;
    std::map<std::string, std::vector<std::string>> choices;
    std::string title;
    bool open_enabled = true;
    bool close_enabled = false;
    std::vector<std::pair<std::string, std::string>> errors;
    std::function<void(const std::string&, const std::string&)> on_error;  // runs while the box is "open"
    bool throw_on_error = false;
    std::vector<std::pair<int, std::function<void()>>> timers;

    void build_ui() override { calls.push_back("build_ui"); }
    void append_lines(TextTab tab, const std::vector<std::string>& lines) override {
        ++append_calls[tab];
        for (const auto& l : lines) {
            calls.push_back(fmt::format("append:{}:{}", tab_name(tab), l));
            tabs[tab].push_back(l);
        }
    }
    void set_status(const std::string& key, const std::string& text) override {
        calls.push_back(fmt::format("status:{}:{}", key, text));
        status[key] = text;
    }
    void set_monitor_buttons(bool open_en, bool close_en) override {
        calls.push_back(fmt::format("buttons:{}:{}", open_en, close_en));
        open_enabled = open_en;
        close_enabled = close_en;
    }
    void show_error(const std::string& t, const std::string& text) override {
        calls.push_back(fmt::format("error:{}:{}", t, text));
        errors.emplace_back(t, text);
        if (on_error) on_error(t, text);
        if (throw_on_error) throw std::runtime_error("no display");
    }
    bool ask_yes_no(const std::string&, const std::string&) override { return true; }
    void set_choices(const std::string& key, const std::vector<std::string>& values) override {
        calls.push_back("choices:" + key);
        choices[key] = values;
    }
    void set_config_title(const std::string& text) override {
        calls.push_back("title:" + text);
        title = text;
    }
    void arm_timer(int ms, std::function<void()> fn) override {
        calls.push_back(fmt::format("timer:{}", ms));
        timers.emplace_back(ms, std::move(fn));
    }
    void post_to_ui(std::function<void()> fn) override { fn(); }

    [[nodiscard]] std::vector<std::string> log_texts() const {
        // Log lines without their "[HH:MM:SS] " prefix.
        std::vector<std::string> out;
        auto it = tabs.find(TextTab::Log);
        if (it == tabs.end()) return out;
        for (const auto& l : it->second) out.push_back(l.size() > 11 ? l.substr(11) : l);
        return out;
    }
    [[nodiscard]] int count_log_starting(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : log_texts()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
};

class MemoryCredentials : public CredentialStore {
public:
    std::map<std::string, std::string> entries;
    bool fail = false;
    int writes = 0;
    std::optional<std::string> read(const std::string& key) override {
        std::lock_guard g(mu);
        if (fail) throw std::runtime_error("no keyring");
        auto it = entries.find(key);
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    void write(const std::string& key, const std::string& value) override {
        std::lock_guard g(mu);
        if (fail) throw std::runtime_error("no keyring");
        ++writes;
        entries[key] = value;
    }
    std::mutex mu;
};

// A port that returns scripted chunks, records writes and fails once closed.
class FakePort : public SerialPort {
public:
    explicit FakePort(std::string name = "/dev/fake0", std::uint32_t baud = 38400) : name_(std::move(name)), baud_(baud) {}
    Bytes read(std::size_t n) override {
        std::unique_lock l(mu_);
        cv_.wait_for(l, std::chrono::milliseconds(20), [&] { return closed_ || !incoming_.empty(); });
        if (closed_) throw std::runtime_error("port closed");
        Bytes out;
        while (!incoming_.empty() && out.size() < n) {
            out.push_back(incoming_.front());
            incoming_.erase(incoming_.begin());
        }
        return out;
    }
    void write(ByteSpan data) override {
        std::unique_lock l(mu_);
        if (block_writes) {  // a receiver that stopped taking data
            ++blocked_writers;
            cv_.wait(l, [&] { return closed_; });
            --blocked_writers;
        }
        if (closed_) throw std::runtime_error("port closed");
        if (fail_writes) throw std::runtime_error("write failed: Input/output error (errno 5)");
        written_.insert(written_.end(), data.begin(), data.end());
    }
    void set_baud(std::uint32_t b) override { baud_ = b; }
    std::atomic<bool> fail_writes{false};
    std::atomic<bool> block_writes{false};  // writes wait until the port is closed
    std::atomic<int> blocked_writers{0};
    void close() override {
        std::lock_guard l(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    [[nodiscard]] bool is_open() const override {
        std::lock_guard l(mu_);
        return !closed_;
    }
    [[nodiscard]] std::string name() const override { return name_; }
    [[nodiscard]] std::uint32_t baud() const override { return baud_; }

    void feed(ByteSpan b) {
        std::lock_guard l(mu_);
        incoming_.insert(incoming_.end(), b.begin(), b.end());
        cv_.notify_all();
    }
    [[nodiscard]] Bytes written() const {
        std::lock_guard l(mu_);
        return written_;
    }

private:
    std::string name_;
    std::uint32_t baud_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    Bytes incoming_;
    Bytes written_;
    bool closed_ = false;
};

// A fresh folder under the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "voxtrell-app-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Polls a condition until it holds or the deadline passes.
template <typename F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// RTCM 3 frame: D3, 6 reserved bits + 10-bit length, payload, CRC-24Q.
inline Bytes rtcm_frame(const Bytes& payload) {
    Bytes f(payload.size() + 6, 0);
    f[0] = 0xD3;
    f[1] = static_cast<std::uint8_t>((payload.size() >> 8) & 0x03);
    f[2] = static_cast<std::uint8_t>(payload.size() & 0xFF);
    std::copy(payload.begin(), payload.end(), f.begin() + 3);
    const auto crc = crc24q(ByteSpan(f).first(payload.size() + 3));
    f[payload.size() + 3] = static_cast<std::uint8_t>(crc >> 16);
    f[payload.size() + 4] = static_cast<std::uint8_t>(crc >> 8);
    f[payload.size() + 5] = static_cast<std::uint8_t>(crc);
    return f;
}

// A frame of the given type with a payload of n bytes (type in the first 12 bits, rest zero).
inline Bytes rtcm_of_type(int type, std::size_t n = 8) {
    Bytes p(n, 0);
    p[0] = static_cast<std::uint8_t>(type >> 4);
    p[1] = static_cast<std::uint8_t>((type & 0x0F) << 4);
    return rtcm_frame(p);
}

// Environment for an App under test: folders in a temporary directory, a fixed clock, a fixed
// port list and an in-memory credential store.
struct Harness {
    TempDir tmp;
    FakeView view;
    std::shared_ptr<MemoryCredentials> creds = std::make_shared<MemoryCredentials>();
    std::vector<PortInfo> ports;
    std::string clock = "12:34:56";

    [[nodiscard]] std::filesystem::path app_dir() const { return tmp.path() / "app"; }
    [[nodiscard]] std::filesystem::path appdata() const { return tmp.path() / "appdata"; }
    [[nodiscard]] std::filesystem::path config_file() const { return app_dir() / "Voxtrell_EN.json"; }
    [[nodiscard]] std::filesystem::path user_file() const { return appdata() / "Voxtrell_EN" / "Voxtrell_EN.json"; }
    [[nodiscard]] std::filesystem::path legacy_file() const { return app_dir() / "F9P_Voxtrell_EN.json"; }

    AppEnv env() {
        std::filesystem::create_directories(app_dir());
        AppEnv e;
        e.app_dir = app_dir();
        e.resource_dir = app_dir();
        e.appdata = appdata().string();
        e.credentials = creds;
        e.list_ports = [this] { return ports; };
        e.clock_hhmmss = [this] { return clock; };
        return e;
    }
    // Runs the pump once, as its timer would.
    void drain(App& app) { app.drain(); }
};

}  // namespace vox::test
