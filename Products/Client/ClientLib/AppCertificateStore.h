#pragma once
// Exports the trusted certificates of the system store to a file in the log
// folder, for the TLS connections of the endpoint. Until it lands, its
// stand-in is StandIns/AppCertificateStoreStandIn.cpp.

bool AppCertificateStoreInitialize(const char* logFolder, const char* certificateFolder,
                                   const char* installationFolder);
