#pragma once
// NTLM version 1 for proxy authentication, connection-oriented: the
// NEGOTIATE message, reading the proxy's CHALLENGE and the AUTHENTICATE
// answer. With the challenge's extended-session-security flag the responses
// use a fresh client challenge; otherwise they are the plain NTLMv1 and LAN
// Manager responses. No NTLMv2, no MIC, no version, no session key.
//
// The functions keep no state and may run on any thread. Messages are raw
// bytes; the web-proxy transport carries them base64-encoded.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"

#define QEL_CS_NTLM_NEGOTIATE_FLAGS 0x00088207u
#define QEL_CS_NTLM_AUTHENTICATE_FLAGS 0x00088205u
#define QEL_CS_NTLM_EXTENDED_SESSION_SECURITY 0x00080000u
#define QEL_CS_NTLM_MAX_MESSAGE_SIZE 1092

// True unless the OpenSSL set-up reports FIPS mode.
bool QelCsWebProxyNtlmIsAvail();
// Constructs the message with the allocator and fills it with the 32-byte
// NEGOTIATE message. False (message not constructed) for a NULL argument.
bool QelCsWebProxyNtlmConstructNegotiate(QelString* message, QelAllocator* allocator);
// Constructs the message with the AUTHENTICATE answer to the challenge (the
// decoded CHALLENGE bytes). The domain may be empty. False (message not
// constructed) for a NULL argument, a bad challenge, a password that cannot
// be used, no random client challenge, or names too long for the message.
bool QelCsWebProxyNtlmConstructAuthenticate(QelString* message, const QelString* challenge,
                                            const QelString* userName, const QelString* password,
                                            const QelString* domain, QelAllocator* allocator);

// DES keys from 7 key bytes: seven bits per byte in order, the low bit
// making the parity odd.
void QelCreateDESKey(const uint8_t key7[7], uint8_t key8[8]);
// Encrypts the 8 data bytes with the DES keys made from the key's first,
// second (and, for 24, third) 7 bytes and writes the results in key order
// (16 or 24 bytes). The first key must pass the checked key set-up (odd
// parity, not weak). False for another key length or a refused key.
bool QelDESLEncrypt(const uint8_t data[8], uint8_t* output, const uint8_t* key, size_t keyLength);
// MD4 (RFC 1320).
void QelCsWebProxyNtlmMd4(const void* data, size_t length, uint8_t digest[16]);
