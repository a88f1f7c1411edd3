#pragma once
// The TLS module's initialisation (an entry of the client library's init
// table): the utilities, the operating-system services, the transport
// library and the server-connection utilities, reference-counted; and its
// log category "QelCsTls".
#include "SDK/Qel/Os/QelLog.h"

bool QelCsTlsInitialize();
void QelCsTlsUninitialize();
QelLogCategory QelCsTlsGetLog();
