#pragma once
// Initialisation shared by the server-connection modules (TLS, web proxy,
// relay transports, the conference-manager client): the utilities, the
// operating-system services, the transport library, the OpenSSL set-up and
// the watchdog, reference-counted; the "QelCsUtils" log category and the
// version text of the build.
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelString.h"

bool QelCsUtilsInitialize();
void QelCsUtilsUninitialize();
QelLogCategory QelCsUtilsGetLog();
// "BUILD_SDK_2_1_5_360_03"; valid while the utilities are initialised.
const QelString* QelCsUtilsGetVersion();
