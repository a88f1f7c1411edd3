// The keychain layer's back-end choice and what both back ends share: the
// PEM bundle read with OpenSSL and the invalidity date of a certificate.
#include "QelKeychain.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "QelKeychainInternal.h"

namespace
{

// Starts at the Linux table, so the layer works before, or without, any initialisation.
std::atomic<const QelKeychainOps*> g_ops{&kQelKeychainLinuxOps};

} // namespace

// Only the pointer is kept, so the table must outlive its use.
void QelKeychainInitialize(const QelKeychainOps* ops)
{
    g_ops.store(ops != nullptr ? ops : &kQelKeychainLinuxOps);
}

const QelKeychainOps* QelKeychainGetOps()
{
    return g_ops.load();
}

// Takes the statuses of QelKeychainReadBundle: its own decode code, or an errno value, which
// strerror puts into words.
const char* QelKeychainStatusText(int32_t status)
{
    if (status == QEL_KEYCHAIN_STATUS_DECODE)
        return "the certificate bundle holds data that is not a certificate";
    return std::strerror(status);
}

// All or nothing: returns 0 with the certificates in file order, or an error with an empty list.
// The list is overwritten without being freed, so release a filled one first.
int32_t QelKeychainReadBundle(const char* path, QelKeychainAnchorList* list)
{
    list->items = nullptr;
    list->count = 0;
    FILE* file = std::fopen(path, "rb");
    // A failed open must not return 0, which means success, even if errno was left unset.
    if (file == nullptr)
        return errno != 0 ? errno : ENOENT;
    // BIO_CLOSE hands the file to the BIO, and BIO_free closes it. Only when no BIO was made must
    // the file be closed by hand.
    BIO* bio = BIO_new_fp(file, BIO_CLOSE);
    if (bio == nullptr)
    {
        std::fclose(file);
        return ENOMEM;
    }
    std::vector<QelKeychainCertificate> items;
    int32_t status = 0;
    // Errors left on this thread by earlier OpenSSL calls would otherwise be taken for a bad block
    // after the loop.
    ERR_clear_error();
    // The _AUX reader also takes "TRUSTED CERTIFICATE" blocks; i2d_X509
    // gives the certificate without the trust settings either way.
    while (X509* certificate = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr))
    {
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        X509_free(certificate);
        if (length <= 0)
        {
            status = QEL_KEYCHAIN_STATUS_DECODE;
            break;
        }
        // Copied into malloc memory because QelKeychainReleaseList uses free, while OpenSSL's
        // buffer needs OPENSSL_free.
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(size_t(length)));
        if (copy == nullptr)
        {
            OPENSSL_free(der);
            status = ENOMEM;
            break;
        }
        std::memcpy(copy, der, size_t(length));
        OPENSSL_free(der);
        items.push_back({copy, size_t(length)});
    }
    // The end of the bundle reads as "no start line"; anything else is a
    // block that is not a certificate.
    const unsigned long error = ERR_peek_last_error();
    // With three good certificates, the fourth read ends the loop with "no start line" and the
    // status stays 0. An error already set in the loop is kept.
    if (status == 0 && error != 0 &&
        !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE))
        status = QEL_KEYCHAIN_STATUS_DECODE;
    ERR_clear_error();
    BIO_free(bio);
    if (status != 0)
    {
        for (QelKeychainCertificate& item : items)
            std::free(item.der);
        return status;
    }
    // An empty bundle succeeds with null items and count 0.
    if (!items.empty())
    {
        list->items = static_cast<QelKeychainCertificate*>(
            std::malloc(items.size() * sizeof(QelKeychainCertificate)));
        if (list->items == nullptr)
        {
            for (QelKeychainCertificate& item : items)
                std::free(item.der);
            return ENOMEM;
        }
        // Copies the pointers only; the DER buffers now belong to the list.
        std::memcpy(list->items, items.data(), items.size() * sizeof(QelKeychainCertificate));
        list->count = items.size();
    }
    return 0;
}

// Leaves the list empty, so a second call frees nothing.
void QelKeychainReleaseList(QelKeychainAnchorList* list)
{
    for (size_t i = 0; i < list->count; ++i)
        std::free(list->items[i].der);
    std::free(list->items);
    list->items = nullptr;
    list->count = 0;
}

// Lends a pointer into the list, valid until the list is released. With an index out of range the
// outputs are untouched.
int32_t QelKeychainListData(const QelKeychainAnchorList* list, size_t index, const uint8_t** der,
                            size_t* length)
{
    if (index >= list->count)
        return EINVAL;
    *der = list->items[index].der;
    *length = list->items[index].length;
    return 0;
}

bool QelKeychainInvalidityDate(const uint8_t* der, size_t length, char* text, size_t size)
{
    // d2i_X509 moves the pointer it is given, hence the copy.
    const unsigned char* p = der;
    X509* certificate = d2i_X509(nullptr, &p, long(length));
    if (certificate == nullptr)
    {
        ERR_clear_error();
        return false;
    }
    struct tm when = {};
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    // ASN1_TIME_to_tm takes a null time to mean now, so null is ruled out first.
    const bool ok = notAfter != nullptr && ASN1_TIME_to_tm(notAfter, &when) == 1;
    X509_free(certificate);
    if (!ok)
    {
        ERR_clear_error();
        return false;
    }
    // tm counts years from 1900 and months from 0: 130, 0, 15 prints as 2030-01-15.
    const int written =
        std::snprintf(text, size, "%04d-%02d-%02d %02d:%02d:%02d +0000", when.tm_year + 1900,
                      when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    // The text has 25 characters, so it needs 26 bytes; a shorter buffer gives false.
    return written > 0 && size_t(written) < size;
}
