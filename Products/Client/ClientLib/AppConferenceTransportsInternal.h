#pragma once
// The transports of one join attempt, kept in the media object: a media
// transport and a signalling transport, each on its own socket/timer loop,
// optionally tunnelled through a web proxy and/or a ZeltoProxy, with TLS on
// the signalling when media is secured. While they exist they stand in the
// default transport manager under "UDP" and "TCP" (and "TLS").
#include "SDK/Qel/ConferenceServer/Tls/QelCsTlsTransport.h"
#include "SDK/Qel/ConferenceServer/WebProxy/QelCsWebProxyTransport.h"
#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsZeltoProxyTcpTransport.h"
#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsZeltoProxyUdpTransport.h"
#include "SDK/Qel/Transport/QelSocketTimerLoop.h"
#include "SDK/Qel/Transport/QelTcpTransport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Utils/QelUri.h"

struct AppLogic;
struct QelApp_;

struct AppConferenceTransports
{
    QelSocketTimerLoop mediaLoop;
    bool mediaLoopBuilt;
    QelUdpTransport mediaUdp;
    QelTcpTransport mediaTcp;
    bool mediaBaseTcp; // the media base transport is TCP (through a proxy)
    QelCsWebProxyTransport mediaWebProxy;
    bool mediaWebProxyBuilt;
    QelCsZeltoProxyUdpTransport mediaZeltoProxy;
    bool mediaZeltoProxyBuilt;
    QelTransport* media; // the one registered
    bool mediaPresent;

    QelSocketTimerLoop signalingLoop;
    bool signalingLoopBuilt;
    QelTcpTransport signalingTcp;
    QelCsWebProxyTransport signalingWebProxy;
    bool signalingWebProxyBuilt;
    QelCsZeltoProxyTcpTransport signalingZeltoProxy;
    bool signalingZeltoProxyBuilt;
    QelCsTlsTransport tls;
    bool tlsBuilt;
    QelTransport* signaling; // the one registered
    bool signalingPresent;

    bool viaWebProxy;
    bool viaZeltoProxy;
    QelAllocator* allocator; // of this record
};

// The media object's transports (NULL when none were built).
AppConferenceTransports* AppConferenceTransportsOf(QelApp_* media);

bool LogicCreateSignalingTransportAddresses(AppLogic* logic, const char* participantId, QelUri* uri,
                                            QelVector_QelTransportAddress* addresses);
bool LogicCreateSecureSignalingTransportAddresses(AppLogic* logic, const char* participantId,
                                                  QelUri* uri,
                                                  QelVector_QelTransportAddress* addresses);
bool LogicCreateMediaTransportAddress(AppLogic* logic, QelVector_QelTransportAddress* addresses,
                                      uint16_t lowPort, uint16_t highPort);
// Undo CreateCsTransports: the framework's own transports are registered
// again.
void DeleteCsTransports(QelApp_* media);
void DeleteCsMediaTransport(QelApp_* media);
