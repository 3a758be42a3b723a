#include "app/ui/keychain_store.hpp"

#include <QElapsedTimer>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vox::ui {
namespace {

// Without a session bus (CI, a headless server) there is no credential store: every call must
// fail within its bound, and once it has failed, later calls fail at once.
TEST(KeychainCredentialStore, NoSessionBusFailsFastAndStaysFailed) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved_value = saved ? saved : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/voxtrell-test-bus", 1);

    KeychainCredentialStore store("Voxtrell_EN_test", std::chrono::milliseconds(1500));
    QElapsedTimer t;
    t.start();
    EXPECT_THROW((void)store.read("client_password"), std::runtime_error);
    EXPECT_LT(t.elapsed(), 2500);
    EXPECT_TRUE(store.unavailable());

    t.restart();
    EXPECT_THROW(store.write("client_password", "x"), std::runtime_error);
    EXPECT_THROW((void)store.read("ext_password"), std::runtime_error);
    EXPECT_LT(t.elapsed(), 100);

    if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", saved_value.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace vox::ui
