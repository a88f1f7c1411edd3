#pragma once
// A two- or three-layer, one-thread test encoder: a base layer and dyadic
// enhancement layers over it, their records, pictures, parameter sets and
// slice records set up by hand the way construction and the frame driver
// will; each access unit codes the base layer's slices (each behind its
// prefix unit), then each enhancement layer's, through the slice loop. A
// lower layer's input is the 2x2 mean of the input above it. Deblocking
// stays off in both layers and between them, so that every reconstruction is
// the decoded picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QelH264EncMb.h"
#include "QelH264EncMeTestUtil.h"
#include "QelH264EncSyntax.h"
#include "SDK/Qel/Security/QelMd5.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelUpsample.h"

namespace qel_enc_test
{

inline std::string Md5Of(QelMd5Ctx* ctx)
{
    uint8_t d[16];
    QelMd5CtxFinal(ctx, d);
    QelMd5CtxDestruct(ctx);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d)
        s += {hex[b >> 4], hex[b & 15]};
    return s;
}

// Planes of rows `pitch` apart (chroma half size), visible part only.
inline std::string PlanesMd5(const uint8_t* const planes[3], const uint64_t pitches[3],
                             uint32_t width, uint32_t height)
{
    QelMd5Ctx ctx;
    QelMd5CtxConstruct(&ctx);
    for (int p = 0; p < 3; ++p)
        for (uint32_t y = 0; y < (p ? height / 2 : height); ++y)
            QelMd5CtxUpdate(&ctx, planes[p] + y * pitches[p], p ? width / 2 : width);
    return Md5Of(&ctx);
}

inline std::string ImageMd5(const QelImage* im, uint32_t width, uint32_t height)
{
    const uint8_t* const planes[3] = {im->y, im->u, im->v};
    const uint64_t pitches[3] = {im->pitchY, im->pitchC, im->pitchC};
    return PlanesMd5(planes, pitches, width, height);
}

struct TwoLayerRow
{
    const char* name;
    const char* source; // lavfi source of the top layer's pictures
    uint32_t width;     // the top layer, multiples of 16 << (layers - 1)
    uint32_t height;
    uint32_t frames; // the first an IDR picture, then P pictures
    uint32_t qpBase; // fixed QPs: the base layer, the layers above
    uint32_t qpUpper;
    bool cabac = false;
    uint32_t maxSliceSize = 0; // 0: no limit, in every layer
    uint32_t transform8x8 = 0; // mode of every layer
    uint32_t meAccuracy = 2;   // of every layer (the lower one's decides refinement)
    uint32_t meMethod = 1;     // 0 full, 1 diamond
    uint8_t me8x8 = 1;         // the upper layers' re-search of 16x16 macroblocks
    bool skippedUpper = false; // P pictures of the upper layers as skipped slices
    bool upperRegions = false; // the upper layers' P pictures in two regions split mid-row
    bool refreshWalk = false;  // the base layer's intra refresh walk: a column per picture
    uint32_t layers = 2;       // 2 or 3, each twice the size of the one below
};

// One layer's records and pictures: input, three reconstructions in turn
// and, below the top, the inter-layer intra picture and the residue picture
// the layer above predicts from.
struct TestLayer
{
    Layer layer;
    Picture input, intra;
    Picture pics[3];
    QelAlignedAllocator aligned{};
    QelImage residue{};
    bool residueOk = false;
    QelH264EncSlice slice;
    std::vector<uint8_t> avail, work, starts;

    TestLayer(QelTestAllocator& alloc, uint32_t w, uint32_t h)
        : layer(w, h, w + 64, w / 2 + 32, w), input(alloc, w, h, false),
          intra(alloc, w, h, false), pics{{alloc, w, h, true},
                                          {alloc, w, h, true},
                                          {alloc, w, h, true}}
    {
        QelAlignedAllocatorConstruct(&aligned, 16, alloc.Get());
        residueOk = QelImageConstructResidue(&residue, w, h, 0, &aligned) != nullptr;
    }
    ~TestLayer()
    {
        if (residueOk)
            QelImageDestruct(&residue);
        QelAlignedAllocatorDestruct(&aligned);
    }
};

class TwoLayerEncoder
{
  public:
    explicit TwoLayerEncoder(const TwoLayerRow& row) : row_(row)
    {
        const uint32_t n = row.layers;
        for (uint32_t i = 0; i < n; ++i)
            layers_.push_back(std::make_unique<TestLayer>(alloc_, row.width >> (n - 1 - i),
                                                          row.height >> (n - 1 - i)));
        enc_ = std::make_unique<QelH264Encoder>();
        memset(enc_.get(), 0, sizeof(QelH264Encoder));
        enc_->cfg.annexB = true;
        enc_->cfg.activeCodecVersion = 2;
        enc_->allocator = alloc_.Get();
        enc_->numSQLyrs = n;
        enc_->fps = 15;
        QelMutexConstruct(&enc_->mutex);
        const bool t8 = row.transform8x8 != 0;
        for (uint8_t i = 0; i < n; ++i)
        {
            TestLayer& t = *layers_[i];
            QelH264EncSLyrData& l = t.layer.lyr;
            QelH264EncInitSps_(&enc_->sps[i], i, l.width, l.height, 15, 0, false, row.cabac, t8, 1,
                               1);
            enc_->spsIdx[i] = i;
            enc_->lastPpsId[i] = i;
            // Single-loop decoding: the intra macroblocks of the layers
            // below predict from intra samples only.
            QelInitPps(&pps_[i], i, i, row.cabac ? 1 : 0, uint8_t(i ? row.qpUpper : row.qpBase),
                       uint32_t(i) + 1 < n);
            enc_->sqLyrData[i] = &l;
            l.pps = &pps_[i];
            l.sps = &enc_->sps[i];
            l.qp = uint8_t(i ? row.qpUpper : row.qpBase);
            l.sliceList = &t.slice;
            l.reconstruct = 1;
            l.meMethod = row.meMethod;
            l.meAccuracy = row.meAccuracy;
            l.searchRangeX = l.searchRangeY = 16;
            l.iSkipMode = 1;
            l.transform8x8Mode = row.transform8x8;
            l.fps = 15;
            l.input = t.input.Get();
            t.avail.resize(l.numMbs);
            t.work.resize(l.numMbs);
            t.starts.resize(l.numMbs);
            QelNeighborsSet16x16Blk_(l.mbWidth, l.mbHeight, t.avail.data());
            l.availMask = t.avail.data();
            l.availWork = t.work.data();
            l.codedMap = t.starts.data();
            QelMbListInit(l.mb, l.numMbs);
            memset(&t.slice, 0, sizeof t.slice);
            QelSliceSetInvTrans4x4Fn(&t.slice.core, false);
            if (uint32_t(i) + 1 < n)
            {
                l.constrainedIntraPred = 1;
                l.resReconImg = &t.residue;
                l.ilIntraImgCur = t.intra.Get();
                l.upperLyr = &layers_[i + 1]->layer.lyr;
            }
            if (i == 0)
            {
                l.isLowestLyr = 1;
                l.noInterLayerPredFlag = 1;
                continue;
            }
            QelH264EncSLyrData& b = layers_[i - 1]->layer.lyr;
            l.dependencyId = i;
            l.refDqId = uint8_t(16 * (i - 1));
            l.interLayerDeblockIdc = 1;
            l.lowerLyr = &b;
            l.sMode = 1;
            l.me8x8 = row.me8x8;
            l.intraUpsampleFn = QelResampleIntraPixels1To2_;
            QelResamplingInfoInit(&l.resamplingInfo, enc_->sps[i].level_idc, l.width, l.height,
                                  b.width, b.height, 0, 0, 0, 0);
        }
        enc_->pps = pps_;
        out_.resize(2 << 20);
    }
    ~TwoLayerEncoder() { QelMutexDestruct(&enc_->mutex); }

    // Parameter sets, then an access unit per picture of yuv (the upper
    // layer's size).
    std::vector<uint8_t> Encode(const std::vector<uint8_t>& yuv)
    {
        for (const auto& t : layers_)
            EXPECT_TRUE(t->residueOk);
        std::vector<uint8_t> stream;
        QelDataBuffer buf;
        QelDataBufferConstruct(&buf, 1024, alloc_.Get());
        for (uint32_t i = 0; i < row_.layers; ++i)
        {
            EXPECT_EQ(QelH264EncoderGetSeqParamSet(enc_.get(), i, &buf), QEL_H264_STATUS_Success);
            Append(&stream, buf);
        }
        for (uint32_t i = 0; i < row_.layers; ++i)
        {
            uint32_t n = 0;
            EXPECT_EQ(QelH264EncoderGetPicParamSets(enc_.get(), i, &buf, &n),
                      QEL_H264_STATUS_Success);
            Append(&stream, buf);
        }
        QelDataBufferDestruct(&buf);
        const size_t frameBytes = size_t(row_.width) * row_.height * 3 / 2;
        for (uint32_t f = 0; f * frameBytes < yuv.size(); ++f)
        {
            EncodeFrame(yuv.data() + f * frameBytes, f, &stream);
            if (::testing::Test::HasFatalFailure())
                break;
            frameEnds.push_back(stream.size());
        }
        return stream;
    }

    std::vector<std::string> recMd5[3]; // per layer and picture
    std::vector<size_t> frameEnds;      // stream offset after each access unit
    uint32_t upperSlices = 0;
    // Inherited inter macroblocks of the upper layer, and how they went out.
    uint32_t upperInter = 0, upperBaseMode = 0, upperResPred = 0, upperSkip = 0;
    uint32_t upperResearched = 0; // inherited 16x16 macroblocks with an edge mask
    uint32_t baseRefreshed = 0;   // intra macroblocks of the base layer's P pictures

  private:
    static void Append(std::vector<uint8_t>* s, QelDataBuffer& b)
    {
        const uint8_t* d = QelDataBufferGetData(&b);
        s->insert(s->end(), d, d + QelDataBufferGetLength(&b));
    }

    // Each layer's input: the picture given for the top layer, 2x2 means
    // of the layer above for each one below.
    void MakeInputs(const uint8_t* src)
    {
        const uint32_t n = row_.layers;
        QelImage* top = layers_[n - 1]->input.Get();
        const uint32_t w = row_.width, h = row_.height;
        const uint8_t* planes[3] = {src, src + w * h, src + w * h + w * h / 4};
        uint8_t* tops[3] = {top->y, top->u, top->v};
        for (int p = 0; p < 3; ++p)
        {
            const uint32_t pw = p ? w / 2 : w, ph = p ? h / 2 : h;
            const uint32_t pitch = p ? top->pitchC : top->pitchY;
            for (uint32_t y = 0; y < ph; ++y)
                memcpy(tops[p] + size_t(y) * pitch, planes[p] + size_t(y) * pw, pw);
        }
        for (uint32_t i = n - 1; i-- > 0;)
        {
            const QelImage* up = layers_[i + 1]->input.Get();
            QelImage* in = layers_[i]->input.Get();
            const uint8_t* ups[3] = {up->y, up->u, up->v};
            uint8_t* downs[3] = {in->y, in->u, in->v};
            const uint32_t lw = layers_[i]->layer.lyr.width, lh = layers_[i]->layer.lyr.height;
            for (int p = 0; p < 3; ++p)
            {
                const uint32_t upPitch = p ? up->pitchC : up->pitchY;
                const uint32_t pitch = p ? in->pitchC : in->pitchY;
                for (uint32_t y = 0; y < (p ? lh / 2 : lh); ++y)
                    for (uint32_t x = 0; x < (p ? lw / 2 : lw); ++x)
                    {
                        const uint8_t* s = ups[p] + size_t(2 * y) * upPitch + 2 * x;
                        downs[p][size_t(y) * pitch + x] =
                            uint8_t((s[0] + s[1] + s[upPitch] + s[upPitch + 1] + 2) / 4);
                    }
            }
        }
    }

    void EncodeFrame(const uint8_t* src, uint32_t f, std::vector<uint8_t>* stream)
    {
        MakeInputs(src);
        const bool idr = f == 0;
        for (uint32_t i = 0; i < row_.layers; ++i)
        {
            TestLayer& t = *layers_[i];
            QelH264EncSLyrData& l = t.layer.lyr;
            QelImage* rec = t.pics[f % 3].Get();
            l.reconPic = rec;
            if (f == 0)
            {
                QelOffsetsInputSet16x16Blk_(l.width, l.height, l.mb, l.input->pitchY,
                                            l.input->pitchC);
                QelOffsetsReconSet16x16Blk_(l.width, l.height, l.mb, rec->pitchY, rec->pitchC);
            }
            l.frameList->refPicList0[0] = t.pics[(f + 2) % 3].Get();
            l.frameList->numRefIdxL0 = idr ? 0 : 1;
            l.frameList->numRefFrames = 1;
            l.nalRefIdc = 3;
            l.nalUnitType = i ? 20 : idr ? 5 : 1;
            l.idrFlag = idr;
            if (idr)
                l.frameNum = 0;
            l.refListState = QelRefPicCtrl{};
            QelMbListInit(l.mb, l.numMbs);
            if (i == 0 && row_.refreshWalk)
            {
                refresh_.assign(l.numMbs, 0);
                for (uint32_t a = f % l.mbWidth; a < l.numMbs; a += l.mbWidth)
                    refresh_[a] = 1;
                l.iMbRefreshPeriod = l.mbWidth;
                l.refreshMap = refresh_.data();
            }
            memcpy(l.availWork, l.availMask, l.numMbs);
            memset(l.codedMap, 0, l.numMbs);
            QelH264EncSlice& slice = t.slice;
            QelSlice& s = slice.core;
            QelInitSliceHeader(&l, &s);
            s.slice_type = uint8_t((idr ? 2 : 0) + (i ? 10 : 0));
            s.disable_deblocking_filter_idc = 1;
            s.slice_skip_flag = i > 0 && !idr && row_.skippedUpper;
            for (uint32_t q = 0; q < QEL_FRAME_LIST_MAX_REFS && q < 34; ++q)
                s.refPicList0[q] = l.frameList->refPicList0[q];
            slice.qpSum = 0;
            slice.residualBits = 0;
            slice.skipPicture = 0;
            const uint32_t limit = row_.maxSliceSize ? row_.maxSliceSize : uint32_t(out_.size());
            const uint32_t split =
                i > 0 && !idr && row_.upperRegions ? l.numMbs / 2 + l.mbWidth / 2 : l.numMbs;
            const uint32_t regions[2][2] = {{0, split - 1}, {split, l.numMbs - 1}};
            for (uint32_t r = 0; r < (split < l.numMbs ? 2u : 1u); ++r)
            {
                slice.firstMbInRegion = regions[r][0];
                slice.lastMbInRegion = regions[r][1];
                slice.numMbsEncoded = 0;
                EncodeRegion(i, limit, stream);
                if (::testing::Test::HasFatalFailure())
                    return;
            }
            if (i > 0)
                Count(l);
            else if (!idr)
                for (uint32_t a = 0; a < l.numMbs; ++a)
                    baseRefreshed += l.mb[a].mode < QEL_CODEC_MB_FIRST_INTER;
            l.frameNum = uint16_t(l.frameNum + 1);
            recMd5[i].push_back(ImageMd5(rec, l.width, l.height));
            QelImagePad(rec);
            const ptrdiff_t shift = -29 * ptrdiff_t(rec->pitchY) - 29;
            std::vector<int16_t> tmp(2 * size_t(rec->pitchY));
            QelImageCreateHalfPelImages_AUTO_(rec->y + shift, rec->halfPel[0] + shift,
                                              rec->halfPel[1] + shift, rec->halfPel[2] + shift,
                                              rec->pitchY, rec->width + 58, rec->height + 58,
                                              tmp.data());
            rec->halfPelReady = 1;
        }
    }

    void Count(const QelH264EncSLyrData& l)
    {
        for (uint32_t a = 0; a < l.numMbs; ++a)
        {
            const QelMb& m = l.mb[a];
            if (m.mode < QEL_CODEC_MB_FIRST_INTER)
                continue;
            ++upperInter;
            upperSkip += m.mode == QEL_CODEC_MB_P_SKIP;
            upperBaseMode += m.mode != QEL_CODEC_MB_P_SKIP && m.base_mode_flag;
            upperResPred += m.mode != QEL_CODEC_MB_P_SKIP && m.residual_prediction_flag;
            upperResearched += l.mbMeInfo[a].mvEdgeMask != 0;
        }
    }

    void EncodeRegion(uint32_t i, uint32_t limit, std::vector<uint8_t>* stream)
    {
        QelH264EncSLyrData& l = layers_[i]->layer.lyr;
        QelH264EncSlice& slice = layers_[i]->slice;
        QelSlice& s = slice.core;
        const uint32_t size = slice.lastMbInRegion - slice.firstMbInRegion + 1;
        while (slice.numMbsEncoded < size)
        {
            const uint32_t first = slice.firstMbInRegion + slice.numMbsEncoded;
            QelSliceUpdateNeighborFlags(l.availWork, l.codedMap, first, l.mbWidth, l.numMbs);
            s.first_mb_in_slice = first;
            if (i == 0)
            {
                QelBitstream prefix;
                QelBitstreamConstruct(&prefix, out_.data(), out_.size());
                prefix.epbConvertedPos = 4; // the start code stays as written
                const uint32_t bits = QelPutPrefixNalUnit(&prefix, &l, true);
                ASSERT_GT(bits, 0u);
                QelMakeRbsp(&prefix);
                stream->insert(stream->end(), out_.begin(), out_.begin() + prefix.position / 8);
            }
            QelBitstreamConstruct(&s.bs, out_.data(), std::min<size_t>(limit + 4096, out_.size()));
            s.bs.epbConvertedPos = 5;
            uint32_t last = 0;
            QelEncodeSlice(enc_.get(), &l, &slice, &last, limit, true);
            QelMakeRbsp(&s.bs);
            ASSERT_FALSE(QelBitstreamHasOverrun(&s.bs));
            ASSERT_EQ(s.bs.position % 8, 0u);
            const size_t bytes = s.bs.position / 8;
            if (row_.maxSliceSize && last > first)
            {
                EXPECT_LE(bytes, row_.maxSliceSize);
            }
            stream->insert(stream->end(), out_.begin(), out_.begin() + bytes);
            upperSlices += i > 0;
        }
        ASSERT_EQ(slice.numMbsEncoded, size);
    }

    TwoLayerRow row_;
    QelTestAllocator alloc_;
    std::vector<std::unique_ptr<TestLayer>> layers_;
    std::unique_ptr<QelH264Encoder> enc_;
    QelH264EncPps pps_[3]{};
    std::vector<uint8_t> out_, refresh_;
};

} // namespace qel_enc_test
