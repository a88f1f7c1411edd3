// The self-view preview, full screen through window groups, and the
// background picture.
#include <algorithm>

#include "QelAppFrameworkInternal.h"
#include "QelAppRendererSettings.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

namespace
{

// Runs the self-view preview, swaps the group of windows the renderer draws in and keeps the
// background picture. Preview state is guarded by previewMutex and the window groups by
// windowGroupMutex; window and group pointers are taken with a reference under the lock and used
// after it is let go. A switch into or out of full screen ends in QelAppRendererChangeWindowGroup,
// which uses up one reference of its caller, moves the preview along and then asks for a new
// layout. Camera frames enter through QelAppRendererUpdatePreview and go to the scene stream made
// when the preview was enabled.
QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

constexpr uint32_t kPipCorner = 3; // the corner the picture in picture always takes

// Returns raw storage, or null on failure; no constructor runs, so callers fill every field
// themselves before use.
template <typename T> T* Allocate(QelAllocator* allocator, size_t count = 1)
{
    return static_cast<T*>(QelAllocatorAllocate(allocator, sizeof(T) * count));
}

// The count must be the one given to Allocate, because the allocator is told the block's size
// again on release.
template <typename T> void Free(QelAllocator* allocator, T* block, size_t count = 1)
{
    QelAllocatorDeallocate(allocator, block, sizeof(T) * count);
}

// The group's window that shows the preview: its last, or its first when the
// preview is asked onto the first monitor.
QelWindow* PreviewWindowOf(const QelAppRenderer* r, QelAfWindowGroup* group)
{
    // An empty group has to be caught here, since numWindows - 1 would index outside the array.
    if (!group || group->numWindows == 0)
        return nullptr;
    // With three windows this gives windows[2], or windows[0] when previewMonitor is set.
    return r->previewMonitor ? &group->windows[0] : &group->windows[group->numWindows - 1];
}

// The pointer is read and its count raised under one lock, so a concurrent group change cannot
// drop the group in between. Returns null when there is no main group; otherwise the caller owes
// one QelAfWindowGroupRemoveReference.
QelAfWindowGroup* ReferenceMainGroup(QelAppRenderer* r)
{
    QelMutexLocker lock(&r->windowGroupMutex);
    QelAfWindowGroup* group = r->mainWindowGroup;
    if (group)
        group->refs += 1;
    return group;
}

// The number of preferred sources is worked out first, so that the update lays out with the new
// figure.
void UpdateAll(QelAppRenderer* r)
{
    QelAppRendererCalcNumPreferred(r);
    QelAppRendererUpdate(r, QEL_APP_RENDERER_UPDATE_ALL);
    QEL_LOG_DEBUG(Log(), "Calling Renderer update");
}

} // namespace

// ---------------------------------------------------------------- preview

void QelAppRendererEnablePreview(QelAppRenderer* r, bool enable, QelVideoCapturer* camera)
{
    bool changed;
    bool haveWindow;
    QelConferenceSceneStream* gone = nullptr;
    {
        // Only the switch of flag and stream happens under the lock; destroying the old stream and
        // updating the layout wait until it is released. Asking for the state already in force
        // changes nothing and returns early.
        QelMutexLocker lock(&r->previewMutex);
        changed = bool(r->previewEnabled) != enable;
        if (changed)
        {
            r->previewEnabled = enable;
            if (enable)
            {
                const QelString* name = camera ? QelVideoCapturerGetName(camera) : nullptr;
                const char* text = name ? QelStringGetCStr(name) : nullptr;
                r->previewStream = QelConferenceSceneParticipantCreateStream(
                    r->selfViewParticipant, text ? text : "", QEL_CONFERENCE_SCENE_SOURCE_VIDEO,
                    false, false, nullptr);
                // The flag stays set even if no stream could be made; QelAppRendererUpdatePreview
                // then finds a null stream and skips drawing.
                if (r->previewStream)
                {
                    QelConferenceSceneStreamSetDelay(r->previewStream, 0, 0);
                    // Only a camera whose position is 0 is mirrored; without a camera the picture
                    // stays as it is.
                    if (camera && QelVideoCapturerGetPosition(camera) == 0)
                        QelConferenceSceneStreamMirror(r->previewStream, true);
                }
            }
            else
            {
                gone = r->previewStream;
                r->previewStream = nullptr;
            }
        }
        haveWindow = r->previewWindow != nullptr;
    }
    if (!changed)
        return;
    // The capturer stops handing in frames before it disables the preview,
    // so no render is under way on the stream destroyed here.
    if (gone)
        QelConferenceSceneStreamDestroy(gone);
    // Without a preview window record the preview is part of the general layout, so turning it on
    // or off has to rebuild that layout.
    if (!haveWindow)
        UpdateAll(r);
    if (r->localParticipant)
        SetSelectedParticipantListSize(r);
}

void QelAppRendererSetPreviewMode(QelAppRenderer* r, uint32_t mode)
{
    {
        // A quick way out for an unchanged mode. The lock is then let go while the new record is
        // built, which is why the mode is compared again before the record is installed.
        QelMutexLocker lock(&r->previewMutex);
        if (r->previewMode == mode)
            return;
    }
    QelAfPreviewWindow* created = nullptr;
    // Mode 2 shows the preview as a tile and has no window record, so created stays null.
    if (mode == 2)
        QelSlabsSetPreviewMode(&r->slabs, QEL_SLABS_PREVIEW_TILE);
    else
    {
        created = Allocate<QelAfPreviewWindow>(r->allocator);
        if (!created)
        {
            QEL_LOG_ERROR(Log(), "QelAllocatorAllocate() returned error!");
            return;
        }
        *created = {1, r, nullptr, nullptr};
        // The record starts with one reference, held by this call. Mode 3 leaves its group and
        // window null; other modes borrow a window of the main group, referenced before
        // previewMutex is taken.
        if (mode != 3)
        {
            created->group = ReferenceMainGroup(r);
            created->window = PreviewWindowOf(r, created->group);
        }
        if (mode == 1)
        {
            QelSlabsSetPreviewMode(&r->slabs, QEL_SLABS_PREVIEW_PIP);
            QelSlabsSetPreviewPipPosition(&r->slabs, kPipCorner);
        }
    }
    QelAfPreviewWindow* old = nullptr;
    bool replaced = false;
    bool tileInvolved = false;
    {
        QelMutexLocker lock(&r->previewMutex);
        // Another call may have set the same mode meanwhile. In that case the new record is not
        // installed and goes away with this call's reference below.
        if (r->previewMode != mode)
        {
            old = r->previewWindow;
            r->previewWindow = created;
            if (created)
                created->refs += 1;
            // Entering or leaving the tile mode changes how many tiles there are; it is worked out
            // before previewMode is overwritten.
            tileInvolved = r->previewMode == 2 || mode == 2;
            r->previewMode = mode;
            replaced = true;
        }
    }
    // Drops this call's own reference: an installed record goes from 2 to 1, an unused one from 1
    // to 0.
    QelAfPreviewWindowRemoveReference(created);
    if (replaced)
    {
        if (tileInvolved)
            UpdateAll(r);
        QelAfPreviewWindowRemoveReference(old);
    }
    if (r->localParticipant)
        SetSelectedParticipantListSize(r);
}

// Moves nothing by itself: the flag is read the next time a preview window is picked, on a mode
// change or a change of window group.
void QelAppRendererSetPreviewMonitor(QelAppRenderer* r, bool flag)
{
    r->previewMonitor = flag;
}

void QelAppRendererSetPreviewPipPosition(QelAppRenderer* r, uint32_t corner)
{
    r->previewPipPosition = corner;
}

void QelAppRendererUpdatePreview(QelAppRenderer* r, QelVideoFrame* frame)
{
    QelAfPreviewWindow* held = nullptr;
    QelConferenceSceneStream* stream;
    {
        QelMutexLocker lock(&r->previewMutex);
        if (!r->previewEnabled)
            return;
        // The window record is kept alive by a reference for the rest of the call. The stream has
        // no such count, so frames must have stopped before the preview is disabled.
        held = r->previewWindow;
        if (held)
            held->refs += 1;
        stream = r->previewStream;
    }
    if (stream)
    {
        // Pictures at least as high as wide get the scaling value 1: 480x640 and 480x480 do,
        // 640x480 gets 0.
        if (r->letterBoxScaling)
            QelSlabsStreamSetImageScalling(stream, QelVideoFrameGetHeight(frame) >=
                                                       QelVideoFrameGetWidth(frame));
        QelConferenceSceneStreamRender(stream, frame);
    }
    QelAfPreviewWindowRemoveReference(held);
}

// ---------------------------------------------------------------- full screen

void QelAppRendererEnableFullScreen(QelAppRenderer* r, uint32_t numMonitors,
                                    const int32_t* monitors)
{
    QelAllocator* a = r->allocator;
    auto* group = Allocate<QelAfWindowGroup>(a);
    if (!group)
        return;
    // Zero monitors asked for means all of them, with a negative system count taken as none. A
    // non-null monitors array must therefore hold n entries in that case too.
    const uint32_t n =
        numMonitors != 0 ? numMonitors : uint32_t(std::max(QelWindowGetNumMonitors_(), 0));
    *group = {1, r, n, nullptr};
    if (n != 0 && !(group->windows = Allocate<QelWindow>(a, n)))
    {
        Free(a, group);
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
    {
        QelWindow* w = &group->windows[i];
        const int32_t monitor = monitors ? monitors[i] : int32_t(i);
        if (!QelWindowConstructFullScreen_(w, monitor, "Zelto", OnFullScreenWindowEvent, group, a))
        {
            QEL_LOG_ERROR(Log(), "Could not create the full screen window on monitor %d", monitor);
            // Only windows already built are destructed, in reverse: a failure at index 2 undoes 1
            // and 0 and leaves the failed one alone.
            while (i-- > 0)
                QelWindowDestruct(&group->windows[i]);
            Free(a, group->windows, n);
            Free(a, group);
            return;
        }
        QelWindowSetDragMode(w, false);
        SetBackgroundScaling(w, r->backgroundScaling);
    }
    // Hands over the reference the group was created with; it must not be used or released here
    // afterwards.
    QelAppRendererChangeWindowGroup(r, group);
}

void QelAppRendererDisableFullScreen(QelAppRenderer* r)
{
    {
        QelMutexLocker lock(&r->windowGroupMutex);
        // The extra reference is for QelAppRendererChangeWindowGroup to use up; without it each
        // return from full screen would eat into the default group's own count.
        r->defaultWindowGroup->refs += 1;
    }
    QelAppRendererChangeWindowGroup(r, r->defaultWindowGroup);
}

// Takes over one reference of the caller. For a new group the count runs 1, then 2 for the
// renderer, then 3 for the preview; a preview with no group gives its share back, and the last
// line drops the caller's, which leaves 2 or 1.
void QelAppRendererChangeWindowGroup(QelAppRenderer* r, QelAfWindowGroup* group)
{
    QelAfWindowGroup* old;
    {
        QelMutexLocker lock(&r->windowGroupMutex);
        old = r->mainWindowGroup;
        r->mainWindowGroup = group;
        group->refs += 1;
    }
    if (old == r->defaultWindowGroup && !r->glReadParams.enabled)
        QelWindowHide(&r->conferenceWindow);
    QelAfWindowGroupRemoveReference(old);

    // The preview's reference to the new group is taken before previewMutex:
    // the two mutexes are never held together. Unused, it goes again.
    {
        QelMutexLocker lock(&r->windowGroupMutex);
        group->refs += 1;
    }
    QelAfWindowGroup* released = group;
    {
        QelMutexLocker lock(&r->previewMutex);
        QelAfPreviewWindow* preview = r->previewWindow;
        // A preview without a group, as in mode 3, is left alone. Otherwise group and window
        // change together, because the window pointer points into the group's array.
        if (preview && preview->group)
        {
            released = preview->group;
            preview->group = group;
            preview->window = PreviewWindowOf(r, group);
        }
    }
    QelAfWindowGroupRemoveReference(released);

    QelAppRendererCalcNumPreferred(r);
    QelAppRendererUpdate(r, QEL_APP_RENDERER_UPDATE_LAYOUT | QEL_APP_RENDERER_UPDATE_WINDOWS |
                                QEL_APP_RENDERER_UPDATE_SHOW);
    QEL_LOG_DEBUG(Log(), "Calling Renderer update");
    for (uint32_t i = 0; i < group->numWindows; ++i)
        QelWindowShow(&group->windows[i]);
    QelAfWindowGroupRemoveReference(group);
}

void OnFullScreenWindowEvent(QelWindow* window, QelWindowEvent event, void* eventData, void* data)
{
    auto* group = static_cast<QelAfWindowGroup*>(data);
    QelAppRenderer* r = group->renderer;
    if (event == QEL_WINDOW_EVENT_TIMER)
    {
        QelAppRendererDrawBackground(r, window);
        return;
    }
    // The range test depends on the order of the event values between close and mouse wheel; timer
    // events have been dealt with above.
    if (event < QEL_WINDOW_EVENT_CLOSE || event > QEL_WINDOW_EVENT_MOUSE_WHEEL || !r->eventCallback)
        return;
    // The window's place in the group's array is its index for the application, so window must be
    // an element of group->windows.
    const QelAppRendererEventParams params = {1, 1, int32_t(window - group->windows),
                                              QEL_APP_RENDERER_ITEM_WINDOW, nullptr};
    r->eventCallback(event, eventData, &params, r->userData);
}

// ---------------------------------------------------------------- background

void QelAppRendererSetBackgroundImage(QelAppRenderer* r, const QelYuv420Image* image,
                                      uint32_t scaling)
{
    // An own copy: the caller may reuse its buffers.
    QelYuv420ImageAssign(&r->backgroundImage, image);
    QelYuv420ImageMakeExclusive(&r->backgroundImage);
    // Stored before the windows are gone through, since QelAppRendererDrawBackground reads it. The
    // picture is kept even when no group exists to show it.
    r->backgroundScaling = scaling;
    QelAfWindowGroup* group = ReferenceMainGroup(r);
    if (!group)
        return;
    for (uint32_t i = 0; i < group->numWindows; ++i)
    {
        SetBackgroundScaling(&group->windows[i], scaling);
        QelAppRendererDrawBackground(r, &group->windows[i]);
    }
    QelAfWindowGroupRemoveReference(group);
}

// Maps the background setting to the window's own scaling value. Setting 3 shares the value of 2
// because its tiling is done on the picture itself; unknown settings leave the window unchanged.
void SetBackgroundScaling(QelWindow* window, uint32_t scaling)
{
    switch (scaling)
    {
    case 0:
        QelWindowSetImageScaling(window, 1);
        break;
    case 1:
        QelWindowSetImageScaling(window, 2);
        break;
    case 2:
    case 3:
        QelWindowSetImageScaling(window, 0);
        break;
    default:
        break;
    }
}

namespace
{

// dst's visible area filled with repeats of src.
void TilePlane(const QelPlane* src, const QelPlane* dst)
{
    const uint64_t sw = QelPlaneGetWidth(src), sh = QelPlaneGetHeight(src);
    const uint64_t dw = QelPlaneGetWidth(dst), dh = QelPlaneGetHeight(dst);
    const uint8_t* s = QelPlaneGetStartPixel(src);
    uint8_t* d = QelPlaneGetStartPixel(dst);
    const uint64_t sp = QelPlaneGetPitch(src), dp = QelPlaneGetPitch(dst);
    // An empty source would divide by zero in the row choice and never advance the column loop.
    if (sw == 0 || sh == 0)
        return;
    for (uint64_t y = 0; y < dh; ++y)
    {
        // Rows repeat by remainder: with 3 source rows, row 5 copies source row 2. Across, a 4
        // wide source fills 10 pixels as 4, 4 and 2.
        const uint8_t* row = s + (y % sh) * sp;
        uint8_t* out = d + y * dp;
        for (uint64_t x = 0; x < dw; x += sw)
            std::copy_n(row, std::min(sw, dw - x), out + x);
    }
}

} // namespace

// Works on the renderer's stored picture and takes only the client size from the window. The
// enlarged picture replaces the stored one, so later calls for windows it covers return early.
void QelAppRendererDrawBackground(QelAppRenderer* r, QelWindow* window)
{
    QelYuv420Image* image = &r->backgroundImage;
    const uint64_t iw = QelYuv420ImageGetWidth(image), ih = QelYuv420ImageGetHeight(image);
    if (iw == 0 || ih == 0 || r->backgroundScaling != 3)
        return;
    const QelRectangle client = QelWindowGetClientArea(window);
    const uint64_t cw = uint64_t(std::max(client.maxX - client.minX, 0));
    const uint64_t ch = uint64_t(std::max(client.maxY - client.minY, 0));
    if (iw >= cw && ih >= ch)
        return;
    // Rounds up to whole repeats so that the pattern still joins when tiled again: 100x100 for a
    // 250x180 client gives 3 by 2, a 300x200 picture.
    const uint64_t across = (cw + iw - 1) / iw, down = (ch + ih - 1) / ih;
    QelYuv420Image tiled;
    if (!QelYuv420ImageConstruct(&tiled, QelUint(across * iw), QelUint(down * ih), r->allocator,
                                 r->allocator))
    {
        QEL_LOG_ERROR(Log(), "Could not tile the background image");
        return;
    }
    TilePlane(QelYuv420ImageGetYConst(image), QelYuv420ImageGetYConst(&tiled));
    TilePlane(QelYuv420ImageGetUConst(image), QelYuv420ImageGetUConst(&tiled));
    TilePlane(QelYuv420ImageGetVConst(image), QelYuv420ImageGetVConst(&tiled));
    QelYuv420ImageAssign(image, &tiled);
    QelYuv420ImageDestruct(&tiled);
}

void QelAppRendererSetBackgroundColor(QelAppRenderer*, uint8_t, uint8_t, uint8_t) {}
