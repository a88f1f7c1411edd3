// A stream of the conference's own shape, from our encoder in its
// conference operating mode: a 320x180 layer over a 160x90 base, temporal
// layers 0, 2 and 3, 40 pictures (Streams/conference_320x180.264, made by
//   qel_h264_encoder_compare_bench --mode 1,1,1 --source camera
//       --size 320x180 --frames 40 --kbps 200 --encoders ours --out DIR
// ). Decoded as the plug-in drives the decoder (loop mode 1, the units of
// temporal layer 0 as the ones kept, so the others decode in a single
// loop), its top layer must give the pictures of multi-loop decoding, and
// both layers the pictures this decoder gave when the stream was made:
// faster paths through macroblock reconstruction and deblocking change no
// sample.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ConferenceDecode.h"
#include "DecoderTestSupport.h"
#include "SDK/Qel/Security/QelMd5.h"

using namespace dectest;

namespace
{

struct ConferenceDecoded
{
    std::vector<std::string> md5s; // per picture shown
    QelH264Status failure = QEL_H264_STATUS_Success;
};

std::string ConferenceHex(const uint8_t digest[16])
{
    std::string s;
    char two[3];
    for (int i = 0; i < 16; ++i)
    {
        snprintf(two, sizeof two, "%02x", digest[i]);
        s += two;
    }
    return s;
}

std::string ConferencePictureMd5(const QelYuv420Image& image)
{
    QelMd5Ctx md5;
    QelMd5CtxConstruct(&md5);
    for (const QelPlane* p : {&image.y, &image.u, &image.v})
        for (uint64_t y = 0; y < QelPlaneGetHeight(p); ++y)
            QelMd5CtxUpdate(&md5, p->startPixel + y * p->impl->pitch, QelPlaneGetWidth(p));
    uint8_t digest[16];
    QelMd5CtxFinal(&md5, digest);
    QelMd5CtxDestruct(&md5);
    return ConferenceHex(digest);
}

ConferenceDecoded DecodeConference(const std::vector<Bytes>& units, uint32_t layers,
                                   uint32_t loopMode, bool keepTl0Only)
{
    ConferenceDecoded out;
    std::vector<QelDataBuffer> buffers = conference_decode::Buffers(units);
    out.failure =
        conference_decode::Decode(units, buffers, {layers, loopMode, keepTl0Only},
                                  [&](QelH264Status status, const QelYuv420Image& image)
                                  {
                                      out.md5s.push_back(status == QEL_H264_STATUS_Success
                                                             ? ConferencePictureMd5(image)
                                                             : "status " + std::to_string(status));
                                  });
    for (QelDataBuffer& b : buffers)
        QelDataBufferDestruct(&b);
    return out;
}

// The MD5 of the per-picture MD5s, in order.
std::string ConferenceMd5OfList(const std::vector<std::string>& md5s)
{
    std::string all;
    for (const std::string& m : md5s)
        all += m + "\n";
    uint8_t digest[16];
    QelMd5(all.data(), all.size(), digest);
    return ConferenceHex(digest);
}

class ConferenceStream : public DecoderTest
{
  protected:
    static std::vector<Bytes> Units()
    {
        return SplitAnnexB(std::string(QEL_TEST_SOURCE_DIR) + "/Streams/conference_320x180.264");
    }
};

TEST_F(ConferenceStream, TopLayerOfSingleLoopEqualsMultiLoopAndKnownPictures)
{
    const std::vector<Bytes> units = Units();
    ASSERT_GT(units.size(), 100u);
    const ConferenceDecoded plugIn = DecodeConference(units, 2, 1, true);
    const ConferenceDecoded multi = DecodeConference(units, 2, 2, false);
    ASSERT_EQ(plugIn.failure, QEL_H264_STATUS_Success);
    ASSERT_EQ(multi.failure, QEL_H264_STATUS_Success);
    ASSERT_EQ(plugIn.md5s.size(), 40u);
    EXPECT_EQ(plugIn.md5s, multi.md5s);
    EXPECT_EQ(ConferenceMd5OfList(plugIn.md5s), "08eab4c6f32acdc46922390e81df8b4f");
}

TEST_F(ConferenceStream, BaseLayerAloneGivesKnownPictures)
{
    const ConferenceDecoded base = DecodeConference(Units(), 1, 1, true);
    ASSERT_EQ(base.failure, QEL_H264_STATUS_Success);
    ASSERT_EQ(base.md5s.size(), 40u);
    EXPECT_EQ(ConferenceMd5OfList(base.md5s), "4b25e778dd48186fc65a4c736c195e83");
}

} // namespace
