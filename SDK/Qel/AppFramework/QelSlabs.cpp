/*
 * Shows a conference as flat tiles and tells the owner which stream and slot sizes and states have
 * changed. Calls from outside change streams or settings under slabsMutex and mark the layout
 * dirty; the next frame callback then re-lays the tiles, adjusts the number of screens and
 * collects reports, which go to the owner once the mutex is free. Screens belong to display
 * positions, not to streams, so an image goes to whichever screen holds its stream's current
 * position. The plug-in tables connect these functions to the generic conference scene.
 */
#include "QelSlabs.h"

#include <algorithm>

#include "QelAppFrameworkInternal.h"
#include "SDK/Qel/Utils/QelAlgorithm.h"
#include "SDK/Qel/Utils/QelAlgorithmT.h"

namespace
{

// Reported along with each size. New streams start with a last rate of 0, so their first displayed
// size counts as a change.
constexpr uint32_t kFrameRate = 30;
// Bounds the slot arrays and the rectangles in Layout, so the number of displayed tiles must not
// exceed it; Relay trims its lists to keep that rule.
constexpr uint32_t kMaxTiles = QEL_CONFERENCE_SCENE_MAX_SLOTS;

QelSlabsStream* StreamOf(QelConferenceSceneStream* stream)
{
    // The cast needs base to sit at the very start of QelSlabsStream; SlabsOf needs the same of
    // QelSlabs.
    return reinterpret_cast<QelSlabsStream*>(stream);
}

QelSlabs* SlabsOf(QelConferenceScene* scene)
{
    return reinterpret_cast<QelSlabs*>(scene);
}

bool IsRemoteVideo(const QelSlabsStream* s)
{
    // Together with IsShare this splits the remote streams in two. A local stream is neither, even
    // when its source is a window share.
    return s->base.remote && s->base.sourceType != QEL_CONFERENCE_SCENE_SOURCE_WINDOW_SHARE;
}

bool IsShare(const QelSlabsStream* s)
{
    return s->base.remote && s->base.sourceType == QEL_CONFERENCE_SCENE_SOURCE_WINDOW_SHARE;
}

// Sizes that moved by a single point are the same size: layouts that round
// differently from frame to frame must not flood the owner with reports.
bool Differs(uint32_t a, uint32_t b)
{
    // Subtracts the smaller from the larger so that the unsigned result cannot wrap: 640 and 641
    // count as equal, 640 and 642 do not.
    return (a > b ? a - b : b - a) > 1;
}

uint32_t NumScreens(const QelSlabs* s)
{
    return static_cast<uint32_t>(s->screens.end - s->screens.begin);
}

QelSlabsScreen* ScreenAt(QelSlabs* s, uint32_t index)
{
    return static_cast<QelSlabsScreen*>(s->screens.begin[index]);
}

// The stream's screen when it is displayed; the caller holds slabsMutex.
QelVideoScreen* DisplayedScreen(QelSlabsStream* stream)
{
    QelSlabs* s = stream->participant->slabs;
    if (stream->displayIndex >= NumScreens(s))
        return nullptr;
    // The pointer is good just while slabsMutex stays held, because a frame or a stop may destroy
    // the screen as soon as the mutex is free.
    return &ScreenAt(s, stream->displayIndex)->screen;
}

void ShowLabel(QelSlabs* s, QelSlabsScreen* screen, bool on)
{
    if (on)
        QelSceneGroupAddItem(&s->screenGroup, QelSceneLabelGetItem(&screen->label));
    else
        QelSceneGroupRemoveItem(&s->screenGroup, QelSceneLabelGetItem(&screen->label));
}

// Screens leave from the end and join at the end; one that cannot be made is
// left out, so that the frame goes on with fewer screens.
void SetNumScreens(QelSlabs* s, uint32_t count)
{
    // Each screen leaves the vector and the group before it is destroyed, so neither is left
    // pointing at freed memory. Its label is in the group just while labels are shown, hence the
    // check.
    while (NumScreens(s) > count)
    {
        QelSlabsScreen* screen = ScreenAt(s, NumScreens(s) - 1);
        QelVector_QelVoidPtrPopBack(&s->screens);
        if (s->labelsShown)
            ShowLabel(s, screen, false);
        QelSceneGroupRemoveItem(&s->screenGroup, QelVideoScreenGetItem(&screen->screen));
        QelSceneLabelDestruct(&screen->label);
        QelVideoScreenDestruct(&screen->screen);
        QelAllocatorDeallocate(s->allocator, screen, sizeof *screen);
    }
    while (NumScreens(s) < count)
    {
        // Each failure from here on undoes what this pass has made and gives up. Relay then treats
        // streams whose position has no screen as not displayed.
        void* block = QelAllocatorAllocate(s->allocator, sizeof(QelSlabsScreen));
        if (!block)
            return;
        auto* screen = static_cast<QelSlabsScreen*>(block);
        if (!QelVideoScreenConstruct(&screen->screen, s->allocator))
        {
            QelAllocatorDeallocate(s->allocator, block, sizeof *screen);
            return;
        }
        if (!QelSceneLabelConstruct(&screen->label, s->allocator))
        {
            QelVideoScreenDestruct(&screen->screen);
            QelAllocatorDeallocate(s->allocator, block, sizeof *screen);
            return;
        }
        QelVideoScreenSetBackgroundColor(&screen->screen, s->screenColor);
        QelVideoScreenSetBorderWidth(&screen->screen, 1);
        QelVideoScreenEnableBorder(&screen->screen, true);
        QelSceneLabelSetBackgroundColor(&screen->label, s->labelColor);
        QelSceneLabelSetBackgroundOpacity(&screen->label, 64);
        QelSceneLabelSetJustification(&screen->label, QEL_SCENE_LABEL_CENTRE);
        QelVoidPtr entry = screen;
        if (!QelVector_QelVoidPtrPushBack(&s->screens, &entry))
        {
            QelSceneLabelDestruct(&screen->label);
            QelVideoScreenDestruct(&screen->screen);
            QelAllocatorDeallocate(s->allocator, block, sizeof *screen);
            return;
        }
        // The screen joins the group after the push has succeeded, so the failure paths above have
        // nothing to take out of the group.
        QelSceneGroupAddItem(&s->screenGroup, QelVideoScreenGetItem(&screen->screen));
        if (s->labelsShown)
            ShowLabel(s, screen, true);
    }
}

// The view shows 0..width by 0..height with the origin at the bottom left.
void SetView(QelSlabs* s)
{
    // The depth range of -10 to 10 takes in the depths 0 to 3 that Place hands out.
    QelSceneSetViewOrtho(&s->scene, true, s->width, s->height, -10, 10);
    QelViewpointSetEye(&s->viewpoint, s->width / 2.0, s->height / 2.0, 0);
    QelViewpointSetView(&s->viewpoint, s->width / 2.0, s->height / 2.0, -1);
}

void Lock(QelSlabs* s)
{
    QelMutexLock(&s->slabsMutex);
}

void Unlock(QelSlabs* s)
{
    QelMutexUnlock(&s->slabsMutex);
}

// ---------------------------------------------------------------- plug-in operations

bool Start(QelConferenceScene* scene)
{
    return QelSceneStart(&SlabsOf(scene)->scene);
}

void Stop(QelConferenceScene* scene)
{
    QelSlabs* s = SlabsOf(scene);
    Lock(s);
    // With no screens left, images that still arrive find no screen for their stream and are
    // dropped.
    SetNumScreens(s, 0);
    // A started scene lays its tiles out again.
    s->dirty = 1;
    Unlock(s);
    // The scene's thread takes slabsMutex in every frame: stopping joins it,
    // so it must not wait for us.
    QelSceneStop(&s->scene);
}

void Render(QelConferenceScene* scene)
{
    QelSlabs* s = SlabsOf(scene);
    Lock(s);
    // The flag is copied and the mutex left before rendering, because the frame callback takes
    // slabsMutex itself.
    const bool external = s->externalRendering;
    Unlock(s);
    if (external)
        QelSceneRenderInCurrentContext(&s->scene);
    else
        QelSceneRender(&s->scene);
}

void Resize(QelConferenceScene* scene, uint32_t width, uint32_t height, bool)
{
    QelSlabs* s = SlabsOf(scene);
    Lock(s);
    s->width = width;
    s->height = height;
    // An off-screen scene is not resized itself; just the layout size and the view follow the new
    // numbers.
    if (!s->offScreen)
        QelSceneResize(&s->scene, width, height);
    SetView(s);
    s->dirty = 1;
    Unlock(s);
}

void UpdateContext(QelConferenceScene* scene)
{
    QelSceneUpdate(&SlabsOf(scene)->scene);
}

void Reset(QelConferenceScene* scene)
{
    QelSceneReset(&SlabsOf(scene)->scene);
}

// Scene operations that have no effect here; they exist so that their table entries can be called.
void SetOrientation(QelConferenceScene*, uint32_t) {}
void ProcessKeyboardEvent(QelConferenceScene*, const void*) {}
void ProcessTouch(QelConferenceScene*, const void*) {}
void SetConferenceName(QelConferenceScene*, const char*) {}
void SetConferenceState(QelConferenceScene*, uint32_t) {}
void SelectStream(QelConferenceScene*, QelConferenceSceneStream*) {}

void ProcessMouseEvent(QelConferenceScene* scene, const QelWindowMouseEvent* event)
{
    if (!event || event->action != 0)
        return;
    // Picking takes the scene's back-end lock, inside which the frame
    // callback takes slabsMutex: it runs without slabsMutex.
    QelSlabs* s = SlabsOf(scene);
    QelScenePickItem(&s->scene, event->x, event->y, s);
}

// ---------------------------------------------------------------- participants and streams

const QelConferenceSceneParticipantPlugIn* ParticipantTable();
// Declared early because the create functions need the tables, while the tables list functions
// that are defined further down.
const QelConferenceSceneStreamPlugIn* StreamTable();

QelConferenceSceneParticipant* CreateParticipant(QelConferenceScene* scene, const char* name,
                                                 void* userData)
{
    QelSlabs* s = SlabsOf(scene);
    void* block = QelAllocatorAllocate(s->allocator, sizeof(QelSlabsParticipant));
    if (!block)
        return nullptr;
    auto* p = static_cast<QelSlabsParticipant*>(block);
    const QelTextColor color = {s->nameTextColor[0], s->nameTextColor[1], s->nameTextColor[2]};
    // A null name becomes an empty text. The text is the one part that can fail, so it is built
    // first and a failure has just the block to free.
    if (!QelTextConstruct(&p->nameText, name ? name : "", nullptr, color, s->allocator))
    {
        QelAllocatorDeallocate(s->allocator, block, sizeof *p);
        return nullptr;
    }
    QelConferenceSceneParticipantConstructBase(&p->base, ParticipantTable(), userData);
    // Rank 0 lies below 1, the first generation SetPreference hands out, so a participant it has
    // not named yet sorts after the named ones.
    p->rank = 0;
    p->order = 0;
    p->slabs = s;
    return &p->base;
}

void SetPreference(QelConferenceScene* scene, QelConferenceSceneParticipant* const* participants,
                   uint32_t count)
{
    QelSlabs* s = SlabsOf(scene);
    Lock(s);
    // A newer generation outranks earlier lists, so those need no clearing: after a list of A, B
    // and then a list of just C, the order is C, A, B. Null entries are skipped without using up
    // an order number.
    const uint32_t generation = ++s->preferenceGeneration;
    uint32_t order = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (!participants[i])
            continue;
        auto* p = reinterpret_cast<QelSlabsParticipant*>(participants[i]);
        p->rank = generation;
        p->order = order++;
    }
    s->dirty = 1;
    Unlock(s);
}

void SetNumPreferred(QelConferenceScene* scene, int32_t count)
{
    QelSlabs* s = SlabsOf(scene);
    Lock(s);
    s->numPreferred = count;
    s->dirty = 1;
    Unlock(s);
}

void SetMaxSlots(QelConferenceScene* scene, uint32_t count)
{
    QelSlabs* s = SlabsOf(scene);
    Lock(s);
    // Limits remote video tiles; shares and local streams do not count against it. The clamp keeps
    // slot numbers inside the slot arrays.
    s->maxSlots = count < kMaxTiles ? count : kMaxTiles;
    s->dirty = 1;
    Unlock(s);
}

void ButtonDestroy(QelConferenceSceneButton*) {}
void ButtonSetIcon(QelConferenceSceneButton*, const void*) {}
void ButtonShow(QelConferenceSceneButton*, bool) {}

const QelConferenceSceneButtonPlugIn kButtonTable = {ButtonDestroy, ButtonSetIcon, ButtonShow};
// One static button serves each request, which is why destroying it does nothing and callers share
// the same object.
QelConferenceSceneButton g_button = {&kButtonTable, nullptr, nullptr};

QelConferenceSceneButton* CreateButton(QelConferenceScene*, const void*)
{
    return &g_button;
}

// Participants are on no list of the slabs, so no lock is needed. The streams of this participant
// must be destroyed first, because they reach the slabs through it.
void ParticipantDestroy(QelConferenceSceneParticipant* participant)
{
    auto* p = reinterpret_cast<QelSlabsParticipant*>(participant);
    QelAllocator* allocator = p->slabs->allocator;
    QelTextDestruct(&p->nameText);
    QelAllocatorDeallocate(allocator, p, sizeof *p);
}

QelConferenceSceneStream* ParticipantCreateStream(QelConferenceSceneParticipant* participant,
                                                  const char*, uint32_t sourceType, bool remote,
                                                  bool dynamic, void* userData)
{
    auto* p = reinterpret_cast<QelSlabsParticipant*>(participant);
    QelSlabs* s = p->slabs;
    void* block = QelAllocatorAllocate(s->allocator, sizeof(QelSlabsStream));
    if (!block)
        return nullptr;
    auto* stream = static_cast<QelSlabsStream*>(block);
    QelConferenceSceneStreamConstructBase(&stream->base, StreamTable(), sourceType, remote, dynamic,
                                          userData);
    // Matches the state Relay gives a stream without a tile, so a stream that is not displayed in
    // its first frame causes no report.
    stream->lastState =
        dynamic ? QEL_CONFERENCE_SCENE_STREAM_IN_SLOT : QEL_CONFERENCE_SCENE_STREAM_NOT_DISPLAYED;
    stream->lastWidth = stream->lastHeight = stream->lastFrameRate = 0;
    stream->participant = p;
    stream->displayIndex = QEL_SLABS_NOT_DISPLAYED;
    stream->layoutIndex = QEL_SLABS_NOT_DISPLAYED;
    stream->shown = 0;
    Lock(s);
    // The streams form a ring closed by a sentinel inside QelSlabs, so appending at the tail needs
    // no special case for an empty list.
    stream->previous = s->streams.previous;
    stream->next = &s->streams;
    s->streams.previous->next = stream;
    s->streams.previous = stream;
    s->numStreams += 1;
    s->dirty = 1;
    Unlock(s);
    return &stream->base;
}

void StreamDestroy(QelConferenceSceneStream* st)
{
    QelSlabsStream* stream = StreamOf(st);
    QelSlabs* s = stream->participant->slabs;
    Lock(s);
    // The sentinel makes this the same for a first, middle or last stream. Once unlinked, a later
    // frame cannot find the stream. Its tile stays on display until the next frame lays out the
    // rest.
    stream->previous->next = stream->next;
    stream->next->previous = stream->previous;
    s->numStreams -= 1;
    s->dirty = 1;
    Unlock(s);
    QelAllocatorDeallocate(s->allocator, stream, sizeof *stream);
}

// Runs f on the stream's screen under slabsMutex when it is displayed.
template <typename F> void WithScreen(QelConferenceSceneStream* st, F f)
{
    if (!st)
        return;
    QelSlabsStream* stream = StreamOf(st);
    QelSlabs* s = stream->participant->slabs;
    Lock(s);
    // The mutex stays held while f runs, so a frame cannot destroy the screen underneath it. When
    // the stream has no screen, f is not called and the image or setting is dropped.
    if (QelVideoScreen* screen = DisplayedScreen(stream))
        f(screen);
    Unlock(s);
}

void StreamRender(QelConferenceSceneStream* st, const QelVideoFrame* frame)
{
    WithScreen(st, [frame](QelVideoScreen* screen) { QelVideoScreenSetImage(screen, frame); });
}

void StreamSetDelay(QelConferenceSceneStream* st, int64_t minimum, int64_t maximum)
{
    WithScreen(st, [=](QelVideoScreen* screen)
               { QelVideoScreenSetImageBufferThresholds(screen, minimum, maximum); });
}

void StreamMirror(QelConferenceSceneStream*, bool) {}
void StreamPin(QelConferenceSceneStream*, bool) {}

// Entries are matched by position, so their order must follow the plug-in struct. Stop fills two
// neighbouring entries.
const QelConferenceScenePlugIn kSceneTable = {Start,
                                              Stop,
                                              Stop,
                                              Render,
                                              Resize,
                                              UpdateContext,
                                              Reset,
                                              SetOrientation,
                                              ProcessKeyboardEvent,
                                              ProcessMouseEvent,
                                              ProcessTouch,
                                              SetConferenceName,
                                              SetConferenceState,
                                              CreateParticipant,
                                              SetPreference,
                                              SetNumPreferred,
                                              SetMaxSlots,
                                              CreateButton,
                                              SelectStream};
const QelConferenceSceneParticipantPlugIn kParticipantTable = {
    ParticipantDestroy, ParticipantCreateStream, nullptr, nullptr};
const QelConferenceSceneStreamPlugIn kStreamTable = {StreamDestroy, StreamRender, StreamMirror,
                                                     StreamSetDelay, StreamPin};

const QelConferenceSceneParticipantPlugIn* ParticipantTable()
{
    return &kParticipantTable;
}
const QelConferenceSceneStreamPlugIn* StreamTable()
{
    return &kStreamTable;
}

} // namespace

// Higher preference first: the more recent preference generation, then the
// earlier position within it.
bool QelSlabsStreamHigherRank(const QelVoidPtr* a, const QelVoidPtr* b)
{
    // Generation 2 at position 5 goes before generation 1 at position 0. Two participants with the
    // same rank and order, such as two not yet named, compare as equal in both directions, as a
    // sort requires.
    const QelSlabsParticipant* pa = static_cast<const QelSlabsStream*>(*a)->participant;
    const QelSlabsParticipant* pb = static_cast<const QelSlabsStream*>(*b)->participant;
    if (pa->rank != pb->rank)
        return pa->rank > pb->rank;
    return pa->order < pb->order;
}

// Generates the sort that Relay calls by its long name. The comparator's name is part of that
// name, so renaming one means changing the other.
QEL_ALGORITHM_SORT_DECLARE(QelVector, QelVoidPtr, QelSlabsStreamHigherRank)
QEL_ALGORITHM_SORT_DEFINE(QelVector, QelVoidPtr, QelSlabsStreamHigherRank)

// ---------------------------------------------------------------- construction

QelSlabs* QelSlabsConstruct(QelSlabs* s, QelWindow* window, uint32_t width, uint32_t height,
                            const QelSceneRendererProperties* options,
                            const QelSlabsReadBack* readBack, void* owner, QelAllocator* allocator)
{
    QelConferenceSceneConstructBase(&s->base, &kSceneTable, owner);
    s->allocator = allocator;
    if (!QelMutexConstruct(&s->slabsMutex))
        return nullptr;
    if (!QelSceneConstructEx(&s->scene, window, width, height, options, s, allocator))
    {
        QelMutexDestruct(&s->slabsMutex);
        return nullptr;
    }
    s->width = width;
    s->height = height;
    s->offScreen = options && options->offScreen;
    QelSceneEnableDepthTest(&s->scene, true);
    if (readBack)
    {
        const QelSceneReadFrameWithSceneSizeConfig config = {readBack->buffer, readBack->bufferSize,
                                                             readBack->data, readBack->callback};
        QelSceneSetReadFrameWithSceneSizeConfig(&s->scene, &config);
    }
    // An empty ring: the sentinel points at itself, which the append in ParticipantCreateStream
    // and the loops in Relay rely on.
    s->streams.previous = s->streams.next = &s->streams;
    QelVector_QelVoidPtrConstructDefault(&s->screens, allocator);
    s->aspectWidth = 16;
    s->aspectHeight = 9;
    QelLayoutMakerConstruct(&s->layoutMaker, 16, 9, 30, 0, true, true, true, allocator);
    for (uint32_t i = 0; i < kMaxTiles; ++i)
    {
        s->slotParams[i] = {0, 0, 0};
        s->slotEnabled[i] = 0;
    }
    QelVector_QelConferenceSceneStreamChangeConstructDefault(&s->streamChanges, allocator);
    QelVector_QelConferenceSceneSlotChangeConstructDefault(&s->slotChanges, allocator);
    s->numStreams = 0;
    // Stays -1 until SetNumPreferred is called; LayOut passes it on as an unsigned number,
    // 4294967295.
    s->numPreferred = -1;
    s->preferenceGeneration = 0;
    // With zero slots no remote video gets a tile until SetMaxSlots raises the limit; shares and
    // local streams still do.
    s->maxSlots = s->appliedMaxSlots = 0;
    s->dirty = s->labelsRequested = s->labelsShown = 0;
    s->previewMode = QEL_SLABS_PREVIEW_TILE;
    s->previewPipPosition = 3;
    s->externalRendering = 0;
    const uint8_t screenColor[3] = {32, 32, 32}, nameColor[3] = {250, 250, 250},
                  labelColor[3] = {50, 50, 50};
    std::copy_n(screenColor, 3, s->screenColor);
    std::copy_n(nameColor, 3, s->nameTextColor);
    std::copy_n(labelColor, 3, s->labelColor);
    // The two constructions below can fail; the first flag tells the cleanup whether there is a
    // viewpoint to destruct.
    bool viewpoint = false, group = false;
    if ((viewpoint = QelViewpointConstruct(&s->viewpoint, allocator, width / 2.0, height / 2.0, 0,
                                           width / 2.0, height / 2.0, -1, 0, 1, 0) != nullptr) &&
        (group = QelSceneGroupConstruct(&s->screenGroup, allocator) != nullptr))
    {
        QelSceneItemSetTransform(QelSceneGroupGetItem(&s->screenGroup),
                                 QelViewpointGetTransform(&s->viewpoint));
        QelSceneAddItem(&s->scene, QelSceneGroupGetItem(&s->screenGroup));
        QelSceneRegisterFrameCallback(&s->scene, QelSlabsRenderFrame);
        // Sets up the view and marks the layout dirty, so the first frame lays out the tiles.
        Resize(&s->base, width, height, true);
        return s;
    }
    if (viewpoint)
        QelViewpointDestruct(&s->viewpoint);
    QelLayoutMakerDestruct(&s->layoutMaker);
    QelSceneDestruct(&s->scene);
    QelMutexDestruct(&s->slabsMutex);
    return nullptr;
}

void QelSlabsDestruct(QelSlabs* s)
{
    // Stopping joins the scene's thread, so no frame is running there while the parts it uses are
    // taken down. slabsMutex is not held yet, because that thread may be waiting for it.
    QelSceneStop(&s->scene);
    QelSceneRegisterFrameCallback(&s->scene, nullptr);
    QelSceneRemoveItem(&s->scene, QelSceneGroupGetItem(&s->screenGroup));
    Lock(s);
    SetNumScreens(s, 0);
    Unlock(s);
    // By now the group has left the scene and the screens are gone, so the scene is destructed
    // without items of the slabs in it. The mutex goes near the end, after its last use above.
    QelSceneDestruct(&s->scene);
    QelSceneGroupDestruct(&s->screenGroup);
    QelViewpointDestruct(&s->viewpoint);
    QelLayoutMakerDestruct(&s->layoutMaker);
    QelVector_QelConferenceSceneStreamChangeDestruct(&s->streamChanges);
    QelVector_QelConferenceSceneSlotChangeDestruct(&s->slotChanges);
    QelVector_QelVoidPtrDestruct(&s->screens);
    QelMutexDestruct(&s->slabsMutex);
    QelConferenceSceneDestruct(&s->base);
}

QelConferenceScene* QelSlabsGetConferenceScene(QelSlabs* s)
{
    return &s->base;
}

void QelSlabsEnableLabels(QelSlabs* s, bool on)
{
    Lock(s);
    // Just records the wish. Relay compares it with labelsShown in the next frame and switches the
    // labels there, so no dirty mark is needed here.
    s->labelsRequested = on;
    Unlock(s);
}

void QelSlabsSetRenderMode(QelSlabs* s, bool external)
{
    Lock(s);
    s->externalRendering = external;
    Unlock(s);
}

void QelSlabsSetPreviewMode(QelSlabs* s, uint32_t mode)
{
    Lock(s);
    // Setting the mode it already has causes no new layout.
    if (s->previewMode != mode)
        s->dirty = 1;
    s->previewMode = mode;
    Unlock(s);
}

void QelSlabsSetPreviewPipPosition(QelSlabs* s, uint32_t position)
{
    Lock(s);
    if (s->previewPipPosition != position)
        s->dirty = 1;
    s->previewPipPosition = position;
    Unlock(s);
}

void QelSlabsStreamClearImage(QelConferenceSceneStream* stream)
{
    WithScreen(stream, [](QelVideoScreen* screen) { QelVideoScreenClearImage(screen); });
}

void QelSlabsStreamSetImageScalling(QelConferenceSceneStream* stream, uint32_t mode)
{
    WithScreen(stream,
               [mode](QelVideoScreen* screen) { QelVideoScreenSetImageScaling(screen, mode); });
}

int32_t getConferenceSceneLayoutIndex(QelConferenceSceneStream* st)
{
    // Stays -1 for a null stream or one without a screen. The result comes from displayIndex, not
    // layoutIndex, because layoutIndex keeps its last value after a stream has left the display.
    int32_t index = -1;
    if (!st)
        return index;
    QelSlabsStream* stream = StreamOf(st);
    QelSlabs* s = stream->participant->slabs;
    Lock(s);
    if (stream->displayIndex < NumScreens(s))
        index = static_cast<int32_t>(stream->displayIndex);
    Unlock(s);
    return index;
}

// ---------------------------------------------------------------- the frame

namespace
{

// The tiles' rectangles in display order (top-left origin) and which one,
// if any, is the picture-in-picture preview.
struct Layout
{
    QelRectangle rects[kMaxTiles];
    uint32_t pip; // kMaxTiles: none
};

// Picture-in-picture needs exactly one local stream. The preview then takes the last rectangle,
// where Relay has put the local stream, and the other tiles are laid out over the whole view as if
// it were not there. With two local streams both become ordinary tiles.
void LayOut(QelSlabs* s, uint32_t n, uint32_t numLocal, Layout* layout)
{
    for (QelRectangle& r : layout->rects)
        r = {0, 0, 0, 0};
    layout->pip = kMaxTiles;
    uint32_t tiles = n;
    if (numLocal == 1 && s->previewMode == QEL_SLABS_PREVIEW_PIP)
    {
        QelRectangle r = {0, 0, static_cast<int32_t>(s->width / 5),
                          static_cast<int32_t>(s->height / 5)};
        QelRectangleResizeToAspectRatio(&r, s->aspectWidth, s->aspectHeight, true);
        const int32_t w = r.maxX - r.minX, h = r.maxY - r.minY;
        // Position 0 is top left, 1 top right, 2 bottom left; 3 and other values are bottom right,
        // 4 points from the edges. In a view of 1280 by 720 the box is 256 by 144, already 16:9,
        // and position 3 places it from 1020, 572 to 1276, 716.
        const uint32_t position = s->previewPipPosition;
        const int32_t x =
            (position == 0 || position == 2) ? 4 : static_cast<int32_t>(s->width) - 4 - w;
        const int32_t y =
            (position == 0 || position == 1) ? 4 : static_cast<int32_t>(s->height) - 4 - h;
        layout->pip = n - 1;
        layout->rects[n - 1] = {x, y, x + w, y + h};
        tiles = n - 1;
    }
    if (tiles)
        QelLayoutMakerGetLayout(&s->layoutMaker, tiles, static_cast<uint32_t>(s->numPreferred),
                                s->width, s->height, layout->rects, nullptr);
}

void ReportSlot(QelSlabs* s, uint32_t slot, uint32_t w, uint32_t h)
{
    QelConferenceSceneStreamParameters& p = s->slotParams[slot];
    // Compares with the last reported size, not the last frame's, so slow growth is not lost:
    // after a report of 640, 641 is held back and 642 is reported. A slot that was disabled is
    // reported again whatever its size.
    if (s->slotEnabled[slot] && p.frameRate == kFrameRate && !Differs(p.width, w) &&
        !Differs(p.height, h))
        return;
    QelConferenceSceneStreamParameters parameters = {w, h, kFrameRate};
    QelConferenceSceneSlotChange change;
    QelConferenceSceneSlotChangeConstruct(&change, slot, true, &parameters);
    QelVector_QelConferenceSceneSlotChangePushBack(&s->slotChanges, &change);
    s->slotEnabled[slot] = 1;
    p = parameters;
}

void Place(QelSlabs* s, QelSlabsStream* stream, const QelRectangle& r, bool pip)
{
    QelSlabsScreen* tile = ScreenAt(s, stream->displayIndex);
    const double H = s->height;
    const double w = r.maxX - r.minX, h = r.maxY - r.minY;
    // Layout rectangles count y downwards and the view counts it upwards: at height 720, y from
    // 572 to 716 becomes 4 to 148. A preview at depth 2 with its label at 3 lies in front of
    // ordinary tiles at 0 and their labels at 1.
    QelVideoScreenSetRect(&tile->screen, r.minX, H - r.maxY, r.maxX, H - r.minY, pip ? 2 : 0);
    QelVideoScreenSetImageScaling(&tile->screen,
                                  IsShare(stream) ? QEL_VIDEO_SCREEN_FIT : QEL_VIDEO_SCREEN_FILL);
    if (s->labelsShown)
    {
        // The label covers the middle 80% of the tile's width, in a strip from 90% to 98% of the
        // way down.
        QelSceneLabelSetRect(&tile->label, r.minX + 0.1 * w, H - (r.minY + 0.98 * h),
                             r.minX + 0.9 * w, H - (r.minY + 0.9 * h), pip ? 3 : 1);
        QelSceneLabelSetText(&tile->label, &stream->participant->nameText, 1);
    }
}

// One frame's reports, handed over after slabsMutex is left.
struct Reports
{
    QelVector_QelConferenceSceneStreamChange streams;
    QelVector_QelConferenceSceneSlotChange slots;
};

// Re-lays the tiles; the caller holds slabsMutex. Fills reports when a size
// or state changed.
void Relay(QelSlabs* s, Reports* reports)
{
    if (s->maxSlots != s->appliedMaxSlots)
    {
        s->appliedMaxSlots = s->maxSlots;
        s->dirty = 1;
    }
    // Existing screens gain or lose their labels here. labelsShown must be updated before
    // SetNumScreens runs below, which reads it to decide whether a screen's label joins or leaves
    // the group.
    if (s->labelsRequested != s->labelsShown)
    {
        for (uint32_t i = 0; i < NumScreens(s); ++i)
            ShowLabel(s, ScreenAt(s, i), s->labelsRequested);
        s->labelsShown = s->labelsRequested;
        s->dirty = 1;
    }
    if (!s->dirty)
        return;

    QelVector_QelVoidPtr local, shares, video;
    QelVector_QelVoidPtrConstructDefault(&local, s->allocator);
    QelVector_QelVoidPtrConstructDefault(&shares, s->allocator);
    QelVector_QelVoidPtrConstructDefault(&video, s->allocator);
    for (QelSlabsStream* st = s->streams.next; st != &s->streams; st = st->next)
    {
        // Cleared before the push, so a stream that is trimmed below, or whose push fails, counts
        // as not displayed.
        st->displayIndex = QEL_SLABS_NOT_DISPLAYED;
        QelVoidPtr entry = st;
        QelVector_QelVoidPtrPushBack(!st->base.remote ? &local
                                     : IsShare(st)    ? &shares
                                                      : &video,
                                     &entry);
    }
    // Sorting comes before trimming so that the pops below drop the least preferred from the back.
    // Shares are not sorted and keep the order in which they were created.
    QelAlgorithmSortComp_QelVector_QelVoidPtrIterator__QelVoidPtrQelSlabsStreamHigherRank(
        video.begin, video.end);
    QelAlgorithmSortComp_QelVector_QelVoidPtrIterator__QelVoidPtrQelSlabsStreamHigherRank(
        local.begin, local.end);
    auto size = [](const QelVector_QelVoidPtr* v)
    { return static_cast<uint32_t>(v->end - v->begin); };
    while (size(&video) > s->maxSlots)
        QelVector_QelVoidPtrPopBack(&video);
    // When the lists together exceed the tile limit, video gives way first, then shares, and local
    // streams last.
    while (size(&local) + size(&shares) + size(&video) > kMaxTiles)
        QelVector_QelVoidPtrPopBack(size(&video) ? &video : size(&shares) ? &shares : &local);

    uint32_t n = 0;
    // Local streams must come last, since LayOut takes the last position for the preview. With one
    // share, three videos, one local stream and maxSlots 2, the least preferred video is dropped
    // and the positions are share 0, videos 1 and 2, local 3.
    for (QelVector_QelVoidPtr* list : {&shares, &video, &local})
    {
        for (QelVoidPtr* p = list->begin; p != list->end; ++p)
        {
            auto* st = static_cast<QelSlabsStream*>(*p);
            st->displayIndex = st->layoutIndex = n++;
        }
    }
    const uint32_t numLocal = size(&local);
    QelVector_QelVoidPtrDestruct(&local);
    QelVector_QelVoidPtrDestruct(&shares);
    QelVector_QelVoidPtrDestruct(&video);
    // May leave fewer than n screens when one cannot be made; streams at the missing positions
    // then take the not-displayed branch below.
    SetNumScreens(s, n);

    // Stays unset when n is 0. No stream has a position then, so neither the rectangles nor pip
    // are read.
    Layout layout;
    if (n)
        LayOut(s, n, numLocal, &layout);
    // Depth testing keeps a picture-in-picture preview and its label in
    // front of the tile they cover, whatever the drawing order. Without one
    // nothing overlaps out of order: the tiles are disjoint and each label
    // lies inside its own tile, drawn after it. The test would then change
    // no pixel, yet a software renderer pays a depth read and write for
    // every pixel of every tile.
    QelSceneEnableDepthTest(&s->scene, n && layout.pip < kMaxTiles);
    // Slots are numbered over the displayed remote videos in the order the streams were created,
    // not by display position.
    uint32_t slot = 0;
    for (QelSlabsStream* st = s->streams.next; st != &s->streams; st = st->next)
    {
        uint32_t state, w = 0, h = 0;
        if (st->displayIndex >= NumScreens(s))
        {
            st->shown = 0;
            // A dynamic remote video has the slot state with or without a tile, so its coming and
            // going makes no stream report; the slot reports carry the change.
            state = st->base.dynamic ? QEL_CONFERENCE_SCENE_STREAM_IN_SLOT
                                     : QEL_CONFERENCE_SCENE_STREAM_NOT_DISPLAYED;
        }
        else
        {
            const QelRectangle& r = layout.rects[st->displayIndex];
            w = static_cast<uint32_t>(r.maxX - r.minX);
            h = static_cast<uint32_t>(r.maxY - r.minY);
            if (IsRemoteVideo(st))
                ReportSlot(s, slot++, w, h);
            Place(s, st, r, st->displayIndex == layout.pip);
            st->shown = 1;
            state = IsRemoteVideo(st) ? QEL_CONFERENCE_SCENE_STREAM_IN_SLOT
                                      : QEL_CONFERENCE_SCENE_STREAM_DISPLAYED;
        }
        // Sizes count here just for the displayed state, that is for shares and local streams.
        // Remote video sizes travel in the slot reports instead.
        const bool displayedSizeChanged = state == QEL_CONFERENCE_SCENE_STREAM_DISPLAYED &&
                                          (st->lastFrameRate != kFrameRate ||
                                           Differs(st->lastWidth, w) || Differs(st->lastHeight, h));
        if (state != st->lastState || displayedSizeChanged)
        {
            const QelConferenceSceneStreamParameters parameters = {w, h, kFrameRate};
            QelConferenceSceneStreamChange change;
            QelConferenceSceneStreamChangeConstruct(&change, &st->base, state, &parameters);
            QelVector_QelConferenceSceneStreamChangePushBack(&s->streamChanges, &change);
            st->lastState = state;
            st->lastWidth = w;
            st->lastHeight = h;
            st->lastFrameRate = kFrameRate;
        }
    }
    // slot now equals the number of remote videos on display, so each higher slot that is still
    // enabled is reported as off, once.
    for (; slot < kMaxTiles; ++slot)
    {
        if (!s->slotEnabled[slot])
            continue;
        QelConferenceSceneSlotChange change;
        QelConferenceSceneSlotChangeConstruct(&change, slot, false, nullptr);
        QelVector_QelConferenceSceneSlotChangePushBack(&s->slotChanges, &change);
        s->slotEnabled[slot] = 0;
    }
    // The reports leave with the frame; the owner reads them after
    // slabsMutex is left.
    QelVector_QelConferenceSceneStreamChangeSwap(&reports->streams, &s->streamChanges);
    QelVector_QelConferenceSceneSlotChangeSwap(&reports->slots, &s->slotChanges);
    s->dirty = 0;
}

} // namespace

void QelSlabsRenderFrame(QelScene*, uint32_t, void* data)
{
    auto* s = static_cast<QelSlabs*>(data);
    Reports reports;
    QelVector_QelConferenceSceneStreamChangeConstructDefault(&reports.streams, s->allocator);
    QelVector_QelConferenceSceneSlotChangeConstructDefault(&reports.slots, s->allocator);
    Lock(s);
    Relay(s, &reports);
    Unlock(s);
    // The owner's callback takes its own locks, which its threads hold while
    // they call into the slabs: it runs after slabsMutex is left. Frames run
    // one at a time on the scene's thread, so reports keep their order.
    const auto streams = static_cast<uint32_t>(reports.streams.end - reports.streams.begin);
    const auto slots = static_cast<uint32_t>(reports.slots.end - reports.slots.begin);
    // A frame without changes does not call the owner. The arrays belong to this function and are
    // destructed right after the call, so the pointers must not be kept.
    if (streams || slots)
        QelConferenceSceneSetStreamParameters(&s->base, reports.streams.begin, streams,
                                              reports.slots.begin, slots);
    QelVector_QelConferenceSceneStreamChangeDestruct(&reports.streams);
    QelVector_QelConferenceSceneSlotChangeDestruct(&reports.slots);
}
