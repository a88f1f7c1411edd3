#pragma once
// The redundant-audio (RED, RFC 2198) plug-in module: the "RED" encoder and
// decoder tables (QelRedEncoderPlugIn.h, QelRedDecoderPlugIn.h) and their
// log categories. Initialise/uninitialise pair of the module, an entry of
// the client library's init table (reference counted: the last uninitialise
// releases).

bool QelRedPlugInInitialize();
void QelRedPlugInUninitialize();
// Registers "QelRedPlugIn", "QelRedEncoderPlugIn" and "QelRedDecoderPlugIn".
bool QelRedPlugInInit();
