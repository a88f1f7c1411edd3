#pragma once
// Initialise/uninitialise pairs of the modules in the client library's init
// table. Until each module lands, its pair is a stand-in that answers true
// (tests can script one to fail through AppStandInFailInitEntry).
//
// The application-framework entry registers the log categories that the
// client's default filter names ("QelH264SvcPace") and that the framework's
// own modules own ("QelAppFramework", "QelUi"), as the real module does.

bool QelClientInitialize();
void QelClientUninitialize();
bool QelOpusPlugInInitialize();
void QelOpusPlugInUninitialize();
bool QelSpeexPlugInInitialize();
void QelSpeexPlugInUninitialize();
bool QelRedPlugInInitialize();
void QelRedPlugInUninitialize();
bool QelAppFrameworkInitialize();
void QelAppFrameworkUninitialize();
bool QelCsZeltoProxyInitialize();
void QelCsZeltoProxyUninitialize();
bool QelCsWebProxyInitialize();
void QelCsWebProxyUninitialize();
bool QelCsTlsInitialize();
void QelCsTlsUninitialize();
bool SrtpPlugInInitialize();
void SrtpPlugInUninitialize();
bool AppRavoClientInitialize();
void AppRavoClientUninitialize();
bool AppZcapClientInitialize();
void AppZcapClientUninitialize();
bool AppZcsoapClientInitialize();
void AppZcsoapClientUninitialize();
bool QelCsConfClientInitialize();
void QelCsConfClientUninitialize();
