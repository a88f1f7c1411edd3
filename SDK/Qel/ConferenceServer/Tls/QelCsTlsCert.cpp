/*
 * Decides whether a certificate names the host a client wanted to reach; the certificate's chain
 * and dates are not looked at here. The host is first tried as an IP address literal, which
 * changes how the certificate's entries are compared. The subjectAltName entries come next, and
 * the subject's common name is consulted only if they held nothing relevant. DNS names and common
 * names go through the same wildcard comparison.
 */
#include "QelCsTlsCert.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "QelCsTls.h"
#include "QelCsTlsCertInternal.h"

namespace
{

// Error is kept apart from NoMatch because only NoMatch may lead on to the common name.
enum class NameResult
{
    Match,
    NoMatch,
    Error,
};

// An address is never matched by a wildcard: a '*' stands for part of a
// DNS label, and "*.*.*.*" would otherwise name every IPv4 address.
bool MatchesName(const char* hostName, const QelCsTlsAddressLiteral* literal, const uint8_t* name,
                 size_t length)
{
    if (literal && name && length > 0 && std::memchr(name, '*', length))
        return false;
    return QelCsTlsCertCompareHostName(hostName, name, length);
}

// subjectAltName. For a host name its DNS names are compared, in order;
// *dnsFound counts them. For an address literal its IP entries are compared
// byte for byte as well (*ipFound counts them): a certificate that lists
// addresses speaks for exactly those, and only one without any is held
// against its DNS names.
NameResult VerifySubjectAltName(X509* certificate, const char* hostName,
                                const QelCsTlsAddressLiteral* literal, int* dnsFound, int* ipFound)
{
    *dnsFound = 0;
    *ipFound = 0;
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    // Both counts are still zero here, so the caller goes on to the common name.
    if (!names)
    {
        QEL_LOG_DEBUG(QelCsTlsGetLog(),
                      "TlsCertVerifySubjectAltNameDns: certificate does not have a subjectAltName "
                      "extention, verification failed.");
        return NameResult::NoMatch;
    }
    bool error = false;
    bool dnsMatch = false;
    bool ipMatch = false;
    // For a host name the first DNS match ends the search. For an address a DNS match does not,
    // because an IP entry further on takes precedence over it.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !(literal ? ipMatch : dnsMatch); ++i)
    {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (!name)
        {
            QEL_LOG_ERROR(QelCsTlsGetLog(), "TlsCertVerifySubjectAltNameDns: error reading name "
                                            "list, verification failed.");
            error = true;
            break;
        }
        if (name->type == GEN_IPADD && literal)
        {
            ++*ipFound;
            const ASN1_OCTET_STRING* address = name->d.iPAddress;
            // The lengths are compared first, so an IPv4 literal never equals a 16-byte entry and
            // memcmp stays within the entry.
            ipMatch =
                static_cast<size_t>(ASN1_STRING_length(address)) == literal->length &&
                std::memcmp(ASN1_STRING_get0_data(address), literal->bytes, literal->length) == 0;
        }
        else if (name->type == GEN_DNS && !dnsMatch)
        {
            ++*dnsFound;
            dnsMatch = MatchesName(hostName, literal, ASN1_STRING_get0_data(name->d.dNSName),
                                   static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
        }
    }
    // The list was decoded for this call and is owned here; the error path breaks out of the loop
    // to reach this too.
    GENERAL_NAMES_free(names);
    if (error)
        return NameResult::Error;
    if (*ipFound > 0)
    {
        if (!ipMatch)
            QEL_LOG_DEBUG(QelCsTlsGetLog(),
                          "TlsCertVerifySubjectAltNameIp: verification failed (ipFound=%d).",
                          *ipFound);
        return ipMatch ? NameResult::Match : NameResult::NoMatch;
    }
    if (!dnsMatch)
        QEL_LOG_DEBUG(QelCsTlsGetLog(),
                      "TlsCertVerifySubjectAltNameDns: verification failed (dnsFound=%d).",
                      *dnsFound);
    return dnsMatch ? NameResult::Match : NameResult::NoMatch;
}

bool VerifyCommonName(X509* certificate, const char* hostName,
                      const QelCsTlsAddressLiteral* literal)
{
    // Points into the certificate, so it is not freed.
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (!subject)
    {
        QEL_LOG_DEBUG(QelCsTlsGetLog(), "TlsCertVerifyCommonName: certificate does not have a "
                                        "subjectName field, verification failed.");
        return false;
    }
    // A subject can hold several common names; one that matches is enough.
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
        if (MatchesName(hostName, literal, ASN1_STRING_get0_data(data),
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

// A missing certificate or an empty host name counts as not verified. The result is true only
// after a name or address has matched.
bool QelCsTlsCertVerifyHostName(X509* certificate, const QelString* hostName)
{
    if (!certificate || !hostName || QelStringGetLength(hostName) == 0)
        return false;
    const char* host = QelStringGetCStr(hostName);
    QelCsTlsAddressLiteral address;
    // Null stands for a DNS name from here on; otherwise it points to the parsed bytes in the
    // local above.
    const QelCsTlsAddressLiteral* literal =
        QelCsTlsParseAddressLiteral(host, QelStringGetLength(hostName), &address) ? &address
                                                                                  : nullptr;
    int dnsFound = 0;
    int ipFound = 0;
    switch (VerifySubjectAltName(certificate, host, literal, &dnsFound, &ipFound))
    {
    case NameResult::Match:
        return true;
    case NameResult::Error:
        return false;
    case NameResult::NoMatch:
        break;
    }
    // A certificate that lists DNS names (or, for an address, IP entries) is
    // valid for those only; the common name is a fallback for certificates
    // without any.
    if (dnsFound > 0 || ipFound > 0)
        return false;
    return VerifyCommonName(certificate, host, literal);
}

bool QelCsTlsParseAddressLiteral(const char* host, size_t length, QelCsTlsAddressLiteral* literal)
{
    if (!host)
        return false;
    const bool bracketed = length >= 2 && host[0] == '[' && host[length - 1] == ']';
    if (bracketed)
    {
        ++host;
        length -= 2;
    }
    char text[INET6_ADDRSTRLEN];
    // Leaves room for the terminator that inet_pton needs and the given range may lack. Longer
    // text cannot be an address in standard notation.
    if (length == 0 || length >= sizeof(text))
        return false;
    std::memcpy(text, host, length);
    text[length] = '\0';
    if (inet_pton(AF_INET, text, literal->bytes) == 1)
    {
        literal->length = 4;
        return true;
    }
    if (inet_pton(AF_INET6, text, literal->bytes) == 1)
    {
        literal->length = 16;
        return true;
    }
    return false;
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
            // Ignores case, as DNS does. The cast is needed because tolower is undefined for
            // negative char values. A zero byte inside the certificate's name cannot match, since
            // the host's character is never zero here.
            if (std::tolower(certificateName[i]) != std::tolower(static_cast<unsigned char>(*h)))
            {
                mismatch = true;
                break;
            }
            ++h;
        }
        ++i;
    }
    // Both names must be used up: "example.com" does not match "example.com.org", in either
    // direction.
    if (!mismatch && *h == '\0' && i == length)
        return true;
    QEL_LOG_DEBUG(QelCsTlsGetLog(),
                  "TlsCertCompareHostName: comparison failed (hostName=%s, "
                  "dnsName=%.*s).",
                  hostName, static_cast<int>(length),
                  reinterpret_cast<const char*>(certificateName));
    return false;
}

// The text belongs to OpenSSL and must not be freed.
const char* QelCsTlsCertGetVerifyResultString(long result)
{
    return X509_verify_cert_error_string(result);
}
