// Port listing: receiver simulators' registry entries are offered only from a folder that this
// user alone can write to.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/sim_registry.hpp"
#include "support.hpp"

namespace vox::test {
namespace {

namespace fs = std::filesystem;

// Points the registry at a folder under a temporary runtime directory for one test.
struct RuntimeDir {
    TempDir tmp;
    std::optional<std::string> saved;
    RuntimeDir() {
        if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v;
        ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
    }
    ~RuntimeDir() {
        if (saved) {
            ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    [[nodiscard]] fs::path registry() const { return tmp.path() / "voxtrell-sim"; }
};

bool listed(const std::string& device) {
    const auto ports = list_serial_ports();
    return std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) {
        return p.device == device && p.description == "simulated receiver";
    });
}

TEST(SimulatorRegistry, EntriesAreListedOnlyFromAFolderOfThisUserAlone) {
    struct Case {
        const char* name;
        mode_t mode;
        bool as_link;      // the registry name is a symbolic link to the folder
        bool other_owner;  // handed to another user (needs root)
        bool trusted;
    };
    const Case cases[] = {
        {"own 0700", 0700, false, false, true},
        {"own 0755", 0755, false, false, true},
        {"writable by everyone", 0777, false, false, false},
        {"writable by the group", 0770, false, false, false},
        {"a link to an own 0700 folder", 0700, true, false, false},
        {"0700 of another user", 0700, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && ::getuid() != 0) continue;
        RuntimeDir rt;
        const fs::path folder = c.as_link ? rt.tmp.path() / "elsewhere" : rt.registry();
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.as_link) fs::create_directory_symlink(folder, rt.registry());
        // A live process (this one) and a device that exists.
        const fs::path device = rt.tmp.path() / "ttySIM";
        write_text(device, "");
        write_text(folder / (std::to_string(::getpid()) + ".port"), device.string() + "\nsimulated receiver\n");
        if (c.other_owner) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }

        EXPECT_EQ(simulator_port_dir_trusted(rt.registry()), c.trusted);
        EXPECT_EQ(listed(device.string()), c.trusted);
        EXPECT_EQ(prepare_simulator_port_dir(rt.registry()).empty(), c.trusted);
    }
}

TEST(SimulatorRegistry, PrepareCreatesAPrivateFolderAndAMissingOneIsNotTrusted) {
    RuntimeDir rt;
    EXPECT_FALSE(simulator_port_dir_trusted(rt.registry()));
    ASSERT_EQ(prepare_simulator_port_dir(rt.registry()), "");
    struct stat st {};
    ASSERT_EQ(::lstat(rt.registry().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(prepare_simulator_port_dir(rt.registry()), "");  // an existing one of ours is fine
}

}  // namespace
}  // namespace vox::test
