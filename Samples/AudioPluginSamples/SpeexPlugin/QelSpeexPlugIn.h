#pragma once
// Initialise/uninitialise pair of the Speex audio plug-in, an entry of the client
// library's init table (reference counted: the last uninitialise releases).

bool QelSpeexPlugInInitialize();
void QelSpeexPlugInUninitialize();
