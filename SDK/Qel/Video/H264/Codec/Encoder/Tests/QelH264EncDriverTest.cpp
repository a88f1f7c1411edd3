// Whole frames through the public encode call: every layer of every row
// decodes (ffmpeg the base layer with its strictest checks, our decoder
// every layer) to the encoder's own reconstruction, the bytes are the same
// run to run, temporal sub-streams decode, the caller's picture is read
// only within its configured size and never written, and the driver's own
// cases (wrong sizes, first frames, key-frame requests, dropped frames,
// padding) behave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QelH264EncGd.h"
#include "QelH264EncTestEncoder.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

using qel_enc_test::BaseLayer;
using qel_enc_test::FfmpegMd5s;
using qel_enc_test::OwnDecoderMd5s;
using qel_enc_test::PictureMd5;
using qel_enc_test::Units;

struct Case
{
    const char* name;
    uint32_t width, height, frames;
    uint32_t layers = 1;
    uint32_t tMode = 0;
    bool cabac = false;
    uint32_t threads = 1;
    bool sharing = false; // window sharing
    bool gd = false;
    uint32_t keyFrameAt = 0; // 0: none; else every layer asks for an IDR at this frame
    int64_t ageNs = 0;
    uint32_t qp = 30;
    uint32_t meMethod = 1;
    uint32_t maxSliceSize = 0;
    bool large = false;                              // only with QEL_FULL_TESTS
    uint32_t seed = 1;                               // of the moving pattern
    uint32_t transform[QEL_H264_ENC_MAX_SLYRS] = {}; // each layer's transform selection
};

// A picture of the case's size in its own exact-size planes (pitch =
// width, no border): whatever is read or written outside shows under ASan.
class CallerPicture
{
  public:
    CallerPicture(uint32_t w, uint32_t h) : w_(w), h_(h)
    {
        QelYuv420ImageConstruct_(&image_, w, h, 0, 0, QelPlanarAllocatorGetDefault(),
                                 QelMallocAllocatorGetDefault());
    }
    ~CallerPicture() { QelYuv420ImageDestruct(&image_); }
    CallerPicture(const CallerPicture&) = delete;
    CallerPicture& operator=(const CallerPicture&) = delete;

    const QelYuv420Image* Get() const { return &image_; }

    // A moving pattern with texture and noise, different for each frame.
    void Fill(uint32_t f, uint32_t seed)
    {
        std::mt19937 noise(seed * 7919 + f);
        for (int p = 0; p < 3; ++p)
            for (uint32_t y = 0; y < Rows(p); ++y)
                for (uint32_t x = 0; x < Cols(p); ++x)
                {
                    const uint32_t v = (x * 3 + y * 2 + f * (4 + seed % 5)) % 200 +
                                       ((x / 8 + y / 8 + f) % 3) * 16 + noise() % 6;
                    Row(p, y)[x] = uint8_t(p == 0 ? v : 128 + (v % 40) - 20);
                }
    }
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> b;
        for (int p = 0; p < 3; ++p)
            for (uint32_t y = 0; y < Rows(p); ++y)
                b.insert(b.end(), Row(p, y), Row(p, y) + Cols(p));
        return b;
    }
    uint8_t* Row(int p, uint32_t y) const
    {
        uint8_t* start = p == 0   ? QelYuv420ImageGetStartPixelY(&image_)
                         : p == 1 ? QelYuv420ImageGetStartPixelU(&image_)
                                  : QelYuv420ImageGetStartPixelV(&image_);
        const uint64_t pitch =
            p == 0 ? QelYuv420ImageGetPitchY(&image_) : QelYuv420ImageGetPitchU(&image_);
        return start + y * pitch;
    }
    uint32_t Cols(int p) const { return p ? w_ / 2 : w_; }
    uint32_t Rows(int p) const { return p ? h_ / 2 : h_; }

  private:
    uint32_t w_, h_;
    QelYuv420Image image_{};
};

// The encoder of a case behind the public call, collecting each call's
// slices by layer and thread (prefix units before the base layer's slices
// of a layered stream) and each layer's reconstruction.
class Driven
{
  public:
    explicit Driven(const Case& c) : c_(c)
    {
        QelH264EncCfg cfg;
        QelH264EncCfgConstruct(&cfg, c.threads, c.width, c.height);
        cfg.annexB = 1;
        cfg.synthetic = c.sharing;
        cfg.autoConfigureSynthetic = c.sharing;
        cfg.gd.on = c.gd;
        cfg.decLoopMode = c.layers > 1 ? 1 : 2;
        cfg.tailSliceAggregationOn = 0;
        std::vector<QelH264EncSLyrCfg> layers(c.layers);
        std::vector<const QelH264EncSLyrCfg*> list;
        for (QelH264EncSLyrCfg& l : layers)
        {
            QelH264EncSLyrCfgConstructDefault(&l);
            l.tMode = c.tMode;
            l.transformSelection = c.transform[&l - layers.data()];
            l.qLyrCfg[0].ecMode = c.cabac ? 1 : 0;
            l.qLyrCfg[0].rateController.method = 0;
            l.qLyrCfg[0].rateController.qpInit = c.qp;
            for (QelH264EncTLyrCfg& t : l.tLyrCfg)
                t.meCfg.basic.method = c.meMethod;
            list.push_back(&l);
        }
        list.push_back(nullptr);
        enc_ = std::make_unique<QelH264Encoder>();
        ok_ = QelH264EncoderConstruct(enc_.get(), &cfg, list.data(), alloc_.Get()) != nullptr;
        for (QelH264EncSLyrCfg& l : layers)
            QelH264EncSLyrCfgDestruct(&l);
        QelH264EncCfgDestruct(&cfg);
        if (!ok_)
            return;
        QelH264Encoder* e = enc_.get();
        // Every layer's pictures are reconstructed, so that each can be
        // compared with a decoder's.
        e->cfg.reconstructTopNonRefLyr = 1;
        for (uint32_t t = 0; t < e->numThreads; ++t)
            QelDataBufferConstruct(&buffers_[t], 1u << 20, alloc_.Get());
        for (uint32_t t = 0; t < e->numThreads; ++t)
            QelDataBufferConstruct(&prefix_[t], 64, alloc_.Get());
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
            Append(&stream, e->spsNal[k]);
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
            for (uint32_t p = 0; p < e->numPps[k]; ++p)
                Append(&stream, e->ppsNal[k][p]);
        recMd5.resize(e->numSQLyrs);
    }
    ~Driven()
    {
        if (!ok_)
            return;
        for (uint32_t t = 0; t < enc_->numThreads; ++t)
            QelDataBufferDestruct(&buffers_[t]);
        for (uint32_t t = 0; t < enc_->numThreads; ++t)
            QelDataBufferDestruct(&prefix_[t]);
        QelH264EncoderDestruct(enc_.get());
    }
    Driven(const Driven&) = delete;
    Driven& operator=(const Driven&) = delete;

    bool Ok() const { return ok_; }
    QelH264Encoder* Enc() { return enc_.get(); }

    QelH264Status Encode(const CallerPicture& picture, const uint32_t requests[3], int64_t age)
    {
        QelH264Encoder* e = enc_.get();
        for (auto& layer : nals_)
            for (auto& bytes : layer)
                bytes.clear();
        calls_ = 0;
        const std::vector<uint8_t> before = picture.Bytes();
        const QelH264Status status = QelH264EncoderEncodeFromYuv420Image(
            e, requests, picture.Get(), GetBuffer, Deliver, this, 0, nullptr, age);
        EXPECT_EQ(picture.Bytes(), before) << "the caller's picture changed";
        if (status != QEL_H264_STATUS_Success || QelH264EncoderIsFrameSkipped(e))
            return status;
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
        {
            for (uint32_t t = 0; t < e->numThreads; ++t)
                stream.insert(stream.end(), nals_[k][t].begin(), nals_[k][t].end());
            const QelH264EncSLyrData* l = e->sqLyrData[k];
            const QelH264EncSLyrCfg& sc = e->sLyrCfg[l->dependencyId];
            recMd5[k].push_back(PictureMd5(l->reconPic, sc.width, sc.height));
        }
        frameEnds.push_back(stream.size());
        baseTemporalIds.push_back(e->sqLyrData[0]->nalTemporalId);
        return status;
    }

    // Frames of the moving pattern; the status of the first failing call.
    QelH264Status Run()
    {
        CallerPicture picture(c_.width, c_.height);
        for (uint32_t f = 0; f < c_.frames; ++f)
        {
            picture.Fill(f, c_.seed);
            const uint32_t r = c_.keyFrameAt != 0 && f == c_.keyFrameAt ? 3 : 0;
            const uint32_t requests[3] = {r, r, r};
            const QelH264Status status = Encode(picture, requests, c_.ageNs);
            if (status != QEL_H264_STATUS_Success)
                return status;
        }
        return QEL_H264_STATUS_Success;
    }

    uint32_t Callbacks() const { return calls_; }

    std::vector<uint8_t> stream;
    std::vector<size_t> frameEnds;
    std::vector<std::vector<std::string>> recMd5; // per layer and frame
    std::vector<uint8_t> baseTemporalIds;         // as written, per frame

  private:
    static void Append(std::vector<uint8_t>* s, const QelDataBuffer& b)
    {
        const uint8_t* d = QelDataBufferGetDataConst(&b);
        s->insert(s->end(), d, d + QelDataBufferGetLength(&b));
    }

    static QelDataBuffer* GetBuffer(uint32_t thread, uint32_t* maxSliceSize, void* user)
    {
        auto* self = static_cast<Driven*>(user);
        ++self->calls_;
        *maxSliceSize = self->c_.maxSliceSize ? self->c_.maxSliceSize : 1u << 20;
        QelDataBufferSetLength(&self->buffers_[thread], 0);
        return &self->buffers_[thread];
    }

    static void Deliver(uint32_t thread, QelDataBuffer* buffer, void* user)
    {
        auto* self = static_cast<Driven*>(user);
        QelH264Encoder* e = self->enc_.get();
        ++self->calls_;
        const uint32_t k = QelH264EncoderCurrentSliceGetSQLyr(e, thread);
        std::vector<uint8_t>& out = self->nals_[k][thread];
        const uint8_t* d = QelDataBufferGetDataConst(buffer);
        // The temporal index the getter gives and the temporal_id the unit
        // carries are kept apart: 0 together, else the unit writes 2 or 3.
        const uint32_t index = QelH264EncoderCurrentSliceGetTemporalId(e, k);
        const uint8_t written = e->sqLyrData[k]->nalTemporalId;
        EXPECT_TRUE(index == 0 ? written == 0 : written == 2 || written == 3)
            << index << " " << int(written);
        if ((d[4] & 31) == 20)
        {
            EXPECT_EQ(d[7] >> 5, written);
        }
        if (k == 0 && e->numSQLyrs > 1)
        {
            QelDataBuffer* prefix = &self->prefix_[thread];
            EXPECT_EQ(QelH264EncoderGetPrefixNalUnit(e, prefix), QEL_H264_STATUS_Success);
            Append(&out, *prefix);
        }
        Append(&out, *buffer);
    }

    Case c_;
    QelTestAllocator alloc_;
    std::unique_ptr<QelH264Encoder> enc_;
    bool ok_ = false;
    QelDataBuffer buffers_[QEL_H264_ENC_MAX_THREADS]{};
    QelDataBuffer prefix_[QEL_H264_ENC_MAX_THREADS]{};
    std::vector<uint8_t> nals_[QEL_H264_ENC_MAX_SQLYRS][QEL_H264_ENC_MAX_THREADS];
    std::atomic<uint32_t> calls_{0}; // the callbacks run on the slice threads
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

// The base layer silently through ffmpeg, every layer through our decoder,
// each equal to the reconstruction.
void CheckDriven(const std::string& name, Driven& d, uint32_t layers)
{
    const std::string path = std::string(QEL_TEST_BINARY_DIR) + "/drv-" + name;
    WriteFile(path + ".264", d.stream);
    WriteFile(path + ".base.264", BaseLayer(d.stream));
    EXPECT_EQ(FfmpegMd5s(path + ".base.264"), d.recMd5[0]) << name;
    for (uint32_t k = 0; k < layers; ++k)
    {
        EXPECT_EQ(OwnDecoderMd5s(d.stream, d.frameEnds, layers, k), d.recMd5[k])
            << name << " layer " << k;
    }
}

class DriverStreams : public qel_enc_test::EncoderStreams, public testing::WithParamInterface<Case>
{
  protected:
    // The random source from its start again: a second encoder draws the
    // same idr_pic_id.
    static void Restart()
    {
        QelRandomUninitialize();
        ASSERT_TRUE(QelRandomInitialize());
    }
};

TEST_P(DriverStreams, DecodesAsReconstructedAndRepeats)
{
    const Case& c = GetParam();
    if (c.large && !std::getenv("QEL_FULL_TESTS"))
        GTEST_SKIP() << "large picture: QEL_FULL_TESTS";
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    ASSERT_EQ(d.Run(), QEL_H264_STATUS_Success);
    ASSERT_FALSE(d.frameEnds.empty());
    CheckDriven(c.name, d, c.layers);
    // The same bytes again from a fresh encoder (the fixture's random
    // source starts over).
    Restart();
    Driven again(c);
    ASSERT_EQ(again.Run(), QEL_H264_STATUS_Success);
    EXPECT_TRUE(again.stream == d.stream) << "the stream differs run to run";
}

const Case kCases[] = {
    {"one_layer_t0_cavlc", 352, 288, 4},
    {"cropped_350x288_t3", 350, 288, 5, 1, 3},
    {"two_layers_t2_cabac_2threads", 352, 288, 5, 2, 2, true, 2},
    {"two_layers_t4_4threads_keyframe", 352, 288, 6, 2, 4, false, 4, false, false, 3},
    {"three_layers_t1_gd", 352, 288, 3, 3, 1, true, 1, false, true},
    {"sharing_t4_aged", 352, 288, 5, 1, 4, false, 2, true, false, 0, 20000000},
    {"odd_33x17_t3_2threads", 33, 17, 4, 1, 3, true, 2},
    {"three_layers_1280x720_t4", 1280, 720, 2, 3, 4, true, 2, false, false, 0, 0, 38},
    {"one_layer_1366x768_t0", 1366, 768, 2, 1, 0, false, 4},
    {"two_layers_t4_hme", 352, 288, 5, 2, 4, false, 1, false, false, 0, 0, 30, 2},
    {"slices300_t3", 352, 288, 3, 1, 3, true, 2, false, false, 0, 0, 26, 1, 300},
    // Coded 128 rows high (twice the lower layer's 64) for 100 shown: the
    // last macroblock row lies wholly below the picture.
    {"two_layers_160x100_rows_below", 160, 100, 4, 2, 0, false, 1, false, false, 0, 0, 32},
    // 900 macroblocks, the least that takes the 8x8 transform: chosen by
    // coefficient energy, and by cost in the upper layer of two.
    {"transform8x8_480x480_energy",
     480,
     480,
     3,
     1,
     2,
     false,
     2,
     false,
     false,
     0,
     0,
     30,
     1,
     0,
     false,
     1,
     {2}},
    {"transform8x8_two_layers_cost_cabac",
     480,
     480,
     3,
     2,
     3,
     true,
     3,
     false,
     false,
     0,
     0,
     30,
     1,
     0,
     false,
     1,
     {0, 3}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DriverStreams, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info)
                         { return std::string(info.param.name); });

// ---- temporal sub-streams --------------------------------------------------------------------

uint32_t TemporalIdOf(const std::vector<uint8_t>& unit)
{
    return unit[7] >> 5; // SVC extension: the third byte after the header
}

// Dropping every unit above temporal_id t (the base layer's slices go with
// their prefix units) leaves a stream both decoders take, each picture equal
// to the same picture of the whole stream.
TEST_F(DriverStreams, TemporalSubStreamsDecode)
{
    const Case c{"substreams_t4", 352, 288, 9, 2, 4, false, 2};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    ASSERT_EQ(d.Run(), QEL_H264_STATUS_Success);
    std::vector<std::vector<std::string>> full(2);
    for (uint32_t k = 0; k < 2; ++k)
        full[k] = OwnDecoderMd5s(d.stream, d.frameEnds, 2, k);
    ASSERT_EQ(full[1], d.recMd5[1]);
    for (uint32_t t = 0; t <= 3; ++t)
    {
        std::vector<uint8_t> kept;
        std::vector<size_t> ends;
        std::vector<size_t> frames;
        // Parameter sets, then the access units whose temporal_id is kept.
        const auto units = Units(d.stream);
        size_t offset = 0, frame = 0;
        bool dropping = false;
        for (const auto& u : units)
        {
            const uint8_t type = u[4] & 31;
            if (type == 14 || type == 20)
                dropping = TemporalIdOf(u) > t;
            else if (type != 1 && type != 5)
                dropping = false;
            if (!dropping)
                kept.insert(kept.end(), u.begin(), u.end());
            offset += u.size();
            if (frame < d.frameEnds.size() && offset == d.frameEnds[frame])
            {
                if (d.baseTemporalIds[frame] <= t)
                {
                    ends.push_back(kept.size());
                    frames.push_back(frame);
                }
                ++frame;
            }
        }
        const std::string path =
            std::string(QEL_TEST_BINARY_DIR) + "/drv-substream-t" + std::to_string(t);
        WriteFile(path + ".base.264", BaseLayer(kept));
        std::vector<std::string> base;
        for (size_t f : frames)
            base.push_back(d.recMd5[0][f]);
        EXPECT_EQ(FfmpegMd5s(path + ".base.264"), base) << "t " << t;
        for (uint32_t k = 0; k < 2; ++k)
        {
            std::vector<std::string> expected;
            for (size_t f : frames)
                expected.push_back(full[k][f]);
            EXPECT_EQ(OwnDecoderMd5s(kept, ends, 2, k), expected) << "t " << t << " layer " << k;
        }
    }
}

// ---- the driver's cases ----------------------------------------------------------------------

// A transform selection changed after the parameter sets were written
// (without the 8x8 transform): the macroblocks keep to what those sets
// allow, so the stream still decodes as reconstructed.
TEST_F(DriverStreams, TransformKeepsToTheParameterSets)
{
    const Case c{"transform_after", 480, 480, 2, 1, 2, false, 2};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    d.Enc()->sLyrCfg[0].transformSelection = 3;
    ASSERT_EQ(d.Run(), QEL_H264_STATUS_Success);
    CheckDriven(c.name, d, 1);
}

TEST_F(DriverStreams, SmallerPictureRefusedLargerCodedFromItsCorner)
{
    const Case c{"sizes", 64, 48, 1};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    const uint32_t none[3] = {0, 0, 0};
    qeltest::LogCapture log("QelH264EncoderSts", {QEL_LOG_LEVEL_WARNING});
    for (const auto& [w, h] : {std::pair{63u, 48u}, std::pair{64u, 47u}})
    {
        CallerPicture small(w, h);
        EXPECT_EQ(d.Encode(small, none, 0), QEL_H264_STATUS_ResolutionMismatch);
    }
    EXPECT_EQ(log.Count("Encoder not configured to encode the input resolution (63 x 48), "
                        "configured to encode 64 x 48"),
              1u);
    EXPECT_EQ(log.Count("(64 x 47)"), 1u);
    EXPECT_EQ(d.Callbacks(), 0u);
    EXPECT_EQ(QelH264EncoderEncodeFromYuv420Image(nullptr, none, nullptr, nullptr, nullptr, nullptr,
                                                  0, nullptr, 0),
              QEL_H264_STATUS_InvalidCodec);
    // A larger picture codes its top-left 64x48: the same reconstruction as
    // that part alone.
    CallerPicture large(80, 64), exact(64, 48);
    large.Fill(0, 1);
    for (int p = 0; p < 3; ++p)
        for (uint32_t y = 0; y < exact.Rows(p); ++y)
            memcpy(exact.Row(p, y), large.Row(p, y), exact.Cols(p));
    ASSERT_EQ(d.Encode(large, none, 0), QEL_H264_STATUS_Success);
    Restart();
    Driven other(c);
    ASSERT_EQ(other.Encode(exact, none, 0), QEL_H264_STATUS_Success);
    EXPECT_EQ(d.recMd5[0], other.recMd5[0]);
}

// The first call makes every layer an IDR picture with the same
// idr_pic_id: the random start (0 from the fixture's source) + 1, or 0 in
// 1-bit mode; a later request for spatial layer 0 alone makes only the
// base layer intra.
TEST_F(DriverStreams, FirstCallIdrEverywhereThenBaseKeyFrameAlone)
{
    for (const bool oneBit : {false, true})
    {
        Restart();
        const Case c{"idr", 352, 288, 1, 3, 0};
        Driven d(c);
        ASSERT_TRUE(d.Ok());
        QelH264Encoder* e = d.Enc();
        e->cfg.idrPicId1BitPrec = oneBit;
        if (oneBit)
            for (uint32_t k = 0; k < 3; ++k)
                e->sqLyrData[k]->idrPicId = 1;
        CallerPicture picture(352, 288);
        picture.Fill(0, 1);
        const uint32_t none[3] = {0, 0, 0};
        ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
        const uint16_t id = QelH264EncoderCurrentSliceGetEffectiveIdrPicId(e, 0);
        EXPECT_EQ(id, oneBit ? 0 : (e->sqLyrData[1]->idrPicId));
        for (uint32_t k = 0; k < 3; ++k)
        {
            const QelH264EncSLyrData* l = e->sqLyrData[k];
            EXPECT_TRUE(QelH264EncoderCurrentSliceIsI(e, k)) << k;
            EXPECT_EQ(QelH264EncoderCurrentSliceGetTemporalId(e, k), 0u) << k;
            EXPECT_EQ(l->nalUnitType, k == 0 ? 5 : 20) << k;
            EXPECT_EQ(l->sliceList[0].core.slice_type, k == 0 ? 2 : 12) << k;
            EXPECT_EQ(QelH264EncoderCurrentSliceGetEffectiveIdrPicId(e, k), id) << k;
            EXPECT_EQ(QelH264EncoderCurrentSliceGetDependencyId(e, k), k);
        }
        picture.Fill(1, 1);
        ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
        const uint32_t baseOnly[3] = {3, 0, 0};
        picture.Fill(2, 1);
        ASSERT_EQ(d.Encode(picture, baseOnly, 0), QEL_H264_STATUS_Success);
        EXPECT_TRUE(QelH264EncoderCurrentSliceIsI(e, 0));
        EXPECT_FALSE(QelH264EncoderCurrentSliceIsI(e, 1));
        EXPECT_FALSE(QelH264EncoderCurrentSliceIsI(e, 2));
    }
}

// Temporal mode 4 above 10 frames per second: after the IDR picture the
// indices 3, 2, 3, then a forced TL0 frame (type 1) with index 0; the NAL
// units carry 3, 2, 3, 0.
TEST_F(DriverStreams, ModeFourIndicesThenForcedTl0)
{
    const Case c{"mode4", 176, 144, 1, 1, 4};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    QelH264Encoder* e = d.Enc();
    CallerPicture picture(176, 144);
    const uint32_t none[3] = {0, 0, 0};
    std::vector<uint32_t> indices, written, types;
    for (uint32_t f = 0; f < 5; ++f)
    {
        picture.Fill(f, 1);
        ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
        indices.push_back(QelH264EncoderCurrentSliceGetTemporalId(e, 0));
        written.push_back(e->sqLyrData[0]->nalTemporalId);
        types.push_back(uint32_t(e->sqLyrData[0]->frameType));
    }
    EXPECT_EQ(indices, (std::vector<uint32_t>{0, 3, 2, 3, 0}));
    EXPECT_EQ(written, (std::vector<uint32_t>{0, 3, 2, 3, 0}));
    EXPECT_EQ(types, (std::vector<uint32_t>{3, 0, 0, 0, 1}));
}

// Padding to the macroblock grid, in the encoder's copy: 350 columns gain
// two copies of the last sample (chroma one), 720 rows of three layers
// gain 48 rows of 128; a width that fills its macroblocks has no copy.
TEST_F(DriverStreams, EdgePaddingValues)
{
    struct Pad
    {
        uint32_t w, h, layers;
    };
    for (const Pad& p : {Pad{350, 288, 1}, Pad{336, 100, 1}, Pad{1280, 720, 3}})
    {
        Restart();
        const Case c{"pad", p.w, p.h, 1, p.layers};
        Driven d(c);
        ASSERT_TRUE(d.Ok());
        QelH264Encoder* e = d.Enc();
        CallerPicture picture(p.w, p.h);
        picture.Fill(0, 3);
        const uint32_t none[3] = {0, 0, 0};
        ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
        const uint32_t mw = 16u * e->cfg.widthInMbs, mh = 16u * e->cfg.heightInMbs;
        if (p.w == mw && p.h == mh)
        {
            EXPECT_EQ(e->edgeImage, nullptr);
            continue;
        }
        ASSERT_NE(e->edgeImage, nullptr);
        const QelImage* edge = e->edgeImage;
        for (int q = 0; q < 3; ++q)
        {
            const uint32_t s = q ? 1 : 0, w = p.w >> s, h = p.h >> s;
            const uint8_t* base = q == 0 ? edge->y : q == 1 ? edge->u : edge->v;
            const size_t pitch = q ? edge->pitchC : edge->pitchY;
            for (uint32_t y = 0; y < (mh >> s); ++y)
                for (uint32_t x = (y < h ? w : 0); x < (mw >> s); ++x)
                {
                    const uint8_t want = y >= h ? (mh - p.h >= 8 ? 128 : base[(y - 1) * pitch + x])
                                         : mw - p.w >= 8 ? 128
                                                         : picture.Row(q, y)[w - 1];
                    ASSERT_EQ(base[y * pitch + x], want) << q << " " << x << "," << y;
                }
        }
    }
}

// A frame graceful degradation drops: status 0, no callback, reported as
// skipped, nothing added to the stream.
TEST_F(DriverStreams, GdDropWithoutCallbacks)
{
    const Case c{"gddrop", 176, 144, 1, 1, 0, false, 1, false, true};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    QelH264Encoder* e = d.Enc();
    CallerPicture picture(176, 144);
    picture.Fill(0, 1);
    const uint32_t none[3] = {0, 0, 0};
    ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
    EXPECT_FALSE(QelH264EncoderIsFrameSkipped(e));
    const size_t bytes = d.stream.size();
    // One frame coded, the next skipped.
    e->gd->curTL = 1;
    e->gd->prevTL = 1;
    picture.Fill(1, 1);
    ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
    EXPECT_TRUE(QelH264EncoderIsFrameSkipped(e));
    EXPECT_EQ(d.Callbacks(), 0u);
    EXPECT_EQ(d.stream.size(), bytes);
}

// The first frame has nothing to filter against: the top layer codes the
// caller's picture as it is.
TEST_F(DriverStreams, FirstFrameCopiedUnfiltered)
{
    const Case c{"firstcopy", 352, 288, 1};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    QelH264Encoder* e = d.Enc();
    CallerPicture picture(352, 288);
    picture.Fill(0, 5);
    const uint32_t none[3] = {0, 0, 0};
    ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
    const QelImage* in = e->sqLyrData[0]->input;
    for (uint32_t y = 0; y < 288; ++y)
        ASSERT_EQ(memcmp(in->y + y * in->pitchY, picture.Row(0, y), 352), 0) << y;
    for (uint32_t y = 0; y < 144; ++y)
        ASSERT_EQ(memcmp(in->u + y * in->pitchC, picture.Row(1, y), 176), 0) << y;
}

// ---- randomised sweep ------------------------------------------------------------------------

// Seeded random configurations (sizes, layers, temporal modes, threads,
// coders, search, intra, transform and slice settings, GD, window sharing,
// key frames, ages): every stream decodes to the reconstruction. A bounded
// set here; QEL_FULL_TESTS with QEL_SWEEP_SEED and QEL_SWEEP_SECONDS for
// the long run (at least 40 cases).
TEST_F(DriverStreams, RandomisedSweep)
{
    const bool full = std::getenv("QEL_FULL_TESTS") != nullptr;
    const char* seedText = std::getenv("QEL_SWEEP_SEED");
    const char* secondsText = std::getenv("QEL_SWEEP_SECONDS");
    const uint32_t seed = seedText ? uint32_t(std::strtoul(seedText, nullptr, 10)) : 2026;
    const double seconds = full && secondsText ? std::strtod(secondsText, nullptr) : 0;
    const uint32_t minimum = full ? 40 : 6;
    // QEL_SWEEP_FIRST: the case to start checking at (the earlier ones are
    // drawn and passed over), to repeat one failure.
    const char* firstText = std::getenv("QEL_SWEEP_FIRST");
    const uint32_t first = firstText ? uint32_t(std::strtoul(firstText, nullptr, 10)) : 0;
    // QEL_SWEEP_ONLY: a comma-separated list of the cases to run, the others
    // passed over, to find which earlier case a failure needs.
    std::vector<uint32_t> only;
    if (const char* onlyText = std::getenv("QEL_SWEEP_ONLY"))
        for (char* end = nullptr; *onlyText; onlyText = *end ? end + 1 : end)
            only.push_back(uint32_t(std::strtoul(onlyText, &end, 10)));
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t lo, uint32_t hi)
    { return uint32_t(lo + rng() % (hi - lo + 1)); };
    const auto started = std::chrono::steady_clock::now();
    uint32_t checked = 0;
    for (uint32_t i = 0;; ++i)
    {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (only.empty() ? i >= minimum && elapsed >= seconds
                         : i > *std::max_element(only.begin(), only.end()))
            break;
        Restart();
        Case c{"sweep", 0, 0, 0};
        c.layers = pick(1, 3);
        const uint32_t maxSide = full && pick(0, 3) == 0 ? 1920 : 400;
        c.width = pick(16u << (c.layers - 1), maxSide);
        c.height = pick(16u << (c.layers - 1), maxSide * 9 / 16 + 16);
        c.frames = pick(2, full ? 8 : 4);
        c.tMode = pick(0, 4);
        c.threads = pick(1, 8);
        c.cabac = pick(0, 1);
        c.sharing = pick(0, 4) == 0;
        c.gd = pick(0, 1);
        c.keyFrameAt = pick(0, 3) == 0 ? pick(1, c.frames) : 0;
        c.ageNs = pick(0, 1) ? int64_t(pick(0, 30)) * 1000000 : 0;
        c.qp = pick(18, 44);
        c.meMethod = pick(0, 2);
        c.maxSliceSize = pick(0, 1) ? pick(100, 1500) : 0;
        c.seed = i;
        // Drawn here, applied to the encoder's copies below (the transform
        // selection goes into the parameter sets, so before construction).
        std::vector<uint32_t> tPicks;
        for (uint32_t k = 0; k < c.layers; ++k)
            for (uint32_t t = 0; t < QEL_H264_ENC_MAX_TLYRS; ++t)
                tPicks.insert(tPicks.end(), {pick(0, 4), pick(0, 2), pick(0, 2), pick(0, 1)});
        for (uint32_t k = 0; k < c.layers; ++k)
            c.transform[k] = pick(0, 3);
        char what[256];
        snprintf(what, sizeof what,
                 "seed %u case %u: %ux%u layers %u tmode %u threads %u cabac %d sharing %d gd %d "
                 "key %u age %lld qp %u me %u slice %u transform %u",
                 seed, i, c.width, c.height, c.layers, c.tMode, c.threads, c.cabac, c.sharing, c.gd,
                 c.keyFrameAt, static_cast<long long>(c.ageNs), c.qp, c.meMethod, c.maxSliceSize,
                 c.transform[c.layers - 1]);
        SCOPED_TRACE(what);
        Driven d(c);
        ASSERT_TRUE(d.Ok());
        QelH264Encoder* e = d.Enc();
        const uint32_t* next = tPicks.data();
        for (uint32_t k = 0; k < e->numSLyrs; ++k)
            for (QelH264EncTLyrCfg& t : e->sLyrCfg[k].tLyrCfg)
            {
                t.iSkipMode = *next++;
                t.iCodingMode = *next++;
                t.meCfg.basic.accuracyMode = *next++;
                t.meCfg.basic.nonSqrBlkMode = *next++;
            }
        e->cfg.dynamicRangeBase128SlopeY = pick(0, 3) == 0 ? uint8_t(pick(100, 160)) : 0;
        if (i < first || (!only.empty() && std::find(only.begin(), only.end(), i) == only.end()))
            continue;
        ++checked;
        ASSERT_EQ(d.Run(), QEL_H264_STATUS_Success);
        if (d.frameEnds.empty())
            continue;
        CheckDriven("sweep", d, e->numSQLyrs);
        if (HasFailure())
            break;
    }
    printf("sweep seed %u: %u cases run\n", seed, checked);
}

} // namespace
