// The scalable test streams (Tests/svc-streams.txt, made at test time from
// libx264 streams by make-svc-streams.sh and the writer's command-line form):
// the syntax module reads back every unit the writer added; ffmpeg, told to
// remove the added units, gives the x264 stream back byte for byte and
// decodes the scalable stream as the x264 one; and the decoder's base layer,
// with the upper layers present, equals `ffmpeg -threads 1 -f framemd5` of
// the x264 stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

#include "QelSvcStreamWriter.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Security/QelMd5.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelH264CodecCommon.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelUpsample.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"
#include "SDK/Qel/Video/H264/Common/QelH264HighLevel.h"
#include "SDK/Qel/Video/H264/Common/QelH264Sei.h"

namespace
{

using Bytes = std::vector<uint8_t>;

const std::string kDir = std::string(QEL_TEST_BINARY_DIR) + "/svc-streams";

// QEL_TEST_PLAIN_KERNELS=1 in the environment: the processor presents no
// vector extensions from the start, so every kernel runs its plain form.
const bool g_plainKernels = []
{
    if (std::getenv("QEL_TEST_PLAIN_KERNELS") == nullptr)
        return false;
    QelProcessorSetCpuIdHookForTesting(
        [](QelUint leaf, QelUint, QelUint regs[4])
        {
            regs[0] = leaf == 0 ? 7 : 0;
            regs[1] = regs[2] = regs[3] = 0;
        });
    return true;
}();

struct Row
{
    std::string name;
    std::string layers;
    std::string base; // equal
};

std::string Trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t");
    const size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    std::ifstream in(std::string(QEL_TEST_SOURCE_DIR) + "/svc-streams.txt");
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '|'))
            cols.push_back(Trim(col));
        if (cols.size() == 8)
            rows.push_back({cols[0], cols[6], cols[7]});
    }
    return rows;
}

bool MakeStreams()
{
    static const bool made = []
    {
        const std::string command = std::string("bash ") + QEL_TEST_SOURCE_DIR +
                                    "/make-svc-streams.sh " + kDir + " " + QEL_SVC_STREAM_WRITER +
                                    " >" + kDir + ".log 2>&1";
        return std::system(command.c_str()) == 0;
    }();
    return made;
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A data buffer holding a copy of some bytes (what Decode and the SEI
// readers take).
struct Buffer
{
    QelDataBuffer b{};
    Buffer(const uint8_t* data, size_t size)
    {
        QelDataBufferConstruct(&b, size, QelMallocAllocatorGetDefault());
        memcpy(b.data, data, size);
        b.length = size;
    }
    ~Buffer() { QelDataBufferDestruct(&b); }
};

// The units of an Annex B stream, each with the bytes in front of it (its
// start code and any zero bytes before that).
struct Unit
{
    Bytes prefix;
    Bytes nal;
    uint8_t Type() const { return nal.empty() ? 0 : nal[0] & 31; }
    uint8_t Nri() const { return nal.empty() ? 0 : (nal[0] >> 5) & 3; }
};

std::vector<Unit> Units(const Bytes& s)
{
    std::vector<Unit> units;
    size_t from = 0;
    for (size_t i = 0; i + 3 <= s.size(); ++i)
    {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1)
            continue;
        if (!units.empty())
        {
            size_t end = i;
            while (end > from && s[end - 1] == 0)
                --end;
            units.back().nal.assign(s.begin() + long(from), s.begin() + long(end));
            units.push_back({Bytes(s.begin() + long(end), s.begin() + long(i + 3)), {}});
        }
        else
            units.push_back({Bytes(s.begin(), s.begin() + long(i + 3)), {}});
        from = i + 3;
        i += 2;
    }
    if (!units.empty())
        units.back().nal.assign(s.begin() + long(from), s.end());
    return units;
}

// A unit's RBSP through the syntax module (header byte read, emulation
// prevention removed), with zero padding behind it for the readers.
struct Rbsp
{
    Bytes storage = Bytes(1 << 16);
    QelBitstream bs{};
    uint8_t nri = 0, type = 0;
    QelH264Status status = QEL_H264_STATUS_GeneralError;

    explicit Rbsp(const Bytes& nal)
    {
        Bytes in = nal;
        QelBitstream bsIn;
        QelBitstreamConstruct(&bsIn, in.data(), in.size());
        QelBitstreamConstruct(&bs, storage.data(), storage.size() - 64);
        bool more = false;
        status = QelGetNalUnit(&bsIn, &bs, &nri, &type, &more, false);
    }
};

uint32_t RbspBits(const QelBitstream& bs)
{
    return static_cast<uint32_t>(bs.dataEnd * 8);
}

bool StartsPicture(const Unit& u)
{
    return (u.Type() == 1 || u.Type() == 5) && u.nal.size() > 1 && (u.nal[1] & 0x80) != 0;
}

// Access units of a scalable stream: a prefix unit or a base slice that
// begins a picture, or a parameter set or SEI, after a slice starts the next.
std::vector<std::vector<Bytes>> AccessUnits(const std::vector<Unit>& units)
{
    std::vector<std::vector<Bytes>> aus(1);
    bool sliceSeen = false;
    for (size_t i = 0; i < units.size(); ++i)
    {
        const uint8_t t = units[i].Type();
        const bool vcl = t == 1 || t == 5 || t == 20;
        const bool prefixOfPicture = t == 14 && i + 1 < units.size() && StartsPicture(units[i + 1]);
        const bool bareStart = StartsPicture(units[i]) && (i == 0 || units[i - 1].Type() != 14);
        if (sliceSeen && (prefixOfPicture || bareStart || (!vcl && t != 14)))
        {
            aus.emplace_back();
            sliceSeen = false;
        }
        aus.back().push_back(units[i].nal);
        sliceSeen = sliceSeen || vcl;
    }
    return aus;
}

std::string Md5Hex(const uint8_t digest[16])
{
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return s;
}

std::string ImageMd5(const QelYuv420Image* image)
{
    QelMd5Ctx ctx;
    QelMd5CtxConstruct(&ctx);
    const uint64_t w = QelYuv420ImageGetWidth(image), h = QelYuv420ImageGetHeight(image);
    const uint8_t* planes[3] = {QelYuv420ImageGetStartPixelY(image),
                                QelYuv420ImageGetStartPixelU(image),
                                QelYuv420ImageGetStartPixelV(image)};
    const uint64_t pitches[3] = {QelYuv420ImageGetPitchY(image), QelYuv420ImageGetPitchU(image),
                                 QelYuv420ImageGetPitchV(image)};
    for (int p = 0; p < 3; ++p)
    {
        const uint64_t pw = p == 0 ? w : (w + 1) / 2, ph = p == 0 ? h : (h + 1) / 2;
        for (uint64_t y = 0; y < ph; ++y)
            QelMd5CtxUpdate(&ctx, planes[p] + y * pitches[p], pw);
    }
    uint8_t digest[16];
    QelMd5CtxFinal(&ctx, digest);
    QelMd5CtxDestruct(&ctx);
    return Md5Hex(digest);
}

// The MD5 column of a framemd5 file.
std::vector<std::string> Md5s(const std::string& path)
{
    std::vector<std::string> md5s;
    std::ifstream lines(path);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t comma = line.rfind(", ");
        if (!line.empty() && line[0] != '#' && comma != std::string::npos)
            md5s.push_back(line.substr(comma + 2));
    }
    return md5s;
}

// Sizes in macroblocks and DQ ids of the layers a recipe describes over a base
// of w x h macroblocks (index 0: the base).
struct LayerPlan
{
    uint32_t w, h, d, q, scale;
};

std::vector<LayerPlan> Plan(const QelSvcStreamRecipe& recipe, uint32_t w, uint32_t h)
{
    std::vector<LayerPlan> plan{{w, h, 0, 0, 1}};
    for (const QelSvcLayerRecipe& l : recipe.layers)
    {
        LayerPlan p = plan.back();
        if (l.dyadic)
            p = {p.w * 2, p.h * 2, p.d + 1, 0, p.scale * 2};
        else
            ++p.q;
        plan.push_back(p);
    }
    return plan;
}

uint32_t Ue(QelBitstream* bs)
{
    uint32_t v = 0;
    QelGetUe32(bs, &v);
    return v;
}

int32_t Se(QelBitstream* bs)
{
    int32_t v = 0;
    QelGetSe32(bs, &v);
    return v;
}

// The fields of a coded slice (base or extension) this test compares.
struct SliceFields
{
    uint32_t firstMb = 0, sliceType = 0, ppsId = 0, frameNum = 0, idrPicId = 0;
    uint32_t numRefIdxMinus1 = 0;
    std::vector<uint32_t> modification; // list 0: idc, value, ... before the 3
    int32_t qpDelta = 0;
    uint32_t deblockingIdc = 0, refLayerDqId = 0, interLayerIdc = 0;
    int32_t interLayerAlpha = 0, interLayerBeta = 0;
    uint32_t constrainedIntraResampling = 0, skip = 0, defaultBaseMode = 0;
    uint32_t residualPrediction = 0;
    uint32_t mbs = 0;        // macroblocks covered
    bool endsAtStop = false; // the slice data ends exactly at the stop bit
};

// ref_pic_list_modification of list 0 after its flag.
std::vector<uint32_t> ReadModification(QelBitstream* bs)
{
    std::vector<uint32_t> entries;
    for (uint32_t idc = Ue(bs); idc != 3 && idc <= 5 && entries.size() < 64; idc = Ue(bs))
    {
        entries.push_back(idc);
        entries.push_back(Ue(bs));
    }
    return entries;
}

// The start of a base slice header (POC type 2, no redundant_pic_cnt), up
// to the reference count of a P slice (the PPS's default unless overridden)
// and its list modification.
SliceFields ReadBaseSlice(QelBitstream* bs, bool idr, uint32_t frameNumBits,
                          const std::map<uint32_t, uint32_t>& defaultRefs = {})
{
    SliceFields f;
    f.firstMb = Ue(bs);
    f.sliceType = Ue(bs);
    f.ppsId = Ue(bs);
    f.frameNum = QelGetBits(bs, frameNumBits);
    if (idr)
        f.idrPicId = Ue(bs);
    const auto pps = defaultRefs.find(f.ppsId);
    if (pps != defaultRefs.end())
        f.numRefIdxMinus1 = pps->second;
    if (f.sliceType % 5 == 0 && pps != defaultRefs.end() && QelGetOneBit(bs))
        f.numRefIdxMinus1 = Ue(bs);
    if (f.sliceType % 5 == 0 && pps != defaultRefs.end() && QelGetOneBit(bs))
        f.modification = ReadModification(bs);
    return f;
}

// A coded slice extension laid out as the scalable syntax has it, for what
// the writer's parameter sets allow (POC type 2, CAVLC, deblocking control,
// inter-layer deblocking control, slice_header_restriction_flag, no
// adaptive level prediction), its slice data included: base-mode
// macroblocks coded as a pattern code number that must be 0, after a skip
// run of 0 in EP slices.
SliceFields ReadSliceExtension(QelBitstream* bs, const QelH264NalUnitHeader& h, bool idr,
                               uint32_t frameNumBits, uint8_t nri)
{
    SliceFields f = ReadBaseSlice(bs, idr, frameNumBits);
    f.numRefIdxMinus1 = 0;
    const bool ep = f.sliceType % 5 == 0;
    if (h.quality_id == 0)
    {
        if (ep)
        {
            EXPECT_EQ(QelGetOneBit(bs), 1u); // num_ref_idx_active_override_flag
            f.numRefIdxMinus1 = Ue(bs);
            if (QelGetOneBit(bs)) // ref_pic_list_modification_flag_l0
                f.modification = ReadModification(bs);
        }
        if (nri != 0)
        {
            EXPECT_EQ(QelGetBits(bs, idr ? 2 : 1), 0u); // dec_ref_pic_marking
        }
    }
    f.qpDelta = Se(bs);
    f.deblockingIdc = Ue(bs);
    if (f.deblockingIdc != 1)
    {
        EXPECT_EQ(Se(bs), 0);
        EXPECT_EQ(Se(bs), 0);
    }
    if (h.quality_id == 0)
    {
        f.refLayerDqId = Ue(bs);
        f.interLayerIdc = Ue(bs);
        if (f.interLayerIdc != 1)
        {
            f.interLayerAlpha = Se(bs);
            f.interLayerBeta = Se(bs);
        }
        f.constrainedIntraResampling = QelGetOneBit(bs);
    }
    f.skip = QelGetOneBit(bs);
    if (f.skip)
        f.mbs = Ue(bs) + 1;
    else
    {
        EXPECT_EQ(QelGetOneBit(bs), 0u); // adaptive_base_mode_flag
        f.defaultBaseMode = QelGetOneBit(bs);
        EXPECT_EQ(QelGetOneBit(bs), 0u); // adaptive_residual_prediction_flag
        f.residualPrediction = QelGetOneBit(bs);
        while (QelMoreDataCavlc(bs) && !QelBitstreamHasOverrun(bs))
        {
            if (ep)
            {
                EXPECT_EQ(Ue(bs), 0u); // mb_skip_run
            }
            EXPECT_EQ(Ue(bs), 0u); // coded_block_pattern
            ++f.mbs;
        }
    }
    QelGetTrailingBits(bs);
    f.endsAtStop = !QelBitstreamHasOverrun(bs) && bs->position == bs->dataEnd * 8;
    return f;
}

class SvcStreamTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264DecoderInitialize()); }
    static void TearDownTestSuite() { QelH264DecoderUninitialize(); }
    void SetUp() override { ASSERT_TRUE(MakeStreams()) << "see " << kDir << ".log"; }

    static QelSvcStreamRecipe RecipeOf(const Row& r)
    {
        QelSvcStreamRecipe recipe;
        std::string error;
        EXPECT_TRUE(QelSvcStreamRecipeParse(r.layers, &recipe, &error)) << error;
        return recipe;
    }
    // The first subset SPS and PPS ids of the upper layers.
    static std::pair<uint32_t, uint32_t> AddedIds(const Row& r)
    {
        uint32_t sps = 0, pps = 0;
        EXPECT_TRUE(QelSvcStreamAddedIds(ReadFile(Avc(r)), &sps, &pps));
        return {sps, pps};
    }
    static std::string Path(const Row& r, const char* kind) { return kDir + "/" + r.name + kind; }
    static std::string Avc(const Row& r) { return Path(r, ".avc.264"); }
    static std::string Svc(const Row& r) { return Path(r, ".svc.264"); }
    // `ffmpeg -threads 1 -f framemd5` of the x264 stream, made with the streams.
    static std::vector<std::string> FfmpegMd5s(const Row& r) { return Md5s(Path(r, ".avc.md5")); }
};

// ---- the recipe text -------------------------------------------------------------------

TEST(SvcStreamRecipe, ParsesTheCommandLineForm)
{
    QelSvcStreamRecipe recipe;
    std::string error;
    ASSERT_TRUE(QelSvcStreamRecipeParse(
        "d,cavlc,ild=2,ila=-3,ilb=6,cir,rp,tlp,dbk=1,qp=40,slices=3/s@t=0.2.1", &recipe, &error))
        << error;
    ASSERT_EQ(recipe.layers.size(), 2u);
    const QelSvcLayerRecipe& a = recipe.layers[0];
    EXPECT_TRUE(a.dyadic);
    EXPECT_FALSE(a.skipSlices);
    EXPECT_EQ(a.interLayerDeblockingIdc, 2);
    EXPECT_EQ(a.interLayerAlphaDiv2, -3);
    EXPECT_EQ(a.interLayerBetaDiv2, 6);
    EXPECT_TRUE(a.constrainedIntraResampling && a.residualPrediction && a.levelPrediction);
    EXPECT_EQ(a.deblockingIdc, 1);
    EXPECT_EQ(a.qp, 40);
    EXPECT_EQ(a.slices, 3u);
    const QelSvcLayerRecipe& b = recipe.layers[1];
    EXPECT_FALSE(b.dyadic);
    EXPECT_TRUE(b.skipSlices);
    EXPECT_EQ(b.slices, 1u);
    EXPECT_EQ(recipe.temporalIds, (std::vector<uint8_t>{0, 2, 1}));

    for (const char* bad : {"", "x", "d,ild=7", "d,ila=-7", "d,qp=52", "d,slices=0", "d,what",
                            "d/d/d/d/d/d", "d@t=8", "d@u=0", "d,ild=", "d,ild=1x"})
    {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(QelSvcStreamRecipeParse(bad, &recipe, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(SvcStreamRecipe, StreamsItCannotExtendAreRefused)
{
    QelSvcStreamRecipe recipe;
    std::string error;
    ASSERT_TRUE(QelSvcStreamRecipeParse("d", &recipe, &error));
    Bytes out;
    EXPECT_FALSE(QelSvcStreamWrite({}, recipe, &out, &error));
    EXPECT_FALSE(QelSvcStreamWrite({0, 0, 0, 1, 0x65, 0x88}, recipe, &out, &error));
    recipe.layers.clear();
    EXPECT_FALSE(QelSvcStreamWrite({0, 0, 0, 1, 0x67}, recipe, &out, &error));
}

// ---- read back by the syntax module -------------------------------------------------------

// Every added unit parses with the syntax module: the prefix and slice
// extension headers carry the layer's ids and the base picture's nal_ref_idc
// and IDR flag, every subset SPS the layer's size and extension, and the DQ
// table built from the scalability SEI finds every layer at every temporal
// id the NAL headers carry.
TEST_F(SvcStreamTest, AddedUnitsReadBackWithTheSyntaxModule)
{
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(row.name);
        const QelSvcStreamRecipe recipe = RecipeOf(row);
        ASSERT_FALSE(recipe.layers.empty());
        const auto [firstSps, firstPps] = AddedIds(row);
        std::vector<LayerPlan> plan;
        uint32_t frameNumBits = 0;
        QelH264Sps baseSps{};
        SliceFields basePicture;
        std::map<uint32_t, uint32_t> slicesThisPicture; // by layer
        std::map<uint32_t, uint32_t> defaultRefs;       // of the x264 PPSs
        bool seiSeen = false;
        QelH264SvcDqTable table;
        QelH264SvcDqTableConstruct(&table);
        std::set<std::pair<uint32_t, uint32_t>> written; // (temporal id, DQ id)
        std::map<uint32_t, uint32_t> slicesOfLayer;
        uint8_t pictureNri = 0, pictureIdr = 0;
        uint32_t pictures = 0, prefixes = 0;
        const std::vector<Unit> units = Units(ReadFile(Svc(row)));
        for (size_t i = 0; i < units.size(); ++i)
        {
            const Unit& u = units[i];
            Rbsp r(u.nal);
            ASSERT_EQ(r.status, QEL_H264_STATUS_Success) << "unit " << i;
            if (u.Type() == 7)
            {
                QelH264Sps sps;
                uint32_t bits = 0;
                ASSERT_EQ(QelGetSpsRbsp(&r.bs, &sps, false, &bits), QEL_H264_SPS_STATUS_Ok);
                frameNumBits = sps.log2_max_frame_num_minus4 + 4u;
                baseSps = sps;
                plan = Plan(recipe, sps.pic_width_in_mbs_minus1 + 1u,
                            sps.pic_height_in_map_units_minus1 + 1u);
            }
            else if (u.Type() == 15)
            {
                QelH264Sps sps;
                uint32_t bits = 0;
                ASSERT_EQ(QelGetSpsRbsp(&r.bs, &sps, true, &bits), QEL_H264_SPS_STATUS_Ok);
                EXPECT_EQ(bits, RbspBits(r.bs));
                const uint32_t k = sps.seq_parameter_set_id - firstSps;
                ASSERT_LT(k, recipe.layers.size());
                ASSERT_FALSE(plan.empty());
                EXPECT_EQ(sps.profile_idc, 83);
                EXPECT_EQ(sps.pic_width_in_mbs_minus1 + 1u, plan[k + 1].w);
                EXPECT_EQ(sps.pic_height_in_map_units_minus1 + 1u, plan[k + 1].h);
                const uint32_t scale = plan[k + 1].scale;
                EXPECT_EQ(sps.frame_cropping_flag, baseSps.frame_cropping_flag);
                EXPECT_EQ(sps.frame_crop_left_offset, baseSps.frame_crop_left_offset * scale);
                EXPECT_EQ(sps.frame_crop_right_offset, baseSps.frame_crop_right_offset * scale);
                EXPECT_EQ(sps.frame_crop_top_offset, baseSps.frame_crop_top_offset * scale);
                EXPECT_EQ(sps.frame_crop_bottom_offset, baseSps.frame_crop_bottom_offset * scale);
                EXPECT_TRUE(sps.inter_layer_deblocking_filter_control_present_flag);
                EXPECT_EQ(sps.extended_spatial_scalability, 0);
                EXPECT_EQ(sps.seq_tcoeff_level_prediction_flag, recipe.layers[k].levelPrediction);
                EXPECT_TRUE(sps.slice_header_restriction_flag);
            }
            else if (u.Type() == 8)
            {
                const uint32_t id = Ue(&r.bs);
                Ue(&r.bs);
                QelSkipBits(&r.bs, 2);
                ASSERT_EQ(Ue(&r.bs), 0u); // slice groups
                if (id < firstPps)
                    defaultRefs[id] = Ue(&r.bs);
            }
            else if (u.Type() == 6 && r.bs.dataEnd > 0 && r.bs.data[0] == 24)
            {
                Buffer rbsp(r.bs.data, r.bs.dataEnd);
                const QelDataBuffer& b = rbsp.b;
                uint32_t count = 0, types[QEL_H264_SEI_MAX_MESSAGES + 1];
                EXPECT_EQ(QelH264SeiGetNumType(&b, &count, types), QEL_H264_STATUS_Success);
                EXPECT_EQ(count, 1u);
                QelH264SvcScalabilityInfoSei sei{};
                sei.allocator = QelMallocAllocatorGetDefault();
                EXPECT_EQ(QelH264SeiGetRbsp(&b, 0, 24, &sei), QEL_H264_STATUS_Success);
                EXPECT_NE(QelH264SvcDqTableCreate(&table, &sei, nullptr), nullptr);
                QelH264SvcScalabilityInfoSeiDestruct(&sei);
                seiSeen = true;
            }
            else if (u.Type() == 14 || u.Type() == 20)
            {
                QelH264NalUnitHeader h{};
                ASSERT_EQ(QelGetNalUnitHeaderSvc(&r.bs, &h), QEL_H264_STATUS_Success);
                EXPECT_EQ(h.priority_id, 0);
                EXPECT_EQ(h.output_flag, 1);
                EXPECT_EQ(h.use_ref_base_pic_flag, 0);
                if (u.Type() == 14)
                {
                    // The prefix describes the base slice behind it.
                    ASSERT_LT(i + 1, units.size());
                    const Unit& base = units[i + 1];
                    ASSERT_TRUE(base.Type() == 1 || base.Type() == 5);
                    if (StartsPicture(base))
                    {
                        Rbsp b(base.nal);
                        basePicture =
                            ReadBaseSlice(&b.bs, base.Type() == 5, frameNumBits, defaultRefs);
                        slicesThisPicture.clear();
                        ++pictures;
                        pictureNri = base.Nri();
                        pictureIdr = base.Type() == 5;
                    }
                    ++prefixes;
                    EXPECT_EQ(u.Nri(), base.Nri());
                    EXPECT_EQ(h.idr_flag, base.Type() == 5);
                    EXPECT_EQ(h.no_inter_layer_pred_flag, 1);
                    EXPECT_EQ(h.dependency_id * 16 + h.quality_id, 0);
                }
                else
                {
                    EXPECT_EQ(u.Nri(), pictureNri);
                    EXPECT_EQ(h.idr_flag, pictureIdr);
                    EXPECT_EQ(h.no_inter_layer_pred_flag, 0);
                    uint32_t k = 1;
                    while (k < plan.size() &&
                           (plan[k].d != h.dependency_id || plan[k].q != h.quality_id))
                        ++k;
                    ASSERT_LT(k, plan.size())
                        << "no layer of DQ id " << h.dependency_id * 16 + h.quality_id;
                    ++slicesOfLayer[k];
                    const QelSvcLayerRecipe& l = recipe.layers[k - 1];
                    const SliceFields f =
                        ReadSliceExtension(&r.bs, h, pictureIdr, frameNumBits, pictureNri);
                    const uint32_t slices = std::min(l.slices, plan[k].h);
                    const uint32_t s = slicesThisPicture[k]++;
                    const uint32_t row0 = plan[k].h * s / slices;
                    const uint32_t row1 = plan[k].h * (s + 1) / slices;
                    EXPECT_EQ(f.firstMb, row0 * plan[k].w);
                    EXPECT_EQ(f.mbs, (row1 - row0) * plan[k].w);
                    EXPECT_TRUE(f.endsAtStop);
                    EXPECT_EQ(f.sliceType, basePicture.sliceType);
                    EXPECT_EQ(f.ppsId, firstPps + k - 1);
                    EXPECT_EQ(f.frameNum, basePicture.frameNum);
                    EXPECT_EQ(f.idrPicId, basePicture.idrPicId);
                    if (h.quality_id == 0 && f.sliceType % 5 == 0)
                    {
                        EXPECT_EQ(f.numRefIdxMinus1, basePicture.numRefIdxMinus1);
                        // The base's order of references, so that base-mode
                        // macroblocks' indices name the same pictures.
                        EXPECT_EQ(f.modification, basePicture.modification);
                    }
                    EXPECT_EQ(f.qpDelta, l.qp - 26);
                    EXPECT_EQ(f.deblockingIdc, l.deblockingIdc);
                    EXPECT_EQ(f.skip, l.skipSlices);
                    if (!l.skipSlices)
                    {
                        EXPECT_EQ(f.defaultBaseMode, 1u);
                        EXPECT_EQ(f.residualPrediction, l.residualPrediction);
                    }
                    if (h.quality_id == 0)
                    {
                        EXPECT_EQ(f.refLayerDqId, plan[k - 1].d * 16 + plan[k - 1].q);
                        EXPECT_EQ(f.interLayerIdc, l.interLayerDeblockingIdc);
                        if (l.interLayerDeblockingIdc != 1)
                        {
                            EXPECT_EQ(f.interLayerAlpha, l.interLayerAlphaDiv2);
                            EXPECT_EQ(f.interLayerBeta, l.interLayerBetaDiv2);
                        }
                        EXPECT_EQ(f.constrainedIntraResampling, l.constrainedIntraResampling);
                    }
                }
                // Access unit n (counted from 0) has temporal id n of the list.
                const uint8_t t =
                    recipe.temporalIds.empty() || pictures == 0
                        ? 0
                        : recipe.temporalIds[(pictures - 1) % recipe.temporalIds.size()];
                EXPECT_EQ(h.temporal_id, t);
                written.insert({h.temporal_id, h.dependency_id * 16u + h.quality_id});
            }
        }
        ASSERT_TRUE(seiSeen);
        ASSERT_GT(pictures, 0u);
        for (const auto& [t, dq] : written)
        {
            uint32_t k = 0;
            while (k < plan.size() && plan[k].d * 16 + plan[k].q != dq)
                ++k;
            EXPECT_EQ(QelH264SvcDqTableGetSQLyr(&table, int32_t(t), int32_t(dq)), int32_t(k))
                << "temporal id " << t << ", DQ id " << dq;
        }
        for (size_t k = 0; k < recipe.layers.size(); ++k)
            EXPECT_EQ(slicesOfLayer[uint32_t(k + 1)],
                      pictures * std::min(recipe.layers[k].slices, plan[k + 1].h))
                << "layer " << k + 1;
        QelH264SvcDqTableDestruct(&table);
    }
}

// The decoder's own PPS parser reads each added PPS as written: CAVLC, the
// layer's subset SPS, deblocking control present, no weighting.
TEST_F(SvcStreamTest, DecoderReadsTheAddedParameterSets)
{
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(row.name);
        const QelSvcStreamRecipe recipe = RecipeOf(row);
        ASSERT_FALSE(recipe.layers.empty());
        const auto [firstSps, firstPps] = AddedIds(row);
        QelH264DecCfg cfg;
        QelH264DecCfgConstruct(&cfg);
        cfg.maxSLyrs = uint32_t(recipe.layers.size() + 1);
        QelH264Decoder dec{};
        ASSERT_NE(QelH264DecoderConstruct(&dec, &cfg, QelMallocAllocatorGetDefault()), nullptr);
        for (const Unit& u : Units(ReadFile(Svc(row))))
        {
            if (u.Type() != 8 && u.Type() != 15)
                continue;
            Buffer unit(u.nal.data(), u.nal.size());
            EXPECT_EQ(QelH264DecoderDecode(&dec, &unit.b, true, 0, nullptr),
                      QEL_H264_STATUS_Success);
        }
        for (uint32_t k = 0; k < recipe.layers.size(); ++k)
        {
            const QelH264Pps& pps = dec.ppsList[firstPps + k];
            EXPECT_EQ(pps.pic_parameter_set_id, firstPps + k);
            EXPECT_EQ(pps.seq_parameter_set_id, firstSps + k);
            EXPECT_EQ(pps.entropy_coding_mode_flag, 0);
            EXPECT_EQ(pps.num_slice_groups_minus1, 0);
            EXPECT_EQ(pps.deblocking_filter_control_present_flag, 1);
            EXPECT_EQ(pps.weighted_pred_flag, 0);
            EXPECT_EQ(pps.pic_init_qp_minus26, 0);
            EXPECT_EQ(dec.subsetSpsList[firstSps + k].profile_idc, 83);
        }
        QelH264DecoderDestruct(&dec);
    }
}

// ---- ffmpeg ------------------------------------------------------------------------------------

// ffmpeg's filter_units takes out the prefix units, the subset SPSs and the
// slice extensions; the added PPSs and the scalability SEI go by their ids:
// what is left is the x264 stream, byte for byte. ffmpeg, which decodes the
// AVC base only, decodes the scalable stream frame for frame as the x264 one.
TEST_F(SvcStreamTest, FfmpegGivesTheX264StreamBack)
{
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(row.name);
        const Bytes avc = ReadFile(Avc(row));
        const uint32_t firstPps = AddedIds(row).second;
        Bytes back;
        size_t removed = 0;
        for (const Unit& u : Units(ReadFile(Path(row, ".filtered.264"))))
        {
            ASSERT_TRUE(u.Type() != 14 && u.Type() != 15 && u.Type() != 20);
            Rbsp r(u.nal);
            uint32_t id = 0;
            if (u.Type() == 8)
                QelGetUe32(&r.bs, &id);
            const bool added = (u.Type() == 8 && id >= firstPps) ||
                               (u.Type() == 6 && r.bs.dataEnd > 0 && r.bs.data[0] == 24);
            if (added)
            {
                ++removed;
                continue;
            }
            back.insert(back.end(), u.prefix.begin(), u.prefix.end());
            back.insert(back.end(), u.nal.begin(), u.nal.end());
        }
        EXPECT_GT(removed, 0u);
        EXPECT_TRUE(back == avc) << "filtered " << back.size() << " bytes, x264 " << avc.size();
        const std::vector<std::string> want = FfmpegMd5s(row);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(Md5s(Path(row, ".svc.md5")), want);
    }
}

// ---- the decoder's base layer -----------------------------------------------------------------

struct BaseResult
{
    std::vector<std::string> md5s;
    std::map<QelH264Status, uint32_t> statuses;      // nonzero statuses but 47, by count
    std::map<QelH264Status, uint32_t> upperStatuses; // of slice extensions
    std::map<QelH264Status, uint32_t> unitStatuses;  // of the other units (no image fetches)
};

// How Decode is told that an access unit is a DR access unit: always, as
// for an AVC stream, or for temporal level 0 only, as the plug-in does
// when the stream carries temporal levels.
enum class DrAu
{
    kAlways,
    kTemporalLevel0,
};

// The temporal id of an access unit: that of its first prefix unit.
uint8_t TemporalId(const std::vector<Bytes>& au)
{
    for (const Bytes& nal : au)
        if ((nal[0] & 31) == 14 && nal.size() > 3)
            return nal[3] >> 5;
    return 0;
}

// Decodes the scalable stream as the decoder plug-in does (one NAL unit per
// call, a 90 kHz timestamp per access unit) with numLayers layers to decode
// in loop mode 2 (or loopMode), and takes the image of layer `take` (the
// base layer by default) after each access unit whose picture of that layer
// completed, or with afterAnyLayer, as the plug-in does, after each access
// unit in which the base picture completed (layers above it that did not
// are concealed from below).
BaseResult DecodeBase(const std::string& path, uint32_t maxLayers, uint32_t numLayers, DrAu drAu,
                      uint32_t take = 0, uint32_t loopMode = 2, bool afterAnyLayer = false)
{
    BaseResult result;
    QelH264DecCfg cfg;
    QelH264DecCfgConstruct(&cfg);
    cfg.maxSLyrs = maxLayers;
    cfg.decLoopMode = loopMode;
    QelH264Decoder dec{};
    if (QelH264DecoderConstruct(&dec, &cfg, QelMallocAllocatorGetDefault()) == nullptr)
    {
        result.statuses[QEL_H264_STATUS_MemoryAllocationError]++;
        return result;
    }
    EXPECT_EQ(QelH264DecoderSetNumSLyrsToDecode(&dec, numLayers, loopMode),
              QEL_H264_STATUS_Success);
    QelYuv420Image image;
    QelYuv420ImageConstructDefault(&image, QelMallocAllocatorGetDefault());
    uint32_t timestamp = 0;
    for (const std::vector<Bytes>& au : AccessUnits(Units(ReadFile(path))))
    {
        timestamp += 9000;
        const bool dr = drAu == DrAu::kAlways || TemporalId(au) == 0;
        bool baseComplete = false;
        for (const Bytes& nal : au)
        {
            Buffer unit(nal.data(), nal.size());
            uint32_t layers = 0;
            const QelH264Status s = QelH264DecoderDecode(&dec, &unit.b, dr, timestamp, &layers);
            const bool baseSlice = (nal[0] & 31) == 1 || (nal[0] & 31) == 5;
            baseComplete =
                baseComplete || layers == take + 1 ||
                (afterAnyLayer && baseSlice && s == QEL_H264_STATUS_Success && layers == 1);
            if (s != QEL_H264_STATUS_Success && s != QEL_H264_STATUS_UnsupportedSei)
            {
                ++((nal[0] & 31) == 20 ? result.upperStatuses : result.statuses)[s];
                if ((nal[0] & 31) != 20)
                    ++result.unitStatuses[s];
            }
        }
        if (!baseComplete)
            continue;
        QelH264DecodedImageInfo info;
        QelH264DecodedImageInfoConstructDefault(&info);
        bool more = false;
        const QelH264Status s = QelH264DecoderGetYuv420Image(&dec, take, &image, &info, &more);
        if (s == QEL_H264_STATUS_Success)
            result.md5s.push_back(ImageMd5(&image));
        else
            ++result.statuses[s];
    }
    QelYuv420ImageDestruct(&image);
    QelH264DecoderDestruct(&dec);
    return result;
}

std::string Describe(const std::map<QelH264Status, uint32_t>& statuses)
{
    std::string s;
    for (const auto& [status, count] : statuses)
        s += " " + std::to_string(status) + " x" + std::to_string(count);
    return s.empty() ? " none" : s;
}

// Only the base layer to decode: every slice extension is refused as a
// layer beyond those decoded (6) and the base pictures equal ffmpeg's.
TEST_F(SvcStreamTest, BaseLayerAloneEqualsFfmpeg)
{
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(row.name);
        const QelSvcStreamRecipe recipe = RecipeOf(row);
        ASSERT_FALSE(recipe.layers.empty());
        const std::vector<std::string> want = FfmpegMd5s(row);
        ASSERT_FALSE(want.empty());
        for (const DrAu drAu : {DrAu::kAlways, DrAu::kTemporalLevel0})
        {
            SCOPED_TRACE(drAu == DrAu::kAlways ? "DR always" : "DR at temporal level 0");
            const BaseResult got =
                DecodeBase(Svc(row), uint32_t(recipe.layers.size() + 1), 1, drAu);
            EXPECT_TRUE(got.statuses.empty()) << "statuses" << Describe(got.statuses);
            for (const auto& [status, count] : got.upperStatuses)
                EXPECT_EQ(status, QEL_H264_STATUS_InvalidSpatialLayer) << count << " slices";
            EXPECT_EQ(got.md5s, want);
        }
    }
}

// Whether some macroblocks of the row's upper layers are refused by design:
// level prediction (of I_BL macroblocks, or across a spatial step) and
// residual prediction across a spatial step over two same-size layers.
bool UpperLayersRefuseSomeMacroblocks(const QelSvcStreamRecipe& recipe)
{
    for (size_t k = 0; k < recipe.layers.size(); ++k)
        if (recipe.layers[k].levelPrediction ||
            (k >= 2 && recipe.layers[k].dyadic && !recipe.layers[k - 1].dyadic &&
             !recipe.layers[k - 2].dyadic))
            return true;
    return false;
}

// The base layer decoded with its upper layers present (loop mode 2) equals
// ffmpeg's decoding of the x264 stream it was made from, and the upper layers
// decode every picture without a refusal where nothing in them is refused by
// design (among them the layer over a base layer with weighted prediction
// and a reordered reference list).
TEST_F(SvcStreamTest, BaseLayerWithUpperLayersEqualsFfmpeg)
{
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(row.name);
        const QelSvcStreamRecipe recipe = RecipeOf(row);
        ASSERT_FALSE(recipe.layers.empty());
        ASSERT_EQ(row.base, "equal");
        const std::vector<std::string> want = FfmpegMd5s(row);
        ASSERT_FALSE(want.empty());
        const uint32_t n = uint32_t(recipe.layers.size() + 1);
        for (const DrAu drAu : {DrAu::kAlways, DrAu::kTemporalLevel0})
        {
            SCOPED_TRACE(drAu == DrAu::kAlways ? "DR always" : "DR at temporal level 0");
            const BaseResult got = DecodeBase(Svc(row), n, n, drAu);
            EXPECT_TRUE(got.statuses.empty()) << "statuses" << Describe(got.statuses);
            EXPECT_EQ(got.md5s, want);
            if (UpperLayersRefuseSomeMacroblocks(recipe))
                continue;
            EXPECT_TRUE(got.upperStatuses.empty())
                << "upper statuses" << Describe(got.upperStatuses);
            const BaseResult top = DecodeBase(Svc(row), n, n, drAu, n - 1);
            EXPECT_TRUE(top.upperStatuses.empty() && top.statuses.empty());
            EXPECT_EQ(top.md5s.size(), want.size());
        }
    }
}

// Upper layers whose slices fail (the slice extensions of every access
// unit after the first cut to half their length): each failure is the
// upper layer's alone, and the base layer, decoded with them (loop mode 2),
// still equals ffmpeg's decoding of the x264 stream.
TEST_F(SvcStreamTest, FailingUpperLayersLeaveTheBaseLayer)
{
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(row.name);
        const uint32_t n = uint32_t(RecipeOf(row).layers.size() + 1);
        std::vector<Unit> units = Units(ReadFile(Svc(row)));
        uint32_t pictures = 0;
        for (Unit& u : units)
        {
            if ((u.Type() == 5 || u.Type() == 1) && u.nal.size() > 1 && (u.nal[1] & 0x80))
                ++pictures; // first_mb_in_slice 0
            if (u.Type() == 20 && pictures > 1)
                u.nal.resize(std::max<size_t>(5, u.nal.size() / 2));
        }
        const std::string path = kDir + "/" + row.name + ".failing-upper.264";
        {
            std::ofstream out(path, std::ios::binary);
            for (const Unit& u : units)
            {
                out.write(reinterpret_cast<const char*>(u.prefix.data()), long(u.prefix.size()));
                out.write(reinterpret_cast<const char*>(u.nal.data()), long(u.nal.size()));
            }
        }
        const BaseResult got = DecodeBase(path, n, n, DrAu::kAlways);
        EXPECT_TRUE(got.statuses.empty()) << "statuses" << Describe(got.statuses);
        EXPECT_FALSE(got.upperStatuses.empty());
        EXPECT_EQ(got.md5s, FfmpegMd5s(row));
        // Taking the top layer instead, as the plug-in does, after every
        // access unit whose base picture completed (the failed layers
        // concealed from below where they can be: not over an IDR picture,
        // nor over a concealed picture the next DR access unit dropped):
        // every base slice still decodes.
        if (UpperLayersRefuseSomeMacroblocks(RecipeOf(row)))
            continue;
        for (const DrAu drAu : {DrAu::kAlways, DrAu::kTemporalLevel0})
        {
            const BaseResult top = DecodeBase(path, n, n, drAu, n - 1, 2, true);
            EXPECT_TRUE(top.unitStatuses.empty()) << "statuses" << Describe(top.unitStatuses);
            EXPECT_FALSE(top.md5s.empty());
        }
    }
}

// A same-size layer of base-mode macroblocks without coefficients, with
// residual prediction, over a dyadic layer adds nothing to it: the picture
// of the same-size layer equals that of the dyadic layer decoded without it
// (deblocking off in both and between them, where the two differ by design),
// in multi and single loop. Its residual takes the dyadic layer's
// coefficients and, outside them, the part the dyadic layer predicted from
// its own reference.
TEST_F(SvcStreamTest, SameSizeLayerOverASpatialStepReproducesIt)
{
    for (const Row& row : Rows())
    {
        const QelSvcStreamRecipe recipe = RecipeOf(row);
        for (size_t k = 1; k < recipe.layers.size(); ++k)
        {
            const QelSvcLayerRecipe& l = recipe.layers[k];
            if (l.dyadic || !recipe.layers[k - 1].dyadic || !l.residualPrediction ||
                l.levelPrediction || l.deblockingIdc != recipe.layers[k - 1].deblockingIdc ||
                l.interLayerDeblockingIdc != 1 || l.deblockingIdc != 1)
                continue;
            const uint32_t n = uint32_t(recipe.layers.size() + 1);
            for (const uint32_t loop : {2u, 0u})
            {
                SCOPED_TRACE(row.name + " layer " + std::to_string(k + 1) + " loop mode " +
                             std::to_string(loop));
                const BaseResult below =
                    DecodeBase(Svc(row), n, uint32_t(k + 1), DrAu::kAlways, uint32_t(k), loop);
                const BaseResult over =
                    DecodeBase(Svc(row), n, uint32_t(k + 2), DrAu::kAlways, uint32_t(k + 1), loop);
                EXPECT_TRUE(over.upperStatuses.count(QEL_H264_STATUS_UnsupportedMbMode) == 0);
                ASSERT_FALSE(below.md5s.empty());
                EXPECT_EQ(over.md5s, below.md5s);
            }
        }
    }
}

// Residual prediction across a spatial step over two same-size layers is
// beyond what the reconstruction refines: the dyadic layer's predicted
// macroblocks are refused (31) in P pictures, its intra picture decodes, and
// the layers below stay as they are.
TEST_F(SvcStreamTest, ResidualPredictionOverTwoSameSizeLayersIsRefused)
{
    const std::vector<Row> rows = Rows();
    const auto row =
        std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.name == "cv_s_s_d"; });
    ASSERT_NE(row, rows.end());
    const BaseResult top = DecodeBase(Svc(*row), 4, 4, DrAu::kAlways, 3);
    EXPECT_GT(top.upperStatuses.count(QEL_H264_STATUS_UnsupportedMbMode), 0u);
    EXPECT_FALSE(top.md5s.empty());
    const BaseResult below = DecodeBase(Svc(*row), 4, 4, DrAu::kAlways, 2);
    const BaseResult alone = DecodeBase(Svc(*row), 4, 3, DrAu::kAlways, 2);
    EXPECT_EQ(below.md5s, alone.md5s);
}

// The kernels' plain forms (a processor without vector extensions) give
// the pictures the dispatched forms give. The forms are chosen once per
// process, so a second run of this program presents such a processor from
// the start (QEL_TEST_PLAIN_KERNELS): every test of this suite must pass
// there (the base against ffmpeg), and the top layer of every row, in multi
// and single loop, must equal this run's.
TEST_F(SvcStreamTest, PlainKernelsGiveTheSamePictures)
{
    auto tops = [&]
    {
        std::vector<std::string> md5s;
        for (const Row& row : Rows())
        {
            const uint32_t n = uint32_t(RecipeOf(row).layers.size() + 1);
            for (const uint32_t loop : {2u, 0u})
                for (const std::string& m :
                     DecodeBase(Svc(row), n, n, DrAu::kAlways, n - 1, loop).md5s)
                    md5s.push_back(row.name + " " + std::to_string(loop) + " " + m);
        }
        return md5s;
    };
    const std::string file = kDir + "/plain-top-layers.txt";
    if (g_plainKernels)
    {
        ASSERT_TRUE(QelH264CodecCommonInitialize());
        EXPECT_EQ(resampleBlockResidues4x4To8x8Fn.load(), &QelResampleBlockResidues4x4To8x8_C_);
        QelH264CodecCommonUninitialize();
        std::ofstream out(file);
        for (const std::string& m : tops())
            out << m << "\n";
        return;
    }
    const std::vector<std::string> chosen = tops();
    ASSERT_FALSE(chosen.empty());
    std::remove(file.c_str());
    const std::string command = "QEL_TEST_PLAIN_KERNELS=1 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter='SvcStreamTest.*' >" + kDir +
                                "/plain-run.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "see " << kDir << "/plain-run.log";
    std::ifstream in(file);
    std::vector<std::string> plain;
    for (std::string line; std::getline(in, line);)
        plain.push_back(line);
    EXPECT_EQ(plain, chosen);
}

} // namespace
