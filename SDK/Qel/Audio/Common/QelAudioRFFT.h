#pragma once
// Single-precision FFT of real signals for the echo and noise suppressors:
// N real samples (N a power of two, 2..4096) to the N/2 + 1 distinct bins of
// their spectrum, packed into N floats, and back.
//
// Packed layout: [0] Re X[0]; [2k - 1], [2k] Re and Im X[k] for
// k = 1..N/2 - 1; [N - 1] Re X[N/2]. X[k] = sum x[n] e^(-2 pi j k n / N).
//
// Radix-2 decimation in time over bit-reversed input; the forward pass keeps
// only the lower half of every block (the rest follows by conjugate
// symmetry). Twiddles and the permutation are made at construction; a
// transform allocates nothing and keeps no state, so concurrent transforms on
// one object are safe.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTypes.h"

// The work area of a transform holds this many complex values.
#define QEL_AUDIO_RFFT_MAX_LENGTH 4192

// One stage's twiddle factors, real and imaginary parts interleaved.
struct QelAudioComplexArray
{
    float* data;
    uint32_t length;      // complex values
    uint32_t floatLength; // 2 x length
    QelAllocator* allocator;
};

struct QelAudioRFFT
{
    uint32_t length;                  // N
    QelAudioComplexArray* forwardWkn; // one array per stage
    QelAudioComplexArray* inverseWkn; // one array per stage
    uint32_t stageCount;              // log2 N
    uint32_t* permutation;            // bit reversal of log2 N bits
    uint32_t* inverseIndex;           // float positions into the packed spectrum
    float scale;                      // 1 / N
    bool scaleForward;                // the forward transform carries 1 / N
    QelAllocator* allocator;
};

// NULL (the record all zero, nothing allocated) for a length that is not a
// power of two from 2 to 4096, or when memory runs out; each failure is
// logged at ERROR in "QelAudioRfft".
QelAudioRFFT* QelAudioRFFTConstruct(QelAudioRFFT* rfft, uint32_t length, QelAllocator* allocator);
void QelAudioRFFTDestruct(QelAudioRFFT* rfft);
// Set: forward x 1/N, inverse unscaled; clear: the reverse. Either way
// inverse(forward(x)) = x.
void QelAudioRFFTScaleForward(QelAudioRFFT* rfft, bool flag);
// length must be N, else false with the output untouched. In place allowed.
bool QelAudioRFFTForwardTransform(const QelAudioRFFT* rfft, const float* input, uint32_t length,
                                  float* output);
bool QelAudioRFFTInverseTransform(const QelAudioRFFT* rfft, const float* input, uint32_t length,
                                  float* output);

// Allocates 2n floats; NULL (the record cleared) on failure.
QelAudioComplexArray* QelAudioComplexArrayConstruct(QelAudioComplexArray* array, uint32_t n,
                                                    QelAllocator* allocator);
void QelAudioComplexArrayDestruct(QelAudioComplexArray* array);
