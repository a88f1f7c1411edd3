#pragma once
// The AES integer counter mode and HMAC-SHA1 that libsrtp runs for every
// SRTP and SRTCP packet, replaced by the system's own primitives (their
// AES-NI and SHA-NI paths are chosen once at start-up).
//
// libsrtp 2 gives AES-ICM one type id per key size; the same adapter is
// registered under each, so that every key size (and libsrtp's key
// derivation, which always runs on AES-ICM) goes through it. Its type
// records carry no reference count, so the adapters keep their own.
#include <srtp2/auth.h>
#include <srtp2/cipher.h>

// Cipher type records for libsrtp's ids 1 (AES_ICM, 128-bit keys), 4
// (192-bit) and 5 (256-bit); the functions behind them are one and the same.
extern const srtp_cipher_type_t zelto_aes_icm;
extern const srtp_cipher_type_t zelto_aes_icm_192;
extern const srtp_cipher_type_t zelto_aes_icm_256;
// Authentication type record for libsrtp's id 3 (HMAC_SHA1).
extern const srtp_auth_type_t zelto_hmac_sha1;

// keyLength: 30, 38 or 46 octets (an AES key of 16, 24 or 32 octets and 14
// of salt), else bad parameter; the tag length is ignored.
srtp_err_status_t zelto_aes_icm_alloc(srtp_cipher_t** cipherOut, int keyLength, int tagLength);
srtp_err_status_t zelto_aes_icm_dealloc(srtp_cipher_t* cipher);
// Reads the key length given to alloc: the AES key, then 14 octets of salt.
srtp_err_status_t zelto_aes_icm_context_init(void* state, const uint8_t* key);
// Counter block = iv XOR salt; the direction does not matter in counter mode.
srtp_err_status_t zelto_aes_icm_set_iv(void* state, uint8_t* iv, srtp_cipher_direction_t direction);
// Each packet needs its own IV: a second call without one is refused.
srtp_err_status_t zelto_aes_icm_encrypt(void* state, uint8_t* buffer, unsigned int* lengthInOut);

srtp_err_status_t zelto_hmac_sha1_alloc(srtp_auth_t** authOut, int keyLength, int tagLength);
srtp_err_status_t zelto_hmac_sha1_dealloc(srtp_auth_t* auth);
srtp_err_status_t zelto_hmac_sha1_init(void* state, const uint8_t* key, int keyLength);
srtp_err_status_t zelto_hmac_sha1_start(void* state);
srtp_err_status_t zelto_hmac_sha1_update(void* state, const uint8_t* message, int length);
srtp_err_status_t zelto_hmac_sha1_compute(void* state, const uint8_t* message, int length,
                                          int tagLength, uint8_t* tagOut);
