// The exchanges outside the operation table: the client-version query, the
// installer download through the HTTP stack, and the browser-based link's
// plain GET on a libcurl handle of its own.
#include <curl/curl.h>

#include <cstring>
#include <string>

#include "AppZcsoapClientInternal.h"
#include "AppZcsoapOperations.h"

namespace
{

// Both client-version queries run through here: the type is checked, the request text built,
// posted with DoSoapRequest, and a 200 answer parsed into the request record. The return value is
// 0, an HTTP status, a plug-in status or one of the local codes 2000 and 2001. httpStatus and the
// two status fields of the request are written only once the exchange has run, so after an earlier
// failure they keep what the caller put there.
int ClientVersion(AppZcsoap_* soap, AppZcsoapClientVersionRequest_* request, int* httpStatus,
                  AppZcsoapPrefix_ prefix)
{
    // ClientTypeEnumToCStr answers "ERROR!" for a type outside 0..10. Without this check that word
    // would be posted to the portal as the client type.
    if (request->clientType < 0 || request->clientType > 10)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "GenerateClientVersionRequestHC() returned error!");
        return APP_ZCSOAP_SEND_FAILED;
    }
    QelString text;
    if (QelStringConstructDefault(&text, soap->allocator) == nullptr)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "QelStringConstructDefault() returned error!");
        return APP_ZCSOAP_SEND_FAILED;
    }
    QelString answer;
    if (QelStringConstructDefault(&answer, soap->allocator) == nullptr)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "QelStringConstructDefault() returned error!");
        // The request text already exists when the second construction fails, so it has to be
        // released before leaving.
        QelStringDestruct(&text);
        return APP_ZCSOAP_SEND_FAILED;
    }
    int result = APP_ZCSOAP_SEND_FAILED;
    AppZcsoapRequestText t(&text);
    t.Begin(soap, prefix, APP_ZCSOAP_MARK_ONE_LINE, "ClientVersionRequest");
    t.Child("ClientType", ClientTypeEnumToCStr(request->clientType));
    // End reports a failure of any earlier append, which is why Begin and Child are called without
    // checks of their own.
    if (!t.End())
        QEL_LOG_ERROR(appZcsoapCategory, "GenerateClientVersionRequestHC() returned error!");
    else
    {
        int http = 0;
        const int plugin = DoSoapRequest(soap, "getClientVersion", &text, &answer, &http, nullptr);
        request->pluginStatus = plugin;
        request->httpStatus = http;
        *httpStatus = http;
        // An HTTP status says more than the plug-in status, so it wins when there is one: plug-in
        // status 7 with HTTP 401 returns 401, while 7 with HTTP 0 returns 7.
        if (plugin != 0)
            result = http != 0 ? http : plugin;
        else if (http == 200)
        {
            result = APP_ZCSOAP_OK;
            if (!ParseClientVersionResponse(&answer, request, soap->allocator))
            {
                QEL_LOG_ERROR(appZcsoapCategory,
                              "ParseClientVersionResponse() cannot parse response: \n%s",
                              QelStringGetCStr(&answer));
                result = APP_ZCSOAP_BAD_ANSWER;
            }
        }
        else
        {
            // The exchange itself worked, so the field holds 0 at this point and is replaced to
            // show the failure. A 503 answer leaves 65535 in pluginStatus and 503 in httpStatus,
            // and returns 503. A 302 ends here too, because no redirectUrl was passed.
            request->pluginStatus = APP_ZCSOAP_PLUGIN_STATUS_HTTP_ERROR;
            QEL_LOG_ERROR(appZcsoapCategory, "DoSoapRequest() returned HTTP code %i", http);
            result = http;
        }
    }
    QelStringDestruct(&answer);
    QelStringDestruct(&text);
    return result;
}

// The browser link's page is not used: its body is dropped here, so that
// libcurl never writes it to standard output (the browser's channel).
size_t DiscardBody(char*, size_t size, size_t count, void*)
{
    // libcurl compares the returned count with the bytes it delivered and fails the transfer on
    // any difference, so the full size is reported although nothing is kept.
    return size * count;
}

// Percent-encodes a query value; RFC 3986's unreserved characters stay.
std::string QueryValue(const char* text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are read as unsigned so that those above 127 stay positive: the shift below then gives
    // a table index of 0..15. The text must not be NULL, and an empty one gives an empty value.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
    {
        if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
            *p == '-' || *p == '.' || *p == '_' || *p == '~')
            out += static_cast<char>(*p);
        else
        {
            // One byte becomes a percent sign and two hex digits, high half first: "&" is 0x26 and
            // turns into "%26", and a two-byte UTF-8 character such as C3 A9 turns into "%C3%A9".
            out += '%';
            out += kHex[*p >> 4];
            out += kHex[*p & 15];
        }
    }
    return out;
}

} // namespace

// Differs from the guest query only in the element prefix. Status handling and parsing are shared,
// so a change in ClientVersion reaches both.
int AppZcsoapGetClientVersion(AppZcsoap_* soap, AppZcsoapClientVersionRequest_* request,
                              int* httpStatus)
{
    return ClientVersion(soap, request, httpStatus, APP_ZCSOAP_PREFIX_LIC);
}

int AppZcsoapGetClientVersionAsGuest(AppZcsoap_* soap, AppZcsoapClientVersionRequest_* request,
                                     int* httpStatus)
{
    return ClientVersion(soap, request, httpStatus, APP_ZCSOAP_PREFIX_GUES);
}

// Succeeds only when the answer holds both a current tag and an installer URI that are not empty.
// Once ParseResponse has succeeded, every path runs on to the single destroy at the end, so new
// checks should set the result and not return early.
bool ParseClientVersionResponse(const QelString* text, AppZcsoapClientVersionRequest_* request,
                                QelAllocator* allocator)
{
    ZcsoapResponseBody* body = nullptr;
    if (!ParseResponse(text, &body, allocator))
        return false;
    bool ok = false;
    ZcsoapClientVersionResponseParam* answer =
        ZcsoapResponsesGetClientVersionResponse(ZcsoapResponseBodyGetBody(body));
    if (answer == nullptr)
        QEL_LOG_ERROR(appZcsoapCategory,
                      "ZcsoapResponsesGetClientVersionResponse() returned error!");
    else if (const char* tag = ZcsoapClientVersionResponseParamGetCurrentTag(answer);
             tag == nullptr || tag[0] == '\0')
        QEL_LOG_ERROR(appZcsoapCategory,
                      "ZcsoapClientVersionResponseParamGetCurrentTag() returned error!");
    else
    {
        // Stored before the URI is checked, so a false return can still leave a new tag in the
        // request. Callers must go by the return value and not by the field. The copy is cut to
        // the field's size less one.
        APP_ZCSOAP_COPY(request->currentTag, tag);
        const char* uri = ZcsoapClientVersionResponseParamGetInstallerURI(answer);
        // A required value the portal left out reads as empty.
        if (uri == nullptr || uri[0] == '\0')
            QEL_LOG_ERROR(appZcsoapCategory,
                          "ZcsoapClientVersionResponseParamGetInstallerURI() returned error!");
        else
        {
            APP_ZCSOAP_COPY(request->installerURI, uri);
            ok = true;
        }
    }
    // The tag and the URI were copied into the request's own fields above, so nothing in the
    // request depends on the body after this.
    ZcsoapResponseBodyDestroy(body);
    return ok;
}

// Fetches the URL into the file the caller supplies, using the shared HTTP stack with an empty
// request; the control carries the credentials, the file and the progress callback. Returns the
// plug-in status on HTTP 200, otherwise the HTTP status, or the plug-in status when there is no
// HTTP status.
int AppZcsoapGetFileDownload(AppZcsoap_* soap, AppZcsoapFileDownloadRequest_* request,
                             int* httpStatus)
{
    const char* url = request->downloadUrl != nullptr ? request->downloadUrl : "";
    // The comparison is case-sensitive and looks at the first five characters only. A NULL URL was
    // turned into "" above and counts as not secure.
    const bool secure = std::strncmp(url, "https", 5) == 0;
    QelHttpControl control;
    if (QelHttpControlConstructDefault(&control, soap->allocator) == nullptr)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "QelHttpControlConstruct returned error!");
        return APP_ZCSOAP_SEND_FAILED;
    }
    QelString userPass;
    if (QelStringConstructCStr(&userPass, soap->user, soap->allocator) == nullptr)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "QelStringConstructFormatted() returned error!");
        QelHttpControlDestruct(&control);
        return APP_ZCSOAP_SEND_FAILED;
    }
    int result = APP_ZCSOAP_SEND_FAILED;
    // The pair starts as the user name alone and is reformatted only when there is a password:
    // user "ann" with password "x" gives "ann:x", and without a password it stays "ann".
    if (soap->password[0] != '\0' && !AppZcsoapFormatPair(&userPass, soap->user, soap->password))
        QEL_LOG_ERROR(appZcsoapCategory, "QelStringConstructFormatted() returned error!");
    else
    {
        QelHttpControlSetProp(&control, QelHttpControlStringUserName, soap->user);
        QelHttpControlSetProp(&control, QelHttpControlStringPassword, soap->password);
        QelHttpControlSetProp(&control, QelHttpControlStringUserPass, QelStringGetCStr(&userPass));
        QelHttpControlSetProp(&control, QelHttpControlStringUserAgent, ZELTODESKTOP_USER_AGENT);
        QelHttpControlSetProp(&control, QelHttpControlStringFileDownload,
                              QelHttpControlStringValueTrue);
        control.downloadFile = request->file;
        control.progressFunction = request->progress;
        control.progressData = request->progressData;
        AppZcsoapSetConnectionProps(soap, &control, secure);

        QelHttpStack* stack = AppZcsoapGetHttpStack();
        QelHttpResponse response;
        QelHttpSession* session = nullptr;
        // The response is constructed only if a stack exists, and destructed only inside the
        // branch where its construction succeeded. Code that touches it has to stay in that
        // branch.
        if (stack == nullptr)
            QEL_LOG_ERROR(appZcsoapCategory, "QelCurlHttpStackGetBase failed!");
        else if (QelHttpResponseConstructDefault(&response, soap->allocator) == nullptr)
            QEL_LOG_ERROR(appZcsoapCategory, "HttpResponseConstruct returned error!");
        else
        {
            if ((session = QelHttpStackCreateSession(stack, url, soap->allocator)) == nullptr)
                QEL_LOG_ERROR(appZcsoapCategory, "Could not construct the http session %s", url);
            else
            {
                QelHttpRequest empty;
                QelHttpRequestConstructDefault(&empty, soap->allocator);
                QelHttpSessionConnect(session);
                // A failed send is only logged. The result still comes from the statuses in the
                // response, which are read below in either case.
                if (!QelHttpSessionSendRequest(session, &empty, &control, &response))
                    QEL_LOG_ERROR(appZcsoapCategory,
                                  "File Download request failed with result code %d",
                                  static_cast<int>(QelHttpResponseGetHttpStatusCode(&response)));
                QelHttpRequestDestruct(&empty);
                AppZcsoapReleaseSession(session);
                const int plugin = static_cast<int>(QelHttpResponseGetPluginStatusCode(&response));
                const int http = static_cast<int>(QelHttpResponseGetHttpStatusCode(&response));
                request->pluginStatus = plugin;
                request->httpStatus = http;
                *httpStatus = http;
                // A 200 alone is not success here: a plug-in status other than 0 is passed on as
                // the result.
                if (http == 200)
                    result = plugin;
                else
                {
                    request->pluginStatus = APP_ZCSOAP_PLUGIN_STATUS_HTTP_ERROR;
                    QEL_LOG_ERROR(appZcsoapCategory, "DoSoapRequest() returned HTTP code %i ",
                                  http);
                    // The local copy is needed because the request's plug-in field has just been
                    // overwritten with 65535.
                    result = http != 0 ? http : plugin;
                }
            }
            QelHttpResponseDestruct(&response);
        }
    }
    QelStringDestruct(&userPass);
    QelHttpControlDestruct(&control);
    return result;
}

// Sends one GET whose query string carries the endpoint's data. The return value covers the
// transfer only: a 404 answer returns 0, so the caller has to look at httpStatus as well. A failed
// transfer returns the libcurl code and leaves httpStatus untouched.
int AppZcsoapBrowserBasedLinkEndpoint(AppZcsoap_* soap, AppZcsoapBrowserLinkRequest_* request,
                                      int* httpStatus)
{
    // Each value is percent-encoded: an id holding "&" or "=" stays one value.
    std::string url;
    // Building the string can throw when memory runs out; the catch turns that into a result code
    // like the other failures.
    try
    {
        // The portal address goes in unencoded because it is the base of the URL. An endpoint id
        // "a&b" gives "?id=a%26b&version=...".
        url = std::string(request->portalAddress) +
              "/linkendpoint.ajax?id=" + QueryValue(request->endpointId) +
              "&version=" + QueryValue(request->clientVersion) +
              "&clientType=" + QueryValue(ClientTypeEnumToCStr(request->clientType));
    }
    catch (...)
    {
        return APP_ZCSOAP_SEND_FAILED;
    }
    QEL_LOG(QEL_LOG_LEVEL_SENT, appZcsoapCategory, "Getting URL = %s", url.c_str());
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "curl_easy_init() returned error!");
        return APP_ZCSOAP_NO_CURL_HANDLE;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Keeps libcurl from using signals for its timeouts, which is needed when several threads run
    // transfers.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, ZELTODESKTOP_USER_AGENT);
    // Redirects are followed inside the transfer, so the status read afterwards is that of the
    // last answer, not of the first.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    if (url.compare(0, 5, "https") == 0)
    {
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
        curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, "AES128-SHA:AES256-SHA");
        curl_easy_setopt(curl, CURLOPT_CAINFO, soap->caCertsFile);
        // NULL turns off a built-in certificate directory, leaving the file set above as the
        // configured source.
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, soap->verifyPeer == 1 ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (request->cookie[0] != '\0')
    {
        curl_easy_setopt(curl, CURLOPT_COOKIE, request->cookie);
        QEL_LOG(QEL_LOG_LEVEL_SENT, appZcsoapCategory, "cookie = %s", request->cookie);
    }
    else
        QEL_LOG_INFO(appZcsoapCategory, "cookie is not set");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    QEL_LOG(QEL_LOG_LEVEL_SENT, appZcsoapCategory, "URL = %s", url.c_str());

    const CURLcode performed = curl_easy_perform(curl);
    if (performed != CURLE_OK)
    {
        if (soap->proxyAddress[0] != '\0')
            QEL_LOG_WARNING(appZcsoapCategory,
                            "Got result code \"%s\" for url = %s, while using Web Proxy %s",
                            curl_easy_strerror(performed), url.c_str(), soap->proxyAddress);
        else
            QEL_LOG_WARNING(appZcsoapCategory, "Got result code \"%s\" for url = %s",
                            curl_easy_strerror(performed), url.c_str());
        curl_easy_cleanup(curl);
        return static_cast<int>(performed);
    }
    // libcurl writes a long through this pointer, so the variable cannot be an int; it is narrowed
    // only when handed to the caller.
    long code = 0;
    const CURLcode read = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (read != CURLE_OK)
    {
        QEL_LOG_ERROR(appZcsoapCategory,
                      "curl_easy_getinfo(...CURLINFO_RESPONSE_CODE...) returned %s and %d",
                      curl_easy_strerror(read), static_cast<int>(read));
        *httpStatus = 1;
        curl_easy_cleanup(curl);
        return static_cast<int>(read);
    }
    *httpStatus = static_cast<int>(code);
    curl_easy_cleanup(curl);
    if (code != 200)
        QEL_LOG_ERROR(appZcsoapCategory, "DoSoapRequest() returned HTTP code %i",
                      static_cast<int>(code));
    return APP_ZCSOAP_OK;
}
