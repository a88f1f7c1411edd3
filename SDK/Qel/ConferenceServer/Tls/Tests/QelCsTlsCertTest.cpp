// The host-name check: the comparison rules as a table, cross-checked with
// OpenSSL's X509_check_host (X509_check_ip_asc for addresses) where the two
// agree, and the choice between subjectAltName and common name on
// certificates made in memory.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "QelCsTls.h"
#include "QelCsTlsCert.h"

namespace
{

class QelCsTlsCertTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelCsTlsInitialize()); }
    void TearDown() override { QelCsTlsUninitialize(); }
};

// A self-signed certificate with the given common name (none when empty)
// and subjectAltName (none when empty, e.g. "DNS:a.example.com,IP:1.2.3.4").
X509* MakeCertificate(const std::string& commonName, const std::string& subjectAltName)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
    if (!commonName.empty())
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0);
    X509_set_issuer_name(x, name);
    if (!subjectAltName.empty())
    {
        X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, subjectAltName.c_str());
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    EVP_PKEY_free(key);
    return x;
}

bool Verify(X509* certificate, const char* host)
{
    QelString h;
    QelStringConstructCStr(&h, host, QelMallocAllocatorGet());
    const bool ok = QelCsTlsCertVerifyHostName(certificate, &h);
    QelStringDestruct(&h);
    return ok;
}

struct NameCase
{
    const char* certificateName;
    const char* host;
    bool match;
    bool openSslAgrees; // OpenSSL's own check reaches the same answer
};

TEST_F(QelCsTlsCertTest, NameComparisonRules)
{
    const NameCase cases[] = {
        {"host.example.com", "host.example.com", true, true},
        {"HOST.Example.com", "host.EXAMPLE.COM", true, true},
        {"*.example.com", "A.Example.COM", true, true},
        {"*.example.com", "b.example.com", true, true},
        {"*.example.com", "example.com", false, true},
        {"*.example.com", "a.b.example.com", false, true},
        {"w*.example.com", "wxy.example.com", true, true},
        {"w*.example.com", "w.example.com", true, true},
        // No backtracking: a wildcard followed by more of its label never
        // matches (OpenSSL accepts such partial wildcards).
        {"*w.example.com", "xw.example.com", false, false},
        {"*w.example.com", "w.example.com", false, false},
        {"host.example.com", "host.example.com.other", false, true},
        {"host.example.com", "host.example.co", false, true},
        {"host.example.com", "other.example.com", false, true},
        // Wildcards in other labels are ours only.
        {"a.*.com", "a.example.com", true, false},
    };
    for (const NameCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.certificateName) + " vs " + c.host);
        EXPECT_EQ(c.match, QelCsTlsCertCompareHostName(
                               c.host, reinterpret_cast<const uint8_t*>(c.certificateName),
                               std::strlen(c.certificateName)));
        X509* x = MakeCertificate("", std::string("DNS:") + c.certificateName);
        EXPECT_EQ(c.match, Verify(x, c.host));
        if (c.openSslAgrees)
        {
            EXPECT_EQ(c.match, X509_check_host(x, c.host, 0, 0, nullptr) == 1);
        }
        X509_free(x);
    }
}

TEST_F(QelCsTlsCertTest, ComparisonRejectsEmptyAndEmbeddedNul)
{
    const uint8_t name[] = {'a', '.', 'c', 'o', 'm', '\0', '.', 'x'};
    EXPECT_FALSE(QelCsTlsCertCompareHostName("a.com", name, sizeof(name)));
    EXPECT_TRUE(QelCsTlsCertCompareHostName("a.com", name, 5));
    EXPECT_FALSE(QelCsTlsCertCompareHostName("a.com", nullptr, 5));
    EXPECT_FALSE(QelCsTlsCertCompareHostName("a.com", name, 0));
}

struct CertificateCase
{
    const char* commonName;
    const char* subjectAltName;
    const char* host;
    bool match;
};

TEST_F(QelCsTlsCertTest, SubjectAltNameBeforeCommonName)
{
    const CertificateCase cases[] = {
        {"", "DNS:other.example.com,DNS:host.example.com", "host.example.com", true},
        {"host.example.com", "", "host.example.com", true}, // common name only
        {"x.example.com", "", "host.example.com", false},
        // A certificate that lists DNS names is not valid for its common
        // name as well.
        {"host.example.com", "DNS:other.example.com", "host.example.com", false},
        // Names of other kinds do not count as DNS names.
        {"host.example.com", "IP:127.0.0.1", "host.example.com", true},
        {"", "IP:127.0.0.1", "host.example.com", false},
        {"", "", "host.example.com", false},
    };
    for (const CertificateCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.commonName) + " / " + c.subjectAltName + " vs " + c.host);
        X509* x = MakeCertificate(c.commonName, c.subjectAltName);
        EXPECT_EQ(c.match, Verify(x, c.host));
        EXPECT_EQ(c.match, X509_check_host(x, c.host, 0, 0, nullptr) == 1);
        X509_free(x);
    }
}

struct AddressCase
{
    const char* commonName;
    const char* subjectAltName;
    const char* host;
    bool match;
    bool openSslAgrees; // X509_check_ip_asc reaches the same answer
};

// A host name that is an address literal is held against the IP entries,
// byte for byte, as X509_check_ip_asc does; a certificate without IP
// entries against its names as before, never by a wildcard.
TEST_F(QelCsTlsCertTest, AddressLiteralsMatchIpEntries)
{
    const AddressCase cases[] = {
        {"", "IP:127.0.0.1", "127.0.0.1", true, true},
        {"", "IP:127.0.0.2", "127.0.0.1", false, true},
        {"", "DNS:host.example.com,IP:10.0.0.1,IP:127.0.0.1", "127.0.0.1", true, true},
        {"", "IP:::1", "::1", true, true},
        {"", "IP:::1", "[::1]", true, true}, // brackets as address texts write them
        {"", "IP:0:0:0:0:0:0:0:1", "0::1", true, true},
        {"", "IP:::2", "::1", false, true},
        {"", "IP:127.0.0.1", "::1", false, true},
        {"", "IP:::ffff:127.0.0.1", "127.0.0.1", false, true}, // another length
        // IP entries decide: names are not read next to them.
        {"127.0.0.1", "IP:10.0.0.1", "127.0.0.1", false, true},
        {"", "DNS:127.0.0.1,IP:10.0.0.1", "127.0.0.1", false, true},
        // Without IP entries the names still count.
        {"127.0.0.1", "", "127.0.0.1", true, false},
        {"", "DNS:127.0.0.1", "127.0.0.1", true, false},
        {"", "DNS:*.0.0.1", "127.0.0.1", false, true},
        {"*.*.*.*", "", "127.0.0.1", false, true},
        // Not a literal: a host name that starts like one.
        {"", "DNS:127.0.0.1.example.com,IP:127.0.0.1", "127.0.0.1.example.com", true, false},
        {"", "IP:127.0.0.1", "127.0.0.1.example.com", false, false},
    };
    for (const AddressCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.commonName) + " / " + c.subjectAltName + " vs " + c.host);
        X509* x = MakeCertificate(c.commonName, c.subjectAltName);
        EXPECT_EQ(c.match, Verify(x, c.host));
        if (c.openSslAgrees)
        {
            std::string address = c.host;
            if (address.front() == '[')
                address = address.substr(1, address.size() - 2);
            EXPECT_EQ(c.match, X509_check_ip_asc(x, address.c_str(), 0) == 1);
        }
        X509_free(x);
    }
}

TEST_F(QelCsTlsCertTest, MissingArgumentsFail)
{
    X509* x = MakeCertificate("host.example.com", "");
    EXPECT_FALSE(Verify(nullptr, "host.example.com"));
    EXPECT_FALSE(Verify(x, ""));
    EXPECT_FALSE(QelCsTlsCertVerifyHostName(x, nullptr));
    X509_free(x);
    EXPECT_STREQ("ok", QelCsTlsCertGetVerifyResultString(X509_V_OK));
}

} // namespace
