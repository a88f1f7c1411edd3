#pragma once
// What the module's own files share.
#include "SDK/Qel/Os/QelLog.h"

// "QelVuzu": what the translation leaves out of a received description.
QelLogCategory QelVuzuGetLogCategory();
