#pragma once
// Test hooks of the ICE module.
#include "QelIceMediaStream.h"

// Called on every timer A tick with the stream that got it and whether it
// was a gathering tick (else a checking tick); NULL removes the hook.
typedef void (*QelIceTickHook)(QelIceMediaStream* stream, bool gathering);
void QelIceSetTickHookForTesting(QelIceTickHook hook);
