#pragma once
// Shared by the user-interface module's own files.
#include "SDK/Qel/Os/QelLog.h"

// The "QelUi" log category (registered by QelUiLogInit).
QelLogCategory QelUiLogCategory_();

struct QelWindow;
// Tells the native window how the user may resize it (resizing modes 1 to 3).
void QelWindowUpdateResizeConstraint_(QelWindow* window);
