// The RAVO client: the manager contact, notifications as request
// transactions, the checks on received messages and the answers to the
// manager's commands.
#include "QelCsRavoClient.h"

#include <openssl/x509.h>

#include <atomic>
#include <cstring>

#include "QelCsRavoClientTesting.h"
#include "QelCsRavoInternal.h"
#include "QelCsRavoLock.h"
#include "SDK/Qel/ConferenceServer/Tls/QelCsTlsCert.h"

namespace
{

// The lock of a record, held for a scope.
class Lock : public QelCsRavoScopedLock
{
  public:
    // The base class also offers Unlock, which the functions below use to let go before the scope
    // ends, ahead of an application callback or the deletion of a contact.
    explicit Lock(QelCsRavoClient* owner) : QelCsRavoScopedLock(&owner->mutex) {}
};

// QelTime counts nanoseconds here, so the 8 second timeout is 8000000000 units. That does not fit
// in 32 bits, so arithmetic on these values has to stay in QelTime.
constexpr QelTime kSecond = 1000000000LL;
// Handed over with each notification. When it runs out without an acknowledgement,
// ContactRequestTimeout turns it into a negative Ack callback.
constexpr QelTime kRequestTimeout = 8 * kSecond;
constexpr QelTime kReconnectInterval = 5 * kSecond;
constexpr uint32_t kMaxRetries = 10;

// The test hook and its argument are two separate atomics, so the order of storing and loading
// them matters: the setter stores the data first, and the timeout handler loads the hook first.
std::atomic<QelCsRavoClientTimeoutHook> g_ravoClientTimeoutHook{nullptr};
std::atomic<void*> g_ravoClientTimeoutHookData{nullptr};

QelLogCategory Log()
{
    return QelCsRavoGetLog();
}

const char* Id(const QelCsRavoClient* client)
{
    // Reads the id without the lock: endpointId is written at construction and stays the same
    // until the client is destructed. The client must not be null.
    return QelStringGetCStr(&client->endpointId);
}

const char* Text(const QelString* s)
{
    // For log lines only, where an absent string must still give printf-style formatting a valid
    // pointer.
    return s ? QelStringGetCStr(s) : "NULL";
}

const char* ContactId(const QelCsContactMgrContact* contact)
{
    return contact ? QelStringGetCStr(&contact->id) : "NULL";
}

const char* RequestName(int32_t type)
{
    // The table follows the numbering of the request types, which starts at 1, hence the index
    // type - 1: 1 gives "Join", 6 gives "ConnCheck", while 0 and 7 fall outside and give
    // "UNKNOWN". The type may come from a received message, so the range test guards the array
    // access.
    static const char* const names[] = {"Join",     "Exit",     "Heartbeat", "EndpointChanged",
                                        "AppEvent", "ConnCheck"};
    return type >= 1 && type <= 6 ? names[type - 1] : "UNKNOWN";
}

const char* CommandName(QelInt subType)
{
    // Indexed like the request names, from 1: sub-type 1 is "Connect" and 11 is "Reset". The
    // sub-type is logged before the command has been checked, so values outside 1 to 11 do get
    // here and must not index the table.
    static const char* const names[] = {"Connect",        "StartUpdates", "JoinConf",   "LeaveConf",
                                        "StartRing",      "StopRing",     "StartAlert", "StopAlert",
                                        "EndpointStatus", "AppMsg",       "Reset"};
    return subType >= 1 && subType <= 11 ? names[subType - 1] : "UNKNOWN";
}

// An optional string of the client: constructed while its flag is set.
void Drop(QelString* s, uint8_t* present)
{
    // The flag is cleared together with the string, so dropping twice is harmless and a later Keep
    // can construct into the same storage.
    if (*present)
        QelStringDestruct(s);
    *present = 0;
}

bool Keep(QelString* s, uint8_t* present, const QelString* value)
{
    // The old value goes first, so value must not point at the field itself. A null value then
    // leaves the field absent and counts as success; a failed copy also leaves it absent, with the
    // flag still 0, but returns false.
    Drop(s, present);
    if (value == nullptr)
        return true;
    if (QelStringConstructCopy(s, value) == nullptr)
        return false;
    *present = 1;
    return true;
}

const QelString* Optional(const QelString* s, uint8_t present)
{
    // Turns the flag and storage pair back into the pointer-or-null form that the contact
    // manager's connect call takes.
    return present ? s : nullptr;
}

void ClearSecurityInfo(QelCsRavoClient* client)
{
    // Works from any state, since each Drop tests its own flag. Lock held by the caller, except in
    // the destructor, where the contact manager is already gone.
    Drop(&client->caList, &client->hasCaList);
    Drop(&client->cert, &client->hasCert);
    Drop(&client->privateKey, &client->hasPrivateKey);
    Drop(&client->keyPassword, &client->hasKeyPassword);
    client->tls12Only = 0;
}

void ClearZmAddress(QelCsRavoClient* client)
{
    // One flag covers both strings: they are constructed together in SetZmAddress and must be
    // destructed together here.
    if (client->zmAddressSet)
    {
        QelStringDestruct(&client->zmId);
        QelStringDestruct(&client->zmAddress);
    }
    client->zmAddressSet = 0;
}

bool Empty(const QelString* s)
{
    // Null and zero length mean the same to the callers: no address, or no endpoint id.
    return s == nullptr || QelStringGetLength(s) == 0;
}

// Lock held by the caller.
bool SetZmAddress(QelCsRavoClient* client, const QelString* zmId, const QelString* zmAddress)
{
    // The old address is gone even if a copy below fails, and zmAddressSet stays 0 until both
    // strings exist. A failure therefore leaves the client without an address rather than with
    // half of one.
    ClearZmAddress(client);
    // No address is a valid setting. The client then does not dial, and ProcessConnect accepts a
    // manager that connects by itself.
    if (Empty(zmAddress))
        return true;
    // Both callers have passed RefusedAddress by now, so an address without an id gets this far
    // only in the 1.05 compatibility mode. The contact still needs an id, which the fixed name
    // supplies.
    if (zmId != nullptr)
    {
        if (QelStringConstructCopy(&client->zmId, zmId) == nullptr)
        {
            QEL_LOG_ERROR(
                Log(), "RavoClient %s: SetZmAddress failed - StringConstructCopy of zmId failed.",
                Id(client));
            return false;
        }
    }
    else if (QelStringConstructCStr(&client->zmId, "ZeltoManager", QelCsRavoAllocator_()) ==
             nullptr)
    {
        QEL_LOG_ERROR(Log(),
                      "RavoClient %s: SetZmAddress failed - StringConstructCStr of zmId failed.",
                      Id(client));
        return false;
    }
    if (QelStringConstructCopy(&client->zmAddress, zmAddress) == nullptr)
    {
        // zmId is already constructed but the flag is not set yet, so ClearZmAddress would not
        // destruct it later; it has to go here.
        QelStringDestruct(&client->zmId);
        QEL_LOG_ERROR(
            Log(), "RavoClient %s: SetZmAddress failed - StringConstructCopy of zmAddress failed.",
            Id(client));
        return false;
    }
    client->zmAddressSet = 1;
    return true;
}

// Lock held. Every copy is tried even after one failed.
bool SetSecurityInfo(QelCsRavoClient* client, const QelString* caList, const QelString* cert,
                     const QelString* privateKey, const QelString* keyPassword, uint8_t tls12Only)
{
    // Starting from nothing means that a null argument leaves its field absent instead of keeping
    // the value of an earlier call.
    ClearSecurityInfo(client);
    client->tls12Only = tls12Only;
    struct Item
    {
        QelString* field;
        uint8_t* present;
        const QelString* value;
        const char* name;
    };
    const Item items[] = {
        {&client->caList, &client->hasCaList, caList, "caList"},
        {&client->cert, &client->hasCert, cert, "cert"},
        {&client->privateKey, &client->hasPrivateKey, privateKey, "privateKey"},
        {&client->keyPassword, &client->hasKeyPassword, keyPassword, "keyPassword"},
    };
    bool ok = true;
    // After a failure the fields that did copy stay set with their flags. The caller clears the
    // whole set when it sees false.
    for (const Item& item : items)
        if (!Keep(item.field, item.present, item.value))
        {
            QEL_LOG_ERROR(Log(),
                          "RavoClient %s: SetSecurityInfo failed - StringConstructCopy of %s "
                          "failed.",
                          Id(client), item.name);
            ok = false;
        }
    return ok;
}

// Lock held. The host part of the address: before the port's colon (looked
// for after a bracketed literal's "]"), brackets kept.
bool SetZmHostName(QelCsRavoClient* client, const QelString* zmAddress)
{
    const char* text = QelStringGetCStr(zmAddress);
    size_t length = QelStringGetLength(zmAddress);
    const char* from = text;
    // The colons inside a bracketed IPv6 literal are not the port separator, so the search starts
    // behind the "]". For "[::1]:8443" the bracket is at index 4, the search starts at 5 and finds
    // the colon there, and the first 5 characters, "[::1]", are kept. For "host:443" the search
    // starts at 0, finds index 4 and keeps "host".
    if (const char* bracket = static_cast<const char*>(std::memchr(text, ']', length)))
        from = bracket + 1;
    const char* colon =
        static_cast<const char*>(std::memchr(from, ':', length - static_cast<size_t>(from - text)));
    // Without a colon there is no port, and the whole address is the host name.
    size_t hostLength = colon ? static_cast<size_t>(colon - text) : length;
    if (QelStringAssignCStrLen(&client->zmHostName, text, hostLength) == nullptr)
    {
        QEL_LOG_ERROR(Log(),
                      "RavoClient %s: SetZmHostName failed - StringAssign of host name failed.",
                      Id(client));
        return false;
    }
    return true;
}

bool RefusedAddress(const QelString* zmId, const QelString* zmAddress)
{
    // A manager id is required along with an address, except in the 1.05 mode. An empty address is
    // let through whatever the id is, because it only clears the setting.
    return !Empty(zmAddress) && zmId == nullptr &&
           QelCsRavoGetCompatibilityMode() != QELCSRAVO_MODE_1_05;
}

// Deletes a contact the client no longer holds, outside the client lock.
void DeleteContact(QelCsRavoClient* client, QelCsContactMgrContact* contact)
{
    // The contact is taken out of the manager first, and then the reference that the client held
    // through zmContact is given back. The caller must have cleared zmContact, or never set it, so
    // that nobody else can pick the contact up in between.
    QelCsContactMgrDeleteContact(&client->contactMgr, contact);
    QelCsContactMgrContactReferenceRelease(contact);
}

// The manager contact with a new reference, dialled first when the client
// connects out.
QelCsContactMgrContact* GetSendContact(QelCsRavoClient* client)
{
    // Held from the test of zmContact to its assignment, so two threads that send at the same time
    // cannot both make and dial a contact.
    Lock lock(client);
    if (client->zmContact)
    {
        // The extra reference belongs to the caller and keeps the contact valid even if
        // DisconnectZm drops it while the notification is being sent. The caller has to release
        // it.
        QelCsContactMgrContactReferenceGet(client->zmContact);
        return client->zmContact;
    }
    // Without an address there is nobody to dial; notifications fail until a manager has connected
    // and ProcessConnect has set zmContact.
    if (!client->zmAddressSet)
        return nullptr;
    // The last argument is the user data that comes back in ContactMsgReceived and
    // ContactRequestTimeout, which cast it to the client.
    QelCsContactMgrContact* contact = QelCsContactMgrNewContact(
        &client->contactMgr, QelStringGetCStr(&client->zmId), client->secure, client);
    if (!contact)
    {
        QEL_LOG_ERROR(Log(), "RavoClient %s: GetSendContact failed - ContactMgrNewContact failed.",
                      Id(client));
        return nullptr;
    }
    client->zmContact = contact;
    // Security strings that are absent go in as null. The call is made with the lock held, so the
    // address and the security settings cannot change while they are being read.
    if (!QelCsContactMgrConnectToContact(
            &client->contactMgr, contact, QelStringGetCStr(&client->zmAddress), kReconnectInterval,
            1, kMaxRetries, 1, Optional(&client->caList, client->hasCaList),
            Optional(&client->cert, client->hasCert),
            Optional(&client->privateKey, client->hasPrivateKey),
            Optional(&client->keyPassword, client->hasKeyPassword), client->tls12Only))
    {
        QEL_LOG_ERROR(Log(), "RavoClient %s: GetSendContact failed - ConnectToContact failed.",
                      Id(client));
        // The contact is withdrawn before the lock is released, so another thread cannot get it
        // from here while it is being deleted. The next notification then starts over with a new
        // contact.
        client->zmContact = nullptr;
        lock.Unlock();
        DeleteContact(client, contact);
        return nullptr;
    }
    // There are now two references: the one from creation, held through zmContact, and this one
    // for the caller.
    QelCsContactMgrContactReferenceGet(contact);
    return contact;
}

// The common steps of a notification: the contact, the next id, the text
// and the request transaction.
template <typename Build>
bool SendNotification(QelCsRavoClient* client, int32_t type, void* context, Build build)
{
    if (client == nullptr)
        return false;
    // The contact comes before the id, so a client without a manager uses up no message ids. From
    // here on each way out has to release the contact.
    QelCsContactMgrContact* contact = GetSendContact(client);
    if (!contact)
        return false;
    QelUint id;
    {
        Lock lock(client);
        // The lock makes the ids distinct between sending threads. They start at 0, so the first
        // notifications carry 0, 1, 2; the acknowledgement brings the id back, and ProcessAck
        // finds the request by it.
        id = client->nextMessageId++;
    }
    QelString text;
    // The text is built without the lock. A null result means that text was not constructed, so
    // only the contact is released.
    if (build(&text, id) == nullptr)
    {
        QelCsContactMgrContactReferenceRelease(contact);
        return false;
    }
    // True says only that the request was handed over. The outcome arrives later in the Ack
    // callback for this type, with the same context pointer. The length leaves out the terminating
    // zero, which is not part of the message.
    bool sent = QelCsContactMgrContactSendRequest(
        contact, id, type, context, kRequestTimeout,
        reinterpret_cast<const uint8_t*>(QelStringGetCStr(&text)), QelStringGetLength(&text));
    QelCsContactMgrContactReferenceRelease(contact);
    QelStringDestruct(&text);
    return sent;
}

bool SendText(QelCsConnMgrConn* connection, QelString* text)
{
    // Takes over the text: it is destructed whether or not the send worked, so callers must not
    // touch it afterwards.
    bool sent = QelCsConnMgrConnSendMsg(connection,
                                        reinterpret_cast<const uint8_t*>(QelStringGetCStr(text)),
                                        QelStringGetLength(text));
    QelStringDestruct(text);
    return sent;
}

template <typename Build>
bool SendResponse(QelCsRavoClient* client, QelCsRavoRequest* request, Build build)
{
    // Takes no client lock, which lets ProcessConnect answer while it holds it. The response
    // carries the id of the command, not one from nextMessageId, so that the manager can match the
    // two.
    if (client == nullptr || request == nullptr)
        return false;
    QelString text;
    if (build(&text, request->messageId) == nullptr)
        return false;
    return SendText(request->connection, &text);
}

void SendError(QelCsRavoClient* client, QelUint messageId, QelCsConnMgrConn* connection,
               QelCsRavoParserMessageErrorType error)
{
    // Sends on the connection rather than through a contact, because errors also go to peers that
    // have no contact yet. The result is dropped: if the error cannot be built or sent, the
    // manager gets no answer.
    if (client == nullptr || connection == nullptr)
        return;
    QelString text;
    if (QelCsRavoErrorConstruct(&text, messageId, &client->endpointId, error) != nullptr)
        SendText(connection, &text);
}

// Lock held by the caller. The outcome is kept per connection, so that only
// the first message on a new connection costs a certificate check.
bool VerifyZm(QelCsRavoClient* client, QelCsConnMgrConn* connection)
{
    // Nothing is checked on a plain connection, with verifyZm off, or without a CA list to check
    // against; messages then pass straight through.
    if (!connection->isSecure || !client->verifyZm || !client->hasCaList)
        return true;
    // There is room for one result. If connection 6 passed and a message comes in on connection 7,
    // the ids differ and the full check runs again.
    if (client->verified && client->verifiedConnId == connection->id)
        return true;
    // Cleared before the check, so a failure leaves no pass behind. Failures are not remembered:
    // the next message on the same connection is checked again from the start.
    client->verified = 0;
    long verifyResult = 0;
    // The certificate comes with a reference of its own, so each return below has to free it.
    X509* certificate = QelCsConnMgrConnGetRemoteSecurityCert(connection, &verifyResult);
    if (!certificate)
    {
        QEL_LOG_WARNING(Log(),
                        "RavoClient %s: VerifyZm failed - ZeltoManager provided no certificate.",
                        Id(client));
        return false;
    }
    // Zero is OpenSSL's X509_V_OK; any other value means the chain was not accepted.
    if (verifyResult != 0)
    {
        X509_free(certificate);
        QEL_LOG_WARNING(Log(),
                        "RavoClient %s: VerifyZm failed - ZeltoManager provided an invalid "
                        "certificate (verifyResult=%ld).",
                        Id(client), verifyResult);
        return false;
    }
    // A valid chain only shows that a listed authority issued the certificate. This compares it
    // with the host that the application asked for, as cut out of the address by SetZmHostName.
    if (!QelCsTlsCertVerifyHostName(certificate, &client->zmHostName))
    {
        X509_free(certificate);
        QEL_LOG_WARNING(Log(),
                        "RavoClient %s: VerifyZm failed - ZeltoManager host name did not verify "
                        "against certificate.",
                        Id(client));
        return false;
    }
    // The flag and the connection id belong together and are both written under the lock the
    // caller holds.
    client->verified = 1;
    client->verifiedConnId = connection->id;
    X509_free(certificate);
    QEL_LOG_INFO(Log(), "RavoClient %s: VerifyZm - ZeltoManager certificate verified.", Id(client));
    return true;
}

bool VerifyZmLocked(QelCsRavoClient* client, QelCsConnMgrConn* connection)
{
    // For callers that do not hold the lock. Code that already has it must call VerifyZm directly,
    // or it would lock the mutex a second time.
    Lock lock(client);
    return VerifyZm(client, connection);
}

void NoAck(QelCsRavoClient* client, int32_t type, void* context)
{
    // Ends a request that got no usable acknowledgement, on a timeout, an error or a failed check.
    // The 0 after the context tells the application so; the OK codes and null strings behind it
    // only fill the parameters, so a callback must look at that flag first. Called without the
    // client lock.
    const QelCsRavoClientCallbacks& cb = client->callbacks;
    void* user = client->userData;
    switch (type)
    {
    case QELCSRAVOCLIENT_Request_Join:
        cb.JoinAck(client, user, context, 0, QELCSRAVOPARSERREJECTCODETYPE_OK, nullptr, nullptr,
                   nullptr);
        break;
    case QELCSRAVOCLIENT_Request_Exit:
        cb.ExitAck(client, user, context, 0);
        break;
    case QELCSRAVOCLIENT_Request_Heartbeat:
        cb.HeartbeatAck(client, user, context, 0, QELCSRAVOPARSERHEARTBEATSTATUSTYPE_OK);
        break;
    case QELCSRAVOCLIENT_Request_EndpointChanged:
        cb.EndpointChangedAck(client, user, context, 0, QELCSRAVOPARSERRESULTCODETYPE_OK);
        break;
    case QELCSRAVOCLIENT_Request_AppEvent:
        cb.AppEventAck(client, user, context, 0, QELCSRAVOPARSERRESULTCODETYPE_OK);
        break;
    case QELCSRAVOCLIENT_Request_ConnCheck:
        cb.ConnCheckAck(client, user, context, 0, nullptr, nullptr);
        break;
    default:
        break;
    }
}

// The local address of a connection, constructed into `out`, or NULL.
QelString* LocalAddress(QelCsConnMgrConn* connection, QelString* out)
{
    return QelCsConnMgrConnGetLocalAddressStr(connection, out);
}

// Reads an acknowledgement of the request's type and hands it over; false
// when it cannot be read.
bool DeliverAck(QelCsRavoClient* client, const QelCsRavoMessage* msg, int32_t type, void* context,
                QelCsConnMgrConn* connection)
{
    // The type is that of the pending request, which ProcessAck has already compared with the
    // message. The callback is made only after the content has been read completely, so a false
    // return means it has not run and the caller may still signal NoAck.
    const QelCsRavoClientCallbacks& cb = client->callbacks;
    void* user = client->userData;
    switch (type)
    {
    case QELCSRAVOCLIENT_Request_Join:
    {
        QelCsRavoParserRejectCodeType code;
        const QelString *version, *sessionId, *participantId;
        if (!QelCsRavoMessageGetAcknowledgementJoin(msg, &code, &version, &sessionId,
                                                    &participantId))
            return false;
        // The strings belong to the message, which is destructed after this call; a callback that
        // needs them later has to copy them.
        cb.JoinAck(client, user, context, 1, code, version, sessionId, participantId);
        return true;
    }
    case QELCSRAVOCLIENT_Request_Exit:
        if (!QelCsRavoMessageGetAcknowledgementExit(msg))
            return false;
        cb.ExitAck(client, user, context, 1);
        return true;
    case QELCSRAVOCLIENT_Request_Heartbeat:
    {
        QelCsRavoParserHeartbeatStatusType status;
        if (!QelCsRavoMessageGetAcknowledgementHeartbeat(msg, &status))
            return false;
        cb.HeartbeatAck(client, user, context, 1, status);
        return true;
    }
    case QELCSRAVOCLIENT_Request_EndpointChanged:
    {
        QelCsRavoParserResultCodeType code;
        if (!QelCsRavoMessageGetAcknowledgementEndpointChanged(msg, &code))
            return false;
        cb.EndpointChangedAck(client, user, context, 1, code);
        return true;
    }
    case QELCSRAVOCLIENT_Request_AppEvent:
    {
        QelCsRavoParserResultCodeType code;
        if (!QelCsRavoMessageGetAcknowledgementAppEvent(msg, &code))
            return false;
        cb.AppEventAck(client, user, context, 1, code);
        return true;
    }
    case QELCSRAVOCLIENT_Request_ConnCheck:
    {
        QelString local;
        // The address is asked for only after the message has been read, and it is the last thing
        // that can fail, so no path returns false with local still constructed.
        if (!QelCsRavoMessageGetAcknowledgementConnCheck(msg) ||
            LocalAddress(connection, &local) == nullptr)
            return false;
        cb.ConnCheckAck(client, user, context, 1, msg->senderId, &local);
        QelStringDestruct(&local);
        return true;
    }
    default:
        QEL_LOG_ERROR(Log(), "RavoClient %s: Unknown Acknowledgement (%d) received from %s.",
                      Id(client), static_cast<int>(type), Text(msg->senderId));
        return false;
    }
}

void ProcessAck(QelCsRavoClient* client, const QelCsRavoMessage* msg,
                QelCsContactMgrContact* contact, QelCsConnMgrConn* connection)
{
    // Pending requests are kept per contact, so without one there is nothing to complete and no
    // callback to make.
    if (!contact)
    {
        QEL_LOG_WARNING(Log(), "RavoClient %s: acknowledgement received from unknown contact %s.",
                        Id(client), Text(msg->senderId));
        return;
    }
    int32_t type = 0;
    void* context = nullptr;
    // Looks up the request by message id and gives back the type and context stored when it was
    // sent. An id without a pending request, such as an acknowledgement that arrives after its
    // timeout, is only logged, so the application does not hear about the same request twice.
    if (!QelCsContactMgrContactRequestComplete(contact, *msg->messageId, &type, &context))
    {
        QEL_LOG_WARNING(Log(), "RavoClient %s: spurious acknowledgement received from %s.",
                        Id(client), Text(msg->senderId));
        return;
    }
    // The request is already completed, so its timeout will not report it any more. Each failure
    // from here on must therefore signal NoAck, with the type that was sent and not the one
    // received, or the application would wait for ever.
    if (type != msg->subType)
    {
        QEL_LOG_ERROR(Log(),
                      "RavoClient %s: Ack mismatch. Expected a %s Ack, got a %s Ack, signaling "
                      "NoAck.",
                      Id(client), RequestName(type), RequestName(msg->subType));
        NoAck(client, type, context);
        return;
    }
    // Checked after completion, so that a failed check still ends the request for the application
    // instead of leaving it pending.
    if (!VerifyZmLocked(client, connection))
    {
        QEL_LOG_ERROR(Log(),
                      "RavoClient %s: Security check of ZeltoManager failed, signaling NoAck.",
                      Id(client));
        NoAck(client, type, context);
        return;
    }
    if (!DeliverAck(client, msg, type, context, connection))
    {
        QEL_LOG_ERROR(Log(),
                      "RavoClient %s: %s Acknowledgement from %s could not be processed, "
                      "signaling NoAck.",
                      Id(client), RequestName(type), Text(msg->senderId));
        NoAck(client, type, context);
    }
}

// Reads a command of sub-types 2 to 11 and hands it over; false when it
// cannot be read.
bool DeliverCommand(QelCsRavoClient* client, QelCsRavoRequest* request, const QelCsRavoMessage* msg)
{
    // The commands get no answer here. The callback receives the request and the application
    // replies through the matching Response function. False means that no callback ran, and the
    // caller then answers with BadMessage, so a command is not answered from both sides.
    const QelCsRavoClientCallbacks& cb = client->callbacks;
    void* user = client->userData;
    switch (msg->subType)
    {
    case QELCSRAVOPARSERCOMMAND_StartUpdates:
        if (!QelCsRavoMessageGetCommandStartUpdates(msg))
            return false;
        cb.StartUpdates(client, user, request);
        return true;
    case QELCSRAVOPARSERCOMMAND_JoinConf:
    {
        const QelString *conferenceId, *displayName, *routerId, *routerAddress, *routerInfo;
        QelBool resume;
        const QelDataBuffer* appInfo;
        if (!QelCsRavoMessageGetCommandJoinConf(msg, &conferenceId, &displayName, &resume,
                                                &routerId, &routerAddress, &routerInfo, &appInfo))
            return false;
        // The strings and the buffer come out of the message and are valid only during the
        // callback. The resume flag is brought to exactly 0 or 1.
        cb.JoinConf(client, user, request, conferenceId, displayName, resume ? 1 : 0, routerId,
                    routerAddress, routerInfo, appInfo);
        return true;
    }
    case QELCSRAVOPARSERCOMMAND_LeaveConf:
        if (!QelCsRavoMessageGetCommandLeaveConf(msg))
            return false;
        cb.LeaveConf(client, user, request);
        return true;
    case QELCSRAVOPARSERCOMMAND_StartRing:
    {
        const QelString* source;
        QelUint duration;
        const QelDataBuffer* ringInfo;
        if (!QelCsRavoMessageGetCommandStartRing(msg, &source, &duration, &ringInfo))
            return false;
        cb.StartRing(client, user, request, source, duration, ringInfo);
        return true;
    }
    case QELCSRAVOPARSERCOMMAND_StopRing:
        if (!QelCsRavoMessageGetCommandStopRing(msg))
            return false;
        cb.StopRing(client, user, request);
        return true;
    case QELCSRAVOPARSERCOMMAND_StartAlert:
    {
        const QelString* target;
        const QelDataBuffer* alertInfo;
        if (!QelCsRavoMessageGetCommandStartAlert(msg, &target, &alertInfo))
            return false;
        cb.StartAlert(client, user, request, target, alertInfo);
        return true;
    }
    case QELCSRAVOPARSERCOMMAND_StopAlert:
    {
        QelCsRavoParserStopAlertReasonType reason;
        if (!QelCsRavoMessageGetCommandStopAlert(msg, &reason))
            return false;
        cb.StopAlert(client, user, request, reason);
        return true;
    }
    case QELCSRAVOPARSERCOMMAND_EndpointStatus:
        if (!QelCsRavoMessageGetCommandEndpointStatus(msg))
            return false;
        cb.EndpointStatus(client, user, request);
        return true;
    case QELCSRAVOPARSERCOMMAND_AppMsg:
    {
        const QelDataBuffer* message;
        if (!QelCsRavoMessageGetCommandAppMsg(msg, &message))
            return false;
        cb.AppMsg(client, user, request, message);
        return true;
    }
    case QELCSRAVOPARSERCOMMAND_Reset:
    {
        QelCsRavoParserResetReasonType resetType;
        if (!QelCsRavoMessageGetCommandReset(msg, &resetType))
            return false;
        cb.Reset(client, user, request, resetType);
        return true;
    }
    // Connect does not get here, because ProcessCommand takes it out earlier. An unknown sub-type
    // returns false and is answered like an unreadable command.
    default:
        QEL_LOG_ERROR(Log(), "RavoClient %s: Unknown Command (%d) received from %s.", Id(client),
                      static_cast<int>(msg->subType), Text(msg->senderId));
        return false;
    }
}

void BadMessage(QelCsRavoClient* client, QelCsRavoRequest* request, const QelString* senderId)
{
    QEL_LOG_ERROR(Log(),
                  "RavoClient %s: Command from %s could not be processed, responding with "
                  "BadMessage.",
                  Id(client), Text(senderId));
    SendError(client, request->messageId, request->connection,
              QELCSRAVOPARSERMESSAGEERRORTYPE_BadMessage);
}

// The manager's Connect, on the current manager contact or on a new
// connection (no contact).
void ProcessConnect(QelCsRavoClient* client, QelCsRavoRequest* request, const QelCsRavoMessage* msg,
                    QelCsContactMgrContact* contact)
{
    const QelString* endpointId = nullptr;
    if (!QelCsRavoMessageGetCommandConnect(msg, &endpointId))
    {
        BadMessage(client, request, msg->senderId);
        return;
    }
    // The manager names the endpoint it wants to reach; a different id is refused, but it is still
    // answered and reported to the application.
    const uint8_t accepted = QelStringEqual(endpointId, &client->endpointId) ? 1 : 0;
    const QelString* senderId = msg->senderId;
    QelString local;
    // The manager may repeat Connect on the contact in use. A matching id needs only the response,
    // as the application already knows about the connection. A wrong id is reported with accepted
    // 0, and the contact stays as it is.
    if (contact)
    {
        QelCsRavoClientConnectResponse(client, request, accepted);
        if (accepted)
            return;
        // Here the address is only extra information: if it cannot be had, the callback gets null
        // and local must not be destructed.
        bool haveLocal = LocalAddress(request->connection, &local) != nullptr;
        client->callbacks.Connect(client, client->userData, endpointId, senderId,
                                  haveLocal ? &local : nullptr, 0);
        if (haveLocal)
            QelStringDestruct(&local);
        return;
    }
    const char* sender = Text(senderId);
    // Held from the tests below until the response has gone out. GetSendContact needs the same
    // lock, so a notification from another thread cannot reach the new manager ahead of the
    // Connect response.
    Lock lock(client);
    // With an address set the client does the dialling itself and takes no incoming manager.
    if (client->zmAddressSet)
    {
        QEL_LOG_WARNING(Log(),
                        "RavoClient %s: incoming connection from %s not allowed, responding with "
                        "BadConnection.",
                        Id(client), sender);
        SendError(client, request->messageId, request->connection,
                  QELCSRAVOPARSERMESSAGEERRORTYPE_BadConnection);
        return;
    }
    // One manager at a time. A known manager that merely comes back on a new connection does not
    // end up here, since HandleCommand has already found its contact by the sender id.
    if (client->zmContact)
    {
        QEL_LOG_WARNING(Log(),
                        "RavoClient %s: incoming connection from %s when one already exists to "
                        "%s, responding with BadSenderId.",
                        Id(client), sender, ContactId(client->zmContact));
        SendError(client, request->messageId, request->connection,
                  QELCSRAVOPARSERMESSAGEERRORTYPE_BadSenderId);
        return;
    }
    // Fetched before anything is changed, so a failure has nothing to undo. The callback at the
    // end needs it.
    if (LocalAddress(request->connection, &local) == nullptr)
    {
        QEL_LOG_WARNING(Log(),
                        "RavoClient %s: GetConnLocalAddressStr failed on incoming connection from "
                        "%s, responding with SysError.",
                        Id(client), sender);
        SendError(client, request->messageId, request->connection,
                  QELCSRAVOPARSERMESSAGEERRORTYPE_SysError);
        return;
    }
    QelCsContactMgrContact* made = nullptr;
    // A refused id skips this block: no contact is made, made stays null, and the refusal is sent
    // and reported below.
    if (accepted)
    {
        // The client takes over the security state of the connection that the manager chose, and
        // QelCsRavoClientIsSecure reports it from then on.
        client->secure = request->connection->isSecure;
        made = QelCsContactMgrNewContact(&client->contactMgr, sender, client->secure, client);
        const char* failure = nullptr;
        if (!made)
            failure = "ContactMgrNewContact";
        else if (!QelCsContactMgrContactUseConn(made, &client->contactMgr.connMgr,
                                                request->connection))
            failure = "UseConnection";
        else
            client->zmContact = made;
        // zmContact was not set in either failure, so only the contact itself has to be deleted,
        // if there is one, and that after the lock is released.
        if (failure)
        {
            QEL_LOG_WARNING(Log(),
                            "RavoClient %s: %s failed on incoming connection from %s, responding "
                            "with SysError.",
                            Id(client), failure, sender);
            SendError(client, request->messageId, request->connection,
                      QELCSRAVOPARSERMESSAGEERRORTYPE_SysError);
            QelStringDestruct(&local);
            if (made)
            {
                lock.Unlock();
                DeleteContact(client, made);
            }
            return;
        }
    }
    if (!QelCsRavoClientConnectResponse(client, request, accepted))
    {
        // Withdraws the contact made above while the lock is still held. For a refused id both
        // pointers are null already and this changes nothing. The application is not told, since
        // from the manager's side no connection came about.
        client->zmContact = nullptr;
        QEL_LOG_WARNING(Log(),
                        "RavoClient %s: ConnectResponse failed on incoming connection from %s, "
                        "ignoring request.",
                        Id(client), sender);
        lock.Unlock();
        if (made)
            DeleteContact(client, made);
        QelStringDestruct(&local);
        return;
    }
    // The callback runs without the lock, so the application can call the client from it, for
    // instance to send Join at once.
    lock.Unlock();
    client->callbacks.Connect(client, client->userData, endpointId, senderId, &local, accepted);
    QelStringDestruct(&local);
}

void ProcessCommand(QelCsRavoClient* client, QelCsRavoRequest* request, const QelCsRavoMessage* msg,
                    QelCsContactMgrContact* contact)
{
    const QelString* senderId = msg->senderId;
    if (contact)
    {
        // The contact may have been dropped by DisconnectZm while a command was on its way. Only
        // the comparison needs the lock; the result is used after its release so that the
        // callbacks further down run without it.
        bool current;
        {
            Lock lock(client);
            current = contact == client->zmContact;
        }
        if (!current)
        {
            QEL_LOG_INFO(Log(),
                         "RavoClient %s: Command received on old contact (%s), responding with "
                         "Disconnecting.",
                         Id(client), Text(senderId));
            SendError(client, request->messageId, request->connection,
                      QELCSRAVOPARSERMESSAGEERRORTYPE_Disconnecting);
            return;
        }
    }
    // Comes before the contact test, because Connect is the one command that is allowed on a
    // connection without a contact.
    if (msg->subType == QELCSRAVOPARSERCOMMAND_Connect)
    {
        ProcessConnect(client, request, msg, contact);
        return;
    }
    if (!contact)
    {
        QEL_LOG_INFO(Log(),
                     "RavoClient %s: Did not receive Connect message from new contact (%s), "
                     "responding with ConnectExpected.",
                     Id(client), Text(senderId));
        SendError(client, request->messageId, request->connection,
                  QELCSRAVOPARSERMESSAGEERRORTYPE_ConnectExpected);
        return;
    }
    // False means that no callback has taken the request, so the answer has to come from here.
    if (!DeliverCommand(client, request, msg))
        BadMessage(client, request, senderId);
}

void HandleCommand(QelCsRavoClient* client, const QelCsRavoMessage* msg,
                   QelCsContactMgrContact* contact, QelCsConnMgrConn* connection)
{
    const QelString* senderId = msg->senderId;
    QEL_LOG_INFO(Log(), "RavoClient %s: %s Command received from %s.", Id(client),
                 CommandName(msg->subType), Text(senderId));
    // The check comes before the lookup by sender id, so a connection that fails it cannot take
    // over the contact of a known manager.
    if (!VerifyZmLocked(client, connection))
    {
        QEL_LOG_ERROR(Log(),
                      "RavoClient %s: Security check of ZeltoManager failed on command from %s, "
                      "responding with BadConnection.",
                      Id(client), Text(senderId));
        SendError(client, *msg->messageId, connection,
                  QELCSRAVOPARSERMESSAGEERRORTYPE_BadConnection);
        return;
    }
    // The request lives on this stack frame. A callback that wants to answer after it has returned
    // must keep a copy of the fields, not the pointer.
    QelCsRavoRequest request;
    QelCsRavoRequestConstruct(&request, connection, *msg->messageId);
    if (contact)
    {
        ProcessCommand(client, &request, msg, contact);
        return;
    }
    // No contact on the connection can mean a new manager or a known one that has reconnected. The
    // sender id decides; an unknown sender goes on with a null contact and has to begin with
    // Connect.
    QelCsContactMgrContact* known =
        QelCsContactMgrGetContactById(&client->contactMgr, QelStringGetCStr(senderId));
    if (!known)
    {
        ProcessCommand(client, &request, msg, nullptr);
        return;
    }
    QEL_LOG_INFO(Log(), "RavoClient %s: switching %s to new connection %p.", Id(client),
                 Text(senderId), static_cast<void*>(connection));
    // The contact is moved to the new connection first and the command processed on it afterwards.
    // ProcessCommand still compares it with zmContact, so an old contact gets Disconnecting in
    // spite of the switch.
    if (QelCsContactMgrContactUseConn(known, &client->contactMgr.connMgr, connection))
        ProcessCommand(client, &request, msg, known);
    else
    {
        QEL_LOG_ERROR(Log(),
                      "RavoClient %s: Could not switch %s to new connection, UseConnection "
                      "failed, responding with BadConnection.",
                      Id(client), Text(senderId));
        SendError(client, request.messageId, connection,
                  QELCSRAVOPARSERMESSAGEERRORTYPE_BadConnection);
    }
    // The lookup returned a reference, which is given back whether or not the switch worked.
    QelCsContactMgrContactReferenceRelease(known);
}

void ProcessMsg(QelCsRavoClient* client, QelCsContactMgrContact* contact,
                QelCsConnMgrConn* connection, const uint8_t* data, size_t length)
{
    QelCsRavoMessage msg;
    // A message that cannot be parsed has no id to answer to, so it is logged and dropped. Nothing
    // was constructed, hence no destruct on this path.
    if (QelCsRavoMessageConstruct(&msg, reinterpret_cast<const char*>(data), length) == nullptr)
    {
        QEL_LOG_WARNING(Log(), "RavoClient %s: parsing error on message from %s.", Id(client),
                        ContactId(contact));
        return;
    }
    const QelString* version = nullptr;
    const QelString* senderId = nullptr;
    QelUint messageId = 0;
    QelInt type = 0;
    // From here on the message exists and each return has to destruct it.
    if (!QelCsRavoMessageGetInfo(&msg, &version, &senderId, &messageId, &type))
    {
        QEL_LOG_WARNING(Log(), "RavoClient %s: message info error in message from %s.", Id(client),
                        ContactId(contact));
        QelCsRavoMessageDestruct(&msg);
        return;
    }
    // Tested before the type is looked at, so content in another version's format is not
    // interpreted.
    if (!QelCsRavoVersionCheck(version))
    {
        QEL_LOG_WARNING(Log(),
                        "RavoClient %s: recived message with an incompatible version (%s) from "
                        "%s.",
                        Id(client), Text(version), contact ? ContactId(contact) : Text(senderId));
        // Only a command gets an error back. An incompatible acknowledgement is dropped, and its
        // request ends through the timeout.
        if (type == QELCSRAVOPARSERCONTENT_Command)
            SendError(client, messageId, connection, QELCSRAVOPARSERMESSAGEERRORTYPE_BadVersion);
        QelCsRavoMessageDestruct(&msg);
        return;
    }
    if (contact &&
        !QelStringEqualCStrLen(senderId, QelStringGetCStr(&contact->id),
                               QelStringGetLength(&contact->id)) &&
        QelCsRavoGetCompatibilityMode() != QELCSRAVO_MODE_1_05)
        QEL_LOG_DEBUG(Log(), "RavoClient %s: message from %s had a bad sender id (%s).", Id(client),
                      ContactId(contact), Text(senderId));
    switch (type)
    {
    case QELCSRAVOPARSERCONTENT_Command:
        HandleCommand(client, &msg, contact, connection);
        break;
    case QELCSRAVOPARSERCONTENT_Response:
        // A client sends commands to nobody, so no response can be expected. It is logged without
        // an answer, whereas a notification does get an error because its sender waits for an
        // acknowledgement.
        QEL_LOG_ERROR(Log(), "RavoClient %s: recived a Response from %s. This is not allowed.",
                      Id(client), Text(senderId));
        break;
    case QELCSRAVOPARSERCONTENT_Notification:
        QEL_LOG_ERROR(Log(), "RavoClient %s: recived a Notification from %s. This is not allowed.",
                      Id(client), Text(senderId));
        SendError(client, messageId, connection,
                  QELCSRAVOPARSERMESSAGEERRORTYPE_NotificationUnexpected);
        break;
    case QELCSRAVOPARSERCONTENT_Acknowledgement:
        QEL_LOG_INFO(Log(), "RavoClient %s: %s Acknowledgement received from %s.", Id(client),
                     RequestName(msg.subType), Text(senderId));
        ProcessAck(client, &msg, contact, connection);
        break;
    case QELCSRAVOPARSERCONTENT_MessageError:
    {
        // The error refers to a request by its id, and requests are kept per contact; without a
        // contact there is nothing to end.
        if (!contact)
            break;
        int32_t requestType = 0;
        void* context = nullptr;
        // An error in reply to a notification ends it at once, rather than after the 8 second
        // timeout. Without a pending request for the id it is only logged.
        if (QelCsContactMgrContactRequestComplete(contact, messageId, &requestType, &context))
        {
            QEL_LOG_ERROR(Log(),
                          "RavoClient %s: %s Acknowledgement from %s is an error (%d), signaling "
                          "NoAck.",
                          Id(client), RequestName(requestType), Text(senderId),
                          static_cast<int>(msg.subType));
            NoAck(client, requestType, context);
        }
        else
            QEL_LOG_WARNING(Log(), "RavoClient %s: spurious error (%d) received from %s.",
                            Id(client), static_cast<int>(msg.subType), Text(senderId));
        break;
    }
    default:
        QEL_LOG_ERROR(Log(), "RavoClient %s: unknown message type received from %s.", Id(client),
                      Text(senderId));
        break;
    }
    QelCsRavoMessageDestruct(&msg);
}

void ContactMsgReceived(QelCsContactMgrContact* contact, void* userData,
                        QelCsConnMgrConn* connection, const uint8_t* data, size_t length)
{
    // Messages on a connection that belongs to a contact. The contact may be an old one;
    // ProcessCommand sorts that out for commands.
    auto* client = static_cast<QelCsRavoClient*>(userData);
    QEL_LOG_INFO(Log(), "RavoClient %s: message received from %s.", Id(client), ContactId(contact));
    ProcessMsg(client, contact, connection, data, length);
}

void MsgReceived(QelCsContactMgr*, void* owner, QelCsConnMgrConn* connection, const uint8_t* data,
                 size_t length)
{
    // Messages on a connection that no contact has claimed, such as the first one from a manager
    // that connects to a listen address. The null contact tells the later steps to look for a
    // known sender or to expect Connect.
    auto* client = static_cast<QelCsRavoClient*>(owner);
    QEL_LOG_INFO(Log(), "RavoClient %s: message received on unassociated connection %p.",
                 Id(client), static_cast<void*>(connection));
    ProcessMsg(client, nullptr, connection, data, length);
}

void ContactRequestTimeout(QelCsContactMgrContact* contact, void* userData, uint32_t,
                           int32_t requestType, void* context)
{
    auto* client = static_cast<QelCsRavoClient*>(userData);
    bool current;
    {
        // The lock covers the comparison only and is free again before the hook and the callback
        // run, so both may call into the client.
        Lock lock(client);
        current = contact == client->zmContact;
    }
    // A request on a contact that the client has dropped or replaced ends silently here: the
    // application gets no Ack callback for it.
    if (!current)
        return;
    QEL_LOG_INFO(Log(), "RavoClient %s: no %s acknowledgement received from %s.", Id(client),
                 RequestName(requestType), ContactId(contact));
    if (QelCsRavoClientTimeoutHook hook = g_ravoClientTimeoutHook.load())
        hook(g_ravoClientTimeoutHookData.load());
    NoAck(client, requestType, context);
}

// Static, so the table outlives every client whose contact manager is given its address.
const QelCsContactMgrCallbacks kContactCallbacks = {ContactMsgReceived, ContactRequestTimeout};

bool CallbacksComplete(const QelCsRavoClientCallbacks* c)
{
    // Checked once at construction, so the code above can call each callback without testing it
    // for null.
    return c->StartUpdates && c->JoinConf && c->LeaveConf && c->StartRing && c->StopRing &&
           c->StartAlert && c->StopAlert && c->EndpointStatus && c->AppMsg && c->Reset &&
           c->JoinAck && c->ExitAck && c->HeartbeatAck && c->EndpointChangedAck && c->AppEventAck &&
           c->ConnCheckAck && c->Connect;
}

} // namespace

void QelCsRavoClientSetTimeoutHookForTesting(QelCsRavoClientTimeoutHook hook, void* data)
{
    // The data is stored before the hook. A timeout that sees the new hook therefore also sees its
    // data and cannot call it with the old argument.
    g_ravoClientTimeoutHookData = data;
    g_ravoClientTimeoutHook = hook;
}

QelCsRavoRequest* QelCsRavoRequestConstruct(QelCsRavoRequest* request, QelCsConnMgrConn* connection,
                                            QelUint messageId)
{
    if (request == nullptr)
        return nullptr;
    // Copies the pointer and takes no reference of its own, so whoever keeps a request must see to
    // it that the connection still exists when the response is sent.
    request->connection = connection;
    request->messageId = messageId;
    return request;
}

// ---------------------------------------------------------------- life cycle
QelCsRavoClient* QelCsRavoClientConstruct(QelCsRavoClient* client, const QelString* sysVersion,
                                          const QelString* endpointId,
                                          QelTimerManager* timerManager, size_t numSocketEngines,
                                          int32_t socketEnginePriority,
                                          const QelCsConnMgrProxyInfo* proxyInfo,
                                          int32_t precedence, bool enableTls,
                                          const QelCsRavoClientCallbacks* callbacks, void* userData)
{
    // All of this is checked before the first member is constructed, so a refused call leaves the
    // memory untouched.
    if (client == nullptr || Empty(endpointId) || timerManager == nullptr ||
        numSocketEngines == 0 || callbacks == nullptr || !CallbacksComplete(callbacks))
        return nullptr;
    // Without a version from the caller the library's own one is used; Join sends it to the
    // manager.
    const QelString* version = sysVersion ? sysVersion : QelCsRavoGetVersionStr();
    // The members are constructed one after another, and each failure below destructs those
    // already made in reverse order. A new member has to be added to the later failure paths and
    // to the destructor as well.
    if (QelStringConstructCopy(&client->sysVersion, version) == nullptr)
    {
        QEL_LOG_ERROR(Log(), "RavoClient construct failed - StringConstructCopy of sysVersion "
                             "failed.");
        return nullptr;
    }
    if (QelStringConstructCopy(&client->endpointId, endpointId) == nullptr)
    {
        QEL_LOG_ERROR(Log(), "RavoClient construct failed - StringConstructCopy of epId failed.");
        QelStringDestruct(&client->sysVersion);
        return nullptr;
    }
    if (QelMutexConstruct(&client->mutex) == nullptr)
    {
        QEL_LOG_ERROR(Log(), "RavoClient construct failed - MutexConstruct failed.");
        QelStringDestruct(&client->endpointId);
        QelStringDestruct(&client->sysVersion);
        return nullptr;
    }
    if (QelStringConstructDefault(&client->zmHostName, QelCsRavoAllocator_()) == nullptr)
    {
        QEL_LOG_ERROR(Log(), "RavoClient construct failed - StringConstructDefault failed.");
        QelMutexDestruct(&client->mutex);
        QelStringDestruct(&client->endpointId);
        QelStringDestruct(&client->sysVersion);
        return nullptr;
    }
    // The client is passed as the owner that comes back in MsgReceived. This is the last step that
    // can fail.
    if (QelCsContactMgrConstruct(&client->contactMgr, timerManager, numSocketEngines,
                                 socketEnginePriority, proxyInfo, precedence, enableTls,
                                 &kContactCallbacks, MsgReceived, client,
                                 QelCsRavoAllocator_()) == nullptr)
    {
        QEL_LOG_ERROR(Log(), "RavoClient construct failed - ContactMgrConstruct failed.");
        QelStringDestruct(&client->zmHostName);
        QelMutexDestruct(&client->mutex);
        QelStringDestruct(&client->endpointId);
        QelStringDestruct(&client->sysVersion);
        return nullptr;
    }
    // The table is copied, so the caller's own need not outlive this call.
    client->callbacks = *callbacks;
    client->userData = userData;
    client->nextMessageId = 0;
    // The memory comes uninitialised from the caller. The flags and zmContact decide what the
    // clearing functions destruct or delete, so they have to be zero before any of those can run.
    client->zmAddressSet = 0;
    client->secure = client->tls12Only = client->verified = 0;
    // Certificate checking is on from the start, but takes effect only once a secure address with
    // a CA list has been set.
    client->verifyZm = 1;
    client->verifiedConnId = 0;
    client->hasCaList = client->hasCert = client->hasPrivateKey = client->hasKeyPassword = 0;
    client->zmContact = nullptr;
    QEL_LOG_INFO(Log(),
                 "RavoClient %s constructed (sysVersion:%s, socketEngines:%lu, enableTls:%s).",
                 Id(client), QelStringGetCStr(&client->sysVersion),
                 static_cast<unsigned long>(numSocketEngines), enableTls ? "TRUE" : "FALSE");
    return client;
}

void QelCsRavoClientDestruct(QelCsRavoClient* client)
{
    if (client == nullptr)
        return;
    // Drops the manager contact and stops the contact manager before anything is taken apart.
    QelCsRavoClientStop(client);
    QEL_LOG_INFO(Log(), "RavoClient %s destructed .", Id(client));
    // Goes first, because its callbacks use the mutex, the endpoint id and the strings that are
    // destructed after it.
    QelCsContactMgrDestruct(&client->contactMgr);
    ClearZmAddress(client);
    ClearSecurityInfo(client);
    QelStringDestruct(&client->zmHostName);
    QelMutexDestruct(&client->mutex);
    QelStringDestruct(&client->endpointId);
    QelStringDestruct(&client->sysVersion);
}

void QelCsRavoClientStart(QelCsRavoClient* client)
{
    if (client != nullptr)
        QelCsContactMgrStart(&client->contactMgr);
}

void QelCsRavoClientStop(QelCsRavoClient* client)
{
    if (client == nullptr)
        return;
    // The manager contact is deleted while the contact manager is still running, and zmContact is
    // null afterwards, so a second call finds nothing more to drop.
    QelCsRavoClientDisconnectZm(client);
    QelCsContactMgrStop(&client->contactMgr);
}

bool QelCsRavoClientAddListenAddress(QelCsRavoClient* client, const QelSocketAddress* address)
{
    // Listening is for managers that connect to the client. Connect commands arriving that way are
    // accepted only while no manager address is set.
    return client != nullptr && QelCsContactMgrAddListenAddress(&client->contactMgr, address);
}

bool QelCsRavoClientAddListenAddressSecure(QelCsRavoClient* client, const QelSocketAddress* address,
                                           const QelString* cert, const QelString* privateKey,
                                           const QelString* keyPassword, const QelString* caList,
                                           uint8_t tls12Only)
{
    // The certificate and key here are those of the listening side. They go to the contact manager
    // and are separate from the ones kept for dialling out.
    return client != nullptr &&
           QelCsContactMgrAddListenAddressSecure(&client->contactMgr, address, cert, privateKey,
                                                 keyPassword, caList, tls12Only);
}

// ---------------------------------------------------------------- manager address
bool QelCsRavoClientChangeZmAddress(QelCsRavoClient* client, const QelString* zmId,
                                    const QelString* zmAddress)
{
    // Refused before the lock and before any change, so the former address stays in force.
    if (client == nullptr || RefusedAddress(zmId, zmAddress))
        return false;
    Lock lock(client);
    QEL_LOG_INFO(Log(), "RavoClient %s: ChangeZmAddress for ZM %s to %s.", Id(client), Text(zmId),
                 Text(zmAddress));
    // An existing zmContact is not touched: notifications keep going to it until
    // QelCsRavoClientDisconnectZm, and only then is the new address dialled. An application that
    // wants to move at once has to disconnect too.
    bool result = SetZmAddress(client, zmId, zmAddress);
    // A plain address must not inherit anything from a secure one set earlier, so the
    // certificates, the host name check, the secure flag and the host name are all reset, even
    // when the address could not be copied.
    ClearSecurityInfo(client);
    QelCsConnMgrSetVerifyHostName(&client->contactMgr.connMgr, 0);
    client->secure = 0;
    QelStringAssignCStr(&client->zmHostName, "");
    return result;
}

bool QelCsRavoClientChangeZmAddressSecure(QelCsRavoClient* client, const QelString* zmId,
                                          const QelString* zmAddress, const QelString* caList,
                                          const QelString* cert, const QelString* privateKey,
                                          const QelString* keyPassword, uint8_t tls12Only)
{
    if (client == nullptr || RefusedAddress(zmId, zmAddress))
        return false;
    Lock lock(client);
    QEL_LOG_INFO(Log(), "RavoClient %s: ChangeZmAddressSecure for ZM %s to %s.", Id(client),
                 Text(zmId), Text(zmAddress));
    bool result = SetZmAddress(client, zmId, zmAddress);
    // Clearing the address ends in the same state as the plain variant. The certificates passed in
    // are ignored, and the result is true, since SetZmAddress cannot fail for an empty address.
    if (Empty(zmAddress))
    {
        QelCsConnMgrSetVerifyHostName(&client->contactMgr.connMgr, 0);
        ClearSecurityInfo(client);
        QelStringAssignCStr(&client->zmHostName, "");
        client->secure = 0;
        return result;
    }
    // The steps run in order and stop at the first failure, so secure is set only when the
    // address, all the credentials and the host name are in place.
    if (result && SetSecurityInfo(client, caList, cert, privateKey, keyPassword, tls12Only) &&
        SetZmHostName(client, zmAddress))
    {
        client->secure = 1;
        // The host name is checked in the handshake too, so that nothing is
        // sent to a manager whose certificate names another host; the check
        // on the first command or acknowledgement stays as a second one.
        QelCsConnMgrSetVerifyHostName(&client->contactMgr.connMgr,
                                      client->verifyZm && client->hasCaList);
        return true;
    }
    // All or nothing: after any failure the address goes too. Otherwise the next notification
    // would dial the new manager without the security that was asked for.
    client->secure = 0;
    QelCsConnMgrSetVerifyHostName(&client->contactMgr.connMgr, 0);
    ClearZmAddress(client);
    ClearSecurityInfo(client);
    QelStringAssignCStr(&client->zmHostName, "");
    return false;
}

void QelCsRavoClientDisconnectZm(QelCsRavoClient* client)
{
    if (client == nullptr)
        return;
    Lock lock(client);
    // Pointer and field are handled under one lock, so of two threads that disconnect at the same
    // time only one sees the contact and deletes it. The address is kept, and the next
    // notification dials again if one is set.
    QelCsContactMgrContact* contact = client->zmContact;
    if (!contact)
        return;
    QEL_LOG_INFO(Log(), "RavoClient %s DisconnectZm .", Id(client));
    client->zmContact = nullptr;
    lock.Unlock();
    DeleteContact(client, contact);
}

bool QelCsRavoClientIsSecure(QelCsRavoClient* client)
{
    // Tells what has been configured, or what the accepted incoming connection was; it does not
    // say that a connection exists at the moment.
    if (client == nullptr)
        return false;
    Lock lock(client);
    return client->secure != 0;
}

const QelString* QelCsRavoClientGetSysVersion(QelCsRavoClient* client)
{
    // No lock and no copy: the string does not change after construction. The pointer is valid
    // until the client is destructed.
    return client ? &client->sysVersion : nullptr;
}

const QelString* QelCsRavoClientGetEpId(QelCsRavoClient* client)
{
    return client ? &client->endpointId : nullptr;
}

// ---------------------------------------------------------------- notifications
bool QelCsRavoClientJoin(QelCsRavoClient* client, void* context, const QelString* localAddress,
                         const QelString* sessionId, const QelString* endpointName,
                         const QelString* locationTag, const QelString* externalAddress,
                         QelUint heartbeatTimeout)
{
    // Here and in the calls below the lambda captures by reference, which works because
    // SendNotification runs it before it returns. The arguments need not outlive the call, apart
    // from what context points to, which comes back in JoinAck.
    return SendNotification(client, QELCSRAVOCLIENT_Request_Join, context,
                            [&](QelString* out, QelUint id)
                            {
                                return QelCsRavoJoinNotificationConstruct(
                                    out, id, &client->endpointId, &client->sysVersion, localAddress,
                                    sessionId, endpointName, locationTag, externalAddress,
                                    heartbeatTimeout);
                            });
}

bool QelCsRavoClientExit(QelCsRavoClient* client, void* context)
{
    // Only tells the manager. The contact stays until QelCsRavoClientDisconnectZm, which should
    // wait for ExitAck: a request on a dropped contact gets no callback from the timeout.
    return SendNotification(
        client, QELCSRAVOCLIENT_Request_Exit, context,
        [&](QelString* out, QelUint id)
        { return QelCsRavoExitNotificationConstruct(out, id, &client->endpointId); });
}

bool QelCsRavoClientHeartbeat(QelCsRavoClient* client, void* context)
{
    return SendNotification(
        client, QELCSRAVOCLIENT_Request_Heartbeat, context,
        [&](QelString* out, QelUint id)
        { return QelCsRavoHeartbeatNotificationConstruct(out, id, &client->endpointId); });
}

bool QelCsRavoClientConnCheck(QelCsRavoClient* client, void* context)
{
    // Besides testing the way to the manager, a positive ConnCheckAck brings the manager's sender
    // id and the local address of the connection used.
    return SendNotification(
        client, QELCSRAVOCLIENT_Request_ConnCheck, context,
        [&](QelString* out, QelUint id)
        { return QelCsRavoConnCheckNotificationConstruct(out, id, &client->endpointId); });
}

bool QelCsRavoClientEndpointChanged(QelCsRavoClient* client, void* context,
                                    const QelString* conferenceId, const QelString* routerId,
                                    uint8_t ringing, QelCsRavoParserLastRingReasonType lastRing,
                                    uint8_t alerting, QelCsRavoParserLastAlertReasonType lastAlert)
{
    // The flags come in as uint8_t; comparing with 0 makes any nonzero value true.
    return SendNotification(client, QELCSRAVOCLIENT_Request_EndpointChanged, context,
                            [&](QelString* out, QelUint id)
                            {
                                return QelCsRavoEndpointChangedNotificationConstruct(
                                    out, id, &client->endpointId, conferenceId, routerId,
                                    ringing != 0, lastRing, alerting != 0, lastAlert);
                            });
}

bool QelCsRavoClientAppEvent(QelCsRavoClient* client, void* context, const QelDataBuffer* data)
{
    return SendNotification(
        client, QELCSRAVOCLIENT_Request_AppEvent, context,
        [&](QelString* out, QelUint id)
        { return QelCsRavoAppEventNotificationConstruct(out, id, &client->endpointId, data); });
}

// ---------------------------------------------------------------- responses
#define QELCSRAVOCLIENT_RESULT_RESPONSE(Name)                                                      \
    bool QelCsRavoClient##Name##Response(QelCsRavoClient* client, QelCsRavoRequest* request,       \
                                         QelCsRavoParserResultCodeType resultCode)                 \
    {                                                                                              \
        return SendResponse(client, request,                                                       \
                            [&](QelString* out, QelUint id) {                                      \
                                return QelCsRavo##Name##ResponseConstruct(                         \
                                    out, id, &client->endpointId, resultCode);                     \
                            });                                                                    \
    }

// Each line makes one public function for a command whose answer is a bare result code. StartRing,
// for example, gives QelCsRavoClientStartRingResponse, which builds its text with
// QelCsRavoStartRingResponseConstruct. Both names are pasted together from the argument, so it
// must match the constructor's name exactly.
QELCSRAVOCLIENT_RESULT_RESPONSE(StartUpdates)
QELCSRAVOCLIENT_RESULT_RESPONSE(JoinConf)
QELCSRAVOCLIENT_RESULT_RESPONSE(LeaveConf)
QELCSRAVOCLIENT_RESULT_RESPONSE(StartRing)
QELCSRAVOCLIENT_RESULT_RESPONSE(StopRing)
QELCSRAVOCLIENT_RESULT_RESPONSE(StartAlert)
QELCSRAVOCLIENT_RESULT_RESPONSE(StopAlert)
QELCSRAVOCLIENT_RESULT_RESPONSE(Reset)

bool QelCsRavoClientEndpointStatusResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                           const QelString* conferenceId, const QelString* routerId,
                                           uint8_t ringing,
                                           QelCsRavoParserLastRingReasonType lastRing,
                                           uint8_t alerting,
                                           QelCsRavoParserLastAlertReasonType lastAlert)
{
    // Written out because this answer carries the endpoint's state instead of a result code. The
    // fields are the same as in the EndpointChanged notification, but the id is the command's and
    // no acknowledgement follows.
    return SendResponse(client, request,
                        [&](QelString* out, QelUint id)
                        {
                            return QelCsRavoEndpointStatusResponseConstruct(
                                out, id, &client->endpointId, conferenceId, routerId, ringing != 0,
                                lastRing, alerting != 0, lastAlert);
                        });
}

bool QelCsRavoClientAppMsgResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                   QelCsRavoParserResultCodeType resultCode,
                                   const QelDataBuffer* resultData)
{
    // Written out because the application can return data of its own along with the result code.
    return SendResponse(client, request,
                        [&](QelString* out, QelUint id) {
                            return QelCsRavoAppMsgResponseConstruct(out, id, &client->endpointId,
                                                                    resultCode, resultData);
                        });
}

bool QelCsRavoClientConnectResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                    uint8_t connectOk)
{
    // Sent by ProcessConnect itself, so the application does not answer Connect; its callback only
    // reports the outcome. It may be called with the client lock held, so it must not take that
    // lock.
    return SendResponse(client, request,
                        [&](QelString* out, QelUint id) {
                            return QelCsRavoConnectResponseConstruct(out, id, &client->endpointId,
                                                                     connectOk != 0);
                        });
}
