#pragma once
// The echo suppressor's knowledge of the played reference, one entry per
// 10 ms sub-frame: voice flags, energy, run lengths of speech and silence,
// an onset measure and two detectors of far-end bursts that the echo
// coupling is measured against; and the high-passed reference at full rate
// and at 2 kHz for the delay search. Blocks are ignored until the first
// microphone frame sets the active flag, so that both sides start counting
// together; afterwards skips and replays keep them in step.
#include "QelAudioAecSignal.h"
#include "SDK/Qel/Os/QelMutex.h"

#define SPK_HIST_FRAME_NUM 512
#define QEL_AUDIO_AEC_HISTORY_START 256
#define QEL_AUDIO_AEC_HISTORY_SHIFT 370
#define QEL_AUDIO_AEC_MAX_SUB_FRAME 480

struct QelAppCapturerAudioInfo;

struct QelAppRendererAudioInfo
{
    int32_t speechFlags[SPK_HIST_FRAME_NUM];
    int32_t periodicFlags[SPK_HIST_FRAME_NUM];
    int32_t activityFlags[SPK_HIST_FRAME_NUM];
    int32_t silenceRun[SPK_HIST_FRAME_NUM];
    int32_t speechRun[SPK_HIST_FRAME_NUM];
    uint32_t energy[SPK_HIST_FRAME_NUM]; // mean square of the high-passed reference

    int32_t spkVadCntIdx; // history write index
    int64_t totalSubFrames;
    int64_t totalSamples;
    int32_t spkFrameIdx; // sub-frames since the first microphone frame
    int32_t cooldown2;
    uint32_t burst2LastEnergy;
    uint32_t burst2StartEnergy;
    uint8_t burst2Active;
    int32_t burst2End;
    int32_t burst2Start;
    int32_t cooldown1;
    uint32_t burst1LastEnergy;
    uint32_t burst1StartEnergy;
    uint8_t burst1Active;
    int32_t burst1End;
    int32_t burst1Start;
    float previousRatio;
    float onsetState;
    int16_t leftover[QEL_AUDIO_AEC_MAX_SUB_FRAME]; // high-passed, after the last sub-frame
    uint32_t leftoverCount;
    QelMutex mutex;
    QelAllocator* allocator;
    uint32_t subFrameLength;
    QelAudioAecSignal signal; // rate, buffers, filter, decimation, scratch
    uint8_t active;           // set by the microphone side
    int32_t skipCount;
    float noiseFloor;
};

// NULL (all released) when the mutex, memory or the resampler fails.
QelAppRendererAudioInfo* QelAppRendererAudioInfoConstruct(QelAppRendererAudioInfo* info,
                                                          uint32_t sampleRate,
                                                          QelAllocator* allocator);
void QelAppRendererAudioInfoReset(QelAppRendererAudioInfo* info);
void QelAppRendererAudioInfoDestruct(QelAppRendererAudioInfo* info);
// One block of count mono samples at the suppressor rate. The flags hold
// flagCount entries, one per sub-frame of the block as the caller cut it;
// a sub-frame completed with the previous block's leftover can lie beyond
// them and then reads 0 and raises nothing.
void QelAppRendererAudioInfoSpkUpdate(QelAppRendererAudioInfo* info, const int32_t* speechFlags,
                                      const int32_t* periodicFlags, int32_t* activityFlags,
                                      uint32_t flagCount, const int16_t* samples, uint32_t count,
                                      uint32_t subFrameLength);
// The same for a replayed sub-frame: no onset rule, no noise floor update.
void QelAppRendererAudioInfoSpkFakeUpdate(QelAppRendererAudioInfo* info, const int32_t* speechFlags,
                                          const int32_t* periodicFlags, int32_t* activityFlags,
                                          uint32_t flagCount, const int16_t* samples,
                                          uint32_t count, uint32_t subFrameLength);
// Replays the last n sub-frames of the full-rate reference.
void QelAppRendererAudioInfoAddFakeFrame(QelAppCapturerAudioInfo* micInfo,
                                         QelAppRendererAudioInfo* spkInfo, int32_t n);
// The count speech flags before the newest history entry.
void QelAppRendererAudioInfoGetLatestSpkVadInfo(QelAppRendererAudioInfo* info, int32_t* flags,
                                                int32_t count);
void QelAppRendererAudioInfoHpfIir(QelAppRendererAudioInfo* info, const int16_t* input,
                                   int16_t* output, uint32_t count);
void QelAppRendererAudioInfoXCorrUpdate_(QelAppRendererAudioInfo* info, const int16_t* samples,
                                         uint32_t count);
