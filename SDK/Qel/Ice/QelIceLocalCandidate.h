#pragma once
// Local candidates of an ICE media stream: host candidates (one bound socket
// each, with its own STUN endpoint that receives everything arriving on the
// socket), server-reflexive candidates learned from the STUN server, static
// mapping candidates and the NAT64 prefixes of global IPv6 host candidates.
#include <cstdint>

#include "SDK/Qel/Os/QelCallbackGuard.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Stun/QelStunEndpoint.h"
#include "SDK/Qel/Transport/QelHost.h"
#include "SDK/Qel/Transport/QelIpAddress.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Os/QelDataBuffer.h"

struct QelIceMediaStream;
struct QelIceLocalCandidate;

// The STUN request a pair or a local candidate has outstanding.
typedef int32_t QelIceStunRequestType;
#define QEL_ICE_STUN_NoRequest 0
#define QEL_ICE_STUN_BindingRequest 1   // server-reflexive gathering
#define QEL_ICE_STUN_BindingKeepalive 2 // server-reflexive keepalive
#define QEL_ICE_STUN_ConnectivityCheck 3
#define QEL_ICE_STUN_Nomination 4

// What a STUN connection of the stream is for.
typedef int32_t QelIceConnectionType;
#define QEL_ICE_CONNECTION_NoConnection 0
#define QEL_ICE_CONNECTION_StunServerConnection 1
#define QEL_ICE_CONNECTION_ConnectivityCheck 2
#define QEL_ICE_CONNECTION_DefaultConnection 3
#define QEL_ICE_CONNECTION_ClosedConnection 4

// The user data of an outstanding STUN request.
struct QelIceStunRequestInfo
{
    QelIceStunRequestType type;
    QelDataBuffer transactionId; // constructed while type is not NoRequest
    union
    {
        QelIceLocalCandidate* cand;
        void* candPair;
    } u;
};

// The user data of a STUN connection.
struct QelIceConnectionInfo
{
    QelIceConnectionType type;
    bool connected;
    QelCallbackGuard cbGuard;
    union
    {
        QelIceLocalCandidate* cand;
        void* candPair;
    } u;
};

struct QelIceLocalHostCandidate
{
    QelTransportSocket* transportSocket; // owned
    QelStunEndpoint stunEndpoint;
    bool haveStunEndpoint;
    unsigned long addressIndex;
    QelHostRequest* nat64Request;
    QelVector_QelIpAddressPrefix nat64Prefixes;
};

// Server-reflexive and static-mapping candidates.
struct QelIceLocalServerReflexiveCandidate
{
    QelStunConnection* stunServerConnection;
    QelIceLocalCandidate* base;
    QelIceStunRequestInfo requestInfo;
    QelIceConnectionInfo connectionInfo;
    bool haveConnectionGuard;
    QelTimer keepaliveTimer;
    bool doingKeepAlive;
};

struct QelIceLocalCandidate
{
    unsigned long componentNum;
    QelTransportAddress address;
    QelIceMediaStream* stream; // NULL while detached
    QelIceLocalHostCandidate host;
    QelIceLocalServerReflexiveCandidate srflx;
    bool inProgress;
    bool onDefaultInterface;
    QelIceLocalCandidate* previous;
    QelIceLocalCandidate* next;
};

// An intrusive list in creation order.
struct QelIceLocalCandidateChain
{
    QelIceLocalCandidate* head;
    QelIceLocalCandidate* tail;
};

struct QelIceLocalCandidateList
{
    QelIceLocalCandidateChain candidates;
    QelIceLocalCandidateChain closedCandidates;
    unsigned long numCandidates;
    unsigned long numCandidatesWaiting;
    unsigned long numCandidatesInProgress;
    unsigned long numCandidatesValid;
    unsigned long numCandidatesResolving;
    QelIceLocalCandidate* defaultCandidate;
};

// Candidate priority (RFC 5245 section 4.1.2) with this agent's composition
// of the local preference. typePreference is the host/peer-reflexive/
// server-reflexive/static preference of the mode in use.
struct QelIceCandidatePriorityInputs
{
    QelTransportAddressType type; // host, server-reflexive, peer-reflexive
    bool staticMapping;
    bool stream; // stream transport
    const QelTransportAddressConnectionMode* connectionMode;
    unsigned long mappingNumber;
    unsigned long addressIndex;
    unsigned long componentNum;
    bool interfacePrimary;
};
uint32_t QelIceCalculateCandidatePriority(const QelIceCandidatePriorityInputs* inputs);

// Stops a candidate's activity: a host candidate's NAT64 lookup and socket
// receiving, a server-reflexive candidate's request, server connection and
// keepalive.
void QelIceLocalCandidateStop(QelIceLocalCandidate* candidate);
void QelIceLocalServerReflexiveCandidateStop(QelIceLocalCandidate* candidate);
void QelIceLocalCandidateDestruct(QelIceLocalCandidate* candidate);
