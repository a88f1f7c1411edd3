/*
 * Runs calls through a plain struct and free functions that share its fields. A caller constructs
 * the participant, registers callbacks, then places a call with MakeCall or answers the QelCall
 * record handed to CallReceived. Signalling events enter through the functions that take a
 * QelSessionHandler, and remote participants and sources through the functions for the conference
 * and peer. Both work on the same call state and lists, and the application hears of changes
 * through the callback slots. Calls into its capturer and renderer are counted, so that either
 * object can be cleared and destroyed while media threads still run.
 */
#pragma once
// The endpoint itself inside a call or conference. It joins a signalling
// stack (through which it receives and places calls as the owner of a session
// handler), an embedded client media session that carries the media, and the
// application, which it tells about calls, remote participants, sources and
// media through 26 callbacks.
//
// Locks: the participant lock (recursive) guards the call fields, the
// local-source list, the product identities and the next source id. No
// callback and no call into the session, conference, media session or
// signalling stack is made while it is held. Lock order: conference
// notification lock, then participant lock, then local-source lock.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Client/QelClientMediaSession.h"
#include "SDK/Qel/Client/QelLocalSource.h"
#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelSemaphore.h"
#include "SDK/Qel/Signaling/QelGenericData.h"
#include "SDK/Qel/Signaling/QelMembership.h"
#include "SDK/Qel/Signaling/QelSession.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUri.h"

// This header handles these types through pointers alone, so a declaration is enough. Types held
// by value in QelLocalParticipant, such as the media session, the session handler and the
// generic-data maps, need their full headers above.
struct QelClientConference;
struct QelClientSendStats;
struct QelClientReceiveStats;
struct QelConnection;
struct QelDecoder;
struct QelEncoder;
struct QelMediaFrame;
struct QelMembership;
struct QelMembershipHandler;
struct QelRtpCryptoFactory;
struct QelTimerManager;

// A fixed 32-bit integer rather than the enum's own type, so the size of the state field does not
// depend on the compiler. The price is that the compiler accepts any number as a state.
typedef uint32_t QelLocalParticipantCallState;
// EndCall refuses in 0, 6 and 7, so the states in which there can be a call to end form the run 1
// to 5. A state inserted in the middle would shift the later values and could break any test
// written as a range.
enum
{
    QEL_LOCALPARTICIPANTCALLSTATE_IDLE = 0,
    QEL_LOCALPARTICIPANTCALLSTATE_AUTHORIZING = 1,
    QEL_LOCALPARTICIPANTCALLSTATE_WAITLOCALANSWER = 2,
    QEL_LOCALPARTICIPANTCALLSTATE_DELAYANSWER = 3,
    QEL_LOCALPARTICIPANTCALLSTATE_CONNECTING = 4,
    QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED = 5,
    QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING = 6,
    QEL_LOCALPARTICIPANTCALLSTATE_TERMINATED = 7,
};

// Results of QelLocalParticipantAddMediaConnection.
enum
{
    // Success is 0 and the failures are 2 to 5, so compare the result with this name; tested as a
    // boolean it would read backwards. The value 1 has no name here.
    QEL_LOCALPARTICIPANT_CONNECTION_ADDED = 0,
    QEL_LOCALPARTICIPANT_CONNECTION_NOT_AVPF = 2,
    QEL_LOCALPARTICIPANT_CONNECTION_NO_ADDRESSES = 3,
    QEL_LOCALPARTICIPANT_CONNECTION_REFUSED = 4,
    QEL_LOCALPARTICIPANT_CONNECTION_NEGOTIATION_FAILED = 5,
};

// ---------------------------------------------------------------- incoming call
// The record handed to the application for an incoming call; it holds one
// reference on the call's session.
struct QelCall
{
    // The sort key of QelCallLess. It plays no part in QelCallEqual, which goes by the session.
    QelUri remoteUri;
    QelString remoteDisplayName;
    QelVector_QelString conferences; // offered with the call; empty when none
    // Identifies the call: records with the same session are the same call. Each record counts for
    // one reference, so a bytewise copy of the struct would leave two records sharing a single
    // reference; use QelCallConstructCopy instead.
    QelSession* session;
    // An untyped pointer, so the record has no means of freeing what it points to; that stays with
    // the application.
    void* userData;
};

// conferences may be NULL. NULL on failure.
QelCall* QelCallConstruct(QelCall* call, const QelUri* remoteUri, const char* remoteDisplayName,
                          const QelVector_QelString* conferences, QelSession* session,
                          QelAllocator* allocator);
// Makes a second record over the same session, so QelCallEqual holds between the copy and other.
// The copy has its own session reference and therefore needs its own QelCallDestruct. Unlike
// QelCallConstruct, it takes no allocator.
QelCall* QelCallConstructCopy(QelCall* call, const QelCall* other);
// Needed once for each record built by either constructor. A record left undestructed keeps its
// reference, and with it the session, alive after the call is over.
void QelCallDestruct(QelCall* call);
// Calls sharing the session are equal; the order is by remote URI.
bool QelCallEqual(const QelCall* a, const QelCall* b);
// Order and equality use different keys, so neither record being less does not make them equal.
// Two calls from one URI over sessions S1 and S2 compare false both ways here, yet QelCallEqual is
// false as well. Do not use this order in a set that is meant to tell calls apart.
bool QelCallLess(const QelCall* a, const QelCall* b);
// The record stores the URI, the name and the conference list by value, and these getters hand out
// bare pointers to such data. Keep the record alive while using a result, or copy what is needed.
const QelUri* QelCallGetRemoteUri(const QelCall* call);
const char* QelCallGetRemoteDisplayName(const QelCall* call);
const QelVector_QelString* QelCallGetConferences(const QelCall* call);
void* QelCallGetUserData(const QelCall* call);
// Changes the field of this record alone. A copy made earlier with QelCallConstructCopy is a
// separate struct and keeps the pointer it had.
void QelCallSetUserData(QelCall* call, void* userData);

// ---------------------------------------------------------------- callbacks
struct QelLocalParticipant;
// AnswerCall may be called from inside this callback; the answer is then delayed, and its true
// result does not yet mean that it was sent. To answer after the callback has returned, the
// application still needs a QelCall to pass, and QelCallConstructCopy gives it one of its own.
typedef void (*QelLocalParticipantCallReceivedCallback)(QelLocalParticipant* lp, QelCall* call,
                                                        bool peerIsFocus, void* userData);
typedef void (*QelLocalParticipantCallAnsweredCallback)(QelLocalParticipant* lp, bool peerIsFocus,
                                                        void* userData);
// The reason is one of the QEL_LOCALPARTICIPANT_CALLEND_ values. It is a plain uint32_t here
// because their typedef comes further down in this header.
typedef void (*QelLocalParticipantCallEndedCallback)(QelLocalParticipant* lp, void* unused,
                                                     uint32_t reason, void* userData);
typedef void (*QelLocalParticipantConferenceJoinedCallback)(QelLocalParticipant* lp,
                                                            void* userData);
// One of the three callbacks whose result the participant uses, with SelectCodec and ReceivedRtp.
// The answer is the return value, so the decision has to be made before returning and cannot be
// supplied later, for instance after asking the user without blocking.
typedef bool (*QelLocalParticipantAuthorizeRemoteParticipantCallback)(
    QelLocalParticipant* lp, QelRemoteParticipant* participant, void* userData);
// One signature for three slots: added, removed and updated. The arguments do not say which event
// took place, so an application that must tell them apart registers a different function for each.
typedef void (*QelLocalParticipantParticipantCallback)(QelLocalParticipant* lp,
                                                       QelRemoteParticipant* participant,
                                                       void* userData);
// Shared by the added, removed and updated slots for sources, and like the participant callback it
// does not name the event. Deletion has a signature of its own, below.
typedef void (*QelLocalParticipantSourceCallback)(QelLocalParticipant* lp,
                                                  QelRemoteParticipant* participant,
                                                  QelRemoteSource* source, void* userData);
// Passes the user data that belonged to the source instead of the source itself, so there is no
// source object to query here. It is the place to let go of what the application had attached to
// the source.
typedef void (*QelLocalParticipantSourceDeletedCallback)(QelLocalParticipant* lp,
                                                         QelRemoteParticipant* participant,
                                                         void* sourceUserData, void* userData);
// Concerns a source of this endpoint, not one being watched: it tells the application that the
// local source is to be shown. Size and frame rate arrive as separate numbers, not as the
// QelShowParameters that ApplyShow takes.
typedef void (*QelLocalParticipantShowSourceCallback)(QelLocalParticipant* lp,
                                                      QelLocalSource* source, uint32_t width,
                                                      uint32_t height, uint32_t frameRate,
                                                      void* userData);
typedef void (*QelLocalParticipantHideSourceCallback)(QelLocalParticipant* lp,
                                                      QelLocalSource* source, void* userData);
typedef void (*QelLocalParticipantReferCallback)(QelLocalParticipant* lp, const char* target,
                                                 void* userData);
// The three arrays run in parallel and have count entries: participants[i] moved from
// oldPositions[i] to newPositions[i]. With count 2, old {3, 0} and new {0, 3}, the two
// participants changed places. selectedCount is a separate figure and not the length of the
// arrays. Positions are signed here but unsigned in the ShowSelected functions, so rule out
// negative ones before passing them on: -1 would turn into 4294967295.
typedef void (*QelLocalParticipantSelectionChangeCallback)(
    QelLocalParticipant* lp, const QelRemoteParticipant* participants, const int32_t* oldPositions,
    const int32_t* newPositions, uint32_t count, uint64_t selectedCount, void* userData);
// The index of the candidate to try first.
typedef int32_t (*QelLocalParticipantSelectCodecCallback)(QelLocalParticipant* lp,
                                                          QelLocalSource* source,
                                                          const QelVector_QelMedia* candidates,
                                                          void* userData);
// Serves both the created and the destroyed slot. An application that keeps the encoder pointer
// from the first has to drop it in the second, so the two are best registered together.
typedef void (*QelLocalParticipantEncoderCallback)(QelLocalParticipant* lp, QelLocalSource* source,
                                                   QelEncoder* encoder, void* userData);
// The counterpart for decoders, and it names a remote source, since decoding belongs to received
// media while encoders belong to local sources. The same pairing of created and destroyed applies.
typedef void (*QelLocalParticipantDecoderCallback)(QelLocalParticipant* lp, QelRemoteSource* source,
                                                   QelDecoder* decoder, void* userData);
typedef void (*QelLocalParticipantReceivedMediaCallback)(QelLocalParticipant* lp,
                                                         QelRemoteSource* source,
                                                         QelMediaFrame* frame, void* userData);
typedef void (*QelLocalParticipantNetworkErrorCallback)(QelLocalParticipant* lp, const char* status,
                                                        bool flag1, bool flag2, void* userData);
// True consumes the packet.
typedef bool (*QelLocalParticipantReceivedRtpCallback)(QelLocalParticipant* lp,
                                                       const QelRtpHeader* header,
                                                       const QelDataBuffer* payload, bool flag,
                                                       void* userData);
// from is NULL for the conference itself.
typedef void (*QelLocalParticipantGenericDataReceivedCallback)(QelLocalParticipant* lp,
                                                               const char* from, const char* dataId,
                                                               const char* content, void* userData);
// mediaType is 5 when the connection was not found.
typedef void (*QelLocalParticipantConnectivityCheckFailedCallback)(QelLocalParticipant* lp,
                                                                   uint32_t mediaType,
                                                                   void* userData);

// In slot order; every one NULL after construction.
struct QelLocalParticipantCallbacks
{
    // A slot stays NULL until its Register function is called, so whoever raises an event has to
    // test it first. The constructor takes no callbacks but does take the signalling stack through
    // which calls arrive, so register directly after construction to miss as little as possible.
    QelLocalParticipantCallReceivedCallback callReceived;
    QelLocalParticipantCallAnsweredCallback callAnswered;
    QelLocalParticipantCallEndedCallback callEnded;
    QelLocalParticipantConferenceJoinedCallback conferenceJoined;
    QelLocalParticipantAuthorizeRemoteParticipantCallback authorizeRemoteParticipant;
    // Three slots of one type follow each other here, and three more for sources below. Swapping
    // two of them would still compile, so check the order by hand when changing it.
    QelLocalParticipantParticipantCallback participantAdded;
    QelLocalParticipantParticipantCallback participantRemoved;
    QelLocalParticipantParticipantCallback participantUpdated;
    QelLocalParticipantSourceCallback sourceAdded;
    QelLocalParticipantSourceCallback sourceRemoved;
    QelLocalParticipantSourceCallback sourceUpdated;
    QelLocalParticipantSourceDeletedCallback sourceDeleted;
    QelLocalParticipantShowSourceCallback showSource;
    QelLocalParticipantHideSourceCallback hideSource;
    QelLocalParticipantReferCallback refer;
    QelLocalParticipantSelectionChangeCallback selectionChange;
    QelLocalParticipantSelectCodecCallback selectCodec;
    QelLocalParticipantEncoderCallback encoderCreated;
    QelLocalParticipantEncoderCallback encoderDestroyed;
    QelLocalParticipantDecoderCallback decoderCreated;
    QelLocalParticipantDecoderCallback decoderDestroyed;
    QelLocalParticipantReceivedMediaCallback receivedMedia;
    QelLocalParticipantNetworkErrorCallback networkError;
    QelLocalParticipantReceivedRtpCallback receivedRtp;
    QelLocalParticipantGenericDataReceivedCallback genericDataReceived;
    QelLocalParticipantConnectivityCheckFailedCallback connectivityCheckFailed;
};

// ---------------------------------------------------------------- the participant
struct QelLocalParticipant
{
    QelAllocator* allocator;
    // The URIs under which this endpoint can be reached. There may be several, for instance when
    // they come from the signalling stack's listeners because no URI was given.
    QelVector_QelUri localUris;
    uint8_t hasUri;
    // Points into the storage of localUris and owns nothing. A change to that vector that moves or
    // replaces its first element leaves this pointer dangling until it is set again, so both must
    // change together under the participant lock.
    QelUri* localUri; // the first of localUris
    QelString displayName;
    // Recursive only helps the thread that already holds it. A callback made under this lock could
    // wait for a thread that itself waits for the lock, and neither would go on. So copy what is
    // needed while holding it, add a reference where the object could go away, release the lock
    // and then make the call.
    QelMutex lock; // the participant lock
    // Held by value, so it lives exactly as long as the participant's storage. Nothing that still
    // uses it, such as a media thread, may outlast the participant.
    QelClientMediaSession mediaSession;
    // The session-handler functions below are given a pointer to such a handler, not to the
    // participant, and have to find the participant from it. Because the handler is embedded, the
    // participant must stay at its address while a session or the stack can still reach it.
    QelSessionHandler sessionHandler;
    // Read and changed under the participant lock. Where a source's own lock is needed too, it is
    // taken second; the opposite order could deadlock with a thread that follows the rule.
    QelVector_QelLocalSource localSources;
    QelVector_QelIdentity productIdentities;
    // What this side has registered to receive. The map below is the opposite direction, and the
    // two are not expected to hold the same ids.
    QelGenericDataMap genericDataMap;
    // The ids the peer announced, filled by ProcessRemoteIds. SendGenericData gives 1 for an id
    // the peer did not announce, so sending depends on the announcement having arrived.
    QelRemoteGenericDataMap remoteGenericDataMap;
    QelLocalParticipantCallState state;
    // The reference keeps the session usable while it is the current one. Code that calls into the
    // session after releasing the participant lock needs a reference of its own, as GetSession
    // provides, because another thread may clear this field in between.
    QelSession* session; // one reference held
    QelString conferenceId;
    QelString endpointId;
    // Plain pointers here and in the next field. Unlike the session above, they are not marked as
    // holding a reference, so do not assume that they keep a conference alive.
    QelClientConference* conference;
    QelClientConference* previousConference;
    QelRemoteParticipant* peer;
    // Taken and advanced under the participant lock, since two threads adding sources at once
    // could otherwise end up with the same id. Ids have to differ because FindLocalSource and the
    // show and hide requests name a source by id alone.
    uint32_t nextSourceId;
    uint8_t peerIsFocus;
    uint8_t mediaSessionNeedsReset;
    int32_t callRefs;
    uint8_t waitingForConf;
    uint8_t waitingForSession;
    // Not each call that ends is reported: RejectPendingCall ends one without CallEnded.
    uint8_t reportCallEnd;
    // Holds a QEL_LOCALPARTICIPANT_CALLEND_ value. Zero is a real reason, the local end, so a
    // cleared field cannot be told from a call ended on this side.
    uint32_t callEndReason;
    QelSemaphore callSemaphore;
    // Given at construction and kept as a bare pointer, as is the timer manager below. Both
    // objects have to outlive the participant.
    QelSignalingStack* signalingStack;
    QelTimerManager* timerManager;
    QelLocalParticipantCallbacks callbacks;
    // One pointer for all callbacks. The Register functions take no user data of their own, so
    // handlers from different parts of an application have to share what it points to.
    void* userData;
    // Untyped, so the caller has to know the real type and cast to it. To call into the object,
    // obtain it through QelLocalParticipantUseAppCapturer_; a direct read of the field is not
    // counted in appUses and would not hold back its destruction.
    void* appCapturer;
    void* appRenderer;
    // Calls into the application's capturer or renderer under way on the
    // call's and the media session's threads (see QelLocalParticipantUseApp_).
    int32_t appUses;
};

// status: 0 built, 1 the media session could not be built, 2 any other
// failure. uri may be NULL: the signalling stack's listeners are used.
QelLocalParticipant* QelLocalParticipantConstructEx(
    QelLocalParticipant* participant, const char* displayName, QelSignalingStack* signalingStack,
    const QelUri* uri, bool useIce, const char* stunServer, QelTimerManager* timerManager,
    QelRtpCryptoFactory* cryptoFactory, void* userData, QelAllocator* allocator, int32_t* status);
// Has neither a uri nor a crypto factory parameter. Use the Ex form to name the URI, or the Secure
// form for a crypto factory alone. The status codes matter when the result is NULL, since they set
// a media session that could not be built apart from other failures.
QelLocalParticipant* QelLocalParticipantConstruct(QelLocalParticipant* participant,
                                                  const char* displayName,
                                                  QelSignalingStack* signalingStack, bool useIce,
                                                  const char* stunServer,
                                                  QelTimerManager* timerManager, void* userData,
                                                  QelAllocator* allocator, int32_t* status);
// Takes the crypto factory but no uri; an endpoint that needs both has to use the Ex form.
QelLocalParticipant* QelLocalParticipantConstructSecure(
    QelLocalParticipant* participant, const char* displayName, QelSignalingStack* signalingStack,
    bool useIce, const char* stunServer, QelTimerManager* timerManager,
    QelRtpCryptoFactory* cryptoFactory, void* userData, QelAllocator* allocator, int32_t* status);
// All uses of the capturer and renderer must have ended before this, because EndAppUse_ still
// works on the participant's own counter. Clearing both objects first brings that about, as each
// clearing waits for calls under way on other threads.
void QelLocalParticipantDestruct(QelLocalParticipant* participant);

// ---------------------------------------------------------------- identity
const QelUri* QelLocalParticipantGetUri(const QelLocalParticipant* participant);
// Asks about one given URI. As a participant can have several, comparing with the single result of
// QelLocalParticipantGetUri is not enough to decide whether an address is its own.
bool QelLocalParticipantHasUri(const QelLocalParticipant* participant, const QelUri* uri);
// localUri has to point to the first element of localUris again after a change, so the two fields
// and hasUri belong to a single step under the lock.
bool QelLocalParticipantSetUri_(QelLocalParticipant* participant, const QelUri* uri);
// Returns a bare pointer, with no buffer or reference that would belong to the caller. Copy the
// text if it is to be kept past a possible SetDisplayName_.
const char* QelLocalParticipantGetDisplayName(const QelLocalParticipant* participant);
bool QelLocalParticipantSetDisplayName_(QelLocalParticipant* participant, const char* name);
const char* QelLocalParticipantGetId(const QelLocalParticipant* participant);
int32_t QelLocalParticipantSetId(QelLocalParticipant* participant, const char* id);
// False when either text holds a byte other than an ASCII letter or digit,
// '_', '.', '+' or '-'.
bool QelLocalParticipantAddProductInfo(QelLocalParticipant* participant, const char* name,
                                       const char* version);

// ---------------------------------------------------------------- connections and capabilities
int32_t QelLocalParticipantAddMediaConnection(QelLocalParticipant* participant,
                                              const QelConnection* connection);
bool QelLocalParticipantRemoveMediaConnection(QelLocalParticipant* participant, uint32_t index);
// Fills a vector supplied by the caller, who can then walk it without holding any lock of the
// participant. It shows the moment of the call, so later additions and removals do not appear in
// it.
bool QelLocalParticipantGetConnections(QelLocalParticipant* participant,
                                       QelVector_QelConnection* connections);
bool QelLocalParticipantBindSourceMediaConnection(QelLocalParticipant* participant,
                                                  uint32_t sourceType, uint32_t connectionIndex);
// The two arrays run in parallel: mediaVectors[i] holds the media for sourceTypes[i], and count is
// the length of both. With count 2, entry 1 of one array goes with entry 1 of the other. The
// second array holds pointers, so the vectors can lie anywhere in memory.
void QelLocalParticipantUpdateReceiveMediaN(QelLocalParticipant* participant,
                                            const uint32_t* sourceTypes,
                                            const QelVector_QelMedia* const* mediaVectors,
                                            uint32_t count);
// The same update for a single source type. To change several types, the N form takes them all in
// one call.
void QelLocalParticipantUpdateReceiveMedia(QelLocalParticipant* participant, uint32_t sourceType,
                                           const QelVector_QelMedia* media);
// On the current session; nothing without one.
void QelLocalParticipantSetLocalCapabilities(QelLocalParticipant* participant);
// Works on the session it is given instead of looking up the current one. That lets it serve a
// session which the participant has not stored yet, or one on which the caller already holds a
// reference.
void QelLocalParticipantSetLocalCapabilities_(QelLocalParticipant* participant,
                                              QelSession* session);
// Stands with the capabilities and not with the media session pass-throughs below, where its send
// counterpart is found. Do not assume that setting it involves the media session alone.
void QelLocalParticipantSetMaxReceiveBandwidth(QelLocalParticipant* participant,
                                               uint32_t bitsPerSecond);
// The userData given here goes with the plug-in and is separate from the participant's own
// userData, which the callbacks share.
bool QelLocalParticipantRegisterDecoderPlugIn(QelLocalParticipant* participant, const char* name,
                                              const QelDecoderPlugIn* plugIn, void* userData);
bool QelLocalParticipantRegisterEncoderPlugIn(QelLocalParticipant* participant, const char* name,
                                              const QelEncoderPlugIn* plugIn, void* userData);

// ---------------------------------------------------------------- media session pass-throughs
void QelLocalParticipantSetMaxSendBandwidth(QelLocalParticipant* participant,
                                            uint32_t bitsPerSecond);
uint32_t QelLocalParticipantGetMaxSendBandwidth(QelLocalParticipant* participant);
uint32_t QelLocalParticipantGetMaxReceiveBandwidth(QelLocalParticipant* participant);
bool QelLocalParticipantSetStartingSendBandwidth(QelLocalParticipant* participant,
                                                 uint32_t bitsPerSecond);
uint32_t QelLocalParticipantGetAvailableSendBandwidth(QelLocalParticipant* participant);
uint32_t QelLocalParticipantGetAvailableRecvBandwidth(QelLocalParticipant* participant);
uint32_t QelLocalParticipantGetRemoteRecvBandwidth(QelLocalParticipant* participant);
uint32_t QelLocalParticipantGetSendBitRate(QelLocalParticipant* participant, uint32_t mediaType);
uint32_t QelLocalParticipantGetRecvBitRate(QelLocalParticipant* participant, uint32_t mediaType);
// Returns nothing, so a failure cannot be seen from the result. Initialise the six outputs
// beforehand if values that were not written must be recognised.
void QelLocalParticipantGetBandwidthSummary(QelLocalParticipant* participant, uint32_t mediaType,
                                            uint32_t kind, uint32_t statType,
                                            uint32_t* outAvailable, uint32_t* outTarget,
                                            uint32_t* outEncoded, uint32_t* outRetransmitted,
                                            uint32_t* outSent, uint32_t* outDelay);
// Sets the four class values together, while GetPrecedence reads them one at a time by i. To
// change a single one, read the other three first and pass them back unchanged; otherwise they are
// overwritten.
bool QelLocalParticipantSetPrecedence(QelLocalParticipant* participant, uint32_t sourceType,
                                      int32_t class0, int32_t class1, int32_t class2,
                                      int32_t class3);
int32_t QelLocalParticipantGetPrecedence(QelLocalParticipant* participant, uint32_t sourceType,
                                         uint32_t i);
void QelLocalParticipantSetAbaThreshold(QelLocalParticipant* participant, uint32_t level);
void QelLocalParticipantGetLeakyBucketSts(QelLocalParticipant* participant, uint32_t mediaType,
                                          uint32_t queueIndex, uint32_t kind, uint32_t statType,
                                          uint32_t* delayOut, uint32_t* packetsOut,
                                          uint32_t* droppedOut, int32_t* dropLevelOut);
bool QelLocalParticipantIsAutoSendBandwidthEnabled(QelLocalParticipant* participant);
bool QelLocalParticipantEnableAutoSendBandwidth(QelLocalParticipant* participant);
bool QelLocalParticipantDisableAutoSendBandwidth(QelLocalParticipant* participant);
bool QelLocalParticipantIsAutoRecvBandwidthEnabled(QelLocalParticipant* participant);
bool QelLocalParticipantEnableAutoRecvBandwidth(QelLocalParticipant* participant);
bool QelLocalParticipantDisableAutoRecvBandwidth(QelLocalParticipant* participant);
uint32_t QelLocalParticipantGetSendLossEventRate(QelLocalParticipant* participant);
uint32_t QelLocalParticipantGetReceiveLossEventRate(QelLocalParticipant* participant);
// The figures come back through stats and the result tells whether there are any, so do not read
// stats after false.
bool QelLocalParticipantGetClientReceiveStats_(QelLocalParticipant* participant,
                                               const QelRemoteSource* source,
                                               QelClientReceiveStats* stats);
// info is untyped, so the compiler cannot check that the caller's structure is the one expected.
// Both sides have to be changed together.
bool QelLocalParticipantGetDebugInfo_(QelLocalParticipant* participant,
                                      const QelRemoteSource* source, void* info);
uint32_t QelLocalParticipantGetInputFrameRate_(QelLocalParticipant* participant,
                                               const QelLocalSource* source);
bool QelLocalParticipantGetMedia_(QelLocalParticipant* participant, const QelRemoteSource* source,
                                  QelMedia* media);
void QelLocalParticipantSetDecoderCacheSize(QelLocalParticipant* participant, uint32_t size);
bool QelLocalParticipantSetCodecThreadPool(QelLocalParticipant* participant, void* pool);
void QelLocalParticipantSetRtpReceiveBufferSize(QelLocalParticipant* participant, uint64_t size);
uint64_t QelLocalParticipantGetRtpReceiveBufferSize(QelLocalParticipant* participant);
// The application's capturer and renderer the participant's events reach.
// Setting one to NULL returns once no call into it is under way on another
// thread, so that it may be destroyed at once; the thread that clears it
// must hold no lock those calls take.
void QelLocalParticipantSetAppCapturer_(QelLocalParticipant* participant, void* capturer);
// Hands back the pointer without counting a use, so another thread may clear and destroy the
// object right after. It suits comparing or testing for NULL; to call into the object, use
// QelLocalParticipantUseAppCapturer_.
void* QelLocalParticipantGetAppCapturer_(const QelLocalParticipant* participant);
// The rule on clearing given above applies here too. Both objects share the one counter appUses
// and EndAppUse_ is not told which object it is for, so clearing the renderer may also have to
// wait for calls into the capturer.
void QelLocalParticipantSetAppRenderer_(QelLocalParticipant* participant, void* renderer);
void* QelLocalParticipantGetAppRenderer_(const QelLocalParticipant* participant);
// A call into the capturer or renderer from the participant's events: Use
// returns the object (NULL when none is set) and holds it until the matching
// End, which follows only a Use that returned an object.
void* QelLocalParticipantUseAppCapturer_(QelLocalParticipant* participant);
void* QelLocalParticipantUseAppRenderer_(QelLocalParticipant* participant);
// Must run exactly once for each Use that returned an object. A missing End leaves the count
// raised, and a later clearing would wait for a call that is already over. One too many lowers the
// count while a call is still running, and the object could be destroyed under it.
void QelLocalParticipantEndAppUse_(QelLocalParticipant* participant);

// Holds such a use for a scope; Get() is NULL without a participant or an
// object.
class QelLocalParticipantAppUse
{
  public:
    // The function to call is passed in, so one class serves both objects: give it
    // QelLocalParticipantUseAppCapturer_ or QelLocalParticipantUseAppRenderer_. With a NULL
    // participant it is not called at all and m_object stays NULL.
    QelLocalParticipantAppUse(QelLocalParticipant* participant, void* (*use)(QelLocalParticipant*))
        : m_participant(participant), m_object(participant ? use(participant) : nullptr)
    {
    }
    ~QelLocalParticipantAppUse()
    {
        // Testing m_object is enough. It is NULL both without a participant and when Use found
        // nothing, and in neither case is there a use to end. When it is set, m_participant cannot
        // be NULL.
        if (m_object)
            QelLocalParticipantEndAppUse_(m_participant);
    }
    // A copy would end the same use a second time from its own destructor. Declaring the copy
    // operations as deleted also keeps the compiler from supplying move operations.
    QelLocalParticipantAppUse(const QelLocalParticipantAppUse&) = delete;
    QelLocalParticipantAppUse& operator=(const QelLocalParticipantAppUse&) = delete;
    // Valid during the life of this object and no longer. Cast the result to the type that goes
    // with the use function passed to the constructor, and do not keep the pointer after the scope
    // ends.
    void* Get() const { return m_object; }

  private:
    QelLocalParticipant* m_participant;
    void* m_object;
};

// ---------------------------------------------------------------- callback registration
void QelLocalParticipantRegisterCallReceivedCallback(QelLocalParticipant* lp,
                                                     QelLocalParticipantCallReceivedCallback cb);
// There is one slot per event and no list, so registering again replaces the earlier function, and
// NULL puts the slot back as it was after construction. None of the Register functions reports a
// result.
void QelLocalParticipantRegisterCallAnsweredCallback(QelLocalParticipant* lp,
                                                     QelLocalParticipantCallAnsweredCallback cb);
void QelLocalParticipantRegisterCallEndedCallback(QelLocalParticipant* lp,
                                                  QelLocalParticipantCallEndedCallback cb);
void QelLocalParticipantRegisterConferenceJoinedCallback(
    QelLocalParticipant* lp, QelLocalParticipantConferenceJoinedCallback cb);
void QelLocalParticipantRegisterAuthorizeRemoteParticipantCallback(
    QelLocalParticipant* lp, QelLocalParticipantAuthorizeRemoteParticipantCallback cb);
void QelLocalParticipantRegisterParticipantAddedCallback(QelLocalParticipant* lp,
                                                         QelLocalParticipantParticipantCallback cb);
void QelLocalParticipantRegisterParticipantRemovedCallback(
    QelLocalParticipant* lp, QelLocalParticipantParticipantCallback cb);
void QelLocalParticipantRegisterParticipantUpdatedCallback(
    QelLocalParticipant* lp, QelLocalParticipantParticipantCallback cb);
void QelLocalParticipantRegisterSourceAddedCallback(QelLocalParticipant* lp,
                                                    QelLocalParticipantSourceCallback cb);
void QelLocalParticipantRegisterSourceRemovedCallback(QelLocalParticipant* lp,
                                                      QelLocalParticipantSourceCallback cb);
void QelLocalParticipantRegisterSourceUpdatedCallback(QelLocalParticipant* lp,
                                                      QelLocalParticipantSourceCallback cb);
// For the callback that receives the source's user data. Registering for removal is not a
// substitute, as that is a separate slot with a separate signature.
void QelLocalParticipantRegisterSourceDeletedCallback_(QelLocalParticipant* lp,
                                                       QelLocalParticipantSourceDeletedCallback cb);
void QelLocalParticipantRegisterShowSourceCallback(QelLocalParticipant* lp,
                                                   QelLocalParticipantShowSourceCallback cb);
void QelLocalParticipantRegisterHideSourceCallback(QelLocalParticipant* lp,
                                                   QelLocalParticipantHideSourceCallback cb);
void QelLocalParticipantRegisterReferCallback(QelLocalParticipant* lp,
                                              QelLocalParticipantReferCallback cb);
void QelLocalParticipantRegisterSelectionChangeCallback(
    QelLocalParticipant* lp, QelLocalParticipantSelectionChangeCallback cb);
void QelLocalParticipantRegisterSelectCodecCallback(QelLocalParticipant* lp,
                                                    QelLocalParticipantSelectCodecCallback cb);
// Register this together with the destroyed callback below; with just one of the two, an
// application that tracks encoders would hold dead pointers or hear of the end of ones it did not
// know.
void QelLocalParticipantRegisterEncoderCreatedCallback(QelLocalParticipant* lp,
                                                       QelLocalParticipantEncoderCallback cb);
void QelLocalParticipantRegisterEncoderDestroyedCallback(QelLocalParticipant* lp,
                                                         QelLocalParticipantEncoderCallback cb);
void QelLocalParticipantRegisterDecoderCreatedCallback(QelLocalParticipant* lp,
                                                       QelLocalParticipantDecoderCallback cb);
void QelLocalParticipantRegisterDecoderDestroyedCallback(QelLocalParticipant* lp,
                                                         QelLocalParticipantDecoderCallback cb);
void QelLocalParticipantRegisterReceivedMediaCallback(QelLocalParticipant* lp,
                                                      QelLocalParticipantReceivedMediaCallback cb);
void QelLocalParticipantRegisterNetworkErrorCallback(QelLocalParticipant* lp,
                                                     QelLocalParticipantNetworkErrorCallback cb);
void QelLocalParticipantRegisterReceivedRtpCallback(QelLocalParticipant* lp,
                                                    QelLocalParticipantReceivedRtpCallback cb);
void QelLocalParticipantRegisterGenericDataReceivedCallback(
    QelLocalParticipant* lp, QelLocalParticipantGenericDataReceivedCallback cb);
// The name is longer than that of its slot, which is connectivityCheckFailed. The media type
// passed to the callback can be 5, so do not index an array with it unchecked.
void QelLocalParticipantRegisterRtpSessionConnectivityCheckFailedCallback(
    QelLocalParticipant* lp, QelLocalParticipantConnectivityCheckFailedCallback cb);

// ---------------------------------------------------------------- local sources
// The media session's registration status; 4 when registration did not run.
uint32_t QelLocalParticipantAddLocalSource_(QelLocalParticipant* participant,
                                            QelLocalSource* source);
// Gives no result, so a caller cannot learn from it whether the source was in the list.
void QelLocalParticipantRemoveLocalSource_(QelLocalParticipant* participant,
                                           QelLocalSource* source);
// Fills the caller's own vector, so the list can be walked after the participant lock is released.
// That matters because neither callbacks nor calls into the media session may be made while
// holding it.
bool QelLocalParticipantGetLocalSources(QelLocalParticipant* participant,
                                        QelVector_QelLocalSource* sources);
// Finds a source by the id that show and hide requests carry. After false, out is not to be used
// as a source.
bool QelLocalParticipantFindLocalSource(QelLocalParticipant* participant, uint32_t sourceId,
                                        QelLocalSource* out);
// showParameters may be NULL.
void QelLocalParticipantApplyShow(QelLocalParticipant* participant, QelLocalSource* source,
                                  bool show, const QelShowParameters* showParameters);
// connections: those of the remote capabilities.
void QelLocalParticipantSelectCodecs(QelLocalParticipant* participant,
                                     const QelVector_QelConnection* connections);
// A session-handler operation: the request names a local source by id, which has to be looked up
// in the list. The application may have removed the source while the request was on its way, so an
// unknown id is an ordinary case and not a broken state.
void QelLocalParticipantSessionShowLocalSource(QelSessionHandler* handler, QelSession* session,
                                               uint32_t sourceId,
                                               const QelShowParameters* showParameters);
// Carries no show parameters, as hiding has none to give; ApplyShow accepts NULL for them and
// takes the direction from its show flag.
void QelLocalParticipantSessionHideLocalSource(QelSessionHandler* handler, QelSession* session,
                                               uint32_t sourceId);

// ---------------------------------------------------------------- remote side (conference and
// peer)
void QelLocalParticipantAddRemoteParticipant_(QelLocalParticipant* participant,
                                              QelRemoteParticipant* remote);
// The conference and peer report through this group, and the application hears of it through the
// participant callbacks. These are calls out to the application, so the participant lock must not
// be held around the callback.
void QelLocalParticipantRemoveRemoteParticipant_(QelLocalParticipant* participant,
                                                 QelRemoteParticipant* remote);
void QelLocalParticipantUpdateRemoteParticipant_(QelLocalParticipant* participant,
                                                 QelRemoteParticipant* remote);
// Takes just the source, while the callback also passes the participant it belongs to. That
// participant therefore has to be found from the source, and must still be reachable when a source
// is removed.
void QelLocalParticipantAddRemoteSource_(QelLocalParticipant* participant, QelRemoteSource* source);
void QelLocalParticipantRemoveRemoteSource_(QelLocalParticipant* participant,
                                            QelRemoteSource* source);
void QelLocalParticipantUpdateRemoteSource_(QelLocalParticipant* participant,
                                            QelRemoteSource* source);
// Only while connected: a membership over the current session, or NULL.
QelMembership* QelLocalParticipantAddConference_(QelLocalParticipant* participant,
                                                 QelClientConference* conference,
                                                 const char* conferenceId,
                                                 QelMembershipHandler* memberHandler);
// The caller names the conference it means, because the participant keeps two fields for
// conferences and the one being removed need not be the current one.
void QelLocalParticipantRemoveConference_(QelLocalParticipant* participant,
                                          QelClientConference* conference);
// Works in the opposite direction to ApplyShow: this is for a remote source that the application
// wants to see, ApplyShow for a local source to be shown.
bool QelLocalParticipantShowSource_(QelLocalParticipant* participant, QelRemoteSource* source,
                                    const QelShowParameters* showParameters);
// The form without show parameters, for a caller that has no particular ones to ask for.
bool QelLocalParticipantShowSourceAuto_(QelLocalParticipant* participant, QelRemoteSource* source);
bool QelLocalParticipantHideSource_(QelLocalParticipant* participant, QelRemoteSource* source);

// ---------------------------------------------------------------- calls
// Why a call ended, as CallEnded reports it.
typedef uint32_t QelLocalParticipantCallEndReason;
// 0 is a reason like the others, so test for a value and not for nonzero. There is no name for 8,
// so a table indexed by reason needs ten entries, 0 to 9, with a gap.
enum
{
    QEL_LOCALPARTICIPANT_CALLEND_LOCAL = 0,
    QEL_LOCALPARTICIPANT_CALLEND_CONNECTION_FAILURE = 1,
    QEL_LOCALPARTICIPANT_CALLEND_NO_RESPONSE = 2,
    QEL_LOCALPARTICIPANT_CALLEND_REMOTE_BUSY = 3,
    QEL_LOCALPARTICIPANT_CALLEND_REJECTED = 4,
    QEL_LOCALPARTICIPANT_CALLEND_REMOTE_ENDED = 5,
    QEL_LOCALPARTICIPANT_CALLEND_UNKNOWN_CONFERENCE = 6,
    QEL_LOCALPARTICIPANT_CALLEND_CONFERENCE_FULL = 7,
    QEL_LOCALPARTICIPANT_CALLEND_OTHER_ERROR = 9,
};

// 0 placed; 1 not idle; 2 no session; 3 the offer failed; 4 the media
// session could not be reset.
int32_t QelLocalParticipantMakeCall(QelLocalParticipant* participant, const QelUri* remoteUri);
// True when answered, delayed (inside CallReceived) or nothing was to do;
// false when the call is not the current one or answering failed.
bool QelLocalParticipantAnswerCall(QelLocalParticipant* participant, QelCall* call);
// Ends an incoming call not yet answered; no CallEnded.
void QelLocalParticipantRejectPendingCall(QelLocalParticipant* participant);
// False in idle, disconnecting and terminated.
bool QelLocalParticipantEndCall(QelLocalParticipant* participant);
// There are two booleans: the answer is stored through out, while the result tells whether there
// was one. Using the result as the answer would confuse the two.
bool QelLocalParticipantIsPeerFocus(QelLocalParticipant* participant, bool* out);
// The current session with one reference added, or NULL.
QelSession* QelLocalParticipantGetSession(QelLocalParticipant* participant);

// The session-handler operations, in slot order.
int32_t QelLocalParticipantSessionInitiated(QelSessionHandler* handler, QelSession* session,
                                            bool peerIsFocus,
                                            const QelVector_QelString* conferences);
// The session is passed along because it need not be the current one any more. Comparing it with
// the session field under the participant lock keeps a late event of an earlier call from changing
// the state of the present one.
void QelLocalParticipantSessionAccepted(QelSessionHandler* handler, QelSession* session);
// The reason is in the signalling layer's terms, whereas CallEnded reports
// QEL_LOCALPARTICIPANT_CALLEND_ values, so it has to be translated and not passed through. A new
// terminate reason needs a place in that translation.
void QelLocalParticipantSessionTerminated(QelSessionHandler* handler, QelSession* session,
                                          QelSessionTerminateReason reason);
// A separate event from the termination above, without a reason. Code that changes the end of a
// call has to consider both, and must not report the same call twice.
void QelLocalParticipantSessionTerminateCompleted(QelSessionHandler* handler, QelSession* session);
void QelLocalParticipantSessionRemoteUpdated(QelSessionHandler* handler, QelSession* session,
                                             bool needsAcceptance);
void QelLocalParticipantSessionLocalUpdateAccepted(QelSessionHandler* handler, QelSession* session,
                                                   bool accepted);
// Receives a length along with the data, but generic data is handled as text. For the five bytes
// a, b, NUL, c, d the content is just "ab", although length is 5.
bool QelLocalParticipantSessionProcessMessage(QelSessionHandler* handler, QelSession* session,
                                              const char* dataId, const char* data,
                                              QelSizeT length);

// ---------------------------------------------------------------- peer, selection, generic data
// Brings the peer's sources to the list: added, removed, then updated.
void QelLocalParticipantUpdatePeerSources(QelLocalParticipant* participant,
                                          const QelVector_QelSource* sources);
// Fills a vector of the caller's, which can be used without any lock but does not follow later
// joins and departures.
bool QelLocalParticipantGetRemoteParticipants(QelLocalParticipant* participant,
                                              QelVector_QelRemoteParticipant* participants);
// out holds a referenced participant, or a NULL object and the result is
// NULL.
QelRemoteParticipant* QelLocalParticipantFindRemoteParticipant_(QelLocalParticipant* participant,
                                                                QelRemoteParticipant* out,
                                                                const QelUri* uri);
// Copies into the caller's buffer and does not return a pointer, since the stored id may change as
// soon as the participant lock is released. Check the result before reading the buffer.
bool QelLocalParticipantGetConferenceId(QelLocalParticipant* participant, char* buffer,
                                        size_t size);
// False without a connected conference.
bool QelLocalParticipantSetSelectedListSize(QelLocalParticipant* participant, uint64_t size);
bool QelLocalParticipantSetSelfViewPolicy(QelLocalParticipant* participant,
                                          QelSelfViewPolicy policy);
bool QelLocalParticipantSetDynamicViewPolicy(QelLocalParticipant* participant,
                                             QelDynamicViewPolicy policy);
bool QelLocalParticipantSetNumberOfLoudestSpeakers(QelLocalParticipant* participant, uint32_t n);
// The broadest form; its arguments cover what the functions below offer. showFlags runs parallel
// to positions, so positions {0, 2} with flags {true, false} show position 0 and hide position 2,
// while hideOthers concerns the positions not listed. defaultShow is one choice for the whole
// call, for forms that have no flags per position.
bool QelLocalParticipantShowSelected_(QelLocalParticipant* participant, const uint32_t* positions,
                                      const bool* showFlags, bool defaultShow,
                                      const QelShowParameters* showParameters, uint32_t count,
                                      bool hideOthers);
// Takes a flag per position but has no defaultShow, so one call can show some positions and hide
// others.
bool QelLocalParticipantShowSelectedEx(QelLocalParticipant* participant, const uint32_t* positions,
                                       const bool* showFlags,
                                       const QelShowParameters* showParameters, uint32_t count,
                                       bool hideOthers);
// Has no flags: all listed positions are to be shown. showParameters is a single pointer to the
// first of an array, so it must cover count entries if it is read per position.
bool QelLocalParticipantShowSelectedN(QelLocalParticipant* participant, const uint32_t* positions,
                                      const QelShowParameters* showParameters, uint32_t count,
                                      bool hideOthers);
// Takes one position by value and has no hideOthers, so a caller who wants the rest hidden needs
// the N form.
bool QelLocalParticipantShowSelected(QelLocalParticipant* participant, uint32_t position,
                                     const QelShowParameters* showParameters);
// Needs no show parameters, as nothing is being shown. Positions refer to the selected list, which
// can change between calls, so take them from the latest selection change.
bool QelLocalParticipantHideSelectedN(QelLocalParticipant* participant, const uint32_t* positions,
                                      uint32_t count);
bool QelLocalParticipantHideSelected(QelLocalParticipant* participant, uint32_t position);
bool QelLocalParticipantHideAllSelected(QelLocalParticipant* participant);

// Generic data travels as text: the content ends at its first NUL whatever
// length says.
bool QelLocalParticipantRegisterGenericDataCallback(QelLocalParticipant* participant,
                                                    const char* dataId,
                                                    QelGenericDataCallback callback,
                                                    void* userData);
// Lists the ids registered on this side, not those the peer announced. An id found here can
// therefore still make SendGenericData return 1.
bool QelLocalParticipantGetRegisteredGenericData(QelLocalParticipant* participant,
                                                 QelVector_QelString* dataIds);
// 0 sent; 1 the peer did not announce the id; 2 not connected; 3 not sent.
int32_t QelLocalParticipantSendGenericData(QelLocalParticipant* participant, const char* dataId,
                                           const char* data, uint32_t length);
// remote NULL addresses everyone. 0 sent; 2 no conference; 3 not sent.
int32_t QelLocalParticipantSendConferenceGenericData(QelLocalParticipant* participant,
                                                     const QelRemoteParticipant* remote,
                                                     const char* dataId, const char* text);
// Remembers the ids the peer announced.
void QelLocalParticipantProcessRemoteIds(QelLocalParticipant* participant,
                                         const QelVector_QelString* ids);
