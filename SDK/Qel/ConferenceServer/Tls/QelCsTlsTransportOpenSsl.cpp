// The OpenSSL side of TLS sockets and connections: the context of a socket,
// the session of a connection, the verification, pre-shared-key and
// handshake-information callbacks, the Diffie-Hellman group and error texts.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <string>

#include "QelCsTls.h"
#include "QelCsTlsCertInternal.h"
#include "QelCsTlsTransportInternal.h"

namespace
{

QelLogCategory Log()
{
    return QelCsTlsGetLog();
}

// Stays -1 until the once-guarded registration below has run, so read it through
// QelCsTlsTransportOpenSslGetConnectionIndex and not directly.
int g_connectionIndex = -1;
std::once_flag g_connectionIndexOnce;

// The built-in cipher choices.
const char kDefaultCipherList[] = "HIGH+AES256:!aNULL";
// Used when the socket has a pre-shared key but no cipher list of its own. Suites outside this
// list are then not offered, so a peer without a key cannot connect.
const char kPskCipherList[] = "PSK+AES";

// The server's ECDHE groups: P-384 first, which the server's preference
// makes the key exchange whenever the client offers it. In TLS 1.2 the list
// also bounds the curves of the client's certificate, so the common ones
// stay in it.
const char kEcdhGroup[] = "P-384:P-256:P-521";

// The Diffie-Hellman group of every incoming connection: a safe prime made
// once by OpenSSL's parameter generator for generator 5 (big-endian).
const unsigned char kDhPrime[] = {
    0xbc, 0xd8, 0x15, 0x2e, 0x53, 0x84, 0x85, 0x67, 0xb3, 0xd0, 0x9a, 0x55, 0xa3, 0x97, 0xea, 0x29,
    0xef, 0xba, 0x73, 0xc9, 0xc3, 0x5d, 0x63, 0x09, 0x66, 0x65, 0x9d, 0x12, 0x22, 0x75, 0x0a, 0x3a,
    0x7d, 0x46, 0x67, 0x1c, 0x0b, 0xe9, 0x9e, 0xef, 0x42, 0x8e, 0x7f, 0x7a, 0x7e, 0x36, 0xa4, 0x39,
    0x6d, 0x95, 0xdb, 0xa8, 0x51, 0x1d, 0x2e, 0x66, 0x5e, 0xfe, 0x26, 0xac, 0xba, 0xdb, 0xf7, 0xaa,
    0xed, 0x26, 0x11, 0x89, 0xe2, 0x13, 0xdb, 0x54, 0x6b, 0xe0, 0x45, 0x21, 0x42, 0x96, 0x48, 0x6d,
    0x32, 0x84, 0x54, 0x59, 0xf2, 0xd7, 0xaf, 0x86, 0xa7, 0xe9, 0x7c, 0x69, 0x93, 0x3f, 0x04, 0xf0,
    0x08, 0x81, 0x1e, 0x09, 0xb2, 0x01, 0x79, 0x03, 0xb1, 0x36, 0x5f, 0x81, 0xd1, 0x62, 0xea, 0x41,
    0xc6, 0x9b, 0x03, 0xc1, 0x50, 0x5e, 0x03, 0x0e, 0x8f, 0x89, 0x5f, 0x7f, 0x86, 0xe6, 0x42, 0x23,
    0x4d, 0x94, 0xde, 0xe6, 0x98, 0x5d, 0x85, 0xb1, 0x68, 0xf8, 0xd0, 0x8a, 0xec, 0x32, 0x57, 0xfb,
    0x69, 0xaa, 0x98, 0xff, 0xfc, 0xc9, 0xe0, 0x77, 0x8a, 0xcf, 0x71, 0x33, 0xe5, 0x82, 0x00, 0xd3,
    0x39, 0x79, 0xd7, 0x4f, 0x3b, 0xa7, 0x1d, 0x77, 0xd4, 0x21, 0x10, 0x81, 0x1b, 0x1d, 0x28, 0x8c,
    0x60, 0x19, 0x16, 0xee, 0xe9, 0xc4, 0x52, 0xbb, 0x18, 0x4f, 0x12, 0x59, 0x59, 0x00, 0x5f, 0xa6,
    0x61, 0xf7, 0x9c, 0xbf, 0x5a, 0x4a, 0xe8, 0x35, 0xd4, 0xad, 0x9e, 0xc5, 0xdd, 0x7b, 0x63, 0x58,
    0x0d, 0xe5, 0xf7, 0x59, 0x99, 0x8d, 0x5f, 0x86, 0xa8, 0x34, 0x60, 0x69, 0x49, 0x2d, 0x57, 0x26,
    0x2e, 0xf9, 0xb6, 0x52, 0xd7, 0xc0, 0x86, 0x7e, 0xd6, 0x07, 0x44, 0x38, 0x1a, 0x93, 0xfd, 0x0d,
    0xba, 0x7f, 0x04, 0x06, 0xf0, 0x74, 0x1b, 0x77, 0xf5, 0xe8, 0x97, 0xcb, 0xad, 0x02, 0xd6, 0x65,
    0x17, 0x95, 0x3b, 0x67, 0x4a, 0xdc, 0x08, 0x97, 0x3d, 0xda, 0x5b, 0xf7, 0x26, 0x5e, 0x76, 0x30,
    0xa3, 0x95, 0x99, 0xbd, 0x85, 0x7a, 0x5a, 0xb8, 0xe2, 0x54, 0x3d, 0xbb, 0x89, 0x1a, 0x9b, 0x95,
    0x1a, 0xf0, 0xe8, 0x8f, 0x8d, 0xa4, 0xa1, 0xec, 0x2a, 0xbf, 0x84, 0x9c, 0xf2, 0x3b, 0x4a, 0x24,
    0x5f, 0xd0, 0xa7, 0x34, 0x5a, 0xcf, 0x0a, 0x37, 0xce, 0x9e, 0xc2, 0x3f, 0xc5, 0x99, 0x14, 0x83,
    0x44, 0x40, 0x3b, 0x95, 0xe1, 0xa9, 0x4b, 0x94, 0x99, 0x61, 0xe8, 0xcc, 0x21, 0xe2, 0xf0, 0x1d,
    0xd7, 0x8c, 0x89, 0x78, 0xe8, 0xa6, 0x1d, 0xb2, 0x2a, 0x78, 0xf3, 0xc1, 0x50, 0x99, 0x8a, 0x76,
    0x2e, 0xba, 0x29, 0x40, 0x73, 0x30, 0xe8, 0xcd, 0xc7, 0x94, 0xb7, 0x28, 0xae, 0x55, 0x46, 0x7c,
    0x06, 0xad, 0x4d, 0xbf, 0x94, 0xbb, 0x2f, 0xa7, 0xda, 0xb5, 0xe2, 0x84, 0x8a, 0xe6, 0x0b, 0x7d,
    0xff, 0x93, 0x55, 0x28, 0x23, 0x6d, 0x78, 0xcd, 0x9c, 0x91, 0x28, 0x6b, 0xb6, 0x7f, 0x90, 0xfc,
    0x35, 0x11, 0x0f, 0x7f, 0x39, 0xf3, 0xb1, 0x8b, 0x1a, 0xfd, 0xd4, 0xeb, 0x0c, 0xdf, 0xb1, 0xec,
    0xa5, 0x14, 0xca, 0x01, 0xff, 0xfe, 0x71, 0x34, 0x31, 0x70, 0xb7, 0x9a, 0x0e, 0x82, 0x7d, 0xb5,
    0x57, 0xbf, 0xd7, 0x93, 0x30, 0x1a, 0x4b, 0xab, 0x33, 0xae, 0x0d, 0x9e, 0x3c, 0x4b, 0x0d, 0x61,
    0xbd, 0xcc, 0xb9, 0x5b, 0x42, 0xa4, 0x1b, 0x32, 0x1d, 0xa0, 0x17, 0x1c, 0x12, 0x07, 0xfe, 0x5e,
    0x39, 0xb2, 0xb6, 0xc4, 0x3b, 0x0f, 0xeb, 0x47, 0x59, 0x25, 0x1c, 0x45, 0x22, 0xa5, 0x7e, 0x07,
    0x24, 0x30, 0xa0, 0x59, 0x0a, 0x46, 0x76, 0xa1, 0x87, 0xaa, 0x36, 0x5a, 0xe7, 0x68, 0x4c, 0xc7,
    0xc4, 0x88, 0xca, 0x25, 0x4e, 0xaf, 0xc6, 0xf1, 0xcb, 0xc9, 0x4f, 0x6e, 0xdc, 0xf9, 0x82, 0x73,
};
constexpr unsigned long kDhGenerator = 5;

// Finds the connection that QelCsTlsTransportOpenSslConnectionCreate stored in the session. The
// pointer is borrowed, and it is NULL when nothing was stored, which is why each callback tests it
// before use.
QelCsTlsTransportConnection* ConnectionOf(const SSL* ssl)
{
    return static_cast<QelCsTlsTransportConnection*>(
        SSL_get_ex_data(ssl, QelCsTlsTransportOpenSslGetConnectionIndex()));
}

// Called by OpenSSL while SSL_CTX_use_PrivateKey_file reads an encrypted key. userData is the
// password string of the address, set just before that call and cleared right after it.
int PasswordCallback(char* buffer, int size, int, void* userData)
{
    const QelString* password = static_cast<const QelString*>(userData);
    // Without this check a size of 0 would make the unsigned size - 1 below wrap to a huge copy
    // length.
    if (size <= 0)
        return 0;
    // No user data counts as an empty password, which is also the state once the socket's key has
    // been loaded.
    const char* text = password ? QelStringGetCStr(password) : "";
    const size_t length = password ? QelStringGetLength(password) : 0;
    const size_t copied =
        length < static_cast<size_t>(size) ? length : static_cast<size_t>(size) - 1;
    std::memcpy(buffer, text, copied);
    buffer[copied] = '\0';
    return static_cast<int>(length);
}

std::string OneLineName(X509_NAME* name)
{
    // Starts out empty so that a missing name gives "". Longer names are cut to the buffer by
    // X509_NAME_oneline, and returning a std::string keeps the text alive after this buffer is
    // gone.
    char text[256] = "";
    if (name)
        X509_NAME_oneline(name, text, sizeof(text));
    return text;
}

// OpenSSL calls this during the chain check, with preverified telling whether its own test passed.
// The callback never turns a failure into a success: it adds a depth limit, logs what failed and
// returns 0, which ends the check.
int VerifyCallback(int preverified, X509_STORE_CTX* store)
{
    const int depth = X509_STORE_CTX_get_error_depth(store);
    // Depth 0 is the peer's own certificate and the issuers count upwards, so depth 9 still passes
    // and depth 10 is refused. The session's own limit of 10 is set no lower than this, so that
    // such a chain gets as far as this test.
    if (depth > 9)
    {
        // The library may have found nothing wrong so far, so the error has to be set here.
        // Otherwise the log text below and the stored result would not name the chain length as
        // the cause.
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_CHAIN_TOO_LONG);
        preverified = 0;
    }
    if (preverified)
        return 1;
    const int error = X509_STORE_CTX_get_error(store);
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    const SSL* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // Without peer verification a client session carries on with the handshake despite the 0
    // returned here, so the failure is only information. With verification on it ends the
    // handshake and is logged as an error.
    const int level = ssl && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE ? QEL_LOG_LEVEL_ERROR
                                                                         : QEL_LOG_LEVEL_INFO;
    QEL_LOG(level, Log(),
            "Certificate verification failed: %s (subjectName=%s, issuerName=%s, depth=%d, err=%d)",
            X509_verify_cert_error_string(error),
            OneLineName(certificate ? X509_get_subject_name(certificate) : nullptr).c_str(),
            OneLineName(certificate ? X509_get_issuer_name(certificate) : nullptr).c_str(), depth,
            error);
    return 0;
}

// Copies the socket's key into the library's buffer: its length, or 0
// (logged) when there is none or it does not fit.
unsigned int CopyKey(QelCsTlsTransportConnection* c, const char* side, unsigned char* psk,
                     unsigned int maxPskLength)
{
    const QelDataBuffer* key = &c->socket->preSharedKey;
    const size_t keyLength = QelDataBufferGetLength(key);
    // A length of 0 is how a PSK callback reports failure to OpenSSL, so an empty key could not be
    // told apart from an error and is treated as one.
    if (keyLength == 0)
    {
        QEL_LOG_ERROR(Log(), "TLS Connection %p (base %p) %s - no key", static_cast<void*>(c),
                      static_cast<void*>(&c->base), side);
        return 0;
    }
    // Must come before the copy, because psk is the library's buffer and holds only maxPskLength
    // bytes. The key is refused and not cut, since a shortened key would not match the peer's.
    if (keyLength > maxPskLength)
    {
        QEL_LOG_ERROR(Log(),
                      "TLS Connection %p (base %p) %s - key too big (%u) for OpenSSL buffer (%d)",
                      static_cast<void*>(c), static_cast<void*>(&c->base), side,
                      static_cast<unsigned>(keyLength), static_cast<int>(maxPskLength));
        return 0;
    }
    std::memcpy(psk, QelDataBufferGetDataConst(key), keyLength);
    return static_cast<unsigned int>(keyLength);
}

// Runs on an incoming connection when the client has chosen a pre-shared-key suite. The key is
// handed out only when the client's identity equals the socket's; every other path returns 0 and
// the handshake fails.
unsigned int PskServerCallback(SSL* ssl, const char* identity, unsigned char* psk,
                               unsigned int maxPskLength)
{
    QelCsTlsTransportConnection* c = ConnectionOf(ssl);
    if (!c)
    {
        QEL_LOG_ERROR(Log(), "OpenSslPskServerCallback - no connection app data in SSL object, "
                             "failed");
        return 0;
    }
    QelCsTlsTransportSocket* s = c->socket;
    if (!identity)
    {
        QEL_LOG_ERROR(Log(),
                      "TLS Connection %p (base %p) OpenSslPskServerCallback - client did not send "
                      "indentity, failed",
                      static_cast<void*>(c), static_cast<void*>(&c->base));
        return 0;
    }
    // The comparison is exact and case-sensitive: with "room" configured, a client sending "Room"
    // gets no key.
    if (std::strcmp(identity, QelStringGetCStr(&s->pskIdentity)) != 0)
    {
        QEL_LOG_ERROR(Log(),
                      "TLS Connection %p (base %p) OpenSslPskServerCallback - client indentity "
                      "(%s) did not match ours (%s), failed",
                      static_cast<void*>(c), static_cast<void*>(&c->base), identity,
                      QelStringGetCStr(&s->pskIdentity));
        return 0;
    }
    return CopyKey(c, "OpenSslPskServerCallback", psk, maxPskLength);
}

// Runs on an outgoing connection and has to fill two library buffers, the identity and the key.
// The return value is the key length, and 0 makes the handshake fail.
unsigned int PskClientCallback(SSL* ssl, const char* hint, char* identity,
                               unsigned int maxIdentityLength, unsigned char* psk,
                               unsigned int maxPskLength)
{
    QelCsTlsTransportConnection* c = ConnectionOf(ssl);
    if (!c)
    {
        QEL_LOG_ERROR(Log(), "OpenSslPskClientCallback - no connection app data in SSL object, "
                             "failed");
        return 0;
    }
    QelCsTlsTransportSocket* s = c->socket;
    // The hint is compared only when both sides have one. With "a" configured, a server sending
    // "b" is refused, while a server sending no hint passes; with nothing configured, whatever
    // hint arrives is accepted.
    if (hint && QelStringGetLength(&s->pskHint) != 0 &&
        std::strcmp(hint, QelStringGetCStr(&s->pskHint)) != 0)
    {
        QEL_LOG_ERROR(Log(),
                      "TLS Connection %p (base %p) OpenSslPskClientCallback - server hint (%s) did "
                      "not match ours (%s), failed",
                      static_cast<void*>(c), static_cast<void*>(&c->base), hint,
                      QelStringGetCStr(&s->pskHint));
        return 0;
    }
    const size_t identityLength = QelStringGetLength(&s->pskIdentity);
    // Equality is refused too, because the terminating zero needs a place: with a limit of 128, an
    // identity of 127 characters fits and one of 128 does not.
    if (identityLength >= maxIdentityLength)
    {
        QEL_LOG_ERROR(Log(),
                      "TLS Connection %p (base %p) OpenSslPskClientCallback - identity too long "
                      "(%u) for OpenSSL buffer (%u), failed",
                      static_cast<void*>(c), static_cast<void*>(&c->base),
                      static_cast<unsigned>(identityLength + 1), maxIdentityLength);
        return 0;
    }
    // The extra byte is the terminating zero; OpenSSL reads the identity as a C string.
    std::memcpy(identity, QelStringGetCStr(&s->pskIdentity), identityLength + 1);
    return CopyKey(c, "OpenSslPskClientCallback", psk, maxPskLength);
}

// Incoming connections only: notes the end of the first handshake, and
// refuses any handshake the client starts after it. OpenSSL either starts a
// new handshake or, with client renegotiation disallowed, answers the
// ClientHello with a no_renegotiation alert: both mean the client tried.
void ServerInfoCallback(const SSL* ssl, int where, int ret)
{
    QelCsTlsTransportConnection* c = ConnectionOf(ssl);
    if (!c)
    {
        QEL_LOG_ERROR(Log(), "QelCsTlsTransportOpenSslServerInfoCb - no connection app data in "
                             "SSL object, failed");
        return;
    }
    QEL_LOG_DEBUG(Log(), "InfoCb: tlsConnection=%p, where=%x, ret=%x(%s:%s), state=%x(%s)",
                  static_cast<void*>(c), static_cast<unsigned>(where), static_cast<unsigned>(ret),
                  SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret),
                  static_cast<unsigned>(SSL_get_state(ssl)), SSL_state_string_long(ssl));
    // Tested first, so the event that ends a handshake only clears the flag and is not itself
    // examined as a new attempt.
    if (where & SSL_CB_HANDSHAKE_DONE)
    {
        QEL_LOG_DEBUG(Log(), "InfoCb: Initial negotiation complete");
        c->firstHandshakeInProgress = false;
        return;
    }
    // Start and alert events of the first handshake are expected. The flag must therefore be true
    // before the handshake begins, or its very first start event would count as a renegotiation.
    if (c->firstHandshakeInProgress)
        return;
    const bool newHandshake = (where & SSL_CB_HANDSHAKE_START) != 0;
    // For alert events ret holds the level in the high byte and the description in the low byte. A
    // no_renegotiation warning arrives as 0x164, and masking leaves 0x64, which is 100, the value
    // of SSL_AD_NO_RENEGOTIATION.
    const bool refusedHello =
        (where & SSL_CB_WRITE_ALERT) != 0 && (ret & 0xff) == SSL_AD_NO_RENEGOTIATION;
    if (newHandshake || refusedHello)
    {
        QEL_LOG_DEBUG(Log(), "InfoCb: Client hello rejected as a client initiated renegotiation");
        // An info callback has no return value and cannot stop the handshake itself, so the
        // refusal is passed on through this flag.
        c->renegotiationRefused = true;
    }
}

} // namespace

const char* QelCsTlsTransportOpenSslGetLastErrStr(char buffer[256])
{
    unsigned long last = 0;
    // ERR_get_error removes the oldest entry on each call, so with three errors queued the third
    // is the one rendered. Emptying the queue matters because SSL_get_error also looks at it, and
    // leftovers could make a later, unrelated call on this thread look failed.
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error())
        last = e;
    buffer[0] = '\0';
    // Rendering code 0 would give a text that looks like an error, so the buffer stays "" instead.
    if (last != 0)
        ERR_error_string_n(last, buffer, 256);
    return buffer;
}

int QelCsTlsTransportOpenSslGetConnectionIndex()
{
    // Threads that create their first connections at the same time must agree on one index; a
    // second registration would make sessions store and look up their connection in different
    // places.
    std::call_once(g_connectionIndexOnce,
                   []
                   {
                       // No free or duplicate function is registered, so a session never owns the
                       // connection it points to and SSL_free leaves that connection alone.
                       g_connectionIndex = SSL_get_ex_new_index(
                           0, const_cast<char*>("ConnPtr index"), nullptr, nullptr, nullptr);
                   });
    return g_connectionIndex;
}

// Everything is allocated up front and one condition runs the steps in order, stopping at the
// first that fails. There is thus a single cleanup path for success and failure. The caller owns
// the returned key and releases it with EVP_PKEY_free.
EVP_PKEY* QelCsTlsTransportOpenSslDhCreate()
{
    EVP_PKEY* key = nullptr;
    BIGNUM* p = BN_bin2bn(kDhPrime, sizeof(kDhPrime), nullptr);
    BIGNUM* g = BN_new();
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    if (p && g && builder && context && BN_set_word(g, kDhGenerator) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, p) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, g) &&
        (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr &&
        EVP_PKEY_fromdata_init(context) == 1)
    {
        // Only the group parameters are given, no key pair; the private values are generated by
        // OpenSSL during the handshakes.
        if (EVP_PKEY_fromdata(context, &key, EVP_PKEY_KEY_PARAMETERS, params) != 1)
            key = nullptr;
    }
    // Reached on every path. These free functions accept NULL, so whatever was not created needs
    // no test of its own.
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(g);
    BN_free(p);
    return key;
}

bool QelCsTlsTransportOpenSslSocketCreate(QelCsTlsTransportSocket* s,
                                          const QelCsTlsTransportAddress* a)
{
    char error[256];
    void* self = static_cast<void*>(s);
    void* base = static_cast<void*>(&s->base);
    // The transport pointer must already be set in the socket, since the members constructed next
    // take their allocator from it.
    QelAllocator* allocator = s->transport->allocator;
    // All four members are constructed before the first step that can fail, because fail()
    // destructs all four regardless of how far the setup got.
    QelStringConstructDefault(&s->cipherList, allocator);
    QelDataBufferConstruct(&s->preSharedKey, 0, allocator);
    QelStringConstructDefault(&s->pskIdentity, allocator);
    QelStringConstructDefault(&s->pskHint, allocator);
    s->context = SSL_CTX_new(TLS_method());
    // Leaves the socket as if nothing had been created. After a false return
    // QelCsTlsTransportOpenSslSocketDestroy must not be called, or the members would be destructed
    // twice.
    auto fail = [s]
    {
        SSL_CTX_free(s->context);
        s->context = nullptr;
        QelStringDestruct(&s->cipherList);
        QelDataBufferDestruct(&s->preSharedKey);
        QelStringDestruct(&s->pskIdentity);
        QelStringDestruct(&s->pskHint);
        return false;
    };
    if (!s->context)
    {
        QEL_LOG_ERROR(Log(), "TLS Socket %p (base %p) SSL_CTX_new failed (err:%s)", self, base,
                      QelCsTlsTransportOpenSslGetLastErrStr(error));
        return fail();
    }
    SSL_CTX* ctx = s->context;
    // Servers without secure renegotiation are refused; SSL 3 never.
    SSL_CTX_clear_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT);
    // Server preference makes our own order of ciphers decide on incoming connections, not the
    // client's.
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_SINGLE_DH_USE | SSL_OP_SINGLE_ECDH_USE |
                                 SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    // With tls12Only at 1 the lowest and highest version are both TLS 1.2; with another value the
    // range is TLS 1.0 to 1.2.
    SSL_CTX_set_min_proto_version(ctx, a->tls12Only == 1 ? TLS1_2_VERSION : TLS1_VERSION);
    // TLS 1.3 is never negotiated. SSL_set_cipher_list has no effect on TLS 1.3 suites, so under
    // this limit the list chosen per connection governs every suite that can be used.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    s->verifyClient = a->verifyClient;
    s->verifyServer = a->verifyServer;
    // A server certificate checked against a trust list is also checked
    // against the name dialled: a chain from a trusted authority alone says
    // nothing about which of that authority's servers answered.
    s->verifyHostName = a->verifyHostName == 1 || a->verifyServer == 1 ? 1 : 0;
    if (!QelStringAssign(&s->cipherList, &a->cipherList))
    {
        QEL_LOG_ERROR(Log(), "TLS Socket %p (base %p) could not construct cipher list string", self,
                      base);
        return fail();
    }
    if (!QelDataBufferAssign(&s->preSharedKey, &a->preSharedKey) ||
        !QelDataBufferMakeExclusive(&s->preSharedKey))
    {
        QEL_LOG_ERROR(Log(),
                      "TLS Socket %p (base %p) could not construct preSharedKey buffer because "
                      "QelDataBufferMakeExclusive failed",
                      self, base);
        return fail();
    }
    if (!QelStringAssign(&s->pskIdentity, &a->pskIdentity))
    {
        QEL_LOG_ERROR(Log(), "TLS Socket %p (base %p) could not construct pskIdentity string", self,
                      base);
        return fail();
    }
    if (!QelStringAssign(&s->pskHint, &a->pskHint))
    {
        QEL_LOG_ERROR(Log(), "TLS Socket %p (base %p) could not construct pskHint string", self,
                      base);
        return fail();
    }
    // A configured list is loaded even if neither side is verified, so an unreadable file fails
    // the socket either way. Requiring verification without a list is refused here, at creation,
    // and not later at each handshake.
    if (QelStringGetLength(&a->authorityListFile) != 0)
    {
        if (SSL_CTX_load_verify_locations(ctx, QelStringGetCStr(&a->authorityListFile), nullptr) !=
            1)
        {
            QEL_LOG_ERROR(Log(),
                          "TLS Socket %p (base %p) could not load specified certificate authority "
                          "list from %s (err:%s)",
                          self, base, QelStringGetCStr(&a->authorityListFile),
                          QelCsTlsTransportOpenSslGetLastErrStr(error));
            return fail();
        }
    }
    else if (a->verifyClient == 1 || a->verifyServer == 1)
    {
        QEL_LOG_ERROR(Log(),
                      "TLS Socket %p (base %p) requires certificate authority list when remote "
                      "certificate required",
                      self, base);
        return fail();
    }
    // The certificate is optional. Without one the private key settings are not looked at, and
    // suites that need a server certificate cannot be used for incoming connections.
    if (QelStringGetLength(&a->certificateFile) != 0)
    {
        // The file must be PEM with the own certificate first, followed by its issuers. It is
        // loaded before the key so that OpenSSL can reject a private key that does not belong to
        // it.
        if (SSL_CTX_use_certificate_chain_file(ctx, QelStringGetCStr(&a->certificateFile)) != 1)
        {
            QEL_LOG_ERROR(Log(),
                          "TLS Socket %p (base %p) could not load specified certificate from %s "
                          "(err:%s)",
                          self, base, QelStringGetCStr(&a->certificateFile),
                          QelCsTlsTransportOpenSslGetLastErrStr(error));
            return fail();
        }
        SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
        // Only the pointer is handed over, not a copy. The cast is needed because the library
        // takes a plain void pointer; PasswordCallback reads it as const again.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<QelString*>(&a->privateKeyPassword));
        // The result is kept in a variable so that the password pointer is cleared on failure as
        // well as on success.
        const bool keyLoaded =
            SSL_CTX_use_PrivateKey_file(ctx, QelStringGetCStr(&a->privateKeyFile),
                                        SSL_FILETYPE_PEM) == 1;
        // The password is needed only while the key is read; the address
        // may go away afterwards.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        if (!keyLoaded)
        {
            QEL_LOG_ERROR(Log(),
                          "TLS Socket %p (base %p) could not load specified private key from %s "
                          "(err:%s)",
                          self, base, QelStringGetCStr(&a->privateKeyFile),
                          QelCsTlsTransportOpenSslGetLastErrStr(error));
            return fail();
        }
    }
    return true;
}

// Counterpart of a successful create. Sessions hold their own reference to the context, but the
// pre-shared-key callbacks read the key, identity and hint through the socket, so no connection
// may still be handshaking when this runs.
void QelCsTlsTransportOpenSslSocketDestroy(QelCsTlsTransportSocket* s)
{
    SSL_CTX_free(s->context);
    s->context = nullptr;
    QelStringDestruct(&s->cipherList);
    QelDataBufferDestruct(&s->preSharedKey);
    QelStringDestruct(&s->pskIdentity);
    QelStringDestruct(&s->pskHint);
}

// The connection's socket, transport and incoming flag must be set beforehand, as they decide the
// settings below. The session works on memory buffers only: received bytes have to be written to
// readBio, and bytes to send are collected from writeBio.
bool QelCsTlsTransportOpenSslConnectionCreate(QelCsTlsTransportConnection* c)
{
    char error[256];
    void* self = static_cast<void*>(c);
    void* base = static_cast<void*>(&c->base);
    QelCsTlsTransportSocket* s = c->socket;
    c->ssl = SSL_new(s->context);
    if (!c->ssl)
    {
        QEL_LOG_ERROR(Log(), "TLS Connection %p (base %p) SSL_new failed (err:%s)", self, base,
                      QelCsTlsTransportOpenSslGetLastErrStr(error));
        return false;
    }
    auto fail = [c]
    {
        SSL_free(c->ssl); // frees the attached BIOs too
        c->ssl = nullptr;
        c->readBio = c->writeBio = nullptr;
        return false;
    };
    // Done before any callback is installed, since the callbacks depend on finding the connection
    // here.
    if (SSL_set_ex_data(c->ssl, QelCsTlsTransportOpenSslGetConnectionIndex(), c) != 1)
    {
        QEL_LOG_ERROR(Log(), "TLS Connection %p (base %p) SSL_set_ex_data failed", self, base);
        return fail();
    }
    c->readBio = BIO_new(BIO_s_mem());
    c->writeBio = BIO_new(BIO_s_mem());
    if (!c->readBio || !c->writeBio)
    {
        QEL_LOG_ERROR(Log(), "TLS Connection %p (base %p) BIO_new failed (err:%s)", self, base,
                      QelCsTlsTransportOpenSslGetLastErrStr(error));
        // The buffers are not attached to the session yet, so SSL_free would not release them.
        // Whichever one was created is freed by hand, and BIO_free ignores the NULL one.
        BIO_free(c->readBio);
        BIO_free(c->writeBio);
        c->readBio = c->writeBio = nullptr;
        return fail();
    }
    // Empty buffers mean "more to come", never end of file.
    BIO_set_mem_eof_return(c->readBio, -1);
    BIO_set_mem_eof_return(c->writeBio, -1);
    // The session owns both buffers from here on. The pointers kept in the connection are borrowed
    // and become invalid with SSL_free.
    SSL_set_bio(c->ssl, c->readBio, c->writeBio);

    // Without verification an incoming connection does not ask for a certificate, and an outgoing
    // one accepts whatever the server shows. An incoming one with verifyClient at 1 also needs the
    // fail flag, as a client sending no certificate would otherwise pass.
    int mode = SSL_VERIFY_NONE;
    if (c->incoming && s->verifyClient == 1)
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE;
    else if (!c->incoming && s->verifyServer == 1)
        mode = SSL_VERIFY_PEER;
    SSL_set_verify(c->ssl, mode, VerifyCallback);
    SSL_set_verify_depth(c->ssl, 10);

    const bool hasKey = QelDataBufferGetLength(&s->preSharedKey) != 0;
    // A configured list wins even when a key is set, so it must then name PSK suites itself for
    // the key to be used. A key alone selects the PSK list, and neither selects the default list.
    const char* ciphers = QelStringGetLength(&s->cipherList) != 0 ? QelStringGetCStr(&s->cipherList)
                          : hasKey                                ? kPskCipherList
                                                                  : kDefaultCipherList;
    if (SSL_set_cipher_list(c->ssl, ciphers) != 1)
    {
        // The message does not use the library's error, so the queue is emptied by hand to keep
        // the entry from misleading later calls on this thread.
        ERR_clear_error();
        QEL_LOG_ERROR(Log(), "SSL_set_cipher_list of %s resulted in no available ciphers", ciphers);
        return fail();
    }
    if (hasKey)
    {
        if (!c->incoming)
        {
            SSL_set_psk_client_callback(c->ssl, PskClientCallback);
        }
        else
        {
            // The hint is optional: an empty one is simply not sent, while one that OpenSSL does
            // not accept fails the connection.
            if (QelStringGetLength(&s->pskHint) != 0 &&
                SSL_use_psk_identity_hint(c->ssl, QelStringGetCStr(&s->pskHint)) != 1)
            {
                QEL_LOG_ERROR(Log(), "SSL_use_psk_identity_hint of %s failed",
                              QelStringGetCStr(&s->pskHint));
                return fail();
            }
            SSL_set_psk_server_callback(c->ssl, PskServerCallback);
        }
    }
    SSL_set_options(c->ssl, SSL_OP_NO_COMPRESSION);
    if (c->incoming)
    {
        EVP_PKEY* dh = c->transport->dhParameters;
        // The session takes over one reference on success, so an extra one is taken first and the
        // transport keeps its own. If the call fails, the extra reference is given back. No group
        // or a failure here is not fatal; the connection just has no ephemeral Diffie-Hellman
        // suites.
        if (dh && EVP_PKEY_up_ref(dh) == 1 && SSL_set0_tmp_dh_pkey(c->ssl, dh) != 1)
            EVP_PKEY_free(dh);
        if (SSL_set1_groups_list(c->ssl, kEcdhGroup) != 1)
        {
            ERR_clear_error();
            QEL_LOG_WARNING(Log(), "EC_KEY_new_by_curve_name failed, EC ciphers not available");
        }
        // Installed for incoming connections only, because it is the client's attempts to
        // renegotiate that are refused.
        SSL_set_info_callback(c->ssl, ServerInfoCallback);
    }
    return true;
}

// Must be called before the handshake starts, since the name travels in the ClientHello. True also
// covers the case that no name is sent; false means only that OpenSSL did not accept the name, for
// example one longer than 255 characters.
bool QelCsTlsTransportOpenSslSetServerName(QelCsTlsTransportConnection* c, const QelString* name)
{
    // Server name indication carries host names only, never address
    // literals.
    QelCsTlsAddressLiteral literal;
    if (QelStringGetLength(name) == 0 ||
        QelCsTlsParseAddressLiteral(QelStringGetCStr(name), QelStringGetLength(name), &literal))
        return true;
    return SSL_set_tlsext_host_name(c->ssl, QelStringGetCStr(name)) == 1;
}
