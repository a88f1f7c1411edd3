// The image stage on a constructed encoder, driven frame by frame the way
// the frame driver does: what it makes must not depend on how many threads
// share it (but for the lower layers' band edges, which follow the bands),
// the lower layers' inputs are the 2x2 means of the 3x3 low-pass of the
// layer above, the half-sample planes are the core builder's, nothing is
// allocated per frame, and the background classification follows its
// rules on static and moving pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QelH264EncImageInternal.h"
#include "QelH264EncRc.h"
#include "SDK/Qel/Security/QelMd5.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "SDK/Qel/Video/Common/QelSFilter.h"
#include "SDK/Qel/Video/Common/QelTFilter.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameList.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"

namespace
{

struct StageSetup
{
    uint32_t threads = 1, width = 64, height = 64, layers = 1;
    uint32_t preprocess = 1;
    int32_t spatialFilterCtrl = 0;
    uint8_t slope = 0, offset = 0, minimum = 0, maximum = 255;
    bool synthetic = false;
};

// Sample (x, y) of plane p at frame f: a gradient that moves, with a
// still square that the motion leaves alone.
uint8_t Sample(uint32_t p, uint32_t x, uint32_t y, uint32_t f, bool moving)
{
    if (x < 24 && y < 24)
        return uint8_t(60 + p * 30);
    const uint32_t s = moving ? f * 3 : 0;
    return uint8_t((x * 7 + y * 3 + s + p * 50 + ((x * y) % 11)) & 0xFF);
}

std::string Md5(const uint8_t* p, size_t pitch, uint32_t w, uint32_t h)
{
    QelMd5Ctx ctx;
    QelMd5CtxConstruct(&ctx);
    for (uint32_t y = 0; y < h; ++y)
        QelMd5CtxUpdate(&ctx, p + y * pitch, w);
    uint8_t d[16];
    QelMd5CtxFinal(&ctx, d);
    QelMd5CtxDestruct(&ctx);
    return std::string(reinterpret_cast<char*>(d), 16);
}

class ImageStage
{
  public:
    explicit ImageStage(const StageSetup& s) : s_(s)
    {
        QelH264EncCfg cfg;
        QelH264EncCfgConstruct(&cfg, 1, s.width, s.height);
        cfg.maxThreads = s.threads;
        cfg.synthetic = s.synthetic;
        cfg.dynamicRangeBase128SlopeY = s.slope;
        cfg.dynamicRangeOffsetY = s.offset;
        cfg.dynamicRangeMinY = s.minimum;
        cfg.dynamicRangeMaxY = s.maximum;
        std::vector<QelH264EncSLyrCfg> layers(s.layers);
        std::vector<const QelH264EncSLyrCfg*> list;
        for (auto& l : layers)
        {
            QelH264EncSLyrCfgConstructDefault(&l);
            l.preprocess = s.preprocess;
            list.push_back(&l);
        }
        list.push_back(nullptr);
        enc_ = std::make_unique<QelH264Encoder>();
        e_ = QelH264EncoderConstruct(enc_.get(), &cfg, list.data(), alloc_.Get());
        for (auto& l : layers)
            QelH264EncSLyrCfgDestruct(&l);
        QelH264EncCfgDestruct(&cfg);
        if (e_ == nullptr)
            return;
        T = e_->numSQLyrs - 1;
        const uint32_t w = 16u * e_->cfg.widthInMbs, h = 16u * e_->cfg.heightInMbs;
        input_ = std::make_unique<QelImage>();
        aligned_ = std::make_unique<QelAlignedAllocator>();
        QelAlignedAllocatorConstruct(aligned_.get(), 16, alloc_.Get());
        QelImageConstruct(input_.get(), w, h, 0, 0, aligned_.get());
        for (uint32_t k = 0; k <= T; ++k)
        {
            QelImageInit(&recon_[k], 16, 16);
            e_->sqLyrData[k]->reconPic = &recon_[k];
        }
        e_->rc[T]->spatialFilterCtrl = s.spatialFilterCtrl;
    }
    ~ImageStage()
    {
        if (e_ == nullptr)
            return;
        for (uint32_t k = 0; k <= T; ++k)
        {
            e_->sqLyrData[k]->frameList->numRefIdxL0 = 0;
            e_->sqLyrData[k]->frameList->refPicList0[0] = nullptr;
        }
        QelImageDestruct(input_.get());
        QelAlignedAllocatorDestruct(aligned_.get());
        QelH264EncoderDestruct(e_);
    }

    QelH264Encoder* Enc() { return e_; }
    QelTestAllocator& Alloc() { return alloc_; }
    QelImage* Input() { return input_.get(); }

    // Each layer's reference for half-sample planes and, in the base
    // layer, for the hierarchical search: a stored picture of its frame
    // list holding the top layer's previous input, scaled by sampling.
    void SetReferences(uint32_t f)
    {
        for (uint32_t k = 0; k <= T; ++k)
        {
            QelH264EncSLyrData* l = e_->sqLyrData[k];
            QelImage* r = l->frameList->images[0];
            const uint32_t step = 1u << (T - k);
            for (uint32_t y = 0; y < r->height; ++y)
                for (uint32_t x = 0; x < r->width; ++x)
                    r->y[y * r->pitchY + x] = Sample(0, x * step, y * step, f - 1, true);
            QelImagePad(r);
            r->halfPelReady = 0;
            for (QelImage* d = r->hmeDown; d != nullptr; d = d->hmeDown)
                d->hmeReady = 0;
            r->tFrameIdx = 0;
            l->frameList->refPicList0[0] = r;
            l->frameList->numRefIdxL0 = 1;
        }
    }

    // One frame as the driver runs it: the picture, the layers' frame
    // state, the stage, then the output buffer becomes the previous one.
    void Frame(uint32_t f, bool moving, uint32_t position = 0)
    {
        QelImage* in = input_.get();
        uint8_t* planes[3] = {in->y, in->u, in->v};
        for (uint32_t p = 0; p < 3 && fill; ++p)
        {
            const uint32_t pw = p ? in->width / 2 : in->width, ph = p ? in->height / 2 : in->height;
            const size_t pitch = p ? in->pitchC : in->pitchY;
            for (uint32_t y = 0; y < ph; ++y)
                for (uint32_t x = 0; x < pw; ++x)
                    planes[p][y * pitch + x] = Sample(p, x, y, f, moving);
        }
        for (uint32_t k = 0; k <= T; ++k)
        {
            QelH264EncSLyrData* l = e_->sqLyrData[k];
            l->frameCounter = f;
            l->isI = f == 0;
            l->temporalId = 0;
            recon_[k].tFrameIdx = position;
        }
        if (f > 0 && !keepReferences)
            SetReferences(f);
        const uint32_t out = f & 1;
        for (uint32_t t = 0; t < e_->numThreads; ++t)
        {
            QelH264EncThreadData* td = &e_->threadData[t];
            td->input = &in->yuv;
            td->outBuf = out;
            td->prevBuf = out ^ 1;
        }
        QelH264EncPadInputEdges_(e_, &in->yuv);
        QelH264EncRunImageStage_(e_);
        e_->frameBufValid[out] = 1;
        bkgBlocks = maxDiff = 0;
        for (uint32_t t = 0; t < e_->numThreads; ++t)
        {
            bkgBlocks += e_->threadData[t].bkgBlockCount;
            maxDiff = std::max(maxDiff, e_->threadData[t].maxDiffValue);
        }
    }

    // What the stage made that must not depend on the thread count. The
    // macroblocks' background flags are left out: the lower layers'
    // background pass that follows reads the other bands' flags as they
    // stood before its own clean-up, so they follow the bands; what the
    // classification decided shows in the records and the held samples.
    std::string Products()
    {
        std::string s;
        const QelImage* top = e_->inputImage;
        const uint32_t w = top->width, h = top->height;
        s += Md5(top->y, top->pitchY, w, h) + Md5(top->u, top->pitchC, w / 2, h / 2) +
             Md5(top->v, top->pitchC, w / 2, h / 2);
        const QelH264EncSLyrData* l = e_->sqLyrData[T];
        for (uint32_t m = 0; m < l->numMbs; ++m)
        {
            const QelH264EncMbBkgData& r = e_->mbBkgData[m];
            s += char(r.flags) + std::to_string(r.latched) + "," + std::to_string(r.runLength) +
                 "," + std::to_string(r.diffValue) + "," + std::to_string(r.age) + "," +
                 std::to_string(l->mbMeInfo[m].bkgAge) + ";";
        }
        if (T >= 1)
        {
            const QelImage* in = e_->sqLyrData[T - 1]->input;
            s += Md5(in->y, in->pitchY, in->width, in->height);
        }
        for (uint32_t k = 0; k <= T; ++k)
        {
            const QelImage* r = e_->sqLyrData[k]->frameList->refPicList0[0];
            if (r == nullptr || e_->sqLyrData[k]->frameList->numRefIdxL0 == 0)
                continue;
            for (int i = 0; i < 3; ++i)
                s += Md5(r->halfPel[i] - 28 * ptrdiff_t(r->pitchY) - 28, r->pitchY, r->width + 56,
                         r->height + 56);
        }
        // Below two layers the base layer's input follows the bands.
        const QelH264EncSLyrData* b = e_->sqLyrData[0];
        for (const QelImage* d = T < 2 ? b->dsInput : nullptr; d != nullptr; d = d->hmeDown)
            s += Md5(d->y, d->pitchY, d->width, d->height);
        s += std::to_string(bkgBlocks) + "/" + std::to_string(maxDiff);
        return s;
    }

    uint32_t T = 0;
    bool fill = true;            // Frame() draws the picture
    bool keepReferences = false; // and refreshes the references
    uint32_t bkgBlocks = 0, maxDiff = 0;

  private:
    StageSetup s_;
    QelTestAllocator alloc_;
    std::unique_ptr<QelH264Encoder> enc_;
    QelH264Encoder* e_ = nullptr;
    std::unique_ptr<QelAlignedAllocator> aligned_;
    std::unique_ptr<QelImage> input_;
    QelImage recon_[QEL_H264_ENC_MAX_SQLYRS]{};
};

// The lower layer below j as the bands make it, from plain kernels: each
// thread's rows of layer j low-passed on their own (the top layer's with
// its neighbours' rows), then 2x2 means.
void ExpectLowerInput(QelH264Encoder* e, uint32_t j)
{
    const QelH264EncSLyrData* l = e->sqLyrData[j];
    const QelH264EncSLyrData* low = l->lowerLyr;
    const QelImage* src = l->input;
    const uint32_t T = e->numSQLyrs - 1;
    for (int p = 0; p < 3; ++p)
    {
        const uint8_t* sp = p == 0 ? src->y : p == 1 ? src->u : src->v;
        const size_t pitch = p ? src->pitchC : src->pitchY;
        const uint32_t w = p ? l->width / 2 : l->width;
        std::vector<uint8_t> lpf(pitch * (p ? src->height / 2 : src->height));
        for (uint32_t t = 0; t < e->numThreads; ++t)
        {
            const QelH264EncThreadData& td = e->threadData[t];
            const size_t y0 = (p ? 1 : 2) * size_t(t) * td.bandHeight[j];
            const uint32_t rows = (p ? 1 : 2) * td.bandRows[j];
            QelLpf3x3WholeFrame_C_(sp + y0 * pitch, pitch, w, rows, lpf.data() + y0 * pitch, pitch,
                                   j == T ? td.hasAbove : 0, j == T ? td.hasBelow : 0);
        }
        const QelImage* in = low->input;
        const uint8_t* dp = p == 0 ? in->y : p == 1 ? in->u : in->v;
        const size_t dpitch = p ? in->pitchC : in->pitchY;
        const uint32_t lw = p ? low->width / 2 : low->width;
        const uint32_t lh = p ? in->height / 2 : in->height;
        uint32_t bad = 0;
        for (uint32_t y = 0; y < lh; ++y)
            for (uint32_t x = 0; x < lw; ++x)
            {
                const uint8_t* a = lpf.data() + 2 * y * pitch + 2 * x;
                bad +=
                    dp[y * dpitch + x] != uint8_t((a[0] + a[1] + a[pitch] + a[pitch + 1] + 2) >> 2);
            }
        EXPECT_EQ(0u, bad) << "layer " << j - 1 << " plane " << p;
    }
}

// The half-sample planes of layer k's reference (every layer's when k is
// -1) over the region the search reaches, against the core's builder.
void ExpectHalfPel(QelH264Encoder* e, int32_t only = -1)
{
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
    {
        if (only >= 0 && k != uint32_t(only))
            continue;
        const QelImage* r = e->sqLyrData[k]->frameList->refPicList0[0];
        const uint64_t w = r->width + 56, h = r->height + 56;
        const ptrdiff_t at = -28 * ptrdiff_t(r->pitchY) - 28;
        std::vector<uint8_t> planes[3];
        for (auto& p : planes)
            p.resize(r->pitchY * h);
        std::vector<int16_t> tmp(2 * size_t(r->pitchY));
        QelImageCreateHalfPelImages_C_(r->y + at, planes[0].data(), planes[1].data(),
                                       planes[2].data(), r->pitchY, w, h, tmp.data());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Md5(planes[i].data(), r->pitchY, uint32_t(w), uint32_t(h)),
                      Md5(r->halfPel[i] + at, r->pitchY, uint32_t(w), uint32_t(h)))
                << "layer " << k << " plane " << i;
    }
}

// The hierarchical pictures: the base input's chain and the reference's
// chain (padded by 32) are 2x2 means, level by level.
void ExpectHmeChains(QelH264Encoder* e)
{
    const QelH264EncSLyrData* b = e->sqLyrData[0];
    const QelImage* chains[2] = {b->input, b->frameList->refPicList0[0]};
    for (const QelImage* up : chains)
        for (const QelImage* d = up->hmeDown; d != nullptr && up != nullptr; up = d, d = d->hmeDown)
        {
            uint32_t bad = 0;
            for (uint32_t y = 0; y < d->height; ++y)
                for (uint32_t x = 0; x < d->width; ++x)
                {
                    const uint8_t* a = up->y + 2 * y * up->pitchY + 2 * x;
                    bad += d->y[y * d->pitchY + x] !=
                           uint8_t((a[0] + a[1] + a[up->pitchY] + a[up->pitchY + 1] + 2) >> 2);
                }
            EXPECT_EQ(0u, bad) << d->width << "x" << d->height;
        }
    const QelImage* r = b->frameList->refPicList0[0]->hmeDown;
    // Padding: the corner sample reaches 32 samples out.
    EXPECT_EQ(r->y[0], r->y[-32 * ptrdiff_t(r->pitchY) - 32]);
    const size_t last = size_t(r->height - 1) * r->pitchY + r->width - 1;
    EXPECT_EQ(r->y[last], r->y[last + 32 * r->pitchY + 32]);
}

struct ThreadRow
{
    uint32_t width, height, layers;
    int32_t spatialFilterCtrl;
};

TEST(QelH264EncImageTest, ProductsDoNotDependOnTheThreadCount)
{
    const ThreadRow rows[] = {
        {640, 384, 3, 3}, // three layers, strong spatial filter
        {352, 288, 2, 2}, // two layers, mild spatial filter
        {350, 288, 1, 0}, // one layer, a width that is not a macroblock multiple
    };
    constexpr uint32_t kFrames = 4;
    for (const ThreadRow& row : rows)
    {
        std::vector<std::string> reference;
        for (uint32_t threads : {1u, 2u, 4u})
        {
            SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + " layers " +
                         std::to_string(row.layers) + " threads " + std::to_string(threads));
            StageSetup s;
            s.threads = threads;
            s.width = row.width;
            s.height = row.height;
            s.layers = row.layers;
            s.spatialFilterCtrl = row.spatialFilterCtrl;
            ImageStage stage(s);
            QelH264Encoder* e = stage.Enc();
            ASSERT_NE(nullptr, e);
            ASSERT_EQ(threads, e->numThreads);
            size_t calls = 0;
            for (uint32_t f = 0; f < kFrames; ++f)
            {
                stage.Frame(f, true);
                if (f == 1)
                    calls = stage.Alloc().Calls();
                const std::string products = stage.Products();
                if (threads == 1)
                {
                    reference.push_back(products);
                }
                else
                {
                    EXPECT_EQ(reference[f], products) << "frame " << f;
                }
                for (uint32_t j = e->numSQLyrs - 1; j >= 1; --j)
                    ExpectLowerInput(e, j);
                if (f > 0)
                {
                    ExpectHalfPel(e);
                    ExpectHmeChains(e);
                }
            }
            // The worker pool takes a job record per thread and frame; the
            // stage itself allocates nothing.
            const size_t poolJobs = threads > 1 ? threads * (kFrames - 2) : 0;
            EXPECT_EQ(calls + poolJobs, stage.Alloc().Calls()) << "allocation during a frame";
        }
    }
}

// First frame: the output is the picture (luma mapped by the dynamic
// range), nothing is counted, the records stay as they were.
TEST(QelH264EncImageTest, FirstFrameCopiesTheInput)
{
    struct Row
    {
        uint8_t slope, offset, minimum, maximum;
        uint8_t in0, out0, in255, out255;
    };
    const Row rows[] = {
        {128, 16, 16, 235, 0, 16, 255, 235}, // full range into 16..235
        {0, 40, 50, 60, 0, 0, 255, 255},     // slope 0: unchanged
    };
    for (const Row& r : rows)
    {
        StageSetup s;
        s.slope = r.slope;
        s.offset = r.offset;
        s.minimum = r.minimum;
        s.maximum = r.maximum;
        s.spatialFilterCtrl = 3;
        ImageStage stage(s);
        QelH264Encoder* e = stage.Enc();
        ASSERT_NE(nullptr, e);
        e->mbBkgData[5].diffValue = 77;
        QelImage* in = stage.Input();
        stage.Frame(0, false);
        // Two extreme samples, and the first frame again.
        e->frameBufValid[0] = e->frameBufValid[1] = 0;
        in->y[30] = 0;
        in->y[31] = 255;
        stage.fill = false;
        stage.Frame(0, false);
        const QelImage* out = e->frameBuf[0];
        EXPECT_EQ(r.out0, out->y[30]);
        EXPECT_EQ(r.out255, out->y[31]);
        if (r.slope == 0)
        {
            EXPECT_EQ(Md5(in->y, in->pitchY, 64, 64), Md5(out->y, out->pitchY, 64, 64));
        }
        EXPECT_EQ(Md5(in->u, in->pitchC, 32, 32), Md5(out->u, out->pitchC, 32, 32));
        // The top layer codes an unfiltered copy.
        EXPECT_EQ(Md5(out->y, out->pitchY, 64, 64),
                  Md5(e->inputImage->y, e->inputImage->pitchY, 64, 64));
        EXPECT_EQ(0u, stage.bkgBlocks);
        EXPECT_EQ(0u, stage.maxDiff);
        EXPECT_EQ(77u, e->mbBkgData[5].diffValue);
    }
}

// A still picture: the classification latches after the run the
// pre-processing asks for, flags before frame 24 are the filter's own, an
// isolated block loses its background bit, and the ages count down.
TEST(QelH264EncImageTest, StillPictureLatchesAfterItsRun)
{
    for (uint32_t preprocess : {1u, 0u})
    {
        SCOPED_TRACE(preprocess);
        StageSetup s;
        s.preprocess = preprocess;
        s.spatialFilterCtrl = 3;
        ImageStage stage(s);
        QelH264Encoder* e = stage.Enc();
        ASSERT_NE(nullptr, e);
        QelH264EncSLyrData* top = e->sqLyrData[0];
        const uint32_t inner = 5; // (1, 1) of 4x4
        int latchedAt = -1;
        for (uint32_t f = 0; f < 12; ++f)
        {
            stage.Frame(f, false);
            if (f > 0)
            {
                EXPECT_EQ(16u, stage.bkgBlocks) << f;
            }
            if (latchedAt < 0 && e->mbBkgData[inner].latched)
                latchedAt = int(f);
            // Before frame 24 the flags are the filter's, plus bit 3; until
            // the neighbours latch the block counts as isolated.
            const uint8_t flags = top->mbMeInfo[inner].bkgFlags;
            if (f > 0)
            {
                EXPECT_EQ(latchedAt >= 0 ? 0x0F : 0x0E, flags & 0x0F) << f;
            }
        }
        // The run (counted from the first frame, whose records start
        // still) must exceed 6 frames with pre-processing, 0 without.
        EXPECT_EQ(preprocess ? 6 : 0, latchedAt);
        EXPECT_EQ(0, e->mbBkgData[inner].age);
        // 600 while changing, then one less per background frame.
        EXPECT_EQ(preprocess ? 600 - 6 : -12, top->mbMeInfo[inner].bkgAge);
    }
}

// A 96x96 stage whose luma the test draws itself: the chroma grey, and
// the rows of the coded luma that differ from the drawn picture counted.
class DrawnStage : public ImageStage
{
  public:
    DrawnStage() : ImageStage(Setup()) { fill = false; }

    void GreyChroma()
    {
        QelImage* in = Input();
        for (uint32_t y = 0; y < in->height / 2; ++y)
        {
            memset(in->u + y * in->pitchC, 128, in->width / 2);
            memset(in->v + y * in->pitchC, 128, in->width / 2);
        }
    }

    uint32_t ChangedRows()
    {
        const QelImage* in = Input();
        const QelImage* out = Enc()->inputImage;
        uint32_t rows = 0;
        for (uint32_t y = 0; y < in->height; ++y)
            rows += memcmp(out->y + y * out->pitchY, in->y + y * in->pitchY, in->width) != 0;
        return rows;
    }

  private:
    static StageSetup Setup()
    {
        StageSetup s;
        s.width = s.height = 96;
        return s;
    }
};

// A slow pan of smooth texture changes each sample by a level or so: the
// filter must pass it through as it comes (blending it with the previous
// frame froze it: (7a + 9p + 8) >> 4 is p when a = p + 1) and no block may
// be background; the same texture held still, with a level of noise, is
// still filtered and latches.
TEST(QelH264EncImageTest, SmoothPanIsNotBackground)
{
    for (const bool moving : {true, false})
    {
        SCOPED_TRACE(moving);
        DrawnStage stage;
        QelH264Encoder* e = stage.Enc();
        ASSERT_NE(nullptr, e);
        QelImage* in = stage.Input();
        uint32_t filtered = 0;
        for (uint32_t f = 0; f < 30; ++f)
        {
            for (uint32_t y = 0; y < in->height; ++y)
                for (uint32_t x = 0; x < in->width; ++x)
                {
                    // A triangle wave of period 16 over 8 levels, rows
                    // offset, moving one sample a frame.
                    const uint32_t u = (x + (moving ? f : 0) + y / 2) % 16;
                    // Still: a level of noise that keeps every row's sum (a
                    // row's phase drawn per frame).
                    const uint32_t hash = (y * 104729u + f * 31337u) * 2654435761u;
                    const uint32_t noise = moving ? 0 : (x + (hash >> 17)) & 1;
                    in->y[y * in->pitchY + x] = uint8_t(100 + (u < 8 ? u : 16 - u) + noise);
                }
            stage.GreyChroma();
            stage.Frame(f, false);
            // The first compared frame tells the flat blocks' motion.
            if (f < 2)
                continue;
            filtered += stage.ChangedRows();
            for (uint32_t m = 0; m < e->sqLyrData[0]->numMbs && moving; ++m)
                EXPECT_NE(7, e->sqLyrData[0]->mbMeInfo[m].bkgFlags & 7) << f << " " << m;
        }
        const uint32_t latched = [&]
        {
            uint32_t n = 0;
            for (uint32_t m = 0; m < e->sqLyrData[0]->numMbs; ++m)
                n += e->mbBkgData[m].latched;
            return n;
        }();
        if (moving)
        {
            EXPECT_EQ(0u, filtered);
            EXPECT_EQ(0u, latched);
        }
        else
        {
            EXPECT_LT(0u, filtered);
            EXPECT_EQ(e->sqLyrData[0]->numMbs, latched);
        }
    }
}

// A slow rotation or zoom moves most of a picture by less than a sample a
// frame: each block still matches best in place, yet blended with the
// previous frame it is dragged back towards where it was, further each
// frame (the filter blends with its own last output). Texture moving a
// quarter sample a frame, to the right or down, must come through as it
// comes and never be background. Held still it latches everywhere: with a
// level of noise (and is filtered), and without noise over steps at the
// blocks' edges, which make a block match a sample to one side worse than
// to the other as a motion would, while it matches exactly in place.
TEST(QelH264EncImageTest, SubSampleMotionIsNotBlended)
{
    struct Case
    {
        uint32_t dx, dy; // quarter samples a frame
        bool noise, steps;
    };
    for (const Case c : {Case{1, 0, false, false}, Case{0, 1, false, false},
                         Case{0, 0, true, false}, Case{0, 0, false, true}})
    {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << (c.noise ? " noise" : "")
                                        << (c.steps ? " steps" : ""));
        const bool moving = c.dx + c.dy != 0;
        DrawnStage stage;
        QelH264Encoder* e = stage.Enc();
        ASSERT_NE(nullptr, e);
        QelImage* in = stage.Input();
        uint32_t filtered = 0, background = 0;
        for (uint32_t f = 0; f < 30; ++f)
        {
            const double u0 = 0.25 * c.dx * f, v0 = 0.25 * c.dy * f;
            for (uint32_t y = 0; y < in->height; ++y)
                for (uint32_t x = 0; x < in->width; ++x)
                {
                    // Waves of 12 and 17 samples, 20 and 12 levels deep;
                    // over the steps (0, 40, 80 and down again, each a block
                    // wide) a tenth as deep.
                    const double u = x - u0, v = y - v0;
                    double w =
                        20 * std::sin(u * 0.5236 + v * 0.2) + 12 * std::sin(v * 0.3696 - u * 0.1);
                    if (c.steps)
                        w = w / 10 + 40.0 * ((x / 16) % 3) - 40;
                    const uint32_t hash = (y * 104729u + x * 7919u + f * 31337u) * 2654435761u;
                    in->y[y * in->pitchY + x] = uint8_t(128.5 + w + (c.noise ? hash >> 31 : 0));
                }
            stage.GreyChroma();
            stage.Frame(f, false);
            if (f < 2)
                continue;
            filtered += stage.ChangedRows();
            for (uint32_t m = 0; m < e->sqLyrData[0]->numMbs; ++m)
                background += (e->sqLyrData[0]->mbMeInfo[m].bkgFlags & 7) == 7;
        }
        uint32_t latched = 0;
        for (uint32_t m = 0; m < e->sqLyrData[0]->numMbs; ++m)
            latched += e->mbBkgData[m].latched;
        if (moving)
        {
            EXPECT_EQ(0u, filtered);
            EXPECT_EQ(0u, background);
        }
        else
        {
            EXPECT_EQ(e->sqLyrData[0]->numMbs, latched);
        }
        if (c.noise)
        {
            EXPECT_LT(0u, filtered);
        }
    }
}

// A shaking camera moves the picture by several samples a frame: its
// structured half differs in place (no shift of one sample matches it) and
// its smooth half stays flat. The picture moves as a whole, so from the
// frame after the first compared one the flat blocks must come through as
// they are (blended, the smooth half was smeared over where it had been).
// A cut to another picture changes every block in place and leaves none
// flat: it is not a camera move, and the flat blocks of a still picture
// after it are filtered again.
TEST(QelH264EncImageTest, ShakeMovesFlatBlocksACutDoesNot)
{
    for (const bool shake : {true, false})
    {
        SCOPED_TRACE(shake);
        DrawnStage stage;
        QelH264Encoder* e = stage.Enc();
        ASSERT_NE(nullptr, e);
        QelImage* in = stage.Input();
        // Columns 0-47: a triangle wave two levels a sample; 48-95: a
        // ramp of a level every 12 samples. The cut swaps the halves.
        const auto sample = [](uint32_t x, uint32_t offset, bool swapped)
        {
            const uint32_t u = (x + offset) % 64;
            const bool wave = (x < 48) != swapped;
            return uint8_t(wave ? 60 + (u < 32 ? 2 * u : 128 - 2 * u) : 100 + (x + offset) / 12);
        };
        uint32_t filtered = 0;
        for (uint32_t f = 0; f < 8; ++f)
        {
            // The shake: ten samples to one side and back every frame.
            const uint32_t offset = shake ? 10 * (f % 2) : 0;
            const bool swapped = !shake && f >= 4;
            for (uint32_t y = 0; y < in->height; ++y)
                for (uint32_t x = 0; x < in->width; ++x)
                    in->y[y * in->pitchY + x] = sample(x, offset, swapped);
            stage.GreyChroma();
            stage.Frame(f, false);
            if (shake && f >= 2)
            {
                EXPECT_EQ(1, e->panning) << f;
                filtered += stage.ChangedRows();
            }
            if (!shake)
            {
                EXPECT_EQ(0, e->panning) << f;
            }
        }
        EXPECT_EQ(0u, filtered);
    }
}

// A pan over mostly smooth content: after a start with 12 of the 36 blocks
// textured (a wave), only 8 are, fewer than the quarter of the picture that
// starts a pan, and the smooth ramp around them tells no motion. The
// picture must stay a pan, so the ramp comes through unblended (taken as
// still, it was blended with where it had been). A cut to a textured still
// picture after the same start ends the pan.
TEST(QelH264EncImageTest, PanKeepsMovingWhileFewBlocksTellACutEndsIt)
{
    for (const bool cut : {false, true})
    {
        SCOPED_TRACE(cut);
        DrawnStage stage;
        QelH264Encoder* e = stage.Enc();
        ASSERT_NE(nullptr, e);
        QelImage* in = stage.Input();
        const auto wave = [](uint32_t u) { return u % 64 < 32 ? 2 * (u % 32) : 62 - 2 * (u % 32); };
        uint32_t filtered = 0;
        for (uint32_t f = 0; f < 12; ++f)
        {
            // Content moves one sample left a frame. Frames 0-3: the wave
            // over the first 32 columns of content (12 blocks); then over
            // its first 64 rows only (8 blocks).
            const uint32_t rows = f < 4 ? 96 : 64;
            for (uint32_t y = 0; y < in->height; ++y)
                for (uint32_t x = 0; x < in->width; ++x)
                {
                    const uint32_t u = x + f;
                    uint32_t v = u < 32 && y < rows ? 60 + wave(u) : 100 + u / 4;
                    if (cut && f >= 4)
                        v = 60 + wave(2 * y + x / 3);
                    in->y[y * in->pitchY + x] = uint8_t(v);
                }
            stage.GreyChroma();
            stage.Frame(f, false);
            if (f == 0)
                continue;
            // The cut frame itself changes every block in place.
            EXPECT_EQ(cut && f >= 4 ? 0 : 1, e->panning) << f;
            if (!cut && f >= 2)
                filtered += stage.ChangedRows();
        }
        EXPECT_EQ(0u, filtered);
    }
}

// With the temporal filter off no frame is compared with the one before:
// no block may ever become background (every one latched after the run
// and the picture was coded frozen).
TEST(QelH264EncImageTest, FilterOffLatchesNothing)
{
    StageSetup s;
    ImageStage stage(s);
    QelH264Encoder* e = stage.Enc();
    ASSERT_NE(nullptr, e);
    QelTFilterSetOn(&e->cfg.tFilter, 0);
    for (uint32_t f = 0; f < 30; ++f)
    {
        stage.Frame(f, f % 2 == 0);
        // As the frame driver leaves the buffers with the filter off.
        e->frameBufValid[0] = e->frameBufValid[1] = 0;
        for (uint32_t m = 0; m < e->sqLyrData[0]->numMbs; ++m)
        {
            EXPECT_EQ(0, e->mbBkgData[m].latched) << f << " " << m;
            EXPECT_NE(7, e->sqLyrData[0]->mbMeInfo[m].bkgFlags & 7) << f << " " << m;
        }
    }
}

// Temporal positions 1-3 keep a latched block only while it stays still;
// position 4 and above leave the records alone; window sharing at the low
// frame rate leaves them alone too and calls every unchanged block
// background.
TEST(QelH264EncImageTest, ClassificationByPositionAndSharing)
{
    StageSetup s;
    s.synthetic = true;
    ImageStage stage(s);
    QelH264Encoder* e = stage.Enc();
    ASSERT_NE(nullptr, e);
    QelH264EncSLyrData* top = e->sqLyrData[0];
    for (uint32_t f = 0; f < 9; ++f)
        stage.Frame(f, false);
    ASSERT_EQ(1, e->mbBkgData[5].latched);
    // Moving at position 4: nothing changes in the records.
    const QelH264EncMbBkgData before = e->mbBkgData[15];
    stage.Frame(9, true, 4);
    EXPECT_EQ(before.runLength, e->mbBkgData[15].runLength);
    EXPECT_EQ(before.age, e->mbBkgData[15].age);
    // Moving at position 2: a latched moving block is no longer background.
    stage.Frame(10, true, 2);
    EXPECT_EQ(0, e->mbBkgData[15].flags & 1);
    EXPECT_EQ(1, e->mbBkgData[15].age);
    EXPECT_EQ(600, top->mbMeInfo[15].bkgAge);
    // Still again, window sharing at the low rate: records untouched,
    // every unchanged block background.
    top->afrLow = 1;
    const QelH264EncMbBkgData held = e->mbBkgData[15];
    stage.Frame(11, true, 2);
    stage.Frame(12, true, 0);
    EXPECT_EQ(held.age, e->mbBkgData[15].age);
    EXPECT_EQ(held.runLength, e->mbBkgData[15].runLength);
    EXPECT_EQ(7, top->mbMeInfo[0].bkgFlags & 7); // the still square, diff 0
}

// A degraded dyadic top layer gets no half-sample planes for a reference
// at position 2 when the layer below refines in half samples only; every
// other combination gets them.
TEST(QelH264EncImageTest, HalfSampleSkipUnderDegradation)
{
    struct Row
    {
        uint32_t gdLevel, position, lowerAccuracy;
        bool built;
    };
    const Row rows[] = {
        {1, 2, 1, false}, // the skip
        {1, 6, 1, false}, // position mod 4
        {0, 2, 1, true},  // not degraded
        {1, 1, 1, true},  // another position
        {1, 2, 2, true},  // the layer below refines in quarter samples
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.gdLevel) + " " + std::to_string(row.position) + " " +
                     std::to_string(row.lowerAccuracy));
        StageSetup s;
        s.width = s.height = 64;
        s.layers = 2;
        ImageStage stage(s);
        QelH264Encoder* e = stage.Enc();
        ASSERT_NE(nullptr, e);
        stage.Frame(0, true);
        stage.SetReferences(1);
        e->gd->spatialLevel[1] = row.gdLevel;
        e->sqLyrData[0]->meAccuracy = row.lowerAccuracy;
        QelImage* top = e->sqLyrData[1]->frameList->refPicList0[0];
        top->tFrameIdx = row.position;
        memset(top->halfPel[1], 0x5A, 16);
        stage.keepReferences = true;
        stage.Frame(1, true);
        EXPECT_EQ(row.built, top->halfPel[1][0] != 0x5A || top->halfPel[1][15] != 0x5A);
        // The layer below is never skipped.
        EXPECT_NO_FATAL_FAILURE(ExpectHalfPel(e, 0));
    }
}

TEST(QelH264EncImageTest, SurroundingBackground)
{
    // 3x3 macroblocks, background everywhere but the centre.
    QelH264EncMbBkgData r[9]{};
    for (auto& x : r)
        x.flags = 1;
    r[4].flags = 0;
    struct Row
    {
        uint32_t mb;
        bool top, bottom, left, right;
        uint32_t expected;
    };
    const Row rows[] = {
        {0, false, true, false, true, 4 + 2}, // corner: edge credit and two of three
        {1, false, true, true, true, 2 + 4},  // top edge: five neighbours, one not
        {4, true, true, true, true, 8},       // centre: all eight
        {8, true, false, true, false, 4 + 2},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected,
                  detectSurroundingBkgFlag_(row.mb, r, 3, row.top, row.bottom, row.left, row.right))
            << row.mb;
}

} // namespace
