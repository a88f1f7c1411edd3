#pragma once
// The steps of the certificate export, for the module's tests.
#include <cstddef>
#include <cstdint>

#define APP_CERTIFICATE_STORE_PATH_MAX 1024

// Builds the file path from the folders; false when it does not fit.
bool AppCertificateStoreSetPathToCertificateFile_(const char* logFolder,
                                                  const char* certificateFolder);
// The path built last ("" before).
const char* AppCertificateStoreGetPath_();
// There is no base file to start from here: always false.
bool AppCertificateStoreGetBaseCertificateFile_(const char* folder);
// Writes (or, with append, extends) the file; true on success.
bool AppCertificateStoreGenerate_(bool append);

// True when the certificate (DER) counts as expired: its invalidity date is
// missing, unreadable or a day that has begun already.
bool IsCertificateExpired(const uint8_t* der, size_t length);
// True when the text starts with a "yyyy-MM-dd" date (up to the first space)
// whose first instant, local time, is not earlier than now.
bool IsDateInFuture(const char* text);
// Whether the system can tell invalidity dates.
bool DoWeCheck();
