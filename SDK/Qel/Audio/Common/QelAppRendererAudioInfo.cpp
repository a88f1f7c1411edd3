/*
 * Turns the played reference into a history of flags, energy, run lengths and bursts, one entry
 * per sub-frame. Both update calls end in Update, which high-passes a block, cuts it into
 * sub-frames across block borders, fills the history entry at spkVadCntIdx and keeps the
 * unfinished tail for the next call. Nothing is recorded until active is set, and a pending
 * skipCount swallows whole blocks first. Construction has to succeed before any other call,
 * because the rest relies on the mutex and signal buffers it sets up.
 */
#include "QelAppRendererAudioInfo.h"

#include <cstring>

#include "QelAudioAecInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

constexpr int32_t kStartupSubFrames = 50;
constexpr int32_t kCooldown = 20;

// With l = 160, 40 samples left over and 440 new ones make 3 sub-frames while the caller may have
// cut only 2 flags; the third then reads 0 instead of running past the array.
int32_t FlagAt(const int32_t* flags, uint32_t count, uint32_t j)
{
    return j < count ? flags[j] : 0;
}

void Update(QelAppRendererAudioInfo* info, const int32_t* speechFlags, const int32_t* periodicFlags,
            int32_t* activityFlags, uint32_t flagCount, const int16_t* samples, uint32_t count,
            uint32_t l, bool replay)
{
    QelMutexLocker lock(&info->mutex);
    if (!info->active || l == 0 || l > QEL_AUDIO_AEC_MAX_SUB_FRAME)
        return;
    // Only whole sub-frames count: 40 samples left over plus 160 new ones at l = 160 give 1, and
    // 40 samples remain.
    const uint32_t blocks = (count + info->leftoverCount) / l;
    // The whole block is dropped even when fewer sub-frames are left to skip: with 2 sub-frames
    // per block, a skipCount of 3 falls to 1 and then to 0. The leftover samples are not touched.
    if (info->skipCount >= 1)
    {
        // The microphone side asked to drop these sub-frames.
        info->skipCount = info->skipCount > static_cast<int32_t>(blocks)
                              ? info->skipCount - static_cast<int32_t>(blocks)
                              : 0;
        return;
    }
    if (count > QEL_AUDIO_AEC_SCRATCH)
        count = QEL_AUDIO_AEC_SCRATCH;
    int16_t* hp = info->signal.buf;
    QelAudioAecSignalHighPass(&info->signal, samples, hp, count);
    QelAudioAecSignalDecimate(&info->signal, hp, count);

    const int32_t start = info->spkFrameIdx;
    uint32_t used = 0; // of the new samples
    for (uint32_t j = 0; j < blocks; ++j)
    {
        // The sub-frame: the leftover (first one only) and new samples.
        const uint32_t old = j == 0 ? info->leftoverCount : 0;
        // The first sub-frame joins the old leftover samples with l - old new ones; used then
        // marks how far hp has been consumed.
        const uint32_t e = QelAudioAecMeanSquare(info->leftover, old, hp + used, l);
        used += l - old;
        const int32_t i = info->spkVadCntIdx;
        // Entry i - 1 exists even for the first sub-frame after a reset, because the index starts
        // at 256 and not at 0.
        const float r = QelAudioAecRatio(e, info->energy[i - 1]);
        const int32_t speech = FlagAt(speechFlags, flagCount, j);
        int32_t activity = FlagAt(activityFlags, flagCount, j);
        // The test on j stands last so that the onset state advances even for a sub-frame without
        // a flag slot. A raised flag is also written to the caller's array, from where
        // QelAudioAESUpdateReferenceInformation copies it into its ring.
        if (!replay && QelAudioAecOnset(&info->onsetState, r) > 50.0f && j < flagCount)
            activityFlags[j] = activity = 1;

        // Burst 1: a sharp rise of far-end speech.
        const int32_t at = start + static_cast<int32_t>(j);
        // The product catches a rise spread over two sub-frames: ratios of 4 and then 5 give 20
        // and start a burst, though neither reaches 20 alone.
        if (speech == 1 && (r >= 20.0f || info->previousRatio * r >= 20.0f) &&
            info->cooldown1 == 0 && !info->burst1Active)
        {
            info->burst1Active = 1;
            info->burst1StartEnergy = info->burst1LastEnergy = e;
            info->burst1Start = info->burst1End = at;
        }
        else if (info->burst1Active)
        {
            if (r >= 1.0f)
            {
                info->burst1LastEnergy = e;
                // The end is inclusive: a burst that starts at 100 and holds r >= 1 for three more
                // sub-frames ends at 103.
                ++info->burst1End;
            }
            else
            {
                info->burst1Active = 0;
                // No new burst can start until this is back at 0.
                info->cooldown1 = kCooldown;
            }
        }
        info->previousRatio = r;

        // The startup condition uses the index at the head of the block, so it is the same for all
        // sub-frames of one block. Activity here includes an onset raised just above.
        if (!replay)
            QelAudioAecNoiseFloor(&info->noiseFloor, static_cast<float>(e),
                                  start < kStartupSubFrames, speech != 0 || activity != 0);

        // The runs of entry i must be stored before the burst 2 test below reads them.
        QelAudioAecUpdateRuns(info->silenceRun, info->speechRun, i, speech != 0);
        info->energy[i] = e;
        info->speechFlags[i] = speech;
        info->periodicFlags[i] = FlagAt(periodicFlags, flagCount, j);
        info->activityFlags[i] = activity;

        // Burst 2: the second sub-frame of speech after 30 of silence.
        if (info->silenceRun[i] >= 30 && info->speechRun[i] == 2 && info->cooldown2 == 0 &&
            !info->burst2Active)
        {
            info->burst2Active = 1;
            info->burst2StartEnergy = info->burst2LastEnergy = e;
            info->burst2Start = info->burst2End = at;
        }
        else if (info->burst2Active)
        {
            if (r >= 1.0f)
            {
                info->burst2LastEnergy = e;
                ++info->burst2End;
            }
            else
            {
                info->burst2Active = 0;
                info->cooldown2 = kCooldown;
            }
        }
        // Has to follow all writes to entry i, since it is given the index and the arrays to move
        // on.
        QelAudioAecAdvanceHistory(&info->spkVadCntIdx, info->speechFlags, info->periodicFlags,
                                  info->activityFlags, info->silenceRun, info->speechRun,
                                  info->energy);
        ++info->totalSubFrames;
    }
    // What is left of the block after the last whole sub-frame.
    const uint32_t total = info->leftoverCount + count;
    const uint32_t rest = total - blocks * l;
    // Without a whole sub-frame the new samples are appended behind the old ones. Otherwise the
    // old leftover went into the first sub-frame, so what remains is the tail of the new samples.
    if (blocks == 0)
        memcpy(info->leftover + info->leftoverCount, hp, sizeof(int16_t) * count);
    else
        memcpy(info->leftover, hp + (count - rest), sizeof(int16_t) * rest);
    info->leftoverCount = rest;
    info->totalSamples += count;
    // Moved only after the loop, because start + j already numbers the sub-frames of this block.
    info->spkFrameIdx += static_cast<int32_t>(blocks);
}

} // namespace

QelAppRendererAudioInfo* QelAppRendererAudioInfoConstruct(QelAppRendererAudioInfo* info,
                                                          uint32_t sampleRate,
                                                          QelAllocator* allocator)
{
    memset(static_cast<void*>(info), 0, sizeof(*info));
    if (QelMutexConstruct(&info->mutex) == NULL)
        return NULL;
    info->allocator = allocator;
    // This is 10 ms of samples: 48000 Hz gives 480, the longest sub-frame Update accepts.
    info->subFrameLength = sampleRate / 100;
    if (QelAudioAecSignalConstruct(&info->signal, sampleRate, allocator) == NULL)
    {
        QelMutexDestruct(&info->mutex);
        return NULL;
    }
    // Reset locks the mutex, so it can only run once that has been constructed.
    QelAppRendererAudioInfoReset(info);
    return info;
}

void QelAppRendererAudioInfoReset(QelAppRendererAudioInfo* info)
{
    QelMutexLocker lock(&info->mutex);
    memset(info->speechFlags, 0, sizeof(info->speechFlags));
    memset(info->periodicFlags, 0, sizeof(info->periodicFlags));
    memset(info->activityFlags, 0, sizeof(info->activityFlags));
    memset(info->silenceRun, 0, sizeof(info->silenceRun));
    memset(info->speechRun, 0, sizeof(info->speechRun));
    memset(info->energy, 0, sizeof(info->energy));
    info->spkVadCntIdx = QEL_AUDIO_AEC_HISTORY_START;
    info->totalSubFrames = 0;
    info->totalSamples = 0;
    info->spkFrameIdx = 0;
    info->cooldown1 = info->cooldown2 = 0;
    info->burst1LastEnergy = info->burst1StartEnergy = 0;
    info->burst2LastEnergy = info->burst2StartEnergy = 0;
    info->burst1Active = info->burst2Active = 0;
    info->burst1Start = info->burst1End = info->burst2Start = info->burst2End = 0;
    // A neutral 1 makes the first product in the burst 1 test equal to the ratio itself.
    info->previousRatio = 1.0f;
    info->onsetState = 1.0f;
    memset(info->leftover, 0, sizeof(info->leftover));
    info->leftoverCount = 0;
    QelAudioAecSignalReset(&info->signal);
    info->active = 0;
    info->skipCount = 0;
    info->noiseFloor = 1000000.0f;
}

void QelAppRendererAudioInfoDestruct(QelAppRendererAudioInfo* info)
{
    QelAudioAecSignalDestruct(&info->signal);
    QelMutexDestruct(&info->mutex);
}

void QelAppRendererAudioInfoSpkUpdate(QelAppRendererAudioInfo* info, const int32_t* speechFlags,
                                      const int32_t* periodicFlags, int32_t* activityFlags,
                                      uint32_t flagCount, const int16_t* samples, uint32_t count,
                                      uint32_t subFrameLength)
{
    Update(info, speechFlags, periodicFlags, activityFlags, flagCount, samples, count,
           subFrameLength, false);
}

void QelAppRendererAudioInfoSpkFakeUpdate(QelAppRendererAudioInfo* info, const int32_t* speechFlags,
                                          const int32_t* periodicFlags, int32_t* activityFlags,
                                          uint32_t flagCount, const int16_t* samples,
                                          uint32_t count, uint32_t subFrameLength)
{
    Update(info, speechFlags, periodicFlags, activityFlags, flagCount, samples, count,
           subFrameLength, true);
}

void QelAppRendererAudioInfoAddFakeFrame(QelAppCapturerAudioInfo* micInfo,
                                         QelAppRendererAudioInfo* spkInfo, int32_t n)
{
    (void)micInfo;
    // Update locks the same mutex again on this thread, so replaying depends on QelMutex being
    // recursive.
    QelMutexLocker lock(&spkInfo->mutex);
    const int32_t l = static_cast<int32_t>(spkInfo->subFrameLength);
    // Holds 480 samples, so spkInfo must have been constructed for at most 48000 Hz.
    int16_t frame[QEL_AUDIO_AEC_MAX_SUB_FRAME];
    for (int32_t i = 0; i < n; ++i)
    {
        // Both indices have moved with the replays made so far.
        const int32_t w = static_cast<int32_t>(spkInfo->signal.fullRateIdx);
        const int32_t h = spkInfo->spkVadCntIdx;
        for (int32_t j = 0; j < l; ++j)
        {
            int32_t p = w + j + (i - n) * l;
            // Early in a stream the look-back can reach before the buffer; such positions repeat
            // sample 0.
            p = p < 0 ? 0 : p;
            const int32_t v = spkInfo->signal.fullRate[p];
            // Doubles with saturation: 16383 becomes 32766, while 20000 becomes 32767 instead of
            // wrapping.
            frame[j] = static_cast<int16_t>(v > 16383 ? 32767 : (v < -16384 ? -32768 : 2 * v));
        }
        int32_t e = h + i - n;
        e = e < 0 ? 0 : e;
        // The flags are copied to locals because Update writes to these same history arrays.
        const int32_t speech = spkInfo->speechFlags[e];
        const int32_t periodic = spkInfo->periodicFlags[e];
        int32_t activity = spkInfo->activityFlags[e];
        // One flag is enough: the leftover is shorter than l, so l new samples complete exactly
        // one sub-frame.
        QelAppRendererAudioInfoSpkFakeUpdate(spkInfo, &speech, &periodic, &activity, 1, frame,
                                             static_cast<uint32_t>(l), static_cast<uint32_t>(l));
    }
}

void QelAppRendererAudioInfoGetLatestSpkVadInfo(QelAppRendererAudioInfo* info, int32_t* flags,
                                                int32_t count)
{
    QelMutexLocker lock(&info->mutex);
    // The write index points past the newest entry. At index 300 with count 10 the copy covers 289
    // to 298 and leaves out 299, the newest.
    const int32_t firstFrame = info->spkVadCntIdx - count - 1;
    QEL_ASSERT(firstFrame >= 0 && firstFrame < (SPK_HIST_FRAME_NUM - count));
    memcpy(flags, info->speechFlags + firstFrame, sizeof(int32_t) * count);
}

// Takes no lock, although Update runs the same filter under the mutex; the caller has to keep the
// two apart.
void QelAppRendererAudioInfoHpfIir(QelAppRendererAudioInfo* info, const int16_t* input,
                                   int16_t* output, uint32_t count)
{
    QelAudioAecSignalHighPass(&info->signal, input, output, count);
}

void QelAppRendererAudioInfoXCorrUpdate_(QelAppRendererAudioInfo* info, const int16_t* samples,
                                         uint32_t count)
{
    QelAudioAecSignalDecimate(&info->signal, samples, count);
}
