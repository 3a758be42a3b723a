// Port enumeration: the platform's ports through libserialport, then running receiver simulators.
#include <libserialport.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "app/serial_port.hpp"
#include "app/sim_registry.hpp"

namespace vox {
namespace {

bool process_alive(long pid) {
#if defined(_WIN32)
    (void)pid;
    return true;
#else
    if (pid <= 0) return false;
    // Signal 0 only probes for the process; EPERM means it exists under another user, so it still
    // counts as alive. Non-positive ids are refused because kill() would address process groups.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

std::vector<PortInfo> simulator_ports() {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, PortInfo>> found;
    std::error_code ec;
    const fs::path dir = simulator_port_dir();
    if (!simulator_port_dir_trusted(dir)) return {};
    // Any directory error ends the scan quietly with whatever was found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& f = it->path();
        if (f.extension() != ".port") continue;
        const std::string stem = f.stem().string();
        if (stem.empty() || !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        // At most nine digits keeps std::stol within a 32-bit long (999999999 < 2147483647).
        if (stem.size() > 9 || !process_alive(std::stol(stem))) continue;
        std::ifstream in(f);
        PortInfo p;
        // Line one is the device path, which is required; line two is an optional description.
        // Trailing CR and spaces are trimmed from both.
        if (!std::getline(in, p.device) || p.device.empty()) continue;
        std::getline(in, p.description);
        for (auto* s : {&p.device, &p.description}) {
            while (!s->empty() && (s->back() == '\r' || s->back() == ' ')) s->pop_back();
        }
        std::error_code e2;
        // A file whose device no longer exists is skipped.
        if (!fs::exists(p.device, e2)) continue;
        found.emplace_back(f.filename().string(), std::move(p));
    }
    // Sorted by file name as text, so "12.port" comes before "9.port".
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PortInfo> out;
    for (auto& [_, p] : found) out.push_back(std::move(p));
    return out;
}

}  // namespace

std::vector<PortInfo> list_serial_ports() {
    std::vector<PortInfo> out;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) == SP_OK && list) {
        for (sp_port** p = list; *p; ++p) {
            const char* name = sp_get_port_name(*p);
            const char* desc = sp_get_port_description(*p);
            if (!name) continue;
            // A port without a description is shown as "n/a".
            out.push_back({name, desc ? desc : "n/a"});
        }
        sp_free_port_list(list);
    }
    // Simulator ports follow the platform's ports, and any device already listed is skipped.
    for (auto& p : simulator_ports()) {
        if (std::none_of(out.begin(), out.end(), [&](const PortInfo& o) { return o.device == p.device; })) {
            out.push_back(std::move(p));
        }
    }
    return out;
}

}  // namespace vox
