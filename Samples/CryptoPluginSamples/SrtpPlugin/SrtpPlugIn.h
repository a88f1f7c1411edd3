#pragma once
// Initialise/uninitialise pair of the SRTP crypto plug-in, an entry of the client
// library's init table (reference counted: the last uninitialise releases).

bool SrtpPlugInInitialize();
void SrtpPlugInUninitialize();
