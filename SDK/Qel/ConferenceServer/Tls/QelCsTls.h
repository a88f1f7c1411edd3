#pragma once
// Initialise/uninitialise pair of the TLS transport, an entry of the client
// library's init table (reference counted: the last uninitialise releases).

bool QelCsTlsInitialize();
void QelCsTlsUninitialize();
