/*
 * Builds, configures and tears down a client media session, and keeps its table of media
 * connections and its registry of codec plug-ins. A media type is turned into a slot through
 * connectionBinding, and nearly all per-type calls go through that lookup, so types bound to one
 * slot share one connection. Creating a connection also runs the pass that gives its local formats
 * retransmission companions, using the encoders registered by then. Plug-in lookup goes from a
 * payload type to a format in the local or remote description, and from that format's MIME name to
 * a registry entry. Construction undoes itself when a step fails, and destruction first stops
 * callbacks and connections, then frees what they use.
 */
#include "QelClientMediaSession.h"

#include <cstring>
#include <limits>
#include <new>

#include "QelBandwidthReallocation.h"
#include "QelClientLogInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelListT.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelCodecPlugInInfo)
QEL_UNORDERED_DEFINE(QelRtpSourceId, QelClientSenderPtr)
QEL_UNORDERED_DEFINE(QelRtpSourceId, QelClientReceiverPtr)
QEL_LIST_DEFINE(QelClientReceiverPtr)

namespace
{

// Starting value for the send, receive and remote-receive bandwidths alike; Construct assigns it
// to all three.
constexpr uint32_t kDefaultBandwidth = 100000000;
constexpr uint64_t kDefaultReceiveBufferSize = 65536;
constexpr QelTime kRtcpInterval = 5000000000;
constexpr QelTime kRateWindow = 1000000000;
constexpr uint32_t kVideoClockRate = 90000;
constexpr uint32_t kAudioClockRate = 32000;
// The one media type that gets the audio RTP template; every other valid type, data included, is
// built from the video template.
constexpr uint32_t kAudio = 1;
// RTP reserves payload types 96 to 127 for dynamic assignment. The 32 numbers fit the bits of one
// uint32_t in PrepareConnection, so a larger count would need a wider mask there.
constexpr uint32_t kFirstDynamicPayloadType = 96;
constexpr uint32_t kDynamicPayloadTypes = 32;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// The shaper hands its packets back to the session's send path.
bool OnShaperSend(void* userData, void* packet, uint32_t queueIndex, uint32_t)
{
    // userData is the session that Construct handed to the bandwidth manager together with this
    // callback. The casts are unchecked, so whatever is queued in the shaper must be a
    // QelMediaConnectionRtpData.
    return QelClientMediaSessionSendShaped(static_cast<QelClientMediaSession*>(userData),
                                           static_cast<QelMediaConnectionRtpData*>(packet),
                                           queueIndex);
}

// Counterpart of OnShaperSend for packets the shaper gives up on; it relies on the same two
// pointer types.
void OnShaperDrop(void* userData, void* packet)
{
    QelClientMediaSessionDropShaped(static_cast<QelClientMediaSession*>(userData),
                                    static_cast<QelMediaConnectionRtpData*>(packet));
}

// The timer is started only once the connections are up; each round
// divides the send budget anew and re-arms for the next. It runs inside the
// caller guard, so that destruction neither overlaps a round nor sees the
// timer re-armed.
void OnUplinkReallocation(QelTimer* timer, void* data)
{
    constexpr QelTime kUplinkReallocationPeriod = 100000000;
    auto* session = static_cast<QelClientMediaSession*>(data);
    // A refused entry returns without starting the timer. As each round is armed only by the one
    // before it, that ends the whole chain.
    if (!QelCallerGuardEnterCallback(&session->callerGuard))
        return;
    QelBandwidthReallocationCalculate(session);
    QelTimerStart(timer, kUplinkReallocationPeriod);
    QelCallerGuardLeaveCallback(&session->callerGuard);
}

// Fills one entry per media type. The array must hold QEL_CLIENT_MEDIA_TYPES entries, because the
// parameter is really a pointer and its size is not checked.
void FillShaperParams(QelRateShaperParams params[QEL_CLIENT_MEDIA_TYPES])
{
    // Only entries 0 and 2 are given values below, so this clearing is what defines the rest; the
    // audio entry, index 1, stays all zero.
    memset(params, 0, sizeof(QelRateShaperParams) * QEL_CLIENT_MEDIA_TYPES);
    const QelRateShaperParams video = {
        2000, {kNever, kNever, 200, 150, 120, 100, 80, 60}, 0, 2, 2000, 1};
    const QelRateShaperParams data = {
        4000, {kNever, kNever, 2500, 2000, 1800, 1600, 1200, 800}, 1, 2, 10000, 1};
    params[0] = video;
    params[2] = data;
}

// Guards each use of a media type or slot as an array index. The type is unsigned, so a negative
// value converted by the caller is refused too: -1 arrives as 4294967295.
bool ValidType(uint32_t mediaType)
{
    return mediaType < QEL_CLIENT_MEDIA_TYPES;
}

// Linear search with an exact, case-sensitive comparison, so a plug-in must be registered under
// the same spelling the format's MIME type uses. The result points into the vector's storage and
// should not be kept across a registration that may grow it.
QelCodecPlugInInfo* FindCodec(QelClientMediaSession* session, const char* name)
{
    for (QelCodecPlugInInfo* e = session->codecs.begin; e != session->codecs.end; ++e)
        if (strcmp(QelStringGetCStr(&e->name), name) == 0)
            return e;
    return nullptr;
}

// The format with the payload type in the list, copied into out; false when
// absent.
bool FindFormat(const QelVector_QelMedia* formats, uint32_t payloadType, QelMedia* out)
{
    // A description without a format list counts as one that lacks the payload type.
    if (!formats)
        return false;
    for (const QelMedia* m = formats->begin; m != formats->end; ++m)
        if (m->payloadType == payloadType)
            return QelMediaAssign(out, m) != nullptr;
    return false;
}

// Shared lookup of the encoder and decoder paths: the registry entry for the
// payload type in the given formats, with the format copied into outMedia.
const QelCodecPlugInInfo* LookUp(QelClientMediaSession* session, const QelConnection* connection,
                                 uint32_t payloadType, QelMedia* outMedia, const char* missing)
{
    // FindFormat assigns into this object, so it has to be constructed first. All outcomes run on
    // to the single destruct below, which is why the branches set entry instead of returning.
    QelMedia format;
    QelMediaConstruct(&format, payloadType, "", session->allocator);
    const QelCodecPlugInInfo* entry = nullptr;
    if (!FindFormat(QelConnectionGetMediaConst(connection), payloadType, &format))
        QEL_LOG_ERROR(g_qelClientLog, "Payload type %u not registered", payloadType);
    else if (!(entry = FindCodec(session, QelMediaGetCodecMimeTypeCStr(&format))))
        QEL_LOG_ERROR(g_qelClientLog, missing, QelMediaGetCodecMimeTypeCStr(&format));
    else if (outMedia && !QelMediaAssign(outMedia, &format))
        entry = nullptr;
    QelMediaDestruct(&format);
    return entry;
}

// Appends a retransmission format for each local format whose encoder supports it and which has
// none yet. Formats that already have a companion are skipped, so running it again adds nothing
// for them, and it may be repeated after more encoders are registered.
void PrepareConnection(QelClientMediaSession* session, QelMediaConnection* mc)
{
    QelVector_QelMedia* formats = QelConnectionGetMedia(&mc->localConnection);
    if (!formats || formats->begin == formats->end)
        return;
    // The loop walks this copy because it appends to the live list. That keeps the iteration valid
    // when the list's storage moves and keeps newly added companions out of the walk.
    QelVector_QelMedia work;
    if (!QelVector_QelMediaConstructCopy(&work, formats))
        return;
    // Bit n stands for payload type 96 + n. With 96, 97 and 100 in use the mask is 0x13, so the
    // lowest clear bit is 2 and the next companion gets 98.
    uint32_t used = 0;
    for (const QelMedia* m = formats->begin; m != formats->end; ++m)
        if (m->payloadType >= kFirstDynamicPayloadType &&
            m->payloadType < kFirstDynamicPayloadType + kDynamicPayloadTypes)
            used |= 1u << (m->payloadType - kFirstDynamicPayloadType);
    for (const QelMedia* m = work.begin; m != work.end; ++m)
    {
        // The search runs on the live list, not on the copy, so a companion added earlier in this
        // loop is seen if the same payload type occurs twice.
        if (QelMediaIsRtx(m) || QelMediaVectorFindRtx(formats, m->payloadType, nullptr))
            continue; // a companion itself, or one that has its companion already
        QelCodecPlugInInfo* entry = FindCodec(session, QelMediaGetCodecMimeTypeCStr(m));
        // A format without a registered encoder, or whose encoder declines retransmission for it,
        // is left as it is.
        if (!entry || !entry->encoderPlugIn || !QelEncoderDoesRtx(entry->encoderPlugIn, m))
            continue;
        if (used == 0xFFFFFFFFu)
        {
            // Every dynamic number is taken: the format goes without
            // retransmission rather than with a payload type of -1.
            QEL_LOG_WARNING(g_qelClientLog,
                            "No free dynamic payload type for the rtx format of %s (%u)",
                            QelMediaGetCodecMimeTypeCStr(m), m->payloadType);
            continue;
        }
        uint32_t bit = 0;
        // Ends within the 32 bits because the full mask was ruled out above; without that check
        // the shift would run past the width of the type.
        while (used & (1u << bit))
            ++bit;
        QelMedia rtx;
        if (!QelMediaConstructRtx(&rtx, kFirstDynamicPayloadType + bit, m->clockRate,
                                  m->payloadType, mc->allocator))
            continue;
        // The connection's list may move while appending: formats is re-read.
        if (QelVector_QelMediaPushBack(formats, &rtx))
            used |= 1u << bit;
        QelMediaDestruct(&rtx);
        formats = QelConnectionGetMedia(&mc->localConnection);
    }
    QelVector_QelMediaDestruct(&work);
}

// Shared body of both public constructors; cryptoFactory is null for the plain one. On success the
// session is returned. On failure the result is null and whatever had been built is already
// undone, so the caller must not destruct the session afterwards.
QelClientMediaSession* Construct(QelClientMediaSession* session, const char* cname,
                                 const char* name, bool useIce, const char* stunServer,
                                 QelTimerManager* timerManager, QelRtpCryptoFactory* cryptoFactory,
                                 QelAllocator* allocator, void* userData)
{
    QEL_ASSERT(session);
    session->allocator = allocator;
    session->useIce = useIce;
    int built = 0; // how many of the steps below stand, for the undo
    if (useIce)
    {
        if (!QelIceMultimediaSessionConstruct(&session->iceSession, timerManager, allocator))
            return nullptr;
        // A null or empty server name skips this step and ICE runs without one. A name that is
        // refused fails the whole construction, and at this point the ICE session is the only
        // thing to undo.
        if (stunServer && *stunServer &&
            !QelIceMultimediaSessionSetStunServer(&session->iceSession, stunServer, 0))
        {
            QEL_LOG_ERROR(g_qelClientLog, "Bad stun server name");
            QelIceMultimediaSessionDestruct(&session->iceSession);
            return nullptr;
        }
        // The session starts as the offerer; QelClientMediaSessionSetOfferer can change the role
        // later under the same mutex.
        QelMutexLocker lock(&session->iceSession.mutex);
        session->iceSession.offerer = true;
        session->iceSession.haveOfferer = true;
    }
    // The two templates differ only in clock rate. Connections are created from them later, so
    // both must outlive every connection.
    QelRtpSessionTemplateConstruct(
        &session->videoRtpParameters, 1, QelClientMediaSessionOnRtpReceived,
        QelClientMediaSessionOnRtcpReceived, QelClientMediaSessionOnNetworkError,
        QelClientMediaSessionOnStartupProgress, QelClientMediaSessionOnSetDestinationComplete,
        timerManager, kRtcpInterval, kVideoClockRate, cryptoFactory, allocator);
    QelRtpSessionTemplateConstruct(
        &session->audioRtpParameters, 1, QelClientMediaSessionOnRtpReceived,
        QelClientMediaSessionOnRtcpReceived, QelClientMediaSessionOnNetworkError,
        QelClientMediaSessionOnStartupProgress, QelClientMediaSessionOnSetDestinationComplete,
        timerManager, kRtcpInterval, kAudioClockRate, cryptoFactory, allocator);
    for (uint32_t t = 0; t < QEL_CLIENT_MEDIA_TYPES; ++t)
    {
        session->connections[t] = nullptr;
        // Each type starts bound to the slot of its own number;
        // QelClientMediaSessionBindSourceConnectionType changes that.
        session->connectionBinding[t] = t;
        session->enabledSourceCount[t] = 0;
        for (int32_t& p : session->precedence[t])
            p = -1;
        session->fecMedia[t] = nullptr;
        session->targetEncodeBitRate[t] = 0;
    }
    FillShaperParams(session->shaperParams);
    const QelRateShaperParams managed[3] = {session->shaperParams[0], session->shaperParams[1],
                                            session->shaperParams[2]};
    bool ok = QelBandwidthManagerConstruct(&session->bandwidthManager, allocator, timerManager,
                                           session, OnShaperSend, OnShaperDrop, managed) != nullptr;
    if (ok)
    {
        QelBandwidthManagerSetDescription(&session->bandwidthManager, "Video", 0);
        QelBandwidthManagerSetDescription(&session->bandwidthManager, "Data", 2);
    }
    // From here on each step runs only if all earlier ones succeeded. ++built is never zero, so it
    // does not affect the condition and merely counts the attempt. If cname fails, for example,
    // built is 7, and the switch enters at case 7 to destroy codecs and then falls through to the
    // manager.
    ok = ok && ++built && QelMutexConstruct(&session->sendLock);
    ok = ok && ++built && QelMutexConstruct(&session->receiveLock);
    ok = ok && ++built &&
         QelUnordered_QelRtpSourceId__QelClientSenderPtrConstruct(
             &session->senders, QelRtpSourceIdHash, 1, allocator, allocator);
    ok = ok && ++built &&
         QelUnordered_QelRtpSourceId__QelClientReceiverPtrConstruct(
             &session->receivers, QelRtpSourceIdHash, 1, allocator, allocator);
    ok = ok && ++built &&
         QelList_QelClientReceiverPtrConstructDefault(&session->decoderLru, allocator);
    ok = ok && ++built && QelVector_QelCodecPlugInInfoConstructDefault(&session->codecs, allocator);
    ok = ok && ++built && QelStringConstructCStr(&session->cname, cname ? cname : "", allocator);
    ok = ok && ++built && QelStringConstructCStr(&session->name, name ? name : "", allocator);
    ok = ok && ++built &&
         QelTimerConstruct(&session->uplinkReallocationTimer, OnUplinkReallocation, session,
                           timerManager);
    ok = ok && ++built && QelEnergyRankerConstruct(&session->sendEnergyRanker, allocator);
    ok = ok && ++built && QelEnergyRankerConstruct(&session->receiveEnergyRanker, allocator);
    // Takes the C string of session->name, so the name must be built before this step and
    // destroyed after it.
    ok = ok && ++built &&
         QelAbaConstruct(&session->aba, QelClientMediaSessionSendAbaFeedback,
                         QelStringGetCStr(&session->name), session, allocator);
    ok = ok && ++built &&
         QelRateTrackerConstruct(&session->receiveRateTracker, kRateWindow, allocator);
    // The guard is the last step that can fail. A step added anywhere in this chain shifts the
    // numbers of those after it, and the case labels below must be renumbered to match.
    ok = ok && ++built && QelCallerGuardConstruct(&session->callerGuard, false, allocator);
    if (!ok)
    {
        // built counts the steps attempted after the manager: the last one
        // failed, the ones before it are undone in reverse.
        switch (built)
        {
        case 14:
            QelRateTrackerDestruct(&session->receiveRateTracker);
            [[fallthrough]];
        case 13:
            QelAbaDestruct(&session->aba);
            [[fallthrough]];
        case 12:
            QelEnergyRankerDestruct(&session->receiveEnergyRanker);
            [[fallthrough]];
        case 11:
            QelEnergyRankerDestruct(&session->sendEnergyRanker);
            [[fallthrough]];
        case 10:
            QelTimerDestruct(&session->uplinkReallocationTimer);
            [[fallthrough]];
        case 9:
            QelStringDestruct(&session->name);
            [[fallthrough]];
        case 8:
            QelStringDestruct(&session->cname);
            [[fallthrough]];
        case 7:
            QelVector_QelCodecPlugInInfoDestruct(&session->codecs);
            [[fallthrough]];
        case 6:
            QelList_QelClientReceiverPtrDestruct(&session->decoderLru);
            [[fallthrough]];
        case 5:
            QelUnordered_QelRtpSourceId__QelClientReceiverPtrDestruct(&session->receivers);
            [[fallthrough]];
        case 4:
            QelUnordered_QelRtpSourceId__QelClientSenderPtrDestruct(&session->senders);
            [[fallthrough]];
        case 3:
            QelMutexDestruct(&session->receiveLock);
            [[fallthrough]];
        case 2:
            QelMutexDestruct(&session->sendLock);
            [[fallthrough]];
        case 1:
            QelBandwidthManagerDestruct(&session->bandwidthManager);
            [[fallthrough]];
        default:
            break;
        }
        // The templates and the ICE session are not in the count because they always stand once
        // this point is reached. They go last, the reverse of the order in which they were built.
        QelRtpSessionTemplateDestruct(&session->audioRtpParameters);
        QelRtpSessionTemplateDestruct(&session->videoRtpParameters);
        if (useIce)
            QelIceMultimediaSessionDestruct(&session->iceSession);
        return nullptr;
    }
    // Nothing below can fail, so no undo is needed past this point. The callbacks start out null
    // and remain so until the owner installs them.
    session->decoderLruLength = 0;
    session->encoderCreated = nullptr;
    session->encoderDestroyed = nullptr;
    session->decoderCreated = nullptr;
    session->decoderDestroyed = nullptr;
    session->receivedMedia = nullptr;
    session->networkError = nullptr;
    session->receivedRtp = nullptr;
    session->receivedNack = nullptr;
    session->receivedFir = nullptr;
    session->localSourceRemoved = nullptr;
    session->remoteSourceRemoved = nullptr;
    session->sendPacket = nullptr;
    session->requestIntra = nullptr;
    session->newSource = nullptr;
    session->connectivityCheckFailed = nullptr;
    session->reallocationState = 0;
    session->maxSendBandwidth = kDefaultBandwidth;
    session->maxReceiveBandwidth = kDefaultBandwidth;
    session->remoteReceiveBandwidth = kDefaultBandwidth;
    session->decoderCacheSize = 0;
    session->codecThreadPool = nullptr;
    session->rtpReceiveBufferSize = kDefaultReceiveBufferSize;
    session->cryptoFactory = cryptoFactory;
    session->destroying = false;
    session->userData = userData;
    return session;
}

} // namespace

// ---------------------------------------------------------------- registry entry

QelCodecPlugInInfo* QelCodecPlugInInfoConstruct(QelCodecPlugInInfo* info, const char* name,
                                                QelAllocator* allocator)
{
    if (!QelStringConstructCStr(&info->name, name ? name : "", allocator))
        return nullptr;
    info->encoderPlugIn = nullptr;
    info->encoderUserData = nullptr;
    info->decoderPlugIn = nullptr;
    info->decoderUserData = nullptr;
    return info;
}

// Copies the pointers only. Plug-ins and their user data are shared between copies and are never
// freed by an entry, so whoever registers them must keep them alive while they are in use.
static QelCodecPlugInInfo* CopyTables(QelCodecPlugInInfo* info, const QelCodecPlugInInfo* other)
{
    info->encoderPlugIn = other->encoderPlugIn;
    info->encoderUserData = other->encoderUserData;
    info->decoderPlugIn = other->decoderPlugIn;
    info->decoderUserData = other->decoderUserData;
    return info;
}

QelCodecPlugInInfo* QelCodecPlugInInfoConstructCopy(QelCodecPlugInInfo* info,
                                                    const QelCodecPlugInInfo* other)
{
    // The name is copied first because it is the only part that can fail; on failure the plug-in
    // fields of info are left unwritten.
    return QelStringConstructCopy(&info->name, &other->name) ? CopyTables(info, other) : nullptr;
}

QelCodecPlugInInfo* QelCodecPlugInInfoAssign(QelCodecPlugInInfo* info,
                                             const QelCodecPlugInInfo* other)
{
    // As in the copy constructor, the pointers change only after the name was assigned, so a
    // failure does not pair the old name with new plug-ins.
    return QelStringAssign(&info->name, &other->name) ? CopyTables(info, other) : nullptr;
}

void QelCodecPlugInInfoDestruct(QelCodecPlugInInfo* info)
{
    QelStringDestruct(&info->name);
}

bool QelCodecPlugInInfoEqual(const QelCodecPlugInInfo* a, const QelCodecPlugInInfo* b)
{
    // Equality is identity: two entries with the same name and the same plug-ins still compare
    // unequal.
    return a == b;
}

bool QelCodecPlugInInfoSwap(QelCodecPlugInInfo* a, QelCodecPlugInInfo* b)
{
    // Swapping raw bytes allocates nothing and so cannot fail, but it requires that no member
    // holds a pointer into itself. t is only a byte holder that briefly aliases a's string, so it
    // must not be destructed.
    QelCodecPlugInInfo t;
    memcpy(&t, a, sizeof t);
    memcpy(a, b, sizeof t);
    memcpy(b, &t, sizeof t);
    return true;
}

// ---------------------------------------------------------------- lifecycle

QelClientMediaSession* QelClientMediaSessionConstruct(QelClientMediaSession* session,
                                                      const char* cname, const char* name,
                                                      bool useIce, const char* stunServer,
                                                      QelTimerManager* timerManager,
                                                      QelAllocator* allocator, void* userData)
{
    return Construct(session, cname, name, useIce, stunServer, timerManager, nullptr, allocator,
                     userData);
}

QelClientMediaSession* QelClientMediaSessionConstructSecure(QelClientMediaSession* session,
                                                            const char* cname, const char* name,
                                                            bool useIce, const char* stunServer,
                                                            QelTimerManager* timerManager,
                                                            QelRtpCryptoFactory* cryptoFactory,
                                                            QelAllocator* allocator, void* userData)
{
    return Construct(session, cname, name, useIce, stunServer, timerManager, cryptoFactory,
                     allocator, userData);
}

// Tears the session down in an order that keeps each object alive while others may still use it.
// The memory of the session itself is not released and remains the caller's.
void QelClientMediaSessionDestruct(QelClientMediaSession* session)
{
    QEL_ASSERT(session);
    session->destroying = true;
    // Handlers in progress on transport threads finish before anything goes.
    QelCallerGuardStop(&session->callerGuard);
    // Every connection is stopped before any is freed. The objects stay allocated while the
    // sources are unregistered and are released only in the loop further down.
    for (QelMediaConnection* mc : session->connections)
        if (mc)
            QelMediaConnectionStop(mc);
    QelClientMediaSessionUnregisterAllLocalSources(session);
    // The manager's callbacks lead back into the session, so its sources are shut down while the
    // connections, the receivers and the locks still exist.
    QelBandwidthManagerShutDownSource(&session->bandwidthManager, QEL_BWMGR_NUM_SOURCES);
    QelClientMediaSessionUnregisterAllRemoteSources(session);
    QelRateTrackerDestruct(&session->receiveRateTracker);
    QelAbaDestruct(&session->aba);
    QelEnergyRankerDestruct(&session->sendEnergyRanker);
    QelEnergyRankerDestruct(&session->receiveEnergyRanker);
    QelTimerDestruct(&session->uplinkReallocationTimer);
    QelStringDestruct(&session->cname);
    QelStringDestruct(&session->name);
    QelVector_QelCodecPlugInInfoDestruct(&session->codecs);
    QelList_QelClientReceiverPtrDestruct(&session->decoderLru);
    QelUnordered_QelRtpSourceId__QelClientReceiverPtrDestruct(&session->receivers);
    QelUnordered_QelRtpSourceId__QelClientSenderPtrDestruct(&session->senders);
    QelMutexDestruct(&session->receiveLock);
    QelMutexDestruct(&session->sendLock);
    QelBandwidthManagerDestruct(&session->bandwidthManager);
    // Goes through the slots directly rather than through the bindings, so a connection that no
    // type is bound to any longer is freed as well.
    for (uint32_t t = 0; t < QEL_CLIENT_MEDIA_TYPES; ++t)
    {
        if (QelMediaConnection* mc = session->connections[t])
        {
            QelMediaConnectionDestruct(mc);
            QelAllocatorDeallocate(session->allocator, mc, sizeof *mc);
            session->connections[t] = nullptr;
        }
        if (QelMedia* fec = session->fecMedia[t])
        {
            QelMediaDestruct(fec);
            QelAllocatorDeallocate(session->allocator, fec, sizeof *fec);
            session->fecMedia[t] = nullptr;
        }
    }
    // Connections were built from these templates and were given the ICE session, so both go only
    // after the loop above.
    QelRtpSessionTemplateDestruct(&session->audioRtpParameters);
    QelRtpSessionTemplateDestruct(&session->videoRtpParameters);
    if (session->useIce)
        QelIceMultimediaSessionDestruct(&session->iceSession);
    // The timer callback enters this guard before anything else, so it is kept until the timer and
    // the connections are gone.
    QelCallerGuardDestruct(&session->callerGuard);
}

// ---------------------------------------------------------------- connections

QelMediaConnection* QelClientMediaSessionCreateConnection(QelClientMediaSession* session,
                                                          const QelConnection* connection)
{
    // The type comes from the description, while the slot comes from the binding. If type 2 is
    // bound to slot 0, its connection is stored in slot 0, and a later create for type 0 returns
    // null because the slot is occupied.
    const uint32_t type = uint32_t(QelConnectionGetSourceType(connection));
    if (!ValidType(type))
        return nullptr;
    const uint32_t slot = session->connectionBinding[type];
    // An existing connection is never replaced; it has to be destroyed first.
    if (session->connections[slot])
        return nullptr;
    void* block = QelAllocatorAllocate(session->allocator, sizeof(QelMediaConnection));
    if (!block)
        return nullptr;
    // The block comes from the session's allocator, so it must go back there with the same size
    // and never through delete.
    auto* mc = new (block) QelMediaConnection;
    if (!QelMediaConnectionConstruct(
            mc, type == kAudio ? &session->audioRtpParameters : &session->videoRtpParameters,
            connection, QelStringGetCStr(&session->cname), QelStringGetCStr(&session->name), 1,
            session->useIce ? &session->iceSession : nullptr, &session->receiveRateTracker, session,
            session->allocator))
    {
        QelAllocatorDeallocate(session->allocator, block, sizeof(QelMediaConnection));
        return nullptr;
    }
    QelMediaConnectionSetRtpReceiveBufferSize(mc, size_t(session->rtpReceiveBufferSize));
    session->connections[slot] = mc;
    // Runs over all connections, which is harmless for the older ones because formats with a
    // companion are skipped. The session keeps ownership of the returned pointer.
    QelClientMediaSessionPrepareConnections(session);
    return mc;
}

// Frees the connection in the slot the type is bound to, which also takes it away from any other
// type bound there. The binding itself stays, so a new connection can be created for the type
// afterwards.
bool QelClientMediaSessionDestroyConnection(QelClientMediaSession* session, uint32_t mediaType)
{
    if (!ValidType(mediaType))
        return false;
    const uint32_t slot = session->connectionBinding[mediaType];
    QelMediaConnection* mc = session->connections[slot];
    if (!mc)
        return false;
    QelMediaConnectionDestruct(mc);
    QelAllocatorDeallocate(session->allocator, mc, sizeof *mc);
    session->connections[slot] = nullptr;
    return true;
}

QelMediaConnection* QelClientMediaSessionFindConnection(QelClientMediaSession* session,
                                                        uint32_t mediaType)
{
    // Null means either an invalid type or an empty slot. The per-type functions below turn that
    // into their own neutral result: false, 0 or QEL_OWN_EXTENSION_ID_NONE.
    return ValidType(mediaType) ? session->connections[session->connectionBinding[mediaType]]
                                : nullptr;
}

QelMediaConnection* QelClientMediaSessionFindMediaConnection(QelClientMediaSession* session,
                                                             uint32_t mediaType)
{
    return QelClientMediaSessionFindConnection(session, mediaType);
}

const QelMediaConnection*
QelClientMediaSessionGetConnectionByTypeConst(const QelClientMediaSession* session,
                                              uint32_t mediaType)
{
    return ValidType(mediaType) ? session->connections[session->connectionBinding[mediaType]]
                                : nullptr;
}

bool QelClientMediaSessionBindSourceConnectionType(QelClientMediaSession* session,
                                                   uint32_t mediaType, uint32_t slot)
{
    if (!ValidType(mediaType) || !ValidType(slot))
        return false;
    // Only the mapping changes and no connection moves. After a rebind the type finds whatever is
    // in the new slot, and the old connection can be looked up only through types still bound to
    // its slot, so binding belongs before creation.
    session->connectionBinding[mediaType] = slot;
    return true;
}

uint32_t QelClientMediaSessionGetBoundConnectionType(const QelClientMediaSession* session,
                                                     uint32_t mediaType)
{
    // An invalid type is returned unchanged, so the result can be used as an index only if the
    // argument was valid.
    return ValidType(mediaType) ? session->connectionBinding[mediaType] : mediaType;
}

bool QelClientMediaSessionGetConnections(QelClientMediaSession* session,
                                         QelVector_QelConnection* connections)
{
    for (QelMediaConnection* mc : session->connections)
        if (mc && !QelMediaConnectionAppendLocalConnection(mc, connections))
            return false;
    return true;
}

// Creating a connection already runs this, but registering an encoder does not. Call it after late
// registrations so that existing connections get their retransmission formats.
void QelClientMediaSessionPrepareConnections(QelClientMediaSession* session)
{
    for (QelMediaConnection* mc : session->connections)
        if (mc)
            PrepareConnection(session, mc);
}

bool QelClientMediaSessionUpdateReceiveMedia(QelClientMediaSession* session, uint32_t mediaType,
                                             const QelVector_QelMedia* media)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    return mc && QelMediaConnectionSetLocalReceiveMedia(mc, media);
}

QelRtpSession* QelClientMediaSessionGetMainRtpSession(QelClientMediaSession* session)
{
    // Reads slot 0 directly and ignores the bindings, so rebinding type 0 does not change which
    // session is returned.
    return session->connections[0] ? QelMediaConnectionGetRtpSession(session->connections[0])
                                   : nullptr;
}

bool QelClientMediaSessionGetLocalRtxMedia(QelClientMediaSession* session, uint32_t mediaType,
                                           uint32_t associatedPayloadType, QelMedia* outMedia)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    return mc && QelMediaVectorFindRtx(QelConnectionGetMediaConst(&mc->localConnection),
                                       associatedPayloadType, outMedia);
}

bool QelClientMediaSessionGetRemoteRtxMedia(QelClientMediaSession* session, uint32_t mediaType,
                                            uint32_t associatedPayloadType, QelMedia* outMedia)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    // Until a remote description is set, remoteConnection is null and the answer is false; the
    // local variant needs no such check.
    return mc && mc->remoteConnection &&
           QelMediaVectorFindRtx(QelConnectionGetMediaConst(mc->remoteConnection),
                                 associatedPayloadType, outMedia);
}

bool QelClientMediaSessionIsTxRtpExtensionSet(QelClientMediaSession* session, uint32_t mediaType,
                                              uint32_t kind)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    return mc && QelMediaConnectionIsTxRtpExtensionSet(mc, kind);
}

uint8_t QelClientMediaSessionGetTxRtpExtension(QelClientMediaSession* session, uint32_t mediaType,
                                               uint32_t kind)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    return mc ? QelMediaConnectionGetTxRtpExtension(mc, kind) : QEL_OWN_EXTENSION_ID_NONE;
}

bool QelClientMediaSessionAddDummyExtensionHeaders(QelClientMediaSession* session,
                                                   uint32_t mediaType, QelRtpHeader* header,
                                                   const QelDataBuffer* extension)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    return mc && QelMediaConnectionAddDummyExtensionHeaders(mc, header, extension);
}

// Stores a copy of the format, so the caller keeps its own object. It is filed by media type and
// not by bound slot, which means types that share a connection can still have different FEC
// formats.
bool QelClientMediaSessionSetFecMedia(QelClientMediaSession* session, uint32_t mediaType,
                                      const QelMedia* media)
{
    if (!ValidType(mediaType))
        return false;
    // A later call assigns into the existing object, so pointers handed out by
    // QelClientMediaSessionGetFecMedia stay valid but show the new contents.
    if (QelMedia* stored = session->fecMedia[mediaType])
        return QelMediaAssign(stored, media) != nullptr;
    void* block = QelAllocatorAllocate(session->allocator, sizeof(QelMedia));
    if (!block)
        return false;
    if (!QelMediaConstructCopy(static_cast<QelMedia*>(block), media))
    {
        QelAllocatorDeallocate(session->allocator, block, sizeof(QelMedia));
        return false;
    }
    session->fecMedia[mediaType] = static_cast<QelMedia*>(block);
    return true;
}

const QelMedia* QelClientMediaSessionGetFecMedia(const QelClientMediaSession* session,
                                                 uint32_t mediaType)
{
    return ValidType(mediaType) ? session->fecMedia[mediaType] : nullptr;
}

// Stores four values for the type and passes the last one on to RTCP. The result is true even if
// there is no connection, since storing is all that can be done then.
bool QelClientMediaSessionSetPrecedence(QelClientMediaSession* session, uint32_t mediaType,
                                        int32_t class0, int32_t class1, int32_t class2,
                                        int32_t class3)
{
    if (!ValidType(mediaType))
        return false;
    int32_t* p = session->precedence[mediaType];
    p[0] = class0;
    p[1] = class1;
    p[2] = class2;
    p[3] = class3;
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    // -1 means unset and is not passed on, so setting class3 back to -1 leaves the RTCP precedence
    // of a live connection as it was.
    if (class3 != -1 && mc)
        QelRtpSessionSetRtcpPrecedence(QelMediaConnectionGetRtpSession(mc), class3);
    return true;
}

int32_t QelClientMediaSessionGetPrecedence(const QelClientMediaSession* session, uint32_t mediaType,
                                           uint32_t precedenceClass)
{
    // Both indexes are checked here, so -1 may mean an invalid argument as well as a class that
    // was never set.
    return ValidType(mediaType) && precedenceClass < QEL_CLIENT_PRECEDENCE_CLASSES
               ? session->precedence[mediaType][precedenceClass]
               : -1;
}

void QelClientMediaSessionSetOfferer(QelClientMediaSession* session, bool offerer)
{
    // Without ICE the ICE session was never constructed, so its mutex must not be touched.
    if (!session->useIce)
        return;
    QelMutexLocker lock(&session->iceSession.mutex);
    session->iceSession.offerer = offerer;
    session->iceSession.haveOfferer = true;
}

uint32_t QelClientMediaSessionGetDefaultSampleRate(QelClientMediaSession* session,
                                                   uint32_t mediaType)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    return mc ? QelMediaConnectionGetDefaultSampleRate(mc) : 0;
}

bool QelClientMediaSessionSetDefaultSampleRate(QelClientMediaSession* session, uint32_t mediaType,
                                               uint32_t rate)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    return mc && QelMediaConnectionSetDefaultSampleRate(mc, rate);
}

uint32_t QelClientMediaSessionGetLocalMemberSampleRate(QelClientMediaSession* session,
                                                       uint32_t mediaType, QelRtpSourceId ssrc)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    return mc ? QelMediaConnectionGetLocalMemberSampleRate(mc, ssrc) : 0;
}

uint32_t QelClientMediaSessionGetRemoteMemberSampleRate(QelClientMediaSession* session,
                                                        uint32_t mediaType, QelRtpSourceId ssrc)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    return mc ? QelMediaConnectionGetRemoteMemberSampleRate(mc, ssrc) : 0;
}

bool QelClientMediaSessionSetLocalMemberSampleRate(QelClientMediaSession* session,
                                                   uint32_t mediaType, QelRtpSourceId ssrc,
                                                   uint32_t rate)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    return mc && QelMediaConnectionSetLocalMemberSampleRate(mc, ssrc, rate);
}

bool QelClientMediaSessionSetRemoteMemberSampleRate(QelClientMediaSession* session,
                                                    uint32_t mediaType, QelRtpSourceId ssrc,
                                                    uint32_t rate)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    return mc && QelMediaConnectionSetRemoteMemberSampleRate(mc, ssrc, rate);
}

void QelClientMediaSessionSetRtpReceiveBufferSize(QelClientMediaSession* session, uint64_t size)
{
    // Only remembered for connections created later; the size is applied in
    // QelClientMediaSessionCreateConnection, and this call does not resize the buffers of existing
    // ones.
    session->rtpReceiveBufferSize = size;
}

uint64_t QelClientMediaSessionGetRtpReceiveBufferSize(const QelClientMediaSession* session)
{
    return session->rtpReceiveBufferSize;
}

void QelClientMediaSessionSetDecoderCacheSize(QelClientMediaSession* session, uint32_t size)
{
    session->decoderCacheSize = size;
}

bool QelClientMediaSessionSetCodecThreadPool(QelClientMediaSession* session, void* pool)
{
    // The pool is borrowed: the session stores the pointer and does not free it on destruction.
    session->codecThreadPool = pool;
    return true;
}

void* QelClientMediaSessionGetCodecThreadPool(const QelClientMediaSession* session)
{
    return session->codecThreadPool;
}

QelEnergyRanker* QelClientMediaSessionGetSendStreamEnergyRanker(QelClientMediaSession* session)
{
    // The ranker is part of the session, so the pointer is valid until the session is destructed
    // and must not be freed.
    return &session->sendEnergyRanker;
}

QelEnergyRanker* QelClientMediaSessionGetRecvStreamEnergyRanker(QelClientMediaSession* session)
{
    return &session->receiveEnergyRanker;
}

// ---------------------------------------------------------------- codec registry

QelCodecPlugInInfo* QelClientMediaSessionGetCodecPlugIn(QelClientMediaSession* session,
                                                        const char* name, bool create)
{
    if (QelCodecPlugInInfo* found = FindCodec(session, name))
        return found;
    if (!create)
        return nullptr;
    QelCodecPlugInInfo entry;
    if (!QelCodecPlugInInfoConstruct(&entry, name, session->allocator))
        return nullptr;
    const bool added = QelVector_QelCodecPlugInInfoPushBack(&session->codecs, &entry);
    // The vector keeps its own copy, so the temporary is destroyed whether or not the append
    // succeeded.
    QelCodecPlugInInfoDestruct(&entry);
    // The new entry is the last element. The pointer leads into the vector's storage, so a later
    // registration that grows the vector can invalidate it.
    return added ? session->codecs.end - 1 : nullptr;
}

QelCodecPlugInInfo* QelClientMediaSessionRegisterEncoderPlugIn(QelClientMediaSession* session,
                                                               const char* name,
                                                               const QelEncoderPlugIn* plugIn,
                                                               void* userData)
{
    QelCodecPlugInInfo* entry = QelClientMediaSessionGetCodecPlugIn(session, name, true);
    if (entry)
    {
        // Registering again under the same name replaces the plug-in and its user data and leaves
        // the decoder side alone. The change takes effect for later lookups.
        entry->encoderPlugIn = plugIn;
        entry->encoderUserData = userData;
    }
    return entry;
}

QelCodecPlugInInfo* QelClientMediaSessionRegisterDecoderPlugIn(QelClientMediaSession* session,
                                                               const char* name,
                                                               const QelDecoderPlugIn* plugIn,
                                                               void* userData)
{
    QelCodecPlugInInfo* entry = QelClientMediaSessionGetCodecPlugIn(session, name, true);
    if (entry)
    {
        entry->decoderPlugIn = plugIn;
        entry->decoderUserData = userData;
    }
    return entry;
}

bool QelClientMediaSessionCanDecode(QelClientMediaSession* session, const char* name)
{
    const QelCodecPlugInInfo* entry = FindCodec(session, name);
    // An entry alone is not enough, because the name may have been registered for encoding only.
    return entry && entry->decoderPlugIn;
}

const QelEncoderPlugIn*
QelClientMediaSessionGetEncoderPlugInByMimeType(QelClientMediaSession* session, const char* name,
                                                void** outUserData)
{
    const QelCodecPlugInInfo* entry = FindCodec(session, name);
    // Unlike the lookup by payload type, this one treats an entry without an encoder as missing
    // and logs it. outUserData is written only on success.
    if (!entry || !entry->encoderPlugIn)
    {
        QEL_LOG_ERROR(g_qelClientLog, "No encoder plug-in registered for codec %s", name);
        return nullptr;
    }
    if (outUserData)
        *outUserData = entry->encoderUserData;
    return entry->encoderPlugIn;
}

const QelEncoderPlugIn*
QelClientMediaSessionGetEncoderPlugIn(QelClientMediaSession* session, uint32_t mediaType,
                                      uint32_t payloadType, QelMedia* outMedia, void** outUserData)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    // The encoder is looked up among the remote formats, as those define which payload numbers the
    // peer accepts, so there is no result before the remote description is set.
    if (!mc || !mc->remoteConnection)
        return nullptr;
    const QelCodecPlugInInfo* entry = LookUp(session, mc->remoteConnection, payloadType, outMedia,
                                             "No encoder plug-in registered for codec %s");
    if (!entry)
        return nullptr;
    if (outUserData)
        *outUserData = entry->encoderUserData;
    // Can be null without a log line when the name was registered for decoding only; outMedia and
    // outUserData have been written by then, so test the returned pointer itself.
    return entry->encoderPlugIn;
}

const QelDecoderPlugIn*
QelClientMediaSessionGetDecoderPlugIn(QelClientMediaSession* session, uint32_t mediaType,
                                      uint32_t payloadType, QelMedia* outMedia, void** outUserData)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, mediaType);
    // Incoming packets carry the payload numbers of the local description, so the local formats
    // are searched and no remote description is needed.
    if (!mc)
        return nullptr;
    const QelCodecPlugInInfo* entry = LookUp(session, &mc->localConnection, payloadType, outMedia,
                                             "No decoder plug-in registered for codec %s");
    if (!entry)
        return nullptr;
    if (outUserData)
        *outUserData = entry->decoderUserData;
    // As on the encoder side, this is null when the entry holds only an encoder.
    return entry->decoderPlugIn;
}
