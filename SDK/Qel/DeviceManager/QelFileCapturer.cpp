/*
 * Plays raw video frames from a file through a callback, paced by the interval in the record
 * headers. Start preloads up to bufferFrames records and then picks a mode: with fewer in the
 * file, LoopPlayer cycles through the queue; otherwise BufferThread keeps refilling the queue from
 * disk while DiskReader pops and delivers. The threads share the queue and the interval under the
 * mutex, and the running flag ends them. Stop and failed starts both go through Halt, which
 * destructs the threads before it frees the queue and closes the file. Capability and Read use a
 * file handle of their own and no threads.
 */
#include "QelFileCapturer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QelAudioDeviceCommon.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;

// The line feed must be among these 99 bytes, so a header has at most 98 characters of text.
constexpr size_t kMaxLine = 99;         // header line with its line feed
// At least ten frames must be queued before one is taken, so a delivery leaves nine or more
// behind.
constexpr size_t kDeliverAbove = 9;     // the disk reader hands out only above this
constexpr uint32_t kDefaultTarget = 60; // queued frames in disk mode

// One frame read from the file; its data follows the record in the same block.
struct Record
{
    size_t size;
    QelMediaFormat format;
    int32_t width;
    int32_t height;
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// The initial values mean "key not seen": -1 for the numbers, 0 for interval. ReadRecord and the
// capability probe test for them after parsing.
struct Header
{
    int64_t version = -1;
    int64_t width = -1;
    int64_t height = -1;
    int64_t size = -1;
    int64_t interval = 0;
    bool haveFormat = false;
    QelMediaFormat format = {0};
};

// The array reference accepts only four-character literals (the fifth element is the terminator),
// and constexpr lets the result serve as a case label.
constexpr uint32_t Code(const char (&t)[5])
{
    return QEL_MEDIAFORMAT_FOURCC(t[0], t[1], t[2], t[3]);
}

// The least number of bytes a frame of the format needs, 0 when the format
// is not one the converters know (any size is taken then).
uint64_t MinimumSize(uint32_t code, uint64_t w, uint64_t h)
{
    // Chroma dimensions round up so that odd sizes are covered: a width of 5 needs 3 chroma
    // samples. ReadRecord limits w and h to INT32_MAX first, so even 4 * w * h fits in 64 bits.
    const uint64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (code)
    {
    case Code("I420"):
    case Code("YU12"):
    case Code("420f"):
    case Code("420v"):
    case Code("NV12"):
    case Code("NV21"):
    case Code("M420"):
        // Full luma plus two quarter-size chroma planes, interleaved or not: 640x480 gives 307200
        // + 2 * 320 * 240 = 460800.
        return w * h + 2 * cw * ch;
    case Code("YUYV"):
    case Code("YUY2"):
    case Code("2vuy"):
    case Code("yuvs"):
    case Code("UYVY"):
    case Code("HDYC"):
    case Code("yuv2"):
    case Code("yuvu"):
        // Each pair of pixels takes four bytes, and an odd last pixel still takes a whole pair: a
        // width of 5 needs 12 bytes a row.
        return 4 * cw * h;
    case Code("BYR1"):
        return w * h;
    case Code("BYR2"):
        return 2 * w * h;
    case Code("24BG"):
    case Code("raw "):
        return 3 * w * h;
    case Code("BGRA"):
    case Code("RGBA"):
    case Code("ARGB"):
        return 4 * w * h;
    default:
        return 0;
    }
}

bool ParseInt(const char* text, int64_t* out)
{
    // strtoll would turn empty text into 0 with nothing left over, which the check below would
    // accept.
    if (*text == '\0')
        return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an older error
    // would otherwise refuse a good number.
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

// Parses "key=value,..." (the line without its line feed). The probe does
// not know "rate". False for an entry without "=" or a value that is not a
// number; unknown keys are ignored.
bool ParseHeader(char* line, Header* h, bool probe)
{
    // The version key has to come first. This also rejects most frame data quickly when
    // BufferThread is searching for the next header.
    if (strncmp(line, "version=", 8) != 0)
        return false;
    for (char* entry = line; entry != nullptr;)
    {
        // The line is cut up in place: commas and equals signs become terminators, so the caller's
        // buffer is no longer whole afterwards. A trailing comma leaves an empty last entry, which
        // has no "=" and fails the line.
        char* next = strchr(entry, ',');
        if (next != nullptr)
            *next++ = '\0';
        char* value = strchr(entry, '=');
        if (value == nullptr)
            return false;
        *value++ = '\0';
        int64_t number = 0;
        if (strcmp(entry, "format") == 0)
        {
            if (strlen(value) == 0 || strlen(value) > 4)
                return false;
            QelMediaFormatConstructFromCStr(&h->format, value);
            h->haveFormat = true;
        }
        else if (strcmp(entry, "version") == 0 || strcmp(entry, "width") == 0 ||
                 strcmp(entry, "height") == 0 || strcmp(entry, "size") == 0 ||
                 strcmp(entry, "interval") == 0 || (!probe && strcmp(entry, "rate") == 0))
        {
            if (!ParseInt(value, &number))
                return false;
            // The last branch can only be "rate", in frames per second. It is converted to
            // nanoseconds with rounding: 60 gives (1000000000 + 30) / 60 = 16666667, where plain
            // division would give 16666666. When both rate and interval are present, the later one
            // wins.
            if (strcmp(entry, "version") == 0)
                h->version = number;
            else if (strcmp(entry, "width") == 0)
                h->width = number;
            else if (strcmp(entry, "height") == 0)
                h->height = number;
            else if (strcmp(entry, "size") == 0)
                h->size = number;
            else if (strcmp(entry, "interval") == 0)
                h->interval = number;
            else if (number <= 0)
                return false;
            else
                h->interval = (1000000000LL + number / 2) / number;
        }
        entry = next;
    }
    return true;
}

// Reads one header line with its line feed; false without one within the
// limit (what was read stays consumed).
bool ReadLine(FILE* file, char (&line)[kMaxLine + 1])
{
    size_t n = 0;
    while (n < kMaxLine)
    {
        // Kept as int so that a 0xFF byte in frame data is not mistaken for EOF.
        const int ch = fgetc(file);
        if (ch == EOF)
            return false;
        if (ch == '\n')
        {
            line[n] = '\0';
            return true;
        }
        line[n++] = char(ch);
    }
    return false;
}

// Bad covers malformed headers, truncated data and failed allocations alike; callers do not tell
// them apart.
enum class ReadResult
{
    Ok,
    End, // the end of the file where a record would begin
    Bad,
};

// The size passed back must equal the one allocated, so r->size has to be set before any path
// leads here and must not change later.
void FreeRecord(QelAllocator* allocator, Record* r)
{
    QelAllocatorDeallocate(allocator, r, sizeof(Record) + r->size);
}

// One record. A record whose data is smaller than its format and dimensions
// need is refused: the converters would read past it.
ReadResult ReadRecord(QelFileCapturer* c, FILE* file, Record** out)
{
    // Looks one byte ahead to tell a clean end from a cut-off record: only a file with no byte
    // left gives End, while a partial header gives Bad.
    const int first = fgetc(file);
    if (first == EOF)
        return ReadResult::End;
    ungetc(first, file);
    char line[kMaxLine + 1];
    Header h;
    if (!ReadLine(file, line) || !ParseHeader(line, &h, false))
        return ReadResult::Bad;
    // Width and height are bounded because they are narrowed to int32_t below. The || order
    // matters: MinimumSize is reached only with positive, bounded dimensions. For a format it does
    // not know it returns 0, and any positive size passes.
    if (h.version == -1 || h.width <= 0 || h.height <= 0 || h.size <= 0 || h.interval <= 0 ||
        !h.haveFormat || h.width > INT32_MAX || h.height > INT32_MAX ||
        h.format.code == QelVideoFrameGetYuv420FourCC() ||
        uint64_t(h.size) < MinimumSize(h.format.code, uint64_t(h.width), uint64_t(h.height)))
        return ReadResult::Bad;
    // Stored as soon as the header is accepted, so the interval changes even if the allocation or
    // the data read then fails.
    QelAudioDeviceLockedWrite(&c->mutex, c->interval, h.interval);
    auto* r = static_cast<Record*>(QelAllocatorAllocate(c->allocator, sizeof(Record) + h.size));
    if (r == nullptr)
    {
        // The data is skipped so the next record can still be read.
        fseek(file, long(h.size), SEEK_CUR);
        return ReadResult::Bad;
    }
    // Set before the read, since FreeRecord needs it when the data turns out short.
    r->size = size_t(h.size);
    r->format = h.format;
    r->width = int32_t(h.width);
    r->height = int32_t(h.height);
    if (fread(r->Data(), 1, r->size, file) != r->size)
    {
        FreeRecord(c->allocator, r);
        return ReadResult::Bad;
    }
    *out = r;
    return ReadResult::Ok;
}

// Takes over the record either way: it is queued, or freed when the push fails. The caller must
// not touch it after false.
bool Enqueue(QelFileCapturer* c, Record* r)
{
    QelMutexLocker lock(&c->mutex);
    void* p = r;
    if (QelDeque_QelVoidPtrPushBack(&c->frames, &p))
        return true;
    FreeRecord(c->allocator, r);
    return false;
}

size_t QueueSize(QelFileCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    return QelDeque_QelVoidPtrSize(&c->frames);
}

// The queue holds bare pointers, so the records have to be freed one by one before the queue is
// destructed. It is also used for the local queue of QelFileCapturerRead.
void FreeQueue(QelFileCapturer* c, QelDeque_QelVoidPtr* frames)
{
    QelMutexLocker lock(&c->mutex);
    while (!QelDeque_QelVoidPtrEmpty(frames))
    {
        FreeRecord(c->allocator, static_cast<Record*>(*QelDeque_QelVoidPtrFront(frames)));
        QelDeque_QelVoidPtrPopFront(frames);
    }
}

// The frame is a view over the record's own bytes, so the record must outlive the callback;
// callers free it only after this returns. If the view cannot be constructed, the frame is dropped
// without a callback.
void Deliver(QelFileCapturer* c, Record* r, QelTime elapsed, QelTime timeStamp,
             QelFileCapturerFrameCallback callback, void* userData, const char* debug)
{
    QelVideoFrame view;
    if (QelVideoFrameConstructFromStaticBuffer(&view, r->Data(), r->size, &r->format, r->width,
                                               r->height, 1, 1, elapsed, timeStamp,
                                               c->allocator) == nullptr)
        return;
    if (callback != nullptr)
    {
        callback(c, &view, userData);
        if (debug != nullptr)
            QEL_LOG_DEBUG(g_log, "%s", debug);
    }
    QelVideoFrameDestruct(&view);
}

// Zero until a first header has been accepted, which DiskReader uses to detect that it has no pace
// yet.
QelTime Interval(QelFileCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->interval);
}

// The refill level is three quarters of the preload: with 100 frames, Start queues 100 and
// BufferThread begins reading once fewer than 75 remain.
uint32_t Target(uint32_t bufferFrames)
{
    if (bufferFrames == 0)
        return kDefaultTarget;
    return std::max<uint32_t>(1, bufferFrames - uint32_t(bufferFrames * 0.25));
}

// The end-of-file flag is set only by a read that fails, so one byte is tried and pushed back.
bool AtEnd(FILE* file)
{
    const int ch = fgetc(file);
    if (ch == EOF)
        return true;
    ungetc(ch, file);
    return false;
}

// Carries on from the file position where Start's preload stopped, so no record is skipped or
// repeated on the first pass.
void* BufferThread(QelThread*, void* userData)
{
    auto* c = static_cast<QelFileCapturer*>(userData);
    const uint32_t target = Target(c->bufferFrames);
    while (c->running.load())
    {
        // A file without a single good record stops the reading until the
        // next wake-up instead of spinning.
        bool readSinceRewind = true;
        while (c->running.load() && QueueSize(c) < target)
        {
            Record* r = nullptr;
            // Remembered because a bad record may have consumed any amount of its header or data;
            // the search restarts from its beginning.
            const long at = ftell(c->file);
            const ReadResult result = ReadRecord(c, c->file, &r);
            if (result == ReadResult::Ok)
            {
                readSinceRewind = true;
                if (Enqueue(c, r))
                    QelInterruptableSleeperWake(&c->readerSleeper);
            }
            else if (result == ReadResult::Bad && at >= 0)
            {
                // Skip one line and look for the next header there.
                fseek(c->file, at, SEEK_SET);
                // Consumes through the next line feed or at most 99 bytes, so each failed attempt
                // moves forward and the search cannot stay at one spot.
                char line[kMaxLine + 1];
                ReadLine(c->file, line);
            }
            if (AtEnd(c->file))
            {
                clearerr(c->file);
                fseek(c->file, 0, SEEK_SET);
                // The flag starts true, so the first end of file always rewinds. A second end
                // without a good record in between leaves the loop; the file is then already back
                // at its start for the next try.
                if (!readSinceRewind)
                    break;
                readSinceRewind = false;
            }
        }
        // Only Halt wakes this sleeper. DiskReader does not signal when it takes a frame, so the
        // queued frames must last through a wait of up to 100 ms.
        QelInterruptableSleeperSleep(&c->bufferSleeper, QelTimeMsecs(100));
    }
    return nullptr;
}

// Keeps a running schedule in wakeUp and moves it on by one interval per delivered frame, not from
// the current time, so small delays do not add up.
void* DiskReader(QelThread*, void* userData)
{
    auto* c = static_cast<QelFileCapturer*>(userData);
    QelTime wakeUp = QelTimeGetCurrentMonotonicTime();
    while (c->running.load())
    {
        const QelTime now = QelTimeGetCurrentMonotonicTime();
        const QelTime interval = Interval(c);
        if (interval <= 0)
        {
            // No record read yet: nothing to pace by.
            QelInterruptableSleeperSleep(&c->readerSleeper, QelTimeMsecs(5));
            continue;
        }
        // More than four intervals off in either direction restarts the schedule at now. At 40 ms
        // per frame that is 160 ms; without it, a long stall would be followed by a burst of
        // frames to catch up.
        if (wakeUp < now - 4 * interval || wakeUp > now + 4 * interval)
        {
            QEL_LOG_DEBUG(g_log, "File capturer thread woke up too early or too late; "
                                 "resetting wake up time");
            wakeUp = now;
        }
        Record* r = nullptr;
        {
            // The lock covers only the pop. Delivery happens outside it, so a slow callback does
            // not block BufferThread from queueing.
            QelMutexLocker lock(&c->mutex);
            if (QelDeque_QelVoidPtrSize(&c->frames) > kDeliverAbove)
            {
                r = static_cast<Record*>(*QelDeque_QelVoidPtrFront(&c->frames));
                QelDeque_QelVoidPtrPopFront(&c->frames);
            }
        }
        if (r != nullptr)
        {
            wakeUp += interval;
            Deliver(c, r, wakeUp, QelTimeGetCurrentWallTime(), c->frameCallback, c->userData,
                    "File capturer (disk read) callback called");
            FreeRecord(c->allocator, r);
            QelDeviceSleepUntil(wakeUp, &c->running, &c->readerSleeper);
        }
        else
        {
            // Until the buffer thread brings a frame, bounded by the next
            // wake-up (the clock is read again every few ms). A long wait
            // leaves the schedule behind, and the reset above restarts it.
            QelInterruptableSleeperSleepUntil(
                &c->readerSleeper,
                std::min(wakeUp + interval, QelTimeGetCurrentMonotonicTime() + QelTimeMsecs(5)));
        }
    }
    return nullptr;
}

// Used when the whole file fits in the queue. Records are visited by index and never popped, so
// they can be played again and again.
void* LoopPlayer(QelThread*, void* userData)
{
    auto* c = static_cast<QelFileCapturer*>(userData);
    QelTime reference = QelTimeGetCurrentMonotonicTime();
    // Read once, because nothing reads further records in this mode: the pace is that of the
    // file's last record.
    const QelTime interval = Interval(c);
    for (size_t index = 0; c->running.load();)
    {
        const QelTime now = QelTimeGetCurrentMonotonicTime();
        // Normally one interval after the previous wake-up; when the schedule is over two
        // intervals behind or one ahead, one interval from now. With 40 ms and a reference of 100,
        // now = 150 gives 140, but now = 200 gives 240.
        const QelTime wakeUp = (reference + 2 * interval < now || reference > now + interval)
                                   ? now + interval
                                   : reference + interval;
        Record* r = nullptr;
        size_t count = 0;
        {
            QelMutexLocker lock(&c->mutex);
            count = QelDeque_QelVoidPtrSize(&c->frames);
            // The pointer is used after the lock is released. That holds because Halt destructs
            // this thread before it frees the queue.
            r = static_cast<Record*>(*QelDeque_QelVoidPtrAt(&c->frames, index));
        }
        Deliver(c, r, wakeUp, QelTimeGetCurrentWallTime(), c->frameCallback, c->userData,
                "File capturer (non disk read) callback called");
        QelDeviceSleepUntil(wakeUp, &c->running, &c->readerSleeper);
        reference = wakeUp;
        // count is at least 1 here: Start refuses a file without a record when bufferFrames is not
        // 0, and chooses disk mode when it is 0.
        index = (index + 1) % count;
    }
    return nullptr;
}

// Reports construction separately from success, so Halt can destruct a thread that was constructed
// but failed to start or was not meant to. With start false, construction alone counts as success.
bool StartThread(QelThread* thread, const char* name, QelThreadEntryFn entry, void* userData,
                 bool start, bool* constructed)
{
    const int32_t priority = (QelThreadGetPriorityMax() + QelThreadGetPriorityMin()) / 2;
    *constructed = QelThreadConstruct(thread, name, priority, 0, entry, userData) != nullptr;
    return *constructed && (!start || QelThreadStart(thread));
}

void CloseFile(QelFileCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    if (c->file != nullptr)
    {
        fclose(c->file);
        c->file = nullptr;
    }
}

// Stops the threads (whatever was started of them), frees the queue and
// closes the file.
void Halt(QelFileCapturer* c)
{
    // Cleared before the wake-ups, so a thread that wakes sees it and leaves its loop instead of
    // going back to sleep.
    c->running = false;
    QelInterruptableSleeperWake(&c->readerSleeper);
    QelInterruptableSleeperWake(&c->bufferSleeper);
    if (c->haveReadingThread)
        QelThreadDestruct(&c->readingThread);
    if (c->haveBufferThread)
        QelThreadDestruct(&c->bufferThread);
    c->haveReadingThread = false;
    c->haveBufferThread = false;
    FreeQueue(c, &c->frames);
    // The state becomes 2 and the file is closed under one lock, so a waiting Start cannot open
    // its file into c->file before the old one is gone.
    QelMutexLocker lock(&c->mutex);
    c->frameCallback = nullptr;
    c->state = 2;
    CloseFile(c);
}

} // namespace

bool QelFileCapturerInitialize()
{
    g_log = QelLogRegisterCategory("QelLogFileCapturer", "Reads frames from file.");
    return g_log != QEL_LOG_CATEGORY_INVALID;
}

void QelFileCapturerUninitialize()
{
    g_log = QEL_LOG_CATEGORY_INVALID;
}

// Returns null on failure, after destructing what was already constructed in reverse order. State
// 2 lets the first Start proceed and makes Stop a no-op until then.
QelFileCapturer* QelFileCapturerConstruct(QelFileCapturer* c, QelAllocator* allocator)
{
    c->frameCallback = nullptr;
    c->userData = nullptr;
    c->allocator = allocator;
    c->file = nullptr;
    c->running = false;
    c->haveReadingThread = false;
    c->haveBufferThread = false;
    c->state = 2;
    c->interval = 0;
    c->bufferFrames = 0;
    c->diskMode = false;
    if (QelMutexConstruct(&c->mutex) == nullptr)
        return nullptr;
    if (QelInterruptableSleeperConstruct(&c->readerSleeper) == nullptr)
    {
        QelMutexDestruct(&c->mutex);
        return nullptr;
    }
    if (QelInterruptableSleeperConstruct(&c->bufferSleeper) == nullptr)
    {
        QelInterruptableSleeperDestruct(&c->readerSleeper);
        QelMutexDestruct(&c->mutex);
        return nullptr;
    }
    if (QelDeque_QelVoidPtrConstruct(&c->frames, allocator) == nullptr)
    {
        QelInterruptableSleeperDestruct(&c->bufferSleeper);
        QelInterruptableSleeperDestruct(&c->readerSleeper);
        QelMutexDestruct(&c->mutex);
        return nullptr;
    }
    return c;
}

void QelFileCapturerDestruct(QelFileCapturer* c)
{
    QelFileCapturerStop(c);
    QelDeque_QelVoidPtrDestruct(&c->frames);
    QelInterruptableSleeperDestruct(&c->bufferSleeper);
    QelInterruptableSleeperDestruct(&c->readerSleeper);
    QelMutexDestruct(&c->mutex);
}

bool QelFileCapturerStart(QelFileCapturer* c, const char* path, uint32_t bufferFrames,
                          QelFileCapturerFrameCallback callback, void* userData)
{
    // State 1 means a Stop is under way in another thread; starting now would reuse threads and a
    // file that are still being torn down.
    while (QelFileCapturerGetState(c) == 1)
    {
        QelThreadSleep(QelTimeMsecs(100));
        QEL_LOG_DEBUG(g_log, "Closing state, polling for close state.");
    }
    {
        QelMutexLocker lock(&c->mutex);
        // Already started: reports success but ignores the new path, callback and buffer size.
        // Test and change of state share one lock, so only one of two concurrent calls goes on to
        // open a file.
        if (c->state != 2)
            return true;
        c->file = fopen(path, "rb");
        if (c->file == nullptr)
        {
            c->running = false;
            return false;
        }
        c->frameCallback = callback;
        c->userData = userData;
        c->bufferFrames = bufferFrames;
        c->running = true;
        c->state = 0;
    }
    uint32_t read = 0;
    ReadResult result = ReadResult::Ok;
    // Preloads in the calling thread before any other thread exists, so the file needs no lock
    // here. With bufferFrames 0 the loop is skipped and a file without good records is not noticed
    // by Start.
    while (read < bufferFrames)
    {
        Record* r = nullptr;
        result = ReadRecord(c, c->file, &r);
        if (result != ReadResult::Ok || !Enqueue(c, r))
            break;
        ++read;
    }
    // A malformed record, or a file without one complete record, cannot play.
    if ((read < bufferFrames && result != ReadResult::End) || (read == 0 && bufferFrames != 0))
    {
        Halt(c);
        return false;
    }
    // With bufferFrames 100, a file of 40 records stops at End and is looped from memory. One of
    // 100 or more fills the preload and plays from disk, even if it holds exactly 100.
    c->diskMode = read == bufferFrames;
    // In loop mode the buffer thread is constructed but not started, as there is nothing left to
    // read. The && skips the second thread when the first fails, and its flag then stays false for
    // Halt.
    const bool started = c->diskMode
                             ? StartThread(&c->readingThread, "File Capturer", DiskReader, c, true,
                                           &c->haveReadingThread) &&
                                   StartThread(&c->bufferThread, "File Capturer Buffer",
                                               BufferThread, c, true, &c->haveBufferThread)
                             : StartThread(&c->readingThread, "File Capturer", LoopPlayer, c, true,
                                           &c->haveReadingThread) &&
                                   StartThread(&c->bufferThread, "File Capturer Buffer",
                                               BufferThread, c, false, &c->haveBufferThread);
    if (!started)
    {
        Halt(c);
        return false;
    }
    return true;
}

void QelFileCapturerStop(QelFileCapturer* c)
{
    {
        QelMutexLocker lock(&c->mutex);
        // Moving to state 1 under the lock lets one caller alone run Halt. A second caller returns
        // at once, possibly before the stop has finished.
        if (c->state == 1 || c->state == 2)
            return;
        c->running = false;
        c->state = 1;
    }
    Halt(c);
}

int32_t QelFileCapturerGetState(QelFileCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->state);
}

// Changes only the number, not the threads or the file, although Start and Stop decide by it.
void QelFileCapturerSetState(QelFileCapturer* c, int32_t state)
{
    QelAudioDeviceLockedWrite(&c->mutex, c->state, state);
}

// Already true while Start is still preloading, before the first frame is delivered.
bool QelFileCapturerIsStarted(QelFileCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    return c->running.load();
}

bool QelFileCapturerCapability(QelFileCapturer*, int64_t* interval, int32_t* height, int32_t* width,
                               QelMediaFormat* format, const char* path)
{
    FILE* file = fopen(path, "rb");
    if (file == nullptr)
        return false;
    char line[kMaxLine + 1];
    const bool haveLine = ReadLine(file, line);
    fclose(file);
    Header h;
    if (!haveLine || !ParseHeader(line, &h, true))
        return false;
    // Outputs are filled for the keys that were present, even if the result is false; absent ones
    // keep the caller's values. The interval is written whenever the line parses, as 0 if it was
    // not given.
    if (h.haveFormat)
        *format = h.format;
    if (h.width != -1)
        *width = int32_t(h.width);
    if (h.height != -1)
        *height = int32_t(h.height);
    *interval = h.interval;
    // Checks presence only. The ranges and the frame size are tested by ReadRecord, so a file
    // accepted here can still be refused for playing.
    return h.version != -1 && h.width != -1 && h.height != -1 && h.size != -1 && h.interval != 0;
}

// Loads the entire file before the first callback, so a malformed record means no frames are
// delivered at all, at the cost of holding every frame in memory. Callbacks run in the calling
// thread. ReadRecord also updates the capturer's interval on the way.
bool QelFileCapturerRead(QelFileCapturer* c, const char* path,
                         QelFileCapturerFrameCallback callback, void* userData)
{
    FILE* file = fopen(path, "rb");
    if (file == nullptr)
        return false;
    QelDeque_QelVoidPtr frames;
    if (QelDeque_QelVoidPtrConstruct(&frames, c->allocator) == nullptr)
    {
        fclose(file);
        return false;
    }
    ReadResult result;
    for (;;)
    {
        Record* r = nullptr;
        result = ReadRecord(c, file, &r);
        if (result != ReadResult::Ok)
            break;
        void* p = r;
        if (!QelDeque_QelVoidPtrPushBack(&frames, &p))
        {
            FreeRecord(c->allocator, r);
            result = ReadResult::Bad;
            break;
        }
    }
    fclose(file);
    // Only a clean end counts as success; an empty file therefore returns true without a callback.
    const bool ok = result == ReadResult::End;
    if (ok)
        for (size_t i = 0; i < QelDeque_QelVoidPtrSize(&frames); ++i)
            Deliver(c, static_cast<Record*>(*QelDeque_QelVoidPtrAt(&frames, i)), 0, 0, callback,
                    userData, nullptr);
    FreeQueue(c, &frames);
    QelDeque_QelVoidPtrDestruct(&frames);
    return ok;
}
