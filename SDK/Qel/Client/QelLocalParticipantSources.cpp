// The local participant's side of its local sources: sharing, showing and
// hiding them, and choosing their codecs from what the remote side accepts.
#include <cstddef>

#include "QelClientLogInternal.h"
#include "QelLocalParticipantInternal.h"
#include "SDK/Qel/Client/QelClientSender.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Signaling/QelConnection.h"
#include "SDK/Qel/Utils/QelString.h"

namespace
{

// Stands for an upper limit the request did not give. Missing lower limits are 0 instead, so an
// absent bound does not narrow the range at either end.
constexpr uint32_t kUnspecified = 0xFFFFFFFFu;

// Logs the formats the remote side accepts for the type, one line.
void LogMediaList_(QelSourceType type, const QelVector_QelMedia* list, QelAllocator* allocator)
{
    QelString text;
    if (QelStringConstructFormatted(
            &text, allocator, "List of %s codecs received: ", QelSourceTypeToStr(type)) == nullptr)
        return;
    for (const QelMedia* m = list->begin; m != list->end; ++m)
    {
        // Each format adds one entry. Payload type 96 with mime type X, 2 channels, 48000 Hz and
        // bindings 1 and 2 gives "96/X/2/48000Hz b:1/2, " for audio; other types leave out the
        // channels and the clock rate.
        QelStringAppendFormatted(&text, "%d/%s", static_cast<int>(m->payloadType),
                                 QelStringGetCStr(&m->codecMimeType));
        if (type == QEL_SOURCETYPE_AUDIO)
            QelStringAppendFormatted(&text, "/%u/%uHz", m->numberOfChannels, m->clockRate);
        if (m->bindingsPresent && !QelVector_QelUintEmpty(&m->bindings))
        {
            QelStringAppendCStr(&text, " b:");
            for (const uint32_t* b = m->bindings.begin; b != m->bindings.end; ++b)
                QelStringAppendFormatted(&text, b == m->bindings.begin ? "%u" : "/%u", *b);
        }
        QelStringAppendCStr(&text, ", ");
    }
    QEL_LOG_WARNING(g_qelClientLog, "%s", QelStringGetCStr(&text));
    QelStringDestruct(&text);
}

// Chooses the encoder of one shared source from the remote connections.
void SelectCodec(QelLocalParticipant* lp, QelLocalSource* source,
                 const QelVector_QelConnection* connections)
{
    QelClientMediaSession* ms = &lp->mediaSession;
    const uint32_t id = QelLocalSourceGetId(source);
    const QelSourceType type = QelLocalSourceGetType(source);
    // A source type may travel on the connection of another type, so the search compares with the
    // bound type and not with the source's own. The first match wins.
    const uint32_t bound = QelClientMediaSessionGetBoundConnectionType(ms, type);
    const QelConnection* remote = nullptr;
    for (const QelConnection* c = connections->begin; c != connections->end; ++c)
        if (static_cast<uint32_t>(QelConnectionGetSourceType(c)) == bound)
        {
            remote = c;
            break;
        }
    // With no matching connection, or one that carries no media list, there is nothing to encode
    // for. The encoder is cleared and the application is not asked.
    if (remote == nullptr || !remote->mediaSet)
    {
        QelClientMediaSessionClearEncoder(ms, id);
        return;
    }
    LogMediaList_(type, &remote->media, lp->allocator);
    // An empty media serves as the output of the search. The search uses the full remote list,
    // before the entries that are not codecs are pruned from the copy below.
    QelMedia fec;
    if (QelMediaConstruct(&fec, 0, "", lp->allocator) != nullptr)
    {
        if (QelMediaVectorFindUlpFec(&remote->media, &fec))
            QelClientMediaSessionSetFecMedia(ms, type, &fec);
        QelMediaDestruct(&fec);
    }
    // Pruning works on a copy because the connections are the caller's and const. If the copy
    // fails, selected stays false and the encoder is cleared at the end.
    QelVector_QelMedia candidates;
    QelVector_QelMediaConstructDefault(&candidates, lp->allocator);
    bool selected = false;
    if (QelVector_QelMediaAssign(&candidates, &remote->media) != nullptr)
    {
        QelMediaVectorPruneNonCodecs(&candidates);
        const QelSizeT count = QelVector_QelMediaSize(&candidates);
        int64_t chosen = -1;
        if (auto cb = lp->callbacks.selectCodec)
        {
            // The application answers with an index into the pruned candidates. A negative or too
            // large one selects nothing, and the loop below then decides.
            chosen = cb(lp, source, &candidates, lp->userData);
            selected = chosen >= 0 && static_cast<QelSizeT>(chosen) < count &&
                       QelClientMediaSessionSelectEncoder(ms, id, candidates.begin + chosen);
        }
        // Falls back to the remote side's order and skips the index already tried. With three
        // candidates and a chosen 2 that failed, it tries 0 and then 1; with a chosen 5 it tries
        // 0, 1 and 2. It stops at the first that the media session accepts.
        for (QelSizeT i = 0; !selected && i < count; ++i)
            if (static_cast<int64_t>(i) != chosen)
                selected = QelClientMediaSessionSelectEncoder(ms, id, candidates.begin + i);
    }
    QelVector_QelMediaDestruct(&candidates);
    if (!selected)
        QelClientMediaSessionClearEncoder(ms, id);
}

} // namespace

// Gives the source its ids, registers it with the media session and announces the new
// capabilities. Returns the registration's status, or 4 if the memory for the handle cannot be
// had.
uint32_t QelLocalParticipantAddLocalSource_(QelLocalParticipant* lp, QelLocalSource* source)
{
    auto* handle =
        static_cast<QelLocalSource*>(QelAllocatorAllocate(lp->allocator, sizeof(QelLocalSource)));
    if (handle == nullptr)
        return 4;
    QelLocalSourceImpl* impl = source->impl;
    {
        QelMutexLocker locker(&lp->lock);
        // Each source takes two consecutive ids: if nextSourceId is 10, the source gets 10 and 11
        // and the next one starts at 12. The lock keeps two threads from drawing the same numbers,
        // and the ids must be set before registration, which reads the source.
        QelSourceSetId(&impl->source, lp->nextSourceId++);
        QelSourceSetSecondaryId(&impl->source, lp->nextSourceId++);
        impl->source.hasSecondaryId = true;
    }
    QelLocalSourceConstructCopy(handle, source);
    // Preset so that a failed registration that writes no status still returns an error.
    uint32_t status = 4;
    QelClientSender* sender =
        QelClientMediaSessionRegisterLocalSource(&lp->mediaSession, &impl->source, handle, &status);
    // The ids drawn above are not given back on failure, so gaps in the numbering are normal.
    if (sender == nullptr)
    {
        QelLocalSourceDestruct(handle);
        QelAllocatorDeallocate(lp->allocator, handle, sizeof *handle);
        return status;
    }
    QelEnergyRankerCandidateSetName(&sender->energyCandidate, QelLocalSourceGetName(source));
    QelClientSenderSetMaxBitRate(sender, impl->maxBitRate);
    {
        // The sender is published under the source's own lock, once its name and bit rate are set.
        QelMutexLocker locker(&impl->lock);
        impl->sender = sender;
    }
    {
        QelMutexLocker locker(&lp->lock);
        QelVector_QelLocalSourcePushBack(&lp->localSources, source);
    }
    // Called after the source is in the list and the lock is released, so that the capabilities
    // can take the new source into account.
    QelLocalParticipantSetLocalCapabilities(lp);
    return status;
}

void QelLocalParticipantRemoveLocalSource_(QelLocalParticipant* lp, QelLocalSource* source)
{
    {
        // The sender pointer is cleared before the media session drops the source, so code that
        // reads it under this lock afterwards finds NULL and not a sender that is gone.
        QelMutexLocker locker(&source->impl->lock);
        source->impl->sender = nullptr;
    }
    QelClientMediaSessionUnregisterLocalSource(&lp->mediaSession, QelLocalSourceGetId(source));
    {
        QelMutexLocker locker(&lp->lock);
        for (QelLocalSource* s = lp->localSources.begin; s != lp->localSources.end; ++s)
            if (QelLocalSourceEqual(s, source))
            {
                QelVector_QelLocalSourceErase(&lp->localSources, s);
                // Erasing invalidates the iterator, so the loop has to end here.
                break;
            }
    }
    QelLocalParticipantSetLocalCapabilities(lp);
}

bool QelLocalParticipantGetLocalSources(QelLocalParticipant* lp, QelVector_QelLocalSource* sources)
{
    QelMutexLocker locker(&lp->lock);
    bool ok = true;
    for (const QelLocalSource* s = lp->localSources.begin; s != lp->localSources.end; ++s)
        ok = QelVector_QelLocalSourcePushBack(sources, s) && ok;
    return ok;
}

// On success out is a new copy that the caller must destruct. On false it is left untouched and
// must not be destructed.
bool QelLocalParticipantFindLocalSource(QelLocalParticipant* lp, uint32_t sourceId,
                                        QelLocalSource* out)
{
    QelMutexLocker locker(&lp->lock);
    for (const QelLocalSource* s = lp->localSources.begin; s != lp->localSources.end; ++s)
        if (QelLocalSourceGetId(s) == sourceId)
        {
            QelLocalSourceConstructCopy(out, s);
            return true;
        }
    return false;
}

void QelLocalParticipantApplyShow(QelLocalParticipant* lp, QelLocalSource* source, bool show,
                                  const QelShowParameters* p)
{
    const uint32_t id = QelLocalSourceGetId(source);
    const char* name = QelLocalSourceGetName(source);
    if (!show)
    {
        QEL_LOG_INFO(g_qelClientLog, "Hiding local source \"%s\".", name);
        // The application hears of the change before the encoder is switched off; showing follows
        // the same order.
        if (auto cb = lp->callbacks.hideSource)
            cb(lp, source, lp->userData);
        QelClientMediaSessionDisableEncoder(&lp->mediaSession, id);
        return;
    }
    uint32_t width = kUnspecified, height = kUnspecified, frameRate = kUnspecified;
    uint32_t pixelRate = kUnspecified, bandwidth = kUnspecified;
    uint32_t minWidth = 0, minHeight = 0, minFrameRate = 0, minPixelRate = 0, minBandwidth = 0;
    if (p != nullptr)
    {
        if (QelShowParametersHasWindowSize(p))
        {
            width = QelShowParametersGetWindowWidth(p);
            height = QelShowParametersGetWindowHeight(p);
        }
        if (QelShowParametersHasFrameRate(p))
            frameRate = QelShowParametersGetFrameRate(p);
        if (QelShowParametersHasPixelRate(p))
            pixelRate = QelShowParametersGetPixelRate(p);
        if (QelShowParametersHasBandwidth(p))
            bandwidth = QelShowParametersGetBandwidth(p);
        if (QelShowParametersHasMinWindowSize(p))
        {
            minWidth = QelShowParametersGetMinWindowWidth(p);
            minHeight = QelShowParametersGetMinWindowHeight(p);
        }
        if (QelShowParametersHasMinFrameRate(p))
            minFrameRate = QelShowParametersGetMinFrameRate(p);
        if (QelShowParametersHasMinPixelRate(p))
            minPixelRate = QelShowParametersGetMinPixelRate(p);
        if (QelShowParametersHasMinBandwidth(p))
            minBandwidth = QelShowParametersGetMinBandwidth(p);
        QEL_LOG_INFO(g_qelClientLog, "Showing local source \"%s\". (%ux%u, %u fps)", name, width,
                     height, frameRate);
    }
    else
        QEL_LOG_INFO(g_qelClientLog, "Showing local source \"%s\".", name);
    // Values the request left out reach the callback as 4294967295, so an application has to treat
    // that as "no limit given".
    if (auto cb = lp->callbacks.showSource)
        cb(lp, source, width, height, frameRate, lp->userData);
    const QelEncoderSize size = {static_cast<int32_t>(width), static_cast<int32_t>(height)};
    const QelEncoderSize minSize = {static_cast<int32_t>(minWidth),
                                    static_cast<int32_t>(minHeight)};
    // A frame rate of 0 is passed as NULL, while an unspecified one is not 0 and goes in as a
    // pointer to that value.
    QelClientMediaSessionEnableEncoder(&lp->mediaSession, id, &size,
                                       frameRate != 0 ? &frameRate : nullptr);
    QelClientMediaSessionSetEncoderPaceParams(&lp->mediaSession, id, &minSize, &size, minFrameRate,
                                              frameRate, minPixelRate, pixelRate, minBandwidth,
                                              bandwidth);
}

void QelLocalParticipantSelectCodecs(QelLocalParticipant* lp,
                                     const QelVector_QelConnection* connections)
{
    // Works on a copy of the list so that the selectCodec callback runs without the participant
    // lock.
    QelVector_QelLocalSource sources;
    QelVector_QelLocalSourceConstructDefault(&sources, lp->allocator);
    QelLocalParticipantGetLocalSources(lp, &sources);
    for (QelLocalSource* s = sources.begin; s != sources.end; ++s)
        SelectCodec(lp, s, connections);
    QelVector_QelLocalSourceDestruct(&sources);
}

namespace
{

void ApplyShowById(QelSessionHandler* handler, uint32_t sourceId, bool show,
                   const QelShowParameters* showParameters)
{
    QelLocalParticipant* lp = QelLocalParticipantFromHandler_(handler);
    QelLocalSource source;
    // An id that matches no local source is ignored. The copy spares the code below from pointing
    // into a list that may change once the lock is released.
    if (!QelLocalParticipantFindLocalSource(lp, sourceId, &source))
        return;
    QelLocalParticipantApplyShow(lp, &source, show, showParameters);
    QelLocalSourceDestruct(&source);
}

} // namespace

void QelLocalParticipantSessionShowLocalSource(QelSessionHandler* handler, QelSession*,
                                               uint32_t sourceId,
                                               const QelShowParameters* showParameters)
{
    ApplyShowById(handler, sourceId, true, showParameters);
}

void QelLocalParticipantSessionHideLocalSource(QelSessionHandler* handler, QelSession*,
                                               uint32_t sourceId)
{
    // Hiding returns before the parameters are looked at, so NULL is enough.
    ApplyShowById(handler, sourceId, false, nullptr);
}
