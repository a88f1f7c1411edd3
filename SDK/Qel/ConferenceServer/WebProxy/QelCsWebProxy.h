#pragma once
// Initialise/uninitialise pair of the web-proxy transport, an entry of the client
// library's init table (reference counted: the last uninitialise releases):
// the utilities, the operating-system services, the transport library and
// the server-connection utilities; and the log category "QelCsWebProxy".
#include "SDK/Qel/Os/QelLog.h"

bool QelCsWebProxyInitialize();
void QelCsWebProxyUninitialize();
QelLogCategory QelCsWebProxyGetLog();
