// Transport-layer (PT 205) and payload-specific (PT 206) feedback bodies:
// byte vectors read and written back, the delay modes on the manual clock,
// re-parsing, and the checks of the setters and constructors.
#include <gtest/gtest.h>

#include <string>

#include "QelRtpTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Rtp/QelRtcpPacket.h"

namespace
{

// Checks feedback messages in both directions: datagrams given as hex are parsed into the
// fixture's packet and written back, and bodies built by hand are written through WriteOne and
// compared octet by octet. Other tests cover re-parsing into the same packet, assignment between
// kinds of body, delays that are calculated at the moment of writing, and the refusals of setters
// and constructors together with their log messages. A subpacket holds one of several bodies in
// shared storage, so a test constructs the member it wants and destructs the subpacket before it
// builds a body of another kind that owns memory.
class QelRtcpFeedbackTest : public QelRtcpPacketFixture
{
  protected:
    void TearDown() override
    {
        // The manual clock is not tied to any object, so without this call it would stay in force
        // for the tests that follow.
        QelTimeClearManualMonotonicTimeForTesting();
        QelRtcpPacketFixture::TearDown();
    }
    // Points into the fixture's packet, so the next Parse may change or replace the body behind
    // it.
    QelRtcpSubpacket* Sub(size_t index) { return QelRtcpPacketGetSubpacket(&packet, index); }
    // Writes one subpacket behind an empty receiver report and returns the
    // octets after it.
    std::string WriteOne(const QelRtcpSubpacket* sub)
    {
        QelRtcpPacket p;
        QelRtcpPacketConstructDefault(&p, a);
        QelRtcpSubpacket rr;
        QelRtcpRrConstructDefault(&rr.rr, a);
        QelRtcpPacketAppendSubpacket(&p, &rr);
        // The caller keeps its subpacket: the packet is destructed here on its own, and the tests
        // go on using sub and destruct it themselves.
        QelRtcpPacketAppendSubpacket(&p, sub);
        std::string hex;
        // The empty receiver report takes 8 octets, 16 hex digits, which are cut off. If writing
        // is refused the result is the empty string, which the tests use as the sign of an
        // unwritable body.
        if (QelRtcpPacketGetNetworkPacket(&p, &out))
            hex = ToHex(&out).substr(16);
        QelRtcpSubpacketDestruct(&rr);
        QelRtcpPacketDestruct(&p);
        return hex;
    }
};

// Received feedback: refused, or decoded and written back (as given unless
// a rewritten form is expected).
TEST_F(QelRtcpFeedbackTest, DatagramsDecodeAndWriteBack)
{
    struct Case
    {
        const char* name;
        const char* hex;
        // Whether the parser accepts the datagram; for a refused one the two fields below are not
        // looked at.
        bool ok;
        // May exceed the number of messages in the datagram, because a NACK with two FCIs is
        // decoded into two subpackets.
        size_t subpackets;
        const char* rewritten; // "": written back unchanged
    };
    // The first word holds version and FMT, the packet type, and the length in words less one:
    // 81cd0003 is FMT 1, type 205, 16 octets. Rewritten forms show what is normalised: a NACK is
    // split by FCI, reserved bits become 0, and surplus octets of a payload-specific ABAFB or an
    // ALBR are dropped. The transport-layer ABAFB is stricter and refuses any surplus. In the SLI
    // word, 1 shifted by 19, 3 shifted by 6 and 5 add up to 000800c5.
    const Case cases[] = {
        // Transport-layer feedback.
        {"NACK PID 1000 BLP 5", "81cd0003 11223344 55667788 03e80005", true, 1, ""},
        {"NACK with two FCIs", "81cd0004 11223344 55667788 03e80005 03f80000", true, 2,
         "81cd0003 11223344 55667788 03e80005 81cd0003 11223344 55667788 03f80000"},
        {"NACK without FCI", "81cd0002 11223344 55667788", false, 0, ""},
        {"NACK without media source", "81cd0001 11223344", false, 0, ""},
        {"TMMBR with an entry", "82cd0004 11223344 00000000 99aabbcc 0c012345", true, 1, ""},
        {"TMMBR media source written as 0", "82cd0004 11223344 55667788 99aabbcc 0c012345", true, 1,
         "82cd0004 11223344 00000000 99aabbcc 0c012345"},
        {"TMMBR partial entry", "82cd0003 11223344 00000000 99aabbcc", false, 0, ""},
        {"TMMBN", "83cd0003 11223344 55667788 00010000", true, 1, ""},
        {"TMMBN of 20 octets", "83cd0004 11223344 55667788 00010000 00000000", false, 0, ""},
        {"RTPFB ABAFB", "9ecd0007 11223344 00000000 00000001 000009c4 00000003 00000004 00000005",
         true, 1, ""},
        {"RTPFB ABAFB of 36 octets",
         "9ecd0008 11223344 00000000 00000001 000009c4 00000003 00000004 00000005 00000006", false,
         0, ""},
        {"RTPFB FMT 15 kept", "8fcd0004 11223344 55667788 01020304 05060708", true, 1, ""},
        {"RTPFB FMT 15 of 4 octets", "8fcd0001 11223344", false, 0, ""},
        // Payload-specific feedback.
        {"PLI", "81ce0002 11223344 55667788", true, 1, ""},
        {"PLI of 16 octets", "81ce0003 11223344 55667788 00000000", false, 0, ""},
        {"SLI First 1 Number 3 PictureID 5", "82ce0003 11223344 55667788 000800c5", true, 1, ""},
        {"SLI without items", "82ce0002 11223344 55667788", true, 1, ""},
        {"RPSI PB 29", "83ce0004 11223344 55667788 1d60aabb cc000000", true, 1, ""},
        {"RPSI empty, PB 16", "83ce0003 11223344 55667788 10600000", true, 1, ""},
        {"RPSI PB past the end", "83ce0003 11223344 55667788 18600000", false, 0, ""},
        {"FIR with two entries", "84ce0006 11223344 55667788 aabbccdd 07000000 99887766 08000000",
         true, 1, ""},
        {"FIR reserved octets ignored", "84ce0004 11223344 55667788 aabbccdd 07ffffff", true, 1,
         "84ce0004 11223344 55667788 aabbccdd 07000000"},
        {"FIR without entries", "84ce0002 11223344 55667788", false, 0, ""},
        {"FIR partial entry", "84ce0003 11223344 55667788 aabbccdd", false, 0, ""},
        {"TSTR index 31", "85ce0004 11223344 00000000 aabbccdd 0700001f", true, 1, ""},
        {"TSTR index octet 0xFF", "85ce0004 11223344 00000000 aabbccdd 070000ff", true, 1,
         "85ce0004 11223344 00000000 aabbccdd 0700001f"},
        {"TSTR without entries", "85ce0002 11223344 00000000", false, 0, ""},
        {"TSTA", "86ce0004 11223344 55667788 aabbccdd 07000003", true, 1, ""},
        {"PSFB ABAFB",
         "8fce000a 11223344 00000000 5a650001 00000001 00009c40 00000003 00000004 00000005 "
         "00000006 000f4240",
         true, 1, ""},
        {"PSFB ABAFB of 48 octets",
         "8fce000b 11223344 00000000 5a650001 00000001 00009c40 00000003 00000004 00000005 "
         "00000006 000f4240 deadbeef",
         true, 1,
         "8fce000a 11223344 00000000 5a650001 00000001 00009c40 00000003 00000004 00000005 "
         "00000006 000f4240"},
        {"PSFB ABAFB short",
         "8fce0009 11223344 00000000 5a650001 00000001 00009c40 00000003 00000004 00000005 "
         "00000006",
         false, 0, ""},
        {"ALBR", "8fce0004 11223344 00000000 5a650002 00012345", true, 1, ""},
        {"ALBR with trailing octets", "8fce0005 11223344 00000000 5a650002 00012345 00000000", true,
         1, "8fce0004 11223344 00000000 5a650002 00012345"},
        {"ALBR without rate", "8fce0003 11223344 00000000 5a650002", false, 0, ""},
        {"AFB other tag", "8fce0003 11223344 55667788 5a660001", true, 1, ""},
        {"AFB subtype 3", "8fce0004 11223344 55667788 5a650003 01020304", true, 1, ""},
        {"AFB without FCI", "8fce0002 11223344 55667788", true, 1, ""},
        {"PSFB FMT 7 kept", "87ce0003 11223344 55667788 01020304", true, 1, ""},
        {"PSFB FMT 0 kept", "80ce0002 11223344 55667788", true, 1, ""},
        {"PSFB without media source", "87ce0001 11223344", false, 0, ""},
        // Feedback inside a compound packet, after a report.
        {"RR, NACK, PLI",
         "80c90001 11223344 81cd0003 11223344 55667788 03e80005 81ce0002 11223344 55667788", true,
         3, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // One packet is parsed into again and again, so each case also runs over whatever the
        // previous case left in it.
        ASSERT_EQ(c.ok, Parse(HexBytes(c.hex)));
        if (!c.ok)
            continue;
        EXPECT_EQ(c.subpackets, QelRtcpPacketGetSubpacketCount(&packet));
        // The expected text passes through HexBytes and ToHex to lose its spaces, which puts it in
        // the form WriteAll returns.
        EXPECT_EQ(ToHex(HexBytes(*c.rewritten ? c.rewritten : c.hex)), WriteAll());
    }
}

TEST_F(QelRtcpFeedbackTest, DecodedValues)
{
    // A NACK of two FCIs gives two subpackets with the same SSRCs.
    ASSERT_TRUE(Parse(HexBytes("81cd0004 11223344 55667788 03e80005 03f80000")));
    // Both subpackets must carry the full pair of SSRCs, as each is written later as a message of
    // its own.
    for (size_t i = 0; i < 2; ++i)
    {
        QelRtcpRtpfb* fb = QelRtcpSubpacketGetRtpfb(Sub(i));
        EXPECT_EQ(QEL_RTCP_RTPFB_NACK, QelRtcpRtpfbGetFeedbackMessageType(fb));
        EXPECT_EQ(0x11223344u, QelRtcpRtpfbGetSender(fb));
        EXPECT_EQ(0x55667788u, QelRtcpRtpfbGetMediaSource(fb));
    }
    EXPECT_EQ(1000, QelRtcpRtpfbNackGetSequenceNumber(QelRtcpRtpfbGetNack(&Sub(0)->rtpfb)));
    EXPECT_EQ(5, QelRtcpRtpfbNackGetLostPacketBitmap(QelRtcpRtpfbGetNack(&Sub(0)->rtpfb)));
    // 0x03f8 is 1016. It lies 16 after 1000 and would fit the first bitmap, but the two FCIs are
    // kept apart as received.
    EXPECT_EQ(1016, QelRtcpRtpfbNackGetSequenceNumber(QelRtcpRtpfbGetNack(&Sub(1)->rtpfb)));

    // A TMMBR of 12 octets has no entry and cannot be written back; a
    // non-zero media source is kept and logged.
    {
        // The braces limit the capture to this one parse, so later messages cannot disturb the
        // comparison.
        LogCapture warnings("QelRtcp", {QEL_LOG_LEVEL_WARNING});
        ASSERT_TRUE(Parse(HexBytes("82cd0002 11223344 55667788")));
        EXPECT_EQ(std::vector<std::string>{"Non-zero SSRC of media source in RTCP TMMBR message"},
                  warnings.Messages());
    }
    QelRtcpRtpfbTmmbr* tmmbr = QelRtcpRtpfbGetTmmbr(&Sub(0)->rtpfb);
    // The parser accepts the missing entry, while the writer does not: the length is the bare 12
    // octets, and WriteOne gives the empty string.
    EXPECT_EQ(0u, QelVector_QelRtcpRtpfbTmmbrEntrySize(QelRtcpRtpfbTmmbrGetFci(tmmbr)));
    EXPECT_EQ(0x55667788u, QelRtcpRtpfbGetMediaSource(&Sub(0)->rtpfb));
    EXPECT_EQ(12u, QelRtcpSubpacketGetNetworkPacketLength(Sub(0)));
    EXPECT_EQ("", WriteOne(Sub(0)));

    // RPSI: the bit string and its unused bits.
    struct
    {
        const char* hex;
        // PB counts all padding bits. In the first case 29 covers three whole padding octets, 24
        // bits, and leaves 5 unused bits in the last octet of the string. Where no octet of the
        // string remains, the full count is kept, as with 16.
        int unusedBits;
        const char* rpsi;
    } rpsis[] = {
        {"83ce0004 11223344 55667788 1d60aabb cc000000", 5, "aabbcc"},
        {"83ce0003 11223344 55667788 10600000", 16, ""},
        {"83ce0003 11223344 55667788 00600000", 0, "0000"},
    };
    for (const auto& c : rpsis)
    {
        SCOPED_TRACE(c.hex);
        ASSERT_TRUE(Parse(HexBytes(c.hex)));
        QelRtcpPsfbRpsi* rpsi = QelRtcpPsfbGetRpsi(&Sub(0)->psfb);
        EXPECT_EQ(c.unusedBits, QelRtcpPsfbRpsiGetUnusedBits(rpsi));
        // 96 is the 0x60 behind the PB octet in each of these datagrams.
        EXPECT_EQ(96, QelRtcpPsfbRpsiGetPt(rpsi));
        EXPECT_EQ(c.rpsi, ToHex(QelRtcpPsfbRpsiGetRpsi(rpsi)));
    }
    // Read with more padding than the layout writes, an RPSI cannot be
    // written back: its PB would claim six padding octets behind two, and
    // readers refuse that.
    ASSERT_TRUE(Parse(HexBytes("83ce0004 11223344 55667788 31600000 00000000")));
    EXPECT_EQ(49, QelRtcpPsfbRpsiGetUnusedBits(QelRtcpPsfbGetRpsi(&Sub(0)->psfb)));
    // The length is reported as 0 for a body that cannot be written, unlike the missing entry of a
    // TMMBR, which still gives 12.
    EXPECT_EQ(0u, QelRtcpSubpacketGetNetworkPacketLength(Sub(0)));
    EXPECT_EQ("", WriteOne(Sub(0)));

    // TSTR: the index is the low 5 bits; a non-zero media source is logged.
    {
        // TSTR logs under another name than TMMBR, so the capture has to name QelRtcpFeedback.
        LogCapture warnings("QelRtcpFeedback", {QEL_LOG_LEVEL_WARNING});
        ASSERT_TRUE(Parse(HexBytes("85ce0004 11223344 00000001 aabbccdd 070000ff")));
        EXPECT_EQ(std::vector<std::string>{"Non-zero SSRC of media source in RTCP TSTR message"},
                  warnings.Messages());
    }
    QelRtcpPsfbTstrEntry* entry = QelVector_QelRtcpPsfbTstrEntryAt(
        QelRtcpPsfbTstrGetFci(QelRtcpPsfbGetTstr(&Sub(0)->psfb)), 0);
    EXPECT_EQ(31, QelRtcpPsfbTstrEntryGetIndex(entry));
    EXPECT_EQ(7, QelRtcpPsfbTstrEntryGetSequenceNumber(entry));

    // AFB subtypes come from the "Ze" tag.
    ASSERT_TRUE(Parse(HexBytes("8fce0004 11223344 00000000 5a650002 00012345 "
                               "8fce0004 11223344 55667788 5a650003 01020304")));
    // The tag 5a65 is "Ze", and the two octets behind it select the subtype: 2 is the ALBR, whose
    // rate is the next word, while 3 matches no known subtype.
    QelRtcpPsfbAfb* albr = QelRtcpPsfbGetAfb(&Sub(0)->psfb);
    EXPECT_EQ(QEL_RTCP_PSFB_AFB_ALBR, QelRtcpPsfbAfbGetType(albr));
    EXPECT_EQ(0x12345u, QelRtcpPsfbAfbAlbrGetAvailableLinkBitRate(QelRtcpPsfbAfbGetAlbr(albr)));
    QelRtcpPsfbAfb* other = QelRtcpPsfbGetAfb(&Sub(1)->psfb);
    EXPECT_EQ(QEL_RTCP_PSFB_AFB_unknown, QelRtcpPsfbAfbGetType(other));
    // An unknown AFB keeps its whole FCI, tag and subtype included, so that it can be written back
    // unchanged.
    EXPECT_EQ("5a65000301020304",
              ToHex(QelRtcpPsfbAfbUnknownGetData(QelRtcpPsfbAfbGetUnknown(other))));
}

// Built bodies are written as their layouts say.
TEST_F(QelRtcpFeedbackTest, BuiltBodiesAreWritten)
{
    // One variable serves all kinds of body in turn; it is destructed before each new body is
    // constructed over it.
    QelRtcpSubpacket sub;
    // 1000 is 0x03e8, so PID and BLP form the last word 03e80005.
    QelRtcpRtpfbNackConstructFull(&sub.rtpfb.nack, 0x11223344, 0x55667788, 1000, 0x0005);
    EXPECT_EQ("81cd0003"
              "11223344"
              "55667788"
              "03e80005",
              WriteOne(&sub));
    QelRtcpSubpacketDestruct(&sub);

    QelRtcpPsfbSliConstructDefault(&sub.psfb.sli, a);
    QelRtcpPsfbSliItem item;
    QelRtcpPsfbSliItemConstructFull(&item, 1, 3, 5);
    QelVector_QelRtcpPsfbSliItemPushBack(QelRtcpPsfbSliGetItems(&sub.psfb.sli), &item);
    // Neither SSRC was set, and both are written as 0.
    EXPECT_EQ("82ce0003"
              "00000000"
              "00000000"
              "000800c5",
              WriteOne(&sub));
    // The setters take the 13 bits the wire carries, and 6 for the picture.
    EXPECT_TRUE(QelRtcpPsfbSliItemSetFirstLostMblock(&item, 8191));
    EXPECT_FALSE(QelRtcpPsfbSliItemSetFirstLostMblock(&item, 8192));
    EXPECT_TRUE(QelRtcpPsfbSliItemSetNumLostMblocks(&item, 8191));
    EXPECT_FALSE(QelRtcpPsfbSliItemSetNumLostMblocks(&item, 8192));
    EXPECT_FALSE(QelRtcpPsfbSliItemSetPictureId(&item, 64));
    EXPECT_TRUE(QelRtcpPsfbSliItemSetPictureId(&item, 63));
    *QelVector_QelRtcpPsfbSliItemAt(QelRtcpPsfbSliGetItems(&sub.psfb.sli), 0) = item;
    // The refused values 8192 and 64 left no trace: with 13, 13 and 6 bits all set, the item fills
    // its word with ones. The vector holds a copy of the item, so the changed one had to be stored
    // back before writing.
    EXPECT_EQ("82ce0003"
              "00000000"
              "00000000"
              "ffffffff",
              WriteOne(&sub));
    QelRtcpSubpacketDestruct(&sub);

    // RPSI: PB counts the padding bits; an empty string writes its unused
    // bits alone.
    QelRtcpPsfbRpsiConstructDefault(&sub.psfb.rpsi, a);
    QelString bits;
    // The length is passed explicitly because these are raw octets and not text.
    QelStringConstructCStrLen(&bits, "\xaa\xbb\xcc", 3, a);
    QelRtcpPsfbRpsiSetRpsi(&sub.psfb.rpsi, &bits);
    QelRtcpPsfbRpsiSetUnusedBits(&sub.psfb.rpsi, 5);
    // The payload type has 7 bits, so 0x80 is the first value refused.
    EXPECT_FALSE(QelRtcpPsfbRpsiSetPt(&sub.psfb.rpsi, 0x80));
    EXPECT_TRUE(QelRtcpPsfbRpsiSetPt(&sub.psfb.rpsi, 96));
    // 12 octets of header and SSRCs, 2 for PB and payload type and 3 of string make 17, padded to
    // 20.
    EXPECT_EQ(20u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    // Three padding octets and 5 unused bits give a PB of 3 * 8 + 5 = 29, the 0x1d in front.
    EXPECT_EQ("83ce0004"
              "00000000"
              "00000000"
              "1d60aabb"
              "cc000000",
              WriteOne(&sub));
    QelStringResize(&bits, 0, nullptr);
    QelRtcpPsfbRpsiSetRpsi(&sub.psfb.rpsi, &bits);
    // With no string, PB and payload type leave two octets to fill the word, and these 16 bits are
    // all unused.
    QelRtcpPsfbRpsiSetUnusedBits(&sub.psfb.rpsi, 16);
    EXPECT_EQ("83ce0003"
              "00000000"
              "00000000"
              "10600000",
              WriteOne(&sub));
    QelStringDestruct(&bits);
    QelRtcpSubpacketDestruct(&sub);

    // FIR, TSTR and TSTA need an entry; their length is still 12 without.
    QelRtcpPsfbFirConstructDefault(&sub.psfb.fir, a);
    // The length alone does not tell whether a body can be written; the missing entry is noticed
    // only when writing.
    EXPECT_EQ(12u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    EXPECT_EQ("", WriteOne(&sub));
    QelRtcpPsfbFirEntry fir;
    QelRtcpPsfbFirEntryConstructFull(&fir, 0xaabbccdd, 7);
    QelVector_QelRtcpPsfbFirEntryPushBack(QelRtcpPsfbFirGetFci(&sub.psfb.fir), &fir);
    QelVector_QelRtcpPsfbFirEntryPushBack(QelRtcpPsfbFirGetFci(&sub.psfb.fir), &fir);
    // 12 octets and two entries of 8 each.
    EXPECT_EQ(28u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    QelRtcpSubpacketDestruct(&sub);

    QelRtcpPsfbTstrConstructDefault(&sub.psfb.tstr, a);
    // Set so that the written form can show the opposite: a TSTR goes out with media source 0
    // whatever the body holds.
    QelRtcpPsfbSetMediaSource(&sub.psfb, 0x55667788);
    EXPECT_EQ("", WriteOne(&sub));
    QelRtcpPsfbTstrEntry tstr;
    QelRtcpPsfbTstrEntryConstructFull(&tstr, 0xaabbccdd, 7, 0);
    // The index has 5 bits, so 31 is the largest value taken; the setter refuses 32, although the
    // parser masks a larger octet.
    EXPECT_FALSE(QelRtcpPsfbTstrEntrySetIndex(&tstr, 32));
    EXPECT_TRUE(QelRtcpPsfbTstrEntrySetIndex(&tstr, 31));
    QelVector_QelRtcpPsfbTstrEntryPushBack(QelRtcpPsfbTstrGetFci(&sub.psfb.tstr), &tstr);
    EXPECT_EQ("85ce0004"
              "00000000"
              "00000000"
              "aabbccdd"
              "0700001f",
              WriteOne(&sub));
    QelRtcpSubpacketDestruct(&sub);

    // A TMMBR is written with media source 0 and needs an entry.
    QelRtcpRtpfbTmmbrConstructDefault(&sub.rtpfb.tmmbr, a);
    // Sender and media source differ from 0 here so that the output tells which of them is kept: 1
    // is written, 2 is replaced by 0.
    QelRtcpRtpfbSetSender(&sub.rtpfb, 1);
    QelRtcpRtpfbSetMediaSource(&sub.rtpfb, 2);
    // Still without an entry, so setting the SSRCs alone does not make the body writable.
    EXPECT_EQ("", WriteOne(&sub));
    QelRtcpRtpfbTmmbrEntry tmmbr;
    QelRtcpRtpfbTmmbrEntryConstructFull(&tmmbr, 3, 4);
    QelVector_QelRtcpRtpfbTmmbrEntryPushBack(QelRtcpRtpfbTmmbrGetFci(&sub.rtpfb.tmmbr), &tmmbr);
    EXPECT_EQ("82cd0004"
              "00000001"
              "00000000"
              "00000003"
              "00000004",
              WriteOne(&sub));
    QelRtcpSubpacketDestruct(&sub);

    QelRtcpPsfbAfbAlbrConstructFull(&sub.psfb.afb.albr, 0x11223344, 0x12345);
    // The media source is written as 0, and the subtype word 5a650002 stands before the rate.
    EXPECT_EQ("8fce0004"
              "11223344"
              "00000000"
              "5a650002"
              "00012345",
              WriteOne(&sub));
}

// The calculated delay is taken on the monotonic clock at the moment of
// writing; a read message holds the delay it carried.
TEST_F(QelRtcpFeedbackTest, CalculatedDelays)
{
    const QelTime now = QelTimeSecs(1000);
    // From here on time moves only when the test advances it, which makes the calculated delays
    // exact.
    QelTimeSetManualMonotonicTimeForTesting(now);

    QelRtcpSubpacket sub;
    // The body is given a moment 2500 microseconds in the past instead of a delay; 2500 is the
    // 000009c4 in the expected octets.
    QelRtcpRtpfbAbafbConstructWithCalculatedDelay(&sub.rtpfb.abafb, 0x11223344, 1,
                                                  now - QelTimeUsecs(2500), 3, 4, 5);
    EXPECT_EQ(ToHex(HexBytes("9ecd0007 11223344 00000000 00000001 000009c4 00000003 00000004 "
                             "00000005")),
              WriteOne(&sub));
    // The copy keeps the mode: later, the delay has grown.
    QelRtcpSubpacket copy;
    QelRtcpSubpacketConstructCopy(&copy, &sub);
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(1));
    // 2500 microseconds and the 1 ms by which the clock was advanced.
    EXPECT_EQ(3500u, QelRtcpRtpfbAbafbGetDelay(QelRtcpRtpfbGetAbafb(&copy.rtpfb)));
    // Read back, the delay is stored and does not change any more.
    ASSERT_TRUE(Parse(HexBytes("9ecd0007 11223344 00000000 00000001 000009c4 00000003 "
                               "00000004 00000005")));
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(7));
    QelRtcpRtpfbAbafb* read = QelRtcpRtpfbGetAbafb(&Sub(0)->rtpfb);
    // The clock moved on by 7 ms since the parse, yet the value is still the one from the
    // datagram.
    EXPECT_EQ(2500u, QelRtcpRtpfbAbafbGetDelay(read));
    EXPECT_FALSE(QelRtcpRtpfbAbafbGetDelayIsCalculated(read));
    QelRtcpSubpacketDestruct(&copy);
    QelRtcpSubpacketDestruct(&sub);

    // The payload-specific ABAFB, 40 ms after capture.
    const QelTime later = QelTimeGetCurrentMonotonicTime();
    QelRtcpPsfbAfbAbafbConstructWithCalculatedDelay(&sub.psfb.afb.abafb, 0x11223344, 1,
                                                    later - QelTimeMsecs(40), 3, 4, 5, 6, 7);
    // 40 ms are 40000 microseconds, 0x9c40. Both ABAFB kinds carry their delay in microseconds.
    EXPECT_EQ(ToHex(HexBytes("8fce000a 11223344 00000000 5a650001 00000001 00009c40 00000003 "
                             "00000004 00000005 00000006 00000007")),
              WriteOne(&sub));
    // Setting a delay ends the calculated mode: the getter returns 17 and no longer the time since
    // capture.
    QelRtcpPsfbAfbAbafbSetDelay(&sub.psfb.afb.abafb, 17);
    EXPECT_EQ(17u, QelRtcpPsfbAfbAbafbGetDelay(&sub.psfb.afb.abafb));

    // A default ABAFB has an average arrival difference of 1000000; 0 is
    // written with a warning.
    QelRtcpPsfbAfbAbafbConstructDefault(&sub.psfb.afb.abafb);
    EXPECT_EQ(1000000u, QelRtcpPsfbAfbAbafbGetAverageArrivalDifference(&sub.psfb.afb.abafb));
    QelRtcpPsfbAfbAbafbSetAverageArrivalDifference(&sub.psfb.afb.abafb, 0);
    // Opened after the setter, so the captured warning stems from the writing.
    LogCapture warnings("QelRtcpFeedback", {QEL_LOG_LEVEL_WARNING});
    // The warning does not stop the writing: 88 hex digits are the full 44 octets of this message.
    EXPECT_EQ(88u, WriteOne(&sub).size());
    EXPECT_EQ(
        std::vector<std::string>{
            "Average arrival difference is 0 when encoding a PSFB AFB ABAFB packet."},
        warnings.Messages());
}

// Re-parsing reuses a body of the same kind and replaces one of another.
TEST_F(QelRtcpFeedbackTest, ReparseReplacesOrReuses)
{
    const char* tmmbr = "82cd0006 11223344 00000000 00000001 00000002 00000003 00000004";
    ASSERT_TRUE(Parse(HexBytes(tmmbr)));
    // The address of the entry storage, compared after the second parse to show that the vector
    // was reused and not allocated anew.
    const QelRtcpRtpfbTmmbrEntry* entries = Sub(0)->rtpfb.tmmbr.fci.begin;
    // Taken after the first parse, so the difference below covers the second one alone.
    const size_t calls = allocator.Calls();
    ASSERT_TRUE(Parse(HexBytes(tmmbr)));
    EXPECT_EQ(entries, Sub(0)->rtpfb.tmmbr.fci.begin);
    EXPECT_EQ(calls + 1, allocator.Calls()); // the test's copy of the datagram

    struct
    {
        const char* hex;
        // For an AFB, fmt is the same for all subtypes; the subtypes are told apart by the octets
        // written back.
        int pt, fmt;
    } steps[] = {
        {"81cd0003 11223344 55667788 03e80005", QEL_RTCP_RTPFB, QEL_RTCP_RTPFB_NACK},
        {"9ecd0007 11223344 00000000 00000001 000009c4 00000003 00000004 00000005", QEL_RTCP_RTPFB,
         QEL_RTCP_RTPFB_ABAFB},
        {"81cd0003 11223344 55667788 03e80005", QEL_RTCP_RTPFB, QEL_RTCP_RTPFB_NACK},
        {"81cd0003 11223344 55667788 03e90005", QEL_RTCP_RTPFB, QEL_RTCP_RTPFB_NACK},
        {"8fcd0003 11223344 55667788 01020304", QEL_RTCP_RTPFB, 15},
        {"84ce0004 11223344 55667788 aabbccdd 07000000", QEL_RTCP_PSFB, QEL_RTCP_PSFB_FIR},
        {"8fce0004 11223344 00000000 5a650002 00012345", QEL_RTCP_PSFB, QEL_RTCP_PSFB_AFB},
        {"8fce0004 11223344 55667788 5a650003 01020304", QEL_RTCP_PSFB, QEL_RTCP_PSFB_AFB},
        {"8fce000a 11223344 00000000 5a650001 00000001 00009c40 00000003 00000004 00000005 "
         "00000006 000f4240",
         QEL_RTCP_PSFB, QEL_RTCP_PSFB_AFB},
        {"82ce0003 11223344 55667788 000800c5", QEL_RTCP_PSFB, QEL_RTCP_PSFB_SLI},
        {tmmbr, QEL_RTCP_RTPFB, QEL_RTCP_RTPFB_TMMBR},
        {"80c90001 11223344", QEL_RTCP_RR, 0},
    };
    // The order matters, as each step parses over the body of the one before. It covers a change
    // of kind within a packet type, the same kind twice in a row with a new PID, changes between
    // types 205 and 206 in both directions, three AFB subtypes in a row, and at last a body that
    // is no feedback at all.
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.hex);
        ASSERT_TRUE(Parse(HexBytes(step.hex)));
        EXPECT_EQ(step.pt, QelRtcpSubpacketGetType(Sub(0)));
        if (step.pt != QEL_RTCP_RR)
        {
            // The FMT is read through rtpfb for both packet types, which relies on
            // payload-specific bodies having the same header in the same place.
            EXPECT_EQ(step.fmt, Sub(0)->rtpfb.header.feedbackMessageType);
        }
        // Writing back the same octets shows that nothing of the previous body is left over.
        EXPECT_EQ(ToHex(HexBytes(step.hex)), WriteAll());
    }
    // A NACK that grows to three FCIs and shrinks back.
    ASSERT_TRUE(Parse(HexBytes("81cd0005 11223344 55667788 00010000 00200000 03000000")));
    // A length of 5 makes 24 octets; 12 of them are FCIs, and each of the three becomes a
    // subpacket.
    EXPECT_EQ(3u, QelRtcpPacketGetSubpacketCount(&packet));
    // The two surplus subpackets from the parse before have to disappear from the count.
    ASSERT_TRUE(Parse(HexBytes("81cd0003 11223344 55667788 00010000")));
    EXPECT_EQ(1u, QelRtcpPacketGetSubpacketCount(&packet));

    // Out of memory while a feedback body changes kind: refused, and the
    // packet can be parsed again.
    allocator.FailAlways();
    EXPECT_FALSE(Parse(HexBytes("82ce0003 11223344 55667788 000800c5")));
    allocator.Heal();
    // The same datagram is parsed after healing, so the refusal has not left the packet in a state
    // that blocks later use.
    ASSERT_TRUE(Parse(HexBytes("82ce0003 11223344 55667788 000800c5")));
}

// Copies and assignments across kinds keep the destination's allocator.
TEST_F(QelRtcpFeedbackTest, AssignAcrossKinds)
{
    QelRtcpSubpacket nack, tmmbr, afb;
    // The NACK constructor takes no allocator, which is what the allocator checks below turn on.
    QelRtcpRtpfbNackConstructFull(&nack.rtpfb.nack, 1, 2, 3, 4);
    QelRtcpRtpfbTmmbrConstructDefault(&tmmbr.rtpfb.tmmbr, a);
    QelRtcpRtpfbTmmbrEntry entry;
    QelRtcpRtpfbTmmbrEntryConstructFull(&entry, 5, 6);
    // Gives the TMMBR storage of its own, so the assignment below has something to release.
    QelVector_QelRtcpRtpfbTmmbrEntryPushBack(QelRtcpRtpfbTmmbrGetFci(&tmmbr.rtpfb.tmmbr), &entry);

    ASSERT_TRUE(QelRtcpRtpfbAssign(&tmmbr.rtpfb, &nack.rtpfb));
    EXPECT_EQ(QEL_RTCP_RTPFB_NACK, QelRtcpRtpfbGetFeedbackMessageType(&tmmbr.rtpfb));
    // The former TMMBR is now a NACK and so reports no allocator, although the body it replaced
    // had one.
    EXPECT_EQ(nullptr, QelRtcpRtpfbGetAllocator(&tmmbr.rtpfb));
    EXPECT_EQ(3, QelRtcpRtpfbNackGetSequenceNumber(QelRtcpRtpfbGetNack(&tmmbr.rtpfb)));

    // A NACK holds no allocator, so the copy takes the source's.
    QelRtcpRtpfbTmmbrConstructDefault(&afb.rtpfb.tmmbr, a);
    // This variable holds a TMMBR first and becomes an AFB only further down, after it has been
    // destructed.
    QelVector_QelRtcpRtpfbTmmbrEntryPushBack(QelRtcpRtpfbTmmbrGetFci(&afb.rtpfb.tmmbr), &entry);
    ASSERT_TRUE(QelRtcpSubpacketAssign(&nack, &afb));
    EXPECT_EQ(a, QelRtcpSubpacketGetAllocator(&nack));
    // The entry arrives with the assignment, so the list is copied and not just the header.
    EXPECT_EQ(1u, QelVector_QelRtcpRtpfbTmmbrEntrySize(QelRtcpRtpfbTmmbrGetFci(&nack.rtpfb.tmmbr)));
    QelRtcpSubpacketDestruct(&afb);

    // AFB subtypes: an ALBR over an unknown AFB, and back.
    QelString data;
    // "Ze" and two more octets: the data must be a multiple of 4 long, and 0x0103 is not one of
    // the known subtypes.
    QelStringConstructCStr(&data, "Ze\x01\x03", a);
    ASSERT_TRUE(QelRtcpPsfbAfbUnknownConstructFull(&afb.psfb.afb.unknown, 1, 2, &data));
    QelRtcpSubpacket albr;
    QelRtcpPsfbAfbAlbrConstructFull(&albr.psfb.afb.albr, 7, 8);
    // The unknown body owns a string that the ALBR has no place for, so this covers replacing an
    // owning body by a plain one within the AFB kinds.
    ASSERT_TRUE(QelRtcpPsfbAfbAssign(&afb.psfb.afb, &albr.psfb.afb));
    EXPECT_EQ(QEL_RTCP_PSFB_AFB_ALBR, QelRtcpPsfbAfbGetType(&afb.psfb.afb));
    QelRtcpPsfbAfbUnknownConstructFull(&albr.psfb.afb.unknown, 1, 2, &data);
    // The way back goes through the whole subpacket, which has to pick the right kind at each
    // level down to the AFB subtype.
    ASSERT_TRUE(QelRtcpSubpacketAssign(&afb, &albr));
    EXPECT_EQ(QEL_RTCP_PSFB_AFB_unknown, QelRtcpPsfbAfbGetType(&afb.psfb.afb));
    EXPECT_EQ("5a650103", ToHex(QelRtcpPsfbAfbUnknownGetData(&afb.psfb.afb.unknown)));

    // The AFB bodies are destructed on their own afterwards, so they do not depend on this string.
    QelStringDestruct(&data);
    QelRtcpSubpacketDestruct(&albr);
    QelRtcpSubpacketDestruct(&afb);
    QelRtcpSubpacketDestruct(&nack);
    QelRtcpSubpacketDestruct(&tmmbr);
}

// The unknown bodies refuse what would make them known or unwritable.
TEST_F(QelRtcpFeedbackTest, UnknownBodyChecks)
{
    // Four octets and three: the first fits whole words, the second is there to be refused.
    QelString data, odd;
    QelStringConstructCStr(&data, "abcd", a);
    QelStringConstructCStr(&odd, "abc", a);
    QelRtcpSubpacket sub;
    {
        // The constructors log under two names, so two captures run side by side and each message
        // must appear under the right one.
        LogCapture rtcp("QelRtcp", {QEL_LOG_LEVEL_ERROR});
        LogCapture feedback("QelRtcpFeedback", {QEL_LOG_LEVEL_ERROR});
        // 30 is the FMT of the transport-layer ABAFB, so it has a body of its own and is refused
        // as unknown.
        EXPECT_EQ(nullptr,
                  QelRtcpRtpfbUnknownConstructFull(&sub.rtpfb.unknown, 30, 1, 2, &data, a));
        // 4 is an acceptable FMT here, which leaves the length of three octets as the reason for
        // the refusal.
        EXPECT_EQ(nullptr, QelRtcpRtpfbUnknownConstructFull(&sub.rtpfb.unknown, 4, 1, 2, &odd, a));
        EXPECT_EQ(nullptr,
                  QelRtcpRtpfbUnknownConstructFull(&sub.rtpfb.unknown, 32, 1, 2, &data, a));
        // 15 is the AFB among payload-specific messages. For the transport layer the same number
        // is unknown and is accepted further down.
        EXPECT_EQ(nullptr, QelRtcpPsfbUnknownConstructFull(&sub.psfb.unknown, 15, 1, 2, &data, a));
        EXPECT_EQ(nullptr, QelRtcpPsfbUnknownConstructFull(&sub.psfb.unknown, 7, 1, 2, &odd, a));
        EXPECT_EQ(nullptr, QelRtcpPsfbUnknownConstructFull(&sub.psfb.unknown, 32, 1, 2, &data, a));
        EXPECT_EQ(nullptr, QelRtcpPsfbAfbUnknownConstructFull(&sub.psfb.afb.unknown, 1, 2, &odd));
        // In order, from FMT 30, the odd data, FMT 32, and the payload-specific FMT 15; the last
        // of them is logged under QelRtcp too.
        EXPECT_EQ((std::vector<std::string>{
                      "Type field for unknown feedback is actually a known type",
                      "Length of unknown subpacket data is not a multiple of 4",
                      "Unknown Transport Layer Feedback type is not in the range 0 - 31",
                      "Type field for unknown feedback is actually a known type"}),
                  rtcp.Messages());
        // From the odd data with FMT 7 and from FMT 32. The refused AFB adds no error to either
        // list.
        EXPECT_EQ((std::vector<std::string>{
                      "Length of Payload Specific Feedback data is not a multiple of 4",
                      "Unknown Payload Specific Feedback type is not in the range 0 - 31"}),
                  feedback.Messages());
    }

    // The seven refused constructors left nothing to destruct, so the same variable can be built
    // on directly.
    ASSERT_TRUE(QelRtcpRtpfbUnknownConstructFull(&sub.rtpfb.unknown, 15, 1, 2, &data, a));
    // 12 octets and the four of data.
    EXPECT_EQ(16u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    EXPECT_FALSE(QelRtcpRtpfbUnknownSetData(&sub.rtpfb.unknown, &odd));
    EXPECT_FALSE(QelRtcpRtpfbUnknownSetFeedbackMessageType(&sub.rtpfb.unknown, 40));
    // A known FMT on an unknown body would dispatch it to another body's
    // functions: refused.
    EXPECT_FALSE(QelRtcpRtpfbUnknownSetFeedbackMessageType(&sub.rtpfb.unknown, 1));
    // 0 is inside the range and belongs to no known body, so the change is accepted.
    EXPECT_TRUE(QelRtcpRtpfbUnknownSetFeedbackMessageType(&sub.rtpfb.unknown, 0));
    // The type is the last one accepted, 0, and the data is still "abcd": a refused setter changes
    // nothing.
    EXPECT_EQ("80cd0003"
              "00000001"
              "00000002"
              "61626364",
              WriteOne(&sub));
    QelRtcpSubpacketDestruct(&sub);

    ASSERT_TRUE(QelRtcpPsfbUnknownConstructFull(&sub.psfb.unknown, 9, 1, 2, &data, a));
    {
        LogCapture feedback("QelRtcpFeedback", {QEL_LOG_LEVEL_ERROR});
        // The setter's message has a wording of its own that differs from the constructor's, so
        // both are checked in full.
        EXPECT_FALSE(QelRtcpPsfbUnknownSetData(&sub.psfb.unknown, &odd));
        EXPECT_FALSE(QelRtcpPsfbUnknownSetFeedbackMessageType(&sub.psfb.unknown, 32));
        EXPECT_EQ((std::vector<std::string>{
                      "Length of unknown Payload Specific Feedback data is not a multiple of 4",
                      "Unknown Payload Specific Feedback type is not in the range 0 - 31"}),
                  feedback.Messages());
    }
    // 4 is the FIR, a known kind, and is refused here as FMT 1 was for the transport layer.
    EXPECT_FALSE(QelRtcpPsfbUnknownSetFeedbackMessageType(&sub.psfb.unknown, 4));
    // 0x89 is version 2 with FMT 9, the type given at construction, as both attempts to change it
    // were refused.
    EXPECT_EQ("89ce0003"
              "00000001"
              "00000002"
              "61626364",
              WriteOne(&sub));
    QelRtcpSubpacketDestruct(&sub);
    QelStringDestruct(&odd);
    QelStringDestruct(&data);
}

} // namespace
