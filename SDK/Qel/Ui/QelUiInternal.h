#pragma once
// Shared by the user-interface module's own files.
#include "SDK/Qel/Os/QelLog.h"

// The "QelUi" log category (registered by QelUiLogInit).
QelLogCategory QelUiLogCategory_();

struct QelWindow;
// Tells the native window how the user may resize it (resizing modes 1 to 3).
void QelWindowUpdateResizeConstraint_(QelWindow* window);

struct QelScreenManager;
struct QelVector_QelScreen;
// The screen manager's platform part: the observer that hears of display
// changes on the main loop, and the reading of the displays.
bool QelScreenManagerInitialize_();
void QelScreenManagerUninitialize_();
bool QelScreenManagerConstruct_(QelScreenManager* manager);
void QelScreenManagerDestruct_(QelScreenManager* manager);
void QelScreenManagerStart_(QelScreenManager* manager);
void QelScreenManagerStop_(QelScreenManager* manager);
void QelScreenManagerGetScreens_(QelScreenManager* manager, QelVector_QelScreen* screens);
// The "QelScreenManager" log category.
QelLogCategory QelScreenManagerLogCategory_();
