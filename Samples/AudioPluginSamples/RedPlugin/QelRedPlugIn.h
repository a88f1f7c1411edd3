#pragma once
// Initialise/uninitialise pair of the redundant-audio (RED) plug-in, an entry of the client
// library's init table (reference counted: the last uninitialise releases).

bool QelRedPlugInInitialize();
void QelRedPlugInUninitialize();
