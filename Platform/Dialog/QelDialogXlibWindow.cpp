// The Xlib view of a window model.
#include "QelDialogInternal.h"
#include "QelDialogWindow.h"

void* QelDialogXlibOpenWindow_(QelDialogWindow*)
{
    return nullptr;
}

void QelDialogXlibCloseWindow_(void*) {}

void QelDialogXlibRedrawWindow_(void*) {}
