#pragma once
// The H.264 client plug-in module: the decoder plug-in (and, later, the
// encoder plug-in) that the media session loads for "H264" and "H264-SVC".
// Its init table brings up the runtime, the encoder and decoder modules and
// the payload module, then registers the plug-ins' log categories.

// Runs the init table with a reference count; on a failing entry the earlier
// ones are undone.
bool QelH264ClientPlugInInitialize();
void QelH264ClientPlugInUninitialize();

// Registers the eight plug-in log categories (each only while its handle is
// still unset); an entry of the init table. Always true.
bool QelH264ClientPlugInInit();
