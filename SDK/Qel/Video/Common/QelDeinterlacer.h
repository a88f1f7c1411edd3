#pragma once
// Removes the combing of interlaced sources where the picture moves. Each
// frame is compared with the previous processed frame in 16 x 16 luma blocks;
// only blocks that moved get their lines re-interpolated, still areas and
// chroma are left untouched. One deinterlacer per source, used by one thread
// at a time; a copy shares the source's history planes, so the two must not
// process frames concurrently.
#include <cstdint>

#include "QelYuv420.h"

struct QelDeinterlacer
{
    int32_t previousIndex;      // -1: no previous frame; else the history image holding it
    QelYuv420Image history[2];  // processed frames, used alternately
    uint8_t countThreshold;     // a block moved when more pixels than this differ...
    uint16_t meanThreshold;     // ...(by the high threshold when the sums differ by more)...
    uint8_t lowPixelThreshold;  // ...or by more than this otherwise...
    uint8_t highPixelThreshold; //
    int32_t sadThreshold;       // ...or when the sum of differences exceeds this
    uint8_t block[256];         // a filtered row before it is written back
};

// NULL, with nothing left allocated, when a history image cannot be made.
QelDeinterlacer* QelDeinterlacerConstruct(QelDeinterlacer* deinterlacer, QelAllocator* allocator);
// Shares the other's history images.
QelDeinterlacer* QelDeinterlacerConstructCopy(QelDeinterlacer* deinterlacer,
                                              const QelDeinterlacer* other);
QelDeinterlacer* QelDeinterlacerAssign(QelDeinterlacer* deinterlacer, const QelDeinterlacer* other);
void QelDeinterlacerDestruct(QelDeinterlacer* deinterlacer);

// Processes the image in place (its luma planes made exclusive before the
// first write, so that other holders keep their pixels); always true. The
// first frame, and a frame of another size, pass unchanged.
bool QelDeinterlacerDeinterlaceYuv420Image(QelDeinterlacer* deinterlacer, QelYuv420Image* image);
