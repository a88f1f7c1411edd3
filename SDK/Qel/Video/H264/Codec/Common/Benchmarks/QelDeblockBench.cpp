// Deblocking edge filters per macroblock: the luma and both chroma planes,
// vertical edges then horizontal ones, over the 256 macroblocks of a padded
// 256 x 256 picture in raster order, as the slice pass runs them. Two kinds
// of macroblock:
// - Inter: boundary strengths 1 and 2 with some 0 segments, tC0 of QP 32;
// - Intra: edge 0 at strength 4, the internal edges at 3.
// Ours are the vector edge filters (four luma edges or two chroma edges of a
// plane per call): the SSE2 form (Deblock/ours), and where the processor has
// them the same code compiled for AVX2 and AVX-512 (Deblock/ours_avx2,
// Deblock/ours_avx512). With QEL_FFMPEG_H264DSP_DIR the same edges go through
// FFmpeg's h264_{v,h}_loop_filter_{luma,chroma} and their _intra forms (one
// edge per call, tC0 as its decoder passes them, edges of strength 0 left
// out as it does), after checking that both sides give the same picture.
// Names: Deblock/<side>/<kind>. Run interleaved and repeated, e.g.
//   qel_h264_codec_common_bench --benchmark_filter=Deblock
//       --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "QelDeblock.h"
#include "SDK/Qel/Os/QelProcessor.h"

#ifdef QEL_HAVE_FFMPEG_H264DSP
extern "C"
{
#include <libavcodec/h264dsp.h>
}
#endif

namespace
{

constexpr int kMbs = 16; // macroblocks per row and per column
constexpr int kPitchY = 16 * kMbs + 64, kPitchC = 8 * kMbs + 32;
constexpr int kRowsY = 16 * kMbs + 64, kRowsC = 8 * kMbs + 32;
constexpr int kQpEdge = 30, kQpInside = 32; // edge 0 averages with the neighbour

// One macroblock's edge parameters in our layout: bS and tC0 entry
// 4 x edge + segment (chroma: tC0 entries 0-3 edge 0, 4-7 edge 2).
struct Edges
{
    uint8_t bS[16];
    uint8_t tcY[16], tcC[8];
    uint8_t alpha[2], beta[2];
};

Edges MakeEdges(bool intra)
{
    static const uint8_t inter[16] = {2, 2, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 0, 2, 2};
    static const uint8_t intraBs[16] = {4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    Edges e;
    memcpy(e.bS, intra ? intraBs : inter, 16);
    for (int i = 0; i < 16; ++i)
        e.tcY[i] = tblTC0[i < 4 ? kQpEdge : kQpInside][(e.bS[i] + 3) & 3];
    for (int i = 0; i < 8; ++i)
        e.tcC[i] = tblTC0[i < 4 ? kQpEdge : kQpInside][(e.bS[(i & 4) * 2 + (i & 3)] + 3) & 3];
    e.alpha[0] = tblAlpha[kQpEdge];
    e.alpha[1] = tblAlpha[kQpInside];
    e.beta[0] = tblBeta[kQpEdge];
    e.beta[1] = tblBeta[kQpInside];
    return e;
}

// Three padded planes, 16-byte aligned, of smooth content with steps at
// random places: most lines pass the alpha and beta tests.
struct Picture
{
    explicit Picture(uint32_t seed)
    {
        std::mt19937 rng(seed);
        for (auto* plane : {&y, &u, &v})
        {
            plane->resize(plane == &y ? size_t(kPitchY) * kRowsY + 16
                                      : size_t(kPitchC) * kRowsC + 16);
            int base = 128;
            for (auto& s : *plane)
            {
                base = std::min(235, std::max(20, base + int(rng() % 7) - 3));
                s = uint8_t(rng() % 24 == 0 ? base + int(rng() % 31) - 15 : base);
            }
        }
    }
    static uint8_t* Aligned(std::vector<uint8_t>& v)
    {
        return v.data() + (16 - reinterpret_cast<uintptr_t>(v.data()) % 16) % 16;
    }
    uint8_t* Y(int mb)
    {
        return Aligned(y) + (32 + 16 * (mb / kMbs)) * kPitchY + 32 + 16 * (mb % kMbs);
    }
    uint8_t* U(int mb)
    {
        return Aligned(u) + (16 + 8 * (mb / kMbs)) * kPitchC + 16 + 8 * (mb % kMbs);
    }
    uint8_t* V(int mb)
    {
        return Aligned(v) + (16 + 8 * (mb / kMbs)) * kPitchC + 16 + 8 * (mb % kMbs);
    }
    bool operator==(const Picture& o) const { return y == o.y && u == o.u && v == o.v; }
    std::vector<uint8_t> y, u, v;
};

// One vector form's edge filters.
struct Form
{
    const char* name;
    QelDeblockEdgeFn lumaV, chromaV, lumaH, chromaH;
};
const Form kSse2 = {
    "ours", QelDeblockFilterLumaVerticalEdge_SSE2_, QelDeblockFilterChromaVerticalEdge_SSE2_,
    QelDeblockFilterLumaHorizontalEdge_SSE2_, QelDeblockFilterChromaHorizontalEdge_SSE2_};

void OursMb(Picture& p, int mb, const Edges& e, const Form& f = kSse2)
{
    f.lumaV(p.Y(mb), kPitchY, e.alpha, e.beta, e.tcY, e.bS);
    f.chromaV(p.U(mb), kPitchC, e.alpha, e.beta, e.tcC, e.bS);
    f.chromaV(p.V(mb), kPitchC, e.alpha, e.beta, e.tcC, e.bS);
    f.lumaH(p.Y(mb), kPitchY, e.alpha, e.beta, e.tcY, e.bS);
    f.chromaH(p.U(mb), kPitchC, e.alpha, e.beta, e.tcC, e.bS);
    f.chromaH(p.V(mb), kPitchC, e.alpha, e.beta, e.tcC, e.bS);
}

void Ours(benchmark::State& state, bool intra, Form f)
{
    const Edges e = MakeEdges(intra);
    Picture p(1);
    for (auto _ : state)
        for (int mb = 0; mb < kMbs * kMbs; ++mb)
            OursMb(p, mb, e, f);
    benchmark::DoNotOptimize(p.y.data());
    state.SetItemsProcessed(state.iterations() * kMbs * kMbs);
}

#ifdef QEL_HAVE_FFMPEG_H264DSP
H264DSPContext* Peer()
{
    static H264DSPContext context;
    static const bool ready = (ff_h264dsp_init(&context, 8, 1), true);
    (void)ready;
    return &context;
}

// FFmpeg's per-edge parameters: tC0 per segment, -1 where bS is 0; its
// chroma filters take tC0 + 1 (0 where bS is 0).
struct PeerEdges
{
    int8_t tcY[4][4], tcC[2][4];
    bool any[4], anyC[2];
    bool strong; // edge 0 at bS 4
    int alpha[2], beta[2];
};

PeerEdges MakePeerEdges(const Edges& e)
{
    PeerEdges f;
    for (int edge = 0; edge < 4; ++edge)
    {
        f.any[edge] = false;
        for (int s = 0; s < 4; ++s)
        {
            const uint8_t b = e.bS[4 * edge + s];
            f.tcY[edge][s] = b == 0 ? int8_t(-1) : int8_t(e.tcY[4 * edge + s]);
            f.any[edge] |= b != 0;
        }
    }
    for (int edge = 0; edge < 2; ++edge)
    {
        f.anyC[edge] = false;
        for (int s = 0; s < 4; ++s)
        {
            const uint8_t b = e.bS[8 * edge + s];
            f.tcC[edge][s] = b == 0 ? int8_t(0) : int8_t(e.tcC[4 * edge + s] + 1);
            f.anyC[edge] |= b != 0;
        }
    }
    f.strong = e.bS[0] == 4;
    for (int i = 0; i < 2; ++i)
    {
        f.alpha[i] = e.alpha[i];
        f.beta[i] = e.beta[i];
    }
    return f;
}

void PeerMb(Picture& p, int mb, PeerEdges& f)
{
    const H264DSPContext* d = Peer();
    uint8_t* y = p.Y(mb);
    uint8_t* planes[2] = {p.U(mb), p.V(mb)};
    // Vertical edges (filtered across, h_ in FFmpeg's names).
    for (int e = 0; e < 4; ++e)
        if (e == 0 && f.strong)
            d->h264_h_loop_filter_luma_intra(y, kPitchY, f.alpha[0], f.beta[0]);
        else if (f.any[e])
            d->h264_h_loop_filter_luma(y + 4 * e, kPitchY, f.alpha[e != 0], f.beta[e != 0],
                                       f.tcY[e]);
    for (uint8_t* c : planes)
        for (int e = 0; e < 2; ++e)
            if (e == 0 && f.strong)
                d->h264_h_loop_filter_chroma_intra(c, kPitchC, f.alpha[0], f.beta[0]);
            else if (f.anyC[e])
                d->h264_h_loop_filter_chroma(c + 4 * e, kPitchC, f.alpha[e], f.beta[e], f.tcC[e]);
    for (int e = 0; e < 4; ++e)
        if (e == 0 && f.strong)
            d->h264_v_loop_filter_luma_intra(y, kPitchY, f.alpha[0], f.beta[0]);
        else if (f.any[e])
            d->h264_v_loop_filter_luma(y + 4 * e * kPitchY, kPitchY, f.alpha[e != 0],
                                       f.beta[e != 0], f.tcY[e]);
    for (uint8_t* c : planes)
        for (int e = 0; e < 2; ++e)
            if (e == 0 && f.strong)
                d->h264_v_loop_filter_chroma_intra(c, kPitchC, f.alpha[0], f.beta[0]);
            else if (f.anyC[e])
                d->h264_v_loop_filter_chroma(c + 4 * e * kPitchC, kPitchC, f.alpha[e], f.beta[e],
                                             f.tcC[e]);
}

// Both sides over the whole picture, twice (the second pass filters
// already filtered edges), must give the same planes, and must change them.
void Check(bool intra)
{
    const Edges e = MakeEdges(intra);
    PeerEdges f = MakePeerEdges(e);
    Picture a(1), b(1);
    const Picture before(1);
    for (int pass = 0; pass < 2; ++pass)
        for (int mb = 0; mb < kMbs * kMbs; ++mb)
        {
            OursMb(a, mb, e);
            PeerMb(b, mb, f);
        }
    if (!(a == b) || a == before)
    {
        fprintf(stderr, "deblocking: FFmpeg and ours differ (%s)\n", intra ? "intra" : "inter");
        abort();
    }
}

void PeerSide(benchmark::State& state, bool intra)
{
    Check(intra);
    const Edges e = MakeEdges(intra);
    PeerEdges f = MakePeerEdges(e);
    Picture p(1);
    for (auto _ : state)
        for (int mb = 0; mb < kMbs * kMbs; ++mb)
            PeerMb(p, mb, f);
    benchmark::DoNotOptimize(p.y.data());
    state.SetItemsProcessed(state.iterations() * kMbs * kMbs);
}
#endif

int Register()
{
    std::vector<Form> forms = {kSse2};
    if (QelProcessorHasAvx2())
        forms.push_back({"ours_avx2", QelDeblockFilterLumaVerticalEdge_AVX2_,
                         QelDeblockFilterChromaVerticalEdge_AVX2_,
                         QelDeblockFilterLumaHorizontalEdge_AVX2_,
                         QelDeblockFilterChromaHorizontalEdge_AVX2_});
    if (QelProcessorHasAvx512Vnni())
        forms.push_back({"ours_avx512", QelDeblockFilterLumaVerticalEdge_AVX512_,
                         QelDeblockFilterChromaVerticalEdge_AVX512_,
                         QelDeblockFilterLumaHorizontalEdge_AVX512_,
                         QelDeblockFilterChromaHorizontalEdge_AVX512_});
    for (const bool intra : {false, true})
    {
        const char* kind = intra ? "intra" : "inter";
        char name[64];
        for (const Form& form : forms)
        {
            snprintf(name, sizeof name, "Deblock/%s/%s", form.name, kind);
            benchmark::RegisterBenchmark(name, Ours, intra, form);
        }
#ifdef QEL_HAVE_FFMPEG_H264DSP
        snprintf(name, sizeof name, "Deblock/ffmpeg/%s", kind);
        benchmark::RegisterBenchmark(name, PeerSide, intra);
#endif
    }
    return 0;
}
const int g_registered = Register();

} // namespace
