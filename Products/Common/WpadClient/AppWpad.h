#pragma once
// Web-proxy auto-discovery, started once per process by the client library
// and stopped when it uninitialises.

void AppWpadInit();
void AppWpadUninit();
