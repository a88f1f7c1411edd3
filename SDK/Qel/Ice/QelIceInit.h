#pragma once
// The ICE module's init pair and its log category "QelIce".

// Initialises the utilities, the OS layer, the transport library, the STUN
// module and registers "QelIce"; counted, like every module's pair.
bool QelIceInitialize();
void QelIceUninitialize();

// Registers the "QelIce" category; true when registration succeeded.
bool QelIceLogInit();
