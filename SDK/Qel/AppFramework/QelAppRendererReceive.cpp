// What the local participant reports to the renderer: received frames go to
// the playback streams and scene streams of their source, selection changes
// move sources in and out of the displayed list, and remote participants and
// sources get (and lose) the renderer's records.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "QelAppFrameworkInternal.h"
#include "QelAppRendererInternal.h"
#include "QelAppRendererMedia.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackDevice.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackStream.h"
#include "SDK/Qel/Media/Common/QelMediaFrame.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcDecoderPlugIn.h"

namespace
{

// Handles what the local participant reports: media frames, selection changes, and participants
// and sources that come and go. Each participant and each video or share source carries a counted
// record in its user data, made on arrival and detached on departure; a callback looks it up with
// a Get function, which adds a reference, and gives it back with the matching Release. Frames go
// through OnReceivedMedia to the audio player or to the source's scene streams and floating
// window. The record's own mutex keeps drawing apart from the callbacks that destroy those
// streams.
QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

// Marks a video that is placed in no window; both window indexes start with it and return to it.
constexpr uint32_t kNoWindow = 32;
constexpr int32_t kNotSelected = QEL_REMOTE_PARTICIPANT_NOT_SELECTED;

// All docked shares together count as one displayed source: 5 displayed with 2 shares docked gives
// 4. The second test keeps a zero count from wrapping round.
uint32_t DisplayedWithoutShares(const QelAppRenderer* r)
{
    return r->numDisplayedSources - (r->numDockedShares != 0 && r->numDisplayedSources ? 1 : 0);
}

// Fetches the whole participant list just to measure it, so callers should try cheaper tests
// first. Gives 0 when no local participant is attached.
uint32_t RemoteParticipantCount(QelAppRenderer* r)
{
    if (!r->localParticipant)
        return 0;
    QelVector_QelRemoteParticipant all;
    QelVector_QelRemoteParticipantConstructDefault(&all, QelMallocAllocatorGet());
    QelLocalParticipantGetRemoteParticipants(r->localParticipant, &all);
    const uint32_t n = uint32_t(all.end - all.begin);
    QelVector_QelRemoteParticipantDestruct(&all);
    return n;
}

// Clears the pointer as well, so a second call does nothing and a frame that arrives later finds
// no stream. Callers hold the video's mutex.
void DestroyStream(QelConferenceSceneStream** stream)
{
    if (*stream)
        QelConferenceSceneStreamDestroy(*stream);
    *stream = nullptr;
}

} // namespace

// ---------------------------------------------------------------- records

bool QelAppRendererSourceInCall_(const QelRemoteSource* source)
{
    // True only while the source still has a participant and that participant still belongs to a
    // local participant.
    const QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    return participant.impl && QelRemoteParticipantGetLocalParticipant(&participant);
}

// Follows louder samples almost at once and quieter ones slowly. From -60 a sample of -20 gives
// -2600/128, rounded to -20. From -20 a sample of -60 gives -30 as the quarter step, but the fall
// is held to 1, so the result is -21. A falling value is not taken below -96.
int32_t QelAppRendererSmoothEnergy_(int32_t energy, int32_t sample)
{
    if (sample >= energy)
        return int32_t(std::lround((double(energy) + 127.0 * sample) / 128.0));
    const int32_t quarter = int32_t(std::lround((3.0 * energy + sample) / 4.0));
    return std::max({energy - 1, -96, quarter});
}

// Returns a record with one reference, meant for the participant's user data, or null when memory
// runs out. The caller attaches it; nothing can look it up before that.
QelAppParticipantData* CreateQelAppParticipantData(QelAppRenderer* r,
                                                   const QelRemoteParticipant* participant)
{
    auto* d = static_cast<QelAppParticipantData*>(
        QelAllocatorAllocate(r->allocator, sizeof(QelAppParticipantData)));
    if (!d)
    {
        QEL_LOG_ERROR(Log(), "QelAllocatorAllocate failed");
        return nullptr;
    }
    const char* name = QelAppParticipantName_(participant);
    QelString display;
    QelStringConstructCStr(&display, name, r->allocator);
    {
        // A name stored under the participant's URI replaces the reported one. Without a URI, or
        // with no entry for it, the reported name stays. The lock covers the copy, because the
        // entry belongs to the map.
        QelMutexLocker lock(&r->displayNameMutex);
        const QelUri* uri = QelRemoteParticipantGetUri(participant);
        QelString key;
        QelStringConstructDefault(&key, r->allocator);
        if (uri && QelUriAppendToString(uri, &key))
        {
            auto found = QelMap_QelString__QelStringFind(&r->displayNames, &key);
            if (found)
                QelStringAssign(&display, &found->pair.second);
        }
        QelStringDestruct(&key);
    }
    // Stays unselected until OnSelectionChange gives a position; AddVideoSource reads this to tell
    // whether a new video has to be listed at once.
    d->position = kNotSelected;
    d->selectedTime = 0;
    d->videoSource.impl = nullptr;
    d->hasVideoSource = 0;
    d->lastSyncTime = QelTimeGetCurrentMonotonicTime();
    d->refs = 1;
    d->allocator = r->allocator;
    d->sceneParticipant =
        QelConferenceSceneCreateParticipant(r->conferenceScene, QelStringGetCStr(&display), d);
    QelStringDestruct(&display);
    return d;
}

// Reading the pointer and adding the reference share one lock, so a participant leaving at that
// moment cannot free the record in between. Null means no record; any other result must be
// released.
QelAppParticipantData* QelAppParticipantDataGet_(QelAppRenderer* r,
                                                 const QelRemoteParticipant* participant)
{
    if (!participant || !participant->impl)
        return nullptr;
    QelMutexLocker lock(&r->participantDataMutex);
    auto* d = static_cast<QelAppParticipantData*>(QelRemoteParticipantGetUserData(participant));
    if (d)
        d->refs += 1;
    return d;
}

// Counts down under the lock but tears down outside it. This works because the user data's
// reference is dropped only after the pointer was cleared, so at zero no new lookup can find the
// record.
void QelAppParticipantDataRelease_(QelAppRenderer* r, QelAppParticipantData* d)
{
    if (!d)
        return;
    int32_t refs;
    {
        QelMutexLocker lock(&r->participantDataMutex);
        refs = --d->refs;
    }
    if (refs != 0)
        return;
    // The flag says whether videoSource holds a handle; whoever destructs it earlier must clear
    // the flag, or it would be destructed twice.
    if (d->hasVideoSource)
        QelRemoteSourceDestruct(&d->videoSource);
    QelConferenceSceneParticipantDestroy(d->sceneParticipant);
    QelAllocatorDeallocate(d->allocator, d, sizeof *d);
}

// Fails only when the mutex cannot be made, and then leaves the memory to the caller. The single
// reference set here is for the source's user data.
QelAppVideo* QelAppVideoConstruct(QelAppVideo* v, QelAllocator* allocator)
{
    if (!QelMutexConstruct(&v->mutex))
        return nullptr;
    v->videoMode = 0;
    v->shown = 0;
    v->windowIndex = v->altWindowIndex = kNoWindow;
    v->floatingWindow = nullptr;
    v->mainStream = v->altStream = nullptr;
    v->refs = 1;
    v->frameHeight = v->frameWidth = 0;
    v->drawnHeight = v->drawnWidth = v->drawnFrameRate = 0;
    v->sourceSlot = nullptr;
    v->allocator = allocator;
    return v;
}

// The counterpart of QelAppParticipantDataGet_ for video records, under sourceMutex: lookup and
// count are one step, and a non-null result must be released.
QelAppVideo* QelAppVideoGet_(QelAppRenderer* r, const QelRemoteSource* source)
{
    QelMutexLocker lock(&r->sourceMutex);
    auto* v = static_cast<QelAppVideo*>(QelRemoteSourceGetUserData(source));
    if (v)
        v->refs += 1;
    return v;
}

// Frees just the mutex and the memory. Streams and floating window must be gone by then;
// OnRemoteSourceRemoved takes them out before it gives up the user data's reference.
void QelAppVideoRelease_(QelAppRenderer* r, QelAppVideo* v)
{
    if (!v)
        return;
    int32_t refs;
    {
        QelMutexLocker lock(&r->sourceMutex);
        refs = --v->refs;
    }
    if (refs != 0)
        return;
    QelMutexDestruct(&v->mutex);
    QelAllocatorDeallocate(v->allocator, v, sizeof *v);
}

namespace
{

// The reference belongs to the source's user data, so the returned pointer is only borrowed; a
// caller that goes on using it adds its own. The mode is set before the record becomes visible to
// other threads.
QelAppVideo* NewVideo(QelAppRenderer* r, QelRemoteSource* source, uint32_t mode)
{
    auto* v = static_cast<QelAppVideo*>(QelAllocatorAllocate(r->allocator, sizeof(QelAppVideo)));
    if (!v)
        return nullptr;
    if (!QelAppVideoConstruct(v, r->allocator))
    {
        QelAllocatorDeallocate(r->allocator, v, sizeof *v);
        return nullptr;
    }
    v->videoMode = mode;
    QelMutexLocker lock(&r->sourceMutex);
    QelRemoteSourceSetUserData(source, v);
    return v;
}

void LetterBox(QelConferenceSceneStream* stream, bool letterBox, const QelRemoteSource* source)
{
    if (letterBox)
        QEL_LOG_INFO(Log(), "Letter Box scaling selected for %s (%s)",
                     QelAppSourceOwnerName_(source), QelAppSourceName_(source));
    QelSlabsStreamSetImageScalling(stream, letterBox ? 1 : 0);
}

// A frame is played only with speakers present and not muted and with a stream for this source.
// The energy level moves only with played frames, so muting freezes it at its last value.
void PlayAudio(QelAppRenderer* r, QelRemoteSource* source, QelMediaFrame* frame)
{
    QelAppAudioPlayer* player = QelAppAudioPlayerGet_(r, source);
    if (!player)
        return;
    QelAudioPlaybackDevice* speakers = r->speakers;
    if (speakers && !QelAudioPlaybackDeviceIsMuted(speakers) && player->stream)
    {
        QelAudioFrame* audio = QelAudioFrameCastFromMediaFrame(frame);
        QelAudioPlaybackStreamPlayAudioFrame(player->stream, audio);
        r->lastAudioEnergy = QelAudioFrameGetEnergy(audio);
        r->energy = QelAppRendererSmoothEnergy_(r->energy, r->lastAudioEnergy);
    }
    ReleaseAudioPlayerSourceData(r, player);
}

// Draws one frame into up to three places: main stream, alternate stream and floating window. A
// source without a record is ignored.
void ShowVideo(QelAppRenderer* r, QelRemoteSource* source, QelMediaFrame* frame)
{
    QelAppVideo* v = QelAppVideoGet_(r, source);
    if (!v)
        return;
    const QelVideoFrame* picture = QelVideoFrameCastFromMediaFrame(frame);
    QelFloatingWindow* floating = nullptr;
    {
        // The streams are drawn under the lock their destroyers take: a
        // selection change or a leaving participant on the signalling thread
        // destroys them while frames still arrive on the media thread.
        QelMutexLocker lock(&v->mutex);
        QelConferenceSceneStream* main = v->mainStream;
        QelConferenceSceneStream* alt = v->altStream;
        bool letterBox = false;
        if (main || alt)
        {
            const int32_t w = QelVideoFrameGetWidth(picture), h = QelVideoFrameGetHeight(picture);
            // The size is noted only while a scene stream shows the source, and negative sizes are
            // stored as 0.
            v->frameWidth = uint32_t(std::max(w, 0));
            v->frameHeight = uint32_t(std::max(h, 0));
            // A square picture counts as portrait: it is letter-boxed too.
            letterBox = r->letterBoxScaling && h >= w;
            if (QelRemoteSourceGetType(source) == QEL_SOURCETYPE_APPLICATION)
            {
                r->actualShareWidth = w;
                r->actualShareHeight = h;
            }
        }
        floating = v->floatingWindow;
        // The reference lets the floating window be drawn after the video's mutex is released,
        // even if the source is removed in the meantime.
        if (floating)
            floating->refs += 1;
        if (main)
        {
            if (letterBox)
                LetterBox(main, true, source);
            QelConferenceSceneStreamRender(main, picture);
        }
        if (alt)
        {
            // Set on every frame, on or off, so a sender that turns from 480x640 to 640x480 loses
            // its letter box with the first wide picture.
            LetterBox(alt, letterBox, source);
            QelConferenceSceneStreamRender(alt, picture);
        }
    }
    if (floating)
    {
        QelWindowRenderImage(&floating->window, picture);
        QelWindowSetResizing(&floating->window, QEL_WINDOW_RESIZING_FREE);
        ReleaseFloatingWindow(floating, v);
    }
    QelAppVideoRelease_(r, v);
}

} // namespace

// ---------------------------------------------------------------- callbacks

void OnDecoderCreated(QelLocalParticipant* lp, QelRemoteSource*, QelDecoder* decoder, void*)
{
    const QelAppRendererUse use(lp);
    QelAppRenderer* r = use.Get();
    // The setting is read atomically because this callback takes no lock. Decoders of another type
    // than H264-SVC are left as they are, since the call below is meant for that plug-in alone.
    if (!r || !decoder || !std::atomic_ref<uint8_t>(r->interpolation).load())
        return;
    if (strcmp(QelDecoderGetMimeType(decoder), "H264-SVC") == 0)
        QelH264SvcDecoderSetInterpolationType(decoder, 1);
}

// Common entry for audio and video frames. A frame is dropped whole, before the application sees
// it, while mixState is not 0; frames of other kinds stop before the synchronisation step.
void OnReceivedMedia(QelLocalParticipant* lp, QelRemoteSource* source, QelMediaFrame* frame, void*)
{
    const QelAppRendererUse use(lp);
    QelAppRenderer* r = use.Get();
    if (!r || !source || !frame)
        return;
    {
        QelMutexLocker lock(&r->mixMutex);
        if (r->mixState != 0)
            return;
    }
    QelAppRendererResourceCheck_(r, QelTimeGetCurrentMonotonicTime());
    const uint32_t kind = QelMediaFrameGetSourceType(frame);
    if (kind == QEL_MEDIA_FRAME_SOURCE_AUDIO)
    {
        // Loaded once into a local, so the pointer tested is the pointer called even if it is
        // replaced meanwhile. The application gets the frame before it is played.
        if (QelAppRendererAudioFrameCallback handOn =
                std::atomic_ref<QelAppRendererAudioFrameCallback>(r->audioFrameCallback).load())
            handOn(r, source, frame, r->userData);
        PlayAudio(r, source, frame);
    }
    else if (kind == QEL_MEDIA_FRAME_SOURCE_VIDEO)
        ShowVideo(r, source, frame);
    else
        return;
    if (!SynchronizeAudioVideo(r, source, true))
        QEL_LOG_ERROR(Log(), "Failed to apply video delay to avoid lip sync");
}

void OnSelectionChange(QelLocalParticipant* lp, const QelRemoteParticipant* participants,
                       const int32_t* previousPositions, const int32_t* newPositions,
                       uint32_t count, uint64_t totalCount, void*)
{
    const QelAppRendererUse use(lp);
    QelAppRenderer* r = use.Get();
    if (!r)
        return;
    const uint32_t total = uint32_t(totalCount);
    // Taken before the counts are changed below; both the log texts and the choice of update
    // compare against this old value.
    const uint32_t previous = DisplayedWithoutShares(r);
    const uint32_t limit = uint32_t(r->participantLimit);
    if (count == 0)
    {
        if (total != previous)
            QEL_LOG_INFO(Log(),
                         "Total remote participants changed to = %u from = %u. Max allowed = %u. "
                         "Docked App = %u",
                         total, previous, limit, r->numDockedShares);
    }
    else
    {
        // The outermost lock here: participantDataMutex, sourceMutex and a video's mutex are each
        // taken inside it, so code holding one of those must not ask for this one. It is released
        // before the layout update.
        QelMutexLocker selected(&r->selectedMutex);
        for (uint32_t i = 0; i < count; ++i)
        {
            const QelRemoteParticipant* p = &participants[i];
            QelAppParticipantData* d = QelAppParticipantDataGet_(r, p);
            if (!d)
            {
                QEL_LOG_DEBUG(Log(), "QelAppParticipantData is NULL");
                continue;
            }
            d->position = newPositions[i];
            if (previousPositions[i] == 0)
            {
                d->selectedTime = QelTimeGetCurrentMonotonicTime();
                if (total == previous)
                    QEL_LOG_INFO(Log(),
                                 "Total remote participants remain at = %u previous = %u. Max "
                                 "allowed = %u. Docked App = %u. Loudest Speaker is %s",
                                 total, previous, limit, r->numDockedShares,
                                 QelAppParticipantName_(p));
                else
                    QEL_LOG_INFO(Log(),
                                 "Total remote participants changed to = %u from = %u. Max "
                                 "allowed = %u. Docked App = %u. Loudest Speaker is %s",
                                 total, previous, limit, r->numDockedShares,
                                 QelAppParticipantName_(p));
            }
            // A selected participant may have no video yet. Its position is already recorded, and
            // AddVideoSource lists the source when it turns up.
            QelAppVideo* v = d->hasVideoSource ? QelAppVideoGet_(r, &d->videoSource) : nullptr;
            if (v)
            {
                // Only a move in or out of the selection touches the list; a change from one
                // position to another leaves the video where it is. Videos in mode 0 are not
                // listed.
                if (previousPositions[i] == kNotSelected)
                {
                    if (v->videoMode != 0)
                        AddSourceToList(r, &d->videoSource, QEL_APP_RENDERER_LIST_DOCKED);
                    v->shown = 1;
                }
                else if (newPositions[i] == kNotSelected)
                {
                    if (v->videoMode != 0)
                        RemoveSourceFromList(r, &d->videoSource, QEL_APP_RENDERER_LIST_DOCKED);
                    // Keeps ShowVideo on the media thread out while the alternate stream goes. The
                    // main stream stays, since only the alternate one is taken away with the
                    // selection.
                    QelMutexLocker lock(&v->mutex);
                    if (v->altWindowIndex != kNoWindow)
                        QEL_LOG_INFO(Log(), "%s removed from window %u", QelAppParticipantName_(p),
                                     v->altWindowIndex);
                    v->altWindowIndex = kNoWindow;
                    v->frameWidth = v->frameHeight = 0;
                    DestroyStream(&v->altStream);
                    v->shown = 0;
                }
                QelAppVideoRelease_(r, v);
            }
            const int32_t at = newPositions[i];
            // The bounds protect the fixed array: a position past its end is still kept in the
            // record but gets no slot.
            if (at != kNotSelected && at >= 0 && at < QEL_APP_RENDERER_MAX_PARTICIPANTS)
            {
                QelRemoteParticipant& slot = r->selectedParticipants[at];
                // The old handle is destructed before the copy is built over it, otherwise its
                // reference would be lost.
                if (slot.impl)
                    QelRemoteParticipantDestruct(&slot);
                QelRemoteParticipantConstructCopy(&slot, p);
            }
            QelAppParticipantDataRelease_(r, d);
        }
        // Empties slots beyond the new total: going from 5 to 3 clears slots 3 and 4. Clearing
        // impl matters, because a later change would otherwise destruct the same handle again.
        for (uint32_t i = total;
             i < r->numSelectedParticipants && i < QEL_APP_RENDERER_MAX_PARTICIPANTS; ++i)
        {
            if (r->selectedParticipants[i].impl)
                QelRemoteParticipantDestruct(&r->selectedParticipants[i]);
            r->selectedParticipants[i].impl = nullptr;
        }
        r->numSelectedParticipants = std::min<uint32_t>(total, QEL_APP_RENDERER_MAX_PARTICIPANTS);
        // Adds the one place the shares take together, which DisplayedWithoutShares subtracts
        // again on the next change.
        r->numDisplayedSources = total + (r->numDockedShares != 0 ? 1 : 0);
    }
    // Only the tiles and what is sent change when the count stays at (or
    // reaches) the limit; otherwise the layout is rebuilt.
    const bool atLimit =
        (previous == limit && total >= previous) || (previous < limit && total == limit);
    // With a limit of 8, going from 8 to 9 or from 6 to 8 takes the smaller update; going from 8
    // to 7 or from 6 to 7 rebuilds everything.
    const uint32_t mask = atLimit ? 27u : QEL_APP_RENDERER_UPDATE_ALL;
    QelAppRendererUpdate(r, mask);
    QEL_LOG_DEBUG(Log(), "Calling Renderer update with %u", mask);
}

void OnRemoteParticipantJoined(QelLocalParticipant* lp, QelRemoteParticipant* participant, void*)
{
    const QelAppRendererUse use(lp);
    QelAppRenderer* r = use.Get();
    if (!r)
        return;
    // May be null when memory ran out; the participant then stays without a record, and the other
    // callbacks go on without it.
    QelAppParticipantData* d = CreateQelAppParticipantData(r, participant);
    {
        QelMutexLocker lock(&r->participantDataMutex);
        QelRemoteParticipantSetUserData(participant, d);
    }
    // Called once the record is attached, so the application can already use renderer calls that
    // look it up.
    if (auto cb = reinterpret_cast<QelAppRendererParticipantCallback>(r->participantAddedCallback))
        cb(r, participant, r->userData);
    QelAppRendererReportDecodeLimit(r);
}

void OnRemoteParticipantLeft(QelLocalParticipant* lp, QelRemoteParticipant* participant, void*)
{
    const QelAppRendererUse use(lp);
    QelAppRenderer* r = use.Get();
    if (!r)
        return;
    // The application hears of the departure first, while the participant still has its record.
    if (auto cb =
            reinterpret_cast<QelAppRendererParticipantCallback>(r->participantRemovedCallback))
        cb(r, participant, r->userData);
    QelAppParticipantData* d = QelAppParticipantDataGet_(r, participant);
    if (!d)
        QEL_LOG_DEBUG(Log(), "QelAppParticipantData is NULL");
    else
    {
        {
            QelMutexLocker lock(&r->participantDataMutex);
            if (d->hasVideoSource)
            {
                // Dropped now rather than with the record, which another holder may keep a little
                // longer. Clearing the flag stops the final release from destructing the handle
                // again.
                QelRemoteSourceDestruct(&d->videoSource);
                d->hasVideoSource = 0;
            }
        }
        QelAppParticipantDataRelease_(r, d);
    }
    QelAppParticipantData* own;
    {
        QelMutexLocker lock(&r->participantDataMutex);
        // Pointer and ownership leave the user data in one locked step. The count went from 1 to 2
        // with the lookup above and back to 1; the release below brings it to 0 unless another
        // thread still holds the record.
        own = static_cast<QelAppParticipantData*>(QelRemoteParticipantGetUserData(participant));
        QelRemoteParticipantSetUserData(participant, nullptr);
    }
    if (own)
        QelAppParticipantDataRelease_(r, own);
    else
        QEL_LOG_DEBUG(Log(), "QelAppParticipantData is already NULL");
    QelAppRendererReportDecodeLimit(r);
}

void OnRemoteParticipantUpdate(QelLocalParticipant*, QelRemoteParticipant*, void*) {}

namespace
{

// Raises the assumed receive bandwidth by a step to find out whether one more stream fits. It does
// so only when the rate left after audio equals the decode limit, the user and processor limits
// both allow more streams, and exactly two more participants exist than were requested, for
// example 5 against 3.
void BandwidthProbe(QelAppRenderer* r)
{
    const int64_t p = int64_t(r->bandwidthPixelRate) - 10 * int64_t(r->audioBandwidth);
    const uint32_t viewable = uint32_t(r->viewableStreams);
    // The participant count is tested last because it copies the whole list; the cheaper tests
    // usually settle the matter.
    if (p <= 0 || p != int64_t(uint32_t(r->decodeLimit)) ||
        std::min(QelAppRendererUserPixelRate_(r), r->cpuPixelRate) / 1310000 <= viewable ||
        r->maxParticipants <= viewable ||
        RemoteParticipantCount(r) - 1 != r->numSelectedRequested + 1)
        return;
    // Goes one step above the current rate: 2620000 gives (2 + 1) * 131000 + 32750 = 425750. Lower
    // rates all use 294750, which is what the formula gives for one full step.
    const uint32_t probe = p < 2620000 ? 294750u : uint32_t((p / 1310000 + 1) * 131000 + 32750);
    // The sum is made in 64 bits so it cannot wrap; a probe that would exceed the user's bandwidth
    // together with audio is given up.
    if (uint64_t(probe) + r->audioBandwidth > QelAppRendererUserBandwidth_(r))
        return;
    r->receiveBandwidth = probe;
    QEL_LOG_DEBUG(Log(), "Bumping bandwidth average to %u BPS for probing", probe);
    QelAppRendererOnReceiveBandwidthChange(r, 0);
    SetSelectedParticipantListSize(r);
}

// Gives the source a record, makes it the participant's video if there is none yet, and lists it
// when the participant is already selected.
void AddVideoSource(QelAppRenderer* r, QelRemoteParticipant* participant, QelRemoteSource* source)
{
    QelAppVideo* v = NewVideo(r, source, 1);
    if (!v)
        return;
    {
        QelMutexLocker lock(&r->sourceMutex);
        // NewVideo's reference belongs to the source, so without this one a removal during the
        // calls below could free the record.
        v->refs += 1; // held for the rest of this call
    }
    BandwidthProbe(r);
    QelAppParticipantData* d = QelAppParticipantDataGet_(r, participant);
    if (!d)
        QEL_LOG_DEBUG(Log(), "QelAppParticipantData is NULL");
    else
    {
        bool update = false;
        {
            QelMutexLocker lock(&r->participantDataMutex);
            // Only the first video source is taken as the participant's own; further ones get a
            // record but are not listed here. OnRemoteSourceRemoved moves on to one of them when
            // the first goes.
            if (!d->hasVideoSource)
            {
                QelRemoteSourceConstructCopy(&d->videoSource, source);
                d->hasVideoSource = 1;
                update = d->position != kNotSelected;
            }
        }
        // Done after participantDataMutex is released, as listing and layout are longer work that
        // should not run under it.
        if (update)
        {
            v->shown = 1;
            AddSourceToList(r, source, QEL_APP_RENDERER_LIST_DOCKED);
            QelAppRendererCalcNumPreferred(r);
            QelAppRendererUpdate(r, QEL_APP_RENDERER_UPDATE_ALL);
            QEL_LOG_DEBUG(Log(), "Calling Renderer update");
        }
        QelAppParticipantDataRelease_(r, d);
    }
    if (!r->connectedFlag)
        QelAppRendererSetVideoMode(r, source, 3);
    QelAppVideoRelease_(r, v);
}

} // namespace

void OnRemoteSourceAdded(QelLocalParticipant* lp, QelRemoteParticipant* participant,
                         QelRemoteSource* source, void*)
{
    const QelAppRendererUse use(lp);
    QelAppRenderer* r = use.Get();
    if (!r)
        return;
    const uint32_t type = QelRemoteSourceGetType(source);
    QEL_LOG_INFO(Log(), "Adding remote source: %s (%s)", QelAppParticipantName_(participant),
                 QelAppSourceName_(source));
    // Runs for every source type and before any record exists, so a lookup of the new source's
    // video from inside the callback finds nothing.
    if (auto cb = reinterpret_cast<QelAppRendererSourceCallback>(r->sourceAddedCallback))
        cb(r, type, source, r->userData);
    // The participant that is this endpoint itself is neither heard nor docked.
    const bool suppressed = QelRemoteParticipantIsLocal(participant);
    if (type == QEL_SOURCETYPE_APPLICATION)
    {
        // Starts in mode 0 so that the call below counts as a real change and does the docking. A
        // share left at 0 keeps its record and can be shown later.
        if (!NewVideo(r, source, 0))
            return;
        uint32_t mode = suppressed ? 0 : 1;
        // An installed callback has the last word on the mode, also for this endpoint's own share;
        // without one the share is docked in mode 1, or kept hidden if it is our own.
        if (auto cb = reinterpret_cast<QelAppRendererWindowShareAddedCallback>(
                r->windowShareAddedCallback))
            mode = cb(r, source, r->userData);
        if (mode != 0)
            QelAppRendererSetVideoMode(r, source, mode);
    }
    else if (type == QEL_SOURCETYPE_AUDIO)
    {
        if (suppressed)
            return;
        AddAudioPlayerToRemoteSource(r, source, lp, participant);
        if (!r->connectedFlag && QelAppRendererSourceInCall_(source))
            QelRemoteSourceShowAuto(source);
    }
    else if (type == QEL_SOURCETYPE_VIDEO)
        AddVideoSource(r, participant, source);
}

// Undoes OnRemoteSourceAdded in a fixed order: tell the application, detach the record, empty it
// under its mutex, then fix lists and layout with the values saved from it.
void OnRemoteSourceRemoved(QelLocalParticipant* lp, QelRemoteParticipant* participant,
                           QelRemoteSource* source, void*)
{
    const QelAppRendererUse use(lp);
    QelAppRenderer* r = use.Get();
    if (!r)
        return;
    const uint32_t type = QelRemoteSourceGetType(source);
    QEL_LOG_INFO(Log(), "Removing remote source: %s (%s)", QelAppParticipantName_(participant),
                 QelAppSourceName_(source));
    if (auto cb = reinterpret_cast<QelAppRendererSourceCallback>(r->sourceRemovedCallback))
        cb(r, type, source, r->userData);
    if (type == QEL_SOURCETYPE_AUDIO)
    {
        // The speakers its stream is on, not changed meanwhile.
        QelMutexLocker speakerLock(&r->speakerMutex);
        RemoveAudioPlayerFromRemoteSource(r, source, r->speakers);
        return;
    }
    if (type == QEL_SOURCETYPE_APPLICATION)
    {
        if (auto cb = reinterpret_cast<QelAppRendererWindowShareRemovedCallback>(
                r->windowShareRemovedCallback))
            cb(r, source, r->userData);
    }
    else if (type == QEL_SOURCETYPE_VIDEO)
    {
        QelAppParticipantData* d = QelAppParticipantDataGet_(r, participant);
        if (d)
        {
            QelMutexLocker lock(&r->participantDataMutex);
            // A source that is not the participant's chosen video leaves the choice untouched.
            if (d->hasVideoSource && QelRemoteSourceEqual(&d->videoSource, source))
            {
                // The participant's next video source takes its place.
                bool moved = false;
                // The callback returns true to go on and false to stop, so the first other video
                // source wins. The source being removed is skipped because it may still be in the
                // list.
                QelAppForEachSourceOf_(participant,
                                       [&](QelRemoteSource* s)
                                       {
                                           if (QelRemoteSourceGetType(s) != QEL_SOURCETYPE_VIDEO ||
                                               QelRemoteSourceEqual(s, source))
                                               return true;
                                           QelRemoteSourceAssign(&d->videoSource, s);
                                           moved = true;
                                           return false;
                                       });
                if (!moved)
                {
                    QelRemoteSourceDestruct(&d->videoSource);
                    d->hasVideoSource = 0;
                }
            }
        }
        // Has to come after the inner block, because the release takes participantDataMutex
        // itself.
        QelAppParticipantDataRelease_(r, d);
    }
    else
        return;
    QelAppVideo* v;
    {
        QelMutexLocker lock(&r->sourceMutex);
        // From here on frames find no record. A frame already being drawn has its own reference,
        // and the one of the user data now belongs to this call.
        v = static_cast<QelAppVideo*>(QelRemoteSourceGetUserData(source));
        QelRemoteSourceSetUserData(source, nullptr);
    }
    if (!v)
        return;
    QelFloatingWindow* floating;
    bool shown, hadWindow;
    uint32_t mode;
    {
        // Waits for a frame in progress, then saves what the later steps need and resets the
        // record in one go, so the next holder of the mutex sees neither streams nor a window.
        QelMutexLocker lock(&v->mutex);
        floating = v->floatingWindow;
        shown = v->shown;
        mode = v->videoMode;
        hadWindow = v->windowIndex != kNoWindow || v->altWindowIndex != kNoWindow;
        v->videoMode = 0;
        v->windowIndex = v->altWindowIndex = kNoWindow;
        v->floatingWindow = nullptr;
        v->frameWidth = v->frameHeight = 0;
        DestroyStream(&v->mainStream);
        DestroyStream(&v->altStream);
    }
    // Uses the saved mode, since the record's own is already 0. A mode 1 video is not handled
    // here: it is in the docked list only if it was shown, which the next test covers.
    if (mode == 3)
        RemoveSourceFromList(r, source, QEL_APP_RENDERER_LIST_MODE3);
    else if (mode == 2)
        RemoveSourceFromList(r, source, QEL_APP_RENDERER_LIST_MODE2);
    else if (mode == 1 && type == QEL_SOURCETYPE_APPLICATION)
        RemoveSourceFromList(r, source, QEL_APP_RENDERER_LIST_DOCKED);
    if (shown && type == QEL_SOURCETYPE_VIDEO)
        RemoveSourceFromList(r, source, QEL_APP_RENDERER_LIST_DOCKED);
    // A source that had no window leaves no gap. Otherwise the preferred count is renewed, but the
    // full update is requested only for shares and mode 2 videos.
    if (hadWindow)
    {
        QEL_LOG_DEBUG(Log(), "%s removed from layout", QelAppParticipantName_(participant));
        QelAppRendererCalcNumPreferred(r);
        if (type == QEL_SOURCETYPE_APPLICATION || mode == 2)
        {
            QelAppRendererUpdate(r, QEL_APP_RENDERER_UPDATE_ALL);
            QEL_LOG_DEBUG(Log(), "Calling Renderer update");
        }
    }
    if (floating)
        ReleaseFloatingWindow(floating, v);
    QelAppVideoRelease_(r, v);
    // A docked share took up a place, so its departure changes how many participants can be
    // selected.
    if (type == QEL_SOURCETYPE_APPLICATION && mode == 1)
        SetSelectedParticipantListSize(r);
}

// Needs localParticipant to be set already, as it is used without a test. No renderer is passed
// along: callbacks that need it find it through the local participant.
void QelAppRendererInstallMediaCallbacks_(QelAppRenderer* r)
{
    QelLocalParticipant* lp = r->localParticipant;
    QelLocalParticipantRegisterDecoderCreatedCallback(lp, OnDecoderCreated);
    QelLocalParticipantRegisterReceivedMediaCallback(lp, OnReceivedMedia);
    QelLocalParticipantRegisterSelectionChangeCallback(lp, OnSelectionChange);
    QelLocalParticipantRegisterParticipantAddedCallback(lp, OnRemoteParticipantJoined);
    QelLocalParticipantRegisterParticipantRemovedCallback(lp, OnRemoteParticipantLeft);
    QelLocalParticipantRegisterParticipantUpdatedCallback(lp, OnRemoteParticipantUpdate);
    QelLocalParticipantRegisterSourceAddedCallback(lp, OnRemoteSourceAdded);
    QelLocalParticipantRegisterSourceRemovedCallback(lp, OnRemoteSourceRemoved);
}
