// UBX framing, the stream splitter and the acknowledgement wait.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "protocols/ubx.hpp"
#include "test_util.hpp"

namespace vox {
namespace {

using test::concat;
using test::hex;
using test::str_bytes;
using test::to_hex;

// Exercises UBX framing. ubx_packet builds frames for fixed polls and hits its payload length
// limit. UbxSplitter is fed streams in pieces, mixed with text, corrupted or falsely synchronised,
// and cut() turns its results into "class id:payload" hex strings in stream order. read_ack waits
// on a ScriptedPort, which replays a queue of reads and sleeps for its time-out on each empty
// entry, so read_ack's deadline is tested in real time.
TEST(UbxPacket, EmptyPayloadPolls) {
    struct Case { std::uint8_t cls, id; const char* frame; };
    const Case cases[] = {
        {0x01, 0x07, "B5 62 01 07 00 00 08 19"},  // NAV-PVT
        {0x01, 0x3B, "B5 62 01 3B 00 00 3C B5"},  // NAV-SVIN
        {0x06, 0x71, "B5 62 06 71 00 00 77 6B"},  // CFG-TMODE3
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(ubx_packet(c.cls, c.id)), c.frame);
}

TEST(UbxPacket, LengthIsLittleEndianAndPayloadLimitEnforced) {
    // 300 is 0x012C, stored low byte first at offsets 4 and 5. The frame size is the payload plus
    // 8: two sync bytes, class, id, a two-byte length and a two-byte checksum.
    const Bytes frame = ubx_packet(0x06, 0x09, Bytes(300, 0xAA));
    ASSERT_EQ(frame.size(), 308u);
    EXPECT_EQ(frame[4], 0x2C);
    EXPECT_EQ(frame[5], 0x01);
    // 65535, the largest 16-bit length, is accepted; one more byte throws invalid_argument.
    EXPECT_EQ(ubx_packet(1, 2, Bytes(65535, 0)).size(), 65543u);
    EXPECT_THROW((void)ubx_packet(1, 2, Bytes(65536, 0)), std::invalid_argument);
}

// "cls/id:payload-hex" per reported packet.
std::vector<std::string> cut(UbxSplitter& s, const Bytes& data) {
    std::vector<std::string> out;
    for (const auto& p : s.feed(data)) out.push_back(to_hex(Bytes{p.msg_class, p.msg_id}) + ":" + to_hex(p.payload));
    return out;
}

const Bytes PVT_POLL = hex("B5 62 01 07 00 00 08 19");
// A ten-byte frame of class 0x05 and id 0x01 with two payload bytes, the common packet in the
// splitter tests.
const Bytes ACK = ubx_packet(0x05, 0x01, hex("06 8A"));

TEST(UbxSplitter, PacketSplitOverTwoFeedsIsReportedOnceAfterTheSecond) {
    UbxSplitter s;
    // Five bytes stop inside the length field, so nothing can be reported yet.
    EXPECT_TRUE(cut(s, Bytes(ACK.begin(), ACK.begin() + 5)).empty());
    EXPECT_EQ(cut(s, Bytes(ACK.begin() + 5, ACK.end())), std::vector<std::string>{"05 01:06 8A"});
    EXPECT_EQ(s.buffered(), 0u);
}

TEST(UbxSplitter, TwoPacketsInStreamOrderAfterNmeaText) {
    UbxSplitter s;
    const Bytes in = concat({str_bytes("$GNGGA,1,2,3*00\r\n"), ACK, PVT_POLL});
    // The text before the sync pair is skipped, and an empty payload reports as "01 07:".
    EXPECT_EQ(cut(s, in), (std::vector<std::string>{"05 01:06 8A", "01 07:"}));
}

TEST(UbxSplitter, NoSyncPairTrimsToLastByteOnlyAbove4096) {
    UbxSplitter s;
    EXPECT_TRUE(cut(s, Bytes(4096, 'x')).empty());
    EXPECT_EQ(s.buffered(), 4096u);  // exactly 4096 bytes: untouched

    UbxSplitter t;
    // Above the 4096-byte limit the buffer is cut to its last byte, here a lone 0xB5 kept as a
    // possible start of a sync pair.
    Bytes junk(5000, 'x');
    junk.back() = 0xB5;
    EXPECT_TRUE(cut(t, junk).empty());
    EXPECT_EQ(t.buffered(), 1u);
    // The kept B5 pairs with the 62 of the next feed.
    EXPECT_EQ(cut(t, Bytes(PVT_POLL.begin() + 1, PVT_POLL.end())), std::vector<std::string>{"01 07:"});
}

TEST(UbxSplitter, BadChecksumDroppedAndNextPacketStillReported) {
    UbxSplitter s;
    Bytes bad = ACK;
    // Flipping the last checksum byte drops that frame, and the splitter still finds the poll
    // right after it.
    bad.back() ^= 0xFF;
    EXPECT_EQ(cut(s, concat({bad, PVT_POLL})), std::vector<std::string>{"01 07:"});
}

TEST(UbxSplitter, FalseSyncWithMaximumLengthHoldsAndSwallowsRealPackets) {
    UbxSplitter s;
    // Length FF FF claims 65535 payload bytes, so the splitter waits for the whole 65,543-byte
    // frame.
    const Bytes false_sync = hex("B5 62 F5 05 FF FF");
    EXPECT_TRUE(cut(s, false_sync).empty());
    // Real packets inside the claimed 65,543 bytes are lost.
    Bytes filler;
    while (filler.size() + PVT_POLL.size() <= 65543 - false_sync.size() - 1) filler.insert(filler.end(), PVT_POLL.begin(), PVT_POLL.end());
    filler.resize(65543 - false_sync.size() - 1, 0);
    EXPECT_TRUE(cut(s, filler).empty());
    EXPECT_EQ(s.buffered(), 65542u);
    // The last claimed byte arrives: everything is dropped, the packet behind it is reported.
    EXPECT_EQ(cut(s, concat({Bytes{0}, PVT_POLL})), std::vector<std::string>{"01 07:"});
    EXPECT_EQ(s.buffered(), 0u);
}

TEST(UbxSplitter, TwoHundredSmallPacketsInOneChunk) {
    UbxSplitter s;
    Bytes chunk;
    for (int i = 0; i < 200; ++i) chunk.insert(chunk.end(), ACK.begin(), ACK.end());
    std::size_t n = 0;
    // The callback form of feed passes class, id and a payload span for each packet instead of
    // returning a list.
    s.feed(chunk, [&](std::uint8_t c, std::uint8_t id, ByteSpan p) {
        EXPECT_EQ(c, 0x05);
        EXPECT_EQ(id, 0x01);
        EXPECT_EQ(p.size(), 2u);
        ++n;
    });
    EXPECT_EQ(n, 200u);
    EXPECT_EQ(s.buffered(), 0u);
}

// A port that plays back scripted reads; an empty entry (or the end of the script) is a read that
// returns nothing after the port's time-out.
class ScriptedPort : public ReadPort {
public:
    ScriptedPort(std::deque<Bytes> script, std::chrono::milliseconds timeout) : script_(std::move(script)), timeout_(timeout) {}
    Bytes read(std::size_t n) override {
        ++reads;
        // Once the read count passes fail_after every read throws, as a device removed mid-wait
        // would.
        if (fail_after && reads > *fail_after) throw std::runtime_error("device disconnected");
        if (script_.empty() || script_.front().empty()) {
            if (!script_.empty()) script_.pop_front();
            std::this_thread::sleep_for(timeout_);  // what a silent serial port does
            return {};
        }
        Bytes b = std::move(script_.front());
        script_.pop_front();
        // A chunk longer than n would mean the caller asked for fewer bytes than the script
        // supplies.
        EXPECT_LE(b.size(), n);
        return b;
    }
    int reads = 0;
    // Unset means reads never fail.
    std::optional<int> fail_after;

private:
    std::deque<Bytes> script_;
    std::chrono::milliseconds timeout_;
};

TEST(ReadAck, Results) {
    const Bytes ack = ubx_packet(0x05, 0x01, hex("06 00"));
    const Bytes nak = ubx_packet(0x05, 0x00, hex("06 00"));
    Bytes bad_ck = ack;
    bad_ck[8] ^= 0xFF;
    bad_ck[9] ^= 0xFF;
    struct Case {
        const char* name;
        std::deque<Bytes> script;
        const char* result;
        int reads;
    };
    // reads is the expected number of port reads, or -1 where the count depends on timing. A NAK
    // and an ACK in one read still give ACK, but a NAK in its own read ends the wait before the
    // ACK is read. An ACK with both checksum bytes corrupted still counts.
    const Case cases[] = {
        {"nak", {nak}, "NAK", 1},
        {"ack and nak in one read", {concat({nak, ack})}, "ACK", 1},
        {"ack split across reads", {Bytes(ack.begin(), ack.begin() + 7), {}, Bytes(ack.begin() + 7, ack.end())}, "ACK", 3},
        {"ack with wrong checksum", {bad_ck}, "ACK", 1},
        {"ack after noise", {str_bytes("$GNGGA,,*00\r\n"), {}, ack}, "ACK", 3},
        {"nak first ends the wait", {nak, ack}, "NAK", 1},
        {"ack of another message", {ubx_packet(0x05, 0x01, hex("06 01"))}, "NO_ACK", -1},
        {"silent", {}, "NO_ACK", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort port(c.script, std::chrono::milliseconds(2));
        // A 0.05 s wait with a 2 ms port time-out gives the silent cases many empty reads before
        // the deadline.
        EXPECT_EQ(read_ack(port, 0x06, 0x00, 0.05), c.result);
        if (c.reads >= 0) {
            EXPECT_EQ(port.reads, c.reads);
        }
    }
}

TEST(ReadAck, PortFailureReachesTheCaller) {
    ScriptedPort port({}, std::chrono::milliseconds(1));
    port.fail_after = 2;
    // The third read throws, and the exception leaves read_ack instead of turning into NO_ACK.
    EXPECT_THROW((void)read_ack(port, 0x06, 0x00, 5.0), std::runtime_error);
}

TEST(ReadAck, SilentReceiverGivesNoAckAfterTheDefaultWait) {
    ScriptedPort port({}, std::chrono::milliseconds(100));  // the real 0.1 s read time-out
    const auto t0 = std::chrono::steady_clock::now();
    // Without a wait argument read_ack uses its default; with silent 0.1 s reads the whole call
    // must take 1.4 to 1.8 s.
    EXPECT_EQ(read_ack(port, 0x06, 0x01), "NO_ACK");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(s, 1.4);
    EXPECT_LT(s, 1.8);  // one read time-out past the deadline, plus slack for a loaded machine
}

}  // namespace
}  // namespace vox
