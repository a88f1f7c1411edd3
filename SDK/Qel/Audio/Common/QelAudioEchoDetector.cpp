/*
 * Judges whether far-end speech comes back through the microphone by checking if the microphone
 * was active around the time its echo was due. Run stores the new microphone flags, looks up the
 * delayed reference flags in the echo suppressor's record and casts one vote per voiced sub-frame;
 * the balance of recent votes sets the echo flag. The reference count is raised and cleared by
 * separate calls and Run leaves it alone, so it must be reset between frames or the same
 * sub-frames vote again. These calls and the queries share the state under the detector's mutex.
 */
#include "QelAudioEchoDetector.h"

#include <cstring>

#include "QelAudioAES.h"

namespace
{

constexpr int32_t kSettle = 50; // far-end speech sub-frames before the flag can clear

// Replaces the oldest vote and adjusts both sums by the difference, so they match the rings
// without a rescan. a counts votes with microphone activity, b those without.
void Push(QelAudioEchoDetector* d, int32_t a, int32_t b)
{
    const int32_t i = d->ringIndex;
    d->sumA += a - d->ringA[i];
    d->sumB += b - d->ringB[i];
    d->sumA = d->sumA < 0 ? 0 : d->sumA;
    d->sumB = d->sumB < 0 ? 0 : d->sumB;
    d->ringA[i] = a;
    d->ringB[i] = b;
    d->ringIndex = (i + 1) % QEL_AUDIO_ECHO_DETECTOR_RING;
}

} // namespace

QelAudioEchoDetector* QelAudioEchoDetectorConstruct(QelAudioEchoDetector* detector)
{
    memset(static_cast<void*>(detector), 0, sizeof(*detector));
    if (QelMutexConstruct(&detector->mutex) == NULL)
        return NULL;
    QelAudioEchoDetectorReset(detector);
    return detector;
}

void QelAudioEchoDetectorReset(QelAudioEchoDetector* d)
{
    QelMutexLocker lock(&d->mutex);
    memset(d->micActivity, 0, sizeof(d->micActivity));
    memset(d->ringA, 0, sizeof(d->ringA));
    memset(d->ringB, 0, sizeof(d->ringB));
    d->micIndex = d->ringIndex = 0;
    d->sumA = d->sumB = 0;
    d->refSubFrameCount = 0;
    d->farEndSpeech = 0;
    // Echo is assumed until enough votes speak against it.
    d->echo = 1;
    d->weakCoupling = 0;
    d->micTotal = 0;
}

void QelAudioEchoDetectorDestruct(QelAudioEchoDetector* d)
{
    QelMutexDestruct(&d->mutex);
}

void QelAudioEchoDetectorRun(QelAudioEchoDetector* d, QelAudioAES* aes,
                             const int32_t* micActivityFlags, uint32_t count)
{
    QelMutexLocker lock(&d->mutex);
    for (uint32_t i = 0; i < count; ++i)
    {
        d->micActivity[d->micIndex] = micActivityFlags[i];
        d->micIndex = (d->micIndex + 1) % QEL_AUDIO_ECHO_DETECTOR_MIC_RING;
    }
    // Holds for one frame only; it is set again below if this frame qualifies.
    d->weakCoupling = 0;

    // Far-end voiced speech that arrived since the previous frame, read 35
    // sub-frames back in the reference ring: long enough ago for its echo
    // to have reached the microphone.
    const int32_t n = d->refSubFrameCount;
    int32_t s = 0;
    for (int32_t j = 1; j <= n; ++j)
    {
        // With flagWrite at 100 and n = 2 this reads entries 64 and 63. A negative index wraps
        // once, and the clamp keeps whatever remains inside the ring.
        int32_t p = static_cast<int32_t>(aes->flagWrite) - 35 - j;
        if (p < 0)
            p += QEL_AUDIO_AES_FLAG_RING;
        p = p < 0 ? 0 : (p > QEL_AUDIO_AES_FLAG_RING - 1 ? QEL_AUDIO_AES_FLAG_RING - 1 : p);
        s += aes->refPeriodicRing[p] != 0;
    }
    // Without voiced far-end speech there is nothing to judge, and the echo flag keeps its last
    // value.
    if (n != 0 && s != 0)
    {
        int32_t m = 0;
        for (int32_t v : d->micActivity)
            m += v;
        // All s votes of a frame go the same way, because activity is judged over the whole
        // microphone ring, not per sub-frame.
        for (int32_t i = 0; i < s; ++i)
            Push(d, m > 0 ? 1 : 0, m > 0 ? 0 : 1);
        if (m == 0)
            d->weakCoupling = 1;
        d->farEndSpeech += s;
        // At 49 voiced sub-frames the flag is still 1; from 50 on the sums decide, and a tie
        // counts as echo.
        d->echo = d->farEndSpeech < kSettle ? 1 : (d->sumB <= d->sumA ? 1 : 0);
    }
    d->micTotal += count;
}

void QelAudioEchoDetectorUpdateRefFrameCnt(QelAudioEchoDetector* d, int32_t n)
{
    QelMutexLocker lock(&d->mutex);
    // Accumulates, since reference audio may arrive in several pieces between two frames.
    d->refSubFrameCount += n;
}

void QelAudioEchoDetectorResetRefFrameCnt(QelAudioEchoDetector* d)
{
    QelMutexLocker lock(&d->mutex);
    d->refSubFrameCount = 0;
}

bool QelAudioEchoDetectorIsEcho(QelAudioEchoDetector* d)
{
    // Without a detector the answer is the same as its starting state: echo.
    if (d == NULL)
        return true;
    QelMutexLocker lock(&d->mutex);
    return d->echo != 0;
}

bool QelAudioEchoDetectorIsTimeToUpdateWeakCoupling(QelAudioEchoDetector* d)
{
    if (d == NULL)
        return false;
    QelMutexLocker lock(&d->mutex);
    return d->weakCoupling != 0;
}
