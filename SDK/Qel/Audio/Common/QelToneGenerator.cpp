/*
 * Keeps a mutex-guarded queue of keys and renders the one at its front as the sum of two sines.
 * Callers append keys and poll a flag; the consumer pulls blocks, and each pull renders at most
 * one key, removing it once its frames are used up. Phases live in the generator between pulls, so
 * a key runs on smoothly across block borders. Construct it before any other call.
 */
#include "QelToneGenerator.h"

#include <cstring>

#include "SDK/Qel/Utils/QelDequeT.h"

QEL_DEQUE_DEFINE(QelTonesToPlay)

namespace
{

constexpr uint64_t kUnbounded = UINT64_MAX;

struct DtmfPair
{
    uint32_t low, high;
};

// By index: '0'..'9', 'A'..'D', '*', '#'.
const DtmfPair kDtmf[16] = {
    {941, 1336}, {697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336},
    {770, 1477}, {852, 1209}, {852, 1336}, {852, 1477}, {697, 1633}, {770, 1633},
    {852, 1633}, {941, 1633}, {941, 1209}, {941, 1477},
};

void Queue(QelToneGenerator* g, const QelTonesToPlay& tone)
{
    // The push and the flag change share one lock, so a pull that has just emptied the queue
    // cannot clear playing after a new key went in.
    QelMutexLocker lock(&g->mutex);
    if (QelDeque_QelTonesToPlayPushBack(&g->tones, &tone))
        g->playing = true;
}

} // namespace

QelTonesToPlay* QelTonesToPlayConstructCopy(QelTonesToPlay* tone, const QelTonesToPlay* other)
{
    *tone = *other;
    return tone;
}

QelTonesToPlay* QelTonesToPlayAssign(QelTonesToPlay* tone, const QelTonesToPlay* other)
{
    *tone = *other;
    return tone;
}

bool QelTonesToPlayEqual(const QelTonesToPlay* a, const QelTonesToPlay* b)
{
    return a->key == b->key && a->continuous == b->continuous;
}

void QelTonesToPlayDestruct(QelTonesToPlay*) {}

QelToneGenerator* QelToneGeneratorConstruct(QelToneGenerator* g, QelAllocator* allocator)
{
    // The mutex comes first: when it fails, nothing else has been built and the generator must not
    // be destructed.
    if (QelMutexConstruct(&g->mutex) == NULL)
        return NULL;
    g->playing = false;
    g->current = NULL;
    QelDeque_QelTonesToPlayConstruct(&g->tones, allocator);
    g->allocator = allocator;
    g->lowPhase = g->lowIncrement = g->highPhase = g->highIncrement = 0;
    return g;
}

void QelToneGeneratorDestruct(QelToneGenerator* g)
{
    QelDeque_QelTonesToPlayDestruct(&g->tones);
    QelMutexDestruct(&g->mutex);
}

void QelToneGeneratorPlayTone(QelToneGenerator* g, char key, uint32_t durationMs,
                              uint32_t sampleRate)
{
    // The length is fixed in frames here, so the rate should match the one later pulled with. The
    // division drops the remainder: 100 ms at 44100 Hz gives 44 x 100 = 4400 frames, not 4410.
    Queue(g, QelTonesToPlay{key, static_cast<uint64_t>(sampleRate / 1000) * durationMs, 0, 0});
}

void QelToneGeneratorStartTone(QelToneGenerator* g, char key)
{
    Queue(g, QelTonesToPlay{key, kUnbounded, 0, 1});
}

void QelToneGeneratorStopTone(QelToneGenerator* g)
{
    QelMutexLocker lock(&g->mutex);
    g->playing = false;
    // current points into the queue's storage, so it is dropped along with the entries.
    g->current = NULL;
    QelDeque_QelTonesToPlayClear(&g->tones);
}

bool QelToneGeneratorIsPlaying(const QelToneGenerator* g)
{
    return g->playing;
}

bool QelToneGeneratorGetTone(QelToneGenerator* g, int16_t* out, uint32_t frames,
                             uint32_t sampleRate, uint32_t channels)
{
    QelMutexLocker lock(&g->mutex);
    if (QelDeque_QelTonesToPlayEmpty(&g->tones) || sampleRate == 0 || channels == 0)
        return false;
    // No current key means a new one begins, and its sines start from zero.
    if (g->current == NULL)
    {
        g->lowPhase = g->highPhase = 0;
    }
    // The front is re-read on every call: queueing may have moved the storage.
    g->current = QelDeque_QelTonesToPlayFront(&g->tones);
    QelTonesToPlay* tone = g->current;
    const int32_t index = QelToneGeneratorPlayToneIndex(tone->key);
    if (index < 0)
    {
        // With phases and increments at 0 the sine stays 0, so an unknown key is silent yet still
        // uses up its frames.
        g->lowPhase = g->highPhase = g->lowIncrement = g->highIncrement = 0;
    }
    else
    {
        g->lowIncrement = QelToneGeneratorFrequencyToPhaseIncrement(kDtmf[index].low, sampleRate);
        g->highIncrement = QelToneGeneratorFrequencyToPhaseIncrement(kDtmf[index].high, sampleRate);
    }
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames, tone->remaining));
    tone->remaining -= n;
    for (uint32_t f = 0; f < n; ++f)
    {
        // The top 16 bits are the angle; as a signed value, the second half cycle becomes negative
        // angles.
        const int32_t s1 = QelToneGeneratorSin6pShort(static_cast<int16_t>(g->lowPhase >> 16));
        const int32_t s2 = QelToneGeneratorSin6pShort(static_cast<int16_t>(g->highPhase >> 16));
        // The weights are about 0.196 and 0.247, the high tone 2 dB above the low. Full-scale
        // sines give 6433 + 8098 = 14531, so the sum cannot overflow.
        const int16_t sample = static_cast<int16_t>(((s1 * 12868) >> 16) + ((s2 * 16198) >> 16));
        for (uint32_t c = 0; c < channels; ++c)
            out[static_cast<size_t>(f) * channels + c] = sample;
        g->lowPhase += g->lowIncrement;
        g->highPhase += g->highIncrement;
    }
    // The next key waits for the next call. With 400 frames left and blocks of 160, the third
    // block holds 80 tone frames and 80 zeros.
    memset(out + static_cast<size_t>(n) * channels, 0,
           static_cast<size_t>(frames - n) * channels * sizeof(int16_t));
    tone->played += n;
    if (tone->remaining == 0)
    {
        if (tone->continuous)
        {
            tone->remaining = kUnbounded;
        }
        else
        {
            QelDeque_QelTonesToPlayPopFront(&g->tones);
            g->current = NULL;
        }
    }
    if (QelDeque_QelTonesToPlayEmpty(&g->tones))
        g->playing = false;
    return true;
}

int32_t QelToneGeneratorPlayToneIndex(char key)
{
    if (key >= '0' && key <= '9')
        return key - '0';
    if (key >= 'A' && key <= 'D')
        return 10 + (key - 'A');
    if (key >= 'a' && key <= 'd')
        return 10 + (key - 'a');
    if (key == '*')
        return 14;
    if (key == '#')
        return 15;
    return -1;
}

uint32_t QelToneGeneratorFrequencyToPhaseIncrement(uint32_t frequency, uint32_t sampleRate)
{
    // 697 Hz at 8000 Hz gives 374199025 per frame. The rate must not be 0, which GetTone checks
    // first.
    return static_cast<uint32_t>((static_cast<uint64_t>(frequency) << 32) / sampleRate);
}

int16_t QelToneGeneratorSin6pShort(int16_t a)
{
    // All steps in 32-bit two's complement, wrapping where the sums overflow.
    const int32_t b = static_cast<int16_t>(a < 0 ? -static_cast<int32_t>(a) : a);
    // c is the distance from the quarter-cycle peak: 0 at 16384, near full scale at both ends of
    // the half cycle. The ends use -32767 because 2 x 32768 x 32768 would overflow.
    const int32_t c = (b & 0x7FFF) == 0 ? -32767 : static_cast<int16_t>((2 * b) ^ 0x8000);
    const int32_t s = (2 * c * c + 0x8000) >> 16;
    const int32_t t = (2 * c * s + 0x8000) >> 16;
    const int32_t u = (2 * s * t + 0x8000) >> 16;
    // An odd polynomial in c, approximating sqrt(2) x sin(45 degrees x c). The mask also clears
    // the sign bit, which the doubling below would shift out anyway.
    const int32_t p = (56 * u - 1870 * t + 18198 * c + 0x4000) & 0x7FFF8000;
    const uint32_t e = 2u * static_cast<uint32_t>(p) + 0x40000000u;
    const int32_t high = static_cast<int32_t>(e) >> 16;
    // With h = (1 + x) / 2 held in e, this is h - h x h; four times that is 1 - x x x, the cosine
    // of 90 degrees x c and thus the wanted sine.
    const int32_t f = static_cast<int32_t>((e >> 1) - static_cast<uint32_t>(high * high));
    int32_t g = static_cast<int32_t>(8u * static_cast<uint32_t>(f) + 0x8000u) >> 16;
    // At the peak the scaled value reaches 32768 and wraps negative, so phase 16384 returns 32767.
    if (g < 0)
        g = 32767;
    return static_cast<int16_t>(a < 0 ? -g : g);
}
