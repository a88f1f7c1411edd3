#pragma once
// Test hooks of the server-connection utilities.

// How many initialisations of the OpenSSL set-up are outstanding.
int QelCsOpenSslGetInitCountForTesting();
