#pragma once
// Process-wide set-up of the OpenSSL library for the server-connection
// modules. Reference-counted: the first initialisation loads the library
// and its error texts and makes every QelThread clear its error queue on the
// way out; the last uninitialisation undoes that. OpenSSL 3 locks itself, so
// no locking callbacks are installed.

// False when the library cannot be set up.
bool QelCsOpenSslInitialize();
// Nothing happens without a matching initialisation.
void QelCsOpenSslUninitialize();
// Clears the calling thread's queue of library errors (threads that do not
// end through QelThread call it themselves).
void QelCsOpenSslCleanUpThread();
// The library's version text, e.g. "OpenSSL 3.0.19 27 Jan 2026".
const char* QelCsOpenSslGetVersion();
// FIPS mode is not available: Get is always false, Set succeeds only when
// asked to turn it off.
bool QelCsOpenSslGetFipsMode();
bool QelCsOpenSslSetFipsMode(bool on);
