#pragma once
// A camera played from a file of raw video frames. Each record is a header
// line ("version=1,format=I420,width=640,height=480,interval=33333333,
// size=460800" and a line feed) followed by exactly "size" bytes of frame
// data. A file of at most `bufferFrames` records is held in memory and
// looped; a longer one is read from disk by a buffer thread while a reading
// thread hands the frames out, the file repeating. Frames reach the callback
// as views over the buffered data.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelInterruptableSleeper.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Utils/QelDeque.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

struct QelFileCapturer;

// The frame is a view that lives only for the call.
typedef void (*QelFileCapturerFrameCallback)(QelFileCapturer* capturer, QelVideoFrame* frame,
                                             void* userData);

struct QelFileCapturer
{
    QelFileCapturerFrameCallback frameCallback;
    void* userData;
    QelAllocator* allocator;
    FILE* file;
    std::atomic<bool> running;
    QelThread readingThread;
    QelThread bufferThread;
    bool haveReadingThread; // constructed (started or not), cleared by Stop
    bool haveBufferThread;
    QelMutex mutex;             // guards running, state, interval and the frame queue
    int32_t state;              // 0 running, 1 stopping, 2 stopped
    int64_t interval;           // ns, of the record read last
    QelDeque_QelVoidPtr frames; // oldest first
    uint32_t bufferFrames;
    bool diskMode;
    QelInterruptableSleeper readerSleeper; // woken by Stop and by new frames
    QelInterruptableSleeper bufferSleeper; // woken by Stop
};

bool QelFileCapturerInitialize();
void QelFileCapturerUninitialize();

QelFileCapturer* QelFileCapturerConstruct(QelFileCapturer* capturer, QelAllocator* allocator);
void QelFileCapturerDestruct(QelFileCapturer* capturer);
bool QelFileCapturerStart(QelFileCapturer* capturer, const char* path, uint32_t bufferFrames,
                          QelFileCapturerFrameCallback callback, void* userData);
void QelFileCapturerStop(QelFileCapturer* capturer);
int32_t QelFileCapturerGetState(QelFileCapturer* capturer);
void QelFileCapturerSetState(QelFileCapturer* capturer, int32_t state);
bool QelFileCapturerIsStarted(QelFileCapturer* capturer);
// The mode of a file's first record, without playing it. "rate" is not
// understood here: such a file reports no interval.
bool QelFileCapturerCapability(QelFileCapturer* capturer, int64_t* interval, int32_t* height,
                               int32_t* width, QelMediaFormat* format, const char* path);
// Hands every frame of the file to the callback at once (elapsed time and
// time stamp 0); false when a record is malformed before the end.
bool QelFileCapturerRead(QelFileCapturer* capturer, const char* path,
                         QelFileCapturerFrameCallback callback, void* userData);
