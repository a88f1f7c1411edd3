// The module's init pair and kernel table: the form each pointer holds for
// the processor features a CPUID hook presents, the plain forms before any
// initialisation, the dispatching entry points forwarding every argument,
// counted initialisation and the roll-back of a failing dependency.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "QelDeblockKernels.h"
#include "QelFwdTrans.h"
#include "QelInterpolateInternal.h"
#include "QelH264CodecCommon.h"
#include "QelImage.h"
#include "QelInterpolate.h"
#include "QelTransform.h"
#include "QelUpsample.h"
#include "QelWeightedPred.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Video/Common/QelVideoCommonTesting.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"

namespace
{

// Checks which form each kernel pointer holds after the init step on four faked processors, and
// that the dispatching entries tested pass their arguments on unchanged. It also compares the
// unsuffixed edge filters with the SSE2 ones and follows the module's counted initialisation
// through failure, repetition and shutdown. Function addresses are turned into void pointers so
// that kernels of different signatures fit one list. The kernel pointers, the log category and the
// CPUID hook are shared by the whole process, so tests that change them put the pointers back to
// the plain forms.
template <typename Fn> void* Address(Fn fn)
{
    return reinterpret_cast<void*>(fn);
}

// One pointer of the table with the form expected per processor: plain,
// with SSE, with SSE2, with SSE2 and the later sets (SSSE3, AVX2).
struct Pointer
{
    // The pointer's own identifier, made by the macro, so that a failure message says which kernel
    // is wrong.
    const char* name;
    // Stores the plain form. std::function hides the kernel's signature, which differs from
    // pointer to pointer.
    std::function<void()> reset;
    // Loads the pointer at the time of the call, so the same entry can be asked before and after
    // an initialisation.
    std::function<void*()> get;
    // Indexed like the processors array of FormsByProcessorFeatures; index 0 is also what must be
    // there before any initialisation. The two orders have to change together.
    void* forms[4];
};

// The lambdas capture nothing, because the pointers are globals. The plain form is named once and
// serves both the reset and forms[0], so the two cannot drift apart.
#define QEL_POINTER(pointer, plain, sse, sse2, later)                                              \
    Pointer                                                                                        \
    {                                                                                              \
#pointer, [] { pointer = plain; }, [] { return Address(pointer.load()); },                 \
        {                                                                                          \
            Address(plain), Address(sse), Address(sse2), Address(later)                            \
        }                                                                                          \
    }

// Every pointer of the table.
std::vector<Pointer> Table()
{
    // A set that brings no new form repeats the one before it: wpGetChromaPred is plain without
    // extensions and holds its SSE form in the other three columns. A new kernel pointer needs an
    // entry here, or neither the form check nor the reset will reach it.
    return {
        QEL_POINTER(checkZeroBlksInAnMbInt16Fn, QelCheckZeroBlksInAnMbInt16_C_,
                    QelCheckZeroBlksInAnMbInt16_C_, QelCheckZeroBlksInAnMbInt16_SSE2_,
                    QelCheckZeroBlksInAnMbInt16_SSE2_),
        QEL_POINTER(ImageCreateHalfPelImagesFn, QelImageCreateHalfPelImages_C_,
                    QelImageCreateHalfPelImages_C_, QelImageCreateHalfPelImages_SSE2_,
                    QelImageCreateHalfPelImages_AVX2_),
        QEL_POINTER(wpGetLumaPred, QelWpGetLumaPred_C_, QelWpGetLumaPred_C_, QelWpGetLumaPred_SSE2_,
                    QelWpGetLumaPred_SSE2_),
        QEL_POINTER(wpGetChromaPred, QelWpGetChromaPred_C_, QelWpGetChromaPred_SSE_,
                    QelWpGetChromaPred_SSE_, QelWpGetChromaPred_SSE_),
        QEL_POINTER(trans4x4Fn, QelTrans4x4_C_, QelTrans4x4_SSE_, QelTrans4x4_SSE_,
                    QelTrans4x4_SSE_),
        QEL_POINTER(quant4x4Fn, QelQuant4x4_C_, QelQuant4x4_C_, QelQuant4x4_SSE2_,
                    QelQuant4x4_SSE2_),
        QEL_POINTER(trans8x8Fn, QelTrans8x8_C_, QelTrans8x8_C_, QelTrans8x8_SSE2_,
                    QelTrans8x8_SSE2_),
        QEL_POINTER(quant8x8Fn, QelQuant8x8_C_, QelQuant8x8_C_, QelQuant8x8_SSE2_,
                    QelQuant8x8_SSE2_),
        QEL_POINTER(quant4x4DcFn, QelQuant4x4Dc_C_, QelQuant4x4Dc_C_, QelQuant4x4Dc_SSE2_,
                    QelQuant4x4Dc_SSE2_),
        QEL_POINTER(quant2x2DcFn, QelQuant2x2Dc_C_, QelQuant2x2Dc_C_, QelQuant2x2Dc_SSE2_,
                    QelQuant2x2Dc_SSE2_),
        QEL_POINTER(dequant4x4Fn, QelDequant4x4_C_, QelDequant4x4_C_, QelDequant4x4_SSE2_,
                    QelDequant4x4_SSE2_),
        QEL_POINTER(invTrans8x8Fn, QelInvTrans8x8_C_, QelInvTrans8x8_C_, QelInvTrans8x8_SSE2_,
                    QelInvTrans8x8_SSE2_),
        QEL_POINTER(dequant8x8Fn, QelDequant8x8_C_, QelDequant8x8_C_, QelDequant8x8_SSE2_,
                    QelDequant8x8_SSE2_),
        QEL_POINTER(interpolateChroma8Fn, QelInterpolateChroma8_C_, QelInterpolateChroma8_C_,
                    QelInterpolateChroma8_, QelInterpolateChroma8_),
        QEL_POINTER(interpolateChroma4Fn, QelInterpolateChroma4_C_, QelInterpolateChroma4_C_,
                    QelInterpolateChroma4_, QelInterpolateChroma4_),
        QEL_POINTER(interpolateChroma2Fn, QelInterpolateChroma2_C_, QelInterpolateChroma2_C_,
                    QelInterpolateChroma2_, QelInterpolateChroma2_),
        QEL_POINTER(dequantInvTrans8x8Fn, QelDequantInvTrans8x8_C_, QelDequantInvTrans8x8_C_,
                    QelDequantInvTrans8x8_, QelDequantInvTrans8x8_),
        QEL_POINTER(getInternalEdgeBsFn, QelGetInternalEdgeBs_C_, QelGetInternalEdgeBs_C_,
                    QelGetInternalEdgeBs_SSE2_, QelGetInternalEdgeBs_AVX2_),
        QEL_POINTER(deblockFilterLumaVerticalEdgeFn, QelDeblockFilterLumaVerticalEdge_C_,
                    QelDeblockFilterLumaVerticalEdge_C_, QelDeblockFilterLumaVerticalEdge_SSE2_,
                    QelDeblockFilterLumaVerticalEdge_AVX2_),
        QEL_POINTER(deblockFilterChromaVerticalEdgeFn, QelDeblockFilterChromaVerticalEdge_C_,
                    QelDeblockFilterChromaVerticalEdge_C_, QelDeblockFilterChromaVerticalEdge_SSE2_,
                    QelDeblockFilterChromaVerticalEdge_AVX2_),
        QEL_POINTER(deblockFilterLumaHorizontalEdgeFn, QelDeblockFilterLumaHorizontalEdge_C_,
                    QelDeblockFilterLumaHorizontalEdge_C_, QelDeblockFilterLumaHorizontalEdge_SSE2_,
                    QelDeblockFilterLumaHorizontalEdge_AVX2_),
        QEL_POINTER(deblockFilterChromaHorizontalEdgeFn, QelDeblockFilterChromaHorizontalEdge_C_,
                    QelDeblockFilterChromaHorizontalEdge_C_,
                    QelDeblockFilterChromaHorizontalEdge_SSE2_,
                    QelDeblockFilterChromaHorizontalEdge_AVX2_),
        QEL_POINTER(
            deblockFilterChromaPairVerticalEdgeFn, QelDeblockFilterChromaPairVerticalEdge_C_,
            QelDeblockFilterChromaPairVerticalEdge_C_, QelDeblockFilterChromaPairVerticalEdge_SSE2_,
            QelDeblockFilterChromaPairVerticalEdge_AVX2_),
        QEL_POINTER(deblockFilterChromaPairHorizontalEdgeFn,
                    QelDeblockFilterChromaPairHorizontalEdge_C_,
                    QelDeblockFilterChromaPairHorizontalEdge_C_,
                    QelDeblockFilterChromaPairHorizontalEdge_SSE2_,
                    QelDeblockFilterChromaPairHorizontalEdge_AVX2_),
        QEL_POINTER(interpolateLumaFn, QelInterpolateLuma_C_, QelInterpolateLuma_C_,
                    QelInterpolateLuma_SSE2_, QelInterpolateLuma_AVX2_),
        QEL_POINTER(interpolateChromaFn, QelInterpolateChroma_C_, QelInterpolateChroma_C_,
                    QelInterpolateChroma_SSE2_, QelInterpolateChroma_AVX2_),
        QEL_POINTER(transquantLumaFn, QelTransQuantLuma_C_, QelTransQuantLuma_C_,
                    QelTransQuantLuma_SSE2_, QelTransQuantLuma_SSE2_),
        QEL_POINTER(transquantChromaFn, QelTransQuantChroma_C_, QelTransQuantChroma_C_,
                    QelTransQuantChroma_SSE2_, QelTransQuantChroma_SSE2_),
        QEL_POINTER(zeroCoefChromaFn, QelZeroCoefChroma_C_, QelZeroCoefChroma_C_,
                    QelZeroCoefChroma_SSE2_, QelZeroCoefChroma_SSE2_),
        QEL_POINTER(interMvFromBl1To2Fn, QelInterMvFromBl1To2_C_, QelInterMvFromBl1To2_C_,
                    QelInterMvFromBl1To2_SSE2_, QelInterMvFromBl1To2_SSE2_),
        QEL_POINTER(resampleBlockResidues4x4To8x8Fn, QelResampleBlockResidues4x4To8x8_C_,
                    QelResampleBlockResidues4x4To8x8_C_, QelResampleBlockResidues4x4To8x8_SSE2_,
                    QelResampleBlockResidues4x4To8x8_SSE2_),
        QEL_POINTER(resampleBlockResidues8x8To16x16Fn, QelResampleBlockResidues8x8To16x16_C_,
                    QelResampleBlockResidues8x8To16x16_C_, QelResampleBlockResidues8x8To16x16_SSE2_,
                    QelResampleBlockResidues8x8To16x16_SSE2_),
        QEL_POINTER(resampleIntraPixels1To2InterpolateFn, QelResampleIntraPixels1To2Interpolate_C_,
                    QelResampleIntraPixels1To2Interpolate_C_,
                    QelResampleIntraPixels1To2Interpolate_SSE2_,
                    QelResampleIntraPixels1To2Interpolate_SSE2_),
    };
}

// Needed before each initialisation that is to be checked: an init step such as QelWpKernelsInit_
// only installs what the processor has and does not put a plain form back, so an earlier choice
// would otherwise survive.
void ResetToPlainForms()
{
    for (const Pointer& p : Table())
        p.reset();
}

// A form that records its arguments, for any kernel signature.
template <typename Fn> struct Recorder;
// Takes a kernel's pointer type apart to get its parameter list, so Form has exactly that
// signature and can be stored in the kernel's pointer. The general template is only declared, so a
// kernel that returns a value would not compile. Kernels of the same signature share one Recorder
// and therefore its state.
template <typename... A> struct Recorder<void (*)(A...)>
{
    // Holds the arguments by value; for buffers that is the address, not the contents. It is not
    // cleared between uses, so it means something only together with a call count of 1.
    static inline std::tuple<std::decay_t<A>...> last;
    // Has to be zeroed before each use, since another kernel of the same signature may have
    // counted here.
    static inline int calls = 0;
    static void Form(A... a)
    {
        // Nothing is read or written through the pointers, which is why callers can pass tiny
        // buffers or made-up structures.
        last = std::tuple<std::decay_t<A>...>(a...);
        ++calls;
    }
};

// Points `pointer` at a recording form, calls the entry point and expects
// exactly one forwarded call with the same arguments.
template <typename Fn, typename... A>
void ExpectForwarded(const char* name, std::atomic<Fn>& pointer, void (*entry)(A...), A... args)
{
    // The checks below do not leave the function when they fail, so the saved form is put back in
    // either case.
    const Fn saved = pointer.load();
    // From here until the restore, anything that dispatches through this pointer reaches the
    // recorder and not a kernel.
    pointer = Recorder<Fn>::Form;
    Recorder<Fn>::calls = 0;
    // The argument types are deduced from the entry point and from the arguments, and both must
    // agree exactly. That is why callers write 3u, size_t(3) or a cast to a const pointer: a plain
    // 3 would deduce int and fail to compile.
    entry(args...);
    // A count of 0 means the entry went through some other pointer, and 2 that it called the
    // kernel twice.
    EXPECT_EQ(1, Recorder<Fn>::calls) << name;
    EXPECT_TRUE(Recorder<Fn>::last == std::make_tuple(args...)) << name;
    pointer = saved;
}

} // namespace

// Runs the init step once for each faked processor and compares the whole table with the column
// for that processor.
TEST(QelCodecCommonInit, FormsByProcessorFeatures)
{
    struct Processor
    {
        const char* what;
        // Feature bits as CPUID reports them: leaf 1 has SSE in EDX bit 25 and SSE2 in bit 26, and
        // in ECX SSSE3 in bit 9, OSXSAVE in bit 27 and AVX in bit 28. AVX2 is bit 5 of EBX in leaf
        // 7.
        uint32_t edx, ecx, leaf7;
    };
    // Each row adds to the features of the row before. The last one sets OSXSAVE and AVX along
    // with AVX2, since AVX2 code also depends on the operating system saving the wide registers.
    const Processor processors[] = {
        {"no extensions", 0, 0, 0},
        {"SSE", 1u << 25, 0, 0},
        {"SSE and SSE2", (1u << 25) | (1u << 26), 0, 0},
        {"SSE2, SSSE3, AVX2", (1u << 25) | (1u << 26), (1u << 9) | (1u << 27) | (1u << 28),
         1u << 5},
    };
    // The hook is set once while only the values behind it change from row to row, so the expected
    // forms can appear only if the init step sees the new values on each run.
    QelProcessorSetCpuIdHookForTesting(FakeProcessor::CpuId);
    for (int k = 0; k < 4; ++k)
    {
        // Without this a row could pass on what the row before installed: many kernels expect the
        // same SSE2 form in the last two rows.
        ResetToPlainForms();
        FakeProcessor::edx = processors[k].edx;
        FakeProcessor::ecx = processors[k].ecx;
        FakeProcessor::leaf7 = processors[k].leaf7;
        // The module's step is called directly, because the counted QelH264CodecCommonInitialize
        // would run it for the first call only.
        EXPECT_TRUE(QelH264CodecCommonInit());
        // Mismatches do not stop the loop, so one run lists every pointer that holds the wrong
        // form.
        for (const Pointer& p : Table())
            EXPECT_EQ(p.forms[k], p.get()) << p.name << " with " << processors[k].what;
    }
    // Later tests run in the same process, so the faked features, the hook and the installed forms
    // are all taken back.
    FakeProcessor::edx = FakeProcessor::ecx = FakeProcessor::leaf7 = 0;
    QelProcessorSetCpuIdHookForTesting(nullptr);
    ResetToPlainForms();
}

// A process of its own, so that nothing has initialised the module.
TEST(QelCodecCommonInitDeathTest, PlainFormsBeforeInitialisation)
{
    // The threadsafe style starts the test program anew for the child and runs only this test
    // there. A plain fork would inherit pointers that earlier tests had already changed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 if each pointer still holds forms[0], 1 if one
    // does not.
    EXPECT_EXIT(
        {
            bool plain = true;
            for (const Pointer& p : Table())
                plain = plain && p.get() == p.forms[0];
            std::exit(plain ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Within each call no two arguments of the same type are equal, so swapped or dropped arguments
// show up in the recorded tuple.
TEST(QelCodecCommonInit, EntryPointsForwardEveryArgument)
{
    // Four elements are enough, since the recorder stands in for the kernel and keeps only the
    // addresses.
    int16_t s[4] = {}, d[4] = {};
    uint8_t b[4] = {}, c[4] = {}, e[4] = {}, f[4] = {};
    // Lends its address to the table, macroblock and slice pointers below. No real objects are
    // needed, because the recorder does not look behind them.
    uint32_t word = 0;
    const QelPredWeightTable* table = reinterpret_cast<const QelPredWeightTable*>(&word);
    const QelMb* mb = reinterpret_cast<const QelMb*>(&word);
    ExpectForwarded("checkZero", checkZeroBlksInAnMbInt16Fn, QelCheckZeroBlksInAnMbInt16_AUTO_,
                    static_cast<const int16_t*>(s), size_t(7), b);
    // The value 2^40 has 32 zero low bits, so an entry that narrowed it to 32 bits would pass on 0
    // and fail.
    ExpectForwarded("halfPel", ImageCreateHalfPelImagesFn, QelImageCreateHalfPelImages_AUTO_,
                    static_cast<const uint8_t*>(b), c, e, f, uint64_t(1) << 40, uint64_t(3),
                    uint64_t(5), d);
    // The reference index and the pitch are both uint32_t, so only their different values, 3 and
    // 77, can reveal a swap.
    ExpectForwarded("wpLuma", wpGetLumaPred, QelWpGetLumaPred_AUTO_, table, 3u, b, 77u);
    ExpectForwarded("wpChroma", wpGetChromaPred, QelWpGetChromaPred_AUTO_, table, 2u, b, c, 9u);
    ExpectForwarded("trans4x4", trans4x4Fn, QelTrans4x4_AUTO_, static_cast<const int16_t*>(s),
                    size_t(3), d, size_t(5));
    ExpectForwarded("trans8x8", trans8x8Fn, QelTrans8x8_AUTO_, static_cast<const int16_t*>(s),
                    size_t(9), d, size_t(11));
    ExpectForwarded("quant4x4", quant4x4Fn, QelQuant4x4_AUTO_, static_cast<const int16_t*>(s),
                    size_t(3), d, size_t(5), 51u, 1u, &word);
    ExpectForwarded("quant8x8", quant8x8Fn, QelQuant8x8_AUTO_, static_cast<const int16_t*>(s),
                    size_t(8), d, size_t(16), 7u, 0u, &word);
    ExpectForwarded("quant4x4Dc", quant4x4DcFn, QelQuant4x4Dc_AUTO_, static_cast<const int16_t*>(s),
                    size_t(4), d, size_t(6), 33u, &word);
    ExpectForwarded("quant2x2Dc", quant2x2DcFn, QelQuant2x2Dc_AUTO_, static_cast<const int16_t*>(s),
                    d, 12u, 1u, &word);
    ExpectForwarded("dequant4x4", dequant4x4Fn, QelDequant4x4_AUTO_, static_cast<const int16_t*>(s),
                    size_t(4), d, size_t(8), 40u);
    ExpectForwarded("invTrans8x8", invTrans8x8Fn, QelInvTrans8x8_AUTO_,
                    static_cast<const int16_t*>(s), size_t(8), d, size_t(24));
    ExpectForwarded("dequant8x8", dequant8x8Fn, QelDequant8x8_AUTO_, static_cast<const int16_t*>(s),
                    size_t(16), d, size_t(8), 2u);
    ExpectForwarded("internalBs", getInternalEdgeBsFn, QelGetInternalEdgeBs_AUTO_, mb,
                    static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(c),
                    static_cast<const uint8_t*>(e), uint8_t(1), 3u, f);
    // The edge filters share one signature, so a loop can cover them. The struct holds the address
    // of the atomic, because the recorder has to be stored in the real pointer and an atomic
    // cannot be copied.
    struct Edge
    {
        const char* name;
        std::atomic<QelDeblockEdgeFn>* pointer;
        QelDeblockEdgeFn entry;
    };
    // Each row ties a pointer to the entry that must use it. Only that pointer leads to the
    // recorder during its turn, so an entry wired to a neighbour's pointer is not recorded.
    const Edge edges[] = {
        {"lumaV", &deblockFilterLumaVerticalEdgeFn, QelDeblockFilterLumaVerticalEdge_AUTO_},
        {"chromaV", &deblockFilterChromaVerticalEdgeFn, QelDeblockFilterChromaVerticalEdge_AUTO_},
        {"lumaH", &deblockFilterLumaHorizontalEdgeFn, QelDeblockFilterLumaHorizontalEdge_AUTO_},
        {"chromaH", &deblockFilterChromaHorizontalEdgeFn,
         QelDeblockFilterChromaHorizontalEdge_AUTO_},
    };
    // The second argument is the pitch: -2^35 is negative and has 32 zero low bits, so losing
    // either the sign or the upper half would be noticed. The last pointer is b + 1 to keep it
    // distinct from the first.
    for (const Edge& edge : edges)
        ExpectForwarded(edge.name, *edge.pointer, edge.entry, b, int64_t(-1) << 35,
                        static_cast<const uint8_t*>(c), static_cast<const uint8_t*>(e),
                        static_cast<const uint8_t*>(f), static_cast<const uint8_t*>(b + 1));
    ExpectForwarded("interpolateLuma", interpolateLumaFn, QelInterpolateLuma_AUTO_,
                    static_cast<const uint8_t*>(b), 64u, c, 32u, 1u, 3u, 16u, 8u);
    ExpectForwarded("interpolateChroma", interpolateChromaFn, QelInterpolateChroma_AUTO_,
                    static_cast<const uint8_t*>(b), 32u, c, 16u, 7u, 5u, 4u, 2u);
    // This kernel works on its coefficients in place, so d is passed without a cast to const,
    // unlike the sources above.
    ExpectForwarded("transquantLuma", transquantLumaFn, QelTransQuantLuma_AUTO_, d, 26u, 1u, b);
    ExpectForwarded("transquantChroma", transquantChromaFn, QelTransQuantChroma_AUTO_, d, 27u, 0u,
                    b, c);
    ExpectForwarded("zeroCoefChroma", zeroCoefChromaFn, QelZeroCoefChroma_AUTO_, d, b);
    // One array serves both arguments; the const one starts four vectors in, so the two addresses
    // differ.
    QelMv mvs[16] = {};
    ExpectForwarded("interMvFromBl1To2", interMvFromBl1To2Fn, QelInterMvFromBl1To2_AUTO_, mvs,
                    static_cast<const QelMv*>(mvs + 4));
    ExpectForwarded("residues4x4", resampleBlockResidues4x4To8x8Fn,
                    QelResampleBlockResidues4x4To8x8_AUTO_, static_cast<const int16_t*>(s), 5u, d,
                    9u);
    ExpectForwarded("residues8x8", resampleBlockResidues8x8To16x16Fn,
                    QelResampleBlockResidues8x8To16x16_AUTO_, static_cast<const int16_t*>(s), 13u,
                    d, 17u);
    QelSlice* work = reinterpret_cast<QelSlice*>(&word);
    ExpectForwarded("intraInterpolate", resampleIntraPixels1To2InterpolateFn,
                    QelResampleIntraPixels1To2Interpolate_AUTO_, work,
                    static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(c),
                    static_cast<const uint8_t*>(e));

    // The 4x4 inverse transform's entry point takes its kernel.
    using Kernel = QelBlockInvTransFn;
    // There is no pointer to redirect here, so ExpectForwarded does not fit and the count is
    // cleared by hand. An earlier kernel of the same signature may have left it at 1.
    Recorder<Kernel>::calls = 0;
    // Also shows that the entry calls the kernel it is given and not one of its own choice.
    QelInvTrans4x4_AUTO_(s, 4, d, 12, Recorder<Kernel>::Form);
    EXPECT_EQ(1, Recorder<Kernel>::calls);
    EXPECT_TRUE(Recorder<Kernel>::last ==
                std::make_tuple(static_cast<const int16_t*>(s), size_t(4), d, size_t(12)));
    // With the plain kernel it gives the plain kernel's result.
    int16_t block[16] = {64}, viaEntry[16], direct[16];
    // The block holds a single DC coefficient of 64, which the inverse transform spreads evenly
    // over all 16 samples.
    QelInvTrans4x4_AUTO_(block, 4, viaEntry, 4, QelInvTrans4x4_C_);
    QelInvTrans4x4_C_(block, 4, direct, 4);
    // Compares the complete output, so a sample that only one of the two calls wrote would be
    // noticed as well.
    EXPECT_EQ(0, memcmp(viaEntry, direct, sizeof(direct)));
    // (64 + 32) >> 6 = 1 in each sample. Checking the last one against a fixed number shows that
    // the block was really transformed, which the comparison of two outputs alone would not.
    EXPECT_EQ(1, viaEntry[15]);
}

// Runs both forms of each filter on equal copies of one picture. The SSE2 forms are called
// directly, so the result does not depend on what the kernel pointers hold.
TEST(QelCodecCommonInit, UnsuffixedEdgeFiltersComputeTheVectorForms)
{
    // A step edge with every bS 2: the vector form's result, byte for byte.
    const uint8_t alpha[2] = {40, 40}, beta[2] = {10, 10};
    // Strength 2 selects the normal filter, whose change to a sample is limited through tc0;
    // strength 4 would take the strong filter and ignore tc0.
    uint8_t tc0[16], bS[16];
    memset(tc0, 2, sizeof(tc0));
    memset(bS, 2, sizeof(bS));
    using Edge = QelDeblockEdgeFn;
    // The unsuffixed filter comes first and its SSE2 form second, in the order the loop unpacks
    // them.
    const std::tuple<const char*, Edge, Edge> pairs[] = {
        {"lumaV", QelDeblockFilterLumaVerticalEdge, QelDeblockFilterLumaVerticalEdge_SSE2_},
        {"chromaV", QelDeblockFilterChromaVerticalEdge, QelDeblockFilterChromaVerticalEdge_SSE2_},
        {"lumaH", QelDeblockFilterLumaHorizontalEdge, QelDeblockFilterLumaHorizontalEdge_SSE2_},
        {"chromaH", QelDeblockFilterChromaHorizontalEdge,
         QelDeblockFilterChromaHorizontalEdge_SSE2_},
    };
    for (const auto& [name, copy, vector] : pairs)
    {
        // A 16x16 block with a margin of 16 samples on each side, which leaves room for the
        // samples a filter reads before the block's first edge.
        uint8_t a[48 * 48], v[48 * 48];
        // Steps of 10 at column 20 and of 5 at row 20, four samples into the block, so both filter
        // directions meet one. In row 16, column 19 is 60 + 1 = 61 and column 20 is 70 + 2 = 72:
        // the difference of 11 is below alpha 40, and the ripple of at most 2 is below beta 10, so
        // the filter acts.
        for (int i = 0; i < 48 * 48; ++i)
            a[i] = uint8_t((i % 48 < 20 ? 60 : 70) + (i / 48 < 20 ? 0 : 5) + i % 3);
        // The filters work in place, so each form needs its own copy of the same input.
        memcpy(v, a, sizeof(a));
        // Offset 16 * 48 + 16 is row 16, column 16, the block's top left sample; 48 is the pitch.
        copy(a + 16 * 48 + 16, 48, alpha, beta, tc0, bS);
        vector(v + 16 * 48 + 16, 48, alpha, beta, tc0, bS);
        // The margin is compared too, so a write outside the block by just one of the forms fails
        // the test.
        EXPECT_EQ(0, memcmp(a, v, sizeof(a))) << name;
    }
}

// The steps build on each other: a failed attempt, two initialisations, then two shutdowns. The
// count is shared by the process, so the test needs the module to be uninitialised when it starts.
TEST(QelCodecCommonInit, CountedInitialisationAndRollBack)
{
    // A failing dependency: nothing of the table stays initialised and the
    // module's own step never runs.
    g_qelH264CodecCommonLog = QEL_LOG_CATEGORY_INVALID;
    // Makes the video-common entry fail. It comes fourth in the module's table, after the
    // utilities, log and OS entries, so there are entries to roll back and the module's own step
    // is still ahead.
    QelVideoCommonFailInitEntryForTesting(2);
    EXPECT_FALSE(QelH264CodecCommonInitialize());
    // Turns the forced failure off again, or the initialisation below would fail as well.
    QelVideoCommonFailInitEntryForTesting(-1);
    // The module's step would have registered a category, so an id that is still invalid proves
    // that it was not reached.
    EXPECT_EQ(QEL_LOG_CATEGORY_INVALID, g_qelH264CodecCommonLog);
    // Shutting down must abort here, which shows that the failed attempt left no count behind. The
    // call runs in a child process, so this process's count is untouched.
    EXPECT_DEATH(QelH264CodecCommonUninitialize(), "");

    // Stops the test on failure, since everything after it needs the module to be up.
    ASSERT_TRUE(QelH264CodecCommonInitialize());
    EXPECT_STREQ("QelH264CodecCommon", QelLogCategoryGetName(g_qelH264CodecCommonLog));
    // Kept for two checks: that the second initialisation registers nothing new, and that the name
    // is gone after the last shutdown.
    const QelLogCategory category = g_qelH264CodecCommonLog;
    // A second initialisation only counts: the module's step does not run
    // again (a pointer changed in between stays as it is).
    ResetToPlainForms();
    // Raises the count to 2. The pointers were set to the plain forms just before, as a marker
    // that a second run of the step would overwrite.
    ASSERT_TRUE(QelH264CodecCommonInitialize());
    EXPECT_EQ(category, g_qelH264CodecCommonLog);
    // An x86-64 processor has SSE2, so a second run of the step would have installed the SSE2 form
    // here.
    EXPECT_EQ(Address(QelTrans8x8_C_), Address(trans8x8Fn.load()));
    // The first uninitialisation after two shuts nothing down: the log
    // module still knows the category.
    QelH264CodecCommonUninitialize();
    // The count went from 2 to 1, so the log module must still be running.
    EXPECT_STREQ("QelH264CodecCommon", QelLogCategoryGetName(g_qelH264CodecCommonLog));
    QelH264CodecCommonUninitialize();
    // The count has reached 0. The global id still has its old value, which is the case the name
    // check in QelH264CodecCommonInit catches on the next initialisation.
    EXPECT_EQ(nullptr, QelLogCategoryGetName(category)) << "the last one shuts the log down";
    ResetToPlainForms();
}
