// Screens and the screen manager's platform-neutral part: the known list and
// the reports of added, removed and changed displays.
#include "QelScreenManager.h"

#include <atomic>
#include <utility>

#include "QelUiInternal.h"
#include "SDK/Qel/Utils/QelVectorT.h"

// Keeps a list of known displays and reports how it differs from a fresh reading by the platform
// functions, whose names end in an underscore. QelScreenManagerProcessChanges does the comparing,
// matching displays by id; starting the manager or asking for the number of screens runs it. It
// holds the manager's mutex throughout, callbacks included, and a flag turns away nested passes.
// Screens own copies of their strings, while the callback registered on a known screen is carried
// across updates.
QEL_VECTOR_DEFINE(QelScreen)

namespace
{

// Stays invalid until the first QelScreenManagerInitialize and is kept through uninitialising, so
// a later initialise uses the same category again.
std::atomic<QelLogCategory> g_category{QEL_LOG_CATEGORY_INVALID};

// The max edge is exclusive: minX 1920 and maxX 3840 give 1920.
int32_t Width(const QelRectangle& r)
{
    return r.maxX - r.minX;
}

int32_t Height(const QelRectangle& r)
{
    return r.maxY - r.minY;
}

const char* YesNo(const QelScreen* s)
{
    return s->primary ? "yes" : "no";
}

// "Screen added: ..." and "Screen removed: ...".
void LogScreen(const char* what, const QelScreen* s)
{
    QEL_LOG_INFO(g_category.load(),
                 "Screen %s: %s (%s) - position:(%d,%d), resolution: %ux%u, work area: (%d, %d) "
                 "%u x %u DPI: %u x %u primary: %s rotation: %u",
                 what, QelStringGetCStr(&s->description), QelStringGetCStr(&s->id), s->bounds.minX,
                 s->bounds.minY, Width(s->bounds), Height(s->bounds), s->workArea.minX,
                 s->workArea.minY, Width(s->workArea), Height(s->workArea),
                 s->horizontalPixelDensity, s->verticalPixelDensity, YesNo(s), s->rotation);
}

// Position looks at the top-left corner alone and resolution at the size alone, so bounds going
// from 0..1920 to 1920..3840 count as moved, not resized. The work area is compared as a whole
// rectangle, so one that moves along raises its own flag too. Name and description are not
// compared: a change in them alone gives 0 and is neither reported nor stored.
uint32_t ChangeFlags(const QelScreen* old, const QelScreen* now)
{
    uint32_t flags = 0;
    if (old->bounds.minX != now->bounds.minX || old->bounds.minY != now->bounds.minY)
        flags |= QEL_SCREEN_EVENT_POSITION;
    if (Width(old->bounds) != Width(now->bounds) || Height(old->bounds) != Height(now->bounds))
        flags |= QEL_SCREEN_EVENT_RESOLUTION;
    if (!QelRectangleEqual(&old->workArea, &now->workArea))
        flags |= QEL_SCREEN_EVENT_WORK_AREA;
    if (old->horizontalPixelDensity != now->horizontalPixelDensity ||
        old->verticalPixelDensity != now->verticalPixelDensity)
        flags |= QEL_SCREEN_EVENT_PIXEL_DENSITY;
    if (old->primary != now->primary)
        flags |= QEL_SCREEN_EVENT_PRIMARY;
    if (old->rotation != now->rotation)
        flags |= QEL_SCREEN_EVENT_ROTATION;
    return flags;
}

const char* PrimaryText(const QelScreen* s)
{
    return s->primary ? "primary" : "secondary";
}

// The result points into the vector's storage, so it must not be kept across a push or an erase.
// Null when no id matches.
QelScreen* FindIn(const QelVector_QelScreen* v, const QelString* id)
{
    for (QelScreen* s = v->begin; s != v->end; ++s)
    {
        if (QelStringEqual(&s->id, id))
            return s;
    }
    return nullptr;
}

// Tells the manager's callback first, then the screen's own. Callers hold the manager's mutex and
// keep the record alive until both have returned.
void ReportRemoved(QelScreenManager* manager, QelScreen* screen)
{
    if (manager->screenRemoved)
        manager->screenRemoved(manager, screen, manager->userData);
    if (screen->eventCallback)
        screen->eventCallback(screen, QEL_SCREEN_EVENT_REMOVED, screen->eventUserData);
}

} // namespace

QelLogCategory QelScreenManagerLogCategory_()
{
    return g_category.load();
}

// Goes through the full constructor so that the allocator and the null callbacks are set in one
// place. The screen gets its own copies of the empty string, so the temporary is destroyed
// whatever the result.
QelScreen* QelScreenConstructDefault(QelScreen* screen, QelAllocator* allocator)
{
    QelRectangle zero{0, 0, 0, 0};
    QelString empty;
    QelStringConstructDefault(&empty, allocator);
    QelScreen* result =
        QelScreenConstruct(screen, &empty, &empty, &empty, &zero, &zero, 0, 0, 0, 0, allocator);
    QelStringDestruct(&empty);
    return result;
}

// Each failure destroys the strings already built, so after null there is nothing to destruct. The
// plain fields are set only once all three strings exist.
QelScreen* QelScreenConstruct(QelScreen* screen, const QelString* id, const QelString* name,
                              const QelString* description, const QelRectangle* bounds,
                              const QelRectangle* workArea, uint32_t horizontalDensity,
                              uint32_t verticalDensity, uint8_t primary, uint32_t rotation,
                              QelAllocator* allocator)
{
    if (!QelStringConstructCStrLen(&screen->id, QelStringGetCStr(id), QelStringGetLength(id),
                                   allocator))
        return nullptr;
    if (!QelStringConstructCStrLen(&screen->name, QelStringGetCStr(name), QelStringGetLength(name),
                                   allocator))
    {
        QelStringDestruct(&screen->id);
        return nullptr;
    }
    if (!QelStringConstructCStrLen(&screen->description, QelStringGetCStr(description),
                                   QelStringGetLength(description), allocator))
    {
        QelStringDestruct(&screen->name);
        QelStringDestruct(&screen->id);
        return nullptr;
    }
    screen->bounds = *bounds;
    screen->workArea = *workArea;
    screen->horizontalPixelDensity = horizontalDensity;
    screen->verticalPixelDensity = verticalDensity;
    screen->primary = primary;
    screen->rotation = rotation;
    screen->allocator = allocator;
    screen->eventCallback = nullptr;
    screen->eventUserData = nullptr;
    return screen;
}

// Uses the source's allocator and takes over its callback as well, so a copy reports to the same
// receiver as the original.
QelScreen* QelScreenConstructCopy(QelScreen* screen, const QelScreen* other)
{
    if (!QelScreenConstruct(screen, &other->id, &other->name, &other->description, &other->bounds,
                            &other->workArea, other->horizontalPixelDensity,
                            other->verticalPixelDensity, other->primary, other->rotation,
                            other->allocator))
        return nullptr;
    screen->eventCallback = other->eventCallback;
    screen->eventUserData = other->eventUserData;
    return screen;
}

QelScreen* QelScreenAssign(QelScreen* screen, const QelScreen* other)
{
    if (screen == other)
        return screen;
    // The copy is finished before the target is touched, so a failed allocation leaves the target
    // as it was. After the swap the copy holds the old strings, and destructing it frees them.
    QelScreen copy;
    if (!QelScreenConstructCopy(&copy, other))
        return nullptr;
    std::swap(*screen, copy); // the strings move with their storage
    QelScreenDestruct(&copy);
    return screen;
}

bool QelScreenSwap(QelScreen* a, QelScreen* b)
{
    QelScreen copy;
    if (!QelScreenConstructCopy(&copy, a))
        return false;
    // a is overwritten first, which is why its value was saved above; b is left alone if that
    // first step fails.
    bool ok = QelScreenAssign(a, b) && QelScreenAssign(b, &copy);
    QelScreenDestruct(&copy);
    return ok;
}

void QelScreenDestruct(QelScreen* screen)
{
    QelStringDestruct(&screen->description);
    QelStringDestruct(&screen->name);
    QelStringDestruct(&screen->id);
}

// Identity is the id alone: two readings of one display are equal even when their bounds differ.
// ChangeFlags finds such differences.
bool QelScreenEqual(const QelScreen* a, const QelScreen* b)
{
    return QelStringEqual(&a->id, &b->id);
}

// This getter and the others that return pointers give the screen's own storage, good only until
// the screen is assigned or destructed.
const QelString* QelScreenGetId(const QelScreen* screen)
{
    return &screen->id;
}

const QelString* QelScreenGetName(const QelScreen* screen)
{
    return &screen->name;
}

const QelString* QelScreenGetDescription(const QelScreen* screen)
{
    return &screen->description;
}

const QelRectangle* QelScreenGetBounds(const QelScreen* screen)
{
    return &screen->bounds;
}

const QelRectangle* QelScreenGetWorkArea(const QelScreen* screen)
{
    return &screen->workArea;
}

uint32_t QelScreenGetHorizontalPixelDensity(const QelScreen* screen)
{
    return screen->horizontalPixelDensity;
}

uint32_t QelScreenGetVerticalPixelDensity(const QelScreen* screen)
{
    return screen->verticalPixelDensity;
}

bool QelScreenIsPrimary(const QelScreen* screen)
{
    return screen->primary != 0;
}

uint32_t QelScreenGetRotation(const QelScreen* screen)
{
    return screen->rotation;
}

// There is one slot: a new callback replaces the old one and null turns reports off. Passes call
// back only through records in the manager's known list, such as those from
// QelScreenManagerFindScreen, not through records filled by QelScreenManagerGetScreens.
void QelScreenRegisterEventCallback(QelScreen* screen, QelScreenEventCallback callback,
                                    void* userData)
{
    screen->eventCallback = callback;
    screen->eventUserData = userData;
}

bool QelScreenManagerInitialize()
{
    if (g_category.load() == QEL_LOG_CATEGORY_INVALID)
        g_category.store(QelLogRegisterCategory("QelScreenManager", "Screen Manager"));
    return QelScreenManagerInitialize_();
}

void QelScreenManagerUninitialize()
{
    QelScreenManagerUninitialize_();
}

// Every field is set before the platform part is constructed, so that part gets a complete
// manager. The known list starts empty and is first filled by a pass, not here.
QelScreenManager* QelScreenManagerConstruct(QelScreenManager* manager, void* userData,
                                            QelAllocator* allocator)
{
    if (!QelMutexConstruct(&manager->mutex))
        return nullptr;
    QelVector_QelScreenConstructDefault(&manager->screens, allocator);
    manager->screenAdded = nullptr;
    manager->screenRemoved = nullptr;
    manager->screenChanged = nullptr;
    manager->userData = userData;
    manager->allocator = allocator;
    manager->observer = nullptr;
    manager->started = false;
    manager->processing = false;
    if (!QelScreenManagerConstruct_(manager))
    {
        QelMutexDestruct(&manager->mutex);
        return nullptr;
    }
    return manager;
}

void QelScreenManagerDestruct(QelScreenManager* manager)
{
    // Stopping comes first because it may still report every known screen as removed, which needs
    // the list, the mutex and the callbacks' user data.
    QelScreenManagerStop(manager);
    QelScreenManagerDestruct_(manager);
    QelVector_QelScreenDestruct(&manager->screens);
    QelMutexDestruct(&manager->mutex);
}

void* QelScreenManagerGetData(const QelScreenManager* manager)
{
    return manager->userData;
}

// The first pass reports the displays already present as added, so callbacks must be registered
// before this call to hear of them.
bool QelScreenManagerStart(QelScreenManager* manager)
{
    {
        QelMutexLocker lock(&manager->mutex);
        manager->started = true;
    }
    QelScreenManagerStart_(manager);
    QelScreenManagerProcessChanges(manager);
    return true;
}

void QelScreenManagerStop(QelScreenManager* manager)
{
    {
        // A second stop (or the destruction after a stop) reports nothing
        // again: every screen was reported gone once already.
        QelMutexLocker lock(&manager->mutex);
        if (!manager->started)
            return;
        manager->started = false;
    }
    // Runs without the mutex, after started is cleared, so of two stops at once only one gets this
    // far.
    QelScreenManagerStop_(manager);
    QelMutexLocker lock(&manager->mutex);
    for (QelScreen* s = manager->screens.begin; s != manager->screens.end; ++s)
        ReportRemoved(manager, s);
}

// Runs a full pass first so that the count is up to date, which means callbacks may fire on the
// caller's thread.
uint32_t QelScreenManagerGetNumberOfScreens(QelScreenManager* manager)
{
    QelScreenManagerProcessChanges(manager);
    QelMutexLocker lock(&manager->mutex);
    return uint32_t(QelVector_QelScreenSize(&manager->screens));
}

// Asks the platform directly: the known list is neither read nor updated, and no change is
// reported.
bool QelScreenManagerGetScreens(QelScreenManager* manager, QelVector_QelScreen* screens)
{
    QelScreenManagerGetScreens_(manager, screens);
    return true;
}

// Searches the known list without refreshing it, so a display connected since the last pass is not
// found. The lock ends with the call, and a later pass that adds or removes screens can make the
// pointer stale.
QelScreen* QelScreenManagerFindScreen(QelScreenManager* manager, const QelString* id)
{
    QelMutexLocker lock(&manager->mutex);
    return FindIn(&manager->screens, id);
}

const QelScreen* QelScreenManagerFindScreenConst(const QelScreenManager* manager,
                                                 const QelString* id)
{
    // Locking changes the mutex even though the list is only read, hence the cast.
    QelMutex* mutex = const_cast<QelMutex*>(&manager->mutex);
    QelMutexLocker lock(mutex);
    return FindIn(&manager->screens, id);
}

// This and the two registrations below store the pointer without locking, so they belong before
// QelScreenManagerStart. Null turns the report off.
void QelScreenManagerRegisterScreenAddedCallback(QelScreenManager* manager,
                                                 QelScreenManagerScreenCallback callback)
{
    manager->screenAdded = callback;
}

void QelScreenManagerRegisterScreenRemovedCallback(QelScreenManager* manager,
                                                   QelScreenManagerScreenCallback callback)
{
    manager->screenRemoved = callback;
}

void QelScreenManagerRegisterScreenChangedCallback(QelScreenManager* manager,
                                                   QelScreenManagerScreenChangedCallback callback)
{
    manager->screenChanged = callback;
}

// Handles one kind of change per pass: removals only if nothing was added, property changes only
// if nothing was added or removed. With A and B known and a reading of A and C, the first pass
// adds C, the second removes B, and only a third compares properties. What is left over waits for
// the next call.
void QelScreenManagerProcessChanges(QelScreenManager* manager)
{
    QelMutexLocker lock(&manager->mutex);
    // The known list must not change under the pass that walks it.
    if (manager->processing)
        return;
    // The mutex is held for the whole pass, so only a nested call on the same thread, for example
    // from a callback, can find this set. Every exit below must clear it, or no later pass would
    // run.
    manager->processing = true;
    QelVector_QelScreen current;
    QelVector_QelScreenConstructDefault(&current, manager->allocator);
    QelScreenManagerGetScreens_(manager, &current);
    // An empty reading is a platform hiccup, never every display gone.
    if (QelVector_QelScreenSize(&current) == 0)
    {
        QelVector_QelScreenDestruct(&current);
        manager->processing = false;
        return;
    }
    QelVector_QelScreen* known = &manager->screens;
    bool added = false, removed = false, changed = false;
    for (QelScreen* s = current.begin; s != current.end; ++s)
    {
        if (FindIn(known, &s->id))
            continue;
        LogScreen("added", s);
        // A screen that could not be stored is not reported; still unknown, it is tried again on
        // the next pass.
        if (!QelVector_QelScreenPushBack(known, s))
            continue;
        added = true;
        // Passes the stored record, not s, because s belongs to the reading that is destroyed at
        // the end of the pass. A callback may register its event callback on this record.
        if (manager->screenAdded)
            manager->screenAdded(manager, QelVector_QelScreenBack(known), manager->userData);
    }
    if (!added)
    {
        // Goes by index and steps on only when the screen stays: erasing B from A, B, C moves C to
        // index 1, which must be looked at next.
        for (size_t i = 0; i < QelVector_QelScreenSize(known);)
        {
            QelScreen* s = QelVector_QelScreenAt(known, i);
            if (FindIn(&current, &s->id))
            {
                ++i;
                continue;
            }
            LogScreen("removed", s);
            // Reported before the erase, while the record and its own callback still exist.
            ReportRemoved(manager, s);
            QelVector_QelScreenErase(known, QelVector_QelScreenAt(known, i));
            removed = true;
        }
    }
    if (!added && !removed)
    {
        for (QelScreen* s = known->begin; s != known->end; ++s)
        {
            const QelScreen* now = FindIn(&current, &s->id);
            // A screen missing from the reading counts as unchanged, so now is not null wherever
            // flags is nonzero.
            uint32_t flags = now ? ChangeFlags(s, now) : 0;
            if (!flags)
                continue;
            // Logged before the assignment below, which overwrites the old values.
            QEL_LOG_INFO(g_category.load(),
                         "Screen %s (%s) changed - position: (%d,%d) -> (%d,%d), resolution: "
                         "%ux%u -> %ux%u, work area: (%d, %d) %ux%u -> (%d, %d) %ux%u, DPI: %ux%u "
                         "-> %ux%u, primary status: %s -> %s, rotation: %u -> %u",
                         QelStringGetCStr(&s->description), QelStringGetCStr(&s->id),
                         s->bounds.minX, s->bounds.minY, now->bounds.minX, now->bounds.minY,
                         Width(s->bounds), Height(s->bounds), Width(now->bounds),
                         Height(now->bounds), s->workArea.minX, s->workArea.minY,
                         Width(s->workArea), Height(s->workArea), now->workArea.minX,
                         now->workArea.minY, Width(now->workArea), Height(now->workArea),
                         s->horizontalPixelDensity, s->verticalPixelDensity,
                         now->horizontalPixelDensity, now->verticalPixelDensity, PrimaryText(s),
                         PrimaryText(now), s->rotation, now->rotation);
            // The assignment also takes the callback fields of the fresh reading, so the
            // registered pair is saved here and put back afterwards.
            QelScreenEventCallback callback = s->eventCallback;
            void* userData = s->eventUserData;
            // On failure the record keeps its old values and callback, so the next pass finds the
            // same difference and tries again.
            if (!QelScreenAssign(s, now))
                continue;
            s->eventCallback = callback;
            s->eventUserData = userData;
            changed = true;
            // Here the screen's own callback comes before the manager's, the reverse of a removal.
            // Both see the new values; flags tells them which ones differ.
            if (s->eventCallback)
                s->eventCallback(s, flags, s->eventUserData);
            if (manager->screenChanged)
                manager->screenChanged(manager, s, flags, manager->userData);
        }
    }
    // The whole list is logged only after a pass that changed it, so idle passes add nothing to
    // the log.
    if (added || removed || changed)
    {
        for (const QelScreen* s = known->begin; s != known->end; ++s)
        {
            QEL_LOG_DEBUG(g_category.load(),
                          "Screen %s (%s) - position:(%d,%d), resolution: %u x %u, work area: "
                          "(%d, %d) %ux%u DPI: %u x %u primary: %s rotation: %u",
                          QelStringGetCStr(&s->description), QelStringGetCStr(&s->id),
                          s->bounds.minX, s->bounds.minY, Width(s->bounds), Height(s->bounds),
                          s->workArea.minX, s->workArea.minY, Width(s->workArea),
                          Height(s->workArea), s->horizontalPixelDensity, s->verticalPixelDensity,
                          YesNo(s), s->rotation);
        }
    }
    QelVector_QelScreenDestruct(&current);
    manager->processing = false;
}

// Puts every screen in group 1 without looking at the manager or the screen, and cannot fail.
bool QelScreenManagerGetScreenGroupId_(QelScreenManager*, const QelScreen*, uint32_t* groupId)
{
    *groupId = 1;
    return true;
}
