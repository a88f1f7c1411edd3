/*
 * Dispatches session calls through two function tables, so an owner can drive a session and a
 * session can report back without either side knowing the other's type. Calls from the owner go
 * through the session's table into the implementation; events travel the other way through the
 * handler's table. The wrappers pass their first argument on unchanged, which lets an
 * implementation that embeds the base struct find its own object again. A table has to be filled
 * before a base struct is constructed over it and used, since dispatch follows the pointers
 * without a check. The only state kept here is the three pointers in a session and the one in a
 * handler.
 */
#include "QelSession.h"

// The order must match the enum values, because the reason itself is the index: reason 4 gives
// "remote busy" and reason 10 gives "terminate completed". The array size comes from the MAX
// constant, so raising that constant without adding a text here still compiles and leaves a null
// pointer at the end. A value outside 0 to 10 must not be used as an index.
const char* const QelSessionTerminateReasonStr[QEL_SESSION_TERMINATE_REASON_MAX] = {
    "connection failure", "no response",       "protocol violation",  "unauthorized",
    "remote busy",        "remote rejected",   "remote terminated",   "session expired",
    "misc local error",   "misc remote error", "terminate completed",
};

// ---------------------------------------------------------------------------
// Session

QelSessionPlugIn*
QelSessionPlugInConstruct(QelSessionPlugIn* table,
                          void (*setLocalCapabilities)(QelSession*, const QelSessionCapabilities*),
                          void (*setLocalDisplayName)(QelSession*, const char*),
                          bool (*setLocalUri)(QelSession*, const QelUri*),
                          void (*setLocalIdentity)(QelSession*, const QelVector_QelIdentity*),
                          void (*setLocalEndpointId)(QelSession*, const char*),
                          bool (*getRemoteCapabilities)(QelSession*, QelSessionCapabilities*),
                          bool (*getRemoteDisplayName)(QelSession*, QelString*),
                          bool (*getRemoteUri)(QelSession*, QelString*),
                          bool (*getLocalUri)(QelSession*, QelString*),
                          bool (*getRemoteIdentity)(QelSession*, QelVector_QelIdentity*),
                          bool (*getRemoteEndpointId)(QelSession*, QelString*),
                          bool (*initiate)(QelSession*, const QelVector_QelString*),
                          bool (*accept)(QelSession*), bool (*terminate)(QelSession*),
                          void (*stop)(QelSession*), bool (*acceptUpdate)(QelSession*, bool),
                          bool (*showSource)(QelSession*, uint32_t, const QelShowParameters*),
                          bool (*hideSource)(QelSession*, uint32_t),
                          bool (*sendMessage)(QelSession*, const char*, const char*, uint32_t),
                          bool (*sendMessageEx)(QelSession*, const char*, const char*, uint32_t,
                                                QelSessionSendMessageCallback, void*))
{
    // Several parameters share one signature, for example the getters that fill a QelString, or
    // accept and terminate. Swapping two of those at the call site compiles and silently routes
    // calls to the wrong operation, so check argument order there when adding or moving an entry.
    // A null argument is stored as it is and fails only when that operation is first called.
    table->SetLocalCapabilities = setLocalCapabilities;
    table->SetLocalDisplayName = setLocalDisplayName;
    table->SetLocalUri = setLocalUri;
    table->SetLocalIdentity = setLocalIdentity;
    table->SetLocalEndpointId = setLocalEndpointId;
    table->GetRemoteCapabilities = getRemoteCapabilities;
    table->GetRemoteDisplayName = getRemoteDisplayName;
    table->GetRemoteUri = getRemoteUri;
    table->GetLocalUri = getLocalUri;
    table->GetRemoteIdentity = getRemoteIdentity;
    table->GetRemoteEndpointId = getRemoteEndpointId;
    table->Initiate = initiate;
    table->Accept = accept;
    table->Terminate = terminate;
    table->Stop = stop;
    table->AcceptUpdate = acceptUpdate;
    table->ShowSource = showSource;
    table->HideSource = hideSource;
    table->SendMessage = sendMessage;
    table->SendMessageEx = sendMessageEx;
    return table;
}

// The table holds nothing but function pointers, so there is nothing to release; its storage stays
// with whoever provided it.
void QelSessionPlugInDestruct(QelSessionPlugIn*) {}

QelSession* QelSessionConstructBase(QelSession* session, QelReferenceCountedObject* object,
                                    const QelSessionPlugIn* table)
{
    // Only the pointers are stored and no reference is taken, so the object and the table must
    // outlive the session.
    session->object = object;
    session->table = table;
    // Null until the owner calls QelSessionSetUserData, so a callback that runs earlier reads null
    // rather than garbage.
    session->userData = nullptr;
    return session;
}

// Does not drop a reference; the count belongs to the implementation's object and changes only
// through the two functions below.
void QelSessionDestruct(QelSession*) {}

void QelSessionAddReference(QelSession* session)
{
    QelReferenceCountedObjectAddReference(session->object);
}

void QelSessionRemoveReference(QelSession* session)
{
    // This may destroy the object the session is embedded in, so nothing may read the session
    // after this call, here or in a caller that gave up its last reference.
    QelReferenceCountedObjectRemoveReference(session->object);
}

void* QelSessionGetUserData(const QelSession* session)
{
    return session->userData;
}

void QelSessionSetUserData(QelSession* session, void* userData)
{
    // The previous pointer is overwritten, not freed; an owner that allocated it must fetch and
    // release it first. The access is a plain one without a lock, so set it before other threads
    // can read it.
    session->userData = userData;
}

void QelSessionSetLocalCapabilities(QelSession* session, const QelSessionCapabilities* capabilities)
{
    session->table->SetLocalCapabilities(session, capabilities);
}

void QelSessionSetLocalDisplayName(QelSession* session, const char* displayName)
{
    session->table->SetLocalDisplayName(session, displayName);
}

bool QelSessionSetLocalUri(QelSession* session, const QelUri* uri)
{
    return session->table->SetLocalUri(session, uri);
}

void QelSessionSetLocalIdentity(QelSession* session, const QelVector_QelIdentity* identities)
{
    session->table->SetLocalIdentity(session, identities);
}

void QelSessionSetLocalEndpointId(QelSession* session, const char* endpointId)
{
    session->table->SetLocalEndpointId(session, endpointId);
}

bool QelSessionGetRemoteCapabilities(QelSession* session, QelSessionCapabilities* capabilities)
{
    return session->table->GetRemoteCapabilities(session, capabilities);
}

bool QelSessionGetRemoteDisplayName(QelSession* session, QelString* displayName)
{
    return session->table->GetRemoteDisplayName(session, displayName);
}

bool QelSessionGetRemoteUri(QelSession* session, QelString* uri)
{
    return session->table->GetRemoteUri(session, uri);
}

bool QelSessionGetLocalUri(QelSession* session, QelString* uri)
{
    return session->table->GetLocalUri(session, uri);
}

bool QelSessionGetRemoteIdentity(QelSession* session, QelVector_QelIdentity* identities)
{
    return session->table->GetRemoteIdentity(session, identities);
}

bool QelSessionGetRemoteEndpointId(QelSession* session, QelString* endpointId)
{
    return session->table->GetRemoteEndpointId(session, endpointId);
}

bool QelSessionInitiate(QelSession* session, const QelVector_QelString* conferences)
{
    // A NULL conference list is passed through as it is, so the implementation has to handle it.
    return session->table->Initiate(session, conferences);
}

bool QelSessionAccept(QelSession* session)
{
    return session->table->Accept(session);
}

bool QelSessionTerminate(QelSession* session)
{
    return session->table->Terminate(session);
}

void QelSessionStop(QelSession* session)
{
    session->table->Stop(session);
}

bool QelSessionAcceptUpdate(QelSession* session, bool accept)
{
    return session->table->AcceptUpdate(session, accept);
}

bool QelSessionShowSource(QelSession* session, uint32_t remoteSourceId,
                          const QelShowParameters* parameters)
{
    return session->table->ShowSource(session, remoteSourceId, parameters);
}

bool QelSessionHideSource(QelSession* session, uint32_t remoteSourceId)
{
    return session->table->HideSource(session, remoteSourceId);
}

bool QelSessionSendMessage(QelSession* session, const char* protocol, const char* content,
                           uint32_t length)
{
    // The length travels beside the content and is not measured or compared with it here, so the
    // caller must pass the exact number of bytes to read.
    return session->table->SendMessage(session, protocol, content, length);
}

bool QelSessionSendMessageEx(QelSession* session, const char* protocol, const char* content,
                             uint32_t length, QelSessionSendMessageCallback callback,
                             void* callbackData)
{
    // The callback data is forwarded untouched and comes back as the callback's data argument, so
    // whatever it points to must still be valid when the callback runs.
    return session->table->SendMessageEx(session, protocol, content, length, callback,
                                         callbackData);
}

// ---------------------------------------------------------------------------
// Session handler

QelSessionHandler* QelSessionHandlerConstructBase(QelSessionHandler* handler,
                                                  const QelSessionHandlerPlugIn* table)
{
    // As with a session, the table is borrowed and must outlive the handler.
    handler->table = table;
    return handler;
}

void QelSessionHandlerDestruct(QelSessionHandler*) {}

int32_t QelSessionHandlerInitiated(QelSessionHandler* handler, QelSession* session, bool focus,
                                   const QelVector_QelString* conferences)
{
    // The handler's answer goes back to the calling implementation unchanged and without a range
    // check; 0 takes the session.
    return handler->table->Initiated(handler, session, focus, conferences);
}

void QelSessionHandlerAccepted(QelSessionHandler* handler, QelSession* session)
{
    handler->table->Accepted(handler, session);
}

void QelSessionHandlerTerminated(QelSessionHandler* handler, QelSession* session,
                                 QelSessionTerminateReason reason)
{
    // The reason is not filtered here, so keeping the unreported value 10 out of this callback is
    // up to the caller.
    handler->table->Terminated(handler, session, reason);
}

void QelSessionHandlerTerminateCompleted(QelSessionHandler* handler, QelSession* session)
{
    handler->table->TerminateCompleted(handler, session);
}

void QelSessionHandlerRemoteUpdated(QelSessionHandler* handler, QelSession* session, bool offer)
{
    // When offer is true, the owner answers through QelSessionAcceptUpdate on this same session.
    handler->table->RemoteUpdated(handler, session, offer);
}

void QelSessionHandlerLocalUpdateAccepted(QelSessionHandler* handler, QelSession* session,
                                          bool accepted)
{
    handler->table->LocalUpdateAccepted(handler, session, accepted);
}

void QelSessionHandlerShowLocalSource(QelSessionHandler* handler, QelSession* session,
                                      uint32_t localSourceId, const QelShowParameters* parameters)
{
    // The mirror of QelSessionShowSource: that call names a remote source, while this callback
    // names one of the owner's local sources.
    handler->table->ShowLocalSource(handler, session, localSourceId, parameters);
}

void QelSessionHandlerHideLocalSource(QelSessionHandler* handler, QelSession* session,
                                      uint32_t localSourceId)
{
    handler->table->HideLocalSource(handler, session, localSourceId);
}

bool QelSessionHandlerProcessMessage(QelSessionHandler* handler, QelSession* session,
                                     const char* protocol, const char* content, QelSizeT length)
{
    // The length is a QelSizeT here but a uint32_t in QelSessionSendMessage, so a handler that
    // sends received content back must make sure it fits in 32 bits.
    return handler->table->ProcessMessage(handler, session, protocol, content, length);
}
