#pragma once
// Initialise/uninitialise pair of the media-session client module, an entry of the client
// library's init table (reference counted: the last uninitialise releases).

bool QelClientInitialize();
void QelClientUninitialize();
