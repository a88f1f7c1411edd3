#include "QelAudioRFFT.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "QelAudioLogInternal.h"
#include "QelAudioMemoryInternal.h"

namespace
{

constexpr float kHalfSqrt2 = 0.70710677f;
constexpr float kTwoPi = 6.2831855f;

// The log records of the construction steps carry the step's name as their
// function, so each step is a function of that name.
bool QelAudioComplexArrayAllocateObjects(QelAudioComplexArray* array)
{
    array->data = QelAudioAllocate<float>(array->allocator, array->floatLength);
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
    QelAudioFree(allocator, set, stages);
}

void ReleaseObjects(QelAudioRFFT* rfft)
{
    QelAllocator* a = rfft->allocator;
    QelAudioFree(a, rfft->permutation, rfft->length);
    QelAudioFree(a, rfft->inverseIndex, rfft->length);
    FreeStages(a, rfft->inverseWkn, rfft->stageCount);
    FreeStages(a, rfft->forwardWkn, rfft->stageCount);
}

bool QelAudioRFFTAllocateObjects(QelAudioRFFT* rfft)
{
    QelAllocator* a = rfft->allocator;
    const uint32_t n = rfft->length;
    rfft->permutation = QelAudioAllocate<uint32_t>(a, n);
    rfft->inverseIndex = QelAudioAllocate<uint32_t>(a, n);
    rfft->forwardWkn = QelAudioAllocate<QelAudioComplexArray>(a, rfft->stageCount);
    rfft->inverseWkn = QelAudioAllocate<QelAudioComplexArray>(a, rfft->stageCount);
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
    float* temporary = QelAudioAllocate<float>(rfft->allocator, floats);
    if (temporary == NULL)
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "problem with allocating inside construct wkn array");
        return false;
    }
    BuildResult result = BuildSet(rfft, rfft->forwardWkn, false, temporary);
    if (result == BuildResult::kBuilt)
        result = BuildSet(rfft, rfft->inverseWkn, true, temporary);
    QelAudioFree(rfft->allocator, temporary, floats);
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

// Two complex values per register, real and imaginary interleaved.
inline __m128 SwapParts(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
}

inline __m128 SignMask(float first, float second)
{
    return _mm_set_ps(second, first, second, first);
}

// B e^(-j theta) for the forward entries (cos, sin): (wr br + wi bi,
// wr bi - wi br).
inline __m128 ForwardTwiddle(__m128 tw, __m128 b)
{
    const __m128 wr = _mm_shuffle_ps(tw, tw, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 wi = _mm_shuffle_ps(tw, tw, _MM_SHUFFLE(3, 3, 1, 1));
    return _mm_add_ps(_mm_mul_ps(wr, b),
                      _mm_mul_ps(_mm_mul_ps(wi, SwapParts(b)), SignMask(1.0f, -1.0f)));
}

// The complex product W B for the inverse entries: (wr br - wi bi,
// wr bi + wi br).
inline __m128 InverseTwiddle(__m128 tw, __m128 b)
{
    const __m128 wr = _mm_shuffle_ps(tw, tw, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 wi = _mm_shuffle_ps(tw, tw, _MM_SHUFFLE(3, 3, 1, 1));
    return _mm_add_ps(_mm_mul_ps(wr, b),
                      _mm_mul_ps(_mm_mul_ps(wi, SwapParts(b)), SignMask(-1.0f, 1.0f)));
}

// Two complex values from two places.
inline __m128 LoadPair(const float* first, const float* second)
{
    const __m128 lo = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(first)));
    return _mm_castpd_ps(_mm_loadh_pd(_mm_castps_pd(lo), reinterpret_cast<const double*>(second)));
}

// C = 2, 4 and 8 of the complex forward kernel on eight values already in
// bit-reversed order, two per register, written to p.
void Complex8(__m128 r0, __m128 r1, __m128 r2, __m128 r3, float* p)
{
    // C = 2: [a, b] becomes [a + b, a - b].
    const __m128 plusMinus = _mm_set_ps(-1.0f, -1.0f, 1.0f, 1.0f);
    auto pair = [&plusMinus](__m128 v)
    { return _mm_add_ps(_mm_movelh_ps(v, v), _mm_mul_ps(_mm_movehl_ps(v, v), plusMinus)); };
    r0 = pair(r0);
    r1 = pair(r1);
    r2 = pair(r2);
    r3 = pair(r3);
    // C = 4: [o0, o1] becomes [o0, -j o1].
    const __m128 minusJ = _mm_set_ps(-1.0f, 1.0f, 1.0f, 1.0f);
    auto quad = [&minusJ](__m128& e, __m128& o)
    {
        const __m128 t = _mm_mul_ps(_mm_shuffle_ps(o, o, _MM_SHUFFLE(2, 3, 1, 0)), minusJ);
        const __m128 a = _mm_add_ps(e, t);
        o = _mm_sub_ps(e, t);
        e = a;
    };
    quad(r0, r1);
    quad(r2, r3);
    // C = 8: the factors 1, e^(-j pi/4), -j and e^(-j 3pi/4).
    const __m128 t01 = InverseTwiddle(_mm_set_ps(-kHalfSqrt2, kHalfSqrt2, 0.0f, 1.0f), r2);
    const __m128 t23 = InverseTwiddle(_mm_set_ps(-kHalfSqrt2, -kHalfSqrt2, -1.0f, 0.0f), r3);
    _mm_storeu_ps(p, _mm_add_ps(r0, t01));
    _mm_storeu_ps(p + 4, _mm_add_ps(r1, t23));
    _mm_storeu_ps(p + 8, _mm_sub_ps(r0, t01));
    _mm_storeu_ps(p + 12, _mm_sub_ps(r1, t23));
}

// Stages C = 16 .. m of the complex forward kernel on m values in w, two
// stages per pass while two remain.
void ComplexStages(const QelAudioRFFT* rfft, float* w, uint32_t m)
{
    uint32_t stage = 3, c = 16;
    while (c <= m)
    {
        const float* tw = rfft->inverseWkn[stage].data;
        const uint32_t half = c / 2;
        if (2 * c <= m)
        {
            const float* tw2 = rfft->inverseWkn[stage + 1].data;
            for (uint32_t base = 0; base < m; base += 2 * c)
            {
                float* q0 = w + 2 * base;
                float* q1 = q0 + 2 * half;
                float* q2 = q0 + 2 * c;
                float* q3 = q2 + 2 * half;
                for (uint32_t k = 0; k < half; k += 2)
                {
                    const __m128 w1 = _mm_loadu_ps(tw + 2 * k);
                    const __m128 a = _mm_loadu_ps(q0 + 2 * k);
                    const __m128 b = InverseTwiddle(w1, _mm_loadu_ps(q1 + 2 * k));
                    const __m128 cc = _mm_loadu_ps(q2 + 2 * k);
                    const __m128 d = InverseTwiddle(w1, _mm_loadu_ps(q3 + 2 * k));
                    const __m128 a0 = _mm_add_ps(a, b), a1 = _mm_sub_ps(a, b);
                    const __m128 a2 = _mm_add_ps(cc, d), a3 = _mm_sub_ps(cc, d);
                    const __m128 v0 = InverseTwiddle(_mm_loadu_ps(tw2 + 2 * k), a2);
                    const __m128 v1 = InverseTwiddle(_mm_loadu_ps(tw2 + 2 * (k + half)), a3);
                    _mm_storeu_ps(q0 + 2 * k, _mm_add_ps(a0, v0));
                    _mm_storeu_ps(q2 + 2 * k, _mm_sub_ps(a0, v0));
                    _mm_storeu_ps(q1 + 2 * k, _mm_add_ps(a1, v1));
                    _mm_storeu_ps(q3 + 2 * k, _mm_sub_ps(a1, v1));
                }
            }
            c *= 4;
            stage += 2;
            continue;
        }
        for (uint32_t base = 0; base < m; base += c)
        {
            float* a = w + 2 * base;
            float* b = a + 2 * half;
            for (uint32_t k = 0; k < half; k += 2) // half is even from C = 16 on
            {
                const __m128 t = InverseTwiddle(_mm_loadu_ps(tw + 2 * k), _mm_loadu_ps(b + 2 * k));
                const __m128 av = _mm_loadu_ps(a + 2 * k);
                _mm_storeu_ps(b + 2 * k, _mm_sub_ps(av, t));
                _mm_storeu_ps(a + 2 * k, _mm_add_ps(av, t));
            }
        }
        c *= 2;
        ++stage;
    }
}

// N = 2, 4 or 8: the kernel on the whole conjugated spectrum in bit-reversed
// order (X[k] pairs with X[k + N/2] = conj X[N/2 - k]), real parts kept.
void SmallInverse(const QelAudioRFFT* rfft, uint32_t n, const float* input, float* w, float* output,
                  float s)
{
    const uint32_t* u = rfft->inverseIndex;
    float v[16];
    for (uint32_t m = 0; m < n / 2; ++m)
    {
        float* p = v + 4 * m;
        if (m == 0)
        {
            p[0] = input[0];
            p[1] = 0.0f;
            p[2] = input[n - 1];
            p[3] = 0.0f;
            continue;
        }
        const uint32_t i1 = u[2 * m], i2 = u[2 * m + 1];
        p[0] = input[i1 - 1];
        p[1] = -input[i1];
        p[2] = input[i2 - 1];
        p[3] = input[i2];
    }
    if (n == 8)
    {
        Complex8(_mm_loadu_ps(v), _mm_loadu_ps(v + 4), _mm_loadu_ps(v + 8), _mm_loadu_ps(v + 12),
                 w);
    }
    else
    {
        // The stages of 2 and 4 points of the same kernel.
        for (uint32_t q = 0; q < 2 * n; q += 4)
        {
            const float ar = v[q], ai = v[q + 1], br = v[q + 2], bi = v[q + 3];
            w[q] = ar + br;
            w[q + 1] = ai + bi;
            w[q + 2] = ar - br;
            w[q + 3] = ai - bi;
        }
        if (n == 4)
        {
            const float e0r = w[0], e0i = w[1], e1r = w[2], e1i = w[3];
            const float o0r = w[4], o0i = w[5], o1r = w[6], o1i = w[7];
            w[0] = e0r + o0r;
            w[1] = e0i + o0i;
            w[4] = e0r - o0r;
            w[5] = e0i - o0i;
            w[2] = e1r + o1i;
            w[3] = e1i - o1r;
            w[6] = e1r - o1i;
            w[7] = e1i + o1r;
        }
    }
    for (uint32_t k = 0; k < n; ++k)
        output[k] = w[2 * k] * s;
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
    // A refused or destructed object has length 0: nothing to transform.
    if (length != rfft->length || length < 2)
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "input length and fft length don't match.");
        return false;
    }
    const uint32_t n = length;
    float w[2 * QEL_AUDIO_RFFT_MAX_LENGTH];
    const uint32_t* t = rfft->permutation;
    const float s = rfft->scaleForward ? rfft->scale : 1.0f;

    if (n >= 8)
    {
        // C = 2, 4 and 8 in one pass, a block of eight at a time: only bins
        // 0..4 of each block are kept (the rest follow by symmetry). The
        // input is read here only.
        for (uint32_t base = 0; base < n; base += 8)
        {
            float x[8];
            for (int i = 0; i < 8; ++i)
                x[i] = input[t[base + i]] * s;
            // C = 2: sums and differences, all real.
            const float s0 = x[0] + x[1], d0 = x[0] - x[1], s1 = x[2] + x[3], d1 = x[2] - x[3];
            const float s2 = x[4] + x[5], d2 = x[4] - x[5], s3 = x[6] + x[7], d3 = x[6] - x[7];
            // C = 4: bins 0 and 2 real, bin 1 = E1 - j O1.
            const float e0 = s0 + s1, e2 = s0 - s1, e1r = d0, e1i = -d1;
            const float o0 = s2 + s3, o2 = s2 - s3, o1r = d2, o1i = -d3;
            // C = 8: t = O1 e^(-j pi / 4); bin 3 = conj(E1 - t).
            const float tr = (o1r + o1i) * kHalfSqrt2;
            const float ti = (o1i - o1r) * kHalfSqrt2;
            float* p = w + 2 * base;
            p[0] = e0 + o0;
            p[1] = 0.0f;
            p[2] = e1r + tr;
            p[3] = e1i + ti;
            p[4] = e2;
            p[5] = -o2;
            p[6] = e1r - tr;
            p[7] = -(e1i - ti);
            p[8] = e0 - o0;
            p[9] = 0.0f;
        }
    }
    else
    {
        // C = 2 on the bit-reversed input: the only stage that reads it.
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
        if (n == 4)
        {
            const float e0 = w[0], o0 = w[4];
            w[0] = e0 + o0;
            w[4] = e0 - o0;
            w[3] = -w[6];
        }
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
            // Two bins at a time; bin half - k takes conj(A - t), so a pair
            // lands in reverse order.
            uint32_t k = 1;
            const __m128 conjugate = SignMask(1.0f, -1.0f);
            for (; k + 1 < quarter; k += 2)
            {
                const __m128 t = ForwardTwiddle(_mm_loadu_ps(tw + 2 * k), _mm_loadu_ps(b + 2 * k));
                const __m128 av = _mm_loadu_ps(a + 2 * k);
                const __m128 d = _mm_mul_ps(_mm_sub_ps(av, t), conjugate);
                _mm_storeu_ps(a + 2 * (half - k - 1),
                              _mm_shuffle_ps(d, d, _MM_SHUFFLE(1, 0, 3, 2)));
                _mm_storeu_ps(a + 2 * k, _mm_add_ps(av, t));
            }
            for (; k < quarter; ++k)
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
    // A refused or destructed object has length 0: nothing to transform.
    if (length != rfft->length || length < 2)
    {
        QEL_LOG_ERROR(g_qelAudioRfftLog, "input length and fft length don't match.");
        return false;
    }
    const uint32_t n = length;
    for (uint32_t stage = 0; stage < rfft->stageCount; ++stage)
        if (rfft->inverseWkn[stage].length != (1u << stage))
        {
            QEL_LOG_ERROR(g_qelAudioRfftLog, "problem with wkn length");
            return false;
        }
    float w[2 * QEL_AUDIO_RFFT_MAX_LENGTH];
    const float s = rfft->scaleForward ? 1.0f : rfft->scale;
    if (n <= 8)
    {
        SmallInverse(rfft, n, input, w, output, s);
        return true;
    }

    // The conjugate-symmetric spectrum of a real signal: the even and the
    // odd samples are the real and imaginary parts of one complex signal of
    // N/2 points, whose spectrum Y[k] = E[k] + j O[k] follows from bins k
    // and N/2 - k: E = X[k] + X[k + N/2], O = (X[k] - X[k + N/2]) W^-k with
    // X[k + N/2] = conj X[N/2 - k] and W = e^(-2 pi j / N). Its inverse runs
    // the forward kernel on conj Y. The factor 1/2 of E and O folds into the
    // final scale, which stays 1/N.
    const uint32_t m = n / 2;
    const float* post = rfft->inverseWkn[rfft->stageCount - 1].data; // W^k, k < N/2
    float* y = w + n;                                                // conj Y, m complex values
    for (uint32_t k = 0; k < m; ++k)
    {
        float xr, xi, zr, zi; // X[k] and X[k + N/2]
        if (k == 0)
        {
            xr = input[0];
            xi = 0.0f;
            zr = input[n - 1];
            zi = 0.0f;
        }
        else
        {
            xr = input[2 * k - 1];
            xi = input[2 * k];
            zr = input[n - 2 * k - 1];
            zi = -input[n - 2 * k];
        }
        const float sr = xr + zr, si = xi + zi, dr = xr - zr, di = xi - zi;
        // D conj(W^k): the table holds (cos, -sin).
        const float wr = post[2 * k], wi = post[2 * k + 1];
        const float orr = dr * wr + di * wi, oi = di * wr - dr * wi;
        y[2 * k] = sr - oi;
        y[2 * k + 1] = -(si + orr);
    }
    // Bit reversal over N/2 points: the even entries of the N-point table.
    const uint32_t* t = rfft->permutation;
    for (uint32_t base = 0; base < m; base += 8)
    {
        const uint32_t* b = t + 2 * base;
        Complex8(LoadPair(y + 2 * b[0], y + 2 * b[2]), LoadPair(y + 2 * b[4], y + 2 * b[6]),
                 LoadPair(y + 2 * b[8], y + 2 * b[10]), LoadPair(y + 2 * b[12], y + 2 * b[14]),
                 w + 2 * base);
    }
    ComplexStages(rfft, w, m);
    // y = conj of the kernel's result: even samples its real parts, odd
    // samples its negated imaginary parts.
    const __m128 scale = _mm_mul_ps(_mm_set1_ps(s), SignMask(1.0f, -1.0f));
    for (uint32_t i = 0; i < n; i += 4)
        _mm_storeu_ps(output + i, _mm_mul_ps(_mm_loadu_ps(w + i), scale));
    return true;
}
