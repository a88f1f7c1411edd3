#pragma once
// Stand-ins for the once-per-process services the client library starts:
// web-proxy discovery and the export of the trusted certificates.

void AppWpadInit();
void AppWpadUninit();
bool AppCertificateStoreInitialize(const char* logFolder, const char* certificateFolder,
                                   const char* installationFolder);
