#pragma once
// Our thin serial port over termios (Win32 on Windows): 8N1, no flow control, reads that return
// when n bytes arrived or 0.1 s passed, writes that send everything and drain, baud change in
// place. Opens pseudo-terminals too. Shared between threads through shared_ptr: close() from any
// thread makes the next read or write fail with an error; the object stays valid until its last
// user lets go.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocols/bytes.hpp"
#include "protocols/ubx.hpp"

namespace vox {

class SerialPort : public ReadPort {
public:
    virtual ~SerialPort() = default;
    // Up to n bytes; returns after n bytes or the 0.1 s time-out. Throws std::runtime_error on failure.
    Bytes read(std::size_t n) override = 0;
    // Writes all bytes then waits until they were sent. Throws std::runtime_error on failure.
    virtual void write(ByteSpan data) = 0;
    virtual void set_baud(std::uint32_t baud) = 0;
    virtual void close() = 0;  // idempotent, never throws
    [[nodiscard]] virtual bool is_open() const = 0;
    [[nodiscard]] virtual std::string name() const = 0;
    [[nodiscard]] virtual std::uint32_t baud() const = 0;
};

// Opens a device at a baud rate. Throws std::runtime_error with the platform's text.
std::shared_ptr<SerialPort> open_serial_port(const std::string& name, std::uint32_t baud);

struct PortInfo {
    std::string device;
    std::string description;
};
// The platform's serial ports (libserialport), plus receiver simulators that registered
// themselves in the simulator port directory (simulator_port_dir()).
std::vector<PortInfo> list_serial_ports();

}  // namespace vox
