// The video-common module: which form each of the 74 kernel pointers holds
// for each processor, the entries that call through them, the init table
// and its log categories.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "QelBlockKernels.h"
#include "QelOptFns_.h"
#include "QelResize.h"
#include "QelSFilter.h"
#include "QelTFilter.h"
#include "QelVideoCommon.h"
#include "QelVideoCommonTesting.h"
#include "QelVideoTestSupport.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

// ---------------------------------------------------------------- recording forms
// Distinct, recognisable argument values; pointers are never dereferenced.
template <typename T> T Arg(int i)
{
    // Pointers become multiples of 0x10000 (index 0 gives 0x10000, index 2 gives 0x30000) and
    // numbers run 17, 20, 23 and so on, so two swapped or dropped arguments of the same type show
    // up in the comparison.
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(uintptr_t(0x10000) * uintptr_t(i + 1));
    else
        return T(17 + 3 * i);
}
template <typename T> uint64_t Bits(T v)
{
    // Widens pointers and numbers of any width to one type, so a whole argument list fits in a
    // single vector. Recorded and expected values both pass through here, so sign extension or
    // narrowing affects the two sides alike.
    if constexpr (std::is_pointer_v<T>)
        return uint64_t(reinterpret_cast<uintptr_t>(v));
    else
        return uint64_t(v);
}

// Left undefined on purpose: only the specialisation below, which splits a function pointer type
// into result and parameters, can be used. Anything else fails to compile.
template <typename Fn> struct Recording;
template <typename R, typename... A> struct Recording<R (*)(A...)>
{
    // Static because Form has to be a plain function that fits in the kernel pointer and so can
    // carry no state. There is one vector per signature, shared by all kernels of that signature,
    // which is why Check empties it before each call.
    static inline std::vector<uint64_t> seen;
    static R Form(A... a)
    {
        seen = {Bits(a)...};
        // Index 40 yields a result, 137 for an int, that lies well past the indexes used for the
        // arguments, so an entry that returns one of its arguments instead of the form's result is
        // caught.
        if constexpr (!std::is_void_v<R>)
            return Arg<R>(40);
    }
    // Calls the entry with distinct arguments through a pointer set to the
    // recording form: the form must see exactly those, and the entry must
    // return the form's result.
    template <size_t... I>
    static bool Check(std::atomic<R (*)(A...)>& pointer, R (*entry)(A...),
                      std::index_sequence<I...>)
    {
        // The pointer is process-wide, so the form it held is put back after the call. Without
        // that, later tests would call or compare the recording form instead of a real kernel.
        R (*saved)(A...) = pointer.load();
        pointer = Form;
        // Drops what an earlier kernel of the same signature recorded. An entry that never calls
        // through its pointer then leaves the vector empty and fails the comparison, instead of
        // passing on old values.
        seen.clear();
        bool resultOk = true;
        if constexpr (std::is_void_v<R>)
            entry(Arg<A>(int(I))...);
        else
            resultOk = entry(Arg<A>(int(I))...) == Arg<R>(40);
        // Restored before the verdict is worked out, so a failed check leaves the pointer as it
        // was too.
        pointer = saved;
        return resultOk && seen == std::vector<uint64_t>{Bits(Arg<A>(int(I)))...};
    }
};
template <typename R, typename... A>
bool Forwards(std::atomic<R (*)(A...)>& pointer, R (*entry)(A...))
{
    // R and A are deduced from both parameters, so a table row that pairs a pointer with an entry
    // of another signature does not compile. The index sequence numbers the parameters from 0 and
    // so picks each one's test value.
    return Recording<R (*)(A...)>::Check(pointer, entry, std::index_sequence_for<A...>{});
}

// ---------------------------------------------------------------- the table
enum Level
{
    // The order matters: Expected and Present compare levels with <= and >=, so each level
    // includes everything below it. A new level has to go in at its place in the rising order.
    kNone,
    kSse,
    kSse2,
    kSsse3,
    kAvx2,
};

template <typename Fn> void* P(Fn f)
{
    // Erases the signature so that kernels of different types can sit in one table and be compared
    // by address. The result is only compared, never called.
    return reinterpret_cast<void*>(f);
}

// One kernel pointer with its type erased. The typed work, which is loading, resetting and calling
// through the entry, sits in the function members, so the tests can loop over kernels with
// unrelated signatures.
struct Row
{
    const char* pointer;
    // Reads the pointer at the time of the call, not when the table is built, so the same row can
    // be queried before and after an initialisation.
    std::function<void*()> get;
    std::function<void()> reset; // back to the plain form
    void* plain;
    std::vector<std::pair<Level, void*>> forms; // in rising order
    std::function<bool()> forwards;

    // The last form at or below the level wins, which is why the forms must be listed in rising
    // order. For planarUVDeinterlaceFn, kSse gives the plain form, kSse2 the SSE2 form, and kSsse3
    // replaces that with the SSSE3 form while the AVX2 one is passed over.
    void* Expected(Level level) const
    {
        void* form = plain;
        for (const auto& [at, f] : forms)
            if (at <= level)
                form = f;
        return form;
    }
};

// Builds a Row by pasting suffixes onto the kernel name: _C_ for the plain form and _AUTO_ for the
// entry that calls through the pointer. The remaining arguments become the list of forms; with
// none given the list is empty and the plain form is expected at every level.
#define ROW(pointer, kernel, ...)                                                                  \
    Row                                                                                            \
    {                                                                                              \
#pointer, [] { return P(pointer.load()); }, [] { pointer = kernel##_C_; }, P(kernel##_C_), \
                                                                                {__VA_ARGS__ }, [] \
        { return Forwards(pointer, kernel##_AUTO_); }                                              \
    }
// This and the next three macros each expand to one braced pair for the list of forms, joining a
// level to the kernel form with the matching suffix.
#define SSE(kernel)                                                                                \
    {                                                                                              \
        kSse, P(kernel##_SSE_)                                                                     \
    }
#define SSE2(kernel)                                                                               \
    {                                                                                              \
        kSse2, P(kernel##_SSE2_)                                                                   \
    }
#define SSSE3(kernel)                                                                              \
    {                                                                                              \
        kSsse3, P(kernel##_SSSE3_)                                                                 \
    }
#define AVX2(kernel)                                                                               \
    {                                                                                              \
        kAvx2, P(kernel##_AVX2_)                                                                   \
    }
// Expands to two list elements, SSE2 first to keep the rising order that Expected relies on.
#define SSE2_AVX2(kernel) SSE2(kernel), AVX2(kernel)

const std::vector<Row>& Rows()
{
    // Built on first use, because g_atStart already asks for the rows during static
    // initialisation. The row for sad8x16BlkFn spells its pair out by hand: its form carries the
    // SSE suffix but is expected only from SSE2 up, which the SSE macro could not express.
    static const std::vector<Row> rows = {
        ROW(planarCopyFn, QelPlanarCopy, SSE2_AVX2(QelPlanarCopy)),
        ROW(planarUV422To420Fn, QelPlanarUV422To420, SSE2_AVX2(QelPlanarUV422To420)),
        ROW(planarUVDeinterlaceFn, QelPlanarUVDeinterlace, SSE2(QelPlanarUVDeinterlace),
            SSSE3(QelPlanarUVDeinterlace), AVX2(QelPlanarUVDeinterlace)),
        ROW(planarMirrorFn, QelPlanarMirror),
        ROW(planarUVDeinterlaceMirrorFn, QelPlanarUVDeinterlaceMirror),
        ROW(planarRotationFn, QelPlanarRotation, SSE2_AVX2(QelPlanarRotation)),
        ROW(planarUVDeinterlaceRotationFn, QelPlanarUVDeinterlaceRotation,
            SSE2(QelPlanarUVDeinterlaceRotation)),
        ROW(abgrToI420Fn, QelABGRToI420, SSE2_AVX2(QelABGRToI420)),
        ROW(i420ToAbgrFn, QelI420ToABGR, SSE2_AVX2(QelI420ToABGR)),
        ROW(argbToI420Fn, QelARGBToI420, SSE2_AVX2(QelARGBToI420)),
        ROW(i420ToArgbFn, QelI420ToARGB, SSE2_AVX2(QelI420ToARGB)),
        ROW(bgraToI420UsingBT709Fn, QelBGRAToI420UsingBT709, SSE2_AVX2(QelBGRAToI420UsingBT709)),
        ROW(i420ToBgraUsingBT709Fn, QelI420ToBGRAUsingBT709, SSE2_AVX2(QelI420ToBGRAUsingBT709)),
        ROW(bgraToI420Fn, QelBGRAToI420, SSE2_AVX2(QelBGRAToI420)),
        ROW(i420ToBgraFn, QelI420ToBGRA, SSE2_AVX2(QelI420ToBGRA)),
        ROW(rgbaToI420Fn, QelRGBAToI420, SSE2_AVX2(QelRGBAToI420)),
        ROW(i420ToRgbaFn, QelI420ToRGBA, SSE2_AVX2(QelI420ToRGBA)),
        ROW(rawToI420Fn, QelRawToI420, SSE2_AVX2(QelRawToI420)),
        ROW(bg24ToI420Fn, Qel24BGToI420, SSE2_AVX2(Qel24BGToI420)),
        ROW(yuy2ToI420Fn, QelYUY2ToI420, SSE2(QelYUY2ToI420), SSSE3(QelYUY2ToI420),
            AVX2(QelYUY2ToI420)),
        ROW(i420ToYuy2Fn, QelI420ToYUY2, SSE2_AVX2(QelI420ToYUY2)),
        ROW(uyvyToI420Fn, QelUYVYToI420, SSE2(QelUYVYToI420), SSSE3(QelUYVYToI420),
            AVX2(QelUYVYToI420)),
        ROW(i420ToUyvyFn, QelI420ToUYVY, SSE2_AVX2(QelI420ToUYVY)),
        ROW(yuv2ToI420Fn, QelYuv2ToI420, SSE2(QelYuv2ToI420)),
        ROW(m420ToI420Fn, QelM420ToI420, SSE2(QelM420ToI420), SSSE3(QelM420ToI420)),
        ROW(i420FlipVerticalFn, QelI420FlipVertical, SSE2(QelI420FlipVertical)),
        ROW(yuy2ToI420WithRotationFn, QelYUY2ToI420WithRotation,
            SSE2_AVX2(QelYUY2ToI420WithRotation)),
        ROW(uyvyToI420WithRotationFn, QelUYVYToI420WithRotation,
            SSE2_AVX2(QelUYVYToI420WithRotation)),
        ROW(sad4x4BlkFn, QelSAD4x4Blk, SSE(QelSAD4x4Blk)),
        ROW(sad8x4BlkFn, QelSAD8x4Blk, SSE(QelSAD8x4Blk)),
        ROW(sad4x8BlkFn, QelSAD4x8Blk, SSE(QelSAD4x8Blk)),
        ROW(sad8x8BlkFn, QelSAD8x8Blk, SSE(QelSAD8x8Blk)),
        ROW(sad8x16BlkFn, QelSAD8x16Blk, {kSse2, P(QelSAD8x16Blk_SSE_)}),
        ROW(sad16x8BlkFn, QelSAD16x8Blk, SSE2_AVX2(QelSAD16x8Blk)),
        ROW(sad16x16BlkFn, QelSAD16x16Blk, SSE2_AVX2(QelSAD16x16Blk)),
        ROW(sadUint8WithUint8Int16Fn, QelSad16x16Uint8WithUint8Int16,
            SSE2(QelSad16x16Uint8WithUint8Int16)),
        ROW(ssd4x4BlkFn, QelSSD4x4Blk, SSE(QelSSD4x4Blk)),
        ROW(ssd8x8BlkFn, QelSSD8x8Blk, SSE2(QelSSD8x8Blk)),
        ROW(ssd16x16BlkFn, QelSSD16x16Blk, SSE2(QelSSD16x16Blk)),
        ROW(copy4x4Fn, QelCopy4x4, SSE(QelCopy4x4)),
        ROW(copy4x8Fn, QelCopy4x8, SSE(QelCopy4x8)),
        ROW(copy8x4Fn, QelCopy8x4, SSE(QelCopy8x4)),
        ROW(copy8x8Fn, QelCopy8x8, SSE(QelCopy8x8)),
        ROW(copy8x16Fn, QelCopy8x16, SSE2(QelCopy8x16)),
        ROW(copy16x8Fn, QelCopy16x8, SSE(QelCopy16x8)),
        ROW(copy16x16Fn, QelCopy16x16, SSE2(QelCopy16x16)),
        ROW(copy4x4Int16Fn, QelCopy4x4Int16, SSE(QelCopy4x4Int16)),
        ROW(copy8x8Int16Fn, QelCopy8x8Int16, SSE2(QelCopy8x8Int16)),
        ROW(copy16x16Int16Fn, QelCopy16x16Int16, SSE2(QelCopy16x16Int16)),
        ROW(diff4x4Fn, QelDiff4x4, SSE(QelDiff4x4)),
        ROW(diff8x8Fn, QelDiff8x8, SSE2(QelDiff8x8)),
        ROW(diff4x4Uint8WithUint8Int16Fn, QelDiff4x4Uint8WithUint8Int16,
            SSE(QelDiff4x4Uint8WithUint8Int16)),
        ROW(add4x4Fn, QelAdd4x4, SSE(QelAdd4x4)),
        ROW(add8x8Fn, QelAdd8x8, SSE2(QelAdd8x8)),
        ROW(add16x16Fn, QelAdd16x16, SSE2(QelAdd16x16)),
        ROW(add4x4Int16Fn, QelAdd4x4Int16, SSE(QelAdd4x4Int16)),
        ROW(add8x8Int16Fn, QelAdd8x8Int16, SSE2(QelAdd8x8Int16)),
        ROW(add16x16Int16Fn, QelAdd16x16Int16, SSE2(QelAdd16x16Int16)),
        ROW(lpfResizeBlk4To1Fn, QelLpfResizeBlk4To1, SSE2_AVX2(QelLpfResizeBlk4To1)),
        ROW(resizeBlk4To1Fn, QelResizeBlk4To1, SSE2_AVX2(QelResizeBlk4To1)),
        ROW(resizeBlk16To1Fn, QelResizeBlk16To1, SSE2_AVX2(QelResizeBlk16To1)),
        ROW(resizeBlk16To9Fn, QelResizeBlk16To9, SSE2_AVX2(QelResizeBlk16To9)),
        ROW(lpf3x3Fn, QelLpf3x3, SSE2(QelLpf3x3)),
        ROW(lpf3x3WholeFrameFn, QelLpf3x3WholeFrame, SSE2(QelLpf3x3WholeFrame)),
        ROW(lpf5x5VariableStrengthFn, QelLpf5x5VariableStrength, SSE2(QelLpf5x5VariableStrength)),
        ROW(sharpenFn, QelSharpen, SSE2(QelSharpen)),
        ROW(adjustDynamicRange16x16Fn, QelAdjustDynamicRange16x16,
            SSE2(QelAdjustDynamicRange16x16)),
        ROW(tfilterProcessYuv420Blk16x16BkgDetectionOnlyFn,
            QelTFilterProcessYuv420Blk16x16BkgDetectionOnly,
            SSE2_AVX2(QelTFilterProcessYuv420Blk16x16BkgDetectionOnly)),
        ROW(tfilterProcessYuv420Blk16x16Fn, QelTFilterProcessYuv420Blk16x16,
            SSE2_AVX2(QelTFilterProcessYuv420Blk16x16)),
        ROW(tfilterProcessYuv420Blk16x16StrongFilterFn, QelTFilterProcessYuv420Blk16x16StrongFilter,
            SSE2(QelTFilterProcessYuv420Blk16x16StrongFilter)),
        ROW(resampleGeneralHorizontalFn, QelResampleGeneralHorizontal,
            SSSE3(QelResampleGeneralHorizontal)),
        ROW(resampleGeneralVerticalFn, QelResampleGeneralVertical,
            SSSE3(QelResampleGeneralVertical)),
        ROW(resampleGeneralHorizontalFn4, QelResampleGeneralHorizontal4),
        ROW(resampleGeneralVerticalFn4, QelResampleGeneralVertical4,
            SSSE3(QelResampleGeneralVertical4)),
    };
    return rows;
}

// What every pointer held before anything in this process could initialise
// it: the pointers are constant-initialised, so this runs after them and
// before main.
const std::vector<void*> g_atStart = []
{
    // Kept in the order of Rows(), so an index means the same kernel in both vectors.
    std::vector<void*> held;
    for (const Row& row : Rows())
        held.push_back(row.get());
    return held;
}();

void Present(Level level)
{
    // The CPUID feature bits add up with the level. For kSsse3, edx has bits 25 (SSE) and 26
    // (SSE2) and ecx has bit 9. kAvx2 also sets ecx bits 27 and 28, OSXSAVE and AVX, besides the
    // AVX2 bit of leaf 7.
    FakeProcessor::edx = (level >= kSse ? 1u << 25 : 0) | (level >= kSse2 ? 1u << 26 : 0);
    FakeProcessor::ecx = (level >= kSsse3 ? 1u << 9 : 0) | (level >= kAvx2 ? 3u << 27 : 0);
    FakeProcessor::leaf7 = level >= kAvx2 ? 1u << 5 : 0;
}

class QelVideoCommonTest : public ::testing::Test
{
  protected:
    // The assertion is fatal, so a test body does not run when the OS layer fails to come up.
    void SetUp() override { ASSERT_TRUE(QelOsInitialize()); }
    void TearDown() override
    {
        // Leave the process with the forms of the real processor.
        QelProcessorSetCpuIdHookForTesting(nullptr);
        // Has to follow the removal of the hook, since the forms are chosen from what the
        // processor query reports during this call.
        QelVideoCommonInit();
        QelOsUninitialize();
    }
    static void InitOn(Level level)
    {
        // The fake registers are filled before the hook is installed, and the hook is removed
        // straight after the initialisation, so only that one call sees the pretended processor.
        // The forms it chose stay in the pointers.
        Present(level);
        QelProcessorSetCpuIdHookForTesting(FakeProcessor::CpuId);
        EXPECT_TRUE(QelVideoCommonInit());
        QelProcessorSetCpuIdHookForTesting(nullptr);
    }
};

TEST_F(QelVideoCommonTest, TheTableHasEveryPointerOnce)
{
    ASSERT_EQ(74u, Rows().size());
    // Compares each pair of names once. The std::string on the left makes this a comparison of
    // text rather than of literal addresses. Together with the fixed count, it catches a row
    // copied without changing its pointer.
    for (size_t i = 0; i < Rows().size(); ++i)
        for (size_t j = 0; j < i; ++j)
            ASSERT_NE(std::string(Rows()[i].pointer), Rows()[j].pointer);
}

TEST_F(QelVideoCommonTest, PointersStartAtThePlainForms)
{
    // Uses the snapshot taken before main, since by now other tests may have initialised the
    // module and replaced the forms.
    for (size_t i = 0; i < Rows().size(); ++i)
        EXPECT_EQ(Rows()[i].plain, g_atStart[i]) << Rows()[i].pointer;
}

TEST_F(QelVideoCommonTest, EachProcessorGetsTheFormsOfTheTable)
{
    // Indexed by Level, so the names must follow the order of the enumerators.
    const char* names[] = {"none", "SSE", "SSE2", "SSSE3", "AVX2"};
    for (Level level : {kNone, kSse, kSse2, kSsse3, kAvx2})
    {
        // Back to plain before each level; otherwise a form left from the previous round could
        // hide an initialisation that stores nothing. An SSE2 form installed for kSse2, for
        // instance, would still look right at kSsse3.
        for (const Row& row : Rows())
            row.reset();
        InitOn(level);
        for (const Row& row : Rows())
            EXPECT_EQ(row.Expected(level), row.get()) << row.pointer << " on " << names[level];
    }
    // The examples: SSE2 without SSSE3, and SSSE3.
    for (const Row& row : Rows())
        row.reset();
    InitOn(kSse2);
    EXPECT_EQ(P(QelYUY2ToI420_SSE2_), P(yuy2ToI420Fn.load()));
    // This kernel's lowest special form is SSSE3, so an SSE2 processor must be left with the plain
    // one.
    EXPECT_EQ(P(QelResampleGeneralHorizontal_C_), P(resampleGeneralHorizontalFn.load()));
    EXPECT_EQ(P(QelSAD8x16Blk_SSE_), P(sad8x16BlkFn.load()));
    InitOn(kSsse3);
    EXPECT_EQ(P(QelPlanarUVDeinterlace_SSSE3_), P(planarUVDeinterlaceFn.load()));
    EXPECT_EQ(P(QelResampleGeneralVertical4_SSSE3_), P(resampleGeneralVerticalFn4.load()));
    // The four-wide pair is uneven: the vertical kernel has an SSSE3 form while the horizontal one
    // has none and stays plain.
    EXPECT_EQ(P(QelResampleGeneralHorizontal4_C_), P(resampleGeneralHorizontalFn4.load()));
    // An SSE-only processor keeps the 8 x 16 SAD plain.
    for (const Row& row : Rows())
        row.reset();
    InitOn(kSse);
    EXPECT_EQ(P(QelSAD8x8Blk_SSE_), P(sad8x8BlkFn.load()));
    EXPECT_EQ(P(QelSAD8x16Blk_C_), P(sad8x16BlkFn.load()));
}

TEST_F(QelVideoCommonTest, EntriesForwardArgumentsAndResults)
{
    // While an entry is checked its pointer holds the recording form, so no real kernel runs and
    // the made-up addresses are never read.
    for (const Row& row : Rows())
        EXPECT_TRUE(row.forwards()) << row.pointer;
}

TEST_F(QelVideoCommonTest, InitialisingAgainChangesNothing)
{
    ASSERT_TRUE(QelVideoCommonInitialize());
    const QelLogCategory common = g_qelVideoCommonLog, buffer = g_qelVideoBufferLog;
    ASSERT_NE(QEL_LOG_CATEGORY_INVALID, common);
    ASSERT_NE(QEL_LOG_CATEGORY_INVALID, buffer);
    EXPECT_STREQ("QelVideoCommon", QelLogCategoryGetName(common));
    EXPECT_STREQ("VideoCommon related log", QelLogCategoryGetDescription(common));
    EXPECT_STREQ("QelVideoBuffer", QelLogCategoryGetName(buffer));
    EXPECT_STREQ("Video Buffer logging", QelLogCategoryGetDescription(buffer));
    // Snapshot of the installed forms, compared once after the repeated initialisation and again
    // after the module is released.
    std::vector<void*> first;
    for (const Row& row : Rows())
        first.push_back(row.get());

    // The second counted initialisation, matched by the second of the two releases at the end. The
    // direct call after it runs the selection of forms once more without a release of its own.
    ASSERT_TRUE(QelVideoCommonInitialize());
    EXPECT_TRUE(QelVideoCommonInit());
    for (size_t i = 0; i < Rows().size(); ++i)
        EXPECT_EQ(first[i], Rows()[i].get()) << Rows()[i].pointer;
    EXPECT_EQ(common, g_qelVideoCommonLog);
    EXPECT_EQ(buffer, g_qelVideoBufferLog);
    // One registration each: the next new name gets the very next index.
    const QelLogCategory next = QelLogRegisterCategory("QelVideoCommonTestProbe", "");
    // Taking the larger index makes the check independent of the order in which the two categories
    // were registered. With indexes 5 and 6 the probe must get 7; extra registrations in between
    // would push it higher.
    EXPECT_EQ(std::max(common, buffer) + 1, next);
    QelVideoCommonUninitialize();
    QelVideoCommonUninitialize();
    // The forms stay installed whatever the counter does.
    for (size_t i = 0; i < Rows().size(); ++i)
        EXPECT_EQ(first[i], Rows()[i].get()) << Rows()[i].pointer;
}

TEST_F(QelVideoCommonTest, VersionInfoAppends)
{
    QelString text, expected;
    // Starts with text already in it, so a function that overwrote the string instead of appending
    // would lose the prefix and fail the comparison.
    QelStringConstructCStr(&text, "SDK ", QelMallocAllocatorGet());
    QelStringConstructDefault(&expected, QelMallocAllocatorGet());
    QelVideoCommonGetVersionInfo(&text);
    const QelVersion version = QelUtilsGetVersion();
    ASSERT_NE(nullptr, QelVersionAsString(&version, &expected));
    EXPECT_EQ("SDK " + std::string(QelStringGetCStr(&expected)), QelStringGetCStr(&text));
    // These strings are constructed by explicit calls, so each needs its own destruct call;
    // leaving the scope does not do it.
    QelStringDestruct(&text);
    QelStringDestruct(&expected);
}

// A dependency that fails undoes the entries before it: afterwards the
// module initialises from scratch and the counters balance.
TEST(QelVideoCommonInit, FailingDependencyRollsTheTableBack)
{
    // Fails each of the first three init entries in turn, so the rollback is tried with zero, one
    // and two entries already done. No fixture is used, so the test does not hold the OS layer up
    // itself.
    for (int entry = 0; entry < 3; ++entry)
    {
        QelVideoCommonFailInitEntryForTesting(entry);
        EXPECT_FALSE(QelVideoCommonInitialize()) << entry;
        // Switches the forced failure off again before the initialisation below, which has to
        // succeed.
        QelVideoCommonFailInitEntryForTesting(-1);
        // Had an entry stayed initialised, Log would still know the module's
        // category after the balanced pair below. Each round starts a new
        // log module: the categories are registered again under their names.
        ASSERT_TRUE(QelVideoCommonInitialize()) << entry;
        EXPECT_STREQ("QelVideoCommon", QelLogCategoryGetName(g_qelVideoCommonLog));
        EXPECT_STREQ("QelVideoBuffer", QelLogCategoryGetName(g_qelVideoBufferLog));
        QelVideoCommonUninitialize();
        // The lookup gives null only once the log module is really gone, so one count left over
        // from the failed attempt would show up here as a name that is still known.
        EXPECT_EQ(nullptr, QelLogCategoryGetName(g_qelVideoCommonLog)) << entry;
    }
}

} // namespace
