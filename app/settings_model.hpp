#pragma once
// Thread-safe store of every widget-bound value, by settings key. Any thread reads; widgets are
// bound to it. Listeners are told of every change on the thread that made it; the window forwards
// changes made off the UI thread to the UI thread.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace vox {

// Non-persisted values kept beside the 27 settings.
inline constexpr const char* MANUAL_MODE_KEY = "manual_mode";   // "HEX" or "ASCII"
inline constexpr const char* MANUAL_TEXT_KEY = "manual_text";
inline constexpr const char* MODEL_HINT_KEY = "model_hint";
inline constexpr const char* LOCAL_HINT_KEY = "local_hint";

class SettingsModel {
public:
    using Value = std::variant<std::string, bool>;
    using Listener = std::function<void(const std::string& key)>;

    [[nodiscard]] std::string text(const std::string& key) const {
        std::lock_guard g(mu_);
        auto it = values_.find(key);
        if (it == values_.end()) return {};
        if (auto* s = std::get_if<std::string>(&it->second)) return *s;
        return std::get<bool>(it->second) ? "true" : "false";
    }
    [[nodiscard]] bool flag(const std::string& key) const {
        std::lock_guard g(mu_);
        auto it = values_.find(key);
        if (it == values_.end()) return false;
        if (auto* b = std::get_if<bool>(&it->second)) return *b;
        return !std::get<std::string>(it->second).empty();
    }
    [[nodiscard]] Value value(const std::string& key) const {
        std::lock_guard g(mu_);
        auto it = values_.find(key);
        return it == values_.end() ? Value{std::string{}} : it->second;
    }
    // Sets a value; listeners run after the lock is released, only when the value changed.
    void set(const std::string& key, Value v) {
        std::vector<Listener> ls;
        {
            std::lock_guard g(mu_);
            auto it = values_.find(key);
            if (it != values_.end() && it->second == v) return;
            values_[key] = std::move(v);
            ls = listeners_;
        }
        for (auto& l : ls) l(key);
    }
    void subscribe(Listener l) {
        std::lock_guard g(mu_);
        listeners_.push_back(std::move(l));
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, Value> values_;
    std::vector<Listener> listeners_;
};

}  // namespace vox
