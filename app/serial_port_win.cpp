// Serial port over the Win32 communications API: ReadFile returns after n bytes or the 100 ms
// total time-out; close() from another thread cancels pending I/O, and the handle is closed only
// when no operation uses it any more.
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "app/serial_port.hpp"

namespace vox {
namespace {

// Must run before any other call that could overwrite the thread's last error; the message loses
// the trailing CR, LF and spaces FormatMessage adds and is shown as "(code, 'message')".
std::string last_error_text() {
    const DWORD err = ::GetLastError();
    char buf[512] = {};
    ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, buf, sizeof buf, nullptr);
    std::string s(buf);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return fmt::format("({}, '{}')", err, s);
}

// Starts from the driver's current DCB, so fields not set here keep their values; used both at
// open and by set_baud.
void apply_state(HANDLE h, std::uint32_t baud) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) throw std::runtime_error(last_error_text());
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    // DTR and RTS stay asserted instead of serving as handshake lines, while CTS and DSR output
    // flow control are off.
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (!::SetCommState(h, &dcb)) throw std::runtime_error(last_error_text());
}

class WinSerialPort final : public SerialPort {
public:
    WinSerialPort(std::string name, HANDLE h, std::uint32_t baud) : name_(std::move(name)), h_(h), baud_(baud) {}
    ~WinSerialPort() override {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    }

    // The time-outs set at open make ReadFile return after n bytes or 100 ms with got holding the
    // count, possibly 0; a close() from another thread cancels the call, making ReadFile fail and
    // throw.
    Bytes read(std::size_t n) override {
        Use use(*this);
        Bytes out(n);
        DWORD got = 0;
        if (!::ReadFile(h_, out.data(), static_cast<DWORD>(n), &got, nullptr)) {
            throw std::runtime_error(fmt::format("ReadFile failed {}", last_error_text()));
        }
        // For example, n = 64 with 10 bytes received within the time-out returns 10 bytes.
        out.resize(got);
        return out;
    }
    // WriteFile may accept fewer bytes than asked, so the loop resumes at off; with no write
    // time-out a call waits for the driver, and only close()'s CancelIoEx ends a stalled one.
    void write(ByteSpan data) override {
        Use use(*this);
        std::size_t off = 0;
        while (off < data.size()) {
            DWORD done = 0;
            if (!::WriteFile(h_, data.data() + off, static_cast<DWORD>(data.size() - off), &done, nullptr)) {
                throw std::runtime_error(fmt::format("WriteFile failed {}", last_error_text()));
            }
            off += done;
        }
        ::FlushFileBuffers(h_);
    }
    // baud_ changes only after SetCommState succeeds, so a rejected rate keeps the old value.
    void set_baud(std::uint32_t baud) override {
        Use use(*this);
        apply_state(h_, baud);
        baud_ = baud;
    }
    // CancelIoEx makes pending ReadFile and WriteFile calls fail, so their threads reach the Use
    // destructor; the handle closes here only when no call is in flight.
    void close() override {
        std::lock_guard g(mu_);
        if (closed_) return;
        closed_ = true;
        ::CancelIoEx(h_, nullptr);
        if (users_ == 0) {
            ::CloseHandle(h_);
            h_ = INVALID_HANDLE_VALUE;
        }
    }
    [[nodiscard]] bool is_open() const override {
        std::lock_guard g(mu_);
        return !closed_;
    }
    [[nodiscard]] std::string name() const override { return name_; }
    [[nodiscard]] std::uint32_t baud() const override { return baud_; }

private:
    struct Use {
        WinSerialPort& p;
        explicit Use(WinSerialPort& port) : p(port) {
            std::lock_guard g(p.mu_);
            if (p.closed_) throw std::runtime_error("serial port is closed");
            ++p.users_;
        }
        // The last call to finish after close() closes the handle; INVALID_HANDLE_VALUE keeps the
        // destructor from closing it a second time.
        ~Use() {
            std::lock_guard g(p.mu_);
            if (--p.users_ == 0 && p.closed_ && p.h_ != INVALID_HANDLE_VALUE) {
                ::CloseHandle(p.h_);
                p.h_ = INVALID_HANDLE_VALUE;
            }
        }
    };

    const std::string name_;
    mutable std::mutex mu_;
    HANDLE h_;
    int users_ = 0;
    bool closed_ = false;
    std::atomic<std::uint32_t> baud_;
};

}  // namespace

std::shared_ptr<SerialPort> open_serial_port(const std::string& name, std::uint32_t baud) {
    // Adds the device-namespace prefix unless the name already has it, which names such as COM10
    // and above need to open.
    const std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
    // Share mode 0 gives exclusive access, so a second open fails as busy; without
    // FILE_FLAG_OVERLAPPED all I/O is synchronous.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw std::runtime_error(fmt::format("cannot open {}: {}", name, last_error_text()));
    }
    // Any failure after CreateFileA closes the handle and rethrows with the device name.
    try {
        apply_state(h, baud);
        COMMTIMEOUTS to{};
        to.ReadIntervalTimeout = 0;
        to.ReadTotalTimeoutMultiplier = 0;
        to.ReadTotalTimeoutConstant = 100;  // a read returns after n bytes or 0.1 s
        to.WriteTotalTimeoutMultiplier = 0;
        to.WriteTotalTimeoutConstant = 0;   // writes have no time-out
        if (!::SetCommTimeouts(h, &to)) throw std::runtime_error(last_error_text());
    } catch (const std::exception& e) {
        ::CloseHandle(h);
        throw std::runtime_error(fmt::format("cannot open {}: {}", name, e.what()));
    }
    return std::make_shared<WinSerialPort>(name, h, baud);
}

}  // namespace vox
#endif
