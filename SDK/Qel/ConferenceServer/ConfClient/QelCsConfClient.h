#pragma once
// Initialise/uninitialise pair of the conference client, an entry of the client
// library's init table (reference counted: the last uninitialise releases).

bool QelCsConfClientInitialize();
void QelCsConfClientUninitialize();
