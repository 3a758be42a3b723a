#pragma once
// Receiver simulators announce their pseudo-terminal here so the port list can offer it on any
// machine, also where the platform's enumeration lists other ports (a pseudo-terminal is never
// enumerated by the platform). One file per running simulator, "<pid>.port", holding two lines:
// the device path and a description. Entries of simulators that are gone are ignored.
#include <cstdlib>
#include <filesystem>
#include <string>
#if !defined(_WIN32)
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

}  // namespace vox
