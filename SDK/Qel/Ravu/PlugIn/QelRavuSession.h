#pragma once
// One signalling session over the session protocol: the offer/answer/accept
// set-up, renegotiation from either side, updates during set-up, showing
// and hiding single sources, messages of other protocols (the conference
// membership protocol among them), the termination handshake and the
// refresh that notices a silent peer. Its owner drives it through the
// protocol-neutral session table and hears of it through the session
// handler.
//
// The session lock is recursive; it is released before every send and every
// handler callback, and every callback runs inside the caller guard so that
// Stop waits for callbacks on other threads.
#include <cstdint>

#include "QelRavuDialog.h"
#include "SDK/Qel/Os/QelCallerGuard.h"
#include "SDK/Qel/Signaling/QelSession.h"
#include "SDK/Qel/Signaling/QelSessionCapabilities.h"

enum
{
    QEL_RAVU_SESSION_IDLE = 0,
    QEL_RAVU_SESSION_INITIATING = 1,
    QEL_RAVU_SESSION_WAIT_REMOTE_ACCEPT = 2,
    QEL_RAVU_SESSION_AUTHORIZING = 3,
    QEL_RAVU_SESSION_WAIT_LOCAL_ANSWER = 4,
    QEL_RAVU_SESSION_WAIT_LOCAL_ACCEPT = 5,
    QEL_RAVU_SESSION_DELAY_ACCEPT = 6,
    QEL_RAVU_SESSION_ACTIVE = 7,
    QEL_RAVU_SESSION_TERMINATING = 8,
    QEL_RAVU_SESSION_TERMINATED = 9,
    QEL_RAVU_SESSION_STATE_MAX = 10,
};

enum
{
    QEL_RAVU_UPDATE_IDLE = 0,
    QEL_RAVU_UPDATE_INITIATING = 1,
    QEL_RAVU_UPDATE_WAIT_LOCAL_ANSWER = 2,
    QEL_RAVU_UPDATE_WAIT_LOCAL_ACCEPT = 3,
    QEL_RAVU_UPDATE_WAIT_REMOTE_ACCEPT = 4,
    QEL_RAVU_UPDATE_STATE_MAX = 5,
};

extern const char* const QelRavuSessionStateStr[QEL_RAVU_SESSION_STATE_MAX];
extern const char* const QelRavuSessionUpdateStateStr[QEL_RAVU_UPDATE_STATE_MAX];

struct QelRavuSession
{
    QelMutex lock;
    QelReferenceCountedObject object;
    QelCallerGuard guard;
    QelSession session;
    QelRavuDialog dialog;
    QelSessionCapabilities localCapabilities;
    QelSessionCapabilities remoteCapabilities;
    QelString localDisplayName;
    QelString remoteDisplayName;
    QelString remoteUri;
    QelString localUri;
    QelVector_QelIdentity remoteIdentities;
    QelVector_QelIdentity localIdentities;
    QelString localEndpointId;
    QelString remoteEndpointId;
    int32_t state;
    int32_t inUpdateState;
    int32_t outUpdateState;
    uint8_t inUpdatePending;
    uint8_t outUpdatePending;
    uint8_t reinitiatePostponed;
    uint8_t deferredTerminate;
    uint8_t incoming;
    QelSessionHandler* handler;
    QelRavuSignalingStack* stack;
};

// One reference for the caller; the handler may be NULL (an incoming
// session learns its handler when the peer's offer arrives).
QelRavuSession* QelRavuSessionCreate(uint32_t localDialogId, const char* remoteUriText,
                                     QelRemoteEntity* remoteEntity, QelSessionHandler* handler,
                                     QelRavuSignalingStack* stack);
QelSession* QelRavuSessionGetSession(QelRavuSession* session);
QelRavuDialog* QelRavuSessionGetDialog(QelRavuSession* session);
