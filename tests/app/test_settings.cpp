// Settings store: files, defaults, legacy and broken files, passwords, failures, concurrency.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace vox::test {
namespace {

// The exact text both settings files must hold: two-space indent, fixed key order, no trailing
// newline and no password keys. It has 24 keys, the count the concurrency test checks.
const char* DEFAULT_FILE = R"({
  "language": "en",
  "model": "ZED-F9P / NEO-F9P",
  "port": "",
  "connect_baud": "38400",
  "interface": "UART1",
  "output_mode": "RTCM + NMEA",
  "uart_baud": "38400",
  "update_rate": "25 Hz",
  "svin_sec": "120",
  "svin_acc": "30",
  "save_flash": true,
  "ext_auto": false,
  "ext_host": "",
  "ext_port": "2101",
  "ext_mount": "",
  "client_host": "",
  "client_port": "2101",
  "client_mount": "",
  "client_user": "",
  "client_write": true,
  "local_enable": false,
  "local_port": "2101",
  "local_mount": "RTK",
  "local_user": ""
})";

// This notice must be logged exactly once per session, however often a save runs.
const char* CRED_LINE = "Credential store unavailable: passwords are kept in memory for this session only.";

TEST(SettingsStore, DefaultFilesFromNothingAreByteExact) {
    Harness h;
    App app(h.view, h.env());
    app.start();
    EXPECT_EQ(read_text(h.config_file()), DEFAULT_FILE);
    EXPECT_EQ(read_text(h.user_file()), DEFAULT_FILE);
    // The legacy file is only ever read, never created.
    EXPECT_FALSE(std::filesystem::exists(h.legacy_file()));  // read, never written
    // No temporary file is left behind.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(h.app_dir())) files += e.is_regular_file() ? 1 : 0;
    // The per-user file sits in a subfolder, so the only regular file left in the application
    // directory is the config file; temporary files must be gone.
    EXPECT_EQ(files, 1);
}

TEST(SettingsStore, PathsFollowAppdata) {
    TempDir t;
    const auto app_dir = t.path() / "app";
    std::filesystem::create_directories(app_dir);
    // Both an unset and an empty appdata value place the per-user folder under the application
    // directory, and that folder is created.
    for (const std::optional<std::string>& appdata : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        const auto p = make_config_paths(app_dir, {}, appdata);
        EXPECT_EQ(p.appdata_config_file, app_dir / "Voxtrell_EN" / "Voxtrell_EN.json");
        EXPECT_TRUE(std::filesystem::is_directory(app_dir / "Voxtrell_EN"));
        EXPECT_EQ(p.config_file, app_dir / "Voxtrell_EN.json");
        EXPECT_EQ(p.legacy_config_file, app_dir / "F9P_Voxtrell_EN.json");
        EXPECT_EQ(p.resource_path("resources/logo.ico"), app_dir / "resources/logo.ico");
    }
    // A per-user folder that cannot be created: the application directory's file twice.
    write_text(t.path() / "plain", "x");
    // A regular file in the way of the per-user folder makes both paths point to the application
    // directory's file.
    const auto p = make_config_paths(app_dir, {}, (t.path() / "plain").string());
    EXPECT_EQ(p.appdata_config_file, p.config_file);
}

TEST(SettingsStore, CorruptFileFallsThroughAndIsRepaired) {
    Harness h;
    // Truncated JSON is skipped, so the values come from the per-user file, and start rewrites the
    // config file with them.
    write_text(h.config_file(), "{\"model\": \"LC29H\",");  // cut short
    write_text(h.user_file(), R"({"model": "LG290P", "uart_baud": "921600", "update_rate": "10 Hz"})");
    App app(h.view, h.env());
    EXPECT_EQ(app.settings().text("model"), "LG290P");
    app.start();
    const auto j = nlohmann::json::parse(read_text(h.config_file()));
    EXPECT_EQ(j.at("model"), "LG290P");
    EXPECT_EQ(j.at("uart_baud"), "921600");
    EXPECT_EQ(j.at("update_rate"), "10 Hz");
}

TEST(SettingsStore, ListValuedAndNonJsonFilesArePassedOver) {
    Harness h;
    write_text(h.config_file(), "[{\"model\": \"LC29H\"}]");
    // A JSON list and bytes that are not valid UTF-8 are both passed over, so the legacy file is
    // used.
    write_text(h.user_file(), "\xff\xfe not json");
    write_text(h.legacy_file(), R"({"model": "LB1020", "svin_sec": "300"})");
    App app(h.view, h.env());
    EXPECT_EQ(app.settings().text("model"), "LB1020");
    EXPECT_EQ(app.settings().text("svin_sec"), "300");
    // A key missing from the file that is used takes its default.
    EXPECT_EQ(app.settings().text("svin_acc"), "30");  // missing key: default
}

TEST(SettingsStore, LegacyFilePasswordsMoveToTheCredentialStore) {
    Harness h;
    write_text(h.legacy_file(), R"({"model": "LC29H", "client_password": "s3cret pw", "ext_password": "src",
                                    "local_password": "", "client_user": "rover"})");
    {
        App app(h.view, h.env());
        EXPECT_EQ(app.settings().text("client_password"), "s3cret pw");
        app.start();
        app.destroy();
    }
    // Passwords found in the legacy file are moved into the credential store.
    EXPECT_EQ(h.creds->entries.at("client_password"), "s3cret pw");
    EXPECT_EQ(h.creds->entries.at("ext_password"), "src");
    for (const auto& f : {h.config_file(), h.user_file()}) {
        const std::string text = read_text(f);
        // Neither written file contains a password key or its value, while ordinary keys like
        // client_user remain.
        EXPECT_EQ(text.find("password"), std::string::npos) << f;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << f;
        EXPECT_NE(text.find("\"client_user\": \"rover\""), std::string::npos);
    }
    // The next run finds the password in the store; the store wins over an old file's key.
    write_text(h.config_file(), R"({"client_password": "stale"})");
    FakeView v2;
    AppEnv env = h.env();
    App again(v2, std::move(env));
    EXPECT_EQ(again.settings().text("client_password"), "s3cret pw");
    again.drain();
    // No log line contains the secret.
    for (const auto& l : v2.log_texts()) EXPECT_EQ(l.find("s3cret"), std::string::npos);
}

TEST(SettingsStore, WithoutACredentialStorePasswordsLiveInMemoryAndTheUserIsToldOnce) {
    for (const bool null_store : {true, false}) {
        Harness h;
        write_text(h.legacy_file(), R"({"local_password": "rtk!"})");
        AppEnv env = h.env();
        // Two ways of lacking a store, a null pointer and a store that fails, must behave the
        // same.
        if (null_store) {
            env.credentials = nullptr;
        } else {
            h.creds->fail = true;
        }
        App app(h.view, std::move(env));
        app.start();
        EXPECT_EQ(app.settings().text("local_password"), "rtk!");
        app.settings().set("client_password", std::string("typed"));
        app.save_config();
        // Two saves, yet the notice appears only once and no save error is logged.
        app.save_config();
        app.drain();
        EXPECT_EQ(h.view.count_log_starting(CRED_LINE), 1) << null_store;
        EXPECT_EQ(h.view.count_log_starting("Could not save config"), 0);
        // Passwords never reach the file, but they stay readable in memory for the session.
        EXPECT_EQ(read_text(h.config_file()).find("password"), std::string::npos);
        EXPECT_EQ(app.settings().text("client_password"), "typed");
    }
}

TEST(SettingsStore, UpdateRateRule) {
    const auto& def = *std::find_if(SETTINGS.begin(), SETTINGS.end(), [](const SettingDef& d) { return d.key == "update_rate"; });
    // Only "10 Hz" and "30 Hz" are kept as given; a number, a bare "Hz" and a missing key all
    // yield "25 Hz", as does "25Hz".
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"update_rate": "10 Hz"})", "10 Hz"},
        {R"({"update_rate": "30 Hz"})", "30 Hz"},  // kept here; the model change replaces it
        {R"({"update_rate": "25Hz"})", "25 Hz"},
        {R"({"update_rate": 10})", "25 Hz"},
        {R"({"update_rate": "Hz"})", "25 Hz"},
        {R"({})", "25 Hz"},
    };
    for (const auto& [json, want] : cases) {
        const auto obj = nlohmann::ordered_json::parse(json);
        EXPECT_EQ(std::get<std::string>(setting_from(obj, def)), want) << json;
    }
    Harness h;
    // The file mixes a valid rate with a text where a flag belongs and a number where a text
    // belongs.
    write_text(h.config_file(), R"({"update_rate": "30 Hz", "save_flash": "yes", "svin_sec": 300})");
    App app(h.view, h.env());
    EXPECT_EQ(app.settings().text("update_rate"), "30 Hz");
    // A value of the wrong type for a flag falls back to the default, true.
    EXPECT_TRUE(app.settings().flag("save_flash"));       // wrong type: default
    EXPECT_EQ(app.settings().text("svin_sec"), "300");    // a number where a text belongs
    // Changing the model replaces the 30 Hz rate with 25 Hz.
    app.on_model_changed();
    EXPECT_EQ(app.settings().text("update_rate"), "25 Hz");
}

TEST(SettingsStore, NonAsciiIsEscapedAndReadsBackUnchanged) {
    Harness h;
    const std::string model = "ZED-F9P / NEO-F9P \xc3\xa9\xe4\xb8\xad";  // "é中"
    {
        App app(h.view, h.env());
        app.settings().set("model", model);
        app.settings().set("ext_mount", std::string("M\xc3\xbcnchen"));
        app.save_config();
    }
    const std::string text = read_text(h.config_file());
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_NE(text.find("\\u00e9\\u4e2d"), std::string::npos);
    FakeView v2;
    App again(v2, h.env());
    // Reading the file back restores the original UTF-8 bytes.
    EXPECT_EQ(again.settings().text("model"), model);
    EXPECT_EQ(again.settings().text("ext_mount"), "M\xc3\xbcnchen");
}

TEST(SettingsStore, UnwritableApplicationDirectoryStillWritesThePerUserFileSilently) {
    // A path below a regular file can never be written, also for root.
    Harness h;
    write_text(h.tmp.path() / "blocker", "x");
    AppEnv env = h.env();
    // Any path below a regular file fails to be created, also for root.
    env.app_dir = h.tmp.path() / "blocker" / "app";
    App app(h.view, std::move(env));
    app.save_config();
    app.drain();
    // The per-user file is still written in full, and the failed config file produces no log line.
    EXPECT_EQ(read_text(h.user_file()), DEFAULT_FILE);
    EXPECT_EQ(h.view.count_log_starting("Could not save config"), 0);
}

TEST(SettingsStore, BothFilesUnwritableGiveOneLineNamingBoth) {
    Harness h;
    // A folder standing where each file should be: the rename over it fails, also for root.
    std::filesystem::create_directories(h.config_file());
    std::filesystem::create_directories(h.user_file());
    App app(h.view, h.env());
    app.save_config();
    app.drain();
    const auto logs = h.view.log_texts();
    ASSERT_EQ(h.view.count_log_starting("Could not save config: "), 1);
    const std::string line = *std::find_if(logs.begin(), logs.end(), [](const std::string& l) {
        return l.rfind("Could not save config: ", 0) == 0;
    });
    // The single line names the config path first and the per-user path after " | ", each followed
    // by its error.
    EXPECT_EQ(line.find("Could not save config: " + h.config_file().string() + ": "), 0u) << line;
    EXPECT_NE(line.find(" | " + h.user_file().string() + ": "), std::string::npos) << line;
    // Nothing else is left in the folders.
    EXPECT_TRUE(std::filesystem::is_empty(h.config_file()));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(h.app_dir())) ++entries;
    EXPECT_EQ(entries, 1);  // only the blocking folder
}

TEST(SettingsStore, ConcurrentSavesNeverLeaveABrokenFile) {
    Harness h;
    App app(h.view, h.env());
    app.save_config();
    // done stops the reader, broken counts bad reads, and reads proves the reader ran at all.
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            const std::string text = read_text(h.config_file());
            const auto j = nlohmann::json::parse(text, nullptr, false);
            // Any read that fails to parse, is not an object or lacks some of the 24 keys counts
            // as broken.
            if (j.is_discarded() || !j.is_object() || j.size() != 24) ++broken;
            ++reads;
        }
    });
    std::vector<std::thread> savers;
    for (int t = 0; t < 4; ++t) {
        savers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // The mount name grows by 37 characters each round, up to 888 x's, so every save
                // writes a file of a different size.
                app.settings().set("ext_mount", fmt::format("MOUNT{}_{}_{}", t, i, std::string(static_cast<std::size_t>(i * 37), 'x')));
                app.save_config();
            }
        });
    }
    for (auto& s : savers) s.join();
    done = true;
    reader.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // After all threads finish, the file matches the text of the last settings held in memory.
    EXPECT_EQ(read_text(h.config_file()), settings_file_text(app.settings()));
}

}  // namespace
}  // namespace vox::test
