#pragma once
// The virtual back end of the display layer: scripted displays. Every
// scripted change signals each watcher once, on its loop's thread, when the
// test pumps the loop.
#include <cstddef>

#include "QelScreens.h"

extern const QelScreensOps kQelScreensVirtualOps;

// The displays listed from now on, in this order (none: an empty list);
// signals a change.
void QelScreensVirtualSet(const QelScreensEntry* entries, size_t count);
// The next `count` listings fail.
void QelScreensVirtualFailNextList(uint32_t count);
// How many listings were asked for.
uint64_t QelScreensVirtualListCount();
