#pragma once
// Initialise/uninitialise pair of the ZeltoProxy transport, an entry of the client
// library's init table (reference counted: the last uninitialise releases).

bool QelCsZeltoProxyInitialize();
void QelCsZeltoProxyUninitialize();
