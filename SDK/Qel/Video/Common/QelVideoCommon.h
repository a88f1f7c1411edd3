#pragma once
// The video-common module: chooses once, at start-up, which form each pixel
// kernel's pointer refers to (by the processor's features) and registers the
// log categories of the video pipeline. Modules that use video kernels list
// QelVideoCommonInitialize / QelVideoCommonUninitialize in their own init
// tables. The pointers start at the plain forms, so the kernels work before
// initialisation; once installed, the faster forms stay for the life of the
// process.
#include "SDK/Qel/Os/QelLog.h"

struct QelString;

// -1 until registered.
extern QelLogCategory g_qelVideoCommonLog; // "QelVideoCommon"
extern QelLogCategory g_qelVideoBufferLog; // "QelVideoBuffer"

// Runs the module's init table (Utils, Log, Os, then QelVideoCommonInit);
// later calls only count. False when a dependency fails; the entries that
// ran are undone.
bool QelVideoCommonInitialize();
void QelVideoCommonUninitialize();
// Registers the categories (once) and installs the kernel forms. Cannot fail.
bool QelVideoCommonInit();
// Appends the SDK version as "major.minor.engineering.patch".
void QelVideoCommonGetVersionInfo(QelString* string);
