#pragma once
// The remote half of an ICE component and the bookkeeping of its
// connectivity checks: remote candidates, candidate pairs (the check list)
// with their states, the valid list and the requests that arrived before
// checking started. Every field is guarded by the multimedia session's lock.
#include <cstdint>

#include "QelIceLocalCandidate.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/QelIpAddress.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelIceMediaStream;

typedef int32_t QelIceCheckState;
#define QEL_ICE_CHECK_InvalidState 0
#define QEL_ICE_CHECK_Frozen 1
#define QEL_ICE_CHECK_Waiting 2
#define QEL_ICE_CHECK_Pending 3
#define QEL_ICE_CHECK_InProgress 4
#define QEL_ICE_CHECK_Confirmed 5
#define QEL_ICE_CHECK_Failed 6
#define QEL_ICE_CHECK_Selecting 7
#define QEL_ICE_CHECK_Selected 8

struct QelIceRemoteCandidate
{
    unsigned long componentNum;
    QelTransportAddress address;
    QelIceMediaStream* stream;
    bool discovered; // learned from a check request, not signalled
    QelIceRemoteCandidate* next;
};

struct QelIceRemoteCandidateList
{
    QelIceRemoteCandidate* head; // insertion order
    QelIceRemoteCandidate* tail;
    QelIceRemoteCandidate* closedHead; // retired by the clean-up after completion
    QelIceRemoteCandidate* defaultCandidate;
};

struct QelIceValidPair;

struct QelIceCandidatePair
{
    uint64_t priority;
    QelIceCheckState state;
    QelStunConnection* remotePeerConnection;
    QelRtpStreamFramer streamFramer; // RFC 4571 framing of media on stream transports
    bool haveStreamFramer;
    QelTime checkTime;                    // INT64_MAX, then the start, then the round trip
    QelIceLocalCandidate* localCandidate; // a host candidate
    QelIceRemoteCandidate* remoteCandidate;
    QelIceValidPair* validPair;
    QelIpAddressPrefix nat64Prefix; // length 0: none
    QelIceStunRequestInfo requestInfo;
    QelIceConnectionInfo connectionInfo;
    QelTimer keepaliveTimer;
    bool keepaliveTimerConstructed;
    bool nominated;
    bool mediaSent;
    QelIceCandidatePair* next;
};

struct QelIceCheckList
{
    QelIceCandidatePair* head; // creation order
    QelIceCandidatePair* tail;
    QelIceCandidatePair* closedHead;
    unsigned long numChecks;
    unsigned long numChecksFrozen;
    unsigned long numChecksWaiting;
    unsigned long numChecksInProgress;
    unsigned long numChecksConfirmed;
};

struct QelIceValidPair
{
    uint64_t priority;
    QelIceCandidatePair* basePair;
    QelIceLocalCandidate* localCandidate;
    QelIceRemoteCandidate* remoteCandidate;
    QelIceValidPair* next;
};

struct QelIceValidList
{
    QelIceValidPair* head;
    QelIceValidPair* tail;
    unsigned long numChecks;
    unsigned long numChecksConfirmed;
    unsigned long numChecksSelecting;
    unsigned long numChecksSelected;
};

// A Binding request answered before connectivity checking started.
struct QelIcePendingPair
{
    QelIceLocalCandidate* localCandidate;
    QelTransportAddress address;
    QelString remoteUfrag;
    uint32_t priority;
    bool useCandidate;
    QelIcePendingPair* next;
};

struct QelIcePendingList
{
    QelIcePendingPair* head;
    QelIcePendingPair* tail;
};
