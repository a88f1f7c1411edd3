// The participant map instances of the application logic.
#include "AppLogic.h"

#include "SDK/Qel/Utils/QelUnorderedT.h"

QEL_UNORDERED_DEFINE(QelString, QelInt)
