// The decoder object, its records, the NAL-unit loop and the slice headers,
// over hand-made NAL units.
#include <set>
#include <thread>

#include "DecoderTestSupport.h"
#include "SDK/Qel/Os/QelThread.h"

using namespace dectest;

namespace
{

bool Has(const LogCapture& log, const std::string& text)
{
    return log.Joined().find(text) != std::string::npos;
}

// ---- configuration and records ----------------------------------------------------------

TEST(DecCfgTest, DefaultsAndSetterLimits)
{
    QelH264DecCfg cfg;
    ASSERT_NE(QelH264DecCfgConstruct(&cfg), nullptr);
    EXPECT_EQ(QelH264DecCfgGetMaxThreads(&cfg), 1u);
    EXPECT_EQ(QelH264DecCfgGetMaxSLyrs(&cfg), 6u);
    EXPECT_EQ(QelH264DecCfgGetDecLoopMode(&cfg), 1u);
    EXPECT_EQ(QelH264DecCfgGetAnnexB(&cfg), 0);
    EXPECT_EQ(QelH264DecCfgGetInterpolationType(&cfg), 0u);
    EXPECT_EQ(QelH264DecCfgGetMaxDRFrames(&cfg), 1u);
    QelH264DecCfgSetMaxThreads(&cfg, 33); // refused, kept
    QelH264DecCfgSetMaxSLyrs(&cfg, 7);
    QelH264DecCfgSetMaxDRFrames(&cfg, 9); // clamped
    EXPECT_EQ(cfg.maxThreads, 1u);
    EXPECT_EQ(cfg.maxSLyrs, 6u);
    EXPECT_EQ(cfg.maxDRFrames, 6u);
    QelH264DecCfgSetMaxThreads(&cfg, 0); // accepted; construction refuses it
    EXPECT_EQ(cfg.maxThreads, 0u);
    EXPECT_EQ(QelH264DecCfgGetMaxThreads(nullptr), 0u);
}

TEST(DecodedImageInfoTest, DefaultsQpRangeAndNull)
{
    QelH264DecodedImageInfo info;
    QelH264DecodedImageInfoConstructDefault(&info);
    EXPECT_EQ(QelH264DecodedImageInfoGetDisplay(&info), 1);
    EXPECT_EQ(QelH264DecodedImageInfoGetQp(&info, 0), 255);
    EXPECT_EQ(QelH264DecodedImageInfoSetQp(&info, 5, 30), QEL_H264_STATUS_Success);
    EXPECT_EQ(QelH264DecodedImageInfoGetQp(&info, 5), 30);
    EXPECT_EQ(QelH264DecodedImageInfoSetQp(&info, 6, 30),
              QEL_H264_STATUS_InvalidSpatialQualityLayer);
    EXPECT_EQ(QelH264DecodedImageInfoGetQp(&info, 6), 255);
    EXPECT_EQ(QelH264DecodedImageInfoSetTimestamp(nullptr, 1), QEL_H264_STATUS_GeneralError);
    EXPECT_EQ(QelH264DecodedImageInfoGetQp(nullptr, 0), 255);
    QelH264DecodedImageInfoSetTimestamp(&info, 9);
    QelH264DecodedImageInfoDestruct(&info);
    EXPECT_EQ(info.timestamp, 0u);
    EXPECT_EQ(info.qp[5], 255);
}

// ---- construction ----------------------------------------------------------------------

TEST_F(DecoderTest, ConstructionStateAndVersions)
{
    Make(1, 1);
    EXPECT_EQ(dec.decLoopMode, 2u); // one layer forces loop mode 2
    EXPECT_EQ(dec.numSLyrsToDecode, 1u);
    EXPECT_EQ(QelH264DecoderGetActiveCodecVersion(&dec), 2u);
    EXPECT_EQ(QelH264DecoderGetCodecVersion(), 3u);
    EXPECT_FALSE(QelH264DecoderSetActiveCodecVersion(&dec, 4));
    EXPECT_EQ(QelH264DecoderGetActiveCodecVersion(&dec), 2u);
    EXPECT_TRUE(QelH264DecoderSetActiveCodecVersion(&dec, 0));
    EXPECT_EQ(QelH264DecoderGetMaxSLyrs(&dec), 1u);
    EXPECT_EQ(QelH264DecoderGetMaxSLyrs(nullptr), 0u);
    EXPECT_NE(dec.slices[0], nullptr);
    EXPECT_EQ(dec.slices[1], nullptr);
    EXPECT_NE(dec.skipSlice, nullptr);
    EXPECT_EQ(QelThreadPoolGetNumThreads(&dec.threadPool), 2u);
}

struct BadCfg
{
    uint32_t threads, layers, drFrames;
    const char* text;
};

TEST_F(DecoderTest, RefusedConfigurations)
{
    const BadCfg cases[] = {
        {0, 6, 1, "Decoder construct: invalid number of threads (0)"},
        {33, 6, 1, "Decoder construct: invalid number of threads (33)"},
        {1, 0, 1, "Decoder construct: invalid number of DQ layers (0)"},
        {1, 7, 1, "Decoder construct: invalid number of DQ layers (7)"},
        // No DR row would exist for the entry an IDR opens.
        {1, 6, 0, "Decoder construct: invalid number of DR frames (0)"},
        {1, 6, 7, "Decoder construct: invalid number of DR frames (7)"},
    };
    for (const BadCfg& c : cases)
    {
        LogCapture log;
        QelH264DecCfg cfg;
        QelH264DecCfgConstruct(&cfg);
        cfg.maxThreads = c.threads;
        cfg.maxSLyrs = c.layers;
        cfg.maxDRFrames = c.drFrames;
        EXPECT_EQ(QelH264DecoderConstruct(&dec, &cfg, &alloc.base), nullptr) << c.text;
        EXPECT_TRUE(Has(log, c.text)) << log.Joined();
        EXPECT_EQ(alloc.blocks.load(), 0);
    }
    LogCapture log;
    EXPECT_EQ(QelH264DecoderConstruct(nullptr, nullptr, &alloc.base), nullptr);
    QelH264DecoderDestruct(nullptr);
    EXPECT_TRUE(Has(log, "Decoder construct: invalid decoder pointer"));
    EXPECT_TRUE(Has(log, "Decoder destruct: invalid decoder pointer"));
}

// Every allocation construction makes may fail: each failure gives NULL, the
// text of its step, and leaves nothing allocated.
TEST_F(DecoderTest, ConstructionUnderEveryFailedAllocation)
{
    QelH264DecCfg cfg;
    QelH264DecCfgConstruct(&cfg);
    cfg.maxSLyrs = 2;
    cfg.maxDRFrames = 2;
    std::set<std::string> texts;
    long n = 0;
    for (;; ++n)
    {
        LogCapture log;
        alloc.refuseAfter = n;
        QelH264Decoder* d = QelH264DecoderConstruct(&dec, &cfg, &alloc.base);
        alloc.refuseAfter = -1;
        if (d != nullptr)
        {
            QelH264DecoderDestruct(d);
            break;
        }
        EXPECT_EQ(alloc.blocks.load(), 0) << "failure at allocation " << n;
        ASSERT_FALSE(log.Messages().empty());
        texts.insert(log.Messages().back());
    }
    EXPECT_GT(n, 5);
    EXPECT_TRUE(texts.count("DEBUG Decoder construct: allocating memory"));
    EXPECT_TRUE(texts.count("DEBUG Decoder construct: constructing thread pool"));
    EXPECT_EQ(alloc.blocks.load(), 0);
}

// ---- layer records and geometry ---------------------------------------------------------

TEST_F(DecoderTest, LayerRecordOf1280x720)
{
    Make(1, 2);
    QelH264Sps sps{};
    sps.pic_width_in_mbs_minus1 = 79;
    sps.pic_height_in_map_units_minus1 = 44;
    sps.num_ref_frames = 1;
    QelH264DecSLyrData* layer = dec.sqLyrDataList[0];
    layer->sps = &sps;
    ASSERT_NE(QelH264DecSLyrDataConstruct(layer, &dec.alignedAllocator), nullptr);
    EXPECT_EQ(layer->widthInMbs, 80);
    EXPECT_EQ(layer->heightInMbs, 45);
    EXPECT_EQ(layer->numMbs, 3600u);
    EXPECT_EQ(layer->mbsDecoded, 3600u);
    EXPECT_EQ(layer->width, 1280u);
    EXPECT_EQ(layer->mbAvail[0], 0x30);
    EXPECT_EQ(layer->mbAvail[79], 0x28);
    EXPECT_EQ(layer->mbAvail[80], 0x36);
    EXPECT_EQ(layer->mbAvail[3599], 0x0D);
    EXPECT_EQ(layer->mvMaxX[0], 5128);
    EXPECT_EQ(layer->mvMinX[1], -136);
    EXPECT_EQ(layer->mvMaxY[44], 4 * 720 + 8 - 64 * 44);
    EXPECT_EQ(layer->mbs[81].reconOffsetY, 16u * (1280 + 64) + 16);
    EXPECT_EQ(layer->mbs[81].reconOffsetC, 8u * (640 + 32) + 8);
    // Layer 0 has an upper layer: residue and inter-layer pictures.
    EXPECT_NE(layer->resPic, nullptr);
    EXPECT_NE(layer->resPic2, nullptr);
    EXPECT_NE(layer->ilPic, nullptr);
    ASSERT_NE(layer->frameList, nullptr);
    EXPECT_EQ(layer->frameList->maxFrameNum, 16u);

    // A copy shares the store and the clamp tables, and builds arrays and
    // pictures of its own at its first use.
    QelH264DecSLyrData* copy = dec.sqLyrDataRListBuff[0][0];
    ASSERT_NE(QelH264DecSLyrDataConstructCopy(copy, layer), nullptr);
    EXPECT_EQ(copy->frameList, layer->frameList);
    EXPECT_EQ(copy->mvMaxX, layer->mvMaxX);
    EXPECT_EQ(copy->mbs, nullptr);
    EXPECT_EQ(copy->ilPic, nullptr);
    ASSERT_TRUE(QelH264DecSLyrDataBuildArrays_(copy));
    ASSERT_NE(copy->mbs, nullptr);
    EXPECT_NE(copy->mbs, layer->mbs);
    EXPECT_EQ(copy->mbs[81].reconOffsetY, 16u * (1280 + 64) + 16);
    EXPECT_NE(copy->ilPic, nullptr);
    EXPECT_EQ(copy->ownsTables, 0);
    EXPECT_EQ(layer->ownsFrameList, 1);
    EXPECT_EQ(copy->ownsFrameList, 0);
    EXPECT_EQ(copy->mbAvail[3599], 0x0D);
    // The copy's header says quality 0, the maker's a quality layer: the
    // store is freed once, by its maker, at teardown (no leak, no double free).
    copy->quality_id = 0;
    layer->quality_id = 1;
    QelH264DecSLyrDataDestruct(copy);
    EXPECT_EQ(layer->frameList->maxFrameNum, 16u); // still the original's
}

TEST_F(DecoderTest, NumLayersToDecodeRelinksEveryList)
{
    Make(1, 3, 2);
    LogCapture log;
    EXPECT_EQ(QelH264DecoderSetNumSLyrsToDecode(&dec, 0, 2), QEL_H264_STATUS_InvalidSpatialLayer);
    EXPECT_EQ(dec.decLoopMode, 1u);
    EXPECT_TRUE(Has(log, "Invalid spatial layer (0)"));
    EXPECT_EQ(QelH264DecoderSetNumSLyrsToDecode(&dec, 4, 2), QEL_H264_STATUS_InvalidSpatialLayer);
    EXPECT_EQ(QelH264DecoderSetNumSLyrsToDecode(&dec, 2, 2), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.decLoopMode, 2u);
    for (QelH264DecSLyrData** list :
         {dec.sqLyrDataList, dec.sqLyrDataRListBuff[0], dec.sqLyrDataRListBuff[1]})
    {
        EXPECT_EQ(list[0]->upper, list[1]);
        EXPECT_EQ(list[1]->upper, nullptr);
    }
    EXPECT_EQ(QelH264DecoderSetNumSLyrsToDecode(&dec, 3, 1), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.sqLyrDataList[1]->upper, dec.sqLyrDataList[2]);
}

TEST_F(DecoderTest, GeometryGetters)
{
    Make(1, 2);
    LogCapture log;
    uint16_t l = 1, r = 1, t = 1, b = 1;
    EXPECT_EQ(QelH264DecoderGetSLyrCropOffsets(&dec, 0, &l, &r, &t, &b),
              QEL_H264_STATUS_SpsNotAssignedYet);
    EXPECT_TRUE(Has(log, "No SPS is available for the dependency layer (0)"));
    EXPECT_EQ(QelH264DecoderGetSLyrWidth(&dec, 2), 0u);
    EXPECT_TRUE(Has(log, "DQ layer (2) is greater than that is supported by the decoder (1)"));
    EXPECT_EQ(QelH264DecoderGetSLyrCropOffsets(&dec, 2, &l, &r, &t, &b),
              QEL_H264_STATUS_InvalidSpatialLayer);

    QelH264Sps sps{};
    sps.frame_crop_left_offset = 1;
    sps.frame_crop_bottom_offset = 4;
    dec.sqLyrDataList[0]->sps = &sps;
    ASSERT_EQ(QelH264DecoderGetSLyrCropOffsets(&dec, 0, &l, &r, &t, &b), QEL_H264_STATUS_Success);
    EXPECT_EQ(l, 2);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(b, 8);
    struct SarCase
    {
        uint8_t idc;
        uint16_t w, h, wantW, wantH;
    };
    const SarCase sars[] = {{255, 4, 3, 4, 3}, {17, 4, 3, 0, 0},    {0, 4, 3, 0, 0},
                            {2, 0, 0, 12, 11}, {13, 0, 0, 160, 99}, {16, 0, 0, 2, 1}};
    for (const SarCase& c : sars)
    {
        sps.vui.aspect_ratio_idc = c.idc;
        sps.vui.sar_width = c.w;
        sps.vui.sar_height = c.h;
        uint16_t w = 9, h = 9;
        EXPECT_EQ(QelH264DecoderVuiGetSampleAspectRatio(&dec, 0, &w, &h), QEL_H264_STATUS_Success);
        EXPECT_EQ(w, c.wantW) << int(c.idc);
        EXPECT_EQ(h, c.wantH) << int(c.idc);
    }
}

// ---- busy slice records -------------------------------------------------------------------

TEST_F(DecoderTest, BusyRecordsGive51)
{
    Make(2);
    ASSERT_TRUE(QelH264DecoderHoldSliceForTesting(&dec, 0, true));
    EXPECT_EQ(QelH264DecoderFrameReset(&dec), QEL_H264_STATUS_DecoderThreadsBusy);
    bool more = true;
    EXPECT_EQ(QelH264DecoderGetYuv420Image(&dec, 0, nullptr, nullptr, &more),
              QEL_H264_STATUS_DecoderThreadsBusy);
    // The second record still takes a NAL unit; with both held nothing does.
    EXPECT_EQ(Decode(Nal(9, 0, {0xF0})), QEL_H264_STATUS_Success);
    ASSERT_TRUE(QelH264DecoderHoldSliceForTesting(&dec, 1, true));
    EXPECT_EQ(Decode(Nal(9, 0, {0xF0})), QEL_H264_STATUS_DecoderThreadsBusy);
    EXPECT_FALSE(QelH264DecoderHoldSliceForTesting(&dec, 2, true));
    QelH264DecoderHoldSliceForTesting(&dec, 0, false);
    QelH264DecoderHoldSliceForTesting(&dec, 1, false);
    EXPECT_EQ(QelH264DecoderFrameReset(&dec), QEL_H264_STATUS_Success);
}

// ---- NAL-unit loop -------------------------------------------------------------------------

TEST_F(DecoderTest, NalUnitTypesAndSizes)
{
    Make();
    EXPECT_EQ(Decode(Bytes(QEL_H264_DEC_MAX_NAL_BYTES + 1, 0x65)),
              QEL_H264_STATUS_BitstreamTooLarge);
    EXPECT_EQ(dec.slices[0]->isFree, 1);
    struct Case
    {
        uint8_t type;
        QelH264Status want;
    };
    const Case cases[] = {
        {0, QEL_H264_STATUS_UnsupportedNalType}, {2, QEL_H264_STATUS_UnsupportedNalType},
        {4, QEL_H264_STATUS_UnsupportedNalType}, {9, QEL_H264_STATUS_Success},
        {12, QEL_H264_STATUS_Success},           {21, QEL_H264_STATUS_Success}};
    for (const Case& c : cases)
        EXPECT_EQ(Decode(Nal(c.type, 0, {0x80})), c.want) << int(c.type);
    EXPECT_EQ(Decode(Bytes{0x80}), QEL_H264_STATUS_InvalidNalByte); // forbidden bit
}

TEST_F(DecoderTest, ChromaQpOffsetsAreKeptInRange)
{
    // Cr's offset defaults to Cb's and, when the PPS gives its own, is
    // clamped like Cb's (a wild value would index past the chroma QP table).
    struct Case
    {
        int32_t cb;
        bool tail;
        int32_t cr;
        int8_t wantCb, wantCr;
    };
    const Case cases[] = {{-3, false, 0, -3, -3},
                          {40, false, 0, 12, 12},
                          {2, true, -7, 2, -7},
                          {0, true, 300, 0, 12},
                          {0, true, -99, 0, -12}};
    Make();
    for (const Case& c : cases)
    {
        ASSERT_EQ(
            Decode(Nal(
                8, 3,
                PpsRbsp({.chromaQpOffset = c.cb, .tail = c.tail, .secondChromaQpOffset = c.cr}))),
            QEL_H264_STATUS_Success);
        EXPECT_EQ(dec.ppsList[0].chroma_qp_index_offset, c.wantCb) << c.cb;
        EXPECT_EQ(dec.ppsList[0].second_chroma_qp_index_offset, c.wantCr) << c.cr;
    }
}

TEST_F(DecoderTest, ParameterSetRefusalsZeroTheirEntries)
{
    Make();
    ASSERT_EQ(Decode(Nal(8, 3, PpsRbsp({.id = 5}))), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.ppsList[5].pic_parameter_set_id, 5);
    EXPECT_EQ(dec.ppsList[5].deblocking_filter_control_present_flag, 1);
    const PpsParams bad[] = {{.id = 5, .sliceGroupsMinus1 = 1},
                             {.id = 5, .scalingMatrix = true},
                             {.id = 5, .spsId = 32}};
    for (const PpsParams& p : bad)
    {
        ASSERT_EQ(Decode(Nal(8, 3, PpsRbsp({.id = 5}))), QEL_H264_STATUS_Success);
        EXPECT_EQ(Decode(Nal(8, 3, PpsRbsp(p))), QEL_H264_STATUS_UnsupportedPps);
        EXPECT_EQ(dec.ppsList[5].deblocking_filter_control_present_flag, 0);
    }
    ASSERT_EQ(Decode(Nal(7, 3, SpsRbsp({.id = 3}))), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.spsList[3].pic_width_in_mbs_minus1, 3);
    EXPECT_EQ(Decode(Nal(7, 3, SpsRbsp({.id = 3, .log2MaxFrameNumMinus4 = 13}))),
              QEL_H264_STATUS_UnsupportedSps);
    EXPECT_EQ(dec.spsList[3].pic_width_in_mbs_minus1, 0);
    EXPECT_EQ(Decode(Nal(7, 3, SpsRbsp({.id = 40}))), QEL_H264_STATUS_UnsupportedSps);
}

Bytes CodecVersionSei(const std::string& uuid, const std::string& text)
{
    Bytes rbsp{5, static_cast<uint8_t>(16 + text.size())};
    rbsp.insert(rbsp.end(), uuid.begin(), uuid.end());
    rbsp.insert(rbsp.end(), text.begin(), text.end());
    rbsp.push_back(0x80);
    return Nal(6, 0, rbsp);
}

TEST_F(DecoderTest, CodecVersionSei)
{
    Make();
    struct Case
    {
        std::string uuid, text;
        QelH264Status want;
        uint32_t version; // active version afterwards
    };
    const Case cases[] = {
        {"ZeltoCodecVerNum", "3:1.2.3.4", QEL_H264_STATUS_Success, 3},
        {"ZeltoCodecVerNum", "0:1.2.3.4", QEL_H264_STATUS_Success, 2},
        {"ZeltoCodecVerNum", "0x1:a", QEL_H264_STATUS_Success, 1},
        {"ZeltoCodecVerNum", "7:1.2.3.4", QEL_H264_STATUS_UnsupportedCodecVersion, 1},
        {"ZeltoCodecVerNum", "3 without colon", QEL_H264_STATUS_Success, 1},
        {"SomebodyElsesIdX", "3:1.2.3.4", QEL_H264_STATUS_Success, 1},
    };
    for (const Case& c : cases)
    {
        LogCapture log;
        EXPECT_EQ(Decode(CodecVersionSei(c.uuid, c.text)), c.want) << c.text;
        EXPECT_EQ(QelH264DecoderGetActiveCodecVersion(&dec), c.version) << c.text;
        if (c.text == "3:1.2.3.4" && c.uuid[0] == 'Z')
        {
            EXPECT_TRUE(Has(log, "Received unregistered SEI message (id ZeltoCodecVerNum, value: "
                                 "3) from bitstream"));
            EXPECT_TRUE(Has(log, "Setting codec version to 3"));
        }
    }
}

TEST_F(DecoderTest, SeiTypes)
{
    Make();
    // Recovery point (6): not one we act on.
    EXPECT_EQ(Decode(Nal(6, 0, {6, 1, 0x84, 0x80})), QEL_H264_STATUS_UnsupportedSei);
    // TL0 index of the wrong size.
    EXPECT_EQ(Decode(Nal(6, 0, {34, 2, 7, 0, 0x80})), QEL_H264_STATUS_InvalidSeiBitstream);
    EXPECT_EQ(Decode(Nal(6, 0, {34, 1, 7, 0x80})), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.tl0PicIdxSei.tl0_dep_rep_idx, 7);
    EXPECT_EQ(QelH264DecoderGetScalabilityInfoSei(&dec), &dec.scalabilityInfoSei);
    EXPECT_EQ(QelH264DecoderGetLyrsNotPresentSei(&dec), &dec.lyrsNotPresentSei);
}

// In Annex B mode an SEI message the decoder ignores still gives its status
// (the caller ignores it too), yet the units behind it in the buffer are
// decoded; a later unit's refusal is the one reported.
TEST_F(DecoderTest, IgnoredSeiKeepsTheUnitsBehindIt)
{
    Make();
    dec.annexB = 1;
    auto stream = [](std::initializer_list<Bytes> nals)
    {
        Bytes out;
        for (const Bytes& nal : nals)
        {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), nal.begin(), nal.end());
        }
        return out;
    };
    const Bytes recovery = Nal(6, 0, {6, 1, 0x84, 0x80});
    EXPECT_EQ(Decode(stream({recovery, Nal(7, 3, SpsRbsp({.id = 3}))})),
              QEL_H264_STATUS_UnsupportedSei);
    EXPECT_EQ(dec.spsList[3].pic_width_in_mbs_minus1, 3);
    EXPECT_EQ(
        Decode(stream({recovery, Nal(7, 3, SpsRbsp({.id = 3, .log2MaxFrameNumMinus4 = 13}))})),
        QEL_H264_STATUS_UnsupportedSps);
    EXPECT_EQ(Decode(stream({Nal(7, 3, SpsRbsp({.id = 4})), recovery})),
              QEL_H264_STATUS_UnsupportedSei);
    EXPECT_EQ(dec.spsList[4].pic_width_in_mbs_minus1, 3);
}

// A scalability SEI makes the DQ table: the layer of an SVC unit comes from
// it, and its record is what the caller reads afterwards.
TEST_F(DecoderTest, ScalabilitySeiBuildsTheDqTable)
{
    Make(1, 2);
    QelH264SvcScalabilityInfoSei sei;
    ASSERT_NE(QelH264SvcScalabilityInfoSeiConstruct(&sei, 2, &alloc.base), nullptr);
    for (uint32_t i = 0; i < 2; ++i)
    {
        QelH264SvcScalabilityInfoSeiLyrCfg* layer = QelH264SvcScalabilityInfoSeiGetLyrCfg(&sei, i);
        QelH264SvcScalabilityInfoSeiLyrCfgSetTId(layer, 0);
        QelH264SvcScalabilityInfoSeiLyrCfgSetDId(layer, static_cast<uint8_t>(i));
        QelH264SvcScalabilityInfoSeiLyrCfgSetQId(layer, 0);
    }
    uint8_t buffer[512];
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buffer, sizeof buffer);
    const uint32_t bits = QelH264SvcScalabilityInfoSeiSetRbsp(&bs, &sei);
    QelH264SvcScalabilityInfoSeiDestruct(&sei);
    ASSERT_GT(bits, 0u);
    ASSERT_EQ(bits % 8, 0u) << bits;
    Bytes rbsp{24}; // the writer puts the payload size first
    rbsp.insert(rbsp.end(), buffer, buffer + bits / 8);
    rbsp.push_back(0x80);
    ASSERT_EQ(Decode(Nal(6, 0, rbsp)), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.dqTableValid, 1);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiGetNumLyrs(QelH264DecoderGetScalabilityInfoSei(&dec)),
              2u);
    EXPECT_EQ(QelH264SvcDqTableGetSQLyr(&dec.dqTable, 0, 16), 1);
    // One byte short: refused, and the record cleared.
    rbsp[1] = static_cast<uint8_t>(rbsp[1] + 1);
    rbsp.insert(rbsp.end() - 1, 0x00);
    LogCapture log;
    EXPECT_EQ(Decode(Nal(6, 0, rbsp)), QEL_H264_STATUS_InvalidSeiBitstream);
    EXPECT_TRUE(Has(log, "Invalid ScalabilityInfo SEI"));
    EXPECT_EQ(dec.scalabilityInfoSei.layers[0], nullptr);
}

TEST_F(DecoderTest, InverseTransformOrderSwitch)
{
    Make(2);
    ASSERT_TRUE(QelH264DecoderHoldSliceForTesting(&dec, 1, false));
    const QelBlockInvTransFn standard = dec.slices[0]->invTrans4x4Fn;
    QelH264DecoderUseInvTrans4x4WithErr(&dec);
    EXPECT_NE(dec.slices[0]->invTrans4x4Fn, standard);
    EXPECT_EQ(dec.slices[1]->invTrans4x4Fn, dec.slices[0]->invTrans4x4Fn);
    EXPECT_EQ(dec.skipSlice->invTrans4x4Fn, dec.slices[0]->invTrans4x4Fn);
    QelH264DecoderUseInvTrans4x4WithNoErr(&dec);
    EXPECT_EQ(dec.slices[0]->invTrans4x4Fn, standard);
    EXPECT_EQ(dec.skipSlice->invTrans4x4Fn, standard);
}

// ---- layers and DR entries -------------------------------------------------------------------

class SliceTest : public DecoderTest
{
  protected:
    void Params(const SpsParams& sps = {}, const PpsParams& pps = {})
    {
        ASSERT_EQ(Decode(Nal(7, 3, SpsRbsp(sps))), QEL_H264_STATUS_Success);
        ASSERT_EQ(Decode(Nal(8, 3, PpsRbsp(pps))), QEL_H264_STATUS_Success);
    }
    QelH264Status Slice(const SliceParams& p, bool weighted = false, bool drAu = true,
                        uint32_t ts = 0)
    {
        return Decode(Nal(p.idr ? 5 : 1, 3, SliceRbsp(p, weighted)), drAu, ts);
    }
};

TEST_F(SliceTest, IdrSliceBuildsTheLayerRecord)
{
    Make(1, 1);
    Params({.widthMbs = 5, .heightMbs = 2, .crop = {1, 2, 0, 3}});
    uint32_t layer = 9;
    // One macroblock: the picture stays open, and so does its DR entry.
    ASSERT_EQ(Decode(Nal(5, 3, SliceRbsp({.mbs = 1})), true, 1234, &layer),
              QEL_H264_STATUS_Success);
    EXPECT_EQ(layer, 0u);
    EXPECT_EQ(dec.drCount, 1u);
    EXPECT_EQ(dec.drEntry[0], 1234u);
    EXPECT_EQ(dec.di.timestamp, 1234u);
    EXPECT_EQ(dec.sqLyrData, dec.sqLyrDataRListBuff[0]);
    EXPECT_EQ(QelH264DecoderGetSLyrWidth(&dec, 0), 80u);
    EXPECT_EQ(QelH264DecoderGetSLyrHeight(&dec, 0), 32u);
    uint16_t l, r, t, b;
    ASSERT_EQ(QelH264DecoderGetSLyrCropOffsets(&dec, 0, &l, &r, &t, &b), QEL_H264_STATUS_Success);
    EXPECT_EQ(l + r + t + b, 12);
    EXPECT_EQ(dec.sqLyrData[0]->qp, 26);
    EXPECT_EQ(dec.slices[0]->isFree, 1);
    // A parameter set of the same id arriving later, even one cropping more
    // than the picture holds, leaves the cropping of the pictures made.
    ASSERT_EQ(
        Decode(Nal(7, 3, SpsRbsp({.widthMbs = 5, .heightMbs = 2, .crop = {543, 32767, 0, 0}}))),
        QEL_H264_STATUS_Success);
    ASSERT_EQ(QelH264DecoderGetSLyrCropOffsets(&dec, 0, &l, &r, &t, &b), QEL_H264_STATUS_Success);
    EXPECT_EQ((std::vector<int>{l, r, t, b}), (std::vector<int>{2, 4, 0, 6}));
    // The replaced set keeps the picture size, so the next IDR picture does
    // not activate it anew; it is still tested, and its slices refused.
    EXPECT_EQ(Decode(Nal(5, 3, SliceRbsp({.mbs = 10})), true, 5678, &layer),
              QEL_H264_STATUS_UnsupportedSps);
    ASSERT_EQ(QelH264DecoderGetSLyrCropOffsets(&dec, 0, &l, &r, &t, &b), QEL_H264_STATUS_Success);
    EXPECT_EQ((std::vector<int>{l, r, t, b}), (std::vector<int>{2, 4, 0, 6}));
}

// A slice is decoded only against parameter sets that were received and
// accepted; otherwise it is refused with the missing set's status and
// leaves the layer as it was (no record built, no picture).
TEST_F(SliceTest, SlicesWithoutTheirParameterSets)
{
    struct Case
    {
        const char* what;
        std::vector<Bytes> sets;
        QelH264Status want;
    };
    const Bytes sps = Nal(7, 3, SpsRbsp({})), pps = Nal(8, 3, PpsRbsp({}));
    const Case cases[] = {
        {"nothing received", {}, QEL_H264_STATUS_UnsupportedPps},
        {"no SPS", {pps}, QEL_H264_STATUS_UnsupportedSps},
        {"no PPS", {sps}, QEL_H264_STATUS_UnsupportedPps},
        {"PPS naming SPS 1",
         {sps, Nal(8, 3, PpsRbsp({.spsId = 1}))},
         QEL_H264_STATUS_UnsupportedSps},
        {"SPS refused after one accepted",
         {sps, pps, Nal(7, 3, SpsRbsp({.log2MaxFrameNumMinus4 = 13}))},
         QEL_H264_STATUS_UnsupportedSps},
        {"PPS refused after one accepted",
         {sps, pps, Nal(8, 3, PpsRbsp({.sliceGroupsMinus1 = 1}))},
         QEL_H264_STATUS_UnsupportedPps},
        {"both accepted", {sps, pps}, QEL_H264_STATUS_Success},
    };
    for (const Case& c : cases)
    {
        Make(1, 1);
        for (const Bytes& set : c.sets)
            Decode(set);
        uint32_t layer = 9;
        EXPECT_EQ(Decode(Nal(5, 3, SliceRbsp({})), true, 3000, &layer), c.want) << c.what;
        EXPECT_EQ(layer, c.want == QEL_H264_STATUS_Success ? 1u : 0u) << c.what;
        EXPECT_EQ(dec.sqLyrData[0]->width, c.want == QEL_H264_STATUS_Success ? 64u : 0u) << c.what;
        QelH264DecoderDestruct(&dec);
        made = false;
    }
    // Once the set arrives, the next slice decodes.
    Make(1, 1);
    EXPECT_EQ(Slice({}), QEL_H264_STATUS_UnsupportedPps);
    Params();
    EXPECT_EQ(Slice({}), QEL_H264_STATUS_Success);
}

// A later slice of the picture being decoded whose parameter set asks for
// more reference pictures than the store holds: the store the picture lives
// in cannot be replaced under it. The slice is refused, the picture
// abandoned, and the next IDR picture gets the larger store.
TEST_F(SliceTest, LargerStoreOnlyBetweenPictures)
{
    Make(1, 1);
    Params();
    ASSERT_EQ(Slice({.mbs = 1}), QEL_H264_STATUS_Success);
    ASSERT_EQ(Decode(Nal(7, 3, SpsRbsp({.numRefFrames = 3}))), QEL_H264_STATUS_Success);
    EXPECT_EQ(Slice({.mbs = 1, .firstMb = 1}), QEL_H264_STATUS_InvalidSliceHeader);
    EXPECT_EQ(Slice({}), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.sqLyrData[0]->frameList->numRefFrames, 3u);
}

// A layer record that cannot be built refuses its slice with 3; the next
// slice of the same SPS builds it.
TEST_F(SliceTest, FailedRecordBuildIsRetried)
{
    Make(1, 1);
    Params();
    alloc.refuseAfter = 0;
    EXPECT_EQ(Slice({}), QEL_H264_STATUS_MemoryAllocationError);
    alloc.refuseAfter = -1;
    EXPECT_EQ(dec.sqLyrData[0]->width, 0u);
    EXPECT_EQ(Slice({}), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.sqLyrData[0]->width, 64u);
}

// The IDR slice builds the record it is decoded into; the copies made for
// the other lists (the main one, the other DR rows) get their macroblock
// records when a slice first uses their list. An allocation failing then
// refuses that slice with 3, and the next one builds them.
TEST_F(SliceTest, CopiedRecordsBuildTheirArraysOnFirstUse)
{
    Make(1, 1, 2);
    Params();
    ASSERT_EQ(Slice({}, false, true, 100), QEL_H264_STATUS_Success);
    QelH264DecSLyrData* used = dec.sqLyrDataRListBuff[0][0];
    QelH264DecSLyrData* main = dec.sqLyrDataList[0];
    EXPECT_NE(used->mbs, nullptr);
    for (QelH264DecSLyrData* copy : {main, dec.sqLyrDataRListBuff[1][0]})
    {
        EXPECT_EQ(copy->width, 64u);
        EXPECT_EQ(copy->frameList, used->frameList);
        EXPECT_EQ(copy->mbs, nullptr);
    }
    const SliceParams next{.idr = false, .frameNum = 1};
    alloc.refuseAfter = 0;
    EXPECT_EQ(Slice(next, false, false, 200), QEL_H264_STATUS_MemoryAllocationError);
    alloc.refuseAfter = -1;
    EXPECT_EQ(main->mbs, nullptr);
    EXPECT_EQ(Slice(next, false, false, 200), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.sqLyrData, dec.sqLyrDataList);
    ASSERT_NE(main->mbs, nullptr);
    EXPECT_EQ(main->mbsDecoded, main->numMbs);
    EXPECT_EQ(dec.sqLyrDataRListBuff[1][0]->mbs, nullptr);
}

TEST_F(SliceTest, LayerIndexBeyondTheLayersDecoded)
{
    Make(1, 2);
    Params();
    ASSERT_EQ(QelH264DecoderSetNumSLyrsToDecode(&dec, 1, 2), QEL_H264_STATUS_Success);
    // Without a scalability SEI an SVC unit takes the next layer index: 0
    // completed layers make it 0, but dependency_id 1 needs a lower layer.
    LogCapture log;
    const Bytes ext{0x80, 0x10, 0x03}; // dependency_id 1
    EXPECT_EQ(Decode(Nal(20, 3, {0x88, 0x80}, ext)), QEL_H264_STATUS_MissingBaseLayer);
    dec.numSLyrsDecodedDr = 1;
    EXPECT_EQ(Decode(Nal(20, 3, {0x88, 0x80}, ext)), QEL_H264_STATUS_InvalidSpatialLayer);
    EXPECT_TRUE(Has(log, "Invalid spatial layer (1)"));
}

TEST_F(SliceTest, OlderDrAccessUnitIsDroppedWhenNoRowIsFree)
{
    Make(1, 1, 1);
    Params();
    // Slices of one macroblock: the pictures, and so the entries, stay open.
    const SliceParams part{.sliceType = 7, .idr = false, .mbs = 1};
    ASSERT_EQ(Slice({.mbs = 1}, false, true, 100), QEL_H264_STATUS_Success);
    ASSERT_EQ(dec.drEntry[0], 100u);
    dec.sqLyrData[0]->frame_num = 77; // marks the row untouched by a drop
    // A non-IDR slice of an older DR access unit: dropped, status 0.
    EXPECT_EQ(Slice(part, false, true, 50), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.drEntry[0], 100u);
    EXPECT_EQ(dec.di.timestamp, 100u);
    // A newer one takes the entry over.
    EXPECT_EQ(Slice(part, false, true, 200), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.drEntry[0], 200u);
    EXPECT_EQ(dec.di.timestamp, 200u);
}

// An entry that closes frees its own row, whatever its position, so that the
// rows of the entries left stay theirs and no two access units share one.
TEST_F(SliceTest, ClosingADrEntryFreesItsOwnRow)
{
    Make(1, 1, 3);
    Params();
    // Slices of one macroblock: every access unit's picture stays open.
    const SliceParams part{.sliceType = 7, .idr = false, .mbs = 1};
    ASSERT_EQ(Slice({.mbs = 1}, false, true, 10), QEL_H264_STATUS_Success); // row 0
    ASSERT_EQ(Slice(part, false, true, 20), QEL_H264_STATUS_Success);
    ASSERT_EQ(Slice(part, false, true, 30), QEL_H264_STATUS_Success);
    ASSERT_EQ(dec.drCount, 3u);
    EXPECT_EQ(dec.drRow[1], 1u);
    EXPECT_EQ(dec.drRow[2], 2u);
    {
        QelMutexLocker lock(&dec.mutex);
        QelH264DecoderCloseDrEntry_(&dec, 0); // the oldest completes first
    }
    EXPECT_EQ(dec.drCount, 2u);
    EXPECT_EQ(dec.drRowUsed[0], 0);
    EXPECT_EQ(dec.drRowUsed[1], 1);
    EXPECT_EQ(dec.drRowUsed[2], 1);
    // A new access unit gets the free row 0, not the row of ts 30 (its
    // slice continues row 0's open picture with the next macroblock).
    const SliceParams next{.sliceType = 7, .idr = false, .mbs = 1, .firstMb = 1};
    ASSERT_EQ(Slice(next, false, true, 40), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.drEntry[2], 40u);
    EXPECT_EQ(dec.drRow[2], 0u);
    EXPECT_EQ(dec.sqLyrData, dec.sqLyrDataRListBuff[0]);
    ASSERT_EQ(Slice(next, false, true, 30), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.sqLyrData, dec.sqLyrDataRListBuff[2]);
}

// ---- slice headers -------------------------------------------------------------------------

struct HeaderCase
{
    const char* name;
    SpsParams sps;
    PpsParams pps;
    SliceParams slice;
    QelH264Status want;
};

TEST_F(SliceTest, HeaderRefusals)
{
    const HeaderCase cases[] = {
        {"I accepted", {}, {}, {}, QEL_H264_STATUS_Success},
        {"slice_type 2 is I", {}, {}, {.sliceType = 2}, QEL_H264_STATUS_Success},
        {"B", {}, {}, {.sliceType = 6}, QEL_H264_STATUS_UnsupportedSliceType},
        {"SP", {}, {}, {.sliceType = 3}, QEL_H264_STATUS_UnsupportedSliceType},
        {"SI", {}, {}, {.sliceType = 9}, QEL_H264_STATUS_UnsupportedSliceType},
        {"QP 51", {}, {}, {.qpDelta = 25}, QEL_H264_STATUS_Success},
        {"QP 52", {}, {}, {.qpDelta = 26}, QEL_H264_STATUS_InvalidQp},
        {"QP -1", {}, {}, {.qpDelta = -27}, QEL_H264_STATUS_InvalidQp},
        {"15 references",
         {},
         {},
         {.sliceType = 5, .idr = false, .override = true, .numRefIdxMinus1 = 15},
         QEL_H264_STATUS_Success},
        {"17 references",
         {},
         {},
         {.sliceType = 5, .idr = false, .override = true, .numRefIdxMinus1 = 16},
         QEL_H264_STATUS_InvalidSliceHeader},
        {"17 references from the PPS",
         {},
         {.numRefIdxDefaultMinus1 = 16},
         {.sliceType = 5, .idr = false},
         QEL_H264_STATUS_InvalidSliceHeader},
        {"denominator 7",
         {},
         {.weighted = true},
         {.sliceType = 5, .idr = false, .lumaDenom = 7},
         QEL_H264_STATUS_Success},
        {"luma denominator 8",
         {},
         {.weighted = true},
         {.sliceType = 5, .idr = false, .lumaDenom = 8},
         QEL_H264_STATUS_InvalidSliceHeader},
        {"chroma denominator 8",
         {},
         {.weighted = true},
         {.sliceType = 5, .idr = false, .chromaDenom = 8},
         QEL_H264_STATUS_InvalidSliceHeader},
        {"weight 127 offset -128",
         {},
         {.weighted = true},
         {.sliceType = 5, .idr = false, .lumaWeight = true, .weight = 127, .offset = -128},
         QEL_H264_STATUS_Success},
        {"weight 128",
         {},
         {.weighted = true},
         {.sliceType = 5, .idr = false, .lumaWeight = true, .weight = 128},
         QEL_H264_STATUS_InvalidSliceHeader},
        {"offset -129",
         {},
         {.weighted = true},
         {.sliceType = 5, .idr = false, .lumaWeight = true, .offset = -129},
         QEL_H264_STATUS_InvalidSliceHeader},
        // SPS values the store, the POC field or the output cannot honour.
        {"16 reference frames", {.numRefFrames = 16}, {}, {}, QEL_H264_STATUS_Success},
        {"17 reference frames", {.numRefFrames = 17}, {}, {}, QEL_H264_STATUS_UnsupportedSps},
        {"POC lsb 16 bits",
         {.pocType = 0, .log2MaxPocLsbMinus4 = 12},
         {},
         {.pocLsbBits = 16},
         QEL_H264_STATUS_Success},
        {"POC lsb 17 bits",
         {.pocType = 0, .log2MaxPocLsbMinus4 = 13},
         {},
         {},
         QEL_H264_STATUS_UnsupportedSps},
        {"crop all columns", {.crop = {16, 16, 0, 0}}, {}, {}, QEL_H264_STATUS_UnsupportedSps},
        {"crop all rows", {.crop = {0, 0, 20, 4}}, {}, {}, QEL_H264_STATUS_UnsupportedSps},
        {"crop leaving 2x2", {.crop = {15, 0, 11, 0}}, {}, {}, QEL_H264_STATUS_Success},
    };
    for (const HeaderCase& c : cases)
    {
        Make(1, 1);
        Params(c.sps, c.pps);
        // A P slice follows an IDR picture it can refer to.
        SliceParams slice = c.slice;
        if (!slice.idr)
        {
            ASSERT_EQ(Slice({}), QEL_H264_STATUS_Success) << c.name;
            slice.frameNum = 1;
        }
        EXPECT_EQ(Slice(slice, c.pps.weighted), c.want) << c.name;
        if (c.want == QEL_H264_STATUS_UnsupportedSps)
        {
            EXPECT_EQ(dec.sqLyrData[0]->sps, nullptr) << c.name; // not activated
        }
        QelH264DecoderDestruct(&dec);
        made = false;
        EXPECT_EQ(alloc.blocks.load(), 0) << c.name;
    }
}

TEST_F(SliceTest, HeaderEndingWithTheRbsp)
{
    Make(1, 1);
    Params();
    // An I slice header of 20 bits, then either the stop bit in its last byte
    // (accepted: an I slice parses one macroblock whatever follows), or 4
    // more header bits that end exactly with the RBSP.
    Bits inside;
    inside.ue(0).ue(7).ue(0).u(0, 4).ue(0).u(0, 1).u(0, 1).se(0).ue(0).se(0).se(0);
    EXPECT_EQ(Decode(Nal(5, 3, inside.trailing().bytes())), QEL_H264_STATUS_Success);
    Bits last;
    last.ue(0).ue(7).ue(0).u(0, 4).ue(0).u(0, 1).u(0, 1).se(-1).ue(0).se(1).se(0);
    LogCapture log;
    EXPECT_EQ(Decode(Nal(5, 3, last.bytes())), QEL_H264_STATUS_InvalidBitstream);
    EXPECT_TRUE(Has(log, "Invalid bitstream: no more bits to read after the slice header"));
}

// Sixteen list modifications and sixteen marking operations without their
// terminating codes: reading stops after the sixteenth and the rest of the
// header follows.
TEST_F(SliceTest, ModificationAndMarkingStopAfterSixteenEntries)
{
    Make(1, 1);
    Params({.numRefFrames = 4});
    ASSERT_EQ(Slice({}), QEL_H264_STATUS_Success);
    Bits b;
    b.ue(0).ue(5).ue(0).u(1, 4).u(0, 1).u(1, 1); // P, modification on
    for (int i = 0; i < 16; ++i)
        b.ue(i % 2).ue(i);
    b.u(1, 1); // adaptive marking
    for (int i = 0; i < 16; ++i)
        b.ue(1).ue(100 + i);
    b.se(3).ue(1).ue(1); // one skipped macroblock
    // One active reference: only the first modification (picture 0) is used.
    ASSERT_EQ(Decode(Nal(1, 2, b.trailing().bytes())), QEL_H264_STATUS_Success);
    const QelRefPicCtrl& c = dec.sqLyrData[0]->refPicCtrl;
    EXPECT_EQ(c.ref_pic_list_modification_flag_l0, 1);
    EXPECT_EQ(c.modification_of_pic_nums_idc[15], 1);
    EXPECT_EQ(c.abs_diff_pic_num_minus1[15], 15);
    EXPECT_EQ(c.adaptive_ref_pic_marking_mode_flag, 1);
    EXPECT_EQ(c.memory_management_control_operation[15], 1);
    EXPECT_EQ(c.difference_of_pic_nums_minus1[15], 115);
    EXPECT_EQ(dec.slices[0]->slice_qp_delta, 3);
    EXPECT_EQ(dec.slices[0]->disable_deblocking_filter_idc, 1);
}

// Sixteen list modifications followed by their 3, as x264 writes them for
// sixteen active references: the 3 is read and the rest of the header follows.
TEST_F(SliceTest, SixteenModificationsWithTheirEnd)
{
    Make(1, 1);
    Params({.numRefFrames = 4});
    ASSERT_EQ(Slice({}), QEL_H264_STATUS_Success);
    Bits b;
    b.ue(0).ue(5).ue(0).u(1, 4).u(0, 1).u(1, 1); // P, modification on
    for (int i = 0; i < 16; ++i)
        b.ue(0).ue(i == 1 ? 31 : 0);
    b.ue(3).u(0, 1);      // end of the list, no adaptive marking
    b.se(-4).ue(1).ue(1); // one skipped macroblock
    ASSERT_EQ(Decode(Nal(1, 2, b.trailing().bytes())), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.sqLyrData[0]->refPicCtrl.abs_diff_pic_num_minus1[1], 31);
    EXPECT_EQ(dec.sqLyrData[0]->refPicCtrl.adaptive_ref_pic_marking_mode_flag, 0);
    EXPECT_EQ(dec.slices[0]->slice_qp_delta, -4);
    EXPECT_EQ(dec.slices[0]->disable_deblocking_filter_idc, 1);
}

// A quality layer (quality_id 1) reads no list, weight or marking syntax:
// it takes the marking of the layer below and refers to the DQ id below it.
// A subset SPS of another profile is refused.
TEST_F(SliceTest, QualityLayerInheritsFromTheLayerBelow)
{
    Make(1, 2);
    Params();
    QelH264Sps subset;
    QelInitSps(&subset, 83, 0, false, 64, 48, 4, 3, 1, 10.0);
    uint8_t buffer[256];
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buffer, sizeof buffer);
    const uint32_t bits = QelPutSpsRbsp(&bs, &subset);
    ASSERT_GT(bits, 0u);
    ASSERT_EQ(Decode(Nal(15, 3, Bytes(buffer, buffer + (bits + 7) / 8))), QEL_H264_STATUS_Success);
    const QelH264Sps& stored = dec.subsetSpsList[0];
    ASSERT_EQ(stored.profile_idc, 83);
    // A layer with an upper layer is reconstructed, its levels kept for it.
    ASSERT_EQ(Slice({}, false, true, 5), QEL_H264_STATUS_Success);
    dec.sqLyrData[0]->refPicCtrl.long_term_reference_flag = 1;
    dec.sqLyrData[0]->refPicCtrl.abs_diff_pic_num_minus1[3] = 33;
    dec.numSLyrsDecodedDr = 1; // the base layer's picture completed

    Bits b;
    b.ue(0).ue(7).ue(0).u(0, stored.log2_max_frame_num_minus4 + 4u).ue(0); // EI, IDR
    b.se(2).ue(1);                                                         // QP, no deblocking
    b.u(0, 1).u(1, 1).u(1, 1).u(1, 1); // no skip; adaptive base, motion, residual
    if (stored.adaptive_tcoeff_level_prediction_flag)
        b.u(0, 1);
    if (!stored.slice_header_restriction_flag)
        b.u(2, 4).u(9, 4);
    b.u(0xA5, 8);
    const Bytes ext{0xC0, 0x01, 0x03}; // idr_flag, quality_id 1, inter-layer prediction
    uint32_t layer = 0;
    // The byte after the header is no macroblock layer (33); the header is
    // what this test reads.
    ASSERT_EQ(Decode(Nal(20, 3, b.trailing().bytes(), ext), true, 5, &layer),
              QEL_H264_STATUS_InvalidBitstream);
    EXPECT_EQ(layer, 1u);
    const QelH264DecSLyrData* q = dec.sqLyrData[1];
    const QelSlice* slice = dec.slices[0];
    EXPECT_EQ(slice->slice_type, 12);
    EXPECT_EQ(q->dqId, 1);
    EXPECT_EQ(q->ref_layer_dq_id, 0);
    EXPECT_EQ(q->refPicCtrl.long_term_reference_flag, 1);
    EXPECT_EQ(q->refPicCtrl.abs_diff_pic_num_minus1[3], 33);
    EXPECT_EQ(slice->num_ref_idx_l0_active_minus1, 0);
    EXPECT_EQ(q->qp, 28);
    EXPECT_EQ(slice->adaptive_motion_prediction_flag, 1);
    EXPECT_EQ(slice->adaptive_residual_prediction_flag, 1);
    if (!stored.slice_header_restriction_flag)
    {
        EXPECT_EQ(slice->scan_idx_start, 2);
        EXPECT_EQ(slice->scan_idx_end, 9);
    }
    dec.subsetSpsList[0].profile_idc = 86;
    LogCapture log;
    EXPECT_EQ(Decode(Nal(20, 3, b.bytes(), ext), true, 5), QEL_H264_STATUS_UnsupportedSps);
    EXPECT_TRUE(Has(log, "Unsupported profile_idc (86) or level_idc"));
}

TEST_F(SliceTest, PrefixNalUnit)
{
    Make(1, 1);
    Params();
    const Bytes ext{0x80, 0x80, 0x07}; // base layer, output_flag
    Bits marking;
    marking.u(1, 1).u(1, 1).ue(1).ue(5).ue(2).ue(7).ue(0).u(0, 1); // store, adaptive, 1, 2, 0
    uint32_t layer = 9;
    ASSERT_EQ(Decode(Nal(14, 3, marking.trailing().bytes(), ext), true, 3, &layer),
              QEL_H264_STATUS_Success);
    EXPECT_EQ(layer, 0u);
    EXPECT_EQ(dec.prefixNalSeen, 1);
    const QelH264DecSLyrData* base = dec.sqLyrData[0];
    EXPECT_EQ(base->store_ref_base_pic_flag, 1);
    EXPECT_EQ(base->refPicCtrl.memory_management_base_control_operation[0], 1);
    EXPECT_EQ(base->refPicCtrl.difference_of_base_pic_nums_minus1[0], 5);
    EXPECT_EQ(base->refPicCtrl.long_term_base_pic_num[1], 7);
    EXPECT_EQ(base->no_inter_layer_pred_flag, 1);
    ASSERT_EQ(Slice({.mbs = 1}, false, true, 3), QEL_H264_STATUS_Success);
    EXPECT_EQ(dec.prefixNalSeen, 0);

    Bits extension;
    extension.u(0, 1).u(1, 1); // additional_prefix_nal_unit_extension_flag
    LogCapture log;
    EXPECT_EQ(Decode(Nal(14, 3, extension.trailing().bytes(), ext), true, 3),
              QEL_H264_STATUS_PrefixNalExtensionUnsupported);
    EXPECT_TRUE(Has(log, "Decoding of prefix_nal_unit_additional_extension_flag is not supported"));
}

// ---- threads -------------------------------------------------------------------------------

TEST_F(SliceTest, ConcurrentDecodeCalls)
{
    Make(2, 1);
    Params();
    std::atomic<int> busy{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 200; ++i)
                {
                    const QelH264Status s = Slice({});
                    // Two calls decoding the same picture at once: the
                    // second finds its macroblocks taken (25).
                    if (s == QEL_H264_STATUS_DecoderThreadsBusy)
                        busy++;
                    else if (s != QEL_H264_STATUS_Success &&
                             s != QEL_H264_STATUS_PossibleDuplicateSlice)
                        bad++;
                }
            });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(dec.slices[0]->isFree, 1);

    // Every record busy: each of four callers gets 51 and changes nothing.
    ASSERT_TRUE(QelH264DecoderHoldSliceForTesting(&dec, 0, true));
    ASSERT_TRUE(QelH264DecoderHoldSliceForTesting(&dec, 1, true));
    threads.clear();
    std::atomic<int> refused{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                if (Slice({}) == QEL_H264_STATUS_DecoderThreadsBusy)
                    refused++;
            });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 4);
    EXPECT_EQ(dec.slices[2], nullptr);
    QelH264DecoderHoldSliceForTesting(&dec, 0, false);
    QelH264DecoderHoldSliceForTesting(&dec, 1, false);
}

TEST_F(SliceTest, NextPictureWaitsForSlicesInFlight)
{
    // While another call decodes macroblocks outside the lock, a slice that
    // would start the next picture (clearing the macroblock records that
    // call writes) waits for it.
    Make(2, 1);
    Params();
    ASSERT_EQ(Slice({}), QEL_H264_STATUS_Success);
    QelMutexLock(&dec.mutex);
    dec.slicesInFlight = 1;
    QelMutexUnlock(&dec.mutex);
    std::atomic<bool> done{false};
    QelH264Status status = QEL_H264_STATUS_GeneralError;
    std::thread next(
        [&]
        {
            status = Slice({});
            done = true;
        });
    QelThreadSleep(QelTimeMsecs(50));
    EXPECT_FALSE(done.load());
    // The call in flight ends as Decode ends one.
    QelMutexLock(&dec.mutex);
    dec.slicesInFlight = 0;
    QelConditionNotifyAll_(&dec.slicesDone);
    QelMutexUnlock(&dec.mutex);
    next.join();
    EXPECT_EQ(status, QEL_H264_STATUS_Success);
}

} // namespace
