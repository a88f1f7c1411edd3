#pragma once
// Initialise/uninitialise pair of the web-proxy transport, an entry of the client
// library's init table (reference counted: the last uninitialise releases).

bool QelCsWebProxyInitialize();
void QelCsWebProxyUninitialize();
