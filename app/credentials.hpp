#pragma once
// Where the three NTRIP passwords live: the platform's credential store, entries identified by
// the application name and the settings key. Never a file, never a log line.
#include <optional>
#include <string>

namespace vox {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // No value when there is no entry. Throws std::runtime_error when the store does not answer.
    virtual std::optional<std::string> read(const std::string& key) = 0;
    // Throws std::runtime_error when the store does not answer.
    virtual void write(const std::string& key, const std::string& value) = 0;
};

}  // namespace vox
