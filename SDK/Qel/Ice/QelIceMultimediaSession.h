#pragma once
// The ICE multimedia session: what all media streams of one call share
// (credentials, tie-breaker, role, timing values, STUN server, static
// address mappings), the pacing of their work on one timer (timer A: one
// tick every Ta, streams taking turns), the coordination across streams
// (foundations, interface address numbering) and the two blocking phases.
//
// The session's recursive mutex is the lock of every stream of the session
// and of everything inside them. The session does not own its streams; a
// stream removes itself when its owner destroys it, and the session must
// outlive them.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelCallbackGuard.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/QelHost.h"
#include "SDK/Qel/Transport/QelSocketAddress.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

struct QelIceMediaStream;
struct QelIceSessionPhaseTracker;

// ---------------------------------------------------------------- static mappings
// One static NAT mapping: the public address under which the peer reaches a
// local interface address. Equality and order look at the local address
// (transport and IP address) only.
struct QelIceStaticAddressMap
{
    QelTransportAddress localAddress;
    QelTransportAddress mappedAddress;
};

QelIceStaticAddressMap* QelIceStaticAddressMapConstruct(QelIceStaticAddressMap* map,
                                                        const QelTransportAddress* localAddress,
                                                        const QelTransportAddress* mappedAddress);
QelIceStaticAddressMap* QelIceStaticAddressMapConstructCopy(QelIceStaticAddressMap* map,
                                                            const QelIceStaticAddressMap* source);
QelIceStaticAddressMap* QelIceStaticAddressMapAssign(QelIceStaticAddressMap* map,
                                                     const QelIceStaticAddressMap* source);
void QelIceStaticAddressMapDestruct(QelIceStaticAddressMap* map);
bool QelIceStaticAddressMapEqual(const QelIceStaticAddressMap* a, const QelIceStaticAddressMap* b);
bool QelIceStaticAddressMapLess(const QelIceStaticAddressMap* a, const QelIceStaticAddressMap* b);
const QelTransportAddress* QelIceStaticAddressMapGetLocalAddress(const QelIceStaticAddressMap* map);
const QelTransportAddress*
QelIceStaticAddressMapGetMappedAddress(const QelIceStaticAddressMap* map);

QEL_VECTOR_DECLARE(QelIceStaticAddressMap)

// ---------------------------------------------------------------- configuration
// Fills mapped with the public addresses of a freshly bound socket's local
// address; false fails that socket's set-up.
typedef bool (*QelIceStaticAddressMappingCallback)(const QelTransportAddress* localAddress,
                                                   QelVector_QelTransportAddress* mapped,
                                                   void* data);

struct QelIceConfiguration
{
    QelIceStaticAddressMappingCallback staticAddressMappingCallback;
    void* staticAddressMappingData;
    QelVector_QelIceStaticAddressMap staticAddressMaps;
    bool useInterfacePrimaryPriority; // default false
    bool useNat64PrefixDiscovery;     // default true
};

QelIceConfiguration* QelIceConfigurationConstruct(QelIceConfiguration* config,
                                                  QelAllocator* allocator);
QelIceConfiguration* QelIceConfigurationConstructCopy(QelIceConfiguration* config,
                                                      const QelIceConfiguration* source);
QelIceConfiguration* QelIceConfigurationAssign(QelIceConfiguration* config,
                                               const QelIceConfiguration* source);
void QelIceConfigurationDestruct(QelIceConfiguration* config);
void QelIceConfigurationSetStaticAddressMappingCallback(QelIceConfiguration* config,
                                                        QelIceStaticAddressMappingCallback callback,
                                                        void* data);
bool QelIceConfigurationSetAddressMap(QelIceConfiguration* config,
                                      const QelVector_QelIceStaticAddressMap* maps);
const QelVector_QelIceStaticAddressMap*
QelIceConfigurationGetAddressMap(const QelIceConfiguration* config);
void QelIceConfigurationUseInterfacePrimaryPriority(QelIceConfiguration* config, bool use);
bool QelIceConfigurationGetUseInterfacePrimaryPriority(const QelIceConfiguration* config);
void QelIceConfigurationUseNat64PrefixDiscovery(QelIceConfiguration* config, bool use);
bool QelIceConfigurationGetUseNat64PrefixDiscovery(const QelIceConfiguration* config);

// ---------------------------------------------------------------- session
struct QelIceMultimediaSession
{
    QelMutex mutex;           // recursive: the lock of the session and all its streams
    QelCallbackGuard cbGuard; // guards the interval timer's callback
    QelString localUfrag;     // 4 ice-chars
    QelString localPassword;  // 22 ice-chars
    uint64_t tieBreaker;
    QelTime startTimeInterval; // Ta
    QelTimer intervalTimer;    // timer A
    QelTime keepaliveTimeInterval;
    QelTime cleanupWaitingTime;
    QelVector_QelVoidPtr mediaStreams; // slot streamIdx; removed streams leave NULL
    unsigned long streamCount;
    unsigned long streamTimerACount; // streams wanting ticks
    unsigned long streamTimerAIdx;   // where the next tick starts looking
    unsigned long peerReflexiveCount;
    QelIceStaticAddressMappingCallback staticAddressMappingCallback;
    void* staticAddressMappingData;
    QelVector_QelIceStaticAddressMap staticAddressMaps;
    bool useInterfacePrimaryPriority;
    bool useNat64PrefixDiscovery;
    QelHost stunServerAddresses; // constructed while haveStunServer
    bool haveStunServer;
    QelSocketAddress v4StunServer;
    bool haveV4StunServer;
    QelSocketAddress v6StunServer;
    bool haveV6StunServer;
    bool offerer;
    bool haveOfferer;
    QelTimerManager* timerManager;
    QelAllocator* allocator;
    QelIceSessionPhaseTracker* trackers; // blocking phases waiting now
};

QelIceMultimediaSession* QelIceMultimediaSessionConstruct(QelIceMultimediaSession* session,
                                                          QelTimerManager* timerManager,
                                                          QelAllocator* allocator);
void QelIceMultimediaSessionDestruct(QelIceMultimediaSession* session);
// New credentials and tie-breaker for a restart; the role becomes unknown.
bool QelIceMultimediaSessionReset(QelIceMultimediaSession* session);
// Resolves name synchronously (port 0: 3478); streams built afterwards use it.
bool QelIceMultimediaSessionSetStunServer(QelIceMultimediaSession* session, const char* name,
                                          uint16_t port);
bool QelIceMultimediaSessionSetConfiguration(QelIceMultimediaSession* session,
                                             const QelIceConfiguration* configuration);
bool QelIceMultimediaSessionSetStartTimeInterval(QelIceMultimediaSession* session, QelTime ns);
bool QelIceMultimediaSessionSetKeepaliveTimeInterval(QelIceMultimediaSession* session, QelTime ns);
bool QelIceMultimediaSessionSetCleanupWaitingTime(QelIceMultimediaSession* session, QelTime ns);
bool QelIceMultimediaSessionSetOfferer(QelIceMultimediaSession* session, bool offerer);
QelAllocator* QelIceMultimediaSessionGetAllocator(QelIceMultimediaSession* session);

// Streams join and leave (from their construction and destruction).
bool QelIceMultimediaSessionAddMediaStream(QelIceMultimediaSession* session,
                                           QelIceMediaStream* stream);
void QelIceMultimediaSessionRemoveMediaStream(QelIceMultimediaSession* session,
                                              QelIceMediaStream* stream);

// Pacing wishes of a stream.
void QelIceMultimediaSessionWantAddressGatheringTimer(QelIceMultimediaSession* session,
                                                      QelIceMediaStream* stream, bool want);
void QelIceMultimediaSessionWantConnectivityCheckingTimer(QelIceMultimediaSession* session,
                                                          QelIceMediaStream* stream, bool want);

// Foundation coordination across streams.
void QelIceMultimediaSessionWantCheckFoundation(QelIceMultimediaSession* session,
                                                QelIceMediaStream* stream, bool want);
// True unless an earlier stream taking part in freezing has a pair with this
// foundation pair while it checks.
bool QelIceMultimediaSessionStreamIsFirstWithCheckFoundation(QelIceMultimediaSession* session,
                                                             QelIceMediaStream* stream,
                                                             const char* localFoundation,
                                                             const char* remoteFoundation);
// Every other stream taking part unfreezes its pairs of this foundation pair.
void QelIceMultimediaSessionUnfreezeCheckFoundation(QelIceMultimediaSession* session,
                                                    QelIceMediaStream* stream,
                                                    const char* localFoundation,
                                                    const char* remoteFoundation);
// Warns when the stream's selected foundations differ from those selected
// elsewhere in the session (a diagnostic only).
void QelIceMultimediaSessionCompareSelectedFoundations(QelIceMultimediaSession* session,
                                                       QelIceMediaStream* stream);
// The session-wide number of an interface address (port ignored).
bool QelIceMultimediaSessionGetAddressIndex(QelIceMultimediaSession* session,
                                            const QelTransportAddress* address,
                                            unsigned long* index);

// Gathers on all streams and waits until each has finished; timeLimit in
// ns, QEL_TIME_INFINITE for none. True when every stream ended with a valid
// candidate in each component.
bool QelIceMultimediaSessionDoAddressGathering(QelIceMultimediaSession* session, QelTime timeLimit);
// Checks on all streams and waits until each has completed; the time limit
// nominates the best confirmed pair of every component at once. True when
// every stream completed successfully.
bool QelIceMultimediaSessionDoConnectivityChecking(QelIceMultimediaSession* session,
                                                   QelTime timeLimit);
