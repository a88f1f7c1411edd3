#pragma once
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTypes.h"

QelLogCategory QelVizeSignalingGetLogCategory_();
QelLogCategory QelVizeServerMemberGetLogCategory_();
QelLogCategory QelVizeServerSubscriberGetLogCategory_();
// The long element name of a command body ("conferenceJoin").
const char* QelVizeCommandBodyName_(QelInt selector);
