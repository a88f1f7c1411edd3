#include "QelAudioRFFT.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "QelAudioLogInternal.h"

namespace
{

constexpr float kHalfSqrt2 = 0.70710677f;
constexpr float kTwoPi = 6.2831855f;

template <typename T> T* AllocateArray(QelAllocator* allocator, uint32_t n)
{
    return static_cast<T*>(QelAllocatorAllocate(allocator, sizeof(T) * n));
}

template <typename T> void FreeArray(QelAllocator* allocator, T*& array, uint32_t n)
{
    if (array != NULL)
        QelAllocatorDeallocate(allocator, array, sizeof(T) * n);
    array = NULL;
}

// The log records of the construction steps carry the step's name as their
// function, so each step is a function of that name.
bool QelAudioComplexArrayAllocateObjects(QelAudioComplexArray* array)
{
    array->data = AllocateArray<float>(array->allocator, array->floatLength);
    if (array->data == NULL)
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "can't allocate complex array data.");
        return false;
    }
    return true;
}

bool QelAudioComplexArrayInsertComplexInput(QelAudioComplexArray* array, const float* values,
                                            uint32_t n)
{
    if (n != array->length)
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "complex array input length doesn't match.");
        return false;
    }
    memcpy(array->data, values, sizeof(float) * 2 * n);
    return true;
}

void FreeStages(QelAllocator* allocator, QelAudioComplexArray*& set, uint32_t stages)
{
    if (set == NULL)
        return;
    // Reverse order of construction.
    for (uint32_t s = stages; s-- > 0;)
        QelAudioComplexArrayDestruct(&set[s]);
    FreeArray(allocator, set, stages);
}

void ReleaseObjects(QelAudioRFFT* rfft)
{
    QelAllocator* a = rfft->allocator;
    FreeArray(a, rfft->permutation, rfft->length);
    FreeArray(a, rfft->inverseIndex, rfft->length);
    FreeStages(a, rfft->inverseWkn, rfft->stageCount);
    FreeStages(a, rfft->forwardWkn, rfft->stageCount);
}

bool QelAudioRFFTAllocateObjects(QelAudioRFFT* rfft)
{
    QelAllocator* a = rfft->allocator;
    const uint32_t n = rfft->length;
    rfft->permutation = AllocateArray<uint32_t>(a, n);
    rfft->inverseIndex = AllocateArray<uint32_t>(a, n);
    rfft->forwardWkn = AllocateArray<QelAudioComplexArray>(a, rfft->stageCount);
    rfft->inverseWkn = AllocateArray<QelAudioComplexArray>(a, rfft->stageCount);
    // Cleared records: a partly built set is released by its data pointers.
    for (QelAudioComplexArray* set : {rfft->forwardWkn, rfft->inverseWkn})
        if (set != NULL)
            memset(set, 0, sizeof(QelAudioComplexArray) * rfft->stageCount);
    if (rfft->permutation == NULL || rfft->inverseIndex == NULL || rfft->forwardWkn == NULL ||
        rfft->inverseWkn == NULL)
    {
        ReleaseObjects(rfft);
        QEL_LOG_ERROR(g_qelAudioRfftLog,
                      "problem with allocate objects function inside fft object.\n");
        return false;
    }
    return true;
}

enum class BuildResult
{
    kBuilt,
    kConstructFailed,
    kFillFailed,
    kCountMismatch,
};

// Fills one twiddle set, a stage at a time, through the temporary.
BuildResult BuildSet(QelAudioRFFT* rfft, QelAudioComplexArray* set, bool inverse, float* temporary)
{
    uint32_t built = 0;
    for (uint32_t c = 2; c <= rfft->length; c *= 2)
    {
        const uint32_t half = c / 2;
        for (uint32_t k = 0; k < half; ++k)
        {
            // The angle in single precision, its cosine and sine in double.
            const float theta = static_cast<float>(k) * kTwoPi / static_cast<float>(c);
            const double cs = std::cos(static_cast<double>(theta));
            const double sn = std::sin(static_cast<double>(theta));
            temporary[2 * k] = static_cast<float>(inverse ? cs : std::fabs(cs));
            temporary[2 * k + 1] = static_cast<float>(inverse ? -sn : sn);
        }
        if (QelAudioComplexArrayConstruct(&set[built], half, rfft->allocator) == NULL)
            return BuildResult::kConstructFailed;
        ++built;
        if (!QelAudioComplexArrayInsertComplexInput(&set[built - 1], temporary, half))
            return BuildResult::kFillFailed;
    }
    return built == rfft->stageCount ? BuildResult::kBuilt : BuildResult::kCountMismatch;
}

bool QelAudioRFFTConstructWknArray(QelAudioRFFT* rfft)
{
    const uint32_t floats = rfft->length; // N / 2 complex values
    float* temporary = AllocateArray<float>(rfft->allocator, floats);
    if (temporary == NULL)
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "problem with allocating inside construct wkn array");
        return false;
    }
    BuildResult result = BuildSet(rfft, rfft->forwardWkn, false, temporary);
    if (result == BuildResult::kBuilt)
        result = BuildSet(rfft, rfft->inverseWkn, true, temporary);
    FreeArray(rfft->allocator, temporary, floats);
    switch (result)
    {
    case BuildResult::kBuilt:
        return true;
    case BuildResult::kConstructFailed:
        QEL_LOG_ERROR(g_qelAudioRfftLog, "problem with building wkn array");
        break;
    case BuildResult::kFillFailed:
        QEL_LOG_ERROR(g_qelAudioRfftLog, "problem with filling up wkn array");
        break;
    case BuildResult::kCountMismatch:
        QEL_LOG_ERROR(g_qelAudioRfftLog,
                      "something went wrong with creating wkn's the numbers don't add up.");
        break;
    }
    return false;
}

bool QelAudioRFFTConstructObjects(QelAudioRFFT* rfft)
{
    if (!QelAudioRFFTConstructWknArray(rfft))
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "can't construct wkn array.");
        return false;
    }
    const uint32_t n = rfft->length;
    uint32_t* t = rfft->permutation;
    t[0] = 0;
    for (uint32_t c = 1; c < n; c *= 2)
        for (uint32_t j = 0; j < c; ++j)
        {
            t[j] *= 2;
            t[c + j] = t[j] + 1;
        }
    for (uint32_t i = 0; i < n; ++i)
        rfft->inverseIndex[i] = (i % 2 == 0) ? 2 * t[i] : 2 * n - 2 * t[i];
    return true;
}

} // namespace

QelAudioComplexArray* QelAudioComplexArrayConstruct(QelAudioComplexArray* array, uint32_t n,
                                                    QelAllocator* allocator)
{
    memset(array, 0, sizeof(*array));
    array->length = n;
    array->floatLength = 2 * n;
    array->allocator = allocator;
    if (!QelAudioComplexArrayAllocateObjects(array))
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "can't allocate complex array objects.");
        memset(array, 0, sizeof(*array));
        return NULL;
    }
    return array;
}

void QelAudioComplexArrayDestruct(QelAudioComplexArray* array)
{
    if (array->data != NULL)
        QelAllocatorDeallocate(array->allocator, array->data, sizeof(float) * array->floatLength);
    memset(array, 0, sizeof(*array));
}

QelAudioRFFT* QelAudioRFFTConstruct(QelAudioRFFT* rfft, uint32_t length, QelAllocator* allocator)
{
    memset(rfft, 0, sizeof(*rfft));
    if ((length & (length - 1)) != 0)
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "input length should be a power of 2");
        return NULL;
    }
    if (length > QEL_AUDIO_RFFT_MAX_LENGTH)
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "input length should be less than or equal to %u",
                      static_cast<unsigned>(QEL_AUDIO_RFFT_MAX_LENGTH));
        return NULL;
    }
    // 0 and 1 pass the power-of-two test but have no transform.
    if (length < 2)
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "input length should be at least 2");
        return NULL;
    }
    rfft->length = length;
    rfft->scale = 1.0f / static_cast<float>(length);
    rfft->scaleForward = false;
    rfft->allocator = allocator;
    for (uint32_t n = length; n > 1; n /= 2)
        ++rfft->stageCount;
    if (!QelAudioRFFTAllocateObjects(rfft))
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "can't allocate fft objects");
        memset(rfft, 0, sizeof(*rfft));
        return NULL;
    }
    if (!QelAudioRFFTConstructObjects(rfft))
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "can't construct fft objects.");
        ReleaseObjects(rfft);
        memset(rfft, 0, sizeof(*rfft));
        return NULL;
    }
    return rfft;
}

void QelAudioRFFTDestruct(QelAudioRFFT* rfft)
{
    if (rfft->allocator != NULL)
        ReleaseObjects(rfft);
    memset(rfft, 0, sizeof(*rfft));
}

void QelAudioRFFTScaleForward(QelAudioRFFT* rfft, bool flag)
{
    rfft->scaleForward = flag;
}

bool QelAudioRFFTForwardTransform(const QelAudioRFFT* rfft, const float* input, uint32_t length,
                                  float* output)
{
    if (length != rfft->length)
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "input length and fft length don't match.");
        return false;
    }
    const uint32_t n = rfft->length;
    float w[2 * QEL_AUDIO_RFFT_MAX_LENGTH];
    const uint32_t* t = rfft->permutation;
    const float s = rfft->scaleForward ? rfft->scale : 1.0f;

    // C = 2 on the bit-reversed input: the only stage that reads the input.
    for (uint32_t m = 0; m < n / 2; ++m)
    {
        const float a = input[t[2 * m]] * s;
        const float b = input[t[2 * m + 1]] * s;
        float* p = w + 4 * m;
        p[0] = a + b;
        p[1] = 0.0f;
        p[2] = a - b;
        p[3] = 0.0f;
    }
    // C = 4: bins 0 and 2 are real, bin 1 = E1 - j O1 with both real.
    if (n >= 4)
        for (uint32_t base = 0; base < n; base += 4)
        {
            float* p = w + 2 * base;
            const float e0 = p[0], o0 = p[4];
            p[0] = e0 + o0;
            p[4] = e0 - o0;
            p[3] = -p[6];
        }
    // C = 8: the twiddle of bin 1 is e^(-j pi / 4); bin 3 = conj(E1 - t).
    if (n >= 8)
        for (uint32_t base = 0; base < n; base += 8)
        {
            float* p = w + 2 * base;
            const float e0 = p[0], o0 = p[8];
            p[0] = e0 + o0;
            p[8] = e0 - o0;
            const float tr = (p[10] + p[11]) * kHalfSqrt2;
            const float ti = (p[11] - p[10]) * kHalfSqrt2;
            const float ar = p[2], ai = p[3];
            p[6] = ar - tr;
            p[7] = -(ai - ti);
            p[2] = ar + tr;
            p[3] = ai + ti;
            p[5] = p[5] - p[12];
        }
    // C = 16..N: the lower half of each block, bins 0..C/2.
    uint32_t stage = 3;
    for (uint32_t c = 16; c <= n; c *= 2, ++stage)
    {
        const QelAudioComplexArray* wkn = &rfft->forwardWkn[stage];
        if (wkn->length != c / 2)
        {
            QEL_LOG_ERROR(g_qelAudioRfftLog, "problem with wkn length");
            return false;
        }
        const uint32_t half = c / 2, quarter = c / 4;
        const float* tw = wkn->data;
        for (uint32_t base = 0; base < n; base += c)
        {
            float* a = w + 2 * base;
            float* b = a + 2 * half;
            const float a0 = a[0], b0 = b[0];
            a[0] = a0 + b0;
            b[0] = a0 - b0;
            for (uint32_t k = 1; k < quarter; ++k)
            {
                const float wr = tw[2 * k], wi = tw[2 * k + 1];
                const float br = b[2 * k], bi = b[2 * k + 1];
                const float tr = wr * br + wi * bi;
                const float ti = wr * bi - wi * br;
                const float ar = a[2 * k], ai = a[2 * k + 1];
                a[2 * (half - k)] = ar - tr;
                a[2 * (half - k) + 1] = -(ai - ti);
                a[2 * k] = ar + tr;
                a[2 * k + 1] = ai + ti;
            }
            a[2 * quarter + 1] = -b[2 * quarter];
        }
    }
    output[0] = w[0];
    if (n > 2)
        memcpy(output + 1, w + 2, sizeof(float) * (n - 2));
    output[n - 1] = w[n];
    return true;
}

bool QelAudioRFFTInverseTransform(const QelAudioRFFT* rfft, const float* input, uint32_t length,
                                  float* output)
{
    if (length != rfft->length)
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "input length and fft length don't match.");
        return false;
    }
    const uint32_t n = rfft->length;
    for (uint32_t stage = 0; stage < rfft->stageCount; ++stage)
        if (rfft->inverseWkn[stage].length != (1u << stage))
        {
            QEL_LOG_ERROR(g_qelAudioRfftLog, "problem with wkn length");
            return false;
        }
    float w[2 * QEL_AUDIO_RFFT_MAX_LENGTH];
    const uint32_t* u = rfft->inverseIndex;
    const float s = rfft->scaleForward ? 1.0f : rfft->scale;

    // C = 2 on the conjugated spectrum in bit-reversed order: X[k] pairs
    // with X[k + N/2] = conj X[N/2 - k].
    w[0] = input[0] + input[n - 1];
    w[1] = 0.0f;
    w[2] = input[0] - input[n - 1];
    w[3] = 0.0f;
    for (uint32_t m = 1; m < n / 2; ++m)
    {
        const uint32_t i1 = u[2 * m], i2 = u[2 * m + 1];
        const float l = input[i1 - 1], g = input[i1];
        const float r = input[i2 - 1], h = input[i2];
        float* p = w + 4 * m;
        p[0] = l + r;
        p[1] = h - g;
        p[2] = l - r;
        p[3] = -g - h;
    }
    // C = 4 and C = 8: full butterflies with the fixed factors.
    if (n >= 4)
        for (uint32_t base = 0; base < n; base += 4)
        {
            float* p = w + 2 * base;
            const float e0r = p[0], e0i = p[1], e1r = p[2], e1i = p[3];
            const float o0r = p[4], o0i = p[5], o1r = p[6], o1i = p[7];
            p[0] = e0r + o0r;
            p[1] = e0i + o0i;
            p[4] = e0r - o0r;
            p[5] = e0i - o0i;
            p[2] = e1r + o1i;
            p[3] = e1i - o1r;
            p[6] = e1r - o1i;
            p[7] = e1i + o1r;
        }
    if (n >= 8)
    {
        static const float kFactors[8] = {1.0f, 0.0f,  kHalfSqrt2,  -kHalfSqrt2,
                                          0.0f, -1.0f, -kHalfSqrt2, -kHalfSqrt2};
        for (uint32_t base = 0; base < n; base += 8)
        {
            float* a = w + 2 * base;
            float* b = a + 8;
            for (uint32_t k = 0; k < 4; ++k)
            {
                const float wr = kFactors[2 * k], wi = kFactors[2 * k + 1];
                const float br = b[2 * k], bi = b[2 * k + 1];
                const float tr = wr * br - wi * bi;
                const float ti = wr * bi + wi * br;
                b[2 * k] = a[2 * k] - tr;
                b[2 * k + 1] = a[2 * k + 1] - ti;
                a[2 * k] += tr;
                a[2 * k + 1] += ti;
            }
        }
    }
    if (n <= 8)
    {
        for (uint32_t k = 0; k < n; ++k)
            output[k] = w[2 * k] * s;
        return true;
    }
    uint32_t stage = 3;
    for (uint32_t c = 16; c < n; c *= 2, ++stage)
    {
        const float* tw = rfft->inverseWkn[stage].data;
        const uint32_t half = c / 2;
        for (uint32_t base = 0; base < n; base += c)
        {
            float* a = w + 2 * base;
            float* b = a + 2 * half;
            for (uint32_t k = 0; k < half; ++k)
            {
                const float wr = tw[2 * k], wi = tw[2 * k + 1];
                const float br = b[2 * k], bi = b[2 * k + 1];
                const float tr = wr * br - wi * bi;
                const float ti = wr * bi + wi * br;
                b[2 * k] = a[2 * k] - tr;
                b[2 * k + 1] = a[2 * k + 1] - ti;
                a[2 * k] += tr;
                a[2 * k + 1] += ti;
            }
        }
    }
    // The last stage needs only the real parts, written straight out.
    const float* tw = rfft->inverseWkn[stage].data;
    const uint32_t half = n / 2;
    const float* a = w;
    const float* b = w + n;
    for (uint32_t k = 0; k < half; ++k)
    {
        const float tr = tw[2 * k] * b[2 * k] - tw[2 * k + 1] * b[2 * k + 1];
        output[k] = (a[2 * k] + tr) * s;
        output[k + half] = (a[2 * k] - tr) * s;
    }
    return true;
}
