#pragma once
// The Xlib views of window models (QelDialogXlibWindow.cpp), for the Linux
// back end's table.
#include "QelDialog.h"

void* QelDialogXlibOpenWindow_(QelDialogWindow* window);
void QelDialogXlibCloseWindow_(void* view);
void QelDialogXlibRedrawWindow_(void* view);
