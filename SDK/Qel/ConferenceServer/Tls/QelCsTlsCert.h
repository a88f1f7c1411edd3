#pragma once
// The host-name check of a peer certificate.
//
// DNS names of subjectAltName are compared first; the subject's common names
// only when the certificate carries no DNS name at all (a certificate that
// lists its DNS names speaks for exactly those names). A host name that is
// an address literal (IPv4, or IPv6 with or without brackets) is matched
// against the IP entries of subjectAltName, byte for byte; only a
// certificate without IP entries is held against its names, and then never
// by a wildcard.
//
// A certificate name matches the host name character by character, ignoring
// case; a '*' stands for any run of characters within one label (never
// across a dot, possibly none) and is not backtracked, so "*.example.com"
// matches one label under example.com, "w*.example.com" matches
// "w.example.com", and "*w.example.com" matches nothing.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Utils/QelString.h"

// False for a NULL certificate and a NULL or empty host name.
bool QelCsTlsCertVerifyHostName(X509* certificate, const QelString* hostName);
// One comparison of a host name with a certificate name of `length` bytes.
bool QelCsTlsCertCompareHostName(const char* hostName, const uint8_t* certificateName,
                                 size_t length);
// The library's text for a certificate verification result.
const char* QelCsTlsCertGetVerifyResultString(long result);
