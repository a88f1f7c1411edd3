#pragma once
// Exports the trusted anchor certificates of the system store, without the
// expired ones, as one PEM file ("ca-certificates.crt") for the TLS
// connections of the endpoint. The file lies in the certificate folder when
// one is given (two or more characters), else in the log folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Sets the file's path, logs it and runs the export; true on success.
bool AppCertificateStoreInitialize(const char* logFolder, const char* certificateFolder,
                                   const char* installationFolder);

// Writes the base64 text (RFC 4648, "=" padding) of the bytes to the open
// file, a line feed after every `lineLength` characters and one after a
// final partial line. False when the file refuses the text.
bool AppUtilBase64EncodeToFile(FILE* file, const void* data, size_t length, size_t lineLength);
