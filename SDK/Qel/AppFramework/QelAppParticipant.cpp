// The application participant: construction and teardown, the published
// codec lists and media connections, the call events, codec selection,
// precedence and the echo-suppressor facade.
#include "QelAppParticipant.h"

#include <cstring>
#include <string>

#include "QelAppFrameworkInternal.h"
#include "QelAppRenderer.h"
#include "QelAppTransport.h"
#include "SDK/Qel/Audio/G711/PlugIn/Client/QelG711DecoderPlugIn.h"
#include "SDK/Qel/Audio/G711/PlugIn/Client/QelG711EncoderPlugIn.h"
#include "SDK/Qel/Client/QelClientConference.h"
#include "SDK/Qel/Signaling/QelConnection.h"
#include "SDK/Qel/Transport/QelIpAddress.h"
#include "SDK/Qel/Transport/QelNetworkInterface.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcDecoderPlugIn.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcEncoderPlugIn.h"

namespace
{

// Builds and runs one call endpoint behind a handle, which is the address of the caller's pointer
// slot. Construction assembles the signalling stack, codec lists, local participant, three media
// connections, plug-ins, statistics dialog and echo suppressor, and undoes finished steps when a
// later one fails. The local participant is given the handle as its owner, and the event handlers
// turn that owner back into the record, update the renderer and call the application's callbacks.
// Callbacks are registered after construction, and each event checks for a null one. Memory
// allocated here comes from the default malloc allocator.
QelAllocator* Allocator()
{
    return QelMallocAllocatorGetDefault();
}

// Tolerates a null handle but not a dangling one. The result is also null when the slot has been
// cleared by FreeRecord, so callers that dereference it directly need a live participant.
QelAppParticipant* Of(QelAppParticipantHandle handle)
{
    return handle ? *handle : nullptr;
}

// The owner pointer is the handle passed to QelLocalParticipantConstructEx, not the record itself,
// hence the extra step through the slot.
QelAppParticipant* OfOwner(void* owner)
{
    return Of(static_cast<QelAppParticipantHandle>(owner));
}

// Indexed by the result of QelAppParticipantGetAudioCodecTypeEnumeration, 0 to 8, so the order and
// length must change together with that function.
const char* const kCodecLogNames[] = {"unknon or none", "G711-8000",   "SPEEX-8000",
                                      "SPEEX-16000",    "SPEEX-32000", "RED-8000",
                                      "RED-16000",      "RED-32000",   "OPUS-48000"};

// One published entry: payload type, name, rate, and the Speex entry a RED
// entry names twice (0: no bindings).
struct Published
{
    uint32_t payloadType;
    const char* name;
    uint32_t clockRate;
    uint32_t binding;
};

// Kept out of kAudio because it is published only when Opus is enabled, and then ahead of the
// other audio entries.
const Published kOpus = {121, "OPUS", 48000, 0};
// A RED entry's last value must be the payload type of the SPEEX entry with the same rate: RED 97
// at 16000 names 100, which is SPEEX at 16000.
const Published kAudio[] = {
    {96, "RED", 32000, 99},  {97, "RED", 16000, 100},  {98, "RED", 8000, 101},
    {99, "SPEEX", 32000, 0}, {100, "SPEEX", 16000, 0}, {101, "SPEEX", 8000, 0},
    {0, "PCMU", 8000, 0},
};
// Payload type 96 is also used by RED at 32000. The two do not collide because video and audio
// entries go into separate lists.
const Published kVideo = {96, "H264-SVC", 90000, 0};

// A media that cannot be appended is left out.
void Publish(QelVector_QelMedia* list, const Published& p)
{
    QelMedia media;
    if (!QelMediaConstruct(&media, p.payloadType, p.name, Allocator()))
        return;
    // The rate and bindings are set before the push, so an entry reaches the list complete or not
    // at all.
    QelMediaSetClockRate(&media, p.clockRate);
    bool ok = true;
    // RED 96 gets binding 99 twice. If either call fails, the entry is dropped rather than
    // published with one binding.
    if (p.binding != 0)
        ok = QelMediaAddBinding(&media, p.binding) && QelMediaAddBinding(&media, p.binding);
    if (ok)
        QelVector_QelMediaPushBack(list, &media);
    // Reached whether or not the entry was pushed, so the local media is released on both paths;
    // only a failed construct returns earlier.
    QelMediaDestruct(&media);
}

// Reads opusEnabled from the record, so the caller must store it first. With Opus the audio list
// has eight entries starting with OPUS, without it seven starting with RED at 32000, provided that
// none is left out by Publish.
void FillMediaLists(QelAppParticipant* p)
{
    Publish(&p->videoMedia, kVideo);
    if (p->opusEnabled)
        Publish(&p->audioMedia, kOpus);
    for (const Published& entry : kAudio)
        Publish(&p->audioMedia, entry);
}

// Logged under this function's name.
void SetAudioCodecs(bool opus)
{
    QEL_LOG_INFO(QelAppFrameworkLogCategory(),
                 opus ? "Audio codec list published are OPUS-48000, RED-32000, RED-16000, "
                        "RED-8000, SPEEX-32000, SPEEX-16000, SPEEX-8000 & PCMU"
                      : "Audio codec list published are RED-32000, RED-16000, RED-8000, "
                        "SPEEX-32000, SPEEX-16000, SPEEX-8000 & PCMU");
}

// One media connection: RTP and RTCP components on the media addresses,
// with SRTP descriptions when media is secured. The local participant's
// result, or 5 when a description cannot be set.
int32_t AddMediaConnection(QelAppParticipant* p, uint32_t id, QelSourceType type,
                           const QelVector_QelMedia* media,
                           const QelVector_QelTransportAddress* addresses, bool secure)
{
    QelComponent components[2];
    // Counts the components actually constructed, so the cleanup loop destroys exactly those. If
    // the second construct fails, built is 1 and only components[0] is destroyed.
    int built = 0;
    int32_t result = 0;
    for (int32_t componentType = 0; componentType < 2; ++componentType)
    {
        if (!QelComponentConstruct(&components[componentType], componentType, addresses,
                                   Allocator()))
        {
            result = 5;
            break;
        }
        // Counted before the security settings are applied, so a component whose encryption or
        // authentication cannot be set is still destroyed below.
        ++built;
        if (secure &&
            (!QelComponentSetEncryptionCStr(&components[componentType], "AES", "CM", 128) ||
             !QelComponentSetAuthenticationCStr(&components[componentType], "SHA-1", "HMAC", 160,
                                                80)))
        {
            result = 5;
            break;
        }
    }
    // The connection is attempted only when both components are ready. Its own destruct runs
    // whether adding the parts succeeds or fails, and the components are released after it.
    if (result == 0)
    {
        QelConnection connection;
        if (!QelConnectionConstruct(&connection, id, type, QEL_PROFILE_AVPF, Allocator()))
            result = 5;
        else
        {
            if (!QelConnectionAddComponent(&connection, &components[0]) ||
                !QelConnectionAddComponent(&connection, &components[1]) ||
                !QelConnectionSetMedia(&connection, media))
                result = 5;
            else
                result = QelLocalParticipantAddMediaConnection(&p->localParticipant, &connection);
            QelConnectionDestruct(&connection);
        }
    }
    for (int i = 0; i < built; ++i)
        QelComponentDestruct(&components[i]);
    return result;
}

// Applies each value to its media type in all four precedence arguments. A value above 63, the
// largest a six-bit DSCP field holds, is skipped and leaves that type's setting untouched: audio
// 46 is applied, audio 64 is not. Zero is a valid value and is applied.
void ApplyMediaPrecedence(QelAppParticipant* p, const QelAppParticipantPrecedence* precedence)
{
    const struct
    {
        QelSourceType type;
        uint32_t value;
    } order[] = {{QEL_SOURCETYPE_AUDIO, precedence->audio},
                 {QEL_SOURCETYPE_VIDEO, precedence->video},
                 {QEL_SOURCETYPE_APPLICATION, precedence->application},
                 {QEL_SOURCETYPE_MESSAGE, precedence->message},
                 {QEL_SOURCETYPE_TEXT, precedence->text}};
    for (const auto& o : order)
        if (o.value <= 63)
        {
            const int32_t v = int32_t(o.value);
            QelLocalParticipantSetPrecedence(&p->localParticipant, uint32_t(o.type), v, v, v, v);
        }
}

void SetDynamicViewPolicy(QelAppParticipant* p)
{
    // Without a conference there is nothing to set the policy on, so the call is skipped.
    if (p->localParticipant.conference)
        QelClientConferenceSetDynamicViewPolicy(p->localParticipant.conference,
                                                QelDynamicViewPolicy(0));
}

// ---------------------------------------------------------------- call events

void OnCallReceived(QelLocalParticipant* lp, QelCall* call, bool flag, void* owner)
{
    // An incoming call is answered at once, without asking the application, which hears of it only
    // through connectCallback. The renderer is told before that callback runs.
    QelAppParticipant* p = OfOwner(owner);
    QelLocalParticipantAnswerCall(lp, call);
    SetDynamicViewPolicy(p);
    QelAppRendererOnConnected_(lp, flag);
    // Wipes any failure mark left from before, so that all three media have to fail again before
    // OnConnectivityCheckFailed reports the session as lost.
    p->audioCheckState = p->videoCheckState = p->applicationCheckState = 2;
    if (p->connectCallback)
        p->connectCallback(p->handle, p->userData);
}

// Ends in the same connectCallback as OnCallReceived, so the application sees one connect event
// for calls in either direction.
void OnCallAnswered(QelLocalParticipant* lp, bool flag, void* owner)
{
    QelAppParticipant* p = OfOwner(owner);
    QelAppRendererOnConnected_(lp, flag);
    SetDynamicViewPolicy(p);
    if (p->connectCallback)
        p->connectCallback(p->handle, p->userData);
}

void OnCallEnded(QelLocalParticipant* lp, void*, uint32_t reason, void* owner)
{
    QelAppParticipant* p = OfOwner(owner);
    // Sorts the end reasons into three outcomes: the connection failed, the remote side
    // disconnected, or leaving completed. Reasons outside these groups raise no callback.
    switch (reason)
    {
    case 1:
    case 3:
    case 4:
    case 6:
    case 7:
        if (p->connectFailedCallback)
            p->connectFailedCallback(p->handle, p->userData);
        break;
    case 2:
    case 5:
    case 9:
        // Only this group tells the renderer that the call was left. The flag given to the
        // application is false for reason 5 and true for 2 and 9.
        QelAppRendererOnLeft_(lp);
        if (p->remoteDisconnectCallback)
            p->remoteDisconnectCallback(p->handle, reason != 5, p->userData);
        break;
    case 0:
        // The renderer is not told here; QelAppParticipantLeave makes that call itself before it
        // ends the call.
        if (p->leaveCompletedCallback)
            p->leaveCompletedCallback(p->handle, p->userData);
        break;
    default: // 8 and anything above 9
        break;
    }
}

void OnConferenceJoined(QelLocalParticipant* lp, void*)
{
    QelAppRendererOnJoined_(lp);
}

void OnRefer(QelLocalParticipant*, const char* target, void* owner)
{
    QelAppParticipant* p = OfOwner(owner);
    if (p->referCallback)
        p->referCallback(p->handle, target, p->userData);
}

// Collects failures per medium and reports only once video, audio and application are all marked
// 1. A video failure alone is logged and remembered, but neither the renderer nor the application
// hears of it.
void OnConnectivityCheckFailed(QelLocalParticipant* lp, uint32_t mediaType, void* owner)
{
    QelAppParticipant* p = OfOwner(owner);
    const QelLogCategory log = QelAppFrameworkLogCategory();
    if (mediaType == 0)
    {
        QEL_LOG_INFO(log, "RTP Session connectivity check failed for video");
        p->videoCheckState = 1;
    }
    else if (mediaType == 1)
    {
        QEL_LOG_INFO(log, "RTP Session connectivity check failed for audio");
        p->audioCheckState = 1;
    }
    else if (mediaType == 2)
    {
        QEL_LOG_INFO(log, "RTP Session connectivity check failed for application");
        p->applicationCheckState = 1;
    }
    if (p->videoCheckState == 1 && p->audioCheckState == 1 && p->applicationCheckState == 1)
    {
        QEL_LOG_INFO(log, "RTP Session connectivity check failed for all media. Disconnecting "
                          "the whole call session");
        // This function does not end the call itself: it tells the renderer that the call was left
        // and passes the value 3 to the application's callback.
        QelAppRendererOnLeft_(lp);
        if (p->connectivityFailedCallback)
            p->connectivityFailedCallback(p->handle, 3, p->userData);
    }
}

// Returns the index of the chosen candidate, or the candidate count when it makes no choice. Since
// count is one past the last valid index, it cannot be mistaken for a selection.
int32_t SelectCodec(QelLocalParticipant* lp, QelLocalSource* source,
                    const QelVector_QelMedia* candidates, void* owner)
{
    QelAppParticipant* p = OfOwner(owner);
    const QelLogCategory log = QelAppFrameworkLogCategory();
    const int32_t count = int32_t(QelVector_QelMediaSize(candidates));
    // Only audio is chosen here; for other source types the answer is count.
    if (QelLocalSourceGetType(source) != QEL_SOURCETYPE_AUDIO)
        return count;
    // Logs the choice and returns the index unchanged. It reads candidates->begin[index], so it
    // must be given a valid index and never count.
    auto selected = [&](int32_t index)
    {
        const QelMedia* m = &candidates->begin[index];
        QEL_LOG_INFO(log, "Audio Codec selected is %s from index %d",
                     kCodecLogNames[QelAppParticipantGetAudioCodecTypeEnumeration(
                         QelMediaGetCodecMimeTypeCStr(m), QelMediaGetClockRate(m))],
                     index);
        return index;
    };
    if (p->opusEnabled)
    {
        QEL_LOG_INFO(log, "Opus Audio codec support status is enabled");
        // Takes the first candidate, in list order, that has an encoder plug-in registered for its
        // name. With OPUS then PCMU as candidates and an encoder for PCMU only, the answer is 1.
        for (int32_t i = 0; i < count; ++i)
        {
            void* data = nullptr;
            if (QelClientMediaSessionGetEncoderPlugInByMimeType(
                    &lp->mediaSession, QelMediaGetCodecMimeTypeCStr(&candidates->begin[i]), &data))
                return selected(i);
        }
        return count;
    }
    QEL_LOG_INFO(log, "Opus Audio codec support status is disabled");
    // Any reducedAudioRate other than 1 gives the 32000 limit.
    const uint32_t limit = p->reducedAudioRate == 1 ? 16000 : 32000;
    // Finds the single-channel RED entry with the highest rate within the limit. For RED at 32000,
    // 16000 and 8000 with a limit of 16000, index 0 is skipped, index 1 is taken and index 2 is
    // not higher, so the answer is 1. On equal rates the earlier entry stays.
    int32_t best = -1;
    for (int32_t i = 0; i < count; ++i)
    {
        const QelMedia* m = &candidates->begin[i];
        if (std::strcmp(QelMediaGetCodecMimeTypeCStr(m), "RED") != 0 ||
            QelMediaGetNumberOfChannels(m) != 1 || QelMediaGetClockRate(m) > limit)
            continue;
        if (best < 0 || QelMediaGetClockRate(m) > QelMediaGetClockRate(&candidates->begin[best]))
            best = i;
    }
    return best < 0 ? count : selected(best);
}

// Needs a constructed local participant. The owner each handler receives is not passed here; it
// was fixed when the local participant was constructed.
void InstallHandlers(QelLocalParticipant* lp)
{
    QelLocalParticipantRegisterCallReceivedCallback(lp, OnCallReceived);
    QelLocalParticipantRegisterCallAnsweredCallback(lp, OnCallAnswered);
    QelLocalParticipantRegisterCallEndedCallback(lp, OnCallEnded);
    QelLocalParticipantRegisterConferenceJoinedCallback(lp, OnConferenceJoined);
    QelLocalParticipantRegisterReferCallback(lp, OnRefer);
    QelLocalParticipantRegisterSelectCodecCallback(lp, SelectCodec);
    QelLocalParticipantRegisterRtpSessionConnectivityCheckFailedCallback(lp,
                                                                         OnConnectivityCheckFailed);
}

// Releases only the record's memory, so its members must be destroyed first. Clearing the slot
// makes Of return null for this handle from then on.
void FreeRecord(QelAppParticipantHandle handle)
{
    QelAllocatorDeallocate(Allocator(), *handle, sizeof(QelAppParticipant));
    *handle = nullptr;
}

} // namespace

// Runs in stages, and the order matters: members are built before whatever uses them, handlers and
// plug-ins are in place before signalling starts, and each failure releases what exists so far.
// The handle must stay at a fixed address for the participant's whole life, because the record and
// the local participant both keep it. The precedence argument is read only when precedenceEnabled
// is true.
int32_t QelAppParticipantConstructEx(
    QelAppParticipantHandle handle, const char* displayName, const QelUri* localUri,
    const QelVector_QelTransportAddress* signalingAddresses,
    const QelVector_QelTransportAddress* mediaAddresses, uint8_t useIce, const char* stunServer,
    int32_t reducedAudioRate, bool precedenceEnabled, const QelAppParticipantPrecedence* precedence,
    QelRtpCryptoFactory* cryptoFactory, bool opusEnabled, void* userData)
{
    const QelLogCategory log = QelAppFrameworkLogCategory();
    *handle = static_cast<QelAppParticipant*>(
        QelAllocatorAllocate(Allocator(), sizeof(QelAppParticipant)));
    QelAppParticipant* p = *handle;
    if (!p)
    {
        QEL_LOG_ERROR(log, "Failed to allocate memory");
        return 8;
    }
    // Zeroing leaves the callbacks and audioAes null and the check states 0. The event handlers
    // rely on null to mean that no callback is registered.
    std::memset(static_cast<void*>(p), 0, sizeof *p);
    // Every application callback is given this stored handle, so it is set before any event can
    // arrive.
    p->handle = handle;
    QelTimerManager* timers =
        QelSocketTimerLoopGetTimerManager(QelAppParticipantGetSocketTimerLoop());
    if (!QelRavuSignalingStackConstruct(&p->signalingStack, timers, Allocator()))
    {
        QEL_LOG_ERROR(log, "RAVU Signaling stack construct failed");
        FreeRecord(handle);
        return 1;
    }
    if (precedenceEnabled)
        QelRavuSignalingStackSetPrecedence(&p->signalingStack, int32_t(precedence->signaling));
    // A null list simply means no listeners. Within this function localUri is used only for adding
    // them.
    const size_t listeners =
        signalingAddresses ? QelVector_QelTransportAddressSize(signalingAddresses) : 0;
    for (size_t i = 0; i < listeners; ++i)
        if (!QelRavuSignalingStackAddListener(&p->signalingStack, localUri,
                                              &signalingAddresses->begin[i]))
        {
            // The media vectors do not exist yet, so this path cleans up by hand instead of
            // through unwind, which would destroy them.
            QEL_LOG_ERROR(log, "Signaling stack add listner failed");
            QelRavuSignalingStackDestruct(&p->signalingStack);
            FreeRecord(handle);
            return 1;
        }
    QelVector_QelMediaConstructDefault(&p->videoMedia, Allocator());
    QelVector_QelMediaConstructDefault(&p->audioMedia, Allocator());
    QEL_LOG_INFO(log, opusEnabled ? "Opus Audio codec is enabled" : "Opus Audio codec is disabled");
    // Must be stored before FillMediaLists, which reads it from the record; SelectCodec uses it
    // later to choose its strategy.
    p->opusEnabled = opusEnabled;
    FillMediaLists(p);
    SetAudioCodecs(opusEnabled);

    // From here on a failure unwinds through these steps, newest first.
    int built = 0; // 1 local participant, 2 statistics dialog
    // Undoes the steps in reverse and passes the code through, so a failure can be written as one
    // return. It assumes that both media vectors and the signalling stack exist. It neither stops
    // a started stack nor frees audioAes, so failures after the start must do that first.
    auto unwind = [&](int32_t code)
    {
        if (built >= 2)
            QelClientStatisticsDialogDestruct(&p->statisticsDialog);
        if (built >= 1)
            QelLocalParticipantDestruct(&p->localParticipant);
        QelVector_QelMediaDestruct(&p->audioMedia);
        QelVector_QelMediaDestruct(&p->videoMedia);
        QelRavuSignalingStackDestruct(&p->signalingStack);
        FreeRecord(handle);
        return code;
    };

    int32_t status = 0;
    // Passes the handle as owner, which is what OfOwner later turns back into the record.
    if (!QelLocalParticipantConstructEx(&p->localParticipant, displayName,
                                        QelRavuSignalingStackGetSignalingStack(&p->signalingStack),
                                        nullptr, useIce != 0, stunServer, timers, cryptoFactory,
                                        handle, Allocator(), &status))
    {
        QEL_LOG_ERROR(log, "Local participant construct failed with %d", status);
        // Status 1 becomes result 2 and any other status becomes 3.
        return unwind(status == 1 ? 2 : 3);
    }
    built = 1;
    QelLocalParticipant* lp = &p->localParticipant;
    QelLocalParticipantAddProductInfo(lp, "Zelto_AppFramework", "2.0");
    if (precedenceEnabled)
    {
        ApplyMediaPrecedence(p, precedence);
        QEL_LOG_INFO(log,
                     "Using media DSCP precedence audio = %d, video = %d, app = %d message = %d, "
                     "text = %d",
                     int(precedence->audio), int(precedence->video), int(precedence->application),
                     int(precedence->message), int(precedence->text));
    }
    // Both fields are stored before InstallHandlers runs, so SelectCodec and the callbacks find
    // them set.
    p->reducedAudioRate = reducedAudioRate;
    p->userData = userData;

    // Having a crypto factory is what turns on the encryption and authentication settings on all
    // three connections.
    const bool secure = cryptoFactory != nullptr;
    const QelVector_QelTransportAddress* addresses = mediaAddresses;
    int32_t r = AddMediaConnection(p, 1, QEL_SOURCETYPE_VIDEO, &p->videoMedia, addresses, secure);
    if (r != 0)
    {
        QEL_LOG_ERROR(log, "Media connection for video failed with error code: %d", r);
        return unwind(6);
    }
    r = AddMediaConnection(p, 2, QEL_SOURCETYPE_AUDIO, &p->audioMedia, addresses, secure);
    if (r != 0)
    {
        QEL_LOG_ERROR(log, "Media connection for audio failed with error code: %d", r);
        return unwind(6);
    }
    // The application connection shares the video codec list. It is the only one whose error is
    // told apart: 3 becomes 4, 4 becomes 5 and the rest, such as the 5 from AddMediaConnection,
    // become 6. Video and audio failures give 6 whatever the cause.
    r = AddMediaConnection(p, 3, QEL_SOURCETYPE_APPLICATION, &p->videoMedia, addresses, secure);
    if (r != 0)
    {
        QEL_LOG_ERROR(log, "Media connection for application failed with error code: %d", r);
        return unwind(r == 3 ? 4 : r == 4 ? 5 : 6);
    }
    InstallHandlers(lp);
    // Only H264-SVC and PCMU are registered here, although the published lists also name RED,
    // SPEEX and possibly OPUS. Further plug-ins can be added after construction through the two
    // register functions below.
    QelClientMediaSessionRegisterEncoderPlugIn(&lp->mediaSession, "H264-SVC",
                                               QelH264SvcEncoderPlugInGetPlugIn(), nullptr);
    QelLocalParticipantRegisterDecoderPlugIn(lp, "H264-SVC", QelH264SvcDecoderPlugInGetPlugIn(),
                                             nullptr);
    QelClientMediaSessionRegisterEncoderPlugIn(&lp->mediaSession, "PCMU",
                                               QelG711EncoderPlugInGetPlugIn(), nullptr);
    QelLocalParticipantRegisterDecoderPlugIn(lp, "PCMU", QelG711DecoderPlugInGetPlugIn(), nullptr);

    if (!QelClientStatisticsDialogConstruct(&p->statisticsDialog, lp, Allocator()))
    {
        QEL_LOG_ERROR(log, "QelClientStatisticsDialogConstruct failed");
        return unwind(8);
    }
    // From here on unwind also destroys the dialog, and does so before the local participant the
    // dialog was constructed with.
    built = 2;
    // Started only after the handlers, connections and dialog are in place, so that events find a
    // complete participant.
    if (!QelRavuSignalingStackStart(&p->signalingStack))
    {
        QEL_LOG_ERROR(log, "QelRavuSignalingStackStart failed");
        return unwind(7);
    }
    p->audioAes = static_cast<QelAudioAES*>(QelAllocatorAllocate(Allocator(), sizeof(QelAudioAES)));
    if (!p->audioAes)
    {
        QEL_LOG_ERROR(log, "Memory allocate for audio AES failed");
        // The stack is running by now and unwind only destructs it, so it is stopped here first.
        QelRavuSignalingStackStop(&p->signalingStack);
        return unwind(8);
    }
    if (!QelAudioAESConstruct(p->audioAes, 1280, 32000, 320, Allocator()))
    {
        QEL_LOG_ERROR(log, "QelAudioAESConstruct failed");
        // Frees the raw block without a destruct, since its construct failed; unwind does not know
        // about this allocation.
        QelAllocatorDeallocate(Allocator(), p->audioAes, sizeof(QelAudioAES));
        QelRavuSignalingStackStop(&p->signalingStack);
        return unwind(8);
    }
    // Echo suppression starts switched off, until QelAppParticipantSetAesOn is called.
    QelAudioAesSetAesOff(p->audioAes);
    return 0;
}

namespace
{

// The media addresses of the convenience constructor; false when none can be
// made.
bool MediaAddresses(QelVector_QelTransportAddress* out, const char* interfaceAddress)
{
    QelTransport* udp = QelAppParticipantGetUdpTransport();
    if (interfaceAddress)
    {
        // Parsed only to validate the text and learn its family. The transport address is then
        // built from the original string.
        QelIpAddress ip;
        if (!QelIpAddressConstructCStr(&ip, interfaceAddress))
        {
            QEL_LOG_ERROR(QelAppFrameworkLogCategory(), "Invalid media interface address: %s",
                          interfaceAddress);
            return false;
        }
        const bool v6 = QelIpAddressGetFamily(&ip) == QEL_IPADDRESSFAMILY_IPV6;
        QelIpAddressDestruct(&ip);
        // An IPv6 literal contains colons itself, so it needs brackets to separate it from the
        // port. Port 0 names no fixed port; a range, if requested, is set afterwards by the
        // caller.
        const std::string text =
            v6 ? "[" + std::string(interfaceAddress) + "]:0" : std::string(interfaceAddress) + ":0";
        QelTransportAddress address;
        if (!QelTransportAddressConstructFromString(&address, udp, text.c_str(), text.size()))
            return false;
        const bool ok = QelVector_QelTransportAddressPushBack(out, &address);
        QelTransportAddressDestruct(&address);
        return ok;
    }
    // Without a given address, the list is built from all interfaces that the system query
    // reports.
    QelVector_QelNetworkInterface interfaces;
    QelVector_QelNetworkInterfaceConstructDefault(&interfaces, Allocator());
    const bool ok = QelNetworkInterfaceGetInterfaces(&interfaces, Allocator()) &&
                    QelTransportAddressBuildVectorFromNetworkInterfaces(out, &interfaces, udp);
    QelVector_QelNetworkInterfaceDestruct(&interfaces);
    return ok;
}

} // namespace

// Builds the URI, listener and media addresses as temporaries, hands them to
// QelAppParticipantConstructEx and releases them whatever the outcome. The ok flag carries the
// first failure forward, so later steps are skipped while the cleanup at the end still runs.
QelAppParticipantHandle QelAppParticipantConstructWithMediaPortRange(
    QelAppParticipantHandle handle, const char* displayName, const char* signalingHost,
    uint16_t signalingPort, const char* mediaInterfaceAddress, uint16_t minMediaPort,
    uint16_t maxMediaPort, const char* stunServer, bool opusEnabled, void* userData)
{
    const bool fullRange = minMediaPort == 0 && maxMediaPort == 65535;
    QelVector_QelTransportAddress media;
    QelVector_QelTransportAddressConstructDefault(&media, Allocator());
    QelVector_QelTransportAddress signaling;
    QelVector_QelTransportAddressConstructDefault(&signaling, Allocator());
    QelUri uri;
    bool uriBuilt = false;
    bool ok = true;
    // With neither an interface nor a restricted range the vector stays empty, and a null address
    // list is passed on instead.
    if (mediaInterfaceAddress || !fullRange)
        ok = MediaAddresses(&media, mediaInterfaceAddress);
    // Once one address refuses a port, ok turns false and short-circuits the calls for the
    // remaining ones.
    if (ok && !fullRange)
        for (QelTransportAddress* a = media.begin; a != media.end; ++a)
            ok = ok && QelTransportAddressSetMinPort(a, minMediaPort) &&
                 QelTransportAddressSetMaxPort(a, maxMediaPort);
    // uriBuilt is kept apart from ok because a later step can fail after the URI exists, and the
    // URI must still be destroyed then.
    if (ok)
        ok = uriBuilt = QelUriConstructRavu(&uri, nullptr, signalingHost, signalingPort, "TCP",
                                            Allocator()) != nullptr;
    if (ok)
    {
        const std::string any = "0.0.0.0:" + std::to_string(signalingPort);
        QelTransportAddress listener;
        ok = QelTransportAddressConstructFromString(&listener, QelAppParticipantGetTcpTransport(),
                                                    any.c_str(), any.size()) != nullptr;
        if (ok)
        {
            ok = QelVector_QelTransportAddressPushBack(&signaling, &listener);
            QelTransportAddressDestruct(&listener);
        }
    }
    if (ok)
    {
        // Merely fills the parameter: precedence is disabled in this call, so these zeros are not
        // applied to any medium.
        const QelAppParticipantPrecedence none = {};
        ok = QelAppParticipantConstructEx(handle, displayName, &uri, &signaling,
                                          mediaInterfaceAddress || !fullRange ? &media : nullptr, 1,
                                          stunServer, 0, false, &none, nullptr, opusEnabled,
                                          userData) == 0;
    }
    if (uriBuilt)
        QelUriDestruct(&uri);
    QelVector_QelTransportAddressDestruct(&signaling);
    QelVector_QelTransportAddressDestruct(&media);
    return ok ? handle : nullptr;
}

// Passes 0 to 65535, which the function above treats as no restriction, so no port limits are set
// on the media addresses.
QelAppParticipantHandle
QelAppParticipantConstruct(QelAppParticipantHandle handle, const char* displayName,
                           const char* signalingHost, uint16_t signalingPort,
                           const char* mediaInterfaceAddress, const char* stunServer,
                           bool opusEnabled, void* userData)
{
    return QelAppParticipantConstructWithMediaPortRange(handle, displayName, signalingHost,
                                                        signalingPort, mediaInterfaceAddress, 0,
                                                        65535, stunServer, opusEnabled, userData);
}

// Needs a fully constructed participant, since the record and audioAes are used without a check.
// The stack is stopped before the objects that depend on it go, and the dialog is destroyed before
// the local participant it was built on. The slot is null afterwards, so a second call on the same
// handle is not allowed.
void QelAppParticipantDestruct(QelAppParticipantHandle handle)
{
    QelAppParticipant* p = Of(handle);
    QelAudioAESDestruct(p->audioAes);
    QelAllocatorDeallocate(Allocator(), p->audioAes, sizeof(QelAudioAES));
    QelRavuSignalingStackStop(&p->signalingStack);
    QelClientStatisticsDialogDestruct(&p->statisticsDialog);
    QelLocalParticipantDestruct(&p->localParticipant);
    QelVector_QelMediaDestruct(&p->audioMedia);
    QelVector_QelMediaDestruct(&p->videoMedia);
    QelRavuSignalingStackDestruct(&p->signalingStack);
    FreeRecord(handle);
}

// The call function reports success as 0, which is turned into true here. True means only that the
// call was placed; the outcome arrives later through the connect or connect-failed callback.
bool QelAppParticipantJoin(QelAppParticipantHandle handle, const QelUri* conferenceUri)
{
    return QelLocalParticipantMakeCall(&Of(handle)->localParticipant, conferenceUri) == 0;
}

bool QelAppParticipantLeave(QelAppParticipantHandle handle)
{
    QelLocalParticipant* lp = &Of(handle)->localParticipant;
    QelAppRendererOnLeft_(lp);
    return QelLocalParticipantEndCall(lp);
}

bool QelAppParticipantMove(QelAppParticipantHandle)
{
    return true;
}

void QelAppParticipantShowStatistics(QelAppParticipantHandle handle)
{
    QelClientStatisticsDialogShowDialog(&Of(handle)->statisticsDialog);
}

QelLocalParticipant* QelAppParticipantGetLocalParticipant(QelAppParticipantHandle handle)
{
    return &Of(handle)->localParticipant;
}

void* QelAppParticipantGetUserData(QelAppParticipantHandle handle)
{
    return Of(handle)->userData;
}

// Unlike the accessors above, accepts a null handle or a cleared slot and then returns null. The
// echo-suppressor functions further down all fetch their object through it.
QelAudioAES* QelAppParticipantGetAudioAes(QelAppParticipantHandle handle)
{
    QelAppParticipant* p = Of(handle);
    return p ? p->audioAes : nullptr;
}

bool QelAppParticipantAddProductInfo(QelAppParticipantHandle handle, const char* product,
                                     const char* version)
{
    return QelLocalParticipantAddProductInfo(&Of(handle)->localParticipant, product, version);
}

bool QelAppParticipantRegisterEncoderPlugIn(QelAppParticipantHandle handle, const char* name,
                                            const QelEncoderPlugIn* plugIn, void* plugInData)
{
    return QelClientMediaSessionRegisterEncoderPlugIn(&Of(handle)->localParticipant.mediaSession,
                                                      name, plugIn, plugInData) != nullptr;
}

bool QelAppParticipantRegisterDecoderPlugIn(QelAppParticipantHandle handle, const char* name,
                                            const QelDecoderPlugIn* plugIn, void* plugInData)
{
    return QelLocalParticipantRegisterDecoderPlugIn(&Of(handle)->localParticipant, name, plugIn,
                                                    plugInData);
}

// There is one slot per event, so registering again replaces the earlier callback, and null turns
// the notification off. The same holds for the five functions that follow. The slot must belong to
// a live participant.
void QelAppParticipantRegisterConnectCallback(QelAppParticipantHandle handle,
                                              QelAppParticipantCallback callback)
{
    Of(handle)->connectCallback = callback;
}

void QelAppParticipantRegisterConnectFailedCallback(QelAppParticipantHandle handle,
                                                    QelAppParticipantCallback callback)
{
    Of(handle)->connectFailedCallback = callback;
}

void QelAppParticipantRegisterRemoteDisconnectCallback(
    QelAppParticipantHandle handle, QelAppParticipantRemoteDisconnectCallback callback)
{
    Of(handle)->remoteDisconnectCallback = callback;
}

void QelAppParticipantRegisterLeaveCompletedCallback(QelAppParticipantHandle handle,
                                                     QelAppParticipantCallback callback)
{
    Of(handle)->leaveCompletedCallback = callback;
}

void QelAppParticipantRegisterReferCallback(QelAppParticipantHandle handle,
                                            QelAppParticipantReferCallback callback)
{
    Of(handle)->referCallback = callback;
}

void QelAppParticipantRegisterRtpSessionConnectivityCheckFailedCallback(
    QelAppParticipantHandle handle, QelAppParticipantConnectivityFailedCallback callback)
{
    Of(handle)->connectivityFailedCallback = callback;
}

void QelAppParticipantSetIpPrecedence(QelAppParticipantHandle handle,
                                      const QelAppParticipantPrecedence* precedence)
{
    // Can be used at any time after construction, even if precedence was disabled then; a missing
    // participant or a null precedence makes it do nothing.
    QelAppParticipant* p = Of(handle);
    if (p && precedence)
        ApplyMediaPrecedence(p, precedence);
}

void QelAppParticipantSetAesOn(QelAppParticipantHandle handle)
{
    QelAudioAesSetAesOn(QelAppParticipantGetAudioAes(handle));
}

void QelAppParticipantSetAesOff(QelAppParticipantHandle handle)
{
    QelAudioAesSetAesOff(QelAppParticipantGetAudioAes(handle));
}

bool QelAppParticipantIsAesOn(QelAppParticipantHandle handle)
{
    return QelAudioAesIsAesOn(QelAppParticipantGetAudioAes(handle));
}

void QelAppParticipantResetAes(QelAppParticipantHandle handle)
{
    QelAudioAESReset(QelAppParticipantGetAudioAes(handle));
}

int32_t QelAppParticipantGetAesEchoCoupling(QelAppParticipantHandle handle)
{
    return QelAudioAesGetEchoCoupling(QelAppParticipantGetAudioAes(handle));
}

// Names are compared with case, and an unlisted one gives 0. The result also indexes
// kCodecLogNames, so a new codec needs an entry there too.
int32_t QelAppParticipantGetAudioCodecTypeEnumeration(const char* name, uint32_t clockRate)
{
    // Sorts rates into bands instead of matching them exactly, apart from 16000. SPEEX starts at
    // 2, so 8000 gives 2, 16000 gives 3 and 32000 gives 4; RED at 32000 gives 5 + 2 = 7.
    auto byRate = [&](int32_t first) {
        return clockRate < 16000 ? first : clockRate == 16000 ? first + 1 : first + 2;
    };
    if (std::strcmp(name, "PCMU") == 0)
        return 1;
    if (std::strcmp(name, "SPEEX") == 0)
        return byRate(2);
    if (std::strcmp(name, "RED") == 0)
        return byRate(5);
    if (std::strcmp(name, "OPUS") == 0)
        return 8;
    return 0;
}
