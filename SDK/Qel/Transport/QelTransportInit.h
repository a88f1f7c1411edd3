#pragma once
// Initialisation of the transport library (addresses, sockets, socket
// engines, transports, framers, host resolution).
bool QelTransportInitialize();
void QelTransportUninitialize();
