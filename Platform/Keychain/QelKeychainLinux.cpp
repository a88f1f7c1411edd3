// The Linux back end: the anchors are the system's PEM bundle, the one
// OpenSSL's own users trust ($SSL_CERT_FILE overrides it, as for them).
#include <cstdlib>

#include "QelKeychain.h"
#include "QelKeychainInternal.h"

namespace
{

const char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

int32_t CopyAnchors(QelKeychainAnchorList* list)
{
    const char* path = std::getenv("SSL_CERT_FILE");
    return QelKeychainReadBundle(path != nullptr && path[0] != '\0' ? path : kSystemBundle, list);
}

bool SupportsInvalidityDate()
{
    // Every certificate carries its notAfter; nothing here lacks the test.
    return true;
}

} // namespace

const QelKeychainOps kQelKeychainLinuxOps = {
    "linux",
    CopyAnchors,
    QelKeychainReleaseList,
    QelKeychainListData,
    QelKeychainInvalidityDate,
    SupportsInvalidityDate,
};
