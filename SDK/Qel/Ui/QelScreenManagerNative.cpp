// The screen manager's platform part: reading the displays from the display
// layer (Platform/Screens) and the observer that hears of their changes on
// the main loop.
#include <cinttypes>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "Platform/MainLoop/QelMainLoop.h"
#include "Platform/Screens/QelScreens.h"
#include "QelScreenManager.h"
#include "QelUiInternal.h"

// Turns what the display layer lists into QelScreen records and makes the manager run a pass when
// the arrangement changes. A change signal reaches ScreenChanged on the main loop with the
// observer as its context, and the observer leads back to the manager. QelScreenManagerGetScreens_
// gives out coordinates relative to the primary display, and first keeps the raw desktop
// rectangles in a list shared by all managers. QelScreenManagerGetDesktopBounds answers from that
// list under its own mutex, so it needs no manager. The observer has to exist from construction to
// destruction, since start and stop both go through it.
struct QelScreenManagerObserver
{
    QelScreenManager* manager;
    // Set only while a watch is registered; start and stop test it, so repeating either call does
    // not register or release twice.
    QelScreensWatcher* watcher;
};

namespace
{

// 'unkn', or all bits set: the system could not tell.
constexpr uint32_t kUnknownVendor = 0x756E6B6E;
// The generic product id of a display that does not say.
constexpr uint32_t kGenericProduct = 0x717;

// The displays of the latest reading, by id, in desktop coordinates.
std::mutex g_readingMutex;
// Replaced as a whole by each successful reading.
std::vector<std::pair<uint32_t, QelScreensRect>> g_lastReading;

// Runs for the platform's signal and also directly from QelScreenManagerStart_, so the log line
// appears at start without any signal.
void ScreenChanged(void* context)
{
    QelScreenManagerObserver* observer = static_cast<QelScreenManagerObserver*>(context);
    QEL_LOG_INFO(QelScreenManagerLogCategory_(),
                 "Received notification from OS that screen settings have changed");
    QelScreenManagerProcessChanges(observer->manager);
}

// A name from the display wins over the numeric codes, and only then is "Built-in " put in front.
// Without a name, vendor 1234 with an unknown product gives "Vendor 1234".
void AssignName(QelString* name, const QelScreensEntry& e)
{
    bool noVendor = e.vendor == kUnknownVendor || e.vendor == QEL_SCREENS_UNKNOWN;
    bool noModel = e.product == kGenericProduct || e.product == QEL_SCREENS_UNKNOWN;
    if (e.name[0])
        QelStringAssignFormatted(name, "%s%s", e.builtIn ? "Built-in " : "", e.name);
    else if (noVendor && noModel)
        QelStringAssignCStr(name, "Unknown");
    else if (noVendor)
        QelStringAssignFormatted(name, "Model %u", e.product);
    else if (noModel)
        QelStringAssignFormatted(name, "Vendor %u", e.vendor);
    else
        QelStringAssignFormatted(name, "Vendor %u model %u", e.vendor, e.product);
}

} // namespace

bool QelScreenManagerInitialize_()
{
    return true;
}

void QelScreenManagerUninitialize_() {}

bool QelScreenManagerConstruct_(QelScreenManager* manager)
{
    manager->observer = new (std::nothrow) QelScreenManagerObserver{manager, nullptr};
    return manager->observer != nullptr;
}

void QelScreenManagerDestruct_(QelScreenManager* manager)
{
    // The watch holds the observer as its context, so it must end before the observer is deleted.
    QelScreenManagerStop_(manager);
    delete manager->observer;
    manager->observer = nullptr;
}

void QelScreenManagerStart_(QelScreenManager* manager)
{
    QelScreenManagerObserver* observer = manager->observer;
    ScreenChanged(observer);
    // The pass above runs on every start, but an observer that already has a watch keeps it.
    if (observer->watcher)
        return;
    QelMainLoop* loop = QelMainLoopGetMain();
    observer->watcher = loop ? QelScreensGetOps()->watch(loop, ScreenChanged, observer) : nullptr;
    if (!observer->watcher)
        QEL_LOG_WARNING(QelScreenManagerLogCategory_(),
                        "Display changes are not watched (no main loop or no display server)");
}

void QelScreenManagerStop_(QelScreenManager* manager)
{
    QelScreenManagerObserver* observer = manager->observer;
    if (observer->watcher)
    {
        QelScreensGetOps()->unwatch(observer->watcher);
        observer->watcher = nullptr;
    }
}

void QelScreenManagerGetScreens_(QelScreenManager* manager, QelVector_QelScreen* screens)
{
    const QelScreensOps* ops = QelScreensGetOps();
    // Four is only a first guess. With six displays the call reports 6, the vector grows to 6 and
    // the list is read again; with two, the resize after the loop drops the spare entries.
    std::vector<QelScreensEntry> entries(4);
    size_t count = 0;
    for (;;)
    {
        // A failed reading leaves both the caller's vector and the previous desktop rectangles as
        // they were.
        if (!ops->listScreens(entries.data(), entries.size(), &count))
            return;
        if (count <= entries.size())
            break;
        entries.resize(count); // a display came between the two readings
    }
    entries.resize(count);
    {
        // Stored before the shift to the primary's origin; the block ends the lock before the
        // screens are built.
        std::lock_guard<std::mutex> lock(g_readingMutex);
        g_lastReading.clear();
        for (const QelScreensEntry& e : entries)
            g_lastReading.emplace_back(e.id, e.bounds);
    }
    // The primary display's top-left corner is the origin.
    int32_t originX = 0, originY = 0;
    // Without a primary display the origin stays at 0,0. With a primary whose left edge is at
    // 1920, a display spanning 0 to 1920 is reported as -1920 to 0.
    for (const QelScreensEntry& e : entries)
    {
        if (e.primary)
        {
            originX = e.bounds.left;
            originY = e.bounds.top;
            break;
        }
    }
    for (const QelScreensEntry& e : entries)
    {
        QelScreen screen;
        if (!QelScreenConstructDefault(&screen, manager->allocator))
            continue;
        // QelScreenManagerGetDesktopBounds parses this text back to the number, so both must keep
        // to plain decimal.
        QelStringAssignFormatted(&screen.id, "%" PRIu32, e.id);
        AssignName(&screen.name, e);
        QelStringAssign(&screen.description, &screen.name);
        QelRectangleConstructMinAndMax(&screen.bounds, e.bounds.left - originX,
                                       e.bounds.top - originY, e.bounds.right - originX,
                                       e.bounds.bottom - originY);
        QelRectangleConstructMinAndMax(&screen.workArea, e.workArea.left - originX,
                                       e.workArea.top - originY, e.workArea.right - originX,
                                       e.workArea.bottom - originY);
        screen.horizontalPixelDensity = e.horizontalDensity;
        screen.verticalPixelDensity = e.verticalDensity;
        screen.primary = e.primary ? 1 : 0;
        screen.rotation = e.rotation;
        // A failed growth skips this display.
        QelVector_QelScreenPushBack(screens, &screen);
        QelScreenDestruct(&screen);
    }
}

bool QelScreenManagerGetDesktopBounds(const QelScreen* screen, QelRectangle* bounds)
{
    const char* text = QelStringGetCStr(&screen->id);
    char* end = nullptr;
    unsigned long id = std::strtoul(text, &end, 10);
    // Rejects an id without digits and one with anything after them, such as "12a". On false the
    // bounds are not written.
    if (end == text || *end != '\0')
        return false;
    std::lock_guard<std::mutex> lock(g_readingMutex);
    for (const auto& [known, r] : g_lastReading)
    {
        if (known == id)
        {
            QelRectangleConstructMinAndMax(bounds, r.left, r.top, r.right, r.bottom);
            return true;
        }
    }
    return false;
}
