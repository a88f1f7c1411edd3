#pragma once
// Test hooks of the connection manager.
#include "SDK/Qel/ConferenceServer/ConnMgr/QelCsConnMgr.h"

// Plain connections and listeners then use top, secure ones secure (NULL:
// refused); the transports the manager built stay built and are destroyed
// with it. Set before the manager is started.
void QelCsConnMgrSetTransportsForTesting(QelCsConnMgr* connMgr, QelTransport* top,
                                         QelTransport* secure);
