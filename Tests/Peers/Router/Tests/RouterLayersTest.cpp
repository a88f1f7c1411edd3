// A receiver's cut of a scalable stream: the layers that fit its window,
// and the layers left out named where the stream describes its layers, as
// the receiver's own SEI readers read them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "RouterLayersInternal.h"
#include "RouterMediaInternal.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelBitstream.h"
#include "SDK/Qel/Video/H264/Common/QelH264HighLevel.h"
#include "SDK/Qel/Video/H264/Common/QelH264Sei.h"

namespace
{

using Bytes = std::vector<uint8_t>;

class RouterLayersTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelOsInitialize()); }
    void TearDown() override { QelOsUninitialize(); }
};

Bytes Rtp(uint16_t seq, const Bytes& payload)
{
    Bytes p = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0x10, 0, 0, 0, 0, 1};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

uint16_t SeqOf(const Bytes& p)
{
    return uint16_t(p[2] << 8 | p[3]);
}

// An SVC NAL unit (prefix 14, slice extension 20, PACSI 30) of a layer.
Bytes Svc(uint8_t type, uint8_t did, Bytes body = {0x11, 0x22})
{
    Bytes nal = {uint8_t(0x60 | type), 0x80, uint8_t(did << 4), 0x07};
    if (type == 30)
        body = {0xC2, 0, 0, 0}; // X, Y, S; TL0PICIDX; IDRPICID
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

Bytes StapA(const std::vector<Bytes>& nals)
{
    Bytes p = {0x78}; // NRI 3, type 24
    for (const Bytes& n : nals)
    {
        p.push_back(uint8_t(n.size() >> 8));
        p.push_back(uint8_t(n.size()));
        p.insert(p.end(), n.begin(), n.end());
    }
    return p;
}

std::vector<Bytes> NalsOf(const Bytes& packet)
{
    std::vector<Bytes> nals;
    for (size_t at = 13; at + 2 <= packet.size();)
    {
        const size_t n = size_t(packet[at]) << 8 | packet[at + 1];
        nals.emplace_back(packet.begin() + long(at + 2), packet.begin() + long(at + 2 + n));
        at += 2 + n;
    }
    return nals;
}

// The scalability message of a two-layer stream at two temporal levels:
// dependency 0 at 640x360 (40 x 23 macroblocks), dependency 1 at 1280x720;
// layer ids 0 to 3, those of dependency 1 are 1 and 3. Escaped as the
// encoder sends it: the sizes hold zero bytes that need emulation
// prevention once the messages run on.
Bytes ScalabilitySei()
{
    QelH264SvcScalabilityInfoSei sei;
    EXPECT_NE(QelH264SvcScalabilityInfoSeiConstruct(&sei, 4, QelMallocAllocatorGetDefault()),
              nullptr);
    for (uint32_t i = 0; i < 4; ++i)
    {
        QelH264SvcScalabilityInfoSeiLyrCfg* c = QelH264SvcScalabilityInfoSeiGetLyrCfg(&sei, i);
        c->temporal_id = uint8_t(i / 2);
        c->dependency_id = uint8_t(i % 2);
        c->frm_size_info_present_flag = true;
        c->frm_width_in_mbs_minus1 = i % 2 ? 79 : 39;
        c->frm_height_in_mbs_minus1 = i % 2 ? 44 : 22;
    }
    uint8_t rbsp[512] = {};
    QelBitstream bs;
    QelBitstreamConstruct(&bs, rbsp, sizeof rbsp);
    QelPutBits(&bs, 24, 8);
    EXPECT_NE(QelH264SvcScalabilityInfoSeiSetRbsp(&bs, &sei), 0u);
    QelPutBits(&bs, 0x80, 8);
    QelH264SvcScalabilityInfoSeiDestruct(&sei);
    Bytes nal = {0x06};
    int zeros = 0;
    for (uint64_t i = 0; i < bs.position / 8; ++i)
    {
        if (zeros >= 2 && rbsp[i] <= 3)
        {
            nal.push_back(3);
            zeros = 0;
        }
        zeros = rbsp[i] == 0 ? zeros + 1 : 0;
        nal.push_back(rbsp[i]);
    }
    return nal;
}

// The message types of an SEI NAL unit and its layers-not-present ids, read
// as the receiver reads them.
void ReadSei(const Bytes& nal, std::vector<uint32_t>* types, std::vector<uint16_t>* absent)
{
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelDataBuffer in, rbsp;
    QelDataBufferConstruct(&in, nal.size(), a);
    QelDataBufferWriteBytes(&in, nal.data(), nal.size());
    QelDataBufferSetBitPosition(&in, 0);
    QelDataBufferConstruct(&rbsp, nal.size(), a);
    uint8_t nri = 0, type = 0;
    bool more = false;
    ASSERT_EQ(QelGetNalUnitFromDataBuffer(&in, &rbsp, &nri, &type, &more, false),
              QEL_H264_STATUS_Success);
    QelDataBufferSetBitPosition(&rbsp, 0);
    uint32_t count = 0, all[101] = {};
    ASSERT_EQ(QelH264SeiGetNumType(&rbsp, &count, all), QEL_H264_STATUS_Success);
    types->assign(all, all + count);
    for (uint32_t i = 0; i < count; ++i)
        if (all[i] == 28)
        {
            QelH264SvcScalabilityInfoLyrsNotPresentSei lnp{};
            ASSERT_EQ(QelH264SeiGetRbsp(&rbsp, i, 28, &lnp), QEL_H264_STATUS_Success);
            absent->assign(lnp.layer_id, lnp.layer_id + lnp.num_layers);
        }
    QelDataBufferDestruct(&rbsp);
    QelDataBufferDestruct(&in);
}

TEST(RouterLayerChooseTest, LargestLayerThatFitsTheWindow)
{
    const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{320, 192}, {640, 368}, {1280, 720}};
    struct Case
    {
        uint32_t width, height;
        uint8_t did;
    } cases[] = {
        {0, 0, 7},       // no window: every layer
        {640, 514, 1},   // a tile of a three-party call
        {1280, 720, 2},  // the whole top layer
        {1920, 1080, 2}, // larger than any layer
        {1279, 720, 1},  // one pixel short
        {480, 385, 0},   // between layers: the one below
        {100, 100, 0},   // smaller than any: the base layer still
        {1280, 360, 0},  // wide but low: only the base fits both sides
    };
    for (const Case& c : cases)
        EXPECT_EQ(RouterLayerChoose(sizes, c.width, c.height), c.did) << c.width << "x" << c.height;
    EXPECT_EQ(RouterLayerChoose({}, 640, 360), 7);
}

// A receiver's stream through its cut: an intra picture (PACSI, the
// scalability message, base slice), an enhancement slice alone and in two
// fragments, a base picture, an enhancement STAP-A and an AVC slice.
struct Stream
{
    Bytes intra = Rtp(1000, StapA({Svc(30, 0), ScalabilitySei(), Svc(14, 0), {0x65, 0x88, 0x84}}));
    Bytes enhancement = Rtp(1001, Svc(20, 1));
    Bytes fragmentStart = Rtp(1002, {0x7C, 0x94, 0x80, 0x10, 0x07, 0x01});
    Bytes fragmentEnd = Rtp(1003, {0x7C, 0x54, 0x02, 0x03});
    Bytes base = Rtp(1004, StapA({Svc(30, 0), Svc(14, 0), {0x41, 0x9A}}));
    Bytes enhancementStap = Rtp(1005, StapA({Svc(30, 1), Svc(20, 1)}));
    Bytes avc = Rtp(1006, {0x41, 0x9B});
    std::vector<Bytes> All() const
    {
        return {intra, enhancement, fragmentStart, fragmentEnd, base, enhancementStap, avc};
    }
};

std::vector<Bytes> Through(RouterLayerCut* cut, const std::vector<Bytes>& packets)
{
    std::vector<Bytes> out;
    for (const Bytes& p : packets)
    {
        Bytes o;
        if (RouterLayerCutPacket(cut, p.data(), p.size(), &o))
            out.push_back(o);
    }
    return out;
}

TEST_F(RouterLayersTest, AWindowThatTakesTheTopLayerGetsTheStreamUnchanged)
{
    RouterLayerCut cut;
    RouterLayerCutSetWindow(&cut, 1280, 720);
    const Stream s;
    EXPECT_EQ(Through(&cut, s.All()), s.All());
}

TEST_F(RouterLayersTest, ASmallerWindowGetsTheBaseLayerAndIsToldTheRestIsAbsent)
{
    RouterLayerCut cut;
    RouterLayerCutSetWindow(&cut, 640, 514);
    EXPECT_TRUE(cut.wantIntra); // no layers known yet: an intra picture tells them
    const Stream s;
    const std::vector<Bytes> out = Through(&cut, s.All());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FALSE(cut.wantIntra);
    // The sender's numbers: the receiver's tracker takes the ones left out,
    // past the end of the base layer, for packets it does not need.
    EXPECT_EQ(SeqOf(out[0]), 1000);
    EXPECT_EQ(out[1], s.base);
    EXPECT_EQ(out[2], s.avc);

    // The intra picture keeps its units; its scalability message is now
    // followed by one that names the two layers of dependency 1 absent.
    const std::vector<Bytes> sent = NalsOf(out[0]), given = NalsOf(s.intra);
    ASSERT_EQ(sent.size(), given.size());
    EXPECT_EQ(sent[0], given[0]);
    EXPECT_EQ(sent[2], given[2]);
    EXPECT_EQ(sent[3], given[3]);
    std::vector<uint32_t> types;
    std::vector<uint16_t> absent;
    ReadSei(sent[1], &types, &absent);
    EXPECT_EQ(types, (std::vector<uint32_t>{24, 28}));
    EXPECT_EQ(absent, (std::vector<uint16_t>{1, 3}));

    // A packet sent again, or late, goes as its layer says.
    Bytes o;
    ASSERT_TRUE(RouterLayerCutPacket(&cut, s.base.data(), s.base.size(), &o));
    EXPECT_EQ(o, s.base);
    EXPECT_FALSE(RouterLayerCutPacket(&cut, s.enhancement.data(), s.enhancement.size(), &o));
}

TEST_F(RouterLayersTest, ALargerWindowSwitchesBackAtTheNextIntraPicture)
{
    RouterLayerCut cut;
    RouterLayerCutSetWindow(&cut, 640, 514);
    const Stream s;
    ASSERT_EQ(Through(&cut, s.All()).size(), 3u);
    RouterLayerCutSetWindow(&cut, 1280, 720);
    EXPECT_TRUE(cut.wantIntra);
    // Until the intra picture comes, the enhancement layer still stays out:
    // it would refer to pictures the receiver never got.
    const Bytes early = Rtp(1007, Svc(20, 1));
    Bytes o;
    EXPECT_FALSE(RouterLayerCutPacket(&cut, early.data(), early.size(), &o));
    const Bytes intra = Rtp(1008, StapA({Svc(30, 0), ScalabilitySei(), {0x65, 0x88}}));
    const Bytes enhancement = Rtp(1009, Svc(20, 1));
    EXPECT_EQ(Through(&cut, {intra, enhancement}), (std::vector<Bytes>{intra, enhancement}));
    EXPECT_FALSE(cut.wantIntra);
    // A window that changes nothing asks for nothing.
    RouterLayerCutSetWindow(&cut, 1920, 1080);
    EXPECT_FALSE(cut.wantIntra);
}

// A member's video end: one socket for RTP and RTCP.
struct VideoEnd
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    VideoEnd()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~VideoEnd() { close(fd); }
    void Register(RouterMedia* media, const std::string& uri) const
    {
        sockaddr_in a{};
        socklen_t size = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        RouterMediaAddMember(media, uri, {{1, QEL_COMPONENT_RTP, a}, {1, QEL_COMPONENT_RTCP, a}},
                             0);
    }
    void Send(uint16_t port, const Bytes& bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::vector<Bytes> Received() const
    {
        std::vector<Bytes> out;
        pollfd p = {fd, POLLIN, 0};
        for (int ms = 300; poll(&p, 1, ms) > 0; ms = 50)
        {
            uint8_t b[1500];
            const ssize_t n = recv(fd, b, sizeof b, 0);
            if (n > 0)
                out.emplace_back(b, b + n);
        }
        return out;
    }
};

uint32_t WordAt(const Bytes& p, size_t at)
{
    return uint32_t(p[at]) << 24 | p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3];
}

// b asked for a's video in a tile while it was under way: a is asked for
// an intra picture where b's cut can start, and b gets a's base layer from
// there. c asked for nothing and gets everything. A later receiver that asks for a window the
// stream's layers are known to fit gets no intra picture asked for it.
TEST_F(RouterLayersTest, TheRelayCutsEachReceiversVideoToTheWindowItAskedFor)
{
    RouterMedia* media = RouterMediaCreate([](const std::string&) {});
    ASSERT_NE(media, nullptr);
    RouterMediaRelay(media);
    VideoEnd a, b, c;
    a.Register(media, "a");
    b.Register(media, "b");
    c.Register(media, "c");
    RouterMediaShowVideo(media, "b", "a", 640, 514);
    const uint16_t rtp = RouterMediaPort(media, 1, QEL_COMPONENT_RTP);
    // a's source 1 sends its RTP as 2; feedback names the source.
    const uint32_t a1 = RouterMediaSourceId(media, "a", 1);
    const uint32_t a2 = RouterMediaSourceId(media, "a", 2);
    RouterMediaPairSourceIds(media, a1, a2);
    auto send = [&](Bytes p)
    {
        p[11] = 2;
        a.Send(rtp, p);
    };
    // The stream is under way when b asks: until an intra picture tells the
    // layers, b gets what comes.
    const Stream s;
    send(Rtp(999, {0x41, 0x9A}));
    for (const Bytes& p : s.All())
        send(p);
    const std::vector<Bytes> atB = b.Received(), atC = c.Received(), atA = a.Received();
    ASSERT_EQ(atB.size(), 4u);
    const uint16_t sequence[] = {999, 1000, 1004, 1006};
    for (size_t i = 0; i < atB.size(); ++i)
    {
        EXPECT_EQ(SeqOf(atB[i]), sequence[i]);
        EXPECT_EQ(WordAt(atB[i], 8), a2);
    }
    EXPECT_EQ(atC.size(), s.All().size() + 1);
    // A receiver report and a FIR naming a's own source.
    ASSERT_EQ(atA.size(), 1u);
    ASSERT_EQ(atA[0].size(), 28u);
    EXPECT_EQ(WordAt(atA[0], 0), 0x80C90001u);
    EXPECT_EQ(WordAt(atA[0], 8), 0x84CE0004u);
    EXPECT_EQ(WordAt(atA[0], 20), 1u);

    VideoEnd d;
    d.Register(media, "d");
    RouterMediaShowVideo(media, "d", "a", 1280, 720);
    send(Rtp(1010, {0x41, 0x9C}));
    EXPECT_EQ(d.Received().size(), 1u);
    EXPECT_TRUE(a.Received().empty());
    RouterMediaDestroy(media);
}

} // namespace
