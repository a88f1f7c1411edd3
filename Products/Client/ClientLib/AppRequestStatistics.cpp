// The statistics requests of both families: what the session, the capturer
// and the remote participants' receivers report while a conference runs.
#include "AppRequestInternal.h"

#include <algorithm>
#include <cstddef>

#include "AppLogicMedia.h"
#include "AppStatistics.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackDevice.h"

namespace
{

// Casts without a check: the caller must already know that the payload is a T of sufficient size
// and suitable alignment.
template <typename T> T* As(void* data)
{
    return static_cast<T*>(data);
}

// Two conditions in one test: the conference is joined and the media objects exist. Callers go on
// to dereference AppMediaGateMedia, so the test has to come first.
bool JoinedWithMedia(AppLogic* logic)
{
    return AppRequestJoined(logic) && AppMediaGateMedia(logic);
}

// Writes one figure into the payload as raw bytes, so data needs no particular alignment. The type
// of value alone decides how many bytes are written: changing the type of a field passed in here
// changes the payload the page receives.
template <typename T> void Put(void* data, T value)
{
    std::memcpy(data, &value, sizeof value);
}

// Remote participants of the local participant, new references.
struct Participants
{
    // The vector is constructed before the check, so without a local participant the object is an
    // empty list that the destructor can still release.
    explicit Participants(AppLogic* logic)
    {
        QelVector_QelRemoteParticipantConstructDefault(&list, QelMallocAllocatorGet());
        if (AppRequestHaveParticipant(logic))
            QelLocalParticipantGetRemoteParticipants(
                &AppMediaGateParticipant(logic)->localParticipant, &list);
    }
    // Gives back the references taken by the constructor. Pointers handed out by At are therefore
    // valid only while this object lives.
    ~Participants() { QelVector_QelRemoteParticipantDestruct(&list); }
    uint32_t Size() const { return static_cast<uint32_t>(list.end - list.begin); }
    const QelRemoteParticipant* At(uint32_t i) const { return &list.begin[i]; }
    QelVector_QelRemoteParticipant list;
};

} // namespace

// ---------------------------------------------------------------- public requests

int32_t AppRequestGetBandwidthInfo(AppLogic* logic, void* data, uint32_t)
{
    // The public requests answer 1 here and leave data as the caller sent it; the private ones
    // further down answer 0 in the same situation.
    if (!JoinedWithMedia(logic))
        return 1;
    // Collected in a zeroed local and copied out whole, so a field the getter does not fill
    // reaches the caller as 0 and not as an old value.
    ZeltoClientPrivateRequestGetBandwidthInfo_ out{};
    GetBandwidthInfo(AppMediaGateMedia(logic), &out);
    *As<ZeltoClientPrivateRequestGetBandwidthInfo_>(data) = out;
    return 0;
}

int32_t AppRequestGetEncodeResolution(AppLogic* logic, void* data, uint32_t)
{
    if (!JoinedWithMedia(logic))
        return 1;
    // Starts zeroed because the getter's outcome is not looked at: if it fills nothing, the answer
    // is 0 by 0 with result 0.
    QelAppCapturerVideoEncodeChangeParams encode{};
    QelAppCapturerGetVideoEncodeChangeParams(&AppMediaGateMedia(logic)->capturer, &encode);
    ZeltoClientRequestEncodeResolution_ out{};
    out.width = encode.encodeWidth;
    out.height = encode.encodeHeight;
    *As<ZeltoClientRequestEncodeResolution_>(data) = out;
    return 0;
}

int32_t AppRequestGetFrameRateInfo(AppLogic* logic, void* data, uint32_t)
{
    if (!JoinedWithMedia(logic))
        return 1;
    ZeltoClientPrivateRequestGetVideoFrameRateInfo_ out{};
    GetVideoFrameRateInfo(AppMediaGateMedia(logic), &out);
    *As<ZeltoClientPrivateRequestGetVideoFrameRateInfo_>(data) = out;
    return 0;
}

// Returns a set of bits and not a plain failure code. 1 means not joined or no media, 8 that the
// capturer gave no statistics, 16 that there is no local participant. 8 and 16 can combine: with
// both missing the result is 24. The record is zeroed once the joined check has passed, so figures
// that could not be read are 0.
int32_t AppRequestGetMediaInfo(AppLogic* logic, void* data, uint32_t)
{
    if (!AppRequestJoined(logic))
        return 1;
    auto* record = As<ZeltoClientRequestMediaInfo_>(data);
    *record = ZeltoClientRequestMediaInfo_{};
    if (!AppMediaGateMedia(logic))
        return 1;
    int32_t result = 0;
    QelAppCapturerStats stats{};
    if (QelAppCapturerGetVideoStats_(&AppMediaGateMedia(logic)->capturer, &stats))
        record->numIFrames = stats.iFramesSent;
    else
        result |= 8;
    // The I-frame count is already in the record at this point and stays valid with result 16; the
    // counters below are skipped and remain 0.
    if (!AppRequestHaveParticipant(logic))
        return result | 16;
    record->numFirs = GetNumFirs(AppMediaGateMedia(logic));
    record->numNacks = GetNumNacks(AppMediaGateMedia(logic));
    record->mediaRTT = GetMediaRTT(AppMediaGateMedia(logic));
    return result;
}

int32_t AppRequestGetRateShaperInfo(AppLogic* logic, void* data, uint32_t)
{
    if (!AppRequestJoined(logic) || !AppRequestHaveParticipant(logic))
        return 1;
    ZeltoClientPrivateRequestGetRateShaperInfo_ out{};
    GetRateShaperInfo(AppMediaGateMedia(logic), &out);
    *As<ZeltoClientPrivateRequestGetRateShaperInfo_>(data) = out;
    return 0;
}

// Fills parallel arrays: index i in each array belongs to the same participant. Participants
// beyond ZELTO_CLIENT_PARTICIPANT_INFO_MAX are dropped, and numParticipants gives the number
// filled in, not the number in the conference.
int32_t AppRequestGetParticipantInfo(AppLogic* logic, void* data, uint32_t)
{
    if (!AppRequestJoined(logic))
        return 1;
    if (!AppMediaGateMedia(logic))
        return 1;
    auto* record = As<ZeltoClientRequestParticipantInfo_>(data);
    // Cleared only after both checks, so a result of 1 leaves the caller's record unchanged. The
    // clearing also gives 0 to participants that have no video or audio source.
    std::memset(record, 0, sizeof *record);
    Participants participants(logic);
    const uint32_t count =
        std::min<uint32_t>(participants.Size(), ZELTO_CLIENT_PARTICIPANT_INFO_MAX);
    for (uint32_t i = 0; i < count; ++i)
    {
        const QelRemoteParticipant* p = participants.At(i);
        const char* name = QelRemoteParticipantGetName(p);
        AppRequestSetText(record->name[i], name ? name : "");
        // A returned length equal to or above the buffer size means the URI did not fit. It is
        // then emptied, since a cut URI could be mistaken for a different participant's.
        if (const QelUri* u = QelRemoteParticipantGetUri(p))
            if (QelUriAsStr(u, record->uri[i], sizeof record->uri[i]) >= sizeof record->uri[i])
                record->uri[i][0] = '\0';
        // The callback assigns and does not add up: if a participant has two sources of the same
        // type, the figures of the one visited last remain. Source types other than video and
        // audio are ignored.
        StatisticsEachSource(p,
                             [&](uint32_t type, const QelClientReceiveStats& stats)
                             {
                                 if (type == QEL_SOURCETYPE_VIDEO)
                                 {
                                     record->videoBytesReceived[i] = stats.bytesReceived;
                                     record->videoFrameRate[i] = stats.receivedFrameRate;
                                     record->videoDecodedFrameRate[i] = stats.decodedFrameRate;
                                     record->videoDisplayedFrameRate[i] = stats.displayedFrameRate;
                                     record->videoWidth[i] = stats.frameWidth;
                                     record->videoHeight[i] = stats.frameHeight;
                                 }
                                 else if (type == QEL_SOURCETYPE_AUDIO)
                                     record->audioBytesReceived[i] = stats.bytesReceived;
                             });
    }
    record->numParticipants = count;
    return 0;
}

// The record is input and output at once: index is read from it and the figures are written back.
// Its result field is 0 until everything is filled in and 1 afterwards, the reverse of the return
// value, where 0 is success.
int32_t AppRequestGetParticipantStatisticsAt(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientParticipantStatistics_>(data);
    record->result = 0;
    // The sign is tested before the cast below, where -1 would turn into 4294967295.
    if (!AppRequestJoined(logic) || record->index < 0)
        return 1;
    // Filled by GetParticipantAt on success, and only then destructed; the failing path returns
    // without touching it.
    QelRemoteParticipant p;
    if (!GetParticipantAt(logic, static_cast<uint32_t>(record->index), &p))
        return 1;
    FillRemoteParticipantStatistics(logic, &p, record);
    QelRemoteParticipantDestruct(&p);
    record->result = 1;
    return 0;
}

// Pages through the participants from startIndex, at most ZELTO_CLIENT_PARTICIPANT_STATISTICS_MAX
// per call. With 5 participants and startIndex 3, entries 0 and 1 describe participants 3 and 4
// and numParticipants is 2. A startIndex past the end gives 0 entries and still returns 0. This
// request asks for a local participant, not for the joined state.
int32_t AppRequestGetParticipantStatisticsList(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestParticipantStatisticsList_>(data);
    if (!AppRequestHaveParticipant(logic))
    {
        record->numParticipants = 0;
        return 1;
    }
    Participants participants(logic);
    uint32_t count = 0;
    for (uint32_t i = record->startIndex;
         i < participants.Size() && count < ZELTO_CLIENT_PARTICIPANT_STATISTICS_MAX; ++i, ++count)
    {
        // Entries are packed from 0 while entry->index keeps the position in the whole list.
        // Entries from numParticipants on are not cleared and may hold the caller's old content.
        ZeltoClientParticipantStatistics_* entry = &record->entries[count];
        std::memset(entry, 0, sizeof *entry);
        entry->index = static_cast<int32_t>(i);
        FillRemoteParticipantStatistics(logic, participants.At(i), entry);
        entry->result = 1;
    }
    record->numParticipants = count;
    return 0;
}

// Always returns 0: a negative index is skipped without notice, and the outcome of the lookup is
// not passed on.
int32_t AppRequestGetParticipantDetailsAt(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestParticipantDetailsAt_>(data);
    if (record->index >= 0)
        GetParticipantDetailsAt(logic, &record->details, static_cast<uint32_t>(record->index),
                                true);
    return 0;
}

// Without a speaker the payload stays untouched, but once there is one the record is always
// written, all zero if the stream query fails. The result is 0 in both cases, so the caller cannot
// tell them apart by it.
int32_t AppRequestGetAudioActiveUsers(AppLogic* logic, void* data, uint32_t)
{
    QelAudioPlaybackDevice* speaker =
        JoinedWithMedia(logic) ? QelAppRendererGetSpeakers_(&AppMediaGateMedia(logic)->renderer)
                               : nullptr;
    if (!speaker)
        return 0;
    QelVector_QelAudioBufferDebugInfo streams;
    QelVector_QelAudioBufferDebugInfoConstructDefault(&streams, QelMallocAllocatorGet());
    ZeltoClientRequestAudioActiveUsers_ out{};
    if (QelAudioPlaybackDeviceGetActiveStreamDebug(speaker, &streams))
    {
        // The streams that hold sound, each with what it has buffered.
        uint32_t count = 0;
        const QelSizeT size = QelVector_QelAudioBufferDebugInfoSize(&streams);
        for (QelSizeT i = 0; i < size && count < ZELTO_CLIENT_AUDIO_ACTIVE_USERS_MAX; ++i)
        {
            const QelAudioBufferDebugInfo* info =
                QelVector_QelAudioBufferDebugInfoAtConst(&streams, i);
            // A skipped stream does not advance count, so the users listed stay contiguous from
            // entry 0.
            if (info->bufferedTime < 0)
                continue;
            AppRequestSetText(out.users[count].name, QelStringGetCStr(&info->name));
            // Divided by a million and capped before narrowing to 32 bits: 250000000 gives 250,
            // and 999999 gives 0.
            out.users[count].level =
                static_cast<int32_t>(std::min<int64_t>(info->bufferedTime / 1000000, INT32_MAX));
            ++count;
        }
    }
    // Comes after the loop because the names are read out of the vector's elements while they are
    // being copied.
    QelVector_QelAudioBufferDebugInfoDestruct(&streams);
    *As<ZeltoClientRequestAudioActiveUsers_>(data) = out;
    return 0;
}

// ---------------------------------------------------------------- private sub-requests

int32_t AppPrivateGetBandwidthInfo(AppLogic* logic, void* data, uint32_t size)
{
    // The private sub-requests treat a conference that is not joined as nothing to report: they
    // return 0 and leave data alone. Once joined, the public request does the work and its result
    // is passed through.
    return JoinedWithMedia(logic) ? AppRequestGetBandwidthInfo(logic, data, size) : 0;
}

int32_t AppPrivateGetCaptureResolution(AppLogic* logic, void* data, uint32_t)
{
    if (!JoinedWithMedia(logic))
        return 0;
    // The first two members of the rectangle are always 0; the last two carry the capture width
    // and height.
    ZeltoClientRect_ out{0, 0, logic->captureWidth.load(), logic->captureHeight.load()};
    *As<ZeltoClientRect_>(data) = out;
    return 0;
}

int32_t AppPrivateGetCaptureFrameRate(AppLogic* logic, void* data, uint32_t)
{
    if (!JoinedWithMedia(logic))
        return 0;
    // The whole record is fetched for one field, and only that field's bytes are written to data.
    ZeltoClientPrivateRequestGetVideoFrameRateInfo_ rates{};
    GetVideoFrameRateInfo(AppMediaGateMedia(logic), &rates);
    Put(data, rates.captureFrameRate);
    return 0;
}

int32_t AppPrivateGetEncodeResolution(AppLogic* logic, void* data, uint32_t size)
{
    return JoinedWithMedia(logic) ? AppRequestGetEncodeResolution(logic, data, size) : 0;
}

int32_t AppPrivateGetEncodeFrameRate(AppLogic* logic, void* data, uint32_t)
{
    if (!JoinedWithMedia(logic))
        return 0;
    ZeltoClientPrivateRequestGetVideoFrameRateInfo_ rates{};
    GetVideoFrameRateInfo(AppMediaGateMedia(logic), &rates);
    Put(data, rates.encodeFrameRate);
    return 0;
}

int32_t AppPrivateGetFrameRateInfo(AppLogic* logic, void* data, uint32_t size)
{
    return JoinedWithMedia(logic) ? AppRequestGetFrameRateInfo(logic, data, size) : 0;
}

// Shared body for counters read from the media object. The reader is a template argument, so each
// use names its function at compile time and must return uint32_t, which makes the payload 4
// bytes.
template <uint32_t (*Read)(QelApp_*)> int32_t JoinedFigure(AppLogic* logic, void* data, uint32_t)
{
    if (JoinedWithMedia(logic))
        Put(data, Read(AppMediaGateMedia(logic)));
    return 0;
}

int32_t AppPrivateGetNumIFrames(AppLogic* logic, void* data, uint32_t size)
{
    return JoinedFigure<GetNumIFrames>(logic, data, size);
}

int32_t AppPrivateGetNumFirs(AppLogic* logic, void* data, uint32_t size)
{
    return JoinedFigure<GetNumFirs>(logic, data, size);
}

int32_t AppPrivateGetNumNacks(AppLogic* logic, void* data, uint32_t size)
{
    return JoinedFigure<GetNumNacks>(logic, data, size);
}

int32_t AppPrivateGetMediaRtt(AppLogic* logic, void* data, uint32_t size)
{
    return JoinedFigure<GetMediaRTT>(logic, data, size);
}

int32_t AppPrivateGetRateShaperInfo(AppLogic* logic, void* data, uint32_t size)
{
    // The public request also requires a local participant, so this one can return 1 even when
    // joined with media.
    return JoinedWithMedia(logic) ? AppRequestGetRateShaperInfo(logic, data, size) : 0;
}

// Has no joined check: the value is kept in the logic object itself and is written in every state.
int32_t AppPrivateGetTotalVideoResolution(AppLogic* logic, void* data, uint32_t)
{
    Put(data, logic->receivedVideoLoad.load());
    return 0;
}

int32_t AppPrivateGetParticipantUriAt(AppLogic* logic, void* data, uint32_t size, uint64_t index)
{
    // The 64-bit index is checked before narrowing: 4294967296 would become 0 and silently address
    // the first participant. The other per-participant requests guard their index for the same
    // reason.
    if (index <= UINT32_MAX)
    {
        // The URI goes through a zeroed buffer of the payload's size, so data is replaced in full
        // on success and left untouched on failure.
        std::string uri(size, '\0');
        if (GetParticipantUriAt(logic, static_cast<uint32_t>(index), uri.data(), size))
            std::memcpy(data, uri.data(), size);
    }
    return 0;
}

int32_t AppPrivateGetParticipantNameAt(AppLogic* logic, void* data, uint32_t size, uint64_t index)
{
    QelRemoteParticipant p;
    if (index > UINT32_MAX || !GetParticipantAt(logic, static_cast<uint32_t>(index), &p))
        return 0;
    // The name is read through p, so it is copied out before p gives up its reference. A
    // participant without a name yields an empty text.
    const char* name = QelRemoteParticipantGetName(&p);
    AppRequestCopyText(static_cast<char*>(data), size, name ? name : "");
    QelRemoteParticipantDestruct(&p);
    return 0;
}

namespace
{
// One body for the per-participant video figures. offset selects the field within
// QelClientReceiveStats, so callers must pass an offsetof of that struct. Unlike the name and URI
// requests, it writes 4 bytes for every index that fits 32 bits, whatever the lookup returned.
int32_t VideoFigure(AppLogic* logic, void* data, uint64_t index, size_t offset)
{
    if (index <= UINT32_MAX)
        Put(data, static_cast<uint32_t>(
                      GetParticipantVideoFigureAt(logic, static_cast<uint32_t>(index), offset)));
    return 0;
}
} // namespace

int32_t AppPrivateGetParticipantFirsAt(AppLogic* logic, void* data, uint32_t, uint64_t index)
{
    return VideoFigure(logic, data, index, offsetof(QelClientReceiveStats, firsSent));
}

int32_t AppPrivateGetParticipantNacksAt(AppLogic* logic, void* data, uint32_t, uint64_t index)
{
    return VideoFigure(logic, data, index, offsetof(QelClientReceiveStats, nacksSent));
}

int32_t AppPrivateGetParticipantFrameRateAt(AppLogic* logic, void* data, uint32_t, uint64_t index)
{
    return VideoFigure(logic, data, index, offsetof(QelClientReceiveStats, receivedFrameRate));
}

int32_t AppPrivateGetParticipantDecodedFrameRateAt(AppLogic* logic, void* data, uint32_t,
                                                   uint64_t index)
{
    return VideoFigure(logic, data, index, offsetof(QelClientReceiveStats, decodedFrameRate));
}

int32_t AppPrivateGetParticipantDisplayedFrameRateAt(AppLogic* logic, void* data, uint32_t,
                                                     uint64_t index)
{
    return VideoFigure(logic, data, index, offsetof(QelClientReceiveStats, displayedFrameRate));
}

int32_t AppPrivateGetParticipantResolutionAt(AppLogic* logic, void* data, uint32_t, uint64_t index)
{
    if (index <= UINT32_MAX)
    {
        ZeltoClientRect_ rect{};
        // The outcome is not checked: if the lookup fills nothing, the zeroed rectangle is what
        // the caller gets.
        GetParticipantVideoResolutionAt(logic, static_cast<uint32_t>(index), &rect);
        *As<ZeltoClientRect_>(data) = rect;
    }
    return 0;
}

namespace
{
// Works in two steps, because the rates are looked up by URI and not by position: the index gives
// the URI, the URI gives the statistics entry. If either step fails, data stays as it was.
int32_t ParticipantRate(AppLogic* logic, void* data, uint64_t index, bool video)
{
    char uri[257];
    if (index > UINT32_MAX ||
        !GetParticipantUriAt(logic, static_cast<uint32_t>(index), uri, sizeof uri))
        return 0;
    StatisticsEntry entry{};
    // Both arms of the choice share one common type, which sets the number of bytes written for
    // video and audio alike.
    if (StatisticsGetParticipant(logic, uri, &entry))
        Put(data, video ? entry.videoKbps : entry.audioKbps);
    return 0;
}
} // namespace

int32_t AppPrivateGetParticipantVideoKbpsAt(AppLogic* logic, void* data, uint32_t, uint64_t index)
{
    return ParticipantRate(logic, data, index, true);
}

int32_t AppPrivateGetParticipantAudioKbpsAt(AppLogic* logic, void* data, uint32_t, uint64_t index)
{
    return ParticipantRate(logic, data, index, false);
}

int32_t AppPrivateGetParticipantStatisticAt(AppLogic* logic, void* data, uint32_t size,
                                            uint64_t index)
{
    auto* record = As<ZeltoClientParticipantStatistics_>(data);
    // The limit is INT32_MAX here because the index is stored in a signed field: 2147483648 would
    // come out negative.
    if (index > INT32_MAX)
        return 0;
    // Overwrites the index the page may have put in the record, since the public request reads its
    // index from there. Its result of 1 for a participant that cannot be found is passed on.
    record->index = static_cast<int32_t>(index);
    return AppRequestGetParticipantStatisticsAt(logic, data, size);
}

int32_t AppPrivateGetParticipantDetailsAt(AppLogic* logic, void* data, uint32_t, uint64_t index)
{
    // Differs from the public request in the final argument, false here and true there, and in
    // filling the caller's details record directly.
    if (index <= UINT32_MAX)
        GetParticipantDetailsAt(logic, As<ZeltoClientRequestParticipantDetails_>(data),
                                static_cast<uint32_t>(index), false);
    return 0;
}

// The return value comes from the device query itself, and neither a joined conference nor media
// is required.
int32_t AppPrivateGetDevices(AppLogic* logic, void* data, uint32_t)
{
    return static_cast<int32_t>(
        OnGuiGetDevicesWithState(logic, As<ZeltoClientPrivateRequestGetDevices_>(data)));
}
