#pragma once
// The framework's own log category, for the framework's files.
#include "SDK/Qel/Os/QelLog.h"

QelLogCategory QelAppFrameworkLogCategory();
