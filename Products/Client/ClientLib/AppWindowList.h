#pragma once
// The application windows and displays that the page offers for sharing:
// windows from the capture layer (the X window id is the window number the
// window capturer takes), displays from the display layer.
#include "ZeltoClientRecords.h"

struct AppLogic;

#define APP_WINDOW_LIST_PAGE_SIZE ZELTO_CLIENT_WINDOWS_MAX

// Fills the windows of the request: on-screen, ordinary (layer 0) windows
// whose contents may be read and that name their application, front to
// back, at most 128, without those of an empty rectangle. False when the
// window list cannot be read.
bool ZeltoClientWindowListGetApplicationWindows(ZeltoClientRequestGetWindowsAndDesktops_* request);
// Fills the displays of the request: "Display <i> (<width>x<height>)" as
// name and id, at most 16. False when the displays cannot be read.
bool ZeltoClientWindowListGetSystemDesktops(ZeltoClientRequestGetWindowsAndDesktops_* request);
// Reports every window, front to back and unfiltered, in pages of 128 as
// private out-event 270002 through the logic's out-event callback; the
// page header carries the first 32-bit value of the request (0 without).
void ZeltoClientWindowListGetApplicationWindowsExt(const void* request, AppLogic* logic);
