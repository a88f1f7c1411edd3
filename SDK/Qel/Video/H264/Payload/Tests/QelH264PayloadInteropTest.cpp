// Outside truth for the payload formats. Fixtures/MakePayloadFixtures.sh
// made an x264 stream and had ffmpeg's RTP muxer and GStreamer's rtph264pay
// packetise it; our parsers take those packets back to the stream's NAL
// units. Our own STAP-A and FU-A payloads of the same units go through
// GStreamer's rtph264depay and decode with ffmpeg to the same frames, and
// tshark dissects our SVC payloads (PACSI, prefix unit, slice extension, FU-A)
// as we wrote them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "H264PeerToolsTestSupport.h"
#include "PayloadTestFixture.h"
#include "QelH264Rtp.h"
#include "QelH264SvcRtp.h"

using namespace payloadtest;

namespace
{
// Checks the RTP payload code against independent tools in both directions. Recorded peer packets
// are stripped to their payloads, reassembled by our parsers and compared with the NAL units split
// from the source stream. The other way, Units, AccessUnits and Packetise turn that stream into
// our own packets, which must first survive Reassemble and are then handed to GStreamer and
// ffmpeg; hand-built SVC packets go to tshark through a pcap file. The external programs run
// through the shell on files in a scratch folder made for each test, and tests that need them skip
// when they are not installed.
const char kGstLaunch[] = "/usr/bin/gst-launch-1.0";
const char kFfmpeg[] = "/usr/bin/ffmpeg";
const char kTshark[] = "/usr/bin/tshark";
constexpr size_t kMtu = 1200; // RTP payload bytes

// Adds a scratch folder to the module setup. The base SetUp runs first and the base TearDown last,
// so the module is up for as long as the folder is in use.
class QelH264PayloadInteropTest : public PayloadModuleTest
{
  protected:
    void SetUp() override
    {
        PayloadModuleTest::SetUp();
        char pattern[] = "/tmp/qel_h264_payload_XXXXXX";
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR is treated like an unset one; otherwise the folder would land in the
        // file system root.
        std::string dir =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/qel_h264_payload_XXXXXX";
        // mkdtemp overwrites the XXXXXX in place, so it needs a writable, zero-terminated copy
        // instead of the string itself.
        std::vector<char> name(dir.begin(), dir.end());
        name.push_back(0);
        dir_ = mkdtemp(name.data()) != nullptr ? name.data() : pattern;
    }
    void TearDown() override
    {
        // After a failure the folder stays, so the packets and tool output can be looked at.
        if (!HasFailure())
            RunCommand("rm -rf '" + dir_ + "'");
        PayloadModuleTest::TearDown();
    }

    // The command goes through the shell, which is why callers put paths in single quotes. Only
    // standard output is returned; error output is dropped and the exit status is not reported, so
    // callers judge a run by its text.
    static std::string RunCommand(const std::string& command)
    {
        std::string output;
        FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
        if (pipe == nullptr)
            return output;
        char buffer[4096];
        size_t n;
        // Appends by byte count, so output containing zero bytes is kept whole.
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        pclose(pipe);
        return output;
    }

    // The scratch folder of the running test, without a trailing slash.
    std::string dir_;
};

std::string Fixture(const std::string& name)
{
    return std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/" + name;
}

bool ToolAvailable(const char* path)
{
    return access(path, X_OK) == 0;
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The NAL units of an Annex B stream, start codes and zero bytes dropped.
std::vector<Bytes> Units(const Bytes& stream)
{
    std::vector<size_t> starts;
    // Looks for the three-byte start code only. In a four-byte one the match begins at its second
    // zero, and the first zero is left at the end of the unit before.
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<Bytes> units;
    for (size_t i = 0; i < starts.size(); ++i)
    {
        // A unit ends where the next start code begins, and zeros before that point are trimmed,
        // which also removes the extra zero of a four-byte start code. This loses no data because
        // a NAL unit may not end in a zero byte. For 00 00 00 01 67 42 00 00 00 01 68 the units
        // are 67 42 and 68.
        size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : stream.size();
        while (end > starts[i] && stream[end - 1] == 0)
            --end;
        units.emplace_back(stream.begin() + starts[i], stream.begin() + end);
    }
    return units;
}

// Access units: a new one at an SEI, a parameter set or a delimiter after a
// slice, or at a second slice.
std::vector<std::vector<Bytes>> AccessUnits(const std::vector<Bytes>& units)
{
    // Starts with one empty access unit so that back() is valid for the first NAL unit; an empty
    // input therefore still returns one empty access unit.
    std::vector<std::vector<Bytes>> aus(1);
    bool slice = false;
    for (const Bytes& u : units)
    {
        const uint8_t type = u[0] & 0x1F;
        const bool isSlice = type == 1 || type == 5;
        // Splits only once the current access unit has a slice, so parameter sets and SEIs ahead
        // of a slice stay with it. Types 7, 8, 6, 5, 1 give {7, 8, 6, 5} and {1}. This relies on
        // the stream having one slice per picture, since a second slice of the same picture would
        // be split off.
        if (slice && (isSlice || type == 6 || type == 7 || type == 8 || type == 9))
        {
            aus.emplace_back();
            slice = false;
        }
        aus.back().push_back(u);
        slice = slice || isSlice;
    }
    return aus;
}

// The payload of an RTP packet: after the CSRCs and any extension, before
// any padding.
Bytes RtpPayload(const Bytes& p)
{
    // The low four bits of the first byte count the CSRCs, at four bytes each. The extension's own
    // length field counts 32-bit words after its four-byte header, so with no CSRC and a length of
    // 1 the payload begins at 12 + 4 + 4 = 20. Nothing is bounds-checked: the packet must be
    // complete.
    size_t begin = 12 + 4 * (p[0] & 0x0F);
    if (p[0] & 0x10)
        begin += 4 + 4 * static_cast<size_t>(p[begin + 2] << 8 | p[begin + 3]);
    // With the padding bit set, the last byte of the packet gives the number of padding bytes,
    // itself included.
    const size_t end = p.size() - ((p[0] & 0x20) ? p.back() : 0);
    return Bytes(p.begin() + static_cast<long>(begin), p.begin() + static_cast<long>(end));
}

// Single NAL units, STAP-As and FU-A fragments back to NAL units, through
// our parsers only.
std::vector<Bytes> Reassemble(const std::vector<Bytes>& payloads)
{
    std::vector<Bytes> units;
    // Carries a partly received unit from one payload to the next, so fragments must come in
    // sending order with none missing.
    Bytes fragmented;
    for (const Bytes& bytes : payloads)
    {
        Buf payload(bytes);
        const uint32_t cls = QelH264RtpPacketClassify(&payload.b);
        if (cls == QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL ||
            cls == QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL)
            units.push_back(bytes);
        else if (cls == QEL_H264_RTP_PACKET_TYPE_STAP_A)
        {
            NalVector split;
            EXPECT_TRUE(QelH264RtpPacketParseStapA(&payload.b, &split.v));
            for (const Bytes& u : split.units())
                units.push_back(u);
        }
        else if (cls == QEL_H264_RTP_PACKET_TYPE_FU_A)
        {
            Buf fragment;
            bool start = false;
            bool end = false;
            uint8_t header = 0;
            EXPECT_TRUE(QelH264RtpPacketParseFuA(&payload.b, &fragment.b, &start, &end, &header));
            // The parsed fragment does not contain the unit's header byte; the parser returns it
            // separately. Putting it in front at the start fragment, which also discards any
            // earlier remains, restores the original unit.
            if (start)
                fragmented = {header};
            const Bytes f = fragment.bytes();
            fragmented.insert(fragmented.end(), f.begin(), f.end());
            if (end)
                units.push_back(fragmented);
        }
        else
            ADD_FAILURE() << "packet class " << cls;
    }
    return units;
}

// Our payloads of one access unit: units that fit are aggregated into
// STAP-As (a lone one travels as a single NAL unit packet), larger ones
// are cut into FU-As.
std::vector<Bytes> Packetise(const std::vector<Bytes>& au)
{
    std::vector<Bytes> payloads;
    std::vector<Bytes> pending;
    // The size the pending units would have as a STAP-A: 1 for its header byte, plus 2 for the
    // length field of each unit on top of the unit itself.
    size_t pendingBytes = 1;
    auto flush = [&]()
    {
        // A lone unit is sent as it is, since wrapping it in a STAP-A would only add three bytes.
        if (pending.size() == 1)
            payloads.push_back(pending[0]);
        else if (pending.size() > 1)
        {
            NalVector v(pending);
            Buf out;
            EXPECT_TRUE(QelH264RtpPacketBuildStapA(&v.v, &out.b, Allocator()));
            payloads.push_back(out.bytes());
        }
        pending.clear();
        pendingBytes = 1;
    };
    for (const Bytes& unit : au)
    {
        // The 3 is the STAP-A header byte and one length field, so units of up to 1197 bytes are
        // aggregated and larger ones fragmented.
        if (unit.size() + 3 > kMtu)
        {
            // Sends the smaller units collected so far first; otherwise the fragments would
            // overtake them and the unit order would change.
            flush();
            Buf nal(unit);
            for (uint64_t start = 0; start < unit.size();)
            {
                // A FU-A payload spends 2 of its kMtu bytes on headers, leaving 1198 for data.
                // Byte 0 of the unit is its header and is not carried as data, hence the max with
                // 1 for the first fragment. A 3000-byte unit is cut at 0, 1199, 2397 and 3000.
                const uint64_t end =
                    std::min<uint64_t>(unit.size(), std::max<uint64_t>(start, 1) + kMtu - 2);
                Buf out;
                EXPECT_TRUE(QelH264RtpPacketBuildFuA(&nal.b, start, end, &out.b, Allocator()));
                payloads.push_back(out.bytes());
                start = end;
            }
            continue;
        }
        // With one 700-byte unit pending the total is 703; a 500-byte unit would bring it to 1205,
        // over kMtu, so the pending one goes out first.
        if (pendingBytes + unit.size() + 2 > kMtu)
            flush();
        pending.push_back(unit);
        pendingBytes += unit.size() + 2;
    }
    // Whatever is still pending at the end of the access unit goes out here, so a STAP-A never
    // mixes two access units.
    flush();
    return payloads;
}

using h264peer::NonComment;

using h264peer::WritePcap;
} // namespace

TEST_F(QelH264PayloadInteropTest, PeerPacketsReassembleToTheStreamsUnits)
{
    const std::vector<Bytes> original = Units(ReadFile(Fixture("X264_stream.h264")));
    ASSERT_GE(original.size(), 8u);
    size_t largeIntra = 0;
    // Counts IDR slices too large for one packet. At least two are required so that the stream
    // really exercises fragmentation.
    for (const Bytes& u : original)
        largeIntra += (u[0] & 0x1F) == 5 && u.size() > kMtu;
    EXPECT_GE(largeIntra, 2u);

    for (const char* peer : {"Ffmpeg_rtp.pkts", "Gst_rtp.pkts"})
    {
        SCOPED_TRACE(peer);
        std::vector<Bytes> payloads;
        uint32_t stapA = 0;
        uint32_t fuA = 0;
        for (const Bytes& packet : ReadPackets(Fixture(peer)))
        {
            payloads.push_back(RtpPayload(packet));
            Buf payload(payloads.back());
            const uint32_t cls = QelH264RtpPacketClassify(&payload.b);
            stapA += cls == QEL_H264_RTP_PACKET_TYPE_STAP_A;
            fuA += cls == QEL_H264_RTP_PACKET_TYPE_FU_A;
            // Parameter sets and every fragment of an IDR slice count as
            // intra data; plain slices do not. No SVC layer information.
            Buf fragment;
            bool s = false;
            bool e = false;
            // For a single NAL unit this byte is already the unit's header. For a FU-A it is only
            // the fragment indicator, so the parser replaces it with the header of the unit being
            // fragmented, which gives type 5 for every piece of an IDR slice.
            uint8_t header = payloads.back()[0];
            if (cls == QEL_H264_RTP_PACKET_TYPE_FU_A)
                QelH264RtpPacketParseFuA(&payload.b, &fragment.b, &s, &e, &header);
            // Any STAP-A is expected to count as intra, which fits captures whose aggregates hold
            // parameter sets. For the other packets the unit type decides.
            const bool intra = cls == QEL_H264_RTP_PACKET_TYPE_STAP_A || (header & 0x1F) == 5;
            EXPECT_EQ(intra, QelH264RtpPacketContainsIntraOrParameterSet(&payload.b));
            EXPECT_FALSE(QelH264SvcRtpPacketGetLayerInfo(&payload.b, nullptr, nullptr, nullptr));
        }
        // Make sure the capture contained both packet kinds, so that the final comparison covers
        // splitting as well as joining.
        EXPECT_GE(stapA, 1u);
        EXPECT_GE(fuA, 6u);
        EXPECT_EQ(original, Reassemble(payloads));
    }
}

TEST_F(QelH264PayloadInteropTest, OurPayloadsDepacketiseInGstreamerToTheSameFrames)
{
    const std::vector<Bytes> original = Units(ReadFile(Fixture("X264_stream.h264")));
    std::vector<Bytes> packets;
    std::vector<Bytes> payloads;
    uint16_t seq = 65530; // wraps on the way
    // The second step of 3000 takes the timestamp past 0x80000000, so values with the top bit set
    // are covered too.
    uint32_t timestamp = 0x7FFFF000;
    for (const std::vector<Bytes>& au : AccessUnits(original))
    {
        const std::vector<Bytes> auPayloads = Packetise(au);
        for (size_t i = 0; i < auPayloads.size(); ++i)
        {
            EXPECT_LE(auPayloads[i].size(), kMtu);
            // The marker bit is set only on the last packet of an access unit, which tells the
            // receiver that the picture is complete.
            packets.push_back(Rtp(seq++, timestamp, i + 1 == auPayloads.size(), auPayloads[i]));
            payloads.push_back(auPayloads[i]);
        }
        // 3000 ticks of the 90 kHz clock are one picture at 30 per second. All packets of one
        // access unit share a timestamp.
        timestamp += 3000;
    }
    // Ours read back with our own parsers first.
    ASSERT_EQ(original, Reassemble(payloads));

    // Skipping only here means that our own round trip above is still checked on machines without
    // the tools.
    if (!ToolAvailable(kGstLaunch) || !ToolAvailable(kFfmpeg))
        GTEST_SKIP() << "GStreamer or ffmpeg is not installed";
    // Length-prefixed packets (RFC 4571 framing), as the fixtures hold them.
    Bytes framed;
    for (const Bytes& p : packets)
    {
        // The length is 16 bits, high byte first, and excludes itself. A packet here has at most
        // 12 + 1200 bytes, so it fits.
        framed.push_back(static_cast<uint8_t>(p.size() >> 8));
        framed.push_back(static_cast<uint8_t>(p.size()));
        framed.insert(framed.end(), p.begin(), p.end());
    }
    WriteFile(dir_ + "/ours.pkts", framed);
    const std::string out = dir_ + "/depay.h264";
    RunCommand(std::string(kGstLaunch) + " -q filesrc location='" + dir_ +
               "/ours.pkts' ! 'application/x-rtp-stream,media=video,clock-rate=90000,"
               "encoding-name=H264,payload=96' ! rtpstreamdepay ! rtph264depay ! "
               "video/x-h264,stream-format=byte-stream ! filesink location='" +
               out + "'");
    const std::string frames = NonComment(RunCommand(
        std::string(kFfmpeg) + " -hide_banner -loglevel error -i '" + out + "' -f framemd5 -"));
    const Bytes expected = ReadFile(Fixture("X264_stream.framemd5"));
    EXPECT_EQ(std::string(expected.begin(), expected.end()), frames);
    // One line per decoded frame, so this pins the count at six and rules out a match between two
    // empty texts.
    EXPECT_EQ(6u, std::count(frames.begin(), frames.end(), '\n'));
}

TEST_F(QelH264PayloadInteropTest, TsharkDissectsOurSvcPayloads)
{
    if (!ToolAvailable(kTshark))
        GTEST_SKIP() << "tshark is not installed";
    // The slice's header: I, PRID 5, DID 1, QID 2, TID 3, O.
    const Bytes slice = SvcUnit({.i = 1, .prid = 5, .did = 1, .qid = 2, .tid = 3}, 26, 0x88);
    // Parsing the bytes back gives one header from which both the PACSI and the prefix unit are
    // derived, so all three units name the same layer.
    QelH264SvcHeader sliceHeader;
    Buf sliceBuffer(slice);
    ASSERT_NE(nullptr, QelH264SvcHeaderConstructFromBuffer(&sliceHeader, &sliceBuffer.b));

    QelH264SvcPacsi pacsi;
    QelH264SvcPacsiConstruct(&pacsi, Allocator());
    QelH264SvcPacsiSetFromSvcHeader(&pacsi, &sliceHeader);
    // Sets the optional fields by hand. t and e are left alone and are expected as 0 in the tshark
    // row below.
    pacsi.pacsiHeader.x = 1;
    pacsi.pacsiHeader.y = 1;
    pacsi.pacsiHeader.a = 1;
    pacsi.pacsiHeader.c = 1;
    pacsi.pacsiHeader.s = 1;
    pacsi.pacsiHeader.tl0PicIdx = 7;
    pacsi.pacsiHeader.idrPicId = 0x1234;
    Buf pacsiBytes;
    ASSERT_TRUE(QelH264SvcPacsiEncodeToBuffer(&pacsi, &pacsiBytes.b, Allocator()));
    QelH264SvcPacsiDestruct(&pacsi);
    // A copy with only the type changed to 14, so the prefix unit repeats the layer fields of the
    // slice it precedes.
    QelH264SvcHeader prefixHeader = sliceHeader;
    prefixHeader.type = 14;
    Buf prefix;
    ASSERT_TRUE(QelH264SvcHeaderEncodeToBuffer(&prefixHeader, &prefix.b, Allocator()));

    NalVector units(std::vector<Bytes>{pacsiBytes.bytes(), prefix.bytes(), slice});
    Buf stap;
    ASSERT_TRUE(QelH264RtpPacketBuildStapA(&units.v, &stap.b, Allocator()));
    std::vector<Bytes> packets = {Rtp(100, 9000, false, stap.bytes())};
    // A larger slice extension in three fragments.
    Bytes big = SvcUnit({.nri = 2, .i = 0, .did = 2, .tid = 1}, 2996, 0x5A);
    Buf bigBuffer(big);
    // Offsets into the 3000-byte unit, 4 header and 2996 payload bytes. The last cut equals the
    // unit's size, so the third fragment must carry the end bit.
    const uint64_t cuts[] = {0, 1000, 2000, 3000};
    for (int i = 0; i < 3; ++i)
    {
        Buf fu;
        ASSERT_TRUE(
            QelH264RtpPacketBuildFuA(&bigBuffer.b, cuts[i], cuts[i + 1], &fu.b, Allocator()));
        // Sequence numbers go on from the STAP-A's 100, and the marker goes on the last fragment
        // only.
        packets.push_back(Rtp(static_cast<uint16_t>(101 + i), 9000, i == 2, fu.bytes()));
    }
    const std::string pcap = dir_ + "/svc.pcap";
    WritePcap(pcap, packets);

    // The -d options tell tshark to read port 5004 as RTP and payload type 96 as H.264, neither of
    // which it could learn from the capture.
    const std::string base =
        std::string(kTshark) + " -n -r '" + pcap + "' -d udp.port==5004,rtp -d rtp.pt==96,h264 ";
    // Semicolons separate fields and commas repeat values within one packet. The first row
    // therefore lists the STAP-A's type 24 followed by its units 30, 14 and 20, with sizes 8, 4
    // and 4 + 26 = 30, and ends with the IDR picture id 0x1234 in decimal, 4660.
    const std::string fields = RunCommand(
        base + "-T fields -E separator=';' -E aggregator=, -e rtp.seq -e h264.nal_unit_hdr "
               "-e h264.nal_nri -e h264.nalu_size -e h264.start.bit -e h264.end.bit "
               "-e h264.forbidden.bit -e h264.nal_unit_type -e h264.nal_hdr_ext.i "
               "-e h264.nal_hdr_ext.prid -e h264.nal_hdr_ext.did -e h264.nal_hdr_ext.qid "
               "-e h264.nal_hdr_ext.tid -e h264.nal_hdr_ext.o -e h264.nal_hdr_ext.rr "
               "-e h264.pacsi.x -e h264.pacsi.y -e h264.pacsi.t -e h264.pacsi.a -e h264.pacsi.c "
               "-e h264.pacsi.s -e h264.pacsi.e -e h264.pacsi.tl0picidx -e h264.pacsi.idrpicid");
    // tshark shows the SVC header of the PACSI and the prefix unit (not of
    // the slice extension), and the FU header's R bit as "forbidden".
    EXPECT_EQ("100;24,30,14,20;3,3,3,3;8,4,30;;;;;1,1;5,5;1,1;2,2;3,3;1,1;0x03,0x03;"
              "1;1;0;1;1;1;0;7;4660\n"
              "101;28;2;;1;0;0;20;;;;;;;;;;;;;;;;\n"
              "102;28;2;;0;0;0;20;;;;;;;;;;;;;;;;\n"
              "103;28;2;;0;1;0;20;;;;;;;;;;;;;;;;\n",
              fields);
    // Prints a line only for packets matching the filter, so empty text is the expected result.
    const std::string expert = RunCommand(
        base + "-T fields -e _ws.expert.message -Y '_ws.malformed || _ws.expert.severity >= "
               "0x600000'");
    EXPECT_EQ("", expert);
}
