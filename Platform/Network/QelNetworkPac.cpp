// Proxy auto-configuration: the system's choice for a destination, the
// evaluation of FindProxyForURL in Duktape, and the reading of its answer.
//
// A script is untrusted input: each evaluation gets a heap of its own whose
// allocations are counted against a cap, and a deadline that the
// interpreter's time-out check reads every few thousand instructions. The
// script sees the standard PAC functions and the language's own objects;
// the interpreter's "Duktape" object is removed, and nothing reaches files,
// the network or the process except dnsResolve's name look-up.
#include <duktape.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "QelNetwork.h"
#include "QelNetworkInternal.h"
#include "QelNetworkTesting.h"

const QelNetworkPacLimits kQelNetworkPacDefaultLimits = {5000, 10000, 1 << 20, 2000, 32 << 20};

namespace
{

std::mutex g_limitsMutex;
QelNetworkPacLimits g_limits = kQelNetworkPacDefaultLimits;

// The state one evaluation's heap carries.
struct PacHeap
{
    size_t used = 0;
    size_t cap = 0;
    bool exhausted = false;
    bool timedOut = false;
    std::chrono::steady_clock::time_point deadline;
};

// Every block carries its size in front, so frees and reallocations keep
// the count exact.
constexpr size_t kHeader = alignof(std::max_align_t);

// Past the deadline every allocation fails too: a built-in that works long
// without returning to the interpreter (a huge join, say) is stopped at its
// next allocation instead of at its end.
bool PastDeadline(PacHeap* heap)
{
    if (!heap->timedOut && std::chrono::steady_clock::now() > heap->deadline)
        heap->timedOut = true;
    return heap->timedOut;
}

void* PacAlloc(void* udata, duk_size_t size)
{
    auto* heap = static_cast<PacHeap*>(udata);
    if (PastDeadline(heap))
        return nullptr;
    if (size > heap->cap - heap->used)
    {
        heap->exhausted = true;
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(malloc(size + kHeader));
    if (block == nullptr)
        return nullptr;
    memcpy(block, &size, sizeof size);
    heap->used += size;
    return block + kHeader;
}

void PacFree(void* udata, void* pointer)
{
    if (pointer == nullptr)
        return;
    auto* heap = static_cast<PacHeap*>(udata);
    unsigned char* block = static_cast<unsigned char*>(pointer) - kHeader;
    size_t size;
    memcpy(&size, block, sizeof size);
    heap->used -= size;
    free(block);
}

void* PacRealloc(void* udata, void* pointer, duk_size_t size)
{
    if (pointer == nullptr)
        return PacAlloc(udata, size);
    if (size == 0)
    {
        PacFree(udata, pointer);
        return nullptr;
    }
    auto* heap = static_cast<PacHeap*>(udata);
    unsigned char* block = static_cast<unsigned char*>(pointer) - kHeader;
    size_t old;
    memcpy(&old, block, sizeof old);
    if (size > old && PastDeadline(heap))
        return nullptr;
    if (size > old && size - old > heap->cap - heap->used)
    {
        heap->exhausted = true;
        return nullptr;
    }
    auto* grown = static_cast<unsigned char*>(realloc(block, size + kHeader));
    if (grown == nullptr)
        return nullptr;
    memcpy(grown, &size, sizeof size);
    heap->used = heap->used - old + size;
    return grown + kHeader;
}

// dnsResolve(host): the host's first IPv4 address as text, null when it has
// none.
duk_ret_t DnsResolve(duk_context* ctx)
{
    const char* host = duk_safe_to_string(ctx, 0);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
    {
        duk_push_null(ctx);
        return 1;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
    freeaddrinfo(found);
    duk_push_string(ctx, text);
    return 1;
}

// myIpAddress(): the first IPv4 address of an interface that is not
// loopback, from the layer's own interface list; 127.0.0.1 when none.
duk_ret_t MyIpAddress(duk_context* ctx)
{
    std::string address = "127.0.0.1";
    QelVector_QelNetworkAddressEntry entries;
    QelVector_QelNetworkAddressEntryConstructDefault(&entries, QelMallocAllocatorGet());
    if (QelNetworkReadAddressEntries(&entries))
    {
        for (const QelNetworkAddressEntry* e = entries.begin; e != entries.end; ++e)
        {
            if (e->family == AF_INET && !e->loopbackFlag)
            {
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, e->address, text, sizeof text);
                address = text;
                break;
            }
        }
    }
    QelVector_QelNetworkAddressEntryDestruct(&entries);
    duk_push_string(ctx, address.c_str());
    return 1;
}

// The PAC functions written in the script language itself.
const char kPacLibrary[] = R"JS(
function dnsDomainIs(host, domain) {
    host = String(host); domain = String(domain);
    return host.length >= domain.length &&
        host.substring(host.length - domain.length) == domain;
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function localHostOrDomainIs(host, hostdom) {
    host = String(host); hostdom = String(hostdom);
    return host == hostdom || hostdom.lastIndexOf(host + '.', 0) == 0;
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function convert_addr(ipchars) {
    var b = String(ipchars).split('.');
    return ((b[0] & 0xff) << 24 | (b[1] & 0xff) << 16 | (b[2] & 0xff) << 8 | (b[3] & 0xff)) >>> 0;
}
function isInNet(ipaddr, pattern, maskstr) {
    var test = /^(\d{1,4})\.(\d{1,4})\.(\d{1,4})\.(\d{1,4})$/.exec(ipaddr);
    if (test == null) {
        ipaddr = dnsResolve(ipaddr);
        if (ipaddr == null) return false;
    } else if (test[1] > 255 || test[2] > 255 || test[3] > 255 || test[4] > 255) {
        return false;
    }
    var mask = convert_addr(maskstr);
    return ((convert_addr(ipaddr) & mask) >>> 0) == ((convert_addr(pattern) & mask) >>> 0);
}
function shExpMatch(url, pattern) {
    var re = String(pattern).replace(/[.+^${}()|[\]\\\/]/g, '\\$&')
        .replace(/\*/g, '.*').replace(/\?/g, '.');
    return new RegExp('^' + re + '$').test(String(url));
}
var __pacDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __pacMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT',
                   'NOV', 'DEC'];
function __pacNow(args) {
    var list = Array.prototype.slice.call(args);
    var gmt = list.length > 0 && list[list.length - 1] === 'GMT';
    if (gmt) list.pop();
    var d = new Date();
    return {
        args: list,
        day: gmt ? d.getUTCDate() : d.getDate(),
        month: gmt ? d.getUTCMonth() : d.getMonth(),
        year: gmt ? d.getUTCFullYear() : d.getFullYear(),
        weekday: gmt ? d.getUTCDay() : d.getDay(),
        seconds: gmt ? d.getUTCHours() * 3600 + d.getUTCMinutes() * 60 + d.getUTCSeconds()
                     : d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds()
    };
}
function __pacWithin(value, from, to) {
    return from <= to ? value >= from && value <= to : value >= from || value <= to;
}
function weekdayRange() {
    var n = __pacNow(arguments);
    var a = __pacDays.indexOf(n.args[0]);
    var b = n.args.length > 1 ? __pacDays.indexOf(n.args[1]) : a;
    return a >= 0 && b >= 0 && __pacWithin(n.weekday, a, b);
}
function timeRange() {
    var n = __pacNow(arguments);
    var a = n.args.map(Number);
    if (a.length == 1) return Math.floor(n.seconds / 3600) == a[0];
    if (a.length == 2) return __pacWithin(n.seconds, a[0] * 3600, a[1] * 3600 + 3599);
    if (a.length == 4)
        return __pacWithin(n.seconds, a[0] * 3600 + a[1] * 60, a[2] * 3600 + a[3] * 60 + 59);
    if (a.length == 6)
        return __pacWithin(n.seconds, a[0] * 3600 + a[1] * 60 + a[2],
                           a[3] * 3600 + a[4] * 60 + a[5]);
    return false;
}
function dateRange() {
    var n = __pacNow(arguments);
    var parts = n.args.map(function (v) {
        if (typeof v === 'string') {
            var m = __pacMonths.indexOf(v);
            return m < 0 ? null : {k: 'month', v: m};
        }
        v = Number(v);
        return v > 31 ? {k: 'year', v: v} : {k: 'day', v: v};
    });
    if (parts.length == 0 || parts.indexOf(null) >= 0) return false;
    if (parts.length == 1) return n[parts[0].k] == parts[0].v;
    if (parts.length % 2) return false;
    var half = parts.length / 2;
    function key(ps) {
        var o = {year: 0, month: 0, day: 0};
        ps.forEach(function (p) { o[p.k] = p.v; });
        return o.year * 10000 + o.month * 100 + o.day;
    }
    var from = parts.slice(0, half), to = parts.slice(half);
    var now = key(from.map(function (p) { return {k: p.k, v: n[p.k]}; }));
    return __pacWithin(now, key(from), key(to));
}
delete this.Duktape;
)JS";

// The host part of a URL ("" when it has none).
std::string HostOf(const std::string& url)
{
    size_t start = url.find("://");
    if (start == std::string::npos)
        return "";
    start += 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[')
    {
        const size_t close = authority.find(']');
        return close == std::string::npos ? "" : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

std::string SchemeOf(const std::string& url)
{
    const size_t colon = url.find("://");
    std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// "host:port" (host may be [v6]) into the proxy; false when malformed.
bool ReadHostPort(std::string text, uint16_t defaultPort, QelNetworkProxy* proxy)
{
    std::string host = text;
    long port = defaultPort;
    if (!text.empty() && text[0] == '[')
    {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        text = text.substr(close + 1);
        if (!text.empty() && text[0] != ':')
            return false;
        if (!text.empty())
            text = text.substr(1);
        else
            text.clear();
    }
    else
    {
        const size_t colon = text.rfind(':');
        if (colon != std::string::npos)
        {
            host = text.substr(0, colon);
            text = text.substr(colon + 1);
        }
        else
        {
            text.clear();
        }
    }
    if (!text.empty())
    {
        if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = strtol(text.c_str(), nullptr, 10);
    }
    if (host.empty() || host.size() >= QEL_NETWORK_PROXY_HOST_SIZE || port <= 0 || port > 65535)
        return false;
    QelNetworkCopyText(proxy->host, sizeof proxy->host, host);
    proxy->port = static_cast<uint16_t>(port);
    return true;
}

bool NoProxyNames(const std::string& list, const std::string& host)
{
    size_t start = 0;
    while (start <= list.size())
    {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string entry = list.substr(start, end - start);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (!entry.empty() && entry[0] == '.')
            entry.erase(0, 1);
        if (entry == "*")
            return true;
        if (!entry.empty() &&
            (host == entry || (host.size() > entry.size() &&
                               host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                               host[host.size() - entry.size() - 1] == '.')))
            return true;
        start = end + 1;
    }
    return false;
}

// Read inside a protected call, which the engine leaves by a long jump when
// it raises an error: nothing in there may need a destructor.
struct PacEvaluation
{
    const char* script;
    size_t length;
    const char* url;
    const char* host;
    char* answer;
    size_t size;
    bool answered;
};

duk_ret_t EvaluateProtected(duk_context* ctx, void* udata)
{
    auto* evaluation = static_cast<PacEvaluation*>(udata);
    duk_push_c_function(ctx, DnsResolve, 1);
    duk_put_global_string(ctx, "dnsResolve");
    duk_push_c_function(ctx, MyIpAddress, 0);
    duk_put_global_string(ctx, "myIpAddress");
    if (duk_peval_string(ctx, kPacLibrary) != 0)
        return 0;
    duk_pop(ctx);
    if (duk_peval_lstring(ctx, evaluation->script, evaluation->length) != 0)
        return 0;
    duk_pop(ctx);
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1))
        return 0;
    duk_push_string(ctx, evaluation->url);
    duk_push_string(ctx, evaluation->host);
    if (duk_pcall(ctx, 2) == 0 && duk_is_string(ctx, -1))
    {
        QelNetworkCopyText(evaluation->answer, evaluation->size, duk_get_string(ctx, -1));
        evaluation->answered = true;
    }
    return 0;
}

} // namespace

extern "C" duk_bool_t QelNetworkPacTimeoutCheck(void* udata)
{
    return udata != nullptr && PastDeadline(static_cast<PacHeap*>(udata)) ? 1 : 0;
}

void QelNetworkCopyText(char* to, size_t size, const std::string& text)
{
    if (size == 0)
        return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(to, text.data(), n);
    to[n] = '\0';
}

int32_t QelNetworkEvaluatePacScript(const char* script, size_t length, const char* destinationUrl,
                                    const QelNetworkPacLimits* limits, char* answer, size_t size)
{
    if (script == nullptr || destinationUrl == nullptr || limits == nullptr || answer == nullptr ||
        size == 0)
        return QEL_NETWORK_PAC_BAD_ARGUMENT;
    answer[0] = '\0';
    PacHeap heap;
    heap.cap = static_cast<size_t>(limits->maxHeapBytes);
    heap.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limits->evaluateMs);
    duk_context* ctx = duk_create_heap(PacAlloc, PacRealloc, PacFree, &heap, nullptr);
    if (ctx == nullptr)
        return QEL_NETWORK_PAC_OUT_OF_MEMORY;
    const std::string host = HostOf(destinationUrl);
    PacEvaluation evaluation{script, length, destinationUrl, host.c_str(), answer, size, false};
    // Everything runs inside one protected call: the engine raises an error
    // where an allocation fails (memory or time used up), and one raised
    // outside a protected call is fatal to the process.
    duk_safe_call(ctx, EvaluateProtected, &evaluation, 0, 1);
    int32_t status = evaluation.answered ? QEL_NETWORK_PAC_OK : QEL_NETWORK_PAC_SCRIPT_FAILED;
    if (status != QEL_NETWORK_PAC_OK)
        status = heap.timedOut    ? QEL_NETWORK_PAC_TIMED_OUT
                 : heap.exhausted ? QEL_NETWORK_PAC_OUT_OF_MEMORY
                                  : QEL_NETWORK_PAC_SCRIPT_FAILED;
    duk_destroy_heap(ctx);
    return status;
}

bool QelNetworkParsePacAnswer(const char* answer, QelNetworkProxy* proxy, bool* other)
{
    *other = false;
    const std::string text = answer != nullptr ? answer : "";
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(start, end - start);
        start = end + 1;
        const size_t kindStart = entry.find_first_not_of(" \t\r\n");
        if (kindStart == std::string::npos)
            continue;
        const size_t kindEnd = entry.find_first_of(" \t\r\n", kindStart);
        std::string kind = entry.substr(
            kindStart, kindEnd == std::string::npos ? std::string::npos : kindEnd - kindStart);
        for (char& c : kind)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        std::string argument;
        if (kindEnd != std::string::npos)
        {
            const size_t a = entry.find_first_not_of(" \t\r\n", kindEnd);
            if (a != std::string::npos)
                argument = entry.substr(a, entry.find_last_not_of(" \t\r\n") + 1 - a);
        }
        if (kind == "DIRECT")
        {
            memset(proxy, 0, sizeof *proxy);
            proxy->type = QEL_NETWORK_PROXY_DIRECT;
            return true;
        }
        if (kind == "PROXY" || kind == "HTTP" || kind == "HTTPS")
        {
            QelNetworkProxy read{};
            read.type = kind == "HTTPS" ? QEL_NETWORK_PROXY_HTTPS : QEL_NETWORK_PROXY_HTTP;
            if (argument.find_first_of(" \t") == std::string::npos &&
                ReadHostPort(argument, kind == "HTTPS" ? 443 : 80, &read))
            {
                *proxy = read;
                return true;
            }
        }
        *other = true;
    }
    return false;
}

QelNetworkPacLimits QelNetworkGetPacLimits()
{
    std::lock_guard<std::mutex> lock(g_limitsMutex);
    return g_limits;
}

void QelNetworkSetPacLimitsForTesting(const QelNetworkPacLimits* limits)
{
    std::lock_guard<std::mutex> lock(g_limitsMutex);
    g_limits = limits != nullptr ? *limits : kQelNetworkPacDefaultLimits;
}

bool QelNetworkReadProxySettings(QelNetworkProxySettings* settings)
{
    memset(settings, 0, sizeof *settings);
    return QelNetworkGetOps()->readProxySettings(settings);
}

bool QelNetworkCopyProxyForUrl(const char* destinationUrl, QelNetworkProxy* proxy)
{
    memset(proxy, 0, sizeof *proxy);
    const std::string url = destinationUrl != nullptr ? destinationUrl : "";
    const std::string host = HostOf(url);
    QelNetworkProxySettings settings;
    if (host.empty() || !QelNetworkReadProxySettings(&settings))
        return false;
    if (settings.pacUrl[0] != '\0')
    {
        proxy->type = QEL_NETWORK_PROXY_AUTO_CONFIGURATION_URL;
        QelNetworkCopyText(proxy->scriptUrl, sizeof proxy->scriptUrl, settings.pacUrl);
        return true;
    }
    const std::string scheme = SchemeOf(url);
    const char* configured = scheme == "https"  ? settings.httpsProxy
                             : scheme == "http" ? settings.httpProxy
                                                : "";
    proxy->type = QEL_NETWORK_PROXY_DIRECT;
    if (configured[0] == '\0' || NoProxyNames(settings.noProxy, host))
        return true;
    // "http://user:password@host:port/" or "host:port".
    std::string text = configured;
    const std::string proxyScheme = SchemeOf(text);
    const size_t schemeEnd = text.find("://");
    if (schemeEnd != std::string::npos)
        text = text.substr(schemeEnd + 3);
    text = text.substr(0, text.find('/'));
    const size_t at = text.rfind('@');
    if (at != std::string::npos)
        text = text.substr(at + 1);
    QelNetworkProxy read{};
    if (!ReadHostPort(text, proxyScheme == "https" ? 443 : 80, &read))
        return true; // an unreadable setting names no proxy
    *proxy = read;
    proxy->type = scheme == "https" ? QEL_NETWORK_PROXY_HTTPS : QEL_NETWORK_PROXY_HTTP;
    return true;
}

int32_t QelNetworkProxyForUrlUsingScript(const char* scriptUrl, const char* destinationUrl,
                                         QelNetworkProxy* proxy, bool* found, bool* other)
{
    *found = false;
    *other = false;
    if (scriptUrl == nullptr || destinationUrl == nullptr || scriptUrl[0] == '\0')
        return QEL_NETWORK_PAC_BAD_ARGUMENT;
    const QelNetworkPacLimits limits = QelNetworkGetPacLimits();
    char answer[4096];
    const int32_t status = QelNetworkGetOps()->evaluateProxyAutoConfig(
        scriptUrl, destinationUrl, &limits, answer, sizeof answer);
    if (status != QEL_NETWORK_PAC_OK)
        return status;
    *found = QelNetworkParsePacAnswer(answer, proxy, other);
    return QEL_NETWORK_PAC_OK;
}
