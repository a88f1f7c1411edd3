#include "QelCsTlsCert.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>

#include "QelCsTls.h"

namespace
{

enum class NameResult
{
    Match,
    NoMatch,
    Error,
};

// The DNS names of subjectAltName; *dnsFound counts them.
NameResult VerifySubjectAltNameDns(X509* certificate, const char* hostName, int* dnsFound)
{
    *dnsFound = 0;
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
    {
        QEL_LOG_DEBUG(QelCsTlsGetLog(),
                      "TlsCertVerifySubjectAltNameDns: certificate does not have a subjectAltName "
                      "extention, verification failed.");
        return NameResult::NoMatch;
    }
    NameResult result = NameResult::NoMatch;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i)
    {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (!name)
        {
            QEL_LOG_ERROR(QelCsTlsGetLog(), "TlsCertVerifySubjectAltNameDns: error reading name "
                                            "list, verification failed.");
            result = NameResult::Error;
            break;
        }
        if (name->type != GEN_DNS)
            continue;
        ++*dnsFound;
        if (QelCsTlsCertCompareHostName(hostName, ASN1_STRING_get0_data(name->d.dNSName),
                                        static_cast<size_t>(ASN1_STRING_length(name->d.dNSName))))
        {
            result = NameResult::Match;
            break;
        }
    }
    GENERAL_NAMES_free(names);
    if (result == NameResult::NoMatch)
        QEL_LOG_DEBUG(QelCsTlsGetLog(),
                      "TlsCertVerifySubjectAltNameDns: verification failed (dnsFound=%d).",
                      *dnsFound);
    return result;
}

bool VerifyCommonName(X509* certificate, const char* hostName)
{
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (!subject)
    {
        QEL_LOG_DEBUG(QelCsTlsGetLog(), "TlsCertVerifyCommonName: certificate does not have a "
                                        "subjectName field, verification failed.");
        return false;
    }
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i)
    {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        if (!entry)
        {
            QEL_LOG_ERROR(QelCsTlsGetLog(), "TlsCertVerifyCommonName: error reading subjectName "
                                            "list, verification failed.");
            return false;
        }
        ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        if (!object)
        {
            QEL_LOG_ERROR(QelCsTlsGetLog(), "TlsCertVerifyCommonName: error reading subjectName "
                                            "field, verification failed.");
            return false;
        }
        if (OBJ_obj2nid(object) != NID_commonName)
            continue;
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        if (QelCsTlsCertCompareHostName(hostName, ASN1_STRING_get0_data(data),
                                        static_cast<size_t>(ASN1_STRING_length(data))))
            return true;
    }
    QEL_LOG_DEBUG(QelCsTlsGetLog(),
                  "TlsCertVerifyCommonName: verification failed "
                  "(commonNameFound=%d).",
                  0);
    return false;
}

} // namespace

bool QelCsTlsCertVerifyHostName(X509* certificate, const QelString* hostName)
{
    if (!certificate || !hostName || QelStringGetLength(hostName) == 0)
        return false;
    const char* host = QelStringGetCStr(hostName);
    int dnsFound = 0;
    switch (VerifySubjectAltNameDns(certificate, host, &dnsFound))
    {
    case NameResult::Match:
        return true;
    case NameResult::Error:
        return false;
    case NameResult::NoMatch:
        break;
    }
    // A certificate that lists DNS names is valid for those names only; the
    // common name is a fallback for certificates without any.
    if (dnsFound > 0)
        return false;
    return VerifyCommonName(certificate, host);
}

bool QelCsTlsCertCompareHostName(const char* hostName, const uint8_t* certificateName,
                                 size_t length)
{
    if (!certificateName || length == 0 || !hostName)
        return false;
    const char* h = hostName;
    size_t i = 0;
    bool mismatch = false;
    while (*h != '\0' && i < length)
    {
        if (certificateName[i] == '*')
        {
            // One label part, greedy and never past a dot.
            while (*h != '\0' && *h != '.')
                ++h;
        }
        else
        {
            if (std::tolower(certificateName[i]) != std::tolower(static_cast<unsigned char>(*h)))
            {
                mismatch = true;
                break;
            }
            ++h;
        }
        ++i;
    }
    if (!mismatch && *h == '\0' && i == length)
        return true;
    QEL_LOG_DEBUG(QelCsTlsGetLog(),
                  "TlsCertCompareHostName: comparison failed (hostName=%s, "
                  "dnsName=%.*s).",
                  hostName, static_cast<int>(length),
                  reinterpret_cast<const char*>(certificateName));
    return false;
}

const char* QelCsTlsCertGetVerifyResultString(long result)
{
    return X509_verify_cert_error_string(result);
}
