#pragma once
// Initialisation of the STUN module (messages, endpoint, framer).
bool QelStunInitialize();
void QelStunUninitialize();
