#pragma once
// The scalable H.264 encoder. Only the module's initialise/uninitialise pair
// is declared so far: the client plug-in module lists it in its init table.
// Until the encoder lands, StandIns/ provides the pair.

bool QelH264EncoderInitialize();
void QelH264EncoderUninitialize();
