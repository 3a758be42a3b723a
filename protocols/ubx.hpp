#pragma once
// UBX frame codec: framing with the 8-bit Fletcher checksum, the stream splitter and the ACK wait.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "bytes.hpp"

namespace vox {

// Frame: B5 62, class, id, length (LE16), payload, CK_A, CK_B. Checksum covers class through payload.
// Throws std::invalid_argument for a payload longer than 65535 bytes.
[[nodiscard]] Bytes ubx_packet(std::uint8_t msg_class, std::uint8_t msg_id, ByteSpan payload = {});

struct UbxPacket {
    std::uint8_t msg_class = 0;
    std::uint8_t msg_id = 0;
    Bytes payload;
};

// Cuts UBX packets out of a mixed byte stream. One instance per stream, one thread.
class UbxSplitter {
public:
    using Sink = std::function<void(std::uint8_t msg_class, std::uint8_t msg_id, ByteSpan payload)>;
    // Appends bytes and reports every complete packet with a good checksum, in stream order.
    void feed(ByteSpan data, const Sink& sink);
    // Convenience form: collects the packets.
    [[nodiscard]] std::vector<UbxPacket> feed(ByteSpan data);
    [[nodiscard]] std::size_t buffered() const { return buf_.size() - pos_; }

private:
    Bytes buf_;
    std::size_t pos_ = 0;      // read offset; compacted once per feed
    std::size_t scanned_ = 0;  // no sync pair starts before this offset
};

// Minimal port interface read_ack needs: read up to n bytes within the port's read time-out.
class ReadPort {
public:
    virtual ~ReadPort() = default;
    // Returns what arrived (possibly nothing); throws std::runtime_error when the port failed.
    virtual Bytes read(std::size_t n) = 0;
};

// Waits for UBX-ACK-ACK / ACK-NAK for (class, id). Returns "ACK", "NAK" or "NO_ACK".
[[nodiscard]] std::string read_ack(ReadPort& port, std::uint8_t msg_class, std::uint8_t msg_id,
                                   double timeout_s = 1.4);

}  // namespace vox
