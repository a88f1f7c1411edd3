#pragma once
// Initialise/uninitialise pair of the portal (SOAP) client, an entry of the client
// library's init table (reference counted: the last uninitialise releases).

bool AppZcsoapClientInitialize();
void AppZcsoapClientUninitialize();
