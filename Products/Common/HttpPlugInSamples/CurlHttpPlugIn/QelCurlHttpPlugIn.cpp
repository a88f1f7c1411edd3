// The HTTP stack on libcurl's easy interface.
//
// Each exchange is one easy handle on the calling thread. Through a proxy the
// process remembers which proxy-authentication method worked last: a refused
// exchange is tried once more with the other method, and when that one
// succeeds it becomes the default for every later exchange.
#include "QelCurlHttpPlugIn.h"

// The download's progress callback is libcurl's older double-valued one.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "QelCurlHttpPlugInTesting.h"
#include "SDK/Qel/Os/QelLog.h"

namespace
{

// Stays invalid until InitialiseProcess registers it. That function tests this value, so it also
// records whether registration worked.
QelLogCategory g_category = QEL_LOG_CATEGORY_INVALID;
std::once_flag g_globalOnce;
// Written once, inside the call_once body, and read by InitialiseProcess after call_once has
// returned, which is what makes the plain bool fit for use from several threads.
bool g_globalOk = false;

// False: Basic is the default proxy-authentication method; true: NTLM.
// Every transfer reads it and a successful fallback writes it, from any
// thread.
std::atomic<bool> gsnAuthenticationMethod{false};

// Milliseconds. The first limit covers making the connection, in both kinds of exchange. The
// second covers a whole SOAP exchange and is not applied to a file download.
constexpr long kConnectTimeoutMs = 7000;
constexpr long kSoapTimeoutMs = 60000;
// Atomic because the test hook may store new limits while other threads are setting up transfers.
std::atomic<long> g_connectTimeoutMs{kConnectTimeoutMs};
std::atomic<long> g_soapTimeoutMs{kSoapTimeoutMs};

// The base session reaches this plug-in through these three functions, and SendRequest is the one
// that does the network work.
const QelHttpSessionPlugIn kSessionPlugIn = {
    QelCurlHttpSessionConnect,
    QelCurlHttpSessionDisconnect,
    QelCurlHttpSessionSendRequest,
};

const QelHttpStackPlugIn kStackPlugIn = {CurlHttpCreateSession};

// A missing control string counts as no match. A control without the file-download value, for
// example, takes the SOAP branch of OneTransfer.
bool Is(const char* value, const char* expected)
{
    return value != nullptr && strcmp(value, expected) == 0;
}

// libcurl's global state is set up once, before any thread makes a handle:
// sessions exist only through a stack, and the first stack does this.
bool InitialiseProcess()
{
    // The outcome of the first call is final. If curl_global_init fails, later calls skip the body
    // and return false again without another attempt.
    std::call_once(g_globalOnce,
                   []
                   {
                       g_globalOk = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
                       if (g_globalOk)
                           g_category = QelLogRegisterCategory("QelCurlHttp",
                                                               "QelHttpStack plug-in for cURL");
                   });
    return g_globalOk && g_category != QEL_LOG_CATEGORY_INVALID;
}

// Frees the handle and the header list whichever way the transfer ends.
struct Handle
{
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    ~Handle()
    {
        curl_slist_free_all(headers);
        if (curl != nullptr)
            curl_easy_cleanup(curl);
    }
    // On failure the old list is still held in headers, so the destructor frees it.
    // curl_slist_append copies the text, which is why callers may pass a temporary string.
    bool Append(const std::string& line)
    {
        curl_slist* appended = curl_slist_append(headers, line.c_str());
        if (appended == nullptr)
            return false;
        headers = appended;
        return true;
    }
};

// Sets up one handle, runs it and stores the outcome in the response. True means HTTP status 200
// and a complete transfer. A failure during setup returns false before either status code is
// written and leaves *retry as the caller set it.
bool OneTransfer(QelCurlHttpSession* session, const QelHttpRequest* request,
                 const QelHttpControl* control, QelHttpResponse* response,
                 unsigned long proxyAuthMethod, bool* retry)
{
    const char* url = QelCurlHttpSessionGetUrlCStr(session);
    Handle h;
    h.curl = curl_easy_init();
    if (h.curl == nullptr)
    {
        QEL_LOG_ERROR(g_category, "curl_easy_init() returned error!");
        return false;
    }
    // Timeouts must not raise signals in a program of many threads.
    curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);

    char errorBuffer[CURL_ERROR_SIZE] = {};
    if (Is(QelHttpControlGetValCStr(control, QelHttpControlStringConnection),
           QelHttpControlStringValueSecure))
    {
        // In libcurl's terms this value means TLS 1.0 or a later 1.x version, not 1.0 alone.
        curl_easy_setopt(h.curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
        curl_easy_setopt(h.curl, CURLOPT_SSL_CIPHER_LIST, "AES128-SHA:AES256-SHA");
        curl_easy_setopt(h.curl, CURLOPT_CAINFO,
                         QelHttpControlGetValCStr(control, QelHttpControlStringCertificate));
        // NULL drops libcurl's built-in certificate directory, so that the file given above is not
        // supplemented by certificates from there.
        curl_easy_setopt(h.curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYPEER,
                         Is(QelHttpControlGetValCStr(control, QelHttpControlStringVerifyPeer),
                            QelHttpControlStringValueTrue)
                             ? 1L
                             : 0L);
        curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYHOST, 1L);
        curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, errorBuffer);
    }
    curl_easy_setopt(h.curl, CURLOPT_URL, url);

    const char* userAgent = QelHttpControlGetValCStr(control, QelHttpControlStringUserAgent);
    if (userAgent != nullptr && !h.Append(std::string("User-Agent: ") + userAgent))
        return false;
    curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, g_connectTimeoutMs.load());

    const char* soapAction = QelHttpControlGetValCStr(control, QelHttpControlStringSoapAction);
    if (!Is(QelHttpControlGetValCStr(control, QelHttpControlStringFileDownload),
            QelHttpControlStringValueTrue))
    {
        curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, CurlWriteFunc);
        curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, response);
        // Setting the post fields turns the request into a POST. libcurl keeps the pointer without
        // copying, so the request must stay unchanged until curl_easy_perform returns. With no
        // size given, the body ends at its first zero byte.
        curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, QelHttpRequestGetBodyCStr(request));
        if (soapAction != nullptr && !h.Append(std::string("SOAPAction: \"") + soapAction + "\""))
            return false;
        // Replaces the form-encoded content type that libcurl would otherwise send with a POST.
        if (!h.Append("Content-Type: text/xml;charset=UTF-8"))
        {
            QEL_LOG_ERROR(g_category, "curl_slist_append() for content type returned error!");
            return false;
        }
        // Set after the last Append. libcurl does not copy the list, so Handle has to keep it
        // until the transfer is over.
        curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
        const char* userPass = QelHttpControlGetValCStr(control, QelHttpControlStringUserPass);
        // An empty user and password string is treated like a missing one: no server
        // authentication is set up.
        if (userPass != nullptr && userPass[0] != '\0')
        {
            curl_easy_setopt(h.curl, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
            curl_easy_setopt(h.curl, CURLOPT_USERPWD, userPass);
        }
        // This limit includes the connecting time and the reading of the body.
        curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, g_soapTimeoutMs.load());
        // A posting owner may end the exchange early (it is stopping).
        if (control->progressFunction != nullptr)
        {
            // libcurl calls no progress function unless NOPROGRESS is cleared. A nonzero return
            // from the callback aborts the transfer, which then ends with a libcurl error code.
            curl_easy_setopt(h.curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h.curl, CURLOPT_PROGRESSFUNCTION, control->progressFunction);
            curl_easy_setopt(h.curl, CURLOPT_PROGRESSDATA, control->progressData);
        }
    }
    else
    {
        // No write function is set here, so libcurl's default one passes the data to fwrite, with
        // downloadFile as the FILE pointer. The response body receives nothing. No post fields are
        // set either, so the request goes out as a GET.
        curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, control->downloadFile);
        curl_easy_setopt(h.curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h.curl, CURLOPT_PROGRESSFUNCTION, control->progressFunction);
        curl_easy_setopt(h.curl, CURLOPT_PROGRESSDATA, control->progressData);
    }

    const char* proxy = QelHttpControlGetValCStr(control, QelHttpControlStringWebProxyAddress);
    if (proxy != nullptr)
    {
        curl_easy_setopt(h.curl, CURLOPT_PROXY, proxy);
        const char* portText = QelHttpControlGetValCStr(control, QelHttpControlStringWebProxyPort);
        // strtol gives 0 for text without leading digits. "3128" yields 3128, while "abc" or a
        // missing port yields 0 and so falls back to 443.
        long port = portText != nullptr ? strtol(portText, nullptr, 10) : 0;
        curl_easy_setopt(h.curl, CURLOPT_PROXYPORT, port != 0 ? port : 443L);
        const char* authInfo =
            QelHttpControlGetValCStr(control, QelHttpControlStringWebProxyAuthInfo);
        if (authInfo != nullptr)
        {
            // The one place where proxyAuthMethod has an effect. Without proxy credentials the
            // first and second attempts are set up alike.
            curl_easy_setopt(h.curl, CURLOPT_PROXYAUTH, proxyAuthMethod);
            curl_easy_setopt(h.curl, CURLOPT_PROXYUSERPWD, authInfo);
        }
    }

    *retry = false;
    // Blocks the calling thread until the transfer completes, fails, times out or is aborted by
    // the progress callback.
    const CURLcode performed = curl_easy_perform(h.curl);
    uint32_t pluginStatus = 0;
    bool forced407 = false;
    if (performed != CURLE_OK)
    {
        long code = 0;
        // A code of 0 means that no HTTP response status was received.
        const CURLcode rc = curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &code);
        // A proxy that drops the connection while it authenticates leaves
        // libcurl with a receive error: it is read as the proxy's refusal so
        // that the other method gets its turn.
        if (performed == CURLE_RECV_ERROR && code == 0 && proxy != nullptr)
        {
            QEL_LOG_WARNING(g_category, "Changing error code from %d to 407",
                            static_cast<int>(code));
            // Example: a receive error with code 0 behind a proxy becomes 407 here, which
            // satisfies the retry test below. forced407 carries the change out of this block,
            // because the status is read from libcurl again afterwards.
            code = 407;
            forced407 = true;
        }
        if (proxy != nullptr && (code == 407 || code == 408 || code == 0))
        {
            // Code 0 also covers failures such as a refused connection to the proxy. A body cut
            // short after a 200 header has code 200 and goes to the other branch.
            QEL_LOG_WARNING(g_category, "Retry for error = %d, rc = %d, rc2 = %d",
                            static_cast<int>(code), static_cast<int>(rc),
                            static_cast<int>(performed));
            *retry = true;
        }
        else
        {
            QEL_LOG_WARNING(g_category, "Wont retry for error = %d, rc = %d, rc2 = %d",
                            static_cast<int>(code), static_cast<int>(rc),
                            static_cast<int>(performed));
        }
        QEL_LOG_WARNING(g_category, "Got result code \"%s\" for url = %s",
                        curl_easy_strerror(performed), url);
        pluginStatus = static_cast<uint32_t>(performed);
    }
    // 0 stands for a completed transfer, whatever its HTTP status. A proxy's 407 answer that
    // arrives intact therefore leaves *retry false, and the caller recognises it by the status
    // code.
    QelHttpResponseSetPluginStatusCode(response, pluginStatus);
    long code = 0;
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &code);
    const uint32_t httpStatus = forced407 ? 407u : static_cast<uint32_t>(code);
    QelHttpResponseSetHttpStatusCode(response, httpStatus);
    QEL_LOG_DEBUG(g_category, "sent request with URL=%s custom HTTP header = %s response code = %u",
                  url, soapAction != nullptr ? soapAction : "<>", httpStatus);
    if (httpStatus == 302)
    {
        char* redirect = nullptr;
        // Redirects are not followed here, since that option is left off. The target is passed to
        // the caller and the function returns false. The string belongs to the handle and goes
        // away with it on return.
        curl_easy_getinfo(h.curl, CURLINFO_REDIRECT_URL, &redirect);
        QelHttpResponseSetRedirectURL(response, redirect);
    }
    else if (httpStatus == 500)
    {
        QEL_LOG_ERROR(g_category, "on request: %s ", QelHttpRequestGetBodyCStr(request));
        QEL_LOG_ERROR(g_category, "server returned: %s ", QelHttpResponseGetBodyCStr(response));
    }
    // A transfer cut short after a 200 header (aborted download, time-out in
    // the body) delivered no whole answer: it fails with libcurl's code.
    return httpStatus == 200 && performed == CURLE_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// Stack

QelCurlHttpStack* QelCurlHttpStackCreate(QelAllocator* allocator)
{
    auto* stack =
        static_cast<QelCurlHttpStack*>(QelAllocatorAllocate(allocator, sizeof(QelCurlHttpStack)));
    if (stack == nullptr)
        return nullptr;
    // The libcurl setup has to succeed before a stack is handed out. On failure the memory just
    // taken goes back to the same allocator.
    if (!InitialiseProcess())
    {
        QelAllocatorDeallocate(allocator, stack, sizeof(QelCurlHttpStack));
        return nullptr;
    }
    QelHttpStackConstructBase(&stack->base, &kStackPlugIn);
    // Kept because QelCurlHttpStackDestroy must return the memory to the allocator it came from.
    stack->allocator = allocator;
    return stack;
}

void QelCurlHttpStackDestroy(QelCurlHttpStack* stack)
{
    // The base is destructed while its memory is still valid. libcurl's global state is left in
    // place, so a later stack can use it without a new setup.
    QelHttpStackDestruct(&stack->base);
    QelAllocatorDeallocate(stack->allocator, stack, sizeof(QelCurlHttpStack));
}

QelHttpStack* QelCurlHttpStackGetBase(QelCurlHttpStack* stack)
{
    return &stack->base;
}

// ---------------------------------------------------------------------------
// Session

QelHttpSession* CurlHttpCreateSession(QelHttpStack*, const char* url, QelAllocator* allocator)
{
    auto* session = static_cast<QelCurlHttpSession*>(
        QelAllocatorAllocate(allocator, sizeof(QelCurlHttpSession)));
    if (session == nullptr)
        return nullptr;
    // A null URL is stored as an empty string. If the string cannot be built, the session memory
    // is released and the caller gets null.
    if (QelStringConstructCStr(&session->url, url != nullptr ? url : "", allocator) == nullptr)
    {
        QelAllocatorDeallocate(allocator, session, sizeof(QelCurlHttpSession));
        return nullptr;
    }
    session->allocator = allocator;
    QelHttpSessionConstructBase(&session->base, &kSessionPlugIn);
    return &session->base;
}

void QelCurlHttpSessionDestroy(QelCurlHttpSession* session)
{
    // The string is destructed before the memory that holds it is released.
    QelStringDestruct(&session->url);
    QelAllocatorDeallocate(session->allocator, session, sizeof(QelCurlHttpSession));
}

QelHttpSession* QelCurlHttpSessionGetHttpSession(QelCurlHttpSession* session)
{
    return &session->base;
}

const char* QelCurlHttpSessionGetUrlCStr(const QelCurlHttpSession* session)
{
    return QelStringGetCStr(&session->url);
}

// Nothing to do: the network connection is made inside each transfer, on its own handle.
bool QelCurlHttpSessionConnect(QelHttpSession*)
{
    return true;
}

void QelCurlHttpSessionDisconnect(QelHttpSession*) {}

// With true, returns the current default method; with false, the other one. While the flag is
// false these are Basic and NTLM, and once it is true they are swapped.
unsigned long GetAuthenticationMethod(bool current)
{
    const bool ntlm = gsnAuthenticationMethod.load();
    if (current)
        return ntlm ? CURLAUTH_NTLM : CURLAUTH_BASIC;
    if (ntlm)
    {
        QEL_LOG_INFO(g_category, "Retry with basic ");
        return CURLAUTH_BASIC;
    }
    QEL_LOG_INFO(g_category, "Retry with ntlm ");
    return CURLAUTH_NTLM;
}

// Makes at most two transfers. The second takes place when the first ended with status 407 or 408,
// or when OneTransfer asked for a retry. A 500 from the server, for example, is returned after one
// transfer.
bool QelCurlHttpSessionSendRequest(QelHttpSession* base, const QelHttpRequest* request,
                                   const QelHttpControl* control, QelHttpResponse* response)
{
    // The cast relies on base being the first member of QelCurlHttpSession.
    auto* session = reinterpret_cast<QelCurlHttpSession*>(base);
    const unsigned long method = GetAuthenticationMethod(true);
    QEL_LOG_INFO(g_category, ".... Trying proxy with  = %u", static_cast<unsigned>(method));
    bool retry = false;
    bool ok = OneTransfer(session, request, control, response, method, &retry);
    if (ok || response == nullptr)
        return ok;
    // Saved now because the second transfer overwrites the status in the response.
    const uint32_t firstStatus = QelHttpResponseGetHttpStatusCode(response);
    if (firstStatus != 407 && firstStatus != 408 && !retry)
        return false;
    const unsigned long other = GetAuthenticationMethod(false);
    QEL_LOG_INFO(g_category, ".... Retrying proxy with  = %u", static_cast<unsigned>(other));
    // The second answer replaces the first one's body.
    QelStringAssignCStr(QelHttpResponseGetBody(response), "");
    ok = OneTransfer(session, request, control, response, other, &retry);
    if (ok)
    {
        // Example: the flag is false, Basic is refused with 407 and NTLM then gets a 200. The flag
        // becomes true and the next exchange starts with NTLM. A failed second attempt leaves the
        // default as it was.
        gsnAuthenticationMethod.store(other == CURLAUTH_NTLM);
        QEL_LOG_INFO(g_category, other == CURLAUTH_NTLM
                                     ? "Default authentication method changed: CURLAUTH_NTLM"
                                     : "Default authentication method changed: CURLAUTH_BASIC");
        return true;
    }
    QEL_LOG_INFO(g_category, ".... Second method also failed");
    // The caller still sees the proxy's refusal, even if the second attempt ended with another
    // status such as 0. The plug-in status code remains that of the second attempt.
    if (firstStatus == 407)
        QelHttpResponseSetHttpStatusCode(response, 407);
    return false;
}

// libcurl may call this many times for one body, so each piece is appended. The data has no
// terminating zero, hence the explicit length. Returning a count other than n makes libcurl stop.
size_t CurlWriteFunc(void* data, size_t size, size_t count, void* body)
{
    auto* response = static_cast<QelHttpResponse*>(body);
    const size_t n = size * count;
    if (QelStringAppendCStrLen(QelHttpResponseGetBody(response), static_cast<const char*>(data),
                               n) == nullptr)
        return 0; // libcurl ends the transfer with a write error
    return n;
}

// ---------------------------------------------------------------------------
// Test hooks

void QelCurlHttpSetTimeoutsForTesting(long connectMs, long totalMs)
{
    // Zero or a negative value restores the default. With 50 and 0, connecting is limited to 50 ms
    // and the whole exchange to 60000 ms again. A transfer already set up keeps its old limits.
    g_connectTimeoutMs.store(connectMs > 0 ? connectMs : kConnectTimeoutMs);
    g_soapTimeoutMs.store(totalMs > 0 ? totalMs : kSoapTimeoutMs);
}

void QelCurlHttpResetAuthenticationMethodForTesting()
{
    // The remembered method is shared by the whole process, so a fallback in one test would
    // otherwise change where the next one starts.
    gsnAuthenticationMethod.store(false);
}
