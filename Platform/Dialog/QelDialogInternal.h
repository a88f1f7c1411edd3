#pragma once
// The Xlib views of window models (QelDialogXlibWindow.cpp), for the Linux
// back end's table.
#include "QelDialog.h"

#include <string>

void* QelDialogXlibOpenWindow_(QelDialogWindow* window);
void QelDialogXlibCloseWindow_(void* view);
void QelDialogXlibRedrawWindow_(void* view);
// The display configured with QelDialogXlibConfigure ("" for $DISPLAY).
std::string QelDialogXlibDisplayName_();
