#pragma once
// Helpers of the decoder tests: a bit writer for hand-made NAL units, small
// parameter-set and slice-header builders, an allocator that counts and can
// refuse, a decoder fixture and the clips made at test time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QelH264Decoder.h"
#include "QelH264DecoderInternal.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "QelH264DecoderTesting.h"
#include "SliceLoop.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

// QEL_TEST_PLAIN_KERNELS=1 in the environment: the processor presents no
// vector extensions from the start, so every kernel runs its plain form
// (the stream tables must give the same pictures).
inline const bool g_plainKernels = []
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

namespace dectest
{
using Bytes = slice_loop::Bytes;
using slice_loop::SplitAnnexB;

class Bits
{
  public:
    Bits& u(uint32_t value, uint32_t n)
    {
        for (uint32_t i = n; i-- > 0;)
            bit((value >> i) & 1);
        return *this;
    }
    Bits& ue(uint32_t v)
    {
        const uint64_t code = uint64_t(v) + 1;
        uint32_t len = 0;
        while ((code >> len) > 1)
            ++len;
        u(0, len);
        for (uint32_t i = len + 1; i-- > 0;)
            bit(static_cast<uint32_t>((code >> i) & 1));
        return *this;
    }
    Bits& se(int32_t v) { return ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
    Bits& trailing()
    {
        bit(1);
        while (count % 8 != 0)
            bit(0);
        return *this;
    }
    Bytes bytes() const { return data; }
    uint32_t size() const { return count; }

  private:
    void bit(uint32_t b)
    {
        if (count % 8 == 0)
            data.push_back(0);
        if (b)
            data.back() |= static_cast<uint8_t>(0x80 >> (count % 8));
        ++count;
    }
    Bytes data;
    uint32_t count = 0;
};

// The RBSP of a NAL unit (header byte dropped, emulation prevention removed).
inline Bytes Rbsp(const Bytes& nal)
{
    Bytes out;
    int zeros = 0;
    for (size_t i = 1; i < nal.size(); ++i)
    {
        if (zeros >= 2 && nal[i] == 3)
        {
            zeros = 0;
            continue;
        }
        out.push_back(nal[i]);
        zeros = nal[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline uint32_t Bit(const Bytes& b, uint64_t i)
{
    return (b[i / 8] >> (7 - i % 8)) & 1;
}

// Header byte(s) plus the RBSP with emulation prevention.
inline Bytes Nal(uint8_t type, uint8_t nri, const Bytes& rbsp, const Bytes& extension = {})
{
    Bytes out{static_cast<uint8_t>(nri << 5 | type)};
    out.insert(out.end(), extension.begin(), extension.end());
    int zeros = 0;
    for (uint8_t b : rbsp)
    {
        if (zeros >= 2 && b <= 3)
        {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

struct SpsParams
{
    uint32_t profile = 66;
    uint32_t level = 30;
    uint32_t id = 0;
    uint32_t log2MaxFrameNumMinus4 = 0;
    uint32_t pocType = 2;
    uint32_t log2MaxPocLsbMinus4 = 0;
    uint32_t numRefFrames = 1;
    uint32_t widthMbs = 4;
    uint32_t heightMbs = 3;
    uint32_t crop[4] = {0, 0, 0, 0}; // left, right, top, bottom
};

inline Bytes SpsRbsp(const SpsParams& p)
{
    Bits b;
    b.u(p.profile, 8).u(0, 8).u(p.level, 8).ue(p.id);
    b.ue(p.log2MaxFrameNumMinus4).ue(p.pocType);
    if (p.pocType == 0)
        b.ue(p.log2MaxPocLsbMinus4);
    b.ue(p.numRefFrames).u(0, 1).ue(p.widthMbs - 1).ue(p.heightMbs - 1);
    b.u(1, 1).u(1, 1); // frame_mbs_only, direct_8x8_inference
    const bool crop = p.crop[0] || p.crop[1] || p.crop[2] || p.crop[3];
    b.u(crop, 1);
    if (crop)
        b.ue(p.crop[0]).ue(p.crop[1]).ue(p.crop[2]).ue(p.crop[3]);
    b.u(0, 1).trailing();
    return b.bytes();
}

struct PpsParams
{
    uint32_t id = 0;
    uint32_t spsId = 0;
    uint32_t sliceGroupsMinus1 = 0;
    uint32_t numRefIdxDefaultMinus1 = 0;
    bool weighted = false;
    int32_t initQpMinus26 = 0;
    bool deblockingControl = true;
    bool scalingMatrix = false; // writes the optional tail with the flag set
    int32_t chromaQpOffset = 0;
    bool tail = false; // the optional tail with second_chroma_qp_index_offset
    int32_t secondChromaQpOffset = 0;
    bool constrainedIntra = false;
    bool transform8x8 = false; // in the tail
};

inline Bytes PpsRbsp(const PpsParams& p)
{
    Bits b;
    b.ue(p.id).ue(p.spsId).u(0, 1).u(0, 1).ue(p.sliceGroupsMinus1);
    if (p.sliceGroupsMinus1 != 0)
        b.ue(0).ue(0); // slice_group_map_type 0, run length
    b.ue(p.numRefIdxDefaultMinus1).ue(0).u(p.weighted, 1).u(0, 2);
    b.se(p.initQpMinus26).se(0).se(p.chromaQpOffset).u(p.deblockingControl, 1);
    b.u(p.constrainedIntra, 1).u(0, 1);
    if (p.scalingMatrix)
        b.u(0, 1).u(1, 1).u(0, 6).se(0);
    else if (p.tail)
        b.u(p.transform8x8, 1).u(0, 1).se(p.secondChromaQpOffset);
    return b.trailing().bytes();
}

// A base-layer slice header for SpsParams{} (frame_num 4 bits, POC type 2),
// followed by valid slice data for a picture of up to 12 macroblocks.
struct SliceParams
{
    uint32_t sliceType = 7; // I
    bool idr = true;
    uint32_t ppsId = 0;
    bool override = false;
    uint32_t numRefIdxMinus1 = 0;
    // pred_weight_table of one reference (only with a weighted PPS and P).
    uint32_t lumaDenom = 0;
    uint32_t chromaDenom = 0;
    bool lumaWeight = false;
    int32_t weight = 1;
    int32_t offset = 0;
    int32_t qpDelta = 0;
    uint32_t pocLsbBits = 0; // POC type 0: the lsb field's width
    uint32_t mbs = 0;        // macroblocks coded (I) or skipped (P); 0: 12 and 1
    uint32_t firstMb = 0;
    uint32_t frameNum = 0;
};

inline Bytes SliceRbsp(const SliceParams& p, bool weighted = false)
{
    Bits b;
    b.ue(p.firstMb).ue(p.sliceType).ue(p.ppsId).u(p.frameNum, 4);
    if (p.idr)
        b.ue(0);
    if (p.pocLsbBits != 0)
        b.u(5, p.pocLsbBits);
    const bool isP = p.sliceType % 5 == 0;
    if (isP)
    {
        b.u(p.override, 1);
        if (p.override)
            b.ue(p.numRefIdxMinus1);
        b.u(0, 1); // ref_pic_list_modification_flag_l0
    }
    if (weighted && isP)
    {
        b.ue(p.lumaDenom).ue(p.chromaDenom);
        for (uint32_t i = 0; i <= (p.override ? p.numRefIdxMinus1 : 0); ++i)
        {
            b.u(p.lumaWeight, 1);
            if (p.lumaWeight)
                b.se(p.weight).se(p.offset);
            b.u(0, 1);
        }
    }
    if (p.idr)
        b.u(0, 1).u(0, 1);
    else
        b.u(0, 1);
    b.se(p.qpDelta).ue(0).se(0).se(0);
    // Slice data: an I slice codes (twelve) DC-predicted Intra16x16
    // macroblocks without residual (mb_type 3, chroma DC, mb_qp_delta 0, an
    // empty DC block); a P slice skips one macroblock.
    if (isP)
        b.ue(p.mbs != 0 ? p.mbs : 1);
    else
        for (uint32_t mb = 0; mb < (p.mbs != 0 ? p.mbs : 12); ++mb)
            b.ue(3).ue(0).se(0).u(1, 1);
    return b.trailing().bytes();
}

// Counts outstanding blocks and can refuse from the n-th allocation on.
struct CountingAllocator
{
    QelAllocator base;
    std::atomic<long> blocks{0};
    std::atomic<long> refuseAfter{-1};

    CountingAllocator()
    {
        base.allocate = &Allocate;
        base.deallocate = &Deallocate;
        base.maxSize = SIZE_MAX;
        base.userData = this;
    }
    static void* Allocate(QelAllocator* a, size_t size)
    {
        auto* self = static_cast<CountingAllocator*>(a->userData);
        long left = self->refuseAfter.load();
        while (left >= 0)
        {
            if (left == 0)
                return nullptr;
            if (self->refuseAfter.compare_exchange_weak(left, left - 1))
                break;
        }
        self->blocks++;
        return malloc(size);
    }
    static void Deallocate(QelAllocator* a, void* block, size_t)
    {
        static_cast<CountingAllocator*>(a->userData)->blocks--;
        free(block);
    }
};

// "LEVEL message" of errors and debug lines of one of the decoder's
// categories while alive.
class LogCapture : public qeltest::LogCapture
{
  public:
    explicit LogCapture(const char* category = "QelH264Decoder")
        : qeltest::LogCapture(category, {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_DEBUG}, kLevelMessage)
    {
    }
};

class DecoderTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264DecoderInitialize()); }
    static void TearDownTestSuite() { QelH264DecoderUninitialize(); }

    void Make(uint32_t threads = 1, uint32_t layers = 6, uint32_t drFrames = 1)
    {
        QelH264DecCfg cfg;
        QelH264DecCfgConstruct(&cfg);
        cfg.maxThreads = threads;
        cfg.maxSLyrs = layers;
        cfg.maxDRFrames = drFrames;
        ASSERT_NE(QelH264DecoderConstruct(&dec, &cfg, &alloc.base), nullptr);
        made = true;
    }
    void TearDown() override
    {
        if (made)
            QelH264DecoderDestruct(&dec);
        EXPECT_EQ(alloc.blocks.load(), 0);
    }
    QelH264Status Decode(const Bytes& nal, bool drAu = true, uint32_t ts = 0,
                         uint32_t* layer = nullptr)
    {
        QelDataBuffer b;
        QelDataBufferConstruct(&b, nal.size() + 1, &bufferAlloc.base);
        if (!nal.empty())
            memcpy(b.data, nal.data(), nal.size());
        b.length = nal.size();
        const QelH264Status s = QelH264DecoderDecode(&dec, &b, drAu, ts, layer);
        QelDataBufferDestruct(&b);
        return s;
    }

    CountingAllocator alloc;
    CountingAllocator bufferAlloc; // the NAL units handed to Decode
    QelH264Decoder dec{};
    bool made = false;
};

// ---- clips made at test time ------------------------------------------------------

inline const std::string kClipDir = std::string(QEL_TEST_BINARY_DIR) + "/clips";

struct Clip
{
    std::string name;
    std::string expect; // ok, sps29, pps30, b24
    std::string profile, params;
    // x264 writes CABAC unless the profile is baseline or cabac=0.
    bool Cabac() const
    {
        return profile != "baseline" && params.find("cabac=0") == std::string::npos;
    }
};

inline std::string Trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t");
    const size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The rows of a clip table (clips.txt, streams.txt, ...).
inline std::vector<Clip> Clips(const std::string& table = "clips.txt")
{
    std::vector<Clip> clips;
    std::ifstream in(std::string(QEL_TEST_SOURCE_DIR) + "/" + table);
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
        if (cols.size() == 9)
            clips.push_back({cols[0], cols[8], cols[6], cols[7]});
    }
    return clips;
}

// The names of the clips.txt rows decoded in full ("ok") of one entropy
// coding.
inline std::vector<std::string> ClipNames(bool cabac)
{
    std::vector<std::string> names;
    for (const Clip& clip : Clips())
        if (clip.expect == "ok" && clip.Cabac() == cabac)
            names.push_back(clip.name);
    return names;
}

// Where MakeClipRows writes make-clips.sh's output.
inline std::string ClipLog(const std::string& table, const std::vector<std::string>& names = {})
{
    return kClipDir + "-" + table + (names.empty() ? "" : "-" + names[0]) + ".log";
}

// Runs make-clips.sh over the rows of a table named in `names` (every row
// when empty), once per program for each table and set of names; true when
// the clips are there. Its output goes to <clip folder>-<table>-<first name>.log.
inline bool MakeClipRows(const std::string& table, const std::vector<std::string>& names = {})
{
    static std::map<std::string, bool> made;
    std::string key = table, list;
    for (const std::string& name : names)
        list += " " + name;
    key += list;
    auto it = made.find(key);
    if (it == made.end())
    {
        const std::string log = ClipLog(table, names);
        const std::string command = std::string("bash ") + QEL_TEST_SOURCE_DIR + "/make-clips.sh " +
                                    kClipDir + " " + QEL_TEST_SOURCE_DIR + "/" + table + list +
                                    " >" + log + " 2>&1";
        it = made.emplace(key, std::system(command.c_str()) == 0).first;
    }
    return it->second;
}

// One row of clips.txt (or of another table).
inline void MakeClip(const std::string& name, const std::string& table = "clips.txt")
{
    ASSERT_TRUE(MakeClipRows(table, {name})) << "see " << ClipLog(table, {name});
}

// Every row of clips.txt.
inline void MakeClips()
{
    ASSERT_TRUE(MakeClipRows("clips.txt")) << "see " << ClipLog("clips.txt");
}

} // namespace dectest
