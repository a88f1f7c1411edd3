#pragma once
// What the ICE module's files share and nobody else may call.
#include "QelIceLocalCandidate.h"
#include "QelIceMediaStream.h"
#include "QelIceMultimediaSession.h"
#include "SDK/Qel/Os/QelLog.h"

// The "QelIce" log category.
QelLogCategory QelIceLogCategory_();

// Component componentNum (1-based) of a stream; out of range stops the process.
QelIceComponent* QelIceComponentOf_(QelIceMediaStream* stream, unsigned long componentNum);

// Enters the stream's guard and, for a connection with user data, the
// connection's guard; false (nothing entered) while either is stopping.
bool QelIceEnterCallback_(QelIceMediaStream* stream, QelIceConnectionInfo* info);
void QelIceLeaveCallback_(QelIceMediaStream* stream, QelIceConnectionInfo* info);

// Slot i of the session's stream vector (NULL for a removed stream).
QelIceMediaStream* QelIceSessionStreamAt_(QelIceMultimediaSession* session, size_t index);

// Called when a stream leaves the session: a blocking phase waiting for its
// report counts it as reported without success.
void QelIceSessionStreamLeftPhases_(QelIceMultimediaSession* session, QelIceMediaStream* stream);

// The stream's address index of an address, if a host candidate of it has
// one; *seen is one above the largest index the stream has seen.
bool QelIceMediaStreamGetAddressIndex(QelIceMediaStream* stream, const QelTransportAddress* address,
                                      unsigned long* index, unsigned long* seen);

// ---------------------------------------------------------------- candidates
void QelIceLocalCandidateListConstruct(QelIceLocalCandidateList* list);
// Frees both lists' candidates (they must be stopped) and zeroes the
// counters except numCandidatesResolving.
void QelIceLocalCandidateListReset(QelIceLocalCandidateList* list, QelAllocator* allocator);
void QelIceChainAppend(QelIceLocalCandidateChain* chain, QelIceLocalCandidate* candidate);
void QelIceChainRemove(QelIceLocalCandidateChain* chain, QelIceLocalCandidate* candidate);

void ChangeLocalCandidateState(QelIceLocalCandidate* candidate, QelTransportAddressState state,
                               bool inProgress);
QelIceLocalCandidate* FindLocalCandidate(QelIceMediaStream* stream, QelTransport* transport,
                                         const QelSocketAddress* socketAddress,
                                         unsigned long componentNum);
void CheckGatherProgress(QelIceMediaStream* stream, bool finalOnly);
void MaybeUpdateLocalDefaultCandidate(QelIceMediaStream* stream, QelIceComponent* component,
                                      QelIceLocalCandidate* candidate);
bool QelIceTransportsMatch(const QelTransport* a, const QelTransport* b);
bool QelIceIsServerReflexive(const QelIceLocalCandidate* candidate);
bool QelIceIsHost(const QelIceLocalCandidate* candidate);
// Text of an address for log messages (the transport's form when offered).
const char* QelIceAddressText(const QelTransportAddress* address, char* buffer, size_t size);
const char* QelIceFoundationText(const QelTransportAddress* address);

// Builds and sends one Binding request; requestInfo receives the
// transaction, the kind and userData.
bool SendBindingRequest(QelIceMediaStream* stream, QelStunEndpoint* endpoint,
                        QelStunConnection* connection, QelIceStunRequestInfo* requestInfo,
                        QelIceStunRequestType requestType, void* userData, const char* username,
                        const QelString* password, uint32_t priority, bool withPriority,
                        bool withUseCandidate, bool withRole, int32_t* status);
void QelIceStunRequestInfoClear(QelIceStunRequestInfo* info);

// STUN answers and failures of a server-reflexive candidate's requests;
// under the lock.
void QelIceLocalServerReflexiveAnswer_(QelIceLocalCandidate* candidate, QelStunMessage* message);
void QelIceLocalServerReflexiveFailed_(QelIceLocalCandidate* candidate, int32_t reason);
// Destructs and frees a candidate taken off its lists.
void QelIceLocalCandidateFree_(QelAllocator* allocator, QelIceLocalCandidate* candidate);
