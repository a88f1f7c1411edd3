#pragma once
// Helpers shared by the files of this folder only.
#include "SDK/Qel/Os/QelAssert.h"

// A broken invariant reported with a fixed text (the texts are what crash
// reports and tests look for, whatever the local variable is called).
#define QEL_VIDEO_ASSERT(condition, text)                                                          \
    ((condition) ? static_cast<void>(0) : QelDoAssert_(text, __func__, __FILE__, __LINE__))
