#pragma once
// DTMF key tones (the dual-tone pairs of ITU-T Q.23) synthesised into
// interleaved 16-bit buffers. Keys are queued with a length in milliseconds
// or without one; the consumer pulls samples block by block. The sine is a
// fixed-point polynomial, the phases 32-bit accumulators.
#include <atomic>

#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "SDK/Qel/Utils/QelDeque.h"

// One queued key.
struct QelTonesToPlay
{
    char key;           // '0'-'9', '*', '#', 'A'-'D' or 'a'-'d'; others are silent
    uint64_t remaining; // frames still to play; all ones: unbounded
    uint32_t played;
    int32_t continuous; // 1 for keys started without a length
};

QelTonesToPlay* QelTonesToPlayConstructCopy(QelTonesToPlay* tone, const QelTonesToPlay* other);
QelTonesToPlay* QelTonesToPlayAssign(QelTonesToPlay* tone, const QelTonesToPlay* other);
// Key and continuous flag.
bool QelTonesToPlayEqual(const QelTonesToPlay* a, const QelTonesToPlay* b);
void QelTonesToPlayDestruct(QelTonesToPlay* tone);

QEL_DEQUE_DECLARE(QelTonesToPlay)

struct QelToneGenerator
{
    std::atomic<bool> playing; // a key is queued or sounding; read without the lock
    QelTonesToPlay* current;   // the queue's front while it sounds, else NULL
    QelDeque_QelTonesToPlay tones;
    QelAllocator* allocator;
    uint32_t lowPhase; // a full cycle is 2^32
    uint32_t lowIncrement;
    uint32_t highPhase;
    uint32_t highIncrement;
    QelMutex mutex;
};

QelToneGenerator* QelToneGeneratorConstruct(QelToneGenerator* generator, QelAllocator* allocator);
void QelToneGeneratorDestruct(QelToneGenerator* generator);
// Queues the key for durationMs (whole frames per millisecond at the rate).
void QelToneGeneratorPlayTone(QelToneGenerator* generator, char key, uint32_t durationMs,
                              uint32_t sampleRate);
// Queues the key until StopTone.
void QelToneGeneratorStartTone(QelToneGenerator* generator, char key);
// Silences the generator and empties the queue.
void QelToneGeneratorStopTone(QelToneGenerator* generator);
bool QelToneGeneratorIsPlaying(const QelToneGenerator* generator);
// Fills frames x channels samples; false (out untouched) when no key is queued.
bool QelToneGeneratorGetTone(QelToneGenerator* generator, int16_t* out, uint32_t frames,
                             uint32_t sampleRate, uint32_t channels);
// The table index of a key, -1 for others.
int32_t QelToneGeneratorPlayToneIndex(char key);
uint32_t QelToneGeneratorFrequencyToPhaseIncrement(uint32_t frequency, uint32_t sampleRate);
// Sine of a 16-bit phase (65536 = one cycle) scaled to 32767, within 2.5.
int16_t QelToneGeneratorSin6pShort(int16_t phase);
