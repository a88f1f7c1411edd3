#pragma once
// The connection manager of the conference-manager client: the manager
// connection over the transports. Counted initialisation.

bool QelCsConnMgrInitialize();
void QelCsConnMgrUninitialize();
