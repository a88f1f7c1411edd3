#pragma once
// Initialisation shared by the server-connection modules (TLS, web proxy,
// relay transports, the conference-manager client): the utilities, the
// operating-system services, the transport library, the OpenSSL set-up and
// the watchdog, reference-counted; the "QelCsUtils" log category and the
// version text of the build.
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "SDK/Qel/Utils/QelString.h"

bool QelCsUtilsInitialize();
void QelCsUtilsUninitialize();
QelLogCategory QelCsUtilsGetLog();
// "BUILD_SDK_2_1_5_360_03"; valid while the utilities are initialised.
const QelString* QelCsUtilsGetVersion();

// The protocol version texts of the server messages: dotted numbers, each
// read as far as its leading digits go ("1.6.2" is 1, 6, 2, 0 and "1.06" is
// 1, 6, 0, 0). An empty part ends the parse with the remaining numbers 0; a
// NULL text, an empty one or one that starts with a dot has no version
// (false). A fifth part is ignored. Every given output is written.
bool QelCsVersionStrToNums(const QelString* text, QelUint* first, QelUint* second, QelUint* third,
                           QelUint* fourth);
