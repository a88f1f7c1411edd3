#pragma once
// The Utils module: the SDK version and the motion profiles.
#include "SDK/Qel/Os/QelVersion.h"

bool QelUtilsInitialize();
void QelUtilsUninitialize();

// The SDK version parsed from the build tag; valid after QelUtilsInitialize.
QelVersion QelUtilsGetVersion();

bool QelUtilsInitialize_();
void QelUtilsUninitialize_();
