#pragma once
// The trusted anchor certificates of the system, as the certificate export
// needs them: the list in the store's order, each certificate's DER bytes,
// and the date after which the certificate is no longer valid.
//
// Back ends (a QelKeychainOps table each, chosen by QelKeychainInitialize):
// - Linux (kQelKeychainLinuxOps): the PEM bundle named by $SSL_CERT_FILE,
//   else /etc/ssl/certs/ca-certificates.crt;
// - virtual (QelKeychainTesting.h): a PEM bundle the test names, with
//   scripted failures.
#include <cstddef>
#include <cstdint>

// One anchor: its DER bytes, owned by the list.
struct QelKeychainCertificate
{
    uint8_t* der;
    size_t length;
};

// The anchors in the store's order; release with releaseAnchors.
struct QelKeychainAnchorList
{
    QelKeychainCertificate* items;
    size_t count;
};

// Statuses: 0 success, otherwise an errno value of the failed read (the
// bundle cannot be opened) or QEL_KEYCHAIN_STATUS_DECODE.
#define QEL_KEYCHAIN_STATUS_DECODE (-1) // the bundle holds something that is not a certificate

// Big enough for "yyyy-MM-dd HH:mm:ss +0000".
#define QEL_KEYCHAIN_DATE_TEXT_SIZE 32

struct QelKeychainOps
{
    const char* name;
    // Fills the list with the anchors; a status other than 0 leaves it empty.
    int32_t (*copyAnchors)(QelKeychainAnchorList* list);
    void (*releaseAnchors)(QelKeychainAnchorList* list);
    // The certificate's DER bytes (the list's own); a status other than 0
    // when they cannot be had.
    int32_t (*getData)(const QelKeychainAnchorList* list, size_t index, const uint8_t** der,
                       size_t* length);
    // The invalidity date as "yyyy-MM-dd HH:mm:ss +0000" (UTC): the calendar
    // date and time of the certificate's notAfter. False when it has none or
    // the bytes are not a certificate.
    bool (*getInvalidityDate)(const uint8_t* der, size_t length, char* text, size_t size);
    // Whether the running system can report invalidity dates.
    bool (*supportsInvalidityDate)();
};

// The Linux back end.
extern const QelKeychainOps kQelKeychainLinuxOps;

// Chooses the back end (NULL: the Linux one, also the choice when this is
// never called).
void QelKeychainInitialize(const QelKeychainOps* ops);
const QelKeychainOps* QelKeychainGetOps();

// The system's text for a status ("Success" for 0).
const char* QelKeychainStatusText(int32_t status);
