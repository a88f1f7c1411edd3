#pragma once
// The attempt rule of the heartbeat timer, for the module's own tests: true
// when a due send or restart may go ahead (lock held).
#include "QelCsVuZovevi.h"

bool QelCsVuZoveviHeartbeatAttemptRequest(QelCsVuZovevi* ep);
