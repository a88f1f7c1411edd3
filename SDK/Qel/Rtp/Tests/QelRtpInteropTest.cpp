// Outside truth for the RTP header and the RTCP codec: tshark dissects our
// datagrams (reports and feedback), Debian's python3-aiortc parses them and
// builds its own for us (reports and generic NACKs),
// and the RTP and RTCP that ffmpeg sends (captured once into a fixture)
// parse and are written back octet for octet.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "QelRtpTestSupport.h"
#include "SDK/Qel/Os/QelMemory.h"
#include "SDK/Qel/Rtp/QelNackTracker.h"
#include "SDK/Qel/Rtp/QelRtcpPacket.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"

namespace
{

// Runs the module's RTP and RTCP code against outside programs in both directions. The Make
// helpers build datagrams with the module's own writers; these go into a pcap file for tshark, or
// as hex lines to the Python peer script, and the text that comes back is compared exactly. In the
// other direction, datagrams from the peer or a fixture file go through the module's parsers and
// are described, expanded into lost sets or written back. Describe and the peer script share one
// text format, so a change to either side's wording breaks the comparison. A test that needs an
// external tool skips itself when that tool is absent.
const char kTshark[] = "/usr/bin/tshark";
const char kPython[] = "/usr/bin/python3";
const std::string kPeer = std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/aiortc_peer.py";

// The peer script's one-line descriptions, made from our parse.
std::string DescribeRtp(const QelRtpHeader* h, const QelDataBuffer* payload)
{
    // The result is compared as a string with the peer's line, so field order, separators and
    // number bases are part of the contract. The int casts make the payload type and marker print
    // as decimal numbers whatever narrow type holds them.
    std::ostringstream out;
    out << "rtp pt=" << int(h->payloadType) << " m=" << int(h->marker)
        << " seq=" << h->sequenceNumber << " ts=" << h->timestamp << " ssrc=" << h->sourceId
        << " csrc=";
    // The comma goes before each entry except the first, so an empty list leaves nothing after
    // "csrc=".
    for (unsigned i = 0; i < h->contributingSourceCount; ++i)
        out << (i ? "," : "") << h->contributingSources[i];
    const uint8_t* p = QelDataBufferGetDataConst(payload);
    out << " payload=" << ToHex(Bytes(p, p + QelDataBufferGetLength(payload)));
    return out.str();
}

std::string DescribeBlocks(const QelVector_QelRtcpReportBlock* blocks)
{
    // Blocks are joined by ";" and their fields by "/". The block Block(0x55667788, 5, -2) builds
    // reads "1432778632/5/-2/65538/3/4/5", where 65538 is 0x00010002. The loss count goes through
    // its getter, which yields a signed value.
    std::ostringstream out;
    for (const QelRtcpReportBlock* b = blocks->begin; b != blocks->end; ++b)
        out << (b != blocks->begin ? ";" : "") << b->source << "/" << int(b->lossFraction) << "/"
            << QelRtcpReportBlockGetPacketsLost(b) << "/" << b->extendedSequenceNumber << "/"
            << b->jitter << "/" << b->lastSrTime << "/" << b->delaySinceLastSr;
    return out.str();
}

// Describes one subpacket; empty for the types the peer skips.
std::string DescribeSubpacket(QelRtcpSubpacket* sub)
{
    std::ostringstream out;
    // The subpacket's type decides which member may be read; the callers fill one member at a time
    // in the same variable.
    switch (QelRtcpSubpacketGetType(sub))
    {
    case QEL_RTCP_SR:
        out << "sr ssrc=" << sub->sr.source << " ntp=" << sub->sr.ntpTimestamp
            << " rtp=" << sub->sr.rtpTimestamp << " packets=" << sub->sr.senderPacketCount
            << " octets=" << sub->sr.senderOctetCount
            << " blocks=" << DescribeBlocks(&sub->sr.reportBlocks);
        break;
    case QEL_RTCP_RR:
        out << "rr ssrc=" << sub->rr.source << " blocks=" << DescribeBlocks(&sub->rr.reportBlocks);
        break;
    case QEL_RTCP_SDES:
        out << "sdes ";
        for (const QelRtcpSdesChunk* c = sub->sdes.chunks.begin; c != sub->sdes.chunks.end; ++c)
        {
            out << (c != sub->sdes.chunks.begin ? ";" : "") << c->source << ":";
            // Item text is printed as hex, so a comma, semicolon or unprintable octet in it cannot
            // be mistaken for a separator.
            for (const QelRtcpSdesItem* i = c->items.begin; i != c->items.end; ++i)
                out << (i != c->items.begin ? "," : "") << i->type << "=" << ToHex(&i->text);
        }
        break;
    case QEL_RTCP_BYE:
        out << "bye ";
        // Only the source list is described. A difference in the BYE reason would not show up in a
        // comparison based on this text.
        for (const QelRtpSourceId* id = sub->bye.sources.begin; id != sub->bye.sources.end; ++id)
            out << (id != sub->bye.sources.begin ? "," : "") << *id;
        break;
    default:
        break;
    }
    return out.str();
}

std::string DescribeRtcp(QelRtcpPacket* packet)
{
    std::string out;
    for (size_t i = 0; i < QelRtcpPacketGetSubpacketCount(packet); ++i)
    {
        const std::string one = DescribeSubpacket(QelRtcpPacketGetSubpacket(packet, i));
        // A subpacket without a description adds neither text nor separator, so an RR followed by
        // an APP gives just the "rr" part, as the peer reports it.
        if (!one.empty())
            out += (out.empty() ? "" : " | ") + one;
    }
    return out;
}

// An RTP packet parsed by our code, for as long as the object lives.
struct ParsedRtp
{
    // The object owns all three members and releases them in its destructor, so the tests use it
    // as a local variable and read the members in place.
    QelDataBuffer packet, payload;
    QelRtpHeader header;
    bool ok;

    ParsedRtp(const Bytes& bytes, QelAllocator* a)
    {
        // The octets are copied into a buffer of our own type, because the parser takes that and
        // not a std::vector. The header and payload must be constructed before the parse fills
        // them.
        QelDataBufferConstruct(&packet, bytes.size(), a);
        QelDataBufferWriteBytes(&packet, bytes.data(), bytes.size());
        QelDataBufferConstruct(&payload, 0, a);
        QelRtpHeaderConstruct(&header, a);
        // A failed parse is only recorded here; the caller checks ok before relying on the header
        // or payload. The destructor runs the same way in both cases.
        ok = QelRtpHeaderFromBuf(&header, &packet, &payload);
    }
    ~ParsedRtp()
    {
        QelRtpHeaderDestruct(&header);
        QelDataBufferDestruct(&payload);
        QelDataBufferDestruct(&packet);
    }
};

// Lines "rtp HEX" / "rtcp HEX" (optionally after a first word) split up.
struct Datagram
{
    // "rtp" selects the RTP parser in Describe; it treats any other word as RTCP.
    std::string kind;
    Bytes bytes;
};

std::vector<Datagram> ReadDatagrams(const std::string& text, bool skipFirstWord)
{
    // With skipFirstWord, a line "x rtp 8060" gives kind "rtp" and the octets 0x80 0x60, and "x"
    // is dropped.
    std::vector<Datagram> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        // Each line gets its own stream, so a line with too few words cannot take words from the
        // next one. A blank line leaves kind empty and is passed over.
        std::istringstream words(line);
        std::string first, kind, hex;
        if (skipFirstWord)
            words >> first;
        words >> kind >> hex;
        if (!kind.empty())
            out.push_back({kind, HexBytes(hex.c_str())});
    }
    return out;
}

// Gives the tests an allocator, builders for known datagrams and the two describers whose outputs
// are compared. The helpers that return a value check with EXPECT, since gtest's ASSERT macros can
// only be used in functions returning void; after a failed check they carry on and return what
// they have.
class QelRtpInteropTest : public QelRtpModuleTest
{
  protected:
    void SetUp() override
    {
        QelRtpModuleTest::SetUp();
        a = QelMallocAllocatorGetDefault();
    }

    // An RTP packet with CSRCs, a one-word extension and a payload.
    Bytes MakeRtp(uint16_t seq, uint32_t ts, uint32_t ssrc)
    {
        QelRtpHeader h;
        QelRtpHeaderConstruct(&h, a);
        QelRtpHeaderSetPayloadType(&h, 96);
        QelRtpHeaderSetMarker(&h, true);
        QelRtpHeaderSetSequenceNumber(&h, seq);
        QelRtpHeaderSetTimestamp(&h, ts);
        QelRtpHeaderSetSourceId(&h, ssrc);
        QelRtpHeaderAddContributingSource(&h, 0x01020304);
        QelRtpHeaderAddContributingSource(&h, 0xa0b0c0d0);
        QelDataBuffer ext;
        QelDataBufferConstruct(&ext, 4, a);
        QelDataBufferWriteBytes(&ext, "\x10\xaa", 2); // one-byte element, id 1
        // 0xbede announces the one-byte element form. In 0x10 the high four bits are the id and
        // the low four the data length minus one, so 0xaa is the single data octet.
        EXPECT_TRUE(QelRtpHeaderSetExtension(&h, 0xbede, &ext));
        // The extension buffer is released before the header is encoded, so this relies on the
        // header not needing ext after SetExtension returns.
        QelDataBufferDestruct(&ext);
        // The length is asked for only after the CSRCs and the extension are set, since both
        // enlarge the header: 12 fixed octets, 8 for two CSRCs, 4 for the extension's own header
        // and 4 for its one word make 28. The ten payload octets then follow the header directly.
        Bytes out(QelRtpHeaderGetEncodedLength(&h));
        QelRtpHeaderToBuf(&h, out.data());
        QelRtpHeaderDestruct(&h);
        for (int i = 0; i < 10; ++i)
            out.push_back(uint8_t(i));
        return out;
    }

    static void AddItem(QelRtcpSdesChunk* chunk, int type, const char* text)
    {
        QelRtcpSdesItem item;
        // The item takes the chunk's own allocator. It is destructed right after the push, so the
        // vector has to hold a copy of its own.
        QelRtcpSdesItemConstructDefault(&item, chunk->items.allocator);
        QelRtcpSdesItemSetType(&item, type);
        QelRtcpSdesItemSetText(&item, text);
        QelVector_QelRtcpSdesItemPushBack(&chunk->items, &item);
        QelRtcpSdesItemDestruct(&item);
    }

    // The lost count is signed, because duplicates can make more packets arrive than were
    // expected; on the wire it is a 24-bit field, where -2 is 0xfffffe. The remaining fields get
    // different small values, so swapped fields would show up in a comparison.
    static QelRtcpReportBlock Block(uint32_t ssrc, uint8_t fraction, int32_t lost)
    {
        QelRtcpReportBlock b;
        QelRtcpReportBlockConstructDefault(&b);
        b.source = ssrc;
        b.lossFraction = fraction;
        QelRtcpReportBlockSetPacketsLost(&b, lost);
        b.extendedSequenceNumber = 0x00010002;
        b.jitter = 3;
        b.lastSrTime = 4;
        b.delaySinceLastSr = 5;
        return b;
    }

    // SR with two blocks, SDES (CNAME, NAME, PRIV), BYE with a reason.
    Bytes MakeSrSdesBye()
    {
        QelRtcpPacket packet;
        QelRtcpPacketConstructDefault(&packet, a);
        // One variable serves as SR, SDES and BYE in turn. Each round constructs a member, appends
        // it and destructs it before the next is constructed; leaving out the destruct would lose
        // what the previous member allocated.
        QelRtcpSubpacket sub;
        QelRtcpSrConstructDefault(&sub.sr, a);
        sub.sr.source = 0x11223344;
        sub.sr.ntpTimestamp = 0xe1e2e3e4f1f2f3f4ull;
        sub.sr.rtpTimestamp = 123456;
        sub.sr.senderPacketCount = 77;
        sub.sr.senderOctetCount = 7700;
        // One block has a negative loss count and the other a positive one, so both signs pass
        // through the writer. A fraction of 128 stands for half the packets, as the field counts
        // in 1/256.
        QelRtcpReportBlock b1 = Block(0x55667788, 5, -2);
        QelRtcpReportBlock b2 = Block(0x99aabbcc, 128, 1000);
        QelVector_QelRtcpReportBlockPushBack(&sub.sr.reportBlocks, &b1);
        QelVector_QelRtcpReportBlockPushBack(&sub.sr.reportBlocks, &b2);
        QelRtcpPacketAppendSubpacket(&packet, &sub);
        QelRtcpSubpacketDestruct(&sub);

        QelRtcpSdesConstructDefault(&sub.sdes, a);
        QelRtcpSdesChunk chunk;
        QelRtcpSdesChunkConstructDefault(&chunk, a);
        chunk.source = 0x11223344;
        AddItem(&chunk, QEL_RTCP_SDES_CNAME, "user@host");
        AddItem(&chunk, QEL_RTCP_SDES_NAME, "Zelto");
        // A PRIV item carries a prefix length, the prefix and then the value inside an ordinary
        // item's text: here 2, "zx" and "42". It is built separately and then written into a plain
        // item that already has the PRIV type.
        QelRtcpSdesItemPriv priv;
        QelRtcpSdesItemPrivConstructDefault(&priv, a);
        QelRtcpSdesItemPrivSetPrefixCStr(&priv, "zx");
        QelRtcpSdesItemPrivSetPrefixLen(&priv, 2);
        QelRtcpSdesItemPrivSetTextCStr(&priv, "42");
        QelRtcpSdesItem item;
        QelRtcpSdesItemConstructDefault(&item, a);
        QelRtcpSdesItemSetType(&item, QEL_RTCP_SDES_PRIV);
        QelRtcpSdesItemPrivWriteToItem(&priv, &item);
        QelVector_QelRtcpSdesItemPushBack(&chunk.items, &item);
        QelRtcpSdesItemDestruct(&item);
        QelRtcpSdesItemPrivDestruct(&priv);
        QelVector_QelRtcpSdesChunkPushBack(&sub.sdes.chunks, &chunk);
        QelRtcpSdesChunkDestruct(&chunk);
        QelRtcpPacketAppendSubpacket(&packet, &sub);
        QelRtcpSubpacketDestruct(&sub);

        QelVector_QelRtpSourceId sources;
        QelVector_QelRtpSourceIdConstructDefault(&sources, a);
        QelRtpSourceId ssrc = 0x11223344;
        QelVector_QelRtpSourceIdPushBack(&sources, &ssrc);
        QelString reason;
        QelStringConstructCStr(&reason, "leaving", a);
        // The source list and the reason are released only after the packet has taken the BYE, so
        // they are valid for the whole of the construction and the append.
        EXPECT_TRUE(QelRtcpByeConstructFull(&sub.bye, &sources, &reason, a));
        QelRtcpPacketAppendSubpacket(&packet, &sub);
        QelRtcpSubpacketDestruct(&sub);
        QelStringDestruct(&reason);
        QelVector_QelRtpSourceIdDestruct(&sources);
        Bytes out = Write(&packet);
        QelRtcpPacketDestruct(&packet);
        return out;
    }

    // RR with one block, then an APP.
    Bytes MakeRrApp()
    {
        QelRtcpPacket packet;
        QelRtcpPacketConstructDefault(&packet, a);
        QelRtcpSubpacket sub;
        QelRtcpRrConstructDefault(&sub.rr, a);
        sub.rr.source = 0x55667788;
        QelRtcpReportBlock b = Block(0x11223344, 64, -5);
        QelVector_QelRtcpReportBlockPushBack(&sub.rr.reportBlocks, &b);
        QelRtcpPacketAppendSubpacket(&packet, &sub);
        QelRtcpSubpacketDestruct(&sub);
        QelString name, data;
        QelStringConstructCStr(&name, "ZELT", a);
        // An APP name is exactly four characters. The data is five octets, not a multiple of four,
        // so the writer also has to bring this subpacket to a 32-bit boundary.
        QelStringConstructCStr(&data, "hello", a);
        EXPECT_TRUE(QelRtcpAppConstructFull(&sub.app, 0x55667788, &name, &data, a));
        QelRtcpPacketAppendSubpacket(&packet, &sub);
        QelRtcpSubpacketDestruct(&sub);
        QelStringDestruct(&name);
        QelStringDestruct(&data);
        Bytes out = Write(&packet);
        QelRtcpPacketDestruct(&packet);
        return out;
    }

    Bytes Write(const QelRtcpPacket* packet)
    {
        // Serialises into a temporary string of our own type and copies the octets out, so the
        // caller gets a plain byte vector and has nothing to release.
        QelString s;
        QelStringConstructDefault(&s, a);
        EXPECT_TRUE(QelRtcpPacketGetNetworkPacket(packet, &s));
        Bytes out = StringBytes(&s);
        QelStringDestruct(&s);
        return out;
    }

    // Our description of a datagram (parsed by our code).
    std::string Describe(const Datagram& d)
    {
        if (d.kind == "rtp")
        {
            ParsedRtp rtp(d.bytes, a);
            EXPECT_TRUE(rtp.ok);
            return DescribeRtp(&rtp.header, &rtp.payload);
        }
        QelString bytes;
        // The length is passed explicitly, since RTCP contains zero octets that would end a C
        // string early.
        QelStringConstructCStrLen(&bytes, reinterpret_cast<const char*>(d.bytes.data()),
                                  d.bytes.size(), a);
        QelRtcpPacket packet;
        QelRtcpPacketConstructDefault(&packet, a);
        EXPECT_TRUE(QelRtcpPacketParseNetworkPacket(&packet, &bytes));
        const std::string out = DescribeRtcp(&packet);
        QelRtcpPacketDestruct(&packet);
        QelStringDestruct(&bytes);
        return out;
    }

    // The peer's descriptions of the datagrams.
    std::string PeerDescribe(const std::vector<Datagram>& datagrams)
    {
        // Writes one "kind hex" line for each datagram, in order, and feeds the file to the script
        // on standard input. The returned text therefore lines up with a concatenation of Describe
        // results.
        const std::string input = TempPath("peer_input.txt");
        {
            // The inner scope closes the stream, which flushes the file, before the command below
            // opens it.
            std::ofstream out(input);
            for (const Datagram& d : datagrams)
                out << d.kind << " " << ToHex(d.bytes) << "\n";
        }
        const std::string described =
            RunCommand(std::string(kPython) + " " + kPeer + " parse < " + input);
        remove(input.c_str());
        return described;
    }

    // Null until SetUp runs. It is the default malloc allocator, borrowed and not released by the
    // fixture.
    QelAllocator* a = nullptr;
};

bool PeerAvailable()
{
    // Finding the interpreter is not enough. The printed 1 shows that the import itself worked,
    // because a failing import ends the command before the print.
    return ToolAvailable(kPython) &&
           RunCommand(std::string(kPython) + " -c 'import aiortc; print(1)'") == "1\n";
}

TEST_F(QelRtpInteropTest, TsharkDissectsOurPackets)
{
    if (!ToolAvailable(kTshark))
        GTEST_SKIP() << "tshark is not installed";
    const std::string rtpPcap = TempPath("rtp.pcap");
    WritePcap(rtpPcap, {MakeRtp(4660, 123456789, 0xdeadbeef), MakeRtp(4661, 123459789, 0xdeadbeef)},
              5000, 5004);
    const std::string rtcpPcap = TempPath("rtcp.pcap");
    WritePcap(rtcpPcap, {MakeSrSdesBye(), MakeRrApp()}, 5001, 5005);

    const std::string base = std::string(kTshark) + " -n -r ";
    // The -d option names the protocol for the port, since tshark does not take arbitrary UDP
    // ports for RTP. Fields are separated by ";" and repeated values of one field by ",", which is
    // why the two CSRCs appear as one column in the expected text.
    const std::string rtp =
        RunCommand(base + rtpPcap +
                   " -d udp.port==5004,rtp -T fields -E separator=\";\" -E aggregator=, -e rtp.seq "
                   "-e rtp.timestamp -e rtp.ssrc -e rtp.csrc.item -e rtp.ext.profile -e rtp.p_type "
                   "-e rtp.marker");
    EXPECT_EQ("4660;123456789;0xdeadbeef;0x01020304,0xa0b0c0d0;0xbede;96;1\n"
              "4661;123459789;0xdeadbeef;0x01020304,0xa0b0c0d0;0xbede;96;1\n",
              rtp);
    // The first expected row is the SR, SDES and BYE datagram. Its SDES types 1, 2, 8 and 0 are
    // CNAME, NAME, PRIV and the end marker. In the second row, the three empty columns are the
    // SDES fields that RR and APP lack, and its second identifier is the APP's source.
    const std::string rtcp = RunCommand(
        base + rtcpPcap +
        " -d udp.port==5005,rtcp -T fields -E separator=\";\" -E aggregator=, -e rtcp.pt "
        "-e rtcp.senderssrc -e rtcp.ssrc.identifier -e rtcp.ssrc.fraction -e rtcp.ssrc.cum_nr "
        "-e rtcp.sdes.type -e rtcp.sdes.text -e rtcp.sdes.prefix.string -e rtcp.app.name");
    // The identifiers list the report blocks', the SDES chunk's and the BYE
    // source; tshark shows the BYE reason as one more text.
    EXPECT_EQ("200,202,203;0x11223344;0x55667788,0x99aabbcc,0x11223344,0x11223344;5,128;-2,1000;"
              "1,2,8,0;user@host,Zelto,42,leaving;zx;\n"
              "201,204;0x55667788;0x11223344,0x55667788;64;-5;;;;ZELT\n",
              rtcp);

    // No malformed packet and no expert warning or error anywhere.
    for (const std::string& pcap : {rtpPcap, rtcpPcap})
    {
        // The filter selects only frames with a problem, so empty output is the passing result.
        // Both port rules are given, which lets the same command serve either capture.
        const std::string expert = RunCommand(
            base + pcap +
            " -d udp.port==5004,rtp -d udp.port==5005,rtcp -T fields -e _ws.expert.message "
            "-Y '_ws.malformed || _ws.expert.severity >= 0x600000'");
        EXPECT_EQ("", expert) << pcap;
    }
    // After a failure the captures stay on disk, so they can be opened and looked at.
    if (!HasFailure())
        remove(rtpPcap.c_str());
    if (!HasFailure())
        remove(rtcpPcap.c_str());
}

// aiortc reads our RTP, SR, RR, SDES and BYE as we wrote them (it skips APP).
TEST_F(QelRtpInteropTest, AiortcParsesOurPackets)
{
    if (!PeerAvailable())
        GTEST_SKIP() << "python3-aiortc is not installed";
    // 65535 is the highest sequence number and 4000000000 lies above the signed 32-bit range, so a
    // signed or too narrow conversion on either side would change the text.
    const std::vector<Datagram> ours = {{"rtp", MakeRtp(65535, 4000000000u, 0xdeadbeef)},
                                        {"rtcp", MakeSrSdesBye()},
                                        {"rtcp", MakeRrApp()}};
    std::string expected;
    for (const Datagram& d : ours)
        expected += Describe(d) + "\n";
    // Checks our own text against a known value before comparing it with the peer's. 287454020 is
    // 0x11223344, type 1 is the CNAME, and the hex spells "user@" plus the first digit of "h".
    EXPECT_NE(std::string::npos, expected.find("sdes 287454020:1=75736572406"));
    EXPECT_EQ(expected, PeerDescribe(ours));
}

// What aiortc builds, we read to the values aiortc itself reads.
TEST_F(QelRtpInteropTest, WeParseAiortcPackets)
{
    if (!PeerAvailable())
        GTEST_SKIP() << "python3-aiortc is not installed";
    const std::vector<Datagram> theirs =
        ReadDatagrams(RunCommand(std::string(kPython) + " " + kPeer + " make"), false);
    // Without this count, a peer command that printed nothing would leave two empty strings to
    // compare, and they would be equal.
    ASSERT_EQ(3u, theirs.size());
    std::string ours;
    for (const Datagram& d : theirs)
        ours += Describe(d) + "\n";
    EXPECT_EQ(PeerDescribe(theirs), ours);
}

// Feedback as this system writes it, each after an empty receiver report:
// NACK, PLI, SLI, RPSI, FIR, TSTR, TSTA (RFC 5104's TSTN) and the AFB
// messages. The own RTPFB numbers 2, 3 and 30 collide with RFC 5104's
// meanings and are not dissected here.
std::vector<Bytes> MakeFeedback(QelAllocator* a)
{
    // The order of the elements is the order of the frames in the capture, and so of the rows that
    // TsharkDissectsOurFeedback expects. A new message belongs at the same position in both.
    std::vector<QelRtcpSubpacket> subs(9);
    QelRtcpRtpfbNackConstructFull(&subs[0].rtpfb.nack, 0x11223344, 0x55667788, 1000, 0x0005);
    QelRtcpPsfbPliConstructFull(&subs[1].psfb.pli, 0x11223344, 0x55667788);
    QelRtcpPsfbSliConstructDefault(&subs[2].psfb.sli, a);
    QelRtcpPsfbSliItem item;
    QelRtcpPsfbSliItemConstructFull(&item, 1, 3, 5);
    QelVector_QelRtcpPsfbSliItemPushBack(&subs[2].psfb.sli.items, &item);
    QelRtcpPsfbRpsiConstructDefault(&subs[3].psfb.rpsi, a);
    // The expected FCI is 1d60aabbcc000000. Two leading octets and three data octets make five,
    // padded with three to reach eight; those 24 bits plus the 5 unused ones give 29, or 0x1d. The
    // second octet, 0x60, is payload type 96.
    QelStringAssignCStrLen(&subs[3].psfb.rpsi.rpsi, "\xaa\xbb\xcc", 3);
    QelRtcpPsfbRpsiSetUnusedBits(&subs[3].psfb.rpsi, 5);
    QelRtcpPsfbRpsiSetPt(&subs[3].psfb.rpsi, 96);
    QelRtcpPsfbFirConstructDefault(&subs[4].psfb.fir, a);
    QelRtcpPsfbFirEntry fir;
    // ConstructFull returns the entry it filled, so it can be pushed in the same expression. The
    // one variable is filled again for the second entry, which relies on the push having copied
    // the first.
    QelVector_QelRtcpPsfbFirEntryPushBack(&subs[4].psfb.fir.fci,
                                          QelRtcpPsfbFirEntryConstructFull(&fir, 0xaabbccdd, 7));
    QelVector_QelRtcpPsfbFirEntryPushBack(&subs[4].psfb.fir.fci,
                                          QelRtcpPsfbFirEntryConstructFull(&fir, 0x99887766, 8));
    QelRtcpPsfbTstrConstructDefault(&subs[5].psfb.tstr, a);
    QelRtcpPsfbTstrEntry tstr;
    // 31 is the largest value the five-bit index holds. It ends the expected FCI aabbccdd0900001f,
    // after the SSRC, the sequence number 9 and the reserved bits.
    QelVector_QelRtcpPsfbTstrEntryPushBack(
        &subs[5].psfb.tstr.fci, QelRtcpPsfbTstrEntryConstructFull(&tstr, 0xaabbccdd, 9, 31));
    QelRtcpPsfbTstaConstructDefault(&subs[6].psfb.tsta, a);
    QelRtcpPsfbTstaEntry tsta;
    QelVector_QelRtcpPsfbTstaEntryPushBack(
        &subs[6].psfb.tsta.fci, QelRtcpPsfbTstaEntryConstructFull(&tsta, 0xaabbccdd, 9, 3));
    QelRtcpPsfbAfbAbafbConstructFull(&subs[7].psfb.afb.abafb, 0x11223344, 1, 2, 3, 4, 5, 6, 7);
    QelRtcpPsfbAfbAlbrConstructFull(&subs[8].psfb.afb.albr, 0x11223344, 64000);
    std::vector<Bytes> out;
    for (QelRtcpSubpacket& sub : subs)
    {
        // Each message gets a compound packet of its own, so each has its own frame and row. A
        // compound RTCP packet has to begin with a report, hence the RR with no blocks in front.
        QelRtcpPacket packet;
        QelRtcpPacketConstructDefault(&packet, a);
        QelRtcpSubpacket rr;
        QelRtcpRrConstructDefault(&rr.rr, a);
        rr.rr.source = 0x11223344;
        QelRtcpPacketAppendSubpacket(&packet, &rr);
        QelRtcpPacketAppendSubpacket(&packet, &sub);
        QelString bytes;
        QelStringConstructDefault(&bytes, a);
        EXPECT_TRUE(QelRtcpPacketGetNetworkPacket(&packet, &bytes));
        out.push_back(StringBytes(&bytes));
        QelStringDestruct(&bytes);
        QelRtcpSubpacketDestruct(&rr);
        QelRtcpPacketDestruct(&packet);
        // The std::vector does not call the module's destruct function for its elements, so each
        // one is released here once its datagram has been written.
        QelRtcpSubpacketDestruct(&sub);
    }
    return out;
}

TEST_F(QelRtpInteropTest, TsharkDissectsOurFeedback)
{
    if (!ToolAvailable(kTshark))
        GTEST_SKIP() << "tshark is not installed";
    const std::string pcap = TempPath("feedback.pcap");
    WritePcap(pcap, MakeFeedback(a), 5001, 5005);
    const std::string base = std::string(kTshark) + " -n -r " + pcap + " -d udp.port==5005,rtcp ";
    // The transport feedback format and the payload-specific format are separate columns, so the
    // NACK row fills the second column and the other rows the third. RPSI, TSTR and TSTA are
    // checked through the raw FCI in the last column.
    const std::string fields = RunCommand(
        base + "-T fields -E separator=\";\" -E aggregator=, -e rtcp.pt -e rtcp.rtpfb.fmt "
               "-e rtcp.psfb.fmt -e rtcp.rtpfb.nack_pid -e rtcp.rtpfb.nack_blp "
               "-e rtcp.psfb.fir.sli.first -e rtcp.psfb.fir.sli.number "
               "-e rtcp.psfb.fir.sli.picture_id -e rtcp.psfb.fir.fci.ssrc "
               "-e rtcp.psfb.fir.fci.csn -e rtcp.fci");
    // The BLP 0x0005 of PID 1000 lists 1001 and 1003 as lost too.
    EXPECT_EQ("201,205;1;;1000,1001,1003;0x0005;;;;;;\n"
              "201,206;;1;;;;;;;;\n"
              "201,206;;2;;;1;3;5;;;\n"
              "201,206;;3;;;;;;;;1d60aabbcc000000\n"
              "201,206;;4;;;;;;0xaabbccdd,0x99887766;7,8;\n"
              "201,206;;5;;;;;;;;aabbccdd0900001f\n"
              "201,206;;6;;;;;;;;aabbccdd09000003\n"
              "201,206;;15;;;;;;;;\n"
              "201,206;;15;;;;;;;;\n",
              fields);
    // Nothing is malformed; the only notes are that tshark does not know
    // this system's AFB messages.
    EXPECT_EQ("", RunCommand(base + "-T fields -e frame.number -Y _ws.malformed"));
    EXPECT_EQ("Unknown Application Layer Feedback Type\n"
              "Unknown Application Layer Feedback Type\n",
              RunCommand(base + "-T fields -e _ws.expert.message "
                                "-Y '_ws.expert.severity >= 0x600000'"));
    if (!HasFailure())
        remove(pcap.c_str());
}

// aiortc's generic NACK (several FCIs in one packet) reads as the lost set
// it was made from; and for random lost sets our tracker's items are the
// PID/BLP pairs aiortc writes.
TEST_F(QelRtpInteropTest, AiortcNacksMatchTheTracker)
{
    if (!PeerAvailable())
        GTEST_SKIP() << "python3-aiortc is not installed";
    // The fixed seed gives the same forty sets on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::vector<int>> sets;
    for (int i = 0; i < 40; ++i)
    {
        std::set<int> lost;
        // The largest possible number is 100 + 29999 + 899 = 30998, well below 65536. No set wraps
        // around, so the ascending order of std::set is also the sequence order.
        const int first = 100 + int(random() % 30000);
        const int count = 1 + int(random() % 60);
        const int spread = 1 + int(random() % 900);
        // Only spread different values exist, so the target is capped: with count 60 and spread 10
        // the loop would otherwise never reach its size and would not end.
        while (int(lost.size()) < std::min(count, spread))
            lost.insert(first + int(random() % spread));
        sets.emplace_back(lost.begin(), lost.end());
    }
    const std::string input = TempPath("nack_input.txt");
    {
        std::ofstream out(input);
        for (const auto& set : sets)
        {
            for (size_t i = 0; i < set.size(); ++i)
                out << (i ? "," : "") << set[i];
            out << "\n";
        }
    }
    const std::vector<Datagram> theirs =
        ReadDatagrams(RunCommand(std::string(kPython) + " " + kPeer + " nack < " + input), false);
    remove(input.c_str());
    // The sets and the replies are paired by index from here on, so the peer has to give exactly
    // one datagram for each input line.
    ASSERT_EQ(sets.size(), theirs.size());
    for (size_t i = 0; i < sets.size(); ++i)
    {
        SCOPED_TRACE(ToHex(theirs[i].bytes));
        // Their items, one NACK subpacket per FCI after our parse.
        QelString bytes;
        QelStringConstructCStrLen(&bytes, reinterpret_cast<const char*>(theirs[i].bytes.data()),
                                  theirs[i].bytes.size(), a);
        QelRtcpPacket packet;
        QelRtcpPacketConstructDefault(&packet, a);
        ASSERT_TRUE(QelRtcpPacketParseNetworkPacket(&packet, &bytes));
        std::vector<std::pair<int, int>> items;
        std::vector<int> lost;
        for (size_t k = 0; k < QelRtcpPacketGetSubpacketCount(&packet); ++k)
        {
            QelRtcpRtpfb* fb = QelRtcpSubpacketGetRtpfb(QelRtcpPacketGetSubpacket(&packet, k));
            EXPECT_EQ(0x55667788u, QelRtcpRtpfbGetMediaSource(fb));
            const QelRtcpRtpfbNack* nack = QelRtcpRtpfbGetNack(fb);
            items.emplace_back(nack->sequenceNumber, nack->lostPacketBitmap);
            lost.push_back(nack->sequenceNumber);
            // Bit n stands for the packet n + 1 after the PID: PID 200 with bitmap 0x8001 gives
            // 200, 201 and 216. Going from the low bit upwards keeps the list ascending, as the
            // comparison with the sorted set requires.
            for (int bit = 0; bit < 16; ++bit)
                if (nack->lostPacketBitmap >> bit & 1)
                    lost.push_back(nack->sequenceNumber + bit + 1);
        }
        EXPECT_EQ(sets[i], lost);
        QelRtcpPacketDestruct(&packet);
        QelStringDestruct(&bytes);

        // Ours, from the same requests.
        QelNackTracker tracker;
        // The size given here is above the widest set, whose members span at most 900 sequence
        // numbers. A new tracker for each set keeps earlier requests out of the result.
        ASSERT_TRUE(QelNackTrackerConstruct(&tracker, 1024, a));
        for (int seq : sets[i])
            ASSERT_TRUE(QelNackTrackerSendNack(&tracker, uint16_t(seq)));
        QelVector_QelRtcpSubpacket out;
        QelVector_QelRtcpSubpacketConstructDefault(&out, a);
        ASSERT_TRUE(QelNackTrackerAppendNackPackets(&tracker, 0x11223344, 0x55667788, &out));
        std::vector<std::pair<int, int>> ours;
        for (QelRtcpSubpacket* s = out.begin; s != out.end; ++s)
            ours.emplace_back(s->rtpfb.nack.sequenceNumber, s->rtpfb.nack.lostPacketBitmap);
        // Comparing the pairs is stricter than comparing lost sets, because one set can be written
        // in several ways: 1000 and 1001 fit in one item with bitmap 0x0001 or in two items with
        // empty bitmaps. The order of the items counts too.
        EXPECT_EQ(items, ours);
        QelVector_QelRtcpSubpacketDestruct(&out);
        QelNackTrackerDestruct(&tracker);
    }
}

// RTP and RTCP sender reports as ffmpeg sends them (PCMU and H.264): they
// parse and are written back octet for octet.
TEST_F(QelRtpInteropTest, FfmpegPacketsWriteBackIdentically)
{
    std::ifstream file(std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/ffmpeg_rtp.txt");
    std::stringstream text;
    text << file.rdbuf();
    const std::vector<Datagram> datagrams = ReadDatagrams(text.str(), true);
    // A fixture that cannot be opened gives empty text and no datagrams, and this check turns that
    // into a failure instead of a loop that tests nothing.
    ASSERT_GE(datagrams.size(), 10u);
    int rtcp = 0;
    for (const Datagram& d : datagrams)
    {
        SCOPED_TRACE(ToHex(d.bytes).substr(0, 32));
        if (d.kind == "rtp")
        {
            ParsedRtp rtp(d.bytes, a);
            ASSERT_TRUE(rtp.ok);
            // The header is encoded into a buffer of exactly its own length and the parsed payload
            // is appended. A field lost in parsing, or a wrong boundary between header and
            // payload, would therefore show as a difference from the original octets.
            Bytes again(QelRtpHeaderGetEncodedLength(&rtp.header));
            QelRtpHeaderToBuf(&rtp.header, again.data());
            const uint8_t* p = QelDataBufferGetDataConst(&rtp.payload);
            again.insert(again.end(), p, p + QelDataBufferGetLength(&rtp.payload));
            EXPECT_EQ(ToHex(d.bytes), ToHex(again));
            continue;
        }
        ++rtcp;
        QelString bytes, again;
        QelStringConstructCStrLen(&bytes, reinterpret_cast<const char*>(d.bytes.data()),
                                  d.bytes.size(), a);
        QelStringConstructDefault(&again, a);
        QelRtcpPacket packet;
        QelRtcpPacketConstructDefault(&packet, a);
        ASSERT_TRUE(QelRtcpPacketParseNetworkPacket(&packet, &bytes));
        EXPECT_EQ(QEL_RTCP_SR, QelRtcpSubpacketGetType(QelRtcpPacketGetSubpacket(&packet, 0)));
        ASSERT_TRUE(QelRtcpPacketGetNetworkPacket(&packet, &again));
        EXPECT_EQ(ToHex(d.bytes), ToHex(&again));
        QelRtcpPacketDestruct(&packet);
        QelStringDestruct(&again);
        QelStringDestruct(&bytes);
    }
    // The fixture holds exactly two RTCP datagrams. The count proves that the RTCP branch ran, and
    // it must be changed along with the fixture.
    EXPECT_EQ(2, rtcp);
}

} // namespace
