#pragma once
// The session protocol plug-in module: the utilities, the operating-system
// layer, the signalling model, the conference membership protocol and its
// plug-in, the session protocol, the protocol stack, and the plug-in's log
// categories ("QelRavuSignaling", "QelRavuSessionDialog"). Nested calls are
// counted; only the first initialises and the matching last uninitialises.
bool QelRavuPlugInInitialize();
void QelRavuPlugInUninitialize();
