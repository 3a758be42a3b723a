#pragma once
// Receiver simulators announce their pseudo-terminal here so the port list can offer it on any
// machine, also where the platform's enumeration lists other ports (a pseudo-terminal is never
// enumerated by the platform). One file per running simulator, "<pid>.port", holding two lines:
// the device path and a description. Entries of simulators that are gone are ignored.
//
// Without XDG_RUNTIME_DIR the folder has a predictable name under /tmp, which another local user
// could create first and fill with entries. So the folder is used only when it is a real folder
// (not a link) of this user that nobody else may write to; the simulator creates it with 0700.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vox {

inline std::filesystem::path simulator_port_dir() {
#if defined(_WIN32)
    return std::filesystem::temp_directory_path() / "voxtrell-sim";
#else
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) return std::filesystem::path(rt) / "voxtrell-sim";
    return std::filesystem::path("/tmp") / ("voxtrell-sim-" + std::to_string(::getuid()));
#endif
}

// Whether the folder's entries can be trusted: a folder, not a symbolic link, owned by this user,
// not writable by group or others.
inline bool simulator_port_dir_trusted(const std::filesystem::path& dir) {
#if defined(_WIN32)
    (void)dir;
    return true;
#else
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
#endif
}

// Creates the folder for this user alone (0700), or checks the one that is there. Returns an
// empty text when it can be used, otherwise why not.
inline std::string prepare_simulator_port_dir(const std::filesystem::path& dir) {
#if defined(_WIN32)
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec ? ec.message() : std::string();
#else
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    if (!simulator_port_dir_trusted(dir)) {
        return "not a folder of this user alone (owned by someone else, writable by others or a link)";
    }
    return {};
#endif
}

}  // namespace vox
