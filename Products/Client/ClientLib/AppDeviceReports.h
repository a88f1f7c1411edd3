#pragma once
// Device-change and kiosk reports. USB devices often vanish and come back
// within a fraction of a second: a removal is recorded and reported to the
// page only when the device stays away for 'LostDeviceReportTimer'; up to 3 s
// after the removal the page learns whether another device took its place.
// One report thread per removal, registered with the logic so that stop
// wakes and joins it.
#include <cstdint>

struct AppLogic;

// A removed device (kind 1 speaker, 2 microphone, 3 camera); reportSelection:
// it was in use for the call.
void ReportDeviceChangeAndSelectionChange(AppLogic* logic, int32_t kind, const char* name,
                                          bool reportSelection);
// A device added: true when a pending removal of it was marked added back.
bool UpdateDeviceRemovedDataWithDeviceAddedBack(AppLogic* logic, int32_t kind, const char* name);
// change: 0 the kiosk device was added, 1 it was lost.
void LogicReportKioskDeviceStateChange(AppLogic* logic, int32_t kind, int32_t change,
                                       const char* name);
// The event thread's end of a report thread (internal event 16's payload).
void LogicDeviceSelectionChangeReportThreadDestruct(AppLogic* logic, const void* payload);
