// The renderer's one road for every change of what it shows: rebuild the
// display list, snap the window, lay out the tiles (over several screens in
// full screen), give the displayed sources their tiles and streams, and
// recompute what is asked of the router. Also the video modes of a remote
// source and the four source lists they keep.
#include <algorithm>

#include "QelAppFrameworkInternal.h"
#include "QelAppRendererInternal.h"
#include "QelAppRendererMedia.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

// Stands for "no tile" in windowIndex and altWindowIndex. It has to be tested before such an index
// is used as a tile number.
constexpr uint32_t kNoWindow = 32;
constexpr uint32_t kMaxTiles = QEL_LAYOUT_MAX_TILES;
constexpr int64_t kRecentSpeaker = 14999999999;

uint32_t Size(const QelVector_QelRemoteSource* v)
{
    return uint32_t(v->end - v->begin);
}

// Tells which of a source's two sets of fields applies at display index i: altWindowIndex and
// altStream when true, windowIndex and mainStream when false. The ranges come from
// BuildDisplayList and cover the docked sources behind the shares, both those kept in place and
// those moved to the end.
bool RouterSelected(const QelAppRenderer* r, uint32_t i)
{
    return (r->altRangeBegin <= i && i < r->altRangeEnd) || i >= r->altFrom;
}

// Clearing the slot makes a repeated call do nothing and lets the code that creates streams test
// for null.
void DestroyStream(QelConferenceSceneStream** stream)
{
    if (*stream)
        QelConferenceSceneStreamDestroy(*stream);
    *stream = nullptr;
}

// ---------------------------------------------------------------- step 1

void BuildDisplayList(QelAppRenderer* r)
{
    QelMutexLocker lock(&r->sourceMutex);
    // A self view shown as a tile takes one place of the layout, so one source fewer can be
    // displayed below.
    r->selfViewTile = r->previewEnabled && r->previewMode == 2;
    QelVector_QelRemoteSource* lists = r->sourceLists;
    QelVector_QelRemoteSource* display = &lists[QEL_APP_RENDERER_LIST_DISPLAY];
    QelVector_QelRemoteSourceClear(display);
    // Sorting puts window shares at the front of each list. The range arithmetic below depends on
    // it: the first numDockedShares entries of lists[1] are taken to be the shares.
    for (uint32_t l = 0; l < 3; ++l)
        QelAlgorithmSortComp_QelVector_QelRemoteSourceIterator__QelRemoteSourceQelRemoteSourceDisplayPositionLess(
            lists[l].begin, lists[l].end);
    const uint32_t first = Size(&lists[0]), docked = Size(&lists[1]), second = Size(&lists[2]);
    const uint32_t m = first + docked + second;
    if (r->selfViewTile)
    {
        r->numDisplayedSources = std::min(m, kMaxTiles - 1);
        r->numLayoutRects = r->numDisplayedSources + 1;
    }
    else
        r->numDisplayedSources = r->numLayoutRects = std::min(m, kMaxTiles);
    // When there are more sources than tiles, the docked list gives way first: its tail moves
    // behind lists[2]. Take room for 4 sources and lists of 1, 4 and 1, with one docked share.
    // Then m is 6, overflow is min(2, 4) = 2 and kept is 2. The display order becomes the first
    // list's source, two docked ones, the third list's source and the two remaining docked ones,
    // of which the last two get no tile.
    const uint32_t overflow =
        m > r->numDisplayedSources ? std::min(m - r->numDisplayedSources, docked) : 0;
    const uint32_t kept = docked - overflow;
    auto append = [&](const QelRemoteSource* b, const QelRemoteSource* e)
    {
        for (; b != e; ++b)
            QelVector_QelRemoteSourcePushBack(display, b);
    };
    append(lists[0].begin, lists[0].end);
    append(lists[1].begin, lists[1].begin + kept);
    append(lists[2].begin, lists[2].end);
    append(lists[1].begin + kept, lists[1].end);
    const uint32_t shown = std::min(first, r->numDisplayedSources);
    // In the same example shown is 1, so the range is 1 + min(1, 2) = 2 up to 1 + 2 = 3, which
    // leaves out the docked share at index 1.
    r->altRangeBegin = shown + std::min(r->numDockedShares, kept);
    r->altRangeEnd = shown + kept;
    const uint32_t unshared = docked > r->numDockedShares ? docked - r->numDockedShares : 0;
    // Marks where the docked sources moved to the end begin: 6 - min(2, 3) = 4 in the example.
    // Limiting by unshared keeps docked shares out. Without overflow altFrom equals m, past the
    // end of the list.
    r->altFrom = m - std::min(overflow, unshared);
}

// ---------------------------------------------------------------- step 2

void Snap(QelAppRenderer* r)
{
    bool defaultGroup;
    {
        QelMutexLocker lock(&r->windowGroupMutex);
        defaultGroup = r->videoWindowGroup == r->defaultWindowGroup;
    }
    // Snapping runs in the default window group, or when the window is to be resized here or by
    // the application. Without tiles there is no grid to snap to.
    if (!(defaultGroup || r->snapResizing || r->resizeCallback) || r->numLayoutRects == 0)
        return;
    const QelRectangle client = QelWindowGetClientArea(&r->conferenceWindow);
    const uint32_t cw = uint32_t(std::max(client.maxX - client.minX, 0));
    const uint32_t ch = uint32_t(std::max(client.maxY - client.minY, 0));
    // The starting size is the one QelAppRendererSnapResize stored last, while cw and ch are the
    // window's present client size.
    uint32_t width = uint32_t(std::max(r->clientWidth, 0));
    uint32_t height = uint32_t(std::max(r->clientHeight, 0));
    QelLayoutMakerSnapResize(&r->layoutMaker, r->numLayoutRects, r->numPreferred, &width, &height,
                             cw, ch, 125, 0, 10000, 10000, false, false);
    if (r->snapResizing)
    {
        // The size found is a client size but the window is placed by its outer rectangle, so the
        // difference is applied to the lower right corner. A client width of 800 snapped to 780
        // moves maxX by -20. The casts to signed make shrinking work, and the upper left corner
        // stays put.
        QelRectangle outer = QelWindowGetPosition(&r->conferenceWindow);
        outer.maxX += int32_t(width) - int32_t(cw);
        outer.maxY += int32_t(height) - int32_t(ch);
        QelWindowSetPosition(&r->conferenceWindow, &outer);
    }
    else if (r->resizeCallback)
    {
        // The application's callback takes only its user data; the size it
        // wants it reads back through the snap operation.
        r->resizeCallback(r->userData);
    }
}

// ---------------------------------------------------------------- step 3

QelRectangle ClientOf(const QelWindow* w)
{
    return QelWindowGetClientArea(w);
}

void LayOut(QelAppRenderer* r)
{
    QelAfWindowGroup* old = nullptr;
    QelAfWindowGroup* group;
    {
        QelMutexLocker lock(&r->windowGroupMutex);
        // A window event may still arrive while the renderer is destroyed.
        if (!r->mainWindowGroup)
            return;
        // Adopts the main group as the group that shows video. The field's reference to the
        // previous group passes to old, and the new group gains one for the field.
        if (r->mainWindowGroup != r->videoWindowGroup)
        {
            old = r->videoWindowGroup;
            r->videoWindowGroup = r->mainWindowGroup;
            r->videoWindowGroup->refs += 1;
        }
        group = r->videoWindowGroup;
        // A further reference for this call, because the group is used below without the mutex and
        // may be replaced meanwhile. The last line of the function gives it back, so a new early
        // return must do so too.
        group->refs += 1;
    }
    if (old)
    {
        if (group->numWindows == 1)
            FixPreviewZOrder(r);
        QelAfWindowGroupRemoveReference(old);
    }
    const uint32_t n = std::min(r->numLayoutRects, kMaxTiles);
    if (n != 0 && group->numWindows <= 1)
    {
        // A group without windows falls back to the conference window.
        const QelRectangle c =
            ClientOf(group->numWindows ? &group->windows[0] : &r->conferenceWindow);
        const uint32_t w = uint32_t(std::max(c.maxX - c.minX, 0));
        const uint32_t h = uint32_t(std::max(c.maxY - c.minY, 0));
        // A single tile in a 1024 by 768 client area bypasses the layout maker. The rectangle is
        // 1280 by 720: it reaches 128 pixels past the left and right edges and leaves 24 pixels
        // free above and below.
        if (n == 1 && w == 1024 && h == 768)
        {
            r->layoutRects[0] = {-128, 24, 1152, 744};
            r->layoutTiles[0] = 0;
        }
        else
            QelLayoutMakerGetLayout(&r->layoutMaker, n, r->numPreferred, w, h, r->layoutRects,
                                    r->layoutTiles);
    }
    else if (n != 0)
    {
        // The cap keeps the screens within the two arrays below, which have kMaxTiles entries.
        const uint32_t s = std::min(group->numWindows, kMaxTiles);
        QEL_LOG_DEBUG(Log(), "Assigning %u window%s to %u screen%s:", n, n == 1 ? "" : "s", s,
                      s == 1 ? "" : "s");
        uint32_t tiles[kMaxTiles], preferred[kMaxTiles];
        QelAppRendererDistributeTiles_(n, s, r->numPreferred, r->layoutOptions.equalSizeMode, tiles,
                                       preferred);
        uint32_t at = 0, shift = 0;
        for (uint32_t i = 0; i < s && at < n; ++i)
        {
            // The distribution may give a screen nothing; it is skipped and at stays where it is,
            // so the filled tiles remain contiguous in layoutRects and layoutTiles.
            if (tiles[i] == 0)
                continue;
            const QelRectangle c = ClientOf(&group->windows[i]);
            const uint32_t w = uint32_t(std::max(c.maxX - c.minX, 0));
            const uint32_t h = uint32_t(std::max(c.maxY - c.minY, 0));
            // The cap also tames a wrapped preferred count: with 5 tiles and a count just below
            // zero, which is a huge unsigned number, 5 is passed.
            QelLayoutMakerGetLayout(&r->layoutMaker, tiles[i], std::min(preferred[i], tiles[i]), w,
                                    h, &r->layoutRects[at], &r->layoutTiles[at]);
            // Ranks must be comparable across screens, because AssignWindows treats tiles of equal
            // rank as interchangeable. Suppose the previous screen ended at rank 1 and this one
            // came back as 0, 0. If the adjoining tiles have the same size the shift is 1 and the
            // ranks become 1, 1; otherwise it is 2 and they become 2, 2. Two tiles on two screens
            // get different ranks whatever their sizes.
            if (at != 0)
            {
                const QelRectangle& last = r->layoutRects[at - 1];
                const QelRectangle& first = r->layoutRects[at];
                const bool same = last.maxX - last.minX == first.maxX - first.minX &&
                                  last.maxY - last.minY == first.maxY - first.minY;
                shift = r->layoutTiles[at - 1] + ((same && !(s == 2 && n == 2)) ? 0 : 1);
                for (uint32_t k = 0; k < tiles[i]; ++k)
                    r->layoutTiles[at + k] += shift;
            }
            for (uint32_t k = 0; k < tiles[i]; ++k)
            {
                const QelRectangle& t = r->layoutRects[at + k];
                QEL_LOG_ERROR(Log(), "Window %u -> Screen %u. Size=%ux%u. Rank=%u", at + k, i,
                              uint32_t(t.maxX - t.minX), uint32_t(t.maxY - t.minY),
                              r->layoutTiles[at + k]);
            }
            at += tiles[i];
        }
        FixPreviewZOrder(r);
    }
    QelAfWindowGroupRemoveReference(group);
}

// ---------------------------------------------------------------- step 4

void AssignWindows(QelAppRenderer* r)
{
    // With no preferred participants and equal sizes, one tile is as good as another, so a source
    // may keep its tile without comparing ranks.
    const bool free = r->numPreferred == 0 && r->layoutOptions.equalSizeMode;
    QelConferenceSceneParticipant* preference[kMaxTiles] = {};
    {
        // Held while the display list is walked, with a video's own mutex taken inside it. Code
        // that holds a video's mutex must therefore not go on to take sourceMutex;
        // QelAppRendererSetVideoMode closes its video locks before it changes a list.
        QelMutexLocker lock(&r->sourceMutex);
        QelVector_QelRemoteSource* display = &r->sourceLists[QEL_APP_RENDERER_LIST_DISPLAY];
        const uint32_t shown = std::min(r->numDisplayedSources, Size(display));
        uint32_t plan[kMaxTiles];
        // plan maps a display index to a tile and starts with the two equal. The loop below
        // changes it by swapping entries, so it stays a permutation and no tile is given twice.
        for (uint32_t i = 0; i < kMaxTiles; ++i)
            plan[i] = i;
        auto current = [&](uint32_t t, const QelAppVideo* v)
        { return RouterSelected(r, t) ? v->altWindowIndex : v->windowIndex; };
        // A source keeps its tile when the new layout has one of the same size there.
        for (uint32_t t = 0; t < shown; ++t)
        {
            QelAppVideo* v = QelAppVideoGet_(r, &display->begin[t]);
            if (!v)
                continue;
            const uint32_t tile = current(t, v);
            // Suppose A and B are now displayed in that order, but A sat in tile 1 and B in tile
            // 0, with equal ranks. For A the entry holding 1 is found at index 1 and swapped, so
            // plan becomes 1, 0. B then already has its tile 0, and neither source moves on
            // screen.
            if (tile != kNoWindow && tile < shown && tile != plan[t] &&
                (free || r->layoutTiles[tile] == r->layoutTiles[plan[t]]))
            {
                const uint32_t other = uint32_t(std::find(plan, plan + shown, tile) - plan);
                if (other < shown)
                    std::swap(plan[t], plan[other]);
            }
            QelAppVideoRelease_(r, v);
        }
        for (uint32_t t = 0; t < shown; ++t)
        {
            QelRemoteSource* s = &display->begin[t];
            QelAppVideo* v = QelAppVideoGet_(r, s);
            if (!v)
                continue;
            const bool alternate = RouterSelected(r, t);
            uint32_t previous;
            {
                // The index is read and replaced under one lock; previous then tells a new
                // assignment from a move or a kept tile.
                QelMutexLocker videoLock(&v->mutex);
                uint32_t& field = alternate ? v->altWindowIndex : v->windowIndex;
                previous = field;
                field = plan[t];
            }
            const QelRemoteParticipant participant = QelRemoteSourceGetParticipant(s);
            QelAppParticipantData* d = QelAppParticipantDataGet_(r, &participant);
            // The source has its tile index by now but contributes no preference, so its entry
            // stays null and is closed up below. The video record must be released on this path as
            // well.
            if (!d)
            {
                QEL_LOG_DEBUG(Log(), "QelAppParticipantData is NULL");
                QelAppVideoRelease_(r, v);
                continue;
            }
            preference[plan[t]] = d->sceneParticipant;
            const char* name = QelAppSourceOwnerName_(s);
            // Coming from no tile, a source in a router-selected place gets its alternate stream
            // here, unless it already has one or the renderer runs without streams. Sources in
            // other places get no stream from this step.
            if (previous == kNoWindow)
            {
                QEL_LOG_INFO(Log(), "#%u: %s assigned to window %u", uint32_t(d->position), name,
                             plan[t]);
                v->sourceSlot = s;
                QelMutexLocker videoLock(&v->mutex);
                if (QelAppRendererRenderMode_(r) != QEL_APP_RENDERER_MODE_NO_STREAMS && alternate &&
                    !v->altStream)
                    v->altStream = QelConferenceSceneParticipantCreateStream(
                        d->sceneParticipant, QelAppSourceName_(s), QelRemoteSourceGetType(s), true,
                        true, v);
            }
            else if (previous != plan[t])
                QEL_LOG_INFO(Log(), "#%u: %s moved from window %u to window %u",
                             uint32_t(d->position), name, previous, plan[t]);
            else
                QEL_LOG_INFO(Log(), "#%u: %s kept in window %u", uint32_t(d->position), name,
                             plan[t]);
            QelAppVideoRelease_(r, v);
            if (QelRemoteSourceGetType(s) == QEL_SOURCETYPE_VIDEO &&
                !SynchronizeAudioVideo(r, s, false))
                QEL_LOG_ERROR(Log(), "Failed apply video delay to avoid lip sync");
            QelAppParticipantDataRelease_(r, d);
        }
        // Sources beyond the tiles lose their index and stream. Resetting the index to kNoWindow
        // matters: when such a source comes back it is seen as new and its alternate stream can be
        // created again.
        for (uint32_t t = shown; t < Size(display); ++t)
        {
            QelRemoteSource* s = &display->begin[t];
            if (QelAppVideo* v = QelAppVideoGet_(r, s))
            {
                {
                    QelMutexLocker videoLock(&v->mutex);
                    const bool alternate = RouterSelected(r, t);
                    (alternate ? v->altWindowIndex : v->windowIndex) = kNoWindow;
                    QelConferenceSceneStream** stream = alternate ? &v->altStream : &v->mainStream;
                    if (*stream)
                    {
                        QelConferenceSceneStreamSetDelay(*stream, 0, 0);
                        DestroyStream(stream);
                    }
                }
                QelAppVideoRelease_(r, v);
            }
            QEL_LOG_INFO(Log(), "#%s not displayed. No more windows.", QelAppSourceOwnerName_(s));
        }
    }
    // preference was filled by tile number, so it may have holes. They are closed in place: P0,
    // null, P2 becomes P0, P2 with a count of 2. The write index never passes the read index, so
    // no entry is overwritten before it is read.
    uint32_t count = 0;
    for (QelConferenceSceneParticipant* p : preference)
        if (p)
            preference[count++] = p;
    if (count < kMaxTiles)
        preference[count] = nullptr;
    QelConferenceSceneSetPreference(r->conferenceScene, preference, count);
}

// ---------------------------------------------------------------- step 5

void ShowParameters(QelAppRenderer* r)
{
    // cpuMutex covers the whole call, so the show parameters are not compared and sent by two
    // threads at once along this path.
    QelMutexLocker lock(&r->cpuMutex);
    QelAppRendererSendShowParametersIfModified_(r, true);
}

// The order matters because the steps feed one another. The display list sets the number of tiles,
// which snapping and layout read; the layout sets the ranks, which the assignment reads. A caller
// that leaves out a step works with that step's earlier results.
void RunSteps(QelAppRenderer* r, uint32_t reasons)
{
    if (reasons & QEL_APP_RENDERER_UPDATE_SOURCES)
        BuildDisplayList(r);
    if (reasons & QEL_APP_RENDERER_UPDATE_SNAP)
        Snap(r);
    if (reasons & QEL_APP_RENDERER_UPDATE_LAYOUT)
        LayOut(r);
    if (reasons & QEL_APP_RENDERER_UPDATE_WINDOWS)
        AssignWindows(r);
    if (reasons & QEL_APP_RENDERER_UPDATE_SHOW)
        ShowParameters(r);
}

void LogUpdate()
{
    QEL_LOG_DEBUG(Log(), "Calling Renderer update");
}

} // namespace

// ---------------------------------------------------------------- the update

void QelAppRendererUpdate(QelAppRenderer* r, uint32_t reasons)
{
    {
        QelMutexLocker lock(&r->updateMutex);
        if (r->updating)
        {
            QEL_LOG_DEBUG(Log(), "Deferring update");
            r->updateMask |= reasons;
            return;
        }
        // The mask is empty whenever no update runs, since the loop below clears updating only
        // after finding it empty under the same lock.
        QEL_ASSERT(r->updateMask == 0);
        r->updating = 1;
    }
    for (;;)
    {
        RunSteps(r, reasons);
        QelMutexLocker lock(&r->updateMutex);
        // Testing the mask and clearing updating under one lock means no request is lost: it
        // either lands in the mask before the test, or finds updating at 0 and runs itself.
        // Several deferred requests are merged into one further pass.
        if (r->updateMask == 0)
        {
            r->updating = 0;
            return;
        }
        reasons = r->updateMask;
        r->updateMask = 0;
    }
}

void QelAppRendererDistributeTiles_(uint32_t n, uint32_t s, uint32_t numPreferred, bool equalSize,
                                    uint32_t* tiles, uint32_t* preferred)
{
    // Both arrays need s entries. The early returns and the later cases rely on this zeroing for
    // the entries they do not set.
    std::fill(tiles, tiles + s, 0u);
    std::fill(preferred, preferred + s, 0u);
    if (s == 0)
        return;
    // With a screen for each tile, the first n screens get one tile and the rest none.
    if (s >= n)
    {
        std::fill(tiles, tiles + n, 1u);
        return;
    }
    // The first s - 1 screens show one tile each and the last takes the rest. With 7 tiles, 3
    // screens and 2 preferred this gives 1, 1, 5, and the last screen has 2 - 2 = 0 preferred.
    if (numPreferred != 0)
    {
        std::fill(tiles, tiles + s - 1, 1u);
        tiles[s - 1] = n - (s - 1);
        // Below s - 1 the count wraps, which the layout maker reads as all preferred.
        preferred[s - 1] = numPreferred - (s - 1);
        return;
    }
    // Divides evenly, with the earlier screens taking the remainder: 7 tiles on 3 screens give 9/3
    // = 3, 8/3 = 2 and 7/3 = 2.
    if (equalSize)
    {
        for (uint32_t i = 0; i < s; ++i)
            tiles[i] = (n + s - 1 - i) / s;
        return;
    }
    // Gives every screen but the last a square number of tiles. With 10 tiles on 2 screens, c
    // grows to 2 because 2*4 - 2 = 6 fits in 10, and stops there because 2*9 - 4 = 14 does not.
    // The first screen gets 4 and the last the remaining 6. The arithmetic is 64 bits wide so that
    // the products cannot overflow.
    uint32_t left = n;
    for (uint32_t i = 0; i + 1 < s; ++i)
    {
        const uint64_t d = s - i;
        uint64_t c = 1;
        while (d * (c + 1) * (c + 1) - 2 * c <= left)
            ++c;
        tiles[i] = uint32_t(std::min<uint64_t>(c * c, left));
        left -= tiles[i];
    }
    tiles[s - 1] = left;
}

// Returns true only when the automatic count changed; running an update is left to the caller. It
// reads the ranges and display list of the last rebuild, so it reflects list changes only after
// BuildDisplayList has run.
bool QelAppRendererCalcNumPreferred(QelAppRenderer* r)
{
    if (!r->numPreferredAuto)
        return false;
    // Everything displayed before the router-selected range counts as preferred from the start.
    uint32_t n = r->altRangeBegin;
    const int64_t now = QelTimeGetCurrentMonotonicTime();
    {
        QelMutexLocker lock(&r->sourceMutex);
        const QelVector_QelRemoteSource* display = &r->sourceLists[QEL_APP_RENDERER_LIST_DISPLAY];
        for (uint32_t i = r->altRangeBegin; i < r->altRangeEnd && i < Size(display); ++i)
        {
            const QelRemoteParticipant p = QelRemoteSourceGetParticipant(&display->begin[i]);
            QelAppParticipantData* d = QelAppParticipantDataGet_(r, &p);
            if (!d)
                continue;
            // Counts a participant that is the loudest, at position 0, or whose selection changed
            // within kRecentSpeaker. If the range begins at 2 and holds the loudest, one recent
            // and one older participant, n ends at 4.
            if (!(d->position != 0 && now - d->selectedTime > kRecentSpeaker))
                ++n;
            QelAppParticipantDataRelease_(r, d);
        }
    }
    if (n == r->numPreferred)
        return false;
    r->numPreferred = n;
    QelConferenceSceneSetNumPreferred(r->conferenceScene, int32_t(n));
    QEL_LOG_INFO(Log(), "Auto num preferred = %u", n);
    return true;
}

// -1 switches to automatic counting, other values fix the count. If the count stays the same no
// update runs, even when the automatic flag has changed.
void QelAppRendererSetNumPreferredParticipants(QelAppRenderer* r, int32_t n)
{
    bool changed;
    if (n == -1)
    {
        r->numPreferredAuto = 1;
        changed = QelAppRendererCalcNumPreferred(r);
    }
    else
    {
        changed = uint32_t(n) != r->numPreferred;
        r->numPreferred = uint32_t(n);
        r->numPreferredAuto = 0;
        // The scene takes -1 where the renderer's own field uses 0 for no preferred participants.
        QelConferenceSceneSetNumPreferred(r->conferenceScene, n == 0 ? -1 : n);
    }
    if (!changed)
        return;
    QelAppRendererUpdate(r, QEL_APP_RENDERER_UPDATE_SNAP | QEL_APP_RENDERER_UPDATE_LAYOUT |
                                QEL_APP_RENDERER_UPDATE_WINDOWS | QEL_APP_RENDERER_UPDATE_SHOW);
    LogUpdate();
}

void QelAppRendererSetVideoWindowPosition(QelAppRenderer* r, const QelRectangle* rect)
{
    QelWindowSetPosition(&r->conferenceWindow, rect);
    QelAppRendererCalcNumPreferred(r);
    // The snap step is left out of this request, so the rectangle just set is not resized by it.
    QelAppRendererUpdate(r, QEL_APP_RENDERER_UPDATE_LAYOUT | QEL_APP_RENDERER_UPDATE_WINDOWS);
    LogUpdate();
    uint32_t width, height;
    // Without a local window the requested rectangle gives the size, and its corners may come in
    // either order. Otherwise the client area is read back, as it can differ from the outer
    // rectangle that was set.
    if (r->glReadParams.enabled && r->glReadParams.noLocalWindow)
    {
        width = uint32_t(std::abs(rect->maxX - rect->minX));
        height = uint32_t(std::abs(rect->maxY - rect->minY));
    }
    else
    {
        const QelRectangle c = QelWindowGetClientArea(&r->conferenceWindow);
        width = uint32_t(std::max(c.maxX - c.minX, 0));
        height = uint32_t(std::max(c.maxY - c.minY, 0));
    }
    QelConferenceSceneResize(r->conferenceScene, width, height, true);
}

void QelAppRendererSnapResize(QelAppRenderer* r, uint32_t* width, uint32_t* height,
                              uint32_t windowWidth, uint32_t windowHeight, uint32_t minWidth,
                              uint32_t minHeight, uint32_t maxWidth, uint32_t maxHeight,
                              uint32_t mode)
{
    // Without tiles, width and height keep the caller's values and nothing is stored.
    if (r->numLayoutRects == 0)
        return;
    QelLayoutMakerSnapResize(&r->layoutMaker, r->numLayoutRects, r->numPreferred, width, height,
                             windowWidth, windowHeight, minWidth, minHeight, maxWidth, maxHeight,
                             mode == 0, mode == 1);
    // The result is kept as the starting size of the next Snap step.
    r->clientWidth = int32_t(*width);
    r->clientHeight = int32_t(*height);
}

// ---------------------------------------------------------------- video modes

QelFloatingWindow* QelAppRendererSetVideoMode(QelAppRenderer* r, QelRemoteSource* source,
                                              uint32_t mode)
{
    // Each path from here on must reach the release at the end, since the record is held for the
    // whole change. The return value is the floating window created by this call, and null for
    // other modes, for an unchanged mode 4 or when creation failed.
    QelAppVideo* v = QelAppVideoGet_(r, source);
    if (!v)
        return nullptr;
    const bool share = QelRemoteSourceGetType(source) == QEL_SOURCETYPE_APPLICATION;
    QelFloatingWindow* created = nullptr;
    QelFloatingWindow* released = nullptr;
    uint32_t old;
    {
        QelMutexLocker lock(&v->mutex);
        old = v->videoMode;
    }
    // The window is built before the video's mutex is taken and stored in the record under it
    // further down. If construction fails, only the raw block is given back.
    if (mode == 4 && old != 4)
    {
        auto* f = static_cast<QelFloatingWindow*>(
            QelAllocatorAllocate(r->allocator, sizeof(QelFloatingWindow)));
        if (f && QelFloatingWindowConstruct(f, source, 1280, 720, r))
        {
            created = f;
            r->haveFloatingShare = 1;
        }
        else if (f)
            QelAllocatorDeallocate(r->allocator, f, sizeof *f);
    }
    bool changed = false;
    if (!(mode == 4 && old == 4))
    {
        QelMutexLocker lock(&v->mutex);
        if (mode != v->videoMode)
        {
            changed = true;
            v->videoMode = mode;
            if (mode == 4)
                v->floatingWindow = created;
            // The old window is only detached here. It is released after the lock is gone, because
            // ReleaseFloatingWindow takes the same mutex.
            if (old == 4)
            {
                released = v->floatingWindow;
                v->floatingWindow = nullptr;
            }
        }
    }
    if (released)
        ReleaseFloatingWindow(released, v);
    if (changed)
    {
        {
            QelMutexLocker lock(&v->mutex);
            // Forgets both tiles, so the next assignment treats the source as new rather than as
            // moved.
            v->windowIndex = v->altWindowIndex = kNoWindow;
        }
        // Leaves the list that belonged to the old mode. A docked share is also dropped from the
        // display list at once, instead of remaining there until the next rebuild.
        if (old == 3)
            RemoveSourceFromList(r, source, QEL_APP_RENDERER_LIST_MODE3);
        else if (old == 2)
            RemoveSourceFromList(r, source, QEL_APP_RENDERER_LIST_MODE2);
        else if (old == 1 && share)
        {
            RemoveSourceFromList(r, source, QEL_APP_RENDERER_LIST_DOCKED);
            RemoveSourceFromList(r, source, QEL_APP_RENDERER_LIST_DISPLAY);
        }
        switch (mode)
        {
        case 0:
        {
            {
                QelMutexLocker lock(&v->mutex);
                DestroyStream(&v->mainStream);
                DestroyStream(&v->altStream);
            }
            if (QelAppRendererSourceInCall_(source))
                QelRemoteSourceHide(source);
            break;
        }
        case 1:
            if (share)
            {
                const QelRemoteParticipant p = QelRemoteSourceGetParticipant(source);
                QelAppParticipantData* d = QelAppParticipantDataGet_(r, &p);
                if (d && QelAppRendererRenderMode_(r) != QEL_APP_RENDERER_MODE_NO_STREAMS)
                {
                    QelMutexLocker lock(&v->mutex);
                    // A docked share gets a provisional tile 0 and a drawn size of 360 by 180
                    // before its stream is created; AssignWindows replaces the tile when the
                    // update below runs.
                    v->windowIndex = 0;
                    v->drawnWidth = 360;
                    v->drawnHeight = 180;
                    if (!v->mainStream)
                        v->mainStream = QelConferenceSceneParticipantCreateStream(
                            d->sceneParticipant, QelAppSourceName_(source),
                            QEL_SOURCETYPE_APPLICATION, true, false, v);
                }
                QelAppParticipantDataRelease_(r, d);
                AddSourceToList(r, source, QEL_APP_RENDERER_LIST_DOCKED);
            }
            else if (QelAppRendererSourceInCall_(source))
                QelRemoteSourceShowAuto(source);
            break;
        case 2:
            AddSourceToList(r, source, QEL_APP_RENDERER_LIST_MODE2);
            break;
        case 3:
            AddSourceToList(r, source, QEL_APP_RENDERER_LIST_MODE3);
            break;
        case 4:
        {
            QelMutexLocker lock(&v->mutex);
            DestroyStream(&v->mainStream);
            DestroyStream(&v->altStream);
            break;
        }
        default:
            break;
        }
        QelAppRendererCalcNumPreferred(r);
        // The lists have changed, so the full set of steps is requested, starting with the rebuild
        // of the display list.
        QelAppRendererUpdate(r, QEL_APP_RENDERER_UPDATE_ALL);
        LogUpdate();
        if (share)
            SetSelectedParticipantListSize(r);
    }
    QelAppVideoRelease_(r, v);
    return created;
}

// An unknown source reports 0, the same value as a source whose mode is 0.
uint32_t QelAppRendererGetVideoMode(QelAppRenderer* r, const QelRemoteSource* source)
{
    QelAppVideo* v = QelAppVideoGet_(r, source);
    if (!v)
        return 0;
    uint32_t mode;
    {
        QelMutexLocker lock(&v->mutex);
        mode = v->videoMode;
    }
    QelAppVideoRelease_(r, v);
    return mode;
}

// Replaces the caller's list with the application sources found among the remote participants,
// whatever their video mode.
void QelAppRendererGetWindowShareList(QelAppRenderer* r, QelVector_QelRemoteSource* list)
{
    QelVector_QelRemoteSourceClear(list);
    QelAppForEachRemoteSource_(r->localParticipant, QEL_SOURCETYPE_APPLICATION,
                               [&](QelRemoteParticipant*, QelRemoteSource* s)
                               { QelVector_QelRemoteSourcePushBack(list, s); });
}

void QelAppRendererGetSelectedParticipantList_(QelAppRenderer* r,
                                               QelVector_QelRemoteParticipant* list)
{
    QelVector_QelRemoteParticipantClear(list);
    // Held during the copy so that the selection cannot change halfway. Empty places are skipped,
    // so indices in list need not match those of selectedParticipants.
    QelMutexLocker lock(&r->selectedMutex);
    for (uint32_t i = 0; i < r->numSelectedParticipants; ++i)
        if (r->selectedParticipants[i].impl)
            QelVector_QelRemoteParticipantPushBack(list, &r->selectedParticipants[i]);
}

bool QelAppRendererHaveContentsShare(QelAppRenderer* r)
{
    return r->numDockedShares != 0;
}

bool QelAppRendererHaveFloatingContentsShare(QelAppRenderer* r)
{
    return r->haveFloatingShare != 0;
}

// Does not look for duplicates: adding a source twice lists it twice and, for a docked share,
// counts it twice.
void AddSourceToList(QelAppRenderer* r, const QelRemoteSource* source, uint32_t list)
{
    QelMutexLocker lock(&r->sourceMutex);
    QelVector_QelRemoteSource* v = &r->sourceLists[list];
    // Grows by doubling, with a minimum of 2: a full list of 3 reserves 6, an empty one 2.
    if (v->end == v->limit)
        QelVector_QelRemoteSourceReserve(v, std::max<QelSizeT>(2, 2 * Size(v)));
    QelVector_QelRemoteSourcePushBack(v, source);
    // The share count changes under the same lock as the list, because BuildDisplayList uses it to
    // find where the shares end.
    if (list == QEL_APP_RENDERER_LIST_DOCKED &&
        QelRemoteSourceGetType(source) == QEL_SOURCETYPE_APPLICATION)
        r->numDockedShares += 1;
}

// Removes the first equal entry; a source that is not in the list changes nothing, the share count
// included. The function returns right after erasing because the iterator and the end have moved.
// The test of numDockedShares keeps the unsigned count from wrapping below 0.
void RemoveSourceFromList(QelAppRenderer* r, const QelRemoteSource* source, uint32_t list)
{
    QelMutexLocker lock(&r->sourceMutex);
    QelVector_QelRemoteSource* v = &r->sourceLists[list];
    for (QelRemoteSource* s = v->begin; s != v->end; ++s)
    {
        if (!QelRemoteSourceEqual(s, source))
            continue;
        QelVector_QelRemoteSourceErase(v, s);
        if (list == QEL_APP_RENDERER_LIST_DOCKED &&
            QelRemoteSourceGetType(source) == QEL_SOURCETYPE_APPLICATION && r->numDockedShares)
            r->numDockedShares -= 1;
        return;
    }
}

// Drops one reference and destroys the window with the last. The count is guarded by the video's
// mutex, so the caller must not hold it.
void ReleaseFloatingWindow(QelFloatingWindow* f, QelAppVideo* v)
{
    bool last;
    {
        QelMutexLocker lock(&v->mutex);
        last = --f->refs == 0;
    }
    if (!last)
        return;
    // Read before the window is destroyed, since the allocator and the flag are still needed
    // afterwards.
    QelAppRenderer* r = f->renderer;
    f->refs = 1; // the window's own release below drops it to 0
    QelFloatingWindowRemoveReference(f);
    QelAllocatorDeallocate(r->allocator, f, sizeof *f);
    r->haveFloatingShare = 0;
}
