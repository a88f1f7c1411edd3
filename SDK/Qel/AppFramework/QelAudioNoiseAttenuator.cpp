/*
 * Turns voice flags and samples into a fade position and an attenuation depth. AddNewData updates
 * the noise floor, then pushes the flags into two ring buffers with running sums; IsAttenuating
 * reads those sums and starts a fade; GetRampUpDownLevel moves the fade one step per call and
 * finishes it. The last two share the state and the ramp position, so a caller feeds data, asks
 * for the state, then steps the ramp for each sample. A fade under way runs to its end before it
 * can turn round.
 */
#include "QelAudioNoiseAttenuator.h"

#include <algorithm>
#include <iterator>

#include "SDK/Qel/Audio/Common/QelVolumeAdjust.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// This mean square corresponds to an RMS of 5000 sample units. Quieter input closes about a tenth
// of the gap per sub-frame.
constexpr int32_t kInitialFloor = 25000000;
constexpr int32_t kInitialDepth = 73;
// One second of 10 ms decisions before anything is attenuated.
constexpr int32_t kWarmUpSubFrames = 100;
// Speech means more than 125 of the last 500 flags (over 1.25 s in 5 s) or more than 40 of the
// last 80 (over 0.4 s in 0.8 s).
constexpr int32_t kLongSpeechSum = 125;
constexpr int32_t kShortSpeechSum = 40;

void CheckHistories(const QelAudioNoiseAttenuator* p)
{
    QEL_ASSERT(p->frameCnt % VAD_LONG_HISTORY_LENGTH == p->longHistoryWritePos &&
               p->frameCnt % VAD_SHORT_HISTORY_LENGTH == p->shortHistoryWritePos);
    QEL_ASSERT(p->longHistoryVadSum >= 0 && p->longHistoryVadSum <= VAD_LONG_HISTORY_LENGTH);
    QEL_ASSERT(p->shortHistoryVadSum >= 0 && p->shortHistoryVadSum <= VAD_SHORT_HISTORY_LENGTH);
}

void CheckRamp(const QelAudioNoiseAttenuator* p)
{
    QEL_ASSERT((p->prevHangoverCnt <= p->hangoverCnt + 1) &&
               (p->prevHangoverCnt >= p->hangoverCnt - 1));
    QEL_ASSERT(p->hangoverCnt >= 0 && p->hangoverCnt <= RAMP_LENGTH);
}

void Push(int32_t* history, int32_t length, int32_t* writePos, int32_t* sum, int32_t flag)
{
    *sum -= history[*writePos];
    // The outgoing flag has to be subtracted before it is overwritten; that keeps the sum exact
    // without a rescan. Slots not yet filled hold 0 from Reset.
    history[*writePos] = flag;
    *sum += flag;
    *writePos = (*writePos + 1) % length;
}

void RestartRamp(QelAudioNoiseAttenuator* p, int32_t position)
{
    p->prevHangoverCnt = p->hangoverCnt;
    p->hangoverCnt = position;
}

} // namespace

QelAudioNoiseAttenuator* QelAudioNoiseAttenuatorConstruct(QelAudioNoiseAttenuator* attenuator)
{
    QelAudioNoiseAttenuatorReset(attenuator);
    return attenuator;
}

void QelAudioNoiseAttenuatorDestruct(QelAudioNoiseAttenuator*) {}

void QelAudioNoiseAttenuatorReset(QelAudioNoiseAttenuator* p)
{
    if (p == nullptr)
        return;
    std::fill(std::begin(p->longHistory), std::end(p->longHistory), 0);
    std::fill(std::begin(p->shortHistory), std::end(p->shortHistory), 0);
    p->longHistoryLength = VAD_LONG_HISTORY_LENGTH;
    p->longHistoryWritePos = 0;
    p->longHistoryVadSum = 0;
    p->shortHistoryLength = VAD_SHORT_HISTORY_LENGTH;
    p->shortHistoryWritePos = 0;
    p->shortHistoryVadSum = 0;
    p->hangoverCnt = 0;
    p->prevHangoverCnt = 0;
    p->state = 0;
    p->frameCnt = 0;
    p->noiseFloor = kInitialFloor;
    p->attenuationDepth = kInitialDepth;
}

void QelAudioNoiseAttenuatorAddNewData(QelAudioNoiseAttenuator* p, const int32_t* flags,
                                       int32_t flagCount, const int16_t* samples,
                                       int32_t subFrameCount, int32_t samplesPerSubFrame)
{
    if (p == nullptr || flags == nullptr || samples == nullptr || flagCount < 0 ||
        flagCount > p->longHistoryLength || flagCount > p->shortHistoryLength)
        return;
    // Sub-frames without samples carry no energy to measure.
    const int32_t measured = samplesPerSubFrame > 0 ? std::min(subFrameCount, flagCount) : 0;
    for (int32_t i = 0; i < measured; ++i)
    {
        const int16_t* s = samples + static_cast<int64_t>(i) * samplesPerSubFrame;
        // One full-scale square is already 2^30, so a signed 32-bit sum could not hold two of
        // them. The mean fits 32 bits again.
        int64_t sum = 0;
        for (int32_t n = 0; n < samplesPerSubFrame; ++n)
            sum += static_cast<int64_t>(s[n]) * s[n];
        const int64_t energy = sum / samplesPerSubFrame;
        // With a floor of 1000000, a sub-frame of energy 0 lowers it to 899902, while a silent one
        // of energy 2000000 raises it just to 1004882.
        const int64_t floor = p->noiseFloor;
        // The floor falls quickly toward a quieter level and rises slowly
        // through silent sub-frames; speech above it leaves it alone.
        if (energy < floor)
            p->noiseFloor = static_cast<int32_t>((410 * energy + 3686 * floor) / 4096);
        else if (flags[i] == 0)
            p->noiseFloor = static_cast<int32_t>((4076 * floor + 20 * energy) / 4096);
    }
    p->attenuationDepth = std::clamp(QelVolumeAdjustEnergy2dB(p->noiseFloor) + 96, 0, 96);

    CheckHistories(p);
    for (int32_t i = 0; i < flagCount; ++i)
    {
        // Reducing flags to 0 or 1 makes each sum a count, which the range checks in
        // CheckHistories rely on.
        const int32_t flag = flags[i] != 0 ? 1 : 0;
        Push(p->longHistory, p->longHistoryLength, &p->longHistoryWritePos, &p->longHistoryVadSum,
             flag);
        Push(p->shortHistory, p->shortHistoryLength, &p->shortHistoryWritePos,
             &p->shortHistoryVadSum, flag);
    }
    p->frameCnt += flagCount;
    // frameCnt only matters modulo both lengths (and for the warm-up), so
    // keep it from overflowing on long calls.
    constexpr int32_t kCycle = VAD_LONG_HISTORY_LENGTH * VAD_SHORT_HISTORY_LENGTH / 20; // 2000
    // 2000 is a multiple of 500 and of 80, so both write positions still match. A count of 2000050
    // becomes 2050; without the added cycle it would be 50 and the warm-up would start over.
    if (p->frameCnt >= kCycle * 1000)
        p->frameCnt = p->frameCnt % kCycle + kCycle;
    CheckHistories(p);
}

// Returns the state, not a yes or no. Speech starts a fade-out from state 2 and silence starts a
// fade-in from state 0, where the ramp is known to stand at its end, so the level does not jump.
int32_t QelAudioNoiseAttenuatorIsAttenuating(QelAudioNoiseAttenuator* p)
{
    if (p == nullptr || p->frameCnt < kWarmUpSubFrames)
        return 0;
    const bool speech =
        p->longHistoryVadSum > kLongSpeechSum || p->shortHistoryVadSum > kShortSpeechSum;
    if (speech)
    {
        if (p->state == 2)
        {
            QEL_ASSERT(p->hangoverCnt == RAMP_LENGTH);
            p->state = 3;
            RestartRamp(p, RAMP_LENGTH);
        }
        else if (p->state == 3 && p->hangoverCnt == 0)
        {
            p->state = 0;
        }
    }
    else
    {
        if (p->state == 0)
        {
            QEL_ASSERT(p->hangoverCnt == 0);
            p->state = 1;
            RestartRamp(p, 0);
        }
        else if (p->state == 1 && p->hangoverCnt == RAMP_LENGTH)
        {
            p->state = 2;
        }
    }
    return p->state;
}

// The step that reaches an end also settles the state: from 3199 in state 1 it returns 3200 and
// leaves state 2; from 1 in state 3 it returns 0 and leaves state 0. A whole fade takes 3200
// calls.
int32_t QelAudioNoiseAttenuatorGetRampUpDownLevel(QelAudioNoiseAttenuator* p)
{
    if (p == nullptr)
        return 0;
    switch (p->state)
    {
    case 1:
        p->prevHangoverCnt = p->hangoverCnt;
        if (p->hangoverCnt < RAMP_LENGTH)
            ++p->hangoverCnt;
        if (p->hangoverCnt == RAMP_LENGTH)
            p->state = 2;
        CheckRamp(p);
        return p->hangoverCnt;
    case 2:
        return RAMP_LENGTH;
    case 3:
        p->prevHangoverCnt = p->hangoverCnt;
        if (p->hangoverCnt > 0)
            --p->hangoverCnt;
        if (p->hangoverCnt == 0)
            p->state = 0;
        CheckRamp(p);
        return p->hangoverCnt;
    default:
        return 0;
    }
}

int32_t QelAudioNoiseAttenuatorGetAttenuationDepth(const QelAudioNoiseAttenuator* p)
{
    return p != nullptr ? p->attenuationDepth : 0;
}
