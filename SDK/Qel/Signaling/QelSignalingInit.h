#pragma once
// The signalling module: starts what the signalling model builds on (the
// utilities, the operating-system layer, the XML binding runtime and the
// transport library). Nested calls are counted; only the first initialises
// and the matching last uninitialises.
bool QelSignalingInitialize();
void QelSignalingUninitialize();
