#pragma once
// Packet caching and tracking: the module's init pair (utilities, OS layer,
// transports, RTP, media payload, then the "QelPacketCache" log category).
bool QelPacketCacheInitialize();
void QelPacketCacheUninitialize();
