#pragma once
// The contact manager of the conference-manager client: contacts and request
// transactions over the connection manager. Counted initialisation.

bool QelCsContactMgrInitialize();
void QelCsContactMgrUninitialize();
