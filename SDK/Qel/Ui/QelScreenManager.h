#pragma once
// The computer's displays: QelScreen describes one, QelScreenManager keeps
// the list of known displays and tells its owner when one is added, removed
// or changed. The list is refreshed when the platform reports a change of
// the display arrangement (on the main loop's thread), when the manager
// starts and whenever the number of screens is asked for.
//
// Coordinates have their origin at the top-left corner of the primary
// display, y down. A screen's id is its display number in decimal; it is
// the desktop id that the page gets and gives back.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelRectangle.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

// Change flags of the changed callbacks; REMOVED only reaches a screen's own
// event callback.
enum QelScreenEventFlags
{
    QEL_SCREEN_EVENT_REMOVED = 1,
    QEL_SCREEN_EVENT_POSITION = 2,
    QEL_SCREEN_EVENT_RESOLUTION = 4,
    QEL_SCREEN_EVENT_WORK_AREA = 8,
    QEL_SCREEN_EVENT_PIXEL_DENSITY = 16,
    QEL_SCREEN_EVENT_PRIMARY = 32,
    QEL_SCREEN_EVENT_ROTATION = 64,
};

struct QelScreen;
typedef void (*QelScreenEventCallback)(QelScreen* screen, uint32_t flags, void* userData);

struct QelScreen
{
    QelString id;
    QelString name;
    QelString description; // the name again
    QelRectangle bounds;
    QelRectangle workArea;           // without panels and docks
    uint32_t horizontalPixelDensity; // dots per inch
    uint32_t verticalPixelDensity;
    uint8_t primary;
    uint32_t rotation; // degrees
    QelAllocator* allocator;
    QelScreenEventCallback eventCallback;
    void* eventUserData;
};

QelScreen* QelScreenConstructDefault(QelScreen* screen, QelAllocator* allocator);
QelScreen* QelScreenConstruct(QelScreen* screen, const QelString* id, const QelString* name,
                              const QelString* description, const QelRectangle* bounds,
                              const QelRectangle* workArea, uint32_t horizontalDensity,
                              uint32_t verticalDensity, uint8_t primary, uint32_t rotation,
                              QelAllocator* allocator);
// Copies every field, the event callback with its user data.
QelScreen* QelScreenConstructCopy(QelScreen* screen, const QelScreen* other);
QelScreen* QelScreenAssign(QelScreen* screen, const QelScreen* other);
bool QelScreenSwap(QelScreen* a, QelScreen* b);
void QelScreenDestruct(QelScreen* screen);
// Screens are equal when their ids are.
bool QelScreenEqual(const QelScreen* a, const QelScreen* b);

const QelString* QelScreenGetId(const QelScreen* screen);
const QelString* QelScreenGetName(const QelScreen* screen);
const QelString* QelScreenGetDescription(const QelScreen* screen);
const QelRectangle* QelScreenGetBounds(const QelScreen* screen);
const QelRectangle* QelScreenGetWorkArea(const QelScreen* screen);
uint32_t QelScreenGetHorizontalPixelDensity(const QelScreen* screen);
uint32_t QelScreenGetVerticalPixelDensity(const QelScreen* screen);
bool QelScreenIsPrimary(const QelScreen* screen);
uint32_t QelScreenGetRotation(const QelScreen* screen);
// Called as (screen, flags, user data) when the screen changes, and with
// flags QEL_SCREEN_EVENT_REMOVED when it goes.
void QelScreenRegisterEventCallback(QelScreen* screen, QelScreenEventCallback callback,
                                    void* userData);

QEL_VECTOR_DECLARE(QelScreen)

struct QelScreenManager;
struct QelScreenManagerObserver;
typedef void (*QelScreenManagerScreenCallback)(QelScreenManager* manager, QelScreen* screen,
                                               void* userData);
typedef void (*QelScreenManagerScreenChangedCallback)(QelScreenManager* manager, QelScreen* screen,
                                                      uint32_t flags, void* userData);

struct QelScreenManager
{
    QelVector_QelScreen screens; // the known list
    QelScreenManagerScreenCallback screenAdded;
    QelScreenManagerScreenCallback screenRemoved;
    QelScreenManagerScreenChangedCallback screenChanged;
    void* userData;
    QelAllocator* allocator;
    QelMutex mutex; // the list and every call of the callbacks
    QelScreenManagerObserver* observer;
    bool started;
    bool processing; // a pass runs on the thread that holds the mutex
};

// Registers the "QelScreenManager" log category once; true.
bool QelScreenManagerInitialize();
void QelScreenManagerUninitialize();

// NULL when the mutex or the observer cannot be created.
QelScreenManager* QelScreenManagerConstruct(QelScreenManager* manager, void* userData,
                                            QelAllocator* allocator);
void QelScreenManagerDestruct(QelScreenManager* manager);
void* QelScreenManagerGetData(const QelScreenManager* manager);
// Processes changes, subscribes to the platform's change signal on the main
// loop (QelMainLoopGetMain) and processes changes again; true.
bool QelScreenManagerStart(QelScreenManager* manager);
// Unsubscribes and reports every known screen removed (removed callback,
// then the screen's own with QEL_SCREEN_EVENT_REMOVED); the list is kept.
// Nothing when the manager is not started.
void QelScreenManagerStop(QelScreenManager* manager);
// Processes changes, then counts the known screens.
uint32_t QelScreenManagerGetNumberOfScreens(QelScreenManager* manager);
// Appends the displays as the platform lists them now; true.
bool QelScreenManagerGetScreens(QelScreenManager* manager, QelVector_QelScreen* screens);
// The known screen with this id, else NULL.
QelScreen* QelScreenManagerFindScreen(QelScreenManager* manager, const QelString* id);
const QelScreen* QelScreenManagerFindScreenConst(const QelScreenManager* manager,
                                                 const QelString* id);
// Callbacks receive the manager's user data; they run with the manager's
// mutex held and may call back into the manager.
void QelScreenManagerRegisterScreenAddedCallback(QelScreenManager* manager,
                                                 QelScreenManagerScreenCallback callback);
void QelScreenManagerRegisterScreenRemovedCallback(QelScreenManager* manager,
                                                   QelScreenManagerScreenCallback callback);
void QelScreenManagerRegisterScreenChangedCallback(QelScreenManager* manager,
                                                   QelScreenManagerScreenChangedCallback callback);
// Reads the displays and reports, in this order of precedence, additions,
// else removals, else changes (one kind per pass). Called from one of the
// manager's callbacks it does nothing: the pass that runs goes on.
void QelScreenManagerProcessChanges(QelScreenManager* manager);
// Where the screen's display lies in the platform's desktop coordinates
// (the X root window's, which the display capturer grabs in), as the latest
// reading of the displays by any manager found it; false when that reading
// did not list it. Any thread; cheap enough for every captured frame.
bool QelScreenManagerGetDesktopBounds(const QelScreen* screen, QelRectangle* bounds);
// Every display belongs to group 1.
bool QelScreenManagerGetScreenGroupId_(QelScreenManager* manager, const QelScreen* screen,
                                       uint32_t* groupId);
