#pragma once
// The Opus plug-in module: the "OPUS" encoder and decoder tables
// (QelOpusEncoderPlugIn.h, QelOpusDecoderPlugIn.h) and their log categories.
// Initialise/uninitialise pair of the module, an entry of the client
// library's init table (reference counted: the last uninitialise releases).

bool QelOpusPlugInInitialize();
void QelOpusPlugInUninitialize();
// Registers "QelOpusPlugIn", "QelOpusEncoderPlugIn" and "QelOpusDecoderPlugIn".
bool QelOpusPlugInInit();
