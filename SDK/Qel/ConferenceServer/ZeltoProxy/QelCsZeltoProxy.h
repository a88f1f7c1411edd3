#pragma once
// Initialise/uninitialise pair of the ZeltoProxy transport, an entry of the client
// library's init table (reference counted: the last uninitialise releases):
// the utilities, the operating-system services, the transport library and
// the server-connection utilities; and the log category "QelCsZeltoProxy"
// under which both relay transports log.
#include "SDK/Qel/Os/QelLog.h"

bool QelCsZeltoProxyInitialize();
void QelCsZeltoProxyUninitialize();
QelLogCategory QelCsZeltoProxyGetLog();
