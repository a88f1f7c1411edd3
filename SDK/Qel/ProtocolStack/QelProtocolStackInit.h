#pragma once
// The protocol stack's library initialisation (reference-counted): the
// utilities, the operating-system services, the transports and the XML
// runtime, then the stack's log categories "QelProtocolStack",
// "QelProtocolStackStats" and "QelProtocolStackRtt".
bool QelProtocolStackInitialize();
void QelProtocolStackUninitialize();
