#pragma once
// What both back ends share: reading a PEM bundle with OpenSSL and the
// invalidity date of a certificate.
#include <cstddef>
#include <cstdint>

#include "QelKeychain.h"

// Every certificate of the bundle, in file order. 0, or the errno of the
// failed open, or QEL_KEYCHAIN_STATUS_DECODE.
int32_t QelKeychainReadBundle(const char* path, QelKeychainAnchorList* list);
void QelKeychainReleaseList(QelKeychainAnchorList* list);
int32_t QelKeychainListData(const QelKeychainAnchorList* list, size_t index, const uint8_t** der,
                            size_t* length);
bool QelKeychainInvalidityDate(const uint8_t* der, size_t length, char* text, size_t size);
