#pragma once
// Initialise/uninitialise pair of the application media framework, an entry of the client
// library's init table (reference counted: the last uninitialise releases).

bool QelAppFrameworkInitialize();
void QelAppFrameworkUninitialize();
// Registers the "QelAppFramework" log category once; always true.
bool QelAppFrameworkLogInit();
