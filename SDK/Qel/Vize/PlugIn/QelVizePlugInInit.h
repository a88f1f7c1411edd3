#pragma once
// The conference membership plug-in module: the protocol module, the
// signalling model, the protocol stack and the plug-in's log categories.
// Nested calls are counted.
bool QelVizePlugInInitialize();
void QelVizePlugInUninitialize();
