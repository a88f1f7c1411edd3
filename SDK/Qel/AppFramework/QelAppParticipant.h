#pragma once
// The endpoint's presence in one call or conference: a Ravu signalling stack,
// the published codec lists, a local participant with its video, audio and
// application media connections, a statistics dialog and the echo
// suppressor shared with the microphone chain. It turns the local
// participant's call events into six application callbacks, chooses the
// audio codec for sending and forwards echo-suppressor switches.
//
// The handle is the address of the caller's pointer slot: construction
// stores the record there, destruction frees it and clears the slot.
#include <cstdint>

#include "SDK/Qel/Audio/Common/QelAudioAES.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Ravu/PlugIn/QelRavuSignalingStack.h"
#include "SDK/Qel/Signaling/QelMedia.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Ui/QelClientStatisticsDialog.h"
#include "SDK/Qel/Utils/QelUri.h"

struct QelAppParticipant;
typedef QelAppParticipant** QelAppParticipantHandle;
struct QelRtpCryptoFactory;

typedef void (*QelAppParticipantCallback)(QelAppParticipantHandle handle, void* userData);
typedef void (*QelAppParticipantRemoteDisconnectCallback)(QelAppParticipantHandle handle, bool flag,
                                                          void* userData);
typedef void (*QelAppParticipantReferCallback)(QelAppParticipantHandle handle, const char* target,
                                               void* userData);
typedef void (*QelAppParticipantConnectivityFailedCallback)(QelAppParticipantHandle handle,
                                                            uint32_t what, void* userData);

// DSCP values per media type and for signalling.
struct QelAppParticipantPrecedence
{
    uint32_t audio;
    uint32_t video;
    uint32_t application;
    uint32_t message;
    uint32_t text;
    uint32_t operationsAndMaintenance;
    uint32_t signaling;
};

struct QelAppParticipant
{
    QelRavuSignalingStack signalingStack;
    QelVector_QelMedia videoMedia; // video and application connections
    QelVector_QelMedia audioMedia;
    QelLocalParticipant localParticipant;
    QelClientStatisticsDialog statisticsDialog;
    QelAppParticipantCallback connectCallback;
    QelAppParticipantCallback connectFailedCallback;
    QelAppParticipantRemoteDisconnectCallback remoteDisconnectCallback;
    QelAppParticipantCallback leaveCompletedCallback;
    QelAppParticipantReferCallback referCallback;
    QelAppParticipantConnectivityFailedCallback connectivityFailedCallback;
    QelAudioAES* audioAes;
    int32_t reducedAudioRate; // 1: no RED above 16000 Hz
    uint8_t opusEnabled;
    int32_t audioCheckState; // 0 none, 2 answered, 1 connectivity failed
    int32_t videoCheckState;
    int32_t applicationCheckState;
    void* userData;
    QelAppParticipantHandle handle;
};

// 0, or 1 signalling stack or listener, 2 the local participant's error 1,
// 3 its other errors, 4 no network interfaces for the application
// connection, 5 the session refused the application connection, 6 the
// video or audio connection failed (or the application one otherwise), 7
// the signalling stack did not start, 8 memory, statistics dialog or echo
// suppressor. On failure nothing survives and the slot is NULL.
int32_t QelAppParticipantConstructEx(
    QelAppParticipantHandle handle, const char* displayName, const QelUri* localUri,
    const QelVector_QelTransportAddress* signalingAddresses,
    const QelVector_QelTransportAddress* mediaAddresses, uint8_t useIce, const char* stunServer,
    int32_t reducedAudioRate, bool precedenceEnabled, const QelAppParticipantPrecedence* precedence,
    QelRtpCryptoFactory* cryptoFactory, bool opusEnabled, void* userData);
// Over ConstructEx with ICE, no crypto and no precedence: signalling on TCP
// at any IPv4 address and the port; media on the interface address (a
// literal IPv4 or IPv6 address) or, without it, on every interface, limited
// to the port range unless it is the full 0..65535. The handle, or NULL.
QelAppParticipantHandle QelAppParticipantConstructWithMediaPortRange(
    QelAppParticipantHandle handle, const char* displayName, const char* signalingHost,
    uint16_t signalingPort, const char* mediaInterfaceAddress, uint16_t minMediaPort,
    uint16_t maxMediaPort, const char* stunServer, bool opusEnabled, void* userData);
QelAppParticipantHandle
QelAppParticipantConstruct(QelAppParticipantHandle handle, const char* displayName,
                           const char* signalingHost, uint16_t signalingPort,
                           const char* mediaInterfaceAddress, const char* stunServer,
                           bool opusEnabled, void* userData);
void QelAppParticipantDestruct(QelAppParticipantHandle handle);

// Calls the conference URI; true when the call was placed.
bool QelAppParticipantJoin(QelAppParticipantHandle handle, const QelUri* conferenceUri);
// Tells the renderer the call was left, then ends the call; false when
// there was no call to end.
bool QelAppParticipantLeave(QelAppParticipantHandle handle);
bool QelAppParticipantMove(QelAppParticipantHandle handle);
void QelAppParticipantShowStatistics(QelAppParticipantHandle handle);
QelLocalParticipant* QelAppParticipantGetLocalParticipant(QelAppParticipantHandle handle);
void* QelAppParticipantGetUserData(QelAppParticipantHandle handle);
QelAudioAES* QelAppParticipantGetAudioAes(QelAppParticipantHandle handle);
bool QelAppParticipantAddProductInfo(QelAppParticipantHandle handle, const char* product,
                                     const char* version);
bool QelAppParticipantRegisterEncoderPlugIn(QelAppParticipantHandle handle, const char* name,
                                            const QelEncoderPlugIn* plugIn, void* plugInData);
bool QelAppParticipantRegisterDecoderPlugIn(QelAppParticipantHandle handle, const char* name,
                                            const QelDecoderPlugIn* plugIn, void* plugInData);

void QelAppParticipantRegisterConnectCallback(QelAppParticipantHandle handle,
                                              QelAppParticipantCallback callback);
void QelAppParticipantRegisterConnectFailedCallback(QelAppParticipantHandle handle,
                                                    QelAppParticipantCallback callback);
void QelAppParticipantRegisterRemoteDisconnectCallback(
    QelAppParticipantHandle handle, QelAppParticipantRemoteDisconnectCallback callback);
void QelAppParticipantRegisterLeaveCompletedCallback(QelAppParticipantHandle handle,
                                                     QelAppParticipantCallback callback);
void QelAppParticipantRegisterReferCallback(QelAppParticipantHandle handle,
                                            QelAppParticipantReferCallback callback);
void QelAppParticipantRegisterRtpSessionConnectivityCheckFailedCallback(
    QelAppParticipantHandle handle, QelAppParticipantConnectivityFailedCallback callback);

// Audio, video, application, message and text each when at most 63; the
// signalling and operations-and-maintenance values are ignored.
void QelAppParticipantSetIpPrecedence(QelAppParticipantHandle handle,
                                      const QelAppParticipantPrecedence* precedence);

void QelAppParticipantSetAesOn(QelAppParticipantHandle handle);
void QelAppParticipantSetAesOff(QelAppParticipantHandle handle);
bool QelAppParticipantIsAesOn(QelAppParticipantHandle handle);
void QelAppParticipantResetAes(QelAppParticipantHandle handle);
int32_t QelAppParticipantGetAesEchoCoupling(QelAppParticipantHandle handle);

// 0 unknown, 1 PCMU, 2..4 SPEEX below, at, above 16000 Hz, 5..7 RED the
// same, 8 OPUS.
int32_t QelAppParticipantGetAudioCodecTypeEnumeration(const char* name, uint32_t clockRate);
