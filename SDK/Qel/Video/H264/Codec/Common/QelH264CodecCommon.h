#pragma once
// The H.264 codec core: start-up and shut-down of the module, its log
// category and the selection of its kernel forms. Every kernel pointer starts
// at the plain form, so the tools work before initialisation; once the module
// is initialised the faster forms stay for the life of the process.
#include "SDK/Qel/Os/QelLog.h"

// -1 until registered ("QelH264CodecCommon").
extern QelLogCategory g_qelH264CodecCommonLog;

// Counted: the first call runs Utils, Log, Os and video common, then
// QelH264CodecCommonInit; later calls only count. False when a dependency
// fails (the entries that ran are undone).
bool QelH264CodecCommonInitialize();
void QelH264CodecCommonUninitialize();
// Registers the log category (once) and installs the kernel forms. Cannot fail.
bool QelH264CodecCommonInit();

// The kernel families of the module; each installs its forms by the
// processor's features (QelProcessorHas*).
void QelTransformKernelsInit_();
void QelHalfPelKernelsInit_();
void QelInterpolateKernelsInit_();
void QelWpKernelsInit_();
void QelIntraPredKernelsInit_();
void QelFwdTransKernelsInit_();
void QelDeblockKernelsInit_();
