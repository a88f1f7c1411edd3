#pragma once
// The Speex plug-in module: the "SPEEX" encoder and decoder tables
// (QelSpeexEncoderPlugIn.h, QelSpeexDecoderPlugIn.h) and their log
// categories. Initialise/uninitialise pair of the module, an entry of the
// client library's init table (reference counted: the last uninitialise
// releases).

bool QelSpeexPlugInInitialize();
void QelSpeexPlugInUninitialize();
// Registers "QelSpeexPlugIn", "QelSpeexEncoderPlugIn" and "QelSpeexDecoderPlugIn".
bool QelSpeexPlugInInit();
