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

// Same port, family and address bytes (the IPv6 scope is not compared).
bool QelIceSameSocketAddress(const QelSocketAddress* a, const QelSocketAddress* b);
// The priority a host candidate would give a peer-reflexive candidate of its
// own: the PRIORITY of its checks.
uint32_t QelIcePeerReflexivePriority_(const QelIceLocalCandidate* host);
QelIceLocalCandidate* QelIceAddLocalCandidate_(QelIceMediaStream* stream,
                                               const QelTransportAddress* address, unsigned long k,
                                               bool onDefaultInterface);
// The mapped address of a Binding success response; false when it has none
// or carries what this agent cannot understand.
bool ParseBindingResponse(QelStunMessage* message, QelSocketAddress* mapped);

// ---------------------------------------------------------------- check lists (under the lock)
uint64_t CalcPairPriority(const QelIceLocalCandidate* local, const QelIceRemoteCandidate* remote);
QelIceCandidatePair* AddCheck(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                              QelIceRemoteCandidate* remote, bool triggered,
                              const QelIpAddressPrefix* nat64Prefix);
bool ConstructCheckListForLocalCandidate(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                                         bool nat64Only);
bool QelIcePairRemote_(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                       QelIceRemoteCandidate* remote, bool nat64Only, const QelSocketAddress* la);
QelIceRemoteCandidate* QelIceAppendRemoteCandidate_(QelIceMediaStream* stream,
                                                    unsigned long componentNum,
                                                    const QelTransportAddress* address,
                                                    bool discovered);
QelIceRemoteCandidate* FindRemoteCandidate(QelIceMediaStream* stream, QelTransport* transport,
                                           const QelSocketAddress* address,
                                           unsigned long componentNum);
QelIceCandidatePair* FindCandidatePair(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                                       QelIceRemoteCandidate* remote);
QelIceRemoteCandidate* AddRemotePeerReflexiveCandidate(QelIceMediaStream* stream,
                                                       unsigned long componentNum,
                                                       const QelTransportAddress* source);
void ChangeCheckState(QelIceCandidatePair* pair, QelIceCheckState state);
bool HaveWaitingChecks(QelIceMediaStream* stream);
QelIceValidPair* AddValid(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                          QelIceRemoteCandidate* remote, QelIceCandidatePair* basePair);

// ---------------------------------------------------------------- checks and nomination
uint32_t QelIceCheckPriority_(QelIceCandidatePair* pair);
QelStunConnection* QelIceOpenPairConnection_(QelIceMediaStream* stream, QelIceCandidatePair* pair,
                                             bool* destFailed, bool* usable);
QelStreamFramer* QelIcePairFramer_(QelIceCandidatePair* pair);
void StartConnectivityCheck(QelIceMediaStream* stream, QelIceCandidatePair* pair);
void CompleteConnectivityCheck(QelIceMediaStream* stream, QelIceCandidatePair* pair);
bool CompleteDefaultCandidatesForComponent(QelIceMediaStream* stream, QelIceCandidatePair* pair);
void ConnectivityCheckFailed(QelIceMediaStream* stream, int32_t reason, QelIceCandidatePair* pair);
void QelIceCandidatePairStop(QelIceCandidatePair* pair);
// Outside the lock: waits for the pair's connection callbacks.
void QelIceCandidatePairDestruct(QelIceCandidatePair* pair);
void StopComponentChecks(QelIceMediaStream* stream, unsigned long componentNum);
// Without the lock held by the caller's frame for the callback.
void CheckConnectivityComplete(QelIceMediaStream* stream);
void CheckPhaseProgress(QelIceMediaStream* stream, QelIceMediaStreamPhase gatheringBefore,
                        QelIceMediaStreamPhase checkingBefore);
void MaybeNominateBestValidCheck(QelIceMediaStream* stream, unsigned long componentNum, bool force);
void SelectNominatedPair(QelIceMediaStream* stream, QelIceCandidatePair* pair);
void NominationFailed(QelIceMediaStream* stream, int32_t reason, QelIceCandidatePair* pair);
void NominationResponseReceived(QelIceMediaStream* stream, QelIceCandidatePair* pair,
                                QelStunMessage* message);
void ConnectivityCheckResponseReceived(QelIceMediaStream* stream, QelIceCandidatePair* pair,
                                       QelStunMessage* message, QelStunConnection* connection);
void QelIceCandidatePairKeepalive(QelTimer* timer, void* pair);
void QelIceSendBindingIndication_(QelIceMediaStream* stream, QelIceCandidatePair* pair);

// ---------------------------------------------------------------- requests
void DoRequestActions(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                      const QelTransportAddress* source, uint32_t priority, bool useCandidate);
void QelIcePendingPairFree_(QelIceMediaStream* stream, QelIcePendingPair* pending);
// The peer's request or indication on a host candidate; under the lock.
void QelIceRequestReceived_(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                            QelStunMessage* message, const QelDataBuffer* received,
                            QelStunConnection* connection);
// Frees every list of a component (lists must be stopped); pairs go to the
// closed list for destruction outside the lock.
void QelIceComponentResetLists_(QelIceMediaStream* stream, QelIceComponent* component);
// Destroys the component's closed pairs and remote candidates, each outside
// the lock.
void QelIceDestroyClosedPairs_(QelIceMediaStream* stream, unsigned long componentNum);
// Clean-up after completion: only what the selected pair uses stays.
void CloseUnselected(QelIceMediaStream* stream, unsigned long componentNum);

// Small helpers of the check-list files.
namespace qelice
{
inline QelLogCategory Category()
{
    return QelIceLogCategory_();
}
inline QelIceComponent* ComponentOf(QelIceMediaStream* stream, unsigned long componentNum)
{
    return QelIceComponentOf_(stream, componentNum);
}
inline const char* LocalFoundation(const QelIceCandidatePair* pair)
{
    return QelIceFoundationText(&pair->localCandidate->address);
}
inline const char* RemoteFoundation(const QelIceCandidatePair* pair)
{
    return QelIceFoundationText(&pair->remoteCandidate->address);
}
// A candidate's priority, 0 when it has none.
inline uint32_t PriorityOf(const QelTransportAddress* address)
{
    const uint32_t* priority = QelTransportAddressGetPriority(address);
    return priority ? *priority : 0;
}
} // namespace qelice
