#pragma once
// The framework's network plumbing, one per process: a socket/timer loop run
// by the thread "Socket/Timer loop" with a TCP and a UDP transport on its
// socket engine, registered with the default transport manager. Built by the
// framework init table (QelAppParticipantInitialize_) and shared by every
// participant and every other user of the default transport manager.
#include "SDK/Qel/Transport/QelSocketTimerLoop.h"
#include "SDK/Qel/Transport/QelTcpTransport.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"

bool QelAppParticipantInitialize_();
void QelAppParticipantUninitialize_();
void QelAppParticipantTransportDestruct();

// With the default transport manager; the application puts secured or
// proxied transports of the same names in their place meanwhile.
bool QelAppParticipantRegisterTcpTransport();
bool QelAppParticipantRegisterUdpTransport();
void QelAppParticipantUnregisterTcpTransport();
void QelAppParticipantUnregisterUdpTransport();

// NULL while the plumbing is not built.
QelSocketTimerLoop* QelAppParticipantGetSocketTimerLoop();
QelTransport* QelAppParticipantGetTcpTransport();
QelTransport* QelAppParticipantGetUdpTransport();
