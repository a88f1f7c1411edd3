#pragma once
// Test hooks of the protocol stack. Never called by product code.
struct QelPacket;
struct QelRemoteEntity;
struct QelTransaction;

// Called with every packet a remote entity is given, before it handles it
// (NULL removes the observer).
typedef void (*QelRemoteEntityPacketObserverForTesting)(QelRemoteEntity* remote,
                                                        const QelPacket* packet, void* data);
void QelRemoteEntitySetPacketObserverForTesting(QelRemoteEntityPacketObserverForTesting observer,
                                                void* data);

// The transaction's state, read under its mutex.
int QelTransactionGetStateForTesting(QelTransaction* transaction);
