#pragma once
// The playback compressor: turns a volume above 100 percent into a gain with
// a soft knee instead of clipping. The part of the signal above the knee is
// compressed linearly so that the tracked peak lands on knee + range.
#include <cstdint>

struct QelAudioCompress
{
    bool enabled;
    uint32_t channels; // 1 or 2 (the processing treats samples alike)
    int64_t gain;      // Q30
    int64_t peak;      // tracked output peak, never below 32767
    int64_t knee;      // level above which the curve bends
    int64_t limit;     // knee + range, for reference
    int64_t range;     // 8000
};

// NULL when the record is NULL or channels is not 1 or 2.
QelAudioCompress* QelAudioCompressConstruct(QelAudioCompress* compressor, uint32_t percent,
                                            uint32_t channels);
QelAudioCompress* QelAudioCompressReset(QelAudioCompress* compressor, uint32_t percent,
                                        uint32_t channels);
QelAudioCompress* QelAudioCompressConstructDefault(QelAudioCompress* compressor);
void QelAudioCompressDestruct(QelAudioCompress* compressor);
void QelAudioCompressEnable(QelAudioCompress* compressor);
void QelAudioCompressDisable(QelAudioCompress* compressor);
// count samples over all channels; in and out may be the same buffer.
void QelAudioCompressExecute(const int16_t* in, int16_t* out, uint32_t count,
                             QelAudioCompress* compressor);
