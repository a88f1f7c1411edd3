// Device-change and kiosk reports: the removed-device table, one report
// thread per removal, out-events 601, 602 and 202100.
#include "AppDeviceReports.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "AppConfiguration.h"
#include "AppDeviceDetail.h"
#include "AppDeviceSelection.h"
#include "AppLogicInternal.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"

namespace
{
// Tells the page about a removed device only after it has stayed away for a while. A removal
// claims an entry in removedDevices and a slot in deviceReports under deviceChangeLock and starts
// a thread on the slot. The thread waits, takes the entry out of the table and sends the loss
// unless the add path has marked the entry added back. If the removal asked for it, the thread
// waits on and reports which device took over. It then posts its own pointer and slot to the event
// thread, which destructs the thread and frees the slot.
constexpr int32_t kOutEventDeviceSelectionChanged = 602;
constexpr int32_t kOutEventKioskDeviceState = 202100;
constexpr QelTime kMillisecond = 1000000;
// Waiting in short steps lets a report thread notice a library stop within about 25 ms instead of
// sleeping through its whole deadline.
constexpr QelTime kStep = 25 * kMillisecond;
// Counted from the removal, not from the end of the first wait: with a report timer of 500 ms the
// second wait lasts about 2500 ms.
constexpr QelTime kSelectionReportAfter = 3000 * kMillisecond;
const char* const kThreadName = "DeviceSelectionChangeReportThread";

// Sent as raw bytes, so the order and size of the fields are the contract with the receiver: 4 + 4
// + 128 + 128 = 264.
struct DeviceSelectionChange
{
    int32_t kind;
    int32_t changeType; // 1 replaced, 0 lost
    char previousName[128];
    char newName[128];
};
static_assert(sizeof(DeviceSelectionChange) == 264, "out-event 602");

// Also sent as raw bytes: 4 + 4 + 128 = 136.
struct KioskDeviceState
{
    int32_t kind;
    int32_t change; // 0 added, 1 lost
    char name[128];
};
static_assert(sizeof(KioskDeviceState) == 136, "private out-event 202100");

// The end-event payload: the thread first, as the event thread reads it.
struct ReportEnd
{
    QelThread* thread;
    // The thread object is a member of this slot, so the slot may be reused only after the thread
    // is destructed.
    AppDeviceReportSlot* slot;
};

// Only makes thread names distinct. It advances after a successful start, so a failed start leaves
// its number to the next report.
int g_reportNumber = 0; // under the device-change lock

const char* KindName(int32_t kind)
{
    return kind == 1 ? "Speaker" : kind == 2 ? "Microphone" : kind == 3 ? "Camera" : "Device";
}

bool LibraryStarted()
{
    return AppLogicRunningStatus_() == 3;
}

bool Kiosk(AppLogic* logic)
{
    // A logic without a configuration counts as not being in kiosk mode.
    return logic->configuration && AppConfigurationGetDeviceSelectionMethod(logic->configuration) ==
                                       DEVICE_SELECTION_METHOD_KIOSK;
}

// Sleeps in 25 ms steps until `deadline` on the monotonic clock; false when
// the library stopped meanwhile.
bool WaitUntil(QelTime deadline)
{
    for (;;)
    {
        // The stop is tested before the deadline, so a stopped library gives false even when the
        // deadline has already passed.
        if (!LibraryStarted())
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "ReportDeviceChangeAndSelectionChangeThreadEntry",
                          "Device change monitoring thread is existing as ZeltoClient is stopped");
            return false;
        }
        if (QelTimeGetCurrentMonotonicTime() >= deadline)
            return true;
        QelThreadSleep(kStep);
    }
}

bool SelectedFlag(AppLogic* logic, int32_t kind)
{
    return kind == 3   ? logic->cameraSelected
           : kind == 2 ? logic->microphoneSelected
           : kind == 1 ? logic->speakerSelected
                       : false;
}

// Runs on the report thread. It holds deviceChangeLock only while it searches the table, so
// removals and additions can be recorded while it sleeps.
void Report(AppLogic* logic, AppDeviceReportSlot* slot)
{
    const char* fn = "ReportDeviceChangeAndSelectionChangeThreadEntry";
    const int32_t kind = slot->kind;
    const uint32_t timer =
        logic->configuration ? AppConfigurationGetLostDeviceReportTimer(logic->configuration) : 500;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                  "Waiting for %d ms for device to be added back before reporting device lost "
                  "event",
                  static_cast<int>(timer));
    // The deadline starts at the time the removal was recorded; a thread that starts late does not
    // lengthen the wait.
    if (!WaitUntil(slot->started + QelTime(timer) * kMillisecond))
        return;
    bool lost = false;
    {
        QelMutexLocker lock(&logic->deviceChangeLock);
        // Takes out every entry of this device, not just the one made for this thread. If the
        // device was removed twice within the wait, the first thread to get here consumes both
        // entries and the second finds none, so the loss is reported once.
        for (DeviceChangeReportEntry& e : logic->removedDevices)
            if (e.inUse && e.kind == kind && strcasecmp(e.name, slot->name) == 0)
            {
                lost = lost || !e.addedBack;
                e = DeviceChangeReportEntry{};
            }
    }
    if (lost)
    {
        if (LibraryStarted())
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Sending devices changed report for %s",
                          slot->name);
            AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_DEVICES_CHANGED, &kind, sizeof(kind));
        }
        LogicReportKioskDeviceStateChange(logic, kind, 1, slot->name);
    }
    // No replacement is reported in kiosk mode, for a device that came back, or for one that was
    // not in use.
    if (Kiosk(logic) || !lost || !slot->reportSelection)
        return;
    if (!WaitUntil(slot->started + kSelectionReportAfter))
        return;
    // Value initialisation leaves changeType 0 (lost) and newName empty. Both stay so when the
    // selected flag is set but the new device's name cannot be read.
    DeviceSelectionChange change{};
    change.kind = kind;
    QelStrLCpy(change.previousName, slot->name, sizeof(change.previousName));
    if (SelectedFlag(logic, kind))
    {
        QelString chosen;
        if (!QelStringConstructDefault(&chosen, logic->allocator))
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                          "QelStringConstructDefault failed while reporting newly selected %s in "
                          "place of %s",
                          KindName(kind), slot->name);
        else
        {
            if (!DeviceSelectionManagerGetSelectedDeviceName(static_cast<uint32_t>(kind), &chosen))
                APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                              "Failed to find newly selected %s in place of %s", KindName(kind),
                              slot->name);
            else if (std::strcmp(QelStringGetCStr(&chosen), slot->name) == 0)
            {
                APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                              "Ignoring device selection change because the same device %s is "
                              "selected after monitoring period",
                              slot->name);
                // This return skips the shared destruct below, so the string is freed here.
                QelStringDestruct(&chosen);
                return;
            }
            else
            {
                APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Device selection changed from %s to %s",
                              slot->name, QelStringGetCStr(&chosen));
                change.changeType = 1;
                QelStrLCpy(change.newName, QelStringGetCStr(&chosen), sizeof(change.newName));
            }
            QelStringDestruct(&chosen);
        }
    }
    else
        APP_LOGIC_LOG(
            QEL_LOG_LEVEL_INFO, fn,
            "ReportDeviceChangeAndSelectionChangeThread for %s sending device lost report",
            slot->name);
    if (LibraryStarted())
        AppLogicSendEvent(logic, kOutEventDeviceSelectionChanged, &change, sizeof(change));
}

void* ReportDeviceChangeAndSelectionChangeThreadEntry(QelThread* thread, void* data)
{
    auto* slot = static_cast<AppDeviceReportSlot*>(data);
    AppLogic* logic = slot->owner;
    Report(logic, slot);
    // Once the library stops, stop joins this thread; the event thread is
    // gone and hears of no end.
    if (!LibraryStarted())
        return nullptr;
    const ReportEnd end{thread, slot};
    if (!AppLogicSendEventDeviceSelectionChangeReportThreadDestruct(logic, &end, sizeof(end)))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "ReportDeviceChangeAndSelectionChangeThreadEntry",
                      "OnEvent() returned error!");
    return nullptr;
}
} // namespace

// Records the removal and hands it to a new report thread; all later events come from that thread.
// The lock is held to the end, so the thread cannot search the table before the entry and the slot
// are complete.
void ReportDeviceChangeAndSelectionChange(AppLogic* logic, int32_t kind, const char* name,
                                          bool reportSelection)
{
    const char* fn = "ReportDeviceChangeAndSelectionChange";
    QelMutexLocker lock(&logic->deviceChangeLock);
    DeviceChangeReportEntry* entry = nullptr;
    for (DeviceChangeReportEntry& e : logic->removedDevices)
        if (!e.inUse)
        {
            entry = &e;
            break;
        }
    AppDeviceReportSlot* slot = nullptr;
    // The flag is read atomically because the event thread clears it without taking
    // deviceChangeLock.
    for (AppDeviceReportSlot& s : logic->deviceReports)
        if (!s.used.load())
        {
            slot = &s;
            break;
        }
    // A removal needs both an entry and a slot; when either table is full it is only logged and no
    // event follows.
    if (entry == nullptr || slot == nullptr)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "No room to record the removal of %s",
                      name ? name : "");
        return;
    }
    *entry = DeviceChangeReportEntry{};
    entry->inUse = true;
    entry->kind = kind;
    QelStrLCpy(entry->name, name ? name : "", sizeof(entry->name));

    slot->owner = logic;
    slot->kind = kind;
    slot->reportSelection = reportSelection;
    QelStrLCpy(slot->name, entry->name, sizeof(slot->name));
    slot->started = QelTimeGetCurrentMonotonicTime();
    char threadName[64];
    std::snprintf(threadName, sizeof(threadName), "%s_%i", kThreadName, g_reportNumber);
    if (!QelThreadConstruct(&slot->thread, threadName, AppLogicMidPriority(), 0,
                            ReportDeviceChangeAndSelectionChangeThreadEntry, slot))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelThreadConstruct() returned error!");
        *entry = DeviceChangeReportEntry{};
        return;
    }
    // Set before the start: a quick thread may finish and have its slot released at once, and
    // setting the flag afterwards would mark that free slot as used for good.
    slot->used = true;
    if (!AppLogicStartRegisteredThread(logic, &slot->thread))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelThreadStart() returned error!");
        QelThreadDestruct(&slot->thread);
        slot->used = false;
        *entry = DeviceChangeReportEntry{};
        return;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "%s started for %s", threadName, entry->name);
    ++g_reportNumber;
}

// Only marks the entries. They stay in the table until the report thread takes them out, finds
// them added back and sends no loss.
bool UpdateDeviceRemovedDataWithDeviceAddedBack(AppLogic* logic, int32_t kind, const char* name)
{
    bool matched = false;
    {
        QelMutexLocker lock(&logic->deviceChangeLock);
        for (DeviceChangeReportEntry& e : logic->removedDevices)
            if (e.inUse && e.kind == kind && name && strcasecmp(e.name, name) == 0)
            {
                e.addedBack = true;
                matched = true;
            }
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "UpdateDeviceRemovedDataWithDeviceAddedBack",
                  matched ? "%s %s is added back before reporting device lost event"
                          : "%s %s is added back after reporting device lost event",
                  KindName(kind), name ? name : "");
    return matched;
}

void LogicReportKioskDeviceStateChange(AppLogic* logic, int32_t kind, int32_t change,
                                       const char* name)
{
    if (!Kiosk(logic) || name == nullptr)
        return;
    DeviceDetail detail;
    if (!DeviceDetailConstructDefault(&detail, logic->allocator))
        return;
    // Only the device stored as the kiosk device of this kind is reported; the names are compared
    // by the manager's same-name rule, not byte for byte.
    if (DeviceSelectionManagerGetKioskDeviceDetail(static_cast<uint32_t>(kind), &detail) &&
        DeviceSelectionManagerIsSameDeviceName(static_cast<uint32_t>(kind),
                                               QelStringGetCStr(&detail.name), name))
    {
        KioskDeviceState record{};
        record.kind = kind;
        record.change = change;
        QelStrLCpy(record.name, name, sizeof(record.name));
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "LogicReportKioskDeviceStateChange",
                      "Sending kiosk device (%d) change (%d) report for %s", kind, change, name);
        AppLogicSendEvent(logic, kOutEventKioskDeviceState, &record, sizeof(record));
    }
    DeviceDetailDestruct(&detail);
}

void LogicDeviceSelectionChangeReportThreadDestruct(AppLogic* logic, const void* payload)
{
    if (payload == nullptr)
        return;
    ReportEnd end;
    // Copied out bytewise, so the payload need not be aligned for a structure of pointers.
    std::memcpy(&end, payload, sizeof(end));
    if (end.thread == nullptr || end.slot == nullptr)
        return;
    // One no longer listed is joined by whoever took it off the list.
    if (AppLogicUnregisterThread(logic, end.thread))
        QelThreadDestruct(end.thread);
    // Comes last, because a new removal may construct its thread in this slot as soon as the flag
    // is clear.
    end.slot->used = false;
}
