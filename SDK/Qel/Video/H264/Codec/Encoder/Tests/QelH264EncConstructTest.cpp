// Construction and destruction of the encoder object: layer sizes and
// statuses, parameter sets, the thread count with its regions and bands,
// the pool, the walk-refresh period and idr_pic_id; every allocation failed
// in turn leaves NULL, status 3 and nothing allocated.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "QelH264EncGd.h"
#include "QelH264EncRate.h"
#include "QelH264EncRc.h"
#include "QelH264EncSyntax.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "QelH264EncoderTesting.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// Random bytes 0x5A, 0x5B, ...: idr_pic_id is 0x5A5B & 0x1FFF.
struct CountingSource
{
    // Opening always succeeds and nothing is held between calls, so the source can be closed and
    // reopened freely by the fixture.
    static QelBool Open() { return true; }
    static void Close() {}
    // Counts from 0x5A again on every call, so each request gets the same bytes however many came
    // before it. The first two, high byte first, make 0x5A5B, and masking with 0x1FFF leaves
    // 0x1A5B, or 6747.
    static QelBool Generate(uint8_t* buffer, QelSizeT length)
    {
        for (QelSizeT i = 0; i < length; ++i)
            buffer[i] = uint8_t(0x5A + i);
        return true;
    }
    // Static storage keeps the table valid for as long as the random module holds the pointer to
    // it.
    static constexpr QelRandomSourceOps kOps = {Open, Close, Generate};
};

// Gives each test a predictable random source, an encoder object to construct into and a counting
// allocator. Construct turns a small Setup into the full configuration records, so a test names
// only what it changes.
class QelH264EncConstruct : public ::testing::Test
{
  protected:
    // The encoder library is initialized once for the whole suite and not per test; an encoder is
    // constructed only between this call and the matching uninitialize.
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264EncoderInitialize()); }
    static void TearDownTestSuite() { QelH264EncoderUninitialize(); }
    void SetUp() override
    {
        // The order matters: the new source is set first, then the random module is closed and
        // initialized again so that it starts on that source. The previous source is kept for
        // TearDown.
        saved_ = QelRandomSetSource(&CountingSource::kOps);
        QelRandomUninitialize();
        ASSERT_TRUE(QelRandomInitialize());
        // The fixture owns the object, so constructionStatus can still be read after a
        // construction that returned null.
        enc_ = std::make_unique<QelH264Encoder>();
    }
    void TearDown() override
    {
        // Undoes SetUp in the same order: shut the module down, put the old source back, then
        // initialize, so that later tests in the process do not draw the counting bytes.
        QelRandomUninitialize();
        QelRandomSetSource(saved_);
        QelRandomInitialize();
    }

    // The defaults describe the simplest encoder, one CIF layer on one thread, which constructs
    // successfully.
    struct Setup
    {
        uint32_t threads = 1, width = 352, height = 288;
        uint32_t layers = 1;
        uint32_t ecMode = 0;
        uint32_t decLoopMode = 0;
        uint32_t numQLyrs = 1;
        // Applied to the highest layer only; the layers below keep the default of 4. Any other
        // value with two or more layers therefore gives a mix of temporal modes.
        uint32_t topTMode = 4;
        bool oneBitIdr = false;
    };

    // Builds the stream record and one record per layer, constructs the encoder in enc_ and
    // returns its result, null on failure. The caller destructs a returned encoder before
    // constructing again, as the same storage is used each time.
    QelH264Encoder* Construct(const Setup& s, QelAllocator* allocator)
    {
        QelH264EncCfg cfg;
        // Constructed with 1 thread, which is always accepted; the requested count is written over
        // it so that a value such as 33 reaches the encoder's own check.
        QelH264EncCfgConstruct(&cfg, 1, s.width, s.height);
        cfg.maxThreads = s.threads; // past the setter's range on purpose
        cfg.decLoopMode = s.decLoopMode;
        cfg.idrPicId1BitPrec = s.oneBitIdr;
        // Sized once up front, because the list below holds pointers to the elements and growing
        // the vector would invalidate them.
        std::vector<QelH264EncSLyrCfg> layers(s.layers);
        std::vector<const QelH264EncSLyrCfg*> list;
        for (uint32_t i = 0; i < s.layers; ++i)
        {
            QelH264EncSLyrCfgConstructDefault(&layers[i]);
            layers[i].qLyrCfg[0].ecMode = s.ecMode;
            layers[i].numQLyrs = uint8_t(s.numQLyrs);
            if (i + 1 == s.layers)
                layers[i].tMode = s.topTMode;
            list.push_back(&layers[i]);
        }
        // The list ends with a null pointer in place of a count. With zero layers it holds only
        // this terminator, which is how the case without layers is made.
        list.push_back(nullptr);
        QelH264Encoder* e = QelH264EncoderConstruct(enc_.get(), &cfg, list.data(), allocator);
        // The records are destructed as soon as the constructor returns, so the encoder has to
        // work from its own copies, such as e->cfg and e->sLyrCfg.
        for (auto& l : layers)
            QelH264EncSLyrCfgDestruct(&l);
        QelH264EncCfgDestruct(&cfg);
        return e;
    }

    QelTestAllocator allocator_;
    std::unique_ptr<QelH264Encoder> enc_;
    const QelRandomSourceOps* saved_ = nullptr;
};

// Runs entropy mode and loop mode through four combinations. Mode 1 for entropy coding is CABAC,
// which Baseline (66) does not allow, so the profile becomes Main (77). Loop mode 1 adds a second
// picture parameter set, and the layer uses that one, with constrained intra prediction off.
TEST_F(QelH264EncConstruct, OneLayerCif)
{
    struct Case
    {
        uint32_t ecMode, decLoopMode;
        uint8_t profile;
        uint32_t numPps, cip;
    };
    for (const Case c :
         {Case{0, 0, 66, 1, 1}, Case{1, 0, 77, 1, 1}, Case{0, 1, 66, 2, 0}, Case{1, 2, 77, 1, 0}})
    {
        SCOPED_TRACE(c.ecMode * 10 + c.decLoopMode);
        Setup s;
        s.ecMode = c.ecMode;
        s.decLoopMode = c.decLoopMode;
        QelH264Encoder* e = Construct(s, allocator_.Get());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->constructionStatus, 0);
        EXPECT_EQ(e->numSLyrs, 1u);
        EXPECT_EQ(e->numSQLyrs, 1u);
        const QelH264EncSLyrData* l = e->sqLyrData[0];
        // 352 / 16 = 22 and 288 / 16 = 18 macroblocks, with no rounding needed.
        EXPECT_EQ(l->mbWidth, 22);
        EXPECT_EQ(l->mbHeight, 18);
        EXPECT_EQ(l->width, 352u);
        EXPECT_EQ(e->sps[0].profile_idc, c.profile);
        EXPECT_EQ(e->numPps[0], c.numPps);
        // One NAL unit for the sequence parameter set plus one for each picture parameter set.
        EXPECT_EQ(e->numParamSetNals[0], c.numPps + 1);
        EXPECT_EQ(l->pps->pic_parameter_set_id, c.numPps - 1);
        EXPECT_EQ(l->pps->constrained_intra_pred_flag, c.cip);
        EXPECT_EQ(l->inputMode, 0);
        EXPECT_EQ(e->threadPool, nullptr);
        EXPECT_TRUE(e->forceIdr);
        EXPECT_EQ(e->packetOverhead[5][3], 416u);
        // The parameter-set NAL units stand ready (no start codes by default).
        EXPECT_GT(QelDataBufferGetLength(&e->spsNal[0]), 8u);
        // The low five bits of the first byte are nal_unit_type, and 8 is a picture parameter set.
        // Reading byte 0 works only because no start code precedes the unit.
        EXPECT_EQ(QelDataBufferGetData(&e->ppsNal[0][0])[0] & 0x1F, 8);
        QelH264EncoderDestruct(e);
    }
}

// Uses a size that does not divide evenly, to show the rounding. 1000 / 16 rounds up to 63
// macroblocks and then to 64, and 600 / 16 goes to 38 and then 40. After that each of the two
// halvings gives whole macroblocks: 64, 32, 16.
TEST_F(QelH264EncConstruct, ThreeDyadicLayersOfWidth1000)
{
    Setup s;
    s.width = 1000;
    s.height = 600;
    s.layers = 3;
    QelH264Encoder* e = Construct(s, allocator_.Get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cfg.widthInMbs, 64); // 63 up to a multiple of 4
    EXPECT_EQ(e->cfg.heightInMbs, 40);
    // The picture widths halve from the true 1000, not from the padded 1024, so the lowest layer
    // is 250 pixels wide while its 16 macroblocks cover 256.
    const uint32_t widths[3] = {250, 500, 1000}, mbWidths[3] = {16, 32, 64};
    for (uint32_t k = 0; k < 3; ++k)
    {
        SCOPED_TRACE(k);
        const QelH264EncSLyrData* l = e->sqLyrData[k];
        EXPECT_EQ(l->width, widths[k]);
        EXPECT_EQ(e->sLyrCfg[k].width, widths[k]);
        EXPECT_EQ(l->mbWidth, mbWidths[k]);
        EXPECT_EQ(l->dependencyId, k);
        // The base layer stays plain Baseline (66) so that an ordinary decoder can read it; the
        // layers above it use Scalable Baseline (83).
        EXPECT_EQ(e->sps[k].profile_idc, k == 0 ? 66 : 83);
        EXPECT_EQ(l->interLayerDeblockIdc, k == 0 ? 1 : 2);
        // ref_layer_dq_id: the layer below (16 x dependency_id).
        EXPECT_EQ(l->refDqId, k == 2 ? 16 : 0);
        EXPECT_EQ(l->isLowestLyr, k == 0);
        EXPECT_EQ(l->refreshMap != nullptr, k == 0);
        EXPECT_EQ(l->filteredInput != nullptr, k == 2);
        // Exists only in layers that have another layer above them, so the top layer has none.
        EXPECT_EQ(l->ilIntraImg != nullptr, k < 2);
        // 1000 is not the macroblock-aligned 1024: every layer has its own
        // input picture.
        EXPECT_EQ(l->inputMode, 2);
        EXPECT_EQ(e->lastPpsId[k], k);
    }
    // The step from 250 to 500 is exactly 1 to 2, so the middle layer gets the upsampler made for
    // that ratio.
    EXPECT_EQ(e->sqLyrData[1]->intraUpsampleFn, QelResampleIntraPixels1To2_);
    QelH264EncoderDestruct(e);
}

// Each setup breaks one rule and has to be refused with its own status. As construction returned
// null, the status is read from the fixture's object, and the allocator must have no live blocks
// afterwards.
TEST_F(QelH264EncConstruct, RefusedConfigurations)
{
    struct Case
    {
        const char* what;
        Setup setup;
        int32_t status;
    };
    // Two quality layers are refused with 13 in a two-layer setup, while three give 7 even with a
    // single spatial layer. In the temporal case the lower layer keeps mode 4 and the top one has
    // 2, which gives 14.
    Setup twoQ, threeQ, tooMany, modes, none;
    twoQ.layers = 2;
    twoQ.numQLyrs = 2;
    threeQ.numQLyrs = 3;
    tooMany.threads = 33;
    modes.layers = 2;
    modes.topTMode = 2;
    none.layers = 0;
    for (const Case& c : {Case{"two quality layers", twoQ, 13}, Case{"three", threeQ, 7},
                          Case{"33 threads", tooMany, 1}, Case{"temporal modes", modes, 14},
                          Case{"no layer", none, 3}})
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Construct(c.setup, allocator_.Get()), nullptr);
        EXPECT_EQ(enc_->constructionStatus, c.status);
        EXPECT_EQ(allocator_.LiveBlocks(), 0u);
    }
}

// Picture rows limit the thread count: 64x16 has one macroblock row, so 2 requested threads become
// 1, and 64x48 has three, so 4 become 3. The macroblock regions and the chroma bands are divided
// separately, and each must cover the picture without gaps.
TEST_F(QelH264EncConstruct, ThreadsRegionsAndBands)
{
    struct Case
    {
        uint32_t maxThreads, width, height, threads, lastBandRows;
    };
    // 144 pixels: 72 chroma rows, bands of 10, the last keeps 2.
    for (const Case c : {Case{8, 176, 144, 8, 2}, Case{4, 352, 288, 4, 36}, Case{2, 64, 16, 1, 8},
                         Case{4, 64, 48, 3, 8}})
    {
        SCOPED_TRACE(c.maxThreads * 1000 + c.height);
        Setup s;
        s.threads = c.maxThreads;
        s.width = c.width;
        s.height = c.height;
        QelH264Encoder* e = Construct(s, allocator_.Get());
        ASSERT_NE(e, nullptr);
        const uint32_t n = e->numThreads;
        EXPECT_EQ(n, c.threads);
        // A single thread does the work itself, so the pool exists only from two threads up.
        EXPECT_EQ(e->threadPool != nullptr, n >= 2);
        if (e->threadPool != nullptr)
        {
            EXPECT_EQ(QelThreadPoolGetNumThreads(e->threadPool), n);
        }
        const QelH264EncSLyrData* l = e->sqLyrData[0];
        // The last band takes what the others leave. With 8 threads on 72 chroma rows, seven bands
        // of 10 take 70 and 2 remain; with 4 threads on 144 rows the last band has 36.
        EXPECT_EQ(e->threadData[n - 1].bandRows[0], c.lastBandRows);
        // Holds the macroblock at which the next region has to start. It begins at 0 and moves to
        // one past each region's last macroblock, so a gap or an overlap fails the comparison.
        uint32_t next = 0, chromaRows = 0;
        for (uint32_t t = 0; t < n; ++t)
        {
            const QelH264EncSlice& r = l->sliceList[t];
            EXPECT_EQ(r.firstMbInRegion, next);
            EXPECT_EQ(r.firstMbInRegion % l->mbWidth, 0u); // whole rows
            next = r.lastMbInRegion + 1;
            chromaRows += e->threadData[t].bandRows[0];
            // The first band has no neighbour above and the last none below; a single band has
            // neither.
            EXPECT_EQ(e->threadData[t].hasAbove, t != 0);
            EXPECT_EQ(e->threadData[t].hasBelow, t + 1 != n);
        }
        // Reaching numMbs exactly shows that the last region ends with the picture.
        EXPECT_EQ(next, l->numMbs);
        EXPECT_EQ(chromaRows, c.height / 2);
        QelH264EncoderDestruct(e);
    }
}

// All layers of an encoder share one id. The two random bytes give 0x1A5B after masking, and the
// one-bit form keeps its lowest bit, which is 1.
TEST_F(QelH264EncConstruct, IdrPicIdFromTheRandomSource)
{
    for (const bool oneBit : {false, true})
    {
        Setup s;
        s.layers = 2;
        s.oneBitIdr = oneBit;
        QelH264Encoder* e = Construct(s, allocator_.Get());
        ASSERT_NE(e, nullptr);
        for (uint32_t k = 0; k < 2; ++k)
            EXPECT_EQ(e->sqLyrData[k]->idrPicId, oneBit ? 1 : 0x5A5B & 0x1FFF);
        QelH264EncoderDestruct(e);
    }
}

// A seeded generator gives the same first idr_pic_id sequence on every run
// and leaves the random source alone; unseeding restores the random source.
TEST_F(QelH264EncConstruct, IdrPicIdFromASeedForTests)
{
    // Seeds the generator, constructs three encoders one after another and returns their ids.
    // Seeding inside the lambda restarts the sequence on each call, so two calls with the same
    // seed can be compared.
    const auto ids = [&](uint64_t seed)
    {
        QelH264EncoderSeedIdrPicIdForTesting(seed);
        std::vector<uint16_t> out;
        for (int i = 0; i < 3; ++i)
        {
            Setup s;
            s.layers = 2;
            QelH264Encoder* e = Construct(s, allocator_.Get());
            // A non-fatal check followed by a break, since the fatal ASSERT macros return without
            // a value and cannot be used in a lambda that returns a vector.
            EXPECT_NE(e, nullptr);
            if (e == nullptr)
                break;
            EXPECT_EQ(e->sqLyrData[1]->idrPicId, e->sqLyrData[0]->idrPicId);
            out.push_back(e->sqLyrData[0]->idrPicId);
            QelH264EncoderDestruct(e);
        }
        return out;
    };
    const std::vector<uint16_t> first = ids(7);
    EXPECT_EQ(ids(7), first);
    EXPECT_NE(ids(8), first);
    EXPECT_TRUE(first[0] != first[1] || first[1] != first[2]) << "each construction advances";
    for (const uint16_t id : first)
        EXPECT_LE(id, 0x1FFF);
    // The seed is not tied to an encoder object, so it would also apply to encoders constructed by
    // later tests. Going back to the random source here ends that, and the counting bytes show up
    // again.
    QelH264EncoderUseRandomIdrPicId();
    Setup s;
    QelH264Encoder* e = Construct(s, allocator_.Get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->sqLyrData[0]->idrPicId, 0x5A5B & 0x1FFF);
    QelH264EncoderDestruct(e);
}

// An output callback that has no buffer to give. It still reports a slice size limit, so the null
// return is the only thing wrong.
QelDataBuffer* NoBuffer(uint32_t, uint32_t* maxSliceSize, void*)
{
    *maxSliceSize = 1200;
    return nullptr;
}

void NeverDelivered(uint32_t, QelDataBuffer*, void*)
{
    // With no buffer handed out, a delivery would mean that the encoder went on after the failure.
    ADD_FAILURE() << "nothing to deliver";
}

// A concealed layer without an output buffer fails at once with 4.
TEST_F(QelH264EncConstruct, ConcealedLayerWithoutBuffer)
{
    Setup s;
    s.layers = 2;
    QelH264Encoder* e = Construct(s, allocator_.Get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(QelConcealSQLyr_(e, e->sqLyrData[1], NoBuffer, NeverDelivered, nullptr, 1, true),
              QEL_H264_STATUS_OutputBufferCallbackMemoryError);
    // The failed call must not count as a coded frame.
    EXPECT_EQ(e->sqLyrData[1]->frameCounter, 0u);
    QelH264EncoderDestruct(e);
}

// The degradation state comes with the encoder: the layer count, the
// rates of each layer's size, the top layer's level from the setter, and
// the advice reaching the registered callback with the layers' rates.
TEST_F(QelH264EncConstruct, GracefulDegradationState)
{
    Setup s;
    s.layers = 2;
    QelH264Encoder* e = Construct(s, allocator_.Get());
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->gd, nullptr);
    ASSERT_NE(e->afr, nullptr);
    EXPECT_EQ(e->gd->numSQLyrs, 2u);
    EXPECT_EQ(e->gd->on, 0u);
    EXPECT_NE(QelAfrGetCurrentFps(e->afr), 0u);
    for (uint32_t k = 0; k < 2; ++k)
    {
        const QelH264EncSLyrData* l = e->sqLyrData[k];
        // The expected rates are computed from each layer's own size by the same functions, so
        // this checks which size was used and not the rate table itself.
        EXPECT_EQ(l->nominalRate, QelGetNominalBitrate(l->width, l->height, 30, 1)) << k;
        EXPECT_EQ(l->maxRate, QelGetMaxBitrate(l->width, l->height, 30, 1)) << k;
        EXPECT_GT(l->maxRate, l->nominalRate) << k;
    }
    EXPECT_GT(e->sqLyrData[1]->nominalRate, e->sqLyrData[0]->nominalRate);

    // The arguments are the layer and then the level. Level 2 on layer 1 leaves temporal layer 1
    // active and turns temporal layer 2 off.
    EXPECT_EQ(QelH264EncoderSetGdHighestSpatialLevel_(e, 1, 2), QEL_H264_STATUS_Success);
    EXPECT_EQ(e->gd->highestSpatialLevel[1], 2u);
    EXPECT_EQ(e->gd->tlActive[1][1], 1u);
    EXPECT_EQ(e->gd->tlActive[1][2], 0u);
    // Level 3 is out of range, and layer 2 does not exist in a two-layer encoder. Both are
    // refused, and the stored level stays at 2.
    EXPECT_EQ(QelH264EncoderSetGdHighestSpatialLevel_(e, 1, 3), QEL_H264_STATUS_InvalidValue);
    EXPECT_EQ(QelH264EncoderSetGdHighestSpatialLevel_(e, 2, 0), QEL_H264_STATUS_InvalidValue);
    EXPECT_EQ(e->gd->highestSpatialLevel[1], 2u);

    std::vector<QelH264EncoderGdInfo> advice;
    // The lambda captures nothing so that it converts to a plain function pointer; the vector
    // travels through the user argument. It copies the record so that the test can read it after
    // the update has returned.
    const auto onAdvice = [](const void* info, void* user)
    {
        static_cast<std::vector<QelH264EncoderGdInfo>*>(user)->push_back(
            *static_cast<const QelH264EncoderGdInfo*>(info));
    };
    EXPECT_EQ(QelH264EncoderRegisterGdCallback(e, onAdvice, &advice), QEL_H264_STATUS_Success);
    // A skipped frame is a full-scale sample; the average stays in the
    // middle, and the first keep advice is delivered.
    e->gd->frameSkipped = 1;
    QelGdResolutionChangeUpdate_(e->gd, e, 0);
    // Fatal, because the checks below index the first entry.
    ASSERT_EQ(advice.size(), 1u);
    EXPECT_EQ(QelH264EncoderGdInfoGetResolutionChangeState(&advice[0]), 0u);
    EXPECT_EQ(QelH264EncoderGdInfoGetWidth(&advice[0]), 352u);
    EXPECT_EQ(QelH264EncoderGdInfoGetTargetLayerRate(&advice[0], 1, 0), e->sqLyrRate[1][0]);
    // The same advice is not repeated: a second update without a change leaves the count at one.
    QelGdResolutionChangeUpdate_(e->gd, e, 0);
    EXPECT_EQ(advice.size(), 1u);
    QelH264EncoderDestruct(e);
}

// With degradation on, an upper layer is concealed when the frame is
// skipped, or when its temporal layer is off and the layer below codes
// below QP 38; the concealment drains the layers' buffers.
TEST_F(QelH264EncConstruct, DegradedUpperLayerIsConcealed)
{
    struct Case
    {
        bool frameSkipped;
        uint32_t level, temporalId;
        uint8_t baseQp;
    };
    // The first case is concealed because of the skipped frame alone, with the level at 0. The
    // other two rely on an inactive temporal layer, and the last puts the base QP at 37, just
    // under the limit of 38.
    for (const Case c : {Case{true, 0, 0, 30}, Case{false, 1, 3, 30}, Case{false, 2, 2, 37}})
    {
        SCOPED_TRACE(c.level * 10 + c.temporalId);
        Setup s;
        s.layers = 2;
        QelH264Encoder* e = Construct(s, allocator_.Get());
        ASSERT_NE(e, nullptr);
        // Switched on directly in the state, since the encoder was constructed with degradation
        // off.
        e->gd->on = 1;
        e->gd->frameSkipped = c.frameSkipped;
        QelH264EncoderSetGdHighestSpatialLevel_(e, 1, c.level);
        QelH264EncSLyrData* up = e->sqLyrData[1];
        up->temporalId = uint8_t(c.temporalId);
        up->targetRate = 400;
        e->sqLyrData[0]->qp = c.baseQp;
        // Taken before the call, so the comparison at the end shows the base layer's buffer level
        // going down even though the call returns an error.
        const int32_t vb0 = e->sqLyrData[0]->rc->vb;
        // Non-zero starting values make the outcome visible: the bit count has to be reset to 0,
        // while the overhead must be left at 7.
        uint32_t bits = 1, overhead = 7;
        // Concealment asks for an output buffer, and NoBuffer has none, so this particular error
        // shows that the concealing path was taken.
        EXPECT_EQ(QelEncodeSQLyr_(e, up, e->gd, NoBuffer, NeverDelivered, nullptr, 1, true, &bits,
                                  &overhead),
                  QEL_H264_STATUS_OutputBufferCallbackMemoryError);
        EXPECT_EQ(bits, 0u);
        EXPECT_EQ(overhead, 7u);
        EXPECT_EQ(e->numThreadsCurSLyr, 1u);
        EXPECT_EQ(up->frameCounter, 0u);
        EXPECT_LT(e->sqLyrData[0]->rc->vb, vb0);
        QelH264EncoderDestruct(e);
    }
}

// The period is raised until it shares no factor with the macroblock count modulo the period. With
// 396 and 50 the step is 46, and repeated steps of 46 modulo 50 reach only the 25 even positions.
// A period of 0 is returned as 0, and 700 ends at 617.
TEST_F(QelH264EncConstruct, WalkRefreshPeriods)
{
    struct Case
    {
        uint32_t numMbs, period, result;
    };
    // 396 mod 50..52 share a factor with the period; 396 mod 53 = 25 does
    // not. Steps of 1 and period - 1 are taken at once; 616 passes 616.
    for (const Case c : {Case{396, 0, 0}, Case{396, 50, 53}, Case{396, 5, 5}, Case{397, 6, 6},
                         Case{402, 6, 7}, Case{1232, 616, 617}, Case{99, 700, 617}})
        EXPECT_EQ(QelH264EncSLyrDataSetIMbRefreshPeriod_(c.numMbs, c.period), c.result)
            << c.numMbs << " " << c.period;
}

// Every allocation of a three-layer construction failed in turn: NULL,
// status 3, nothing left allocated; on one thread and with the pool.
class QelH264EncConstructFailures : public QelH264EncConstruct,
                                    public ::testing::WithParamInterface<uint32_t>
{
};

// A first run with a working allocator counts the allocations, then one run per allocation fails
// exactly that one. The count is taken for each thread setting, so it follows changes in the
// constructor without being updated here.
TEST_P(QelH264EncConstructFailures, EveryAllocationFailedInTurn)
{
    Setup s;
    // 320x192 is 20x12 macroblocks, both multiples of 4, so the three layers halve evenly without
    // padding.
    s.width = 320;
    s.height = 192;
    s.layers = 3;
    s.threads = GetParam();
    size_t calls = 0;
    {
        QelTestAllocator counting;
        QelH264Encoder* e = Construct(s, counting.Get());
        ASSERT_NE(e, nullptr);
        calls = counting.Calls();
        QelH264EncoderDestruct(e);
    }
    // Guards against a count so low that the loop below would test next to nothing.
    ASSERT_GT(calls, 50u);
    // Calls are numbered from 1, so the last pass fails the final allocation, when everything
    // before it has to be released.
    for (size_t i = 1; i <= calls; ++i)
    {
        SCOPED_TRACE(i);
        QelTestAllocator failing;
        failing.FailOnCall(i);
        QelH264Encoder* e = Construct(s, failing.Get());
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(enc_->constructionStatus, 3);
        EXPECT_EQ(failing.LiveBlocks(), 0u);
        // Reached only when a construction succeeded against expectation; the encoder is then
        // destructed so that the next pass can use the storage again.
        if (e != nullptr)
            QelH264EncoderDestruct(e);
    }
}

// One thread constructs without a pool; two threads add the pool and its allocations to the
// sequence.
INSTANTIATE_TEST_SUITE_P(Threads, QelH264EncConstructFailures, ::testing::Values(1u, 2u));

} // namespace
