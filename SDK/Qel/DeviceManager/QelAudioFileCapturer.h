#pragma once
// A microphone played from a PCM WAV file (the canonical 44-byte header,
// 16-bit samples): a thread of its own reads one packet per interval on an
// absolute schedule and hands it to the owner as a "*PCM" audio frame,
// optionally looping over the file.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelThread.h"

struct QelAudioFileCapturer;

// The frame lives only for the call.
typedef void (*QelAudioFileCapturerFrameCallback)(QelAudioFileCapturer* capturer,
                                                  QelAudioFrame* frame, void* userData);
// Called once on the reading thread when a file without loop has ended; it
// must not start the capturer again.
typedef void (*QelAudioFileCapturerEndCallback)(QelAudioFileCapturer* capturer, void* userData);

struct QelAudioFileCapturer
{
    QelAudioFileCapturerFrameCallback frameCallback;
    QelAudioFileCapturerEndCallback endCallback;
    void* userData;
    QelAllocator* allocator;
    FILE* file; // closed once, under the mutex
    std::atomic<bool> running;
    QelThread thread;
    QelInterruptableSleeper sleeper; // Stop cuts the thread's wait short
    bool haveThread;                 // constructed and not yet destroyed (it may have ended)
    QelMutex mutex;
    int32_t state;          // 0 running, 1 stopping, 2 stopped
    int64_t packetInterval; // ms
    bool loop;
    char* fileName;
    uint32_t sampleRate;
    uint32_t channels;
    uint32_t bitsPerSample;
    uint32_t samplesPerPacket; // over all channels
    uint64_t bytesPerPacket;
    int64_t startTime;            // monotonic ns at which the thread began
    std::atomic<uint32_t> volume; // percent, not capped
    uint32_t startDelay;          // ms
};

bool QelAudioFileCapturerInitialize();
void QelAudioFileCapturerUninitialize();

QelAudioFileCapturer* QelAudioFileCapturerConstruct(QelAudioFileCapturer* capturer,
                                                    QelAllocator* allocator);
void QelAudioFileCapturerDestruct(QelAudioFileCapturer* capturer);
bool QelAudioFileCapturerStart(QelAudioFileCapturer* capturer, const char* fileName,
                               QelAudioFileCapturerFrameCallback frameCallback,
                               QelAudioFileCapturerEndCallback endCallback, int64_t packetInterval,
                               bool loop, uint32_t startDelay, void* userData);
void QelAudioFileCapturerStop(QelAudioFileCapturer* capturer);
bool QelAudioFileCapturerIsStarted(QelAudioFileCapturer* capturer);
void QelAudioFileCapturerSetVolume(QelAudioFileCapturer* capturer, uint32_t percent);
void QelAudioFileCapturerGetVolume(QelAudioFileCapturer* capturer, uint32_t* percent);
