#pragma once
// A block of interleaved PCM samples with its format. The bytes live in a
// reference-counted data buffer: copies share them, and a writer makes the
// frame exclusive before changing samples in place.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelTypes.h"

struct QelPcmFrame
{
    uint32_t bitsPerSample;    // 16 everywhere in the system
    uint32_t numberOfSamples;  // over all channels; 0: no samples held
    uint32_t sampleFrequency;  // Hz
    uint32_t numberOfChannels; // interleaved
    QelDataBuffer samples;     // numberOfSamples x bitsPerSample / 8 bytes
    QelAllocator* allocator;   // for the sample storage
};

QelPcmFrame* QelPcmFrameConstructDefault(QelPcmFrame* frame, QelAllocator* allocator);
QelPcmFrame* QelPcmFrameConstruct(QelPcmFrame* frame, uint32_t bitsPerSample,
                                  uint32_t sampleFrequency, uint32_t numberOfChannels,
                                  QelAllocator* allocator);
// Shares the other frame's sample storage.
QelPcmFrame* QelPcmFrameConstructCopy(QelPcmFrame* frame, const QelPcmFrame* other);
// NULL when the data-buffer assignment fails.
QelPcmFrame* QelPcmFrameAssign(QelPcmFrame* frame, const QelPcmFrame* other);
void QelPcmFrameDestruct(QelPcmFrame* frame);
bool QelPcmFrameEqual(const QelPcmFrame* a, const QelPcmFrame* b);
// By bits per sample, frequency, channels and sample count, then the bytes.
bool QelPcmFrameLess(const QelPcmFrame* a, const QelPcmFrame* b);

bool QelPcmFrameMakeExclusive(QelPcmFrame* frame);
bool QelPcmFrameIsExclusive(const QelPcmFrame* frame);

// Copies numberOfSamples x bitsPerSample / 8 bytes from `samples` into new
// storage; false (and no samples held) when it cannot be allocated.
bool QelPcmFrameSetSamples(QelPcmFrame* frame, uint32_t numberOfSamples, const void* samples);
// Shares the given buffer, which must hold numberOfSamples x bitsPerSample / 8 bytes.
bool QelPcmFrameSetSamplesFromDataBuffer(QelPcmFrame* frame, uint32_t numberOfSamples,
                                         const QelDataBuffer* dataBuffer);
// NULL when the frame holds no samples.
int16_t* QelPcmFrameGetSamples(QelPcmFrame* frame);
const int16_t* QelPcmFrameGetSamplesConst(const QelPcmFrame* frame);
QelDataBuffer* QelPcmFrameGetSamplesDataBuffer(QelPcmFrame* frame);

uint32_t QelPcmFrameGetNumberOfSamples(const QelPcmFrame* frame);
uint32_t QelPcmFrameGetNumberOfChannels(const QelPcmFrame* frame);
void QelPcmFrameSetNumberOfChannels(QelPcmFrame* frame, uint32_t channels);
uint32_t QelPcmFrameGetSampleFrequency(const QelPcmFrame* frame);
void QelPcmFrameSetSampleFrequency(QelPcmFrame* frame, uint32_t frequency);
uint32_t QelPcmFrameGetBitsPerSample(const QelPcmFrame* frame);
void QelPcmFrameSetBitsPerSample(QelPcmFrame* frame, uint32_t bits);
