#pragma once
// Passwords in the platform's credential store through QtKeychain (Secret Service, KWallet,
// Windows Credential Manager, macOS Keychain), entries identified by the service name and the
// settings key. QtKeychain jobs are asynchronous and need an event loop: they run on a thread of
// their own, and every call waits a bounded time. A store that does not answer (a headless Linux
// session has no Secret Service on D-Bus) makes the call throw, and every later call throws at
// once, so the controller keeps the passwords in memory and no window ever hangs on it.
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/credentials.hpp"

class QThread;

namespace vox::ui {

class KeychainCredentialStore : public CredentialStore {
public:
    explicit KeychainCredentialStore(std::string service = "Voxtrell_EN",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(2));
    ~KeychainCredentialStore() override;
    KeychainCredentialStore(const KeychainCredentialStore&) = delete;
    KeychainCredentialStore& operator=(const KeychainCredentialStore&) = delete;

    std::optional<std::string> read(const std::string& key) override;
    void write(const std::string& key, const std::string& value) override;

    // True once the store has failed to answer; later calls then fail at once.
    [[nodiscard]] bool unavailable() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vox::ui
