// The FEC receiver: rebuilding at once, waiting FEC packets, cascades, the
// window and its resizing, and what it ignores.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "QelFecTestSupport.h"
#include "QelUlpFecReceiver.h"
#include "QelUlpFecRtp.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

using namespace fectest;

namespace
{

constexpr uint32_t kSsrc = 0x11223344;

// The media packet the stream has under a sequence number: lengths, CSRCs,
// extensions, markers and timestamps vary with it.
std::unique_ptr<Media> StreamPacket(uint16_t seq, bool longHeader = false, uint32_t ssrc = kSsrc)
{
    MediaShape shape;
    shape.ssrc = ssrc;
    shape.marker = seq % 4 == 3;
    shape.timestamp = 3000u * seq;
    if (seq % 5 == 0)
        shape.csrcs = {0xC0000000u + seq};
    if (seq % 3 == 0)
        shape.extension = {0x61, uint8_t(seq), 0x72, uint8_t(seq >> 8)};
    if (longHeader)
    {
        shape.csrcs.assign(15, seq);
        shape.extension = {1, 2, 3, 4};
    }
    return std::make_unique<Media>(seq, Filler(20 + seq % 13, uint8_t(seq)), shape);
}

// Sequence numbers written "a-b" (a range) or "a,b,c".
std::vector<uint16_t> Seqs(const std::string& list)
{
    std::vector<uint16_t> seqs;
    const size_t dash = list.find('-');
    if (dash != std::string::npos)
    {
        for (unsigned s = std::stoul(list.substr(0, dash)); s <= std::stoul(list.substr(dash + 1));
             ++s)
            seqs.push_back(uint16_t(s));
        return seqs;
    }
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        seqs.push_back(uint16_t(std::stoul(item)));
    return seqs;
}

class Receiver
{
  public:
    explicit Receiver(size_t window, QelAllocator* allocator = Allocator())
    {
        constructed =
            QelUlpFecReceiverConstruct(&r, kSsrc, window, OnRebuilt, this, allocator) != nullptr;
    }
    ~Receiver()
    {
        if (constructed)
            QelUlpFecReceiverDestruct(&r);
    }

    bool Media(uint16_t seq, bool longHeader = false, uint32_t ssrc = kSsrc)
    {
        auto m = StreamPacket(seq, longHeader, ssrc);
        return QelUlpFecReceiverMediaPacketReceived(&r, &m->header, m->payload());
    }

    // A FEC packet over the stream's packets (as another sender would
    // protect them, whatever their header length is here).
    bool Fec(const std::vector<uint16_t>& seqs)
    {
        QelUlpFecPacket fec;
        QelUlpFecPacketConstruct(&fec, Allocator());
        for (uint16_t s : seqs)
        {
            auto m = StreamPacket(s);
            EXPECT_TRUE(QelUlpFecPacketAddMediaPacket(&fec, &m->header, m->payload()));
        }
        QelDataBuffer wire;
        QelDataBufferConstruct(&wire, 0, nullptr);
        EXPECT_TRUE(QelUlpFecPacketEncodePayload(&fec, &wire, Allocator()));
        const bool result = QelUlpFecReceiverFecPacketReceived(&r, &wire);
        QelDataBufferDestruct(&wire);
        QelUlpFecPacketDestruct(&fec);
        return result;
    }

    // Steps separated by spaces: M<seq> media, L<seq> media with a header
    // too long for FEC, S<seq> media of another SSRC, F<seqs> a FEC packet
    // ("10-13" or "11,14"), W<size> a new window size, R a reset.
    void Run(const std::string& steps)
    {
        std::stringstream in(steps);
        std::string step;
        while (in >> step)
        {
            SCOPED_TRACE(step);
            const std::string arg = step.substr(1);
            switch (step[0])
            {
            case 'M':
                EXPECT_TRUE(Media(uint16_t(std::stoul(arg))));
                break;
            case 'L':
                EXPECT_TRUE(Media(uint16_t(std::stoul(arg)), true));
                break;
            case 'S':
                EXPECT_TRUE(Media(uint16_t(std::stoul(arg)), false, 0x55667788));
                break;
            case 'F':
                EXPECT_TRUE(Fec(Seqs(arg)));
                break;
            case 'W':
                EXPECT_TRUE(QelUlpFecReceiverSetFecWindow(&r, std::stoul(arg)));
                break;
            case 'R':
                EXPECT_TRUE(QelUlpFecReceiverReset(&r));
                break;
            default:
                ADD_FAILURE() << "unknown step";
            }
        }
    }

    std::string Rebuilt() const
    {
        std::string text;
        for (uint16_t s : rebuilt)
            text += (text.empty() ? "" : " ") + std::to_string(s);
        return text;
    }

    QelUlpFecReceiver r;
    bool constructed = false;
    std::vector<uint16_t> rebuilt;

  private:
    static void OnRebuilt(QelUlpFecReceiver* receiver, void* user, const QelRtpHeader* header,
                          const QelDataBuffer* payload)
    {
        auto* self = static_cast<Receiver*>(user);
        EXPECT_EQ(&self->r, receiver);
        self->rebuilt.push_back(header->sequenceNumber);
        // Byte for byte the packet that was lost.
        EXPECT_EQ(StreamPacket(header->sequenceNumber)->Packet(), PacketOf(header, payload))
            << "rebuilt " << header->sequenceNumber;
    }
};

class QelUlpFecReceiverTest : public FecModuleTest
{
};

TEST_F(QelUlpFecReceiverTest, Scenarios)
{
    struct Case
    {
        const char* name;
        size_t window;
        const char* steps;
        const char* rebuilt;
        int level;        // of the log line counted
        const char* line; // a part of it, or nullptr
        size_t count;
    } cases[] = {
        {"10, 12 and FEC(10..12) rebuild 11 at once", 256, "M10 M12 F10-12", "11",
         QEL_LOG_LEVEL_INFO, "Recovered packet 11 from FEC packet in ULP FEC receiver", 1},
        {"FEC(10..13) waits for 12 and then rebuilds 11", 256, "M10 M13 F10-13 M12", "11",
         QEL_LOG_LEVEL_DEBUG, "FEC packet protecting packets 10 - 13 could not recover any", 1},
        {"a second copy of a media packet", 256, "M10 M10", "", QEL_LOG_LEVEL_INFO,
         "received duplicate media packet seq=10", 1},
        {"every protected packet present", 256, "M10 M11 M12 F10-12", "", QEL_LOG_LEVEL_DEBUG,
         "Ignoring ULP FEC packet protecting seqs 10 - 12.  Already have all protected packets", 1},
        {"FEC(1..3) at 1000 is older than the window", 256, "M1000 F1-3", "", QEL_LOG_LEVEL_INFO,
         "Ignoring ULP FEC packet protecting seqs 1 - 3.  ULP FEC receiver", 1},
        {"FEC(1..3) at 1000: earliest 745", 256, "M1000 F1-3", "", QEL_LOG_LEVEL_INFO,
         "has earliest seq 745.", 1},
        {"a FEC packet before any media packet", 256, "F10-12 M10 M12", "", QEL_LOG_LEVEL_INFO,
         "Recovered", 0},
        {"a jump beyond the window drops the waiting FEC packet", 16, "M10 M13 F10-13 M40 M12", "",
         QEL_LOG_LEVEL_INFO, "Recovered", 0},
        {"rebuilt 11 completes FEC(11,14): 14 follows", 256, "M10 M12 M13 F11,14 F10-12", "11 14",
         QEL_LOG_LEVEL_DEBUG, "subtracted media packet seq=11 from FEC packet", 1},
        {"a smaller window keeps the last packets", 256,
         "M10 M11 M12 M13 M14 M16 M17 M18 M19 M20 W8 F14-16", "15", QEL_LOG_LEVEL_DEBUG,
         "old size = 256, new size = 8, sawSomething = true, latestSeqSeen = 20", 1},
        {"... and drops the older ones", 256, "M10 M12 M20 W8 F10-12", "", QEL_LOG_LEVEL_INFO,
         "has earliest seq 13.", 1},
        {"a larger window keeps the waiting FEC packets", 8, "M14 M17 F14-17 W64 M16", "15",
         QEL_LOG_LEVEL_DEBUG, "new size = 64", 1},
        {"after a reset FEC packets wait for media again", 256, "M10 M12 R F10-12 M10 M12", "",
         QEL_LOG_LEVEL_INFO, "Recovered", 0},
        {"another SSRC is logged and the packet used", 256, "S10 M12 F10-12", "11",
         QEL_LOG_LEVEL_WARNING, "but media packet (seq 10) has ssrc 1432778632", 1},
        // An old packet re-anchors the window on itself while the slots
        // still hold 955, 956 and 957. FEC(699..701) must not take those for
        // 699 and 700 (that rebuilt a corrupted 701): it waits for 699 and
        // 701, and 699 then rebuilds 701 as it was.
        {"an old packet among newer slots", 256, "M955 M956 M957 M1000 M700 F699-701 M699", "701",
         QEL_LOG_LEVEL_INFO, "received duplicate media packet", 0},
        // A FEC packet the network duplicated waits twice; 12 completes both,
        // and 11 is rebuilt once (12 itself is never reported as rebuilt).
        {"a duplicated waiting FEC packet", 256, "M10 F10-12 F10-12 M12", "11", QEL_LOG_LEVEL_INFO,
         "Recovered packet", 1},
        // Packets whose headers are too long for FEC are stored but never
        // XORed: a FEC packet over one is ignored, and one arriving drops
        // the FEC packets waiting for it.
        {"a FEC packet over a long header", 256, "L10 M12 F10-12", "", QEL_LOG_LEVEL_INFO,
         "It protects a packet that cannot take part in FEC", 1},
        {"a long header arriving while a FEC packet waits", 256, "M12 F10-12 L10 M11", "",
         QEL_LOG_LEVEL_ERROR, "error subtracting", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log("QelFec", {c.level});
        Receiver receiver(c.window);
        ASSERT_TRUE(receiver.constructed);
        receiver.Run(c.steps);
        EXPECT_EQ(c.rebuilt, receiver.Rebuilt());
        EXPECT_EQ(receiver.rebuilt.size(), QelUlpFecReceiverGetNumPacketsRecovered(&receiver.r));
        if (c.line != nullptr)
        {
            EXPECT_EQ(c.count, Count(log, c.line));
        }
    }
}

TEST_F(QelUlpFecReceiverTest, RefusalsAndFailures)
{
    qeltest::LogCapture errors("QelFec", {QEL_LOG_LEVEL_ERROR});
    {
        Receiver none(0);
        EXPECT_TRUE(none.Media(10));
        EXPECT_FALSE(none.Fec({10, 11}));
    }
    Receiver receiver(256);
    receiver.Run("M10");
    Buf shortPayload(Bytes(13, 0));
    EXPECT_FALSE(QelUlpFecReceiverFecPacketReceived(&receiver.r, &shortPayload));
    EXPECT_EQ(1u, Count(errors, "Error decoding ULP FEC packet for ULP FEC receiver"));
    Buf noMask(Bytes(14, 0));
    EXPECT_FALSE(QelUlpFecReceiverFecPacketReceived(&receiver.r, &noMask));
    EXPECT_EQ(1u, Count(errors, "protects no packets!"));

    // Allocation failures: the shared pointer of a waiting FEC packet, the
    // copy of a stored header's CSRCs, the window of a new size.
    QelTestAllocator test;
    {
        Receiver failing(256, test.Get());
        ASSERT_TRUE(failing.constructed);
        failing.Run("M10");
        test.FailAlways();
        EXPECT_FALSE(failing.Fec({10, 11, 12}));
        EXPECT_EQ(1u, Count(errors, "Error constructing shared pointer to ULP FEC packet"));
        EXPECT_FALSE(failing.Media(15)) << "a CSRC list to copy";
        EXPECT_TRUE(failing.Media(16));
        EXPECT_FALSE(QelUlpFecReceiverSetFecWindow(&failing.r, 64));
        EXPECT_EQ(256u, QelVector_QelUlpFecReceiverEntrySize(&failing.r.map));
        test.Heal();
        failing.Run("M11 F10-12 F15-17 M17");
        EXPECT_EQ("12 15", failing.Rebuilt()) << "15 was not stored";
    }
    test.FailAlways();
    Receiver unbuilt(16, test.Get());
    EXPECT_FALSE(unbuilt.constructed);
    test.Heal();
}

} // namespace
