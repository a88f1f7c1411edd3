/*
 * Counts initialisations so that only the step from 0 to 1 sets OpenSSL up and only the step from
 * 1 to 0 removes the thread exit callback. OpenSSL keeps its error queue per thread, so each
 * clean-up clears the calling thread's errors alone.
 */
#include "QelCsOpenSsl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "QelCsUtilsTesting.h"
#include "SDK/Qel/Os/QelThread.h"

namespace
{

int g_openSslInitCount = 0;

void ThreadExit(QelThread*, void*)
{
    ERR_clear_error();
}

} // namespace

bool QelCsOpenSslInitialize()
{
    if (g_openSslInitCount > 0)
    {
        ++g_openSslInitCount;
        return true;
    }
    if (!QelThreadAddGlobalExitCallback(ThreadExit, nullptr))
        return false;
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1)
    {
        QelThreadRemoveGlobalExitCallback(ThreadExit, nullptr);
        return false;
    }
    // Raised only after success, so a failed call leaves the count at 0 and needs no matching
    // uninitialise.
    ++g_openSslInitCount;
    return true;
}

void QelCsOpenSslUninitialize()
{
    if (g_openSslInitCount == 0)
        return;
    // After two initialisations the first call takes the count from 2 to 1 and returns with the
    // callback still in place.
    if (--g_openSslInitCount > 0)
        return;
    // The library frees its own tables when the process exits; what this
    // module added is the exit callback and the caller's error state.
    QelThreadRemoveGlobalExitCallback(ThreadExit, nullptr);
    ERR_clear_error();
}

void QelCsOpenSslCleanUpThread()
{
    ERR_clear_error();
}

const char* QelCsOpenSslGetVersion()
{
    return OpenSSL_version(OPENSSL_VERSION);
}

bool QelCsOpenSslGetFipsMode()
{
    return false;
}

bool QelCsOpenSslSetFipsMode(bool on)
{
    return !on;
}

int QelCsOpenSslGetInitCountForTesting()
{
    return g_openSslInitCount;
}
