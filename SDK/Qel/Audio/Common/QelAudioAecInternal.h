#pragma once
// Rules the speaker and the microphone side of the echo suppressor share:
// history shifting, run lengths, onsets and the per-sub-frame noise floor.
#include <cstdint>
#include <cstring>

#include "QelAppRendererAudioInfo.h"

// Advances a history write index; past 370 the newer half of every array
// moves to the start (look-backs of up to 256 entries stay valid).
template <typename... Arrays> void QelAudioAecAdvanceHistory(int32_t* index, Arrays*... arrays)
{
    if (++*index <= QEL_AUDIO_AEC_HISTORY_SHIFT)
        return;
    const int32_t half = SPK_HIST_FRAME_NUM / 2;
    (memmove(arrays, arrays + half, sizeof(*arrays) * half), ...);
    *index -= half;
}

// Speech and silence runs at index i from those at i - 1.
inline void QelAudioAecUpdateRuns(int32_t* silenceRun, int32_t* speechRun, int32_t i, bool speech)
{
    if (speech)
    {
        silenceRun[i] = silenceRun[i - 1];
        speechRun[i] = speechRun[i - 1] + 1;
    }
    else
    {
        silenceRun[i] = speechRun[i - 1] != 0 ? 1 : silenceRun[i - 1] + 1;
        speechRun[i] = 0;
    }
}

// The energy ratio to the previous sub-frame (1 when that was 0), and the
// onset state it drives: 0 on a fall, else the product of the rises.
inline float QelAudioAecRatio(uint32_t energy, uint32_t previous)
{
    return previous == 0 ? 1.0f : static_cast<float>(energy) / static_cast<float>(previous);
}

inline float QelAudioAecOnset(float* state, float ratio)
{
    if (ratio < 1.0f)
        *state = 0.0f;
    else
        *state = ratio > *state * ratio ? ratio : *state * ratio;
    return *state;
}

// The noise floor of sub-frame energies: fast during the first 50
// sub-frames, then slow, rising only in quiet sub-frames.
inline void QelAudioAecNoiseFloor(float* floor, float energy, bool startup, bool busy)
{
    if (energy == 0.0f)
        return;
    float& g = *floor;
    if (startup)
    {
        if (busy)
        {
            if (energy < g)
                g = 0.5f * energy + 0.5f * g;
        }
        else
        {
            g = energy < g ? 0.5f * energy + 0.5f * g : 0.99f * g + (1.0f - 0.99f) * energy;
        }
        return;
    }
    if (energy < g)
    {
        g = 0.9f * g + (1.0f - 0.9f) * energy;
    }
    else if (!busy)
    {
        const float slow = 0.995f * g + (1.0f - 0.995f) * energy;
        g = 1.02f * g < slow ? 1.02f * g : slow;
    }
}

// Mean square of count samples, some in a leftover and the rest new.
inline uint32_t QelAudioAecMeanSquare(const int16_t* first, uint32_t firstCount,
                                      const int16_t* second, uint32_t count)
{
    uint64_t sum = 0;
    for (uint32_t i = 0; i < firstCount; ++i)
        sum += static_cast<int64_t>(first[i]) * first[i];
    for (uint32_t i = 0; i < count - firstCount; ++i)
        sum += static_cast<int64_t>(second[i]) * second[i];
    return static_cast<uint32_t>(sum / count);
}
