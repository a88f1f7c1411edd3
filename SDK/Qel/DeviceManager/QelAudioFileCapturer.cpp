/*
 * Plays a 16-bit PCM WAV file as if it were live input. Start checks the header, derives the
 * packet size from the interval and starts a thread that reads a packet, scales and measures it,
 * calls back and sleeps until the next slot. The mutex guards the state and the closing of the
 * file, while the running flag and the sleeper let Stop cut a wait short. When the file ends by
 * itself, the thread object stays behind until the next Stop or Start joins it.
 */
#include "QelAudioFileCapturer.h"

#include <algorithm>
#include <cstring>

#include "QelAudioDeviceCommon.h"
#include "SDK/Qel/Audio/Common/QelPcmFrame.h"
#include "SDK/Qel/Audio/Common/QelVolumeAdjust.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;

// Bytes before the first sample: Start reads this many, and a looping file is rewound to this
// offset.
constexpr size_t kHeaderSize = 44;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters: 44 AC 00 00 gives 0xAC44, which is 44100. The top byte is widened first because it
// could otherwise be shifted into the sign bit of an int.
uint32_t U32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

uint16_t U16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

// Closes the file at most once, whoever gets there first (the reading thread
// at the end of the file, or Stop).
void CloseFile(QelAudioFileCapturer* c)
{
    // ReadPacket and Stop call this with the mutex already held, so the lock nests on the same
    // thread. The null test under the lock turns a second close into a no-op.
    QelMutexLocker lock(&c->mutex);
    if (c->file != nullptr)
    {
        fclose(c->file);
        c->file = nullptr;
    }
}

// Joins and destroys a thread left from a run, also one that ended by itself
// at the end of its file. Never called on the reading thread itself.
void ReleaseThread(QelAudioFileCapturer* c)
{
    // A Stop made from inside a callback runs on the reading thread, which cannot join itself.
    // haveThread then stays true, and a later Stop from another thread does the join.
    if (c->haveThread && QelThreadSelf() != &c->thread)
    {
        QelThreadDestruct(&c->thread);
        c->haveThread = false;
    }
}

void ReleaseFileName(QelAudioFileCapturer* c)
{
    if (c->fileName != nullptr)
    {
        // The allocator is given the size used at allocation, terminator included, so the stored
        // name must not be shortened in place.
        QelAllocatorDeallocate(c->allocator, c->fileName, strlen(c->fileName) + 1);
        c->fileName = nullptr;
    }
}

// The canonical header, checked in its byte order; logs the first fault.
bool ReadHeader(QelAudioFileCapturer* c, const uint8_t* h)
{
    if (memcmp(h, "RIFF", 4) != 0)
    {
        QEL_LOG_ERROR(g_log, "Unable to find RIFF header");
        return false;
    }
    const uint32_t riffSize = U32(h + 4);
    QEL_LOG_INFO(g_log, "wave fileSize %dk", int(riffSize / 1024));
    // Measuring the length moves the position to the end; the seek after it puts it back to byte
    // 44, where the first packet is read.
    if (fseek(c->file, 0, SEEK_END) != 0)
        return false;
    const long length = ftell(c->file);
    if (length < 0 || fseek(c->file, long(kHeaderSize), SEEK_SET) != 0)
        return false;
    // The header's size leaves out the eight bytes of the tag and of the size itself: a file of
    // 3572 bytes must carry 3564. The subtraction cannot wrap, as Start has already read 44 bytes.
    if (uint64_t(length) - 8 != riffSize)
    {
        QEL_LOG_ERROR(g_log, "File size %d does not match header %d", int(length - 8),
                      int(riffSize));
        return false;
    }
    if (memcmp(h + 8, "WAVE", 4) != 0)
    {
        QEL_LOG_ERROR(g_log, "Unable to find WAVE header");
        return false;
    }
    if (memcmp(h + 12, "fmt ", 4) != 0)
    {
        QEL_LOG_ERROR(g_log, "Unable to find fmt header");
        return false;
    }
    QEL_LOG_INFO(g_log, "waveHeaderSize %d", int(U32(h + 16)));
    if (U16(h + 20) != 1)
    {
        QEL_LOG_ERROR(g_log, "Wrong Wave Type, Not PCM");
        return false;
    }
    // Stored before the remaining checks, so after a refused file these fields keep its values
    // until a later Start gets this far.
    c->channels = U16(h + 22);
    c->sampleRate = U32(h + 24);
    c->bitsPerSample = U16(h + 34);
    QEL_LOG_DEBUG(g_log, "Number Of Channels = %d", int(c->channels));
    QEL_LOG_DEBUG(g_log, "Sample Rate = %d", int(c->sampleRate));
    QEL_LOG_DEBUG(g_log, "Byte Rate = %d", int(U32(h + 28)));
    QEL_LOG_DEBUG(g_log, "Block Align = %d", int(U16(h + 32)));
    QEL_LOG_DEBUG(g_log, "Bits Per Sample = %d", int(c->bitsPerSample));
    // Packets are scaled, measured and handed on as 16-bit samples: another
    // width would be misread (and an 8-bit packet read past its end).
    if (c->bitsPerSample != 16)
    {
        QEL_LOG_ERROR(g_log, "Unsupported Bits Per Sample %d", int(c->bitsPerSample));
        return false;
    }
    if (memcmp(h + 36, "data", 4) != 0)
    {
        QEL_LOG_ERROR(g_log, "Unable to find DATA header");
        return false;
    }
    QEL_LOG_DEBUG(g_log, "Data Size = %d", int(U32(h + 40)));
    return true;
}

// Works on the packet in place: scaling comes first, so the energy is that of the samples the
// callback receives. A failure drops this packet and the run goes on.
void Deliver(QelAudioFileCapturer* c, int16_t* samples)
{
    QEL_LOG_INFO(g_log, "PCMFrame %d %d %d", int(c->bitsPerSample), int(c->sampleRate),
                 int(c->channels));
    QelPcmFrame pcm;
    if (QelPcmFrameConstruct(&pcm, c->bitsPerSample, c->sampleRate, c->channels, c->allocator) ==
        nullptr)
    {
        QEL_LOG_ERROR(g_log, "Audio Frame Create Failed!");
        return;
    }
    // Read once, so a SetVolume from another thread takes effect between packets and not within
    // one. At 100 the samples go out as they were read; a value of 40000 is passed on as 32767.
    const uint32_t volume = c->volume.load();
    if (volume != 100)
        QelVolumeAdjustAmplitude_SSE2_(samples, samples, c->samplesPerPacket,
                                       int32_t(std::min<uint32_t>(volume, 32767)));
    QelAudioFrame frame;
    // If either call fails, frame was not constructed, so pcm alone is destroyed.
    if (!QelPcmFrameSetSamples(&pcm, c->samplesPerPacket, samples) ||
        QelAudioFrameConstruct(&frame, &pcm, c->startTime, QelTimeGetCurrentWallTime(),
                               c->allocator) == nullptr)
    {
        QEL_LOG_ERROR(g_log, "Audio Frame Create Failed!");
        QelPcmFrameDestruct(&pcm);
        return;
    }
    QelAudioFrameSetEnergy(
        &frame, QelVolumeAdjustGetVolume(samples, c->samplesPerPacket, c->channels, true));
    // Runs on the reading thread without the mutex, so the callback may call IsStarted or Stop.
    c->frameCallback(c, &frame, c->userData);
    QEL_LOG_DEBUG(g_log, "File capturer (non disk read) callback called");
    QelAudioFrameDestruct(&frame);
    QelPcmFrameDestruct(&pcm);
}

// One packet at its time; false when the file has ended without loop.
bool ReadPacket(QelAudioFileCapturer* c)
{
    const size_t bytes = size_t(c->bytesPerPacket);
    auto* packet = static_cast<int16_t*>(QelAllocatorAllocate(c->allocator, bytes));
    // The file position has not moved yet, so the next slot tries the same bytes again.
    if (packet == nullptr)
    {
        QEL_LOG_ERROR(g_log, "Audio Frame Create Failed!");
        return true;
    }
    // Only this thread reads while it runs; Stop closes the file after the
    // join.
    const size_t got = fread(packet, 1, bytes, c->file);
    bool more = true;
    // An incomplete last packet is not delivered: with 3528-byte packets, 8000 bytes of samples
    // give two packets and leave out 944 bytes. With loop, this slot just rewinds and the first
    // packet follows one interval later.
    if (got == bytes)
        Deliver(c, packet);
    else if (c->loop)
        fseek(c->file, long(kHeaderSize), SEEK_SET);
    else
    {
        bool ended = false;
        {
            QelMutexLocker lock(&c->mutex);
            // A Stop that came first owns the ending: no end callback then.
            ended = c->running.load();
            c->running = false;
            // Goes straight to stopped without passing 1, as there is no join to wait for on this
            // path.
            c->state = 2;
            CloseFile(c);
        }
        // Called after the mutex is released and with the state already 2, so the owner sees a
        // stopped capturer from inside the callback.
        if (ended && c->endCallback != nullptr)
            c->endCallback(c, c->userData);
        more = false;
    }
    QelAllocatorDeallocate(c->allocator, packet, bytes);
    return more;
}

void* ThreadLoop(QelThread*, void* userData)
{
    auto* c = static_cast<QelAudioFileCapturer*>(userData);
    // Set before the first packet, because Deliver passes it into each frame. The start delay is
    // not included.
    c->startTime = QelTimeGetCurrentMonotonicTime();
    const QelTime base = c->startTime + QelTimeMsecs(c->startDelay);
    QelDeviceSleepUntil(base, &c->running, &c->sleeper);
    QelTime offset = 0;
    while (QelAudioFileCapturerIsStarted(c))
    {
        if (!ReadPacket(c))
            break;
        // Slots are counted from base and not from the present time, so the work on a packet does
        // not add up to drift. At 20 ms the packets are due at base, base + 20 and base + 40, even
        // if one of them took 5 ms.
        offset += QelTimeMsecs(c->packetInterval);
        QelDeviceSleepUntil(base + offset, &c->running, &c->sleeper);
    }
    return nullptr;
}

// Undoes a Start that failed after opening.
bool FailStart(QelAudioFileCapturer* c)
{
    // The file is closed while the state is still 0, so another Start cannot store its own file in
    // the field before this one is gone.
    CloseFile(c);
    QelMutexLocker lock(&c->mutex);
    c->running = false;
    c->state = 2;
    return false;
}

} // namespace

bool QelAudioFileCapturerInitialize()
{
    g_log = QelLogRegisterCategory("QelLogAudioFileCapturer", "Reads audio frames from file.");
    return g_log != QEL_LOG_CATEGORY_INVALID;
}

void QelAudioFileCapturerUninitialize()
{
    g_log = QEL_LOG_CATEGORY_INVALID;
}

QelAudioFileCapturer* QelAudioFileCapturerConstruct(QelAudioFileCapturer* c,
                                                    QelAllocator* allocator)
{
    c->frameCallback = nullptr;
    c->endCallback = nullptr;
    c->userData = nullptr;
    c->allocator = allocator;
    c->file = nullptr;
    c->running = false;
    c->haveThread = false;
    // The sleeper and the mutex are the parts that can fail here. The sleeper is undone if the
    // mutex fails, so after a null return Destruct must not be called.
    if (QelInterruptableSleeperConstruct(&c->sleeper) == nullptr)
        return nullptr;
    if (QelMutexConstruct(&c->mutex) == nullptr)
    {
        QelInterruptableSleeperDestruct(&c->sleeper);
        return nullptr;
    }
    c->state = 2;
    c->packetInterval = 0;
    c->loop = false;
    c->fileName = nullptr;
    c->sampleRate = 0;
    c->channels = 0;
    c->bitsPerSample = 0;
    c->samplesPerPacket = 0;
    c->bytesPerPacket = 0;
    c->startTime = 0;
    c->volume = 100;
    c->startDelay = 0;
    return c;
}

void QelAudioFileCapturerDestruct(QelAudioFileCapturer* c)
{
    // Must come first: it joins the thread, which uses the mutex and the sleeper destroyed below.
    QelAudioFileCapturerStop(c);
    ReleaseFileName(c);
    QelMutexDestruct(&c->mutex);
    QelInterruptableSleeperDestruct(&c->sleeper);
}

bool QelAudioFileCapturerStart(QelAudioFileCapturer* c, const char* fileName,
                               QelAudioFileCapturerFrameCallback frameCallback,
                               QelAudioFileCapturerEndCallback endCallback, int64_t packetInterval,
                               bool loop, uint32_t startDelay, void* userData)
{
    {
        QelMutexLocker lock(&c->mutex);
        // A running capturer keeps its file and callbacks; the new arguments are ignored and the
        // call still succeeds.
        if (c->state == 0)
            return true;
    }
    // A Stop on another thread keeps state 1 until it has joined the reading thread. Going on
    // earlier would reuse the thread and file fields of the old run.
    while (QelAudioDeviceLockedRead(&c->mutex, c->state) == 1)
    {
        QelThreadSleep(QelTimeMsecs(100));
        QEL_LOG_DEBUG(g_log, "Closing state, polling for close state.");
    }
    if (frameCallback == nullptr || fileName == nullptr)
        return false;
    {
        QelMutexLocker lock(&c->mutex);
        // Tested again because the mutex was free in between: another Start may have come first,
        // and then its run stands.
        if (c->state != 2)
            return true;
        // Claims the capturer before the file is opened, so a second Start returns early. A
        // failure after this point has to go through FailStart, which gives the claim back.
        c->running = true;
        c->frameCallback = frameCallback;
        c->endCallback = endCallback;
        c->userData = userData;
        c->packetInterval = packetInterval;
        c->loop = loop;
        c->startDelay = startDelay;
        c->state = 0;
    }
    // The thread of an earlier run that ended by itself.
    ReleaseThread(c);
    ReleaseFileName(c);
    const size_t nameSize = strlen(fileName) + 1;
    // The copy is a record; the file is opened by the caller's string, so a failed copy does not
    // stop the run.
    c->fileName = static_cast<char*>(QelAllocatorAllocate(c->allocator, nameSize));
    if (c->fileName != nullptr)
        memcpy(c->fileName, fileName, nameSize);
    FILE* file = fopen(fileName, "rb");
    if (file == nullptr)
    {
        QEL_LOG_ERROR(g_log, "Unable to open  file %s", fileName);
        return FailStart(c);
    }
    QelAudioDeviceLockedWrite(&c->mutex, c->file, file);
    auto* header = static_cast<uint8_t*>(QelAllocatorAllocate(c->allocator, kHeaderSize));
    if (header == nullptr)
    {
        QEL_LOG_ERROR(g_log, "Unable to allocate input data %d", int(kHeaderSize));
        return FailStart(c);
    }
    const size_t got = fread(header, 1, kHeaderSize, file);
    bool valid = got == kHeaderSize;
    if (!valid)
        QEL_LOG_ERROR(g_log,
                      "Unable to read  file due to size mismatch file size: %d bytes read: %d",
                      int(kHeaderSize), int(got));
    else
        valid = ReadHeader(c, header);
    QelAllocatorDeallocate(c->allocator, header, kHeaderSize);
    if (!valid)
        return FailStart(c);
    // Counted over all channels: stereo at 44100 Hz with 20 ms gives 2 * 44100 * 20 / 1000 = 1764
    // samples, which is 3528 bytes.
    c->samplesPerPacket = uint32_t(c->channels * c->sampleRate * uint32_t(packetInterval)) / 1000;
    c->bytesPerPacket = uint64_t(c->samplesPerPacket) * c->bitsPerSample / 8;
    QEL_LOG_INFO(g_log, "%lld %d %d %d", (long long)packetInterval, int(c->sampleRate),
                 int(c->channels), int(c->bitsPerSample));
    QEL_LOG_INFO(g_log, "bytesPerFrame %lu", (unsigned long)c->bytesPerPacket);
    // An empty packet would never reach the end of the file; samples are
    // measured per channel, so a packet holds whole sample frames.
    if (packetInterval <= 0 || c->samplesPerPacket == 0 || c->samplesPerPacket % c->channels != 0)
    {
        // Stereo at 11025 Hz with 20 ms ends here, as 441 samples cannot be shared by two
        // channels. A header with zero channels gives zero samples and is caught before the modulo
        // could divide by zero.
        QEL_LOG_ERROR(g_log, "Invalid packet size %lu", (unsigned long)c->bytesPerPacket);
        return FailStart(c);
    }
    const int32_t priority = (QelThreadGetPriorityMax() + QelThreadGetPriorityMin()) / 2;
    if (QelThreadConstruct(&c->thread, "File Capturer", priority, 0, ThreadLoop, c) == nullptr)
    {
        QEL_LOG_ERROR(g_log, "THREAD FAILED %p", static_cast<void*>(nullptr));
        return FailStart(c);
    }
    c->haveThread = true;
    if (!QelThreadStart(&c->thread))
    {
        QEL_LOG_ERROR(g_log, "THREAD FAILED %p", static_cast<void*>(&c->thread));
        QelThreadDestruct(&c->thread);
        c->haveThread = false;
        return FailStart(c);
    }
    return true;
}

void QelAudioFileCapturerStop(QelAudioFileCapturer* c)
{
    {
        QelMutexLocker lock(&c->mutex);
        // A capturer that is already stopped skips this, but the rest of the function still runs
        // to release what its last run left.
        if (c->state == 0)
        {
            c->running = false;
            c->state = 1;
        }
    }
    // Wake and join are done without the mutex: the reading thread takes it in IsStarted and at
    // the end of the file, so holding it here would block the join.
    QelInterruptableSleeperWake(&c->sleeper);
    // Also a thread that ended by itself at the end of its file.
    ReleaseThread(c);
    ReleaseFileName(c);
    QelMutexLocker lock(&c->mutex);
    // State 2 lets a polling Start go on, but that Start needs this mutex too, so the file is
    // closed before it gets in.
    if (c->state == 1)
        c->state = 2;
    CloseFile(c);
}

bool QelAudioFileCapturerIsStarted(QelAudioFileCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    return c->running.load();
}

void QelAudioFileCapturerSetVolume(QelAudioFileCapturer* c, uint32_t percent)
{
    // Values above 100 are accepted here; the limit is applied when a packet is delivered.
    c->volume = percent;
}

void QelAudioFileCapturerGetVolume(QelAudioFileCapturer* c, uint32_t* percent)
{
    *percent = c->volume.load();
}
