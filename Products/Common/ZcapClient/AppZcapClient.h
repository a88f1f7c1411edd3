#pragma once
// Initialise/uninitialise pair of the Zcap client, an entry of the client
// library's init table (reference counted: the last uninitialise releases).

bool AppZcapClientInitialize();
void AppZcapClientUninitialize();
