// The local helper server: sockets on the loopback addresses, the datagram
// commands and the small HTTP GET protocol.
#include "AppHelperServer.h"
#include "AppHelperServerTesting.h"

#include "AppConfiguration.h"
#include "AppLogicInternal.h"
#include "AppSessionKey.h"
#include "ZeltoClient.h"

#include "SDK/Qel/AppFramework/QelAppTransport.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#define HELPER_LOG(level, function, ...) APP_LOGIC_LOG(level, function, __VA_ARGS__)

namespace
{

// The order matters: the UDP slots come before the TCP ones, so "i < kTcp4" picks the UDP
// transport and receiver in AppHelperServerStart, and kBindFailure there lists its texts in the
// same order.
enum
{
    kUdp4 = 0,
    kUdp6 = 1,
    kTcp4 = 2,
    kTcp6 = 3,
};

// Longest request text looked at; the buffer in ProcessRequest has one byte more for the NUL, and
// bytes past 1023 are dropped.
constexpr size_t kRequestLimit = 1023;
// Size of a padded answer block and also of the buffer in Answer200, so an answer built there
// holds at most 2047 characters.
constexpr size_t kBlock = 2048;
// Upper bound on the keys taken from one request; unknown keys count towards it too.
constexpr int kMaxKeys = 15;
constexpr int kMaxProxies = 7;
// Nanoseconds: 30 seconds.
constexpr QelTime kQuitDelay = 30LL * 1000 * 1000 * 1000;

const char kPolicyResponse[] =
    "<cross-domain-policy>  <allow-access-from domain=\"*\" to-ports=\"%d\" "
    "/></cross-domain-policy>";
const char k200[] =
    "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: close\r\nContent-Type: "
    "%s; charset=UTF-8\r\nContent-Length: %d\r\n\r\n%s";
// Ends right after "Location: ": whoever uses it appends the address and the two line breaks that
// close the header.
const char k302[] =
    "HTTP/1.1 302 Found\r\nCache-Control: no-cache\r\nConnection: close\r\nContent-Type: "
    "text/html; charset=UTF-8\r\nContent-Length: 0\r\nLocation: ";
// Closes its last header line but not the header itself; the blank line is appended where the
// answer is built. The same holds for k403.
const char k400[] = "HTTP/1.1 400 Bad Request\r\nCache-Control: no-cache\r\nConnection: "
                    "close\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 0\r\n";
const char k403[] = "HTTP/1.1 403 Forbidden\r\nCache-Control: no-cache\r\nConnection: "
                    "close\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 0\r\n";

// Set once a quit has been accepted. From then on datagrams and requests are dropped without an
// answer, until the next AppHelperServerStart clears it.
std::atomic<bool> willExit{false};
std::atomic<bool> clientLinkEnabled{false};
// How many of the next AppHelperServerConstruct calls return NULL; set by a test hook.
std::atomic<int> failConstructions{0};

// The quit thread, one per process.
std::mutex quitMutex;
// Built at most once at a time; quitThreadBuilt tells whether it holds a constructed thread, and
// quitMutex guards that flag together with exitHook.
QelThread quitThread;
bool quitThreadBuilt = false;
void (*exitHook)(int) = nullptr;

// A plain function pointer plus userData, so that the same parsing code can answer on a TCP
// connection, on a datagram socket or into a test.
typedef void (*SendFn)(const void* data, size_t length, void* userData);

// ---------------------------------------------------------------- small texts

void CopyText(char* to, size_t size, const char* from)
{
    // Copies at most size - 1 bytes and always terminates; longer text is cut without notice. The
    // size must be at least 1, since size - 1 would wrap at 0.
    size_t n = strnlen(from, size - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

std::string Lower(std::string text)
{
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
    // behavior is undefined.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%" and two hexadecimal digits become that byte; false for a "%" without
// them. *escapedBreak: where the first line break that came from an escape
// landed in the output (npos when none).
bool PercentDecode(const std::string& in, std::string* out, size_t* escapedBreak)
{
    out->clear();
    *escapedBreak = std::string::npos;
    for (size_t i = 0; i < in.size(); ++i)
    {
        // Everything but "%" is copied as it is, a "+" included.
        if (in[i] != '%')
        {
            out->push_back(in[i]);
            continue;
        }
        // Both digits must lie inside the text: "%41" has size 3, so 0 + 2 >= 3 is false and it is
        // decoded, while "%4" has size 2 and fails.
        if (i + 2 >= in.size())
            return false;
        const int high = HexValue(in[i + 1]);
        const int low = HexValue(in[i + 2]);
        if (high < 0 || low < 0)
            return false;
        // "%2F" gives 2 * 16 + 15 = 47, which is "/". "%00" gives a NUL byte in the output, at
        // which the caller later cuts the line.
        const char c = static_cast<char>(high * 16 + low);
        // Taken before the byte is appended, so it is the index the break gets in the output, not
        // its place in the input. Later breaks leave it unchanged.
        if ((c == '\r' || c == '\n') && *escapedBreak == std::string::npos)
            *escapedBreak = out->size();
        out->push_back(c);
        // Skips the two digits; the loop's own step passes the third character.
        i += 2;
    }
    return true;
}

// strtok_r over a string: skips leading separators, NULL at the end.
class Tokens
{
  public:
    // Works on a private copy because strtok_r writes NUL bytes into the text. The tokens handed
    // out point into that copy and are valid as long as this object lives.
    explicit Tokens(const std::string& text) : buffer_(text.begin(), text.end())
    {
        buffer_.push_back('\0');
        next_ = buffer_.data();
    }
    // The separators may differ from call to call. The one that ended the last token is already
    // consumed, so a following call starts right behind it. A run of separators counts as one, so
    // an empty value yields no token of its own.
    const char* NextToken(const char* separators)
    {
        const char* token = strtok_r(first_ ? next_ : nullptr, separators, &save_);
        first_ = false;
        return token;
    }

  private:
    std::string buffer_;
    char* next_;
    char* save_ = nullptr;
    bool first_ = true;
};

// ---------------------------------------------------------------- answers

void SendText(SendFn send, void* userData, const std::string& text)
{
    send(text.data(), text.size(), userData);
}

// Sent as a block of 2048 bytes, NUL-padded.
void SendBlock(SendFn send, void* userData, const std::string& text)
{
    // Text beyond 2047 bytes is cut, so the block ends with at least one NUL.
    char block[kBlock];
    std::memset(block, 0, sizeof block);
    std::memcpy(block, text.data(), std::min(text.size(), sizeof block - 1));
    send(block, sizeof block, userData);
}

std::string Answer200(const std::string& body)
{
    char text[kBlock];
    // Content-Length is the byte count of the body: "eid=ab" gives 6.
    std::snprintf(text, sizeof text, k200, "text/plain", static_cast<int>(body.size()),
                  body.c_str());
    return text;
}

std::string Answer400()
{
    // The first line break appended here is the blank line that ends the header, as k400 already
    // closes its last header line.
    return std::string(k400) + "\r\n\r\n";
}

// ---------------------------------------------------------------- events

void Post(AppHelperServer* server, int32_t event, const void* data, uint32_t size)
{
    // Runs the handler on the calling thread. The data of the sign-in and link events is a local
    // variable of ProcessRequest, so a handler must copy what it wants to keep after returning.
    // Without a handler the event is dropped.
    if (server->handler)
        server->handler(event, data, size, server->context);
}

// Backstop for a quit that the application does not carry out: if the process still runs when the
// deadline passes, it is ended here with exit code 3.
void* QuitThreadEntry(QelThread*, void*)
{
    static const char fn[] = "AppHelperServerQuitThread";
    const QelTime deadline = QelTimeGetCurrentMonotonicTime() + kQuitDelay;
    // Short sleeps against the monotonic clock, so that a manual clock in
    // tests moves the deadline as well.
    while (QelTimeGetCurrentMonotonicTime() < deadline)
        QelThreadSleep(20 * 1000 * 1000);
    HELPER_LOG(QEL_LOG_LEVEL_FATAL, fn, "quit event dispatch failed, exiting process!");
    // The hook is copied under the lock and called without it: quitMutex is not recursive, so a
    // hook that used one of the functions taking it would otherwise block itself.
    void (*hook)(int);
    {
        std::lock_guard<std::mutex> lock(quitMutex);
        hook = exitHook;
    }
    // _Exit runs no atexit handlers and no static destructors, so a hung part of the process
    // cannot hold up the end. With a hook the thread returns normally and can be joined.
    if (hook)
        hook(3);
    else
        std::_Exit(3);
    return nullptr;
}

void StartQuitThread()
{
    std::lock_guard<std::mutex> lock(quitMutex);
    // A second quit does not start the countdown again; the first deadline stands.
    if (quitThreadBuilt)
        return;
    // When the thread cannot be built the flag stays false, so a later call can try again.
    if (!QelThreadConstruct(&quitThread, "AppHelperServerQuitThread", AppLogicMidPriority(), 0,
                            QuitThreadEntry, nullptr))
        return;
    quitThreadBuilt = true;
    QelThreadStart(&quitThread);
}

// ---------------------------------------------------------------- datagrams

void ProcessDatagram(AppHelperServer* server, const uint8_t* data, size_t length, SendFn send,
                     void* userData)
{
    static const char fn[] = "ProcessPacketUdp";
    if (willExit)
        return;
    // Built from the length, because a datagram carries no terminating NUL.
    const std::string text(reinterpret_cast<const char*>(data), length);
    HELPER_LOG(QEL_LOG_LEVEL_DEBUG, fn, "data received:\n%s\n", text.c_str());
    // An exact match: "ping" followed by a line break is not a ping and ends in "NAK".
    if (text == "ping")
        return SendText(send, userData, "ACK");
    // Stays NULL while the text parses; any message set here is logged and answered with "NAK".
    const char* problem = nullptr;
    std::map<std::string, std::string> pairs;
    if (text.empty())
        problem = "parse error: empty URI!";
    else if (text.compare(0, 6, "qel://") != 0)
        problem = "parse error: incorrect or missing protocol prefix!";
    else
    {
        const size_t slash = text.find('/', 6);
        if (slash == std::string::npos)
            problem = "parse error: invalid URI!";
        else
        {
            std::string query = text.substr(slash + 1);
            if (!query.empty() && query[0] == '?')
                query.erase(0, 1);
            size_t at = 0;
            // The bound includes the size so that the last piece is handled like the others. For
            // "a&b" the pieces start at 0 and 2; then at becomes 4, past the size 3, and the loop
            // ends. Empty pieces are skipped below.
            while (at <= query.size())
            {
                size_t end = query.find('&', at);
                if (end == std::string::npos)
                    end = query.size();
                const std::string token = query.substr(at, end - at);
                if (!token.empty())
                {
                    const size_t equals = token.find('=');
                    // Without "=" the whole piece is the key and its value is empty. Keys are
                    // stored in lower case, so "QUIT" is found as "quit"; of a repeated key the
                    // last value stays.
                    pairs[Lower(token.substr(0, equals))] =
                        equals == std::string::npos ? "" : token.substr(equals + 1);
                }
                at = end + 1;
            }
        }
    }
    if (problem)
    {
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "%s", problem);
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "ParseUri() returned error!");
        return SendText(send, userData, "NAK");
    }
    // The presence of the key decides, not its value: "quit=0" quits as well.
    if (pairs.count("quit"))
    {
        // Answered before the event goes out, so the sender gets its "ACK" whatever the handler
        // does to the application.
        SendText(send, userData, "ACK");
        // Without a handler nobody could carry out the quit, so neither the flag nor the countdown
        // is started, although the sender has its "ACK".
        if (server->handler)
        {
            // Set before the event is posted, so that requests arriving while the handler runs are
            // already dropped. The countdown starts when the handler has returned.
            willExit = true;
            Post(server, APP_HELPEREVENT_QUIT, nullptr, 0);
            StartQuitThread();
        }
        return;
    }
    // Quit is the one URI command on this port; every other well-formed URI ends here.
    HELPER_LOG(QEL_LOG_LEVEL_WARNING, fn, "unexpected helper command received on UDP port!");
    SendText(send, userData, "NAK");
}

// ---------------------------------------------------------------- HTTP

// "identity@host[:port]" into the sign-in record.
void ParseVm(const char* value, ZeltoClientInEventSignIn_* signIn)
{
    static const char fn[] = "ProcessDataTcp";
    std::string text(value);
    std::string hostPort = text;
    const size_t at = text.find('@');
    // Without "@" the identity is left empty and the whole text is taken as host and port.
    if (at == std::string::npos)
    {
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "ProcessDataTcp: VM ID is unknown:<%s>", value);
        signIn->vmIdentity[0] = '\0';
    }
    else
    {
        CopyText(signIn->vmIdentity, sizeof signIn->vmIdentity, text.substr(0, at).c_str());
        hostPort = text.substr(at + 1);
    }
    // An IPv6 host in brackets has colons of its own, so the port's colon is searched from the "]"
    // on. In "[::1]:5000" the bracket closes at 4 and the colon is found at 5, giving host "[::1]"
    // and port "5000". Without a closing bracket no colon is found and the whole text is the host.
    size_t searchFrom = 0;
    if (!hostPort.empty() && hostPort[0] == '[')
    {
        const size_t close = hostPort.find(']');
        searchFrom = close == std::string::npos ? hostPort.size() : close;
    }
    const size_t colon = hostPort.find(':', searchFrom);
    std::string host = hostPort.substr(0, colon);
    // The default when no port is given. The port stays text and is not checked to be a number.
    std::string port = colon == std::string::npos ? "17992" : hostPort.substr(colon + 1);
    if (host.size() > 127)
        host.resize(127);
    CopyText(signIn->serverAddress, sizeof signIn->serverAddress, host.c_str());
    CopyText(signIn->serverPort, sizeof signIn->serverPort, port.c_str());
}

// One entry of a reverse-proxy list: a scheme counts only at the start.
void SplitReverseEntry(const std::string& entry, std::string* address, std::string* port)
{
    size_t skip = 0;
    if (StartsWithNoCase(entry, "https://"))
        skip = 8;
    else if (StartsWithNoCase(entry, "http://"))
        skip = 7;
    // The search starts behind the scheme, but the address is cut from the start of the entry.
    // Without a colon the entry is the address and the port is "443".
    const size_t colon = entry.find(':', skip);
    *address = entry.substr(0, colon);
    *port = colon == std::string::npos ? "443" : entry.substr(colon + 1);
}

void ParseProxies(const std::string& list, bool reverse, ZeltoClientInEventSignIn_* signIn)
{
    // Set even when the list turns out empty; numberProxies is then 0.
    signIn->proxyType = reverse ? 2 : 1;
    int count = 0;
    size_t at = 0;
    while (at <= list.size() && count < kMaxProxies)
    {
        size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string entry = list.substr(at, end - at);
        at = end + 1;
        // An empty entry takes no slot: "a,,b:80" fills two, "a" with port "443" and "b" with port
        // "80".
        if (entry.empty())
            continue;
        std::string address, port;
        if (reverse)
            SplitReverseEntry(entry, &address, &port);
        else
        {
            const size_t colon = entry.find(':');
            address = entry.substr(0, colon);
            port = colon == std::string::npos ? "443" : entry.substr(colon + 1);
        }
        // Pointers to the rows of the chosen arrays, so that one pair of copies serves both kinds.
        // Address and port of an entry share the index count.
        char(*addresses)[128] = reverse ? signIn->reverseProxyAddress : signIn->zeltoProxyAddress;
        char(*ports)[8] = reverse ? signIn->reverseProxyPort : signIn->zeltoProxyPort;
        CopyText(addresses[count], sizeof addresses[count], address.c_str());
        CopyText(ports[count], sizeof ports[count], port.c_str());
        ++count;
    }
    signIn->numberProxies = count;
}

// The session key of a request: the text after "SecureID:" and one blank,
// with or without braces around it.
bool SessionKeyValid(const std::string& raw)
{
    const char* current = AppSessionKeyGetCurrentKey();
    // Without a generated key there is nothing to compare with.
    if (!current || !*current)
        return false;
    const size_t at = raw.find("SecureID:");
    if (at == std::string::npos)
        return false;
    // Nine characters of "SecureID:" and one for the blank, whose value is not checked. For
    // "SecureID: {" at 0 this gives 10, and the brace moves it to 11, the key's first character.
    // It may lie past the end of the text; the length check below covers that.
    size_t p = at + 9 + 1;
    if (p < raw.size() && raw[p] == '{')
        ++p;
    if (p + APP_SESSION_KEY_LENGTH > raw.size())
        return false;
    // Takes exactly the key's length, so a closing brace or whatever else follows does not matter.
    const std::string key = raw.substr(p, APP_SESSION_KEY_LENGTH);
    return AppSessionKeyValidateKey(key.c_str());
}

std::string EndpointState(AppLogic* logic)
{
    if (!logic)
        return "VE_STATUS_UNKNOWN";
    // Status 2 has two answers: "VE_STATUS_BOUND" while the logic is idle and "VE_STATUS_BUSY" in
    // every other state.
    switch (logic->managerSubscriptionStatus.load())
    {
    case 0:
        return "VE_STATUS_INACTIVE";
    case 1:
        return "VE_STATUS_REGISTERED";
    case 2:
        return logic->state == APP_STATE_IDLE ? "VE_STATUS_BOUND" : "VE_STATUS_BUSY";
    default:
        return "VE_STATUS_UNKNOWN";
    }
}

std::string ConfigText(AppLogic* logic, std::string (*getter)(AppConfiguration*))
{
    // Without logic or configuration the text is empty, so the answer keeps its form, as in
    // "userId=".
    if (!logic || !logic->configuration)
        return "";
    return getter(logic->configuration);
}

// Answers a "retrieve" at once; the raw request carries the session key.
void AnswerRetrieve(AppHelperServer* server, const char* value, const std::string& raw, SendFn send,
                    void* userData)
{
    static const char fn[] = "ProcessDataTcp";
    // The server's context must therefore be the AppLogic or NULL. NULL is allowed: the
    // configuration texts are then empty and the state is "VE_STATUS_UNKNOWN".
    auto* logic = static_cast<AppLogic*>(server->context);
    if (!value)
    {
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "ProcessDataTcp: Missing retreive argument");
        return SendBlock(send, userData, Answer400());
    }
    const std::string what = Lower(value);
    // The order of the tests below carries meaning: "epstatus" and "eid" are answered before the
    // session key is looked at, the names tested after that check need a valid key. Where a new
    // name is placed decides which group it joins.
    if (what == "epstatus")
    {
        const std::string body =
            "userId=" + ConfigText(logic, AppConfigurationGetUserID) +
            ",portalAddr=" + ConfigText(logic, AppConfigurationGetPortalAddress) +
            ",vepState=" + EndpointState(logic);
        return SendText(send, userData, Answer200(body));
    }
    if (what == "eid")
        return SendText(send, userData, Answer200(std::string("eid=") + server->endpointId));
    if (!SessionKeyValid(raw))
        return SendText(send, userData, std::string(k403) + "\r\n");
    if (what == "userid")
        return SendText(send, userData,
                        Answer200("userId=" + ConfigText(logic, AppConfigurationGetUserID)));
    if (what == "portaladdr")
        return SendText(
            send, userData,
            Answer200("portalAddr=" + ConfigText(logic, AppConfigurationGetPortalAddress)));
    // "pak" and "sak" get the same 400 answer as an unknown name, but without the error line in
    // the log.
    if (what != "pak" && what != "sak")
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "ProcessDataTcp: Unknown retreive argument:<%s>",
                   value);
    SendBlock(send, userData, Answer400());
}

void ProcessRequest(AppHelperServer* server, const uint8_t* data, size_t length, SendFn send,
                    void* userData)
{
    static const char fn[] = "ProcessDataTcp";
    if (willExit)
        return;
    char buffer[kRequestLimit + 1];
    // Each call is taken as one whole request: nothing is kept for a following call, so a request
    // line split over two deliveries is not put together again.
    const size_t n = std::min(length, kRequestLimit);
    std::memcpy(buffer, data, n);
    buffer[n] = '\0';
    // Ends at the first NUL in the data, even when more bytes follow.
    const std::string raw(buffer);
    if (raw == "<policy-file-request/>")
    {
        HELPER_LOG(QEL_LOG_LEVEL_INFO, fn, "Received policy request\n%s", raw.c_str());
        char policy[256];
        std::snprintf(policy, sizeof policy, kPolicyResponse, server->port);
        SendBlock(send, userData, policy);
        HELPER_LOG(QEL_LOG_LEVEL_INFO, fn, "Sent policy response\n%s", policy);
        return;
    }
    // Only the text before the version is parsed for keys. The rest stays in raw, where
    // SessionKeyValid looks for the session key. A request without "HTTP/1.1" gets no answer.
    const size_t version = raw.find("HTTP/1.1");
    if (version == std::string::npos)
    {
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "Rejected a malformed HTTP/1.1 request");
        return;
    }
    std::string line = raw.substr(0, version);
    if (!line.empty() && line.back() == ' ')
        line.pop_back();
    std::string decoded;
    size_t escapedBreak;
    // The line is decoded before it is split, so an escaped "&" or "=" separates just as a plain
    // one does.
    if (!PercentDecode(line, &decoded, &escapedBreak))
    {
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "Error converting to UTF8");
        return;
    }
    // Cuts at a NUL that came from "%00". Only the tail goes, so the index in escapedBreak still
    // fits what remains.
    decoded = decoded.substr(0, std::strlen(decoded.c_str()));
    const size_t cut = decoded.find_first_of("\r\n");
    decoded = decoded.substr(0, cut);
    // The line ends at an escaped line break: what was cut belonged to the
    // last value.
    const bool cutInValue = cut != std::string::npos && cut == escapedBreak;
    // True when the first break came from an escape. "GET /?url=a%0Ab" decodes with its break at
    // 11, so cut and escapedBreak are both 11; the url becomes "a" and the request is refused
    // further down instead of redirected.
    if (decoded.empty())
    {
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "Rejected - NULL method");
        return;
    }
    HELPER_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Received helper request\n%s", decoded.c_str());
    const size_t space = decoded.find(' ');
    const std::string method = decoded.substr(0, space);
    if (strcasecmp(method.c_str(), "GET") != 0)
    {
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "Rejected a request that is not a GET request");
        return;
    }
    const std::string rest = space == std::string::npos ? "" : decoded.substr(space + 1);

    ZeltoClientInEventSignIn_ signIn;
    // Keys that do not appear must leave empty texts and zero flags: the checks before the sign-in
    // event rely on it.
    std::memset(&signIn, 0, sizeof signIn);
    AppHelperClientLink_ link;
    std::memset(&link, 0, sizeof link);
    std::string url, portal, proxyList;
    bool haveUrl = false, havePortal = false, sawProxy = false, sawReverse = false;
    bool guestQuestion = false, answered = false;
    std::string lastAnswer;
    // Every answer of the key loop and below goes through here, so that its text, up to the first
    // NUL, can be logged at the end. The bytes go out in full, padding included.
    auto sendAndKeep = [&](const void* bytes, size_t size)
    {
        lastAnswer.assign(static_cast<const char*>(bytes),
                          strnlen(static_cast<const char*>(bytes), size));
        send(bytes, size, userData);
    };
    // A lambda with captures cannot become a SendFn, so this static function takes its place and
    // finds the lambda through userData. It refers to locals and must not be used after this call
    // returns.
    struct Sink
    {
        decltype(sendAndKeep)* keep;
        static void Send(const void* bytes, size_t size, void* self)
        {
            (*static_cast<Sink*>(self)->keep)(bytes, size);
        }
    } sink{&sendAndKeep};

    Tokens tokens(rest);
    // Keys, and most values, end at any of these. The second set leaves "=" inside a value, so
    // "un=abc=" keeps "abc=" where the first set would cut it to "abc".
    const char* all = "=&;?";
    const char* loose = "&;?";
    tokens.NextToken(all); // the path
    // Each round takes one key and, for known keys that have one, its value. Keys are compared
    // without regard to case, and when a key comes twice the later value replaces the earlier.
    for (int k = 0; k < kMaxKeys; ++k)
    {
        const char* key = tokens.NextToken(all);
        if (!key)
            break;
        // Must be called once for each key that carries a value, even if the value is not used;
        // otherwise the value would be read as the next key.
        auto value = [&](bool sValue) { return tokens.NextToken(sValue ? loose : all); };
        if (!strcasecmp(key, "url"))
        {
            if (const char* v = value(false))
            {
                url = v;
                haveUrl = true;
            }
        }
        else if (!strcasecmp(key, "vm"))
        {
            if (const char* v = value(false))
                ParseVm(v, &signIn);
        }
        else if (!strcasecmp(key, "transport"))
        {
            // Other values leave the flag as it is, so it stays 0 unless "tls" was given.
            if (const char* v = value(false); v && !strcasecmp(v, "tls"))
                signIn.ravoSecured = 1;
        }
        else if (!strcasecmp(key, "un"))
        {
            if (const char* v = value(true))
                CopyText(signIn.userName, sizeof signIn.userName, v);
        }
        else if (!strcasecmp(key, "pak"))
        {
            if (const char* v = value(true))
                CopyText(signIn.portalAccessKey, sizeof signIn.portalAccessKey, v);
        }
        else if (!strcasecmp(key, "guest"))
        {
            if (const char* v = value(false))
                signIn.guestLogin = !strcasecmp(v, "yes") ? 1 : 0;
        }
        else if (!strcasecmp(key, "proxy") || !strcasecmp(key, "reverseproxy"))
        {
            (!strcasecmp(key, "proxy") ? sawProxy : sawReverse) = true;
            // Both keys write the same list, so the later one's text is used. Which kind it is
            // gets decided after the loop, from the two flags.
            if (const char* v = value(false))
                proxyList = v;
        }
        else if (!strcasecmp(key, "clientipaddress"))
        {
            if (const char* v = value(false))
                CopyText(signIn.clientExternalIPAddress, 48, v);
        }
        else if (!strcasecmp(key, "portal"))
        {
            if (const char* v = value(false))
            {
                portal = v;
                havePortal = true;
                CopyText(signIn.portalAddress, sizeof signIn.portalAddress, v);
            }
        }
        else if (!strcasecmp(key, "portalVersion"))
        {
            if (const char* v = value(false))
                CopyText(signIn.portalVersion, sizeof signIn.portalVersion, v);
        }
        else if (!strcasecmp(key, "showdialpad"))
        {
            // Compared with regard to case, unlike the value of "guest": "Yes" gives 0 here.
            if (const char* v = value(false))
                signIn.showDialpad = !strcmp(v, "yes") ? 1 : 0;
        }
        else if (!strcasecmp(key, "showstartmeeting"))
        {
            if (const char* v = value(false))
                signIn.showStartmeeting = !strcmp(v, "yes") ? 1 : 0;
        }
        else if (!strcasecmp(key, "loctag"))
        {
            if (const char* v = value(false))
                CopyText(signIn.locationTag, sizeof signIn.locationTag, v);
        }
        else if (!strcasecmp(key, "endpointstatus"))
            value(false);
        else if (!strcasecmp(key, "passphrase"))
        {
            if (const char* v = value(false))
                CopyText(signIn.passphrase, sizeof signIn.passphrase, v);
        }
        else if (!strcasecmp(key, "token"))
        {
            if (const char* v = value(false))
                CopyText(signIn.externalAccessToken, sizeof signIn.externalAccessToken, v);
        }
        else if (!strcasecmp(key, "key"))
        {
            if (const char* v = value(true))
                CopyText(link.key, sizeof link.key, v);
        }
        else if (!strcasecmp(key, "canhandleguestlink"))
        {
            // Answered at once, but the link event waits until the loop is over, because the
            // portal and the key may come later in the request. The answered flag keeps the
            // redirect and the 400 answer below from following.
            guestQuestion = true;
            answered = true;
            const std::string body =
                std::string("canhandleguestlink=") + (clientLinkEnabled ? "yes" : "no");
            const std::string answer = Answer200(body);
            HELPER_LOG(QEL_LOG_LEVEL_INFO, fn, "Response to canhandleguestlink \n%s",
                       answer.c_str());
            Sink::Send(answer.data(), answer.size(), &sink);
        }
        else if (!strcasecmp(key, "retrieve"))
        {
            // Set even when the value is missing, as AnswerRetrieve sends an answer in that case
            // too.
            answered = true;
            AnswerRetrieve(server, value(false), raw, Sink::Send, &sink);
        }
        // An unknown key is skipped alone.
    }
    // Done after the loop so that an explicit portal wins whatever the order of the two keys.
    if (haveUrl && !havePortal)
        CopyText(signIn.portalAddress, sizeof signIn.portalAddress, url.c_str());
    // With both keys in one request the list counts as a plain proxy list, since reverse is true
    // only when "proxy" did not appear.
    if (sawProxy || sawReverse)
        ParseProxies(proxyList, !sawProxy, &signIn);

    // With the client link switched off the question has still been answered with "no", and
    // neither this branch nor the next one does anything.
    if (guestQuestion && clientLinkEnabled)
    {
        CopyText(link.portalAddress, sizeof link.portalAddress,
                 havePortal ? portal.c_str() : url.c_str());
        Post(server, APP_HELPEREVENT_CLIENT_LINK, &link, sizeof link);
    }
    else if (!answered)
    {
        // The cut touches the last value of the line only. If the url is not what the line ends
        // with, it is complete and the redirect may be sent.
        const bool urlIsLast = haveUrl && decoded.size() >= url.size() &&
                               decoded.compare(decoded.size() - url.size(), url.size(), url) == 0;
        if (haveUrl && cutInValue && urlIsLast)
        {
            // A line break would add lines to the redirect's header.
            const std::string answer = Answer400();
            Sink::Send(answer.data(), answer.size(), &sink);
        }
        else if (haveUrl)
        {
            char version[64];
            ZeltoClientGetVersion(version, sizeof version);
            std::string answer = std::string(k302) + url + "?id=" + server->endpointId +
                                 "&version=" + version + "" + "&clientType=M\r\n\r\n";
            Sink::Send(answer.data(), answer.size(), &sink);
            // The redirect has gone out already and does not depend on this check. The event needs
            // user name, server address, access key and portal address; the last may have come
            // from the url.
            if (signIn.userName[0] && signIn.serverAddress[0] && signIn.portalAccessKey[0] &&
                signIn.portalAddress[0])
                Post(server, APP_HELPEREVENT_SIGNIN, &signIn, sizeof signIn);
            else
                HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "Invalid helper message received is ignored");
        }
        else
        {
            // Reached when the request had no url and asked nothing that was answered in the loop.
            const std::string answer = Answer400();
            Sink::Send(answer.data(), answer.size(), &sink);
        }
    }
    if (!lastAnswer.empty())
        HELPER_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Sent helper response\n%s", lastAnswer.c_str());
}

// ---------------------------------------------------------------- receivers

void SendOnConnection(const void* data, size_t length, void* userData)
{
    auto* connection = static_cast<QelTransportConnection*>(userData);
    // A failed send is only logged; the connection stays in the table and is destroyed by its
    // close or by the server's stop.
    if (!QelTransportConnectionSend(connection, data, length))
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, "ProcessDataTcp",
                   "QelTransportConnectionSend() returned error!");
}

// What SendDatagram needs to answer one datagram. It lives on the stack of UdpProcessPacket and
// points to that call's sender, so it must not be kept.
struct DatagramReply
{
    QelTransportSocket* socket;
    const QelTransportAddress* sender;
};

void SendDatagram(const void* data, size_t length, void* userData)
{
    static const char fn[] = "ProcessPacketUdp";
    auto* reply = static_cast<DatagramReply*>(userData);
    QelConnectionStatus status = QEL_CONNECTIONSTATUS_CLOSED;
    // A datagram arrives without a connection to answer on, so each reply creates one towards the
    // sender and destroys it again below.
    QelTransportConnection* connection =
        QelTransportSocketCreateConnection(reply->socket, reply->sender, nullptr, &status);
    if (!connection)
    {
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Trying to ACK ping to helper. QelTransportSocketCreateConnection() returned "
                   "error!");
        return;
    }
    // Only a warning: the send is still tried, and its own result decides.
    if (status != QEL_CONNECTIONSTATUS_CONNECTED)
        HELPER_LOG(QEL_LOG_LEVEL_WARNING, fn, "Unexpected connection status");
    if (!QelTransportConnectionSend(connection, data, length))
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Trying to ACK ping to helper. QelTransportConnectionSend() returned error!");
    QelTransportSocketDestroyConnection(reply->socket, connection);
}

AppHelperServerReceiver* ReceiverOf(QelTransportReceiver* receiver)
{
    // Valid only while base lies at the very start of AppHelperServerReceiver: the transport hands
    // back the pointer to base it was given at the socket's start.
    return reinterpret_cast<AppHelperServerReceiver*>(receiver);
}

void* UdpNewConnection(QelTransportReceiver*, QelTransportSocket*, QelTransportConnection*,
                       QelTransport*)
{
    HELPER_LOG(QEL_LOG_LEVEL_INFO, "NewConnectionUdp", "unexpected callback to NewConnectionUdp()");
    return nullptr;
}
void UdpConnectComplete(QelTransportReceiver*, QelTransportConnection*, void*, bool)
{
    HELPER_LOG(QEL_LOG_LEVEL_ERROR, "ConnectCompleteUdp",
               "unexpected callback to ConnectCompleteUdp()");
}
void UdpConnectionClosed(QelTransportReceiver*, QelTransportConnection*, void*)
{
    HELPER_LOG(QEL_LOG_LEVEL_ERROR, "ConnectionClosedUdp",
               "unexpected callback to ConnectionClosedUdp()");
}
bool UdpProcessData(QelTransportReceiver*, QelTransportConnection*, void*, const uint8_t*, size_t,
                    uint8_t, const QelTransportPacketInfo*)
{
    HELPER_LOG(QEL_LOG_LEVEL_ERROR, "ProcessDataUdp", "unexpected callback to ProcessDataUdp()");
    return true;
}
void UdpProcessPacket(QelTransportReceiver* receiver, QelTransportSocket* socket,
                      const uint8_t* data, size_t length, QelTransport*,
                      const QelTransportAddress* sender, const QelTransportPacketInfo*)
{
    // The reply is sent before ProcessDatagram returns, so the socket and the sender can be passed
    // as plain pointers.
    DatagramReply reply{socket, sender};
    ProcessDatagram(ReceiverOf(receiver)->server, data, length, SendDatagram, &reply);
}

// The accepted TCP connections still open, with their receivers. A page
// closes its connection when it likes; those still open when the server
// stops are destroyed then, else they would outlive the server (and the
// transport would never free them). Whoever takes a connection out of the
// map destroys it: the peer's close or the stop, never both. A close that
// took its connection is counted until it has destroyed it, and the stop
// waits for those before its sockets go: the close runs on the transport's
// thread and would otherwise destroy its connection on a socket already
// gone.
struct OpenConnections
{
    // Guards both maps and also the socket field of the receivers, which the stop clears while a
    // close may be reading it.
    std::mutex mutex;
    std::condition_variable closed;
    std::map<QelTransportConnection*, AppHelperServerReceiver*> open;
    // Number of closes in progress for each server. An entry is erased when it reaches 0, so a
    // missing entry is what the stop waits for.
    std::map<const AppHelperServer*, int> closing;
};
OpenConnections& Connections()
{
    // One table for the whole process, built at first use; that is why the stop has to pick out
    // the connections of its own server.
    static OpenConnections connections;
    return connections;
}

void* TcpNewConnection(QelTransportReceiver* receiver, QelTransportSocket*,
                       QelTransportConnection* connection, QelTransport*)
{
    OpenConnections& c = Connections();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.open[connection] = ReceiverOf(receiver);
    return ReceiverOf(receiver);
}
void TcpConnectComplete(QelTransportReceiver*, QelTransportConnection*, void*, bool) {}
void TcpConnectionClosed(QelTransportReceiver* receiver, QelTransportConnection* connection, void*)
{
    AppHelperServerReceiver* r = ReceiverOf(receiver);
    OpenConnections& c = Connections();
    QelTransportSocket* socket = nullptr;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        // Read under the lock, because DestroySockets sets it to NULL under the same lock.
        socket = r ? r->socket : nullptr;
        if (!socket)
        {
            HELPER_LOG(QEL_LOG_LEVEL_ERROR, "ConnectionClosedTcp",
                       "Connection closed on unknown socket");
            return;
        }
        // Already taken by the server's stop, which destroys it.
        if (c.open.erase(connection) == 0)
            return;
        // Counted before the lock is released: a stop that gets the lock next no longer finds the
        // connection in the map, but finds the count and waits.
        ++c.closing[r->server];
    }
    // Called without the lock, so that other connections can open and close meanwhile. The socket
    // still exists, because the stop waits for the count taken above.
    QelTransportSocketDestroyConnection(socket, connection);
    std::lock_guard<std::mutex> lock(c.mutex);
    // The server behind r is still there for the same reason: its stop cannot pass the wait before
    // this count is gone and the lock is released.
    if (--c.closing[r->server] == 0)
        c.closing.erase(r->server);
    c.closed.notify_all();
}
bool TcpProcessData(QelTransportReceiver* receiver, QelTransportConnection* connection, void*,
                    const uint8_t* data, size_t length, uint8_t, const QelTransportPacketInfo*)
{
    // Each delivery is handled as a request of its own, and the answers go back on the same
    // connection before this returns.
    ProcessRequest(ReceiverOf(receiver)->server, data, length, SendOnConnection, connection);
    return true;
}
void TcpProcessPacket(QelTransportReceiver*, QelTransportSocket*, const uint8_t*, size_t,
                      QelTransport*, const QelTransportAddress*, const QelTransportPacketInfo*)
{
    HELPER_LOG(QEL_LOG_LEVEL_ERROR, "ProcessPacketTcp",
               "unexpected callback to ProcessPacketTcp()");
}

const QelTransportReceiverPlugIn kUdpReceiver = {
    UdpNewConnection, UdpConnectComplete, UdpConnectionClosed, UdpProcessData, UdpProcessPacket};
const QelTransportReceiverPlugIn kTcpReceiver = {
    TcpNewConnection, TcpConnectComplete, TcpConnectionClosed, TcpProcessData, TcpProcessPacket};

// A loopback address of the family at the server's port.
bool BuildAddress(QelTransport* transport, bool ipv6, uint16_t port, bool passive,
                  QelTransportAddress* out)
{
    static const uint8_t v4[4] = {127, 0, 0, 1};
    static const uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    QelSocketAddress socketAddress;
    if (ipv6 ? !QelSocketAddressConstructV6FromOctets(&socketAddress, v6, port, 0)
             : !QelSocketAddressConstructV4FromOctets(&socketAddress, v4, port))
        return false;
    // On failure nothing is left in out to destruct, and the caller records that in its built
    // array. The socket address is a temporary and is released either way.
    const bool built =
        QelTransportAddressConstructFromSocketAddress(out, transport, &socketAddress) != nullptr;
    QelSocketAddressDestruct(&socketAddress);
    if (!built)
        return false;
    // The transports bind the port of the address's range.
    QelTransportAddressSetMinPort(out, port);
    QelTransportAddressSetMaxPort(out, port);
    // Set for the TCP addresses, which accept connections; the datagram addresses are built
    // without it.
    if (passive)
        QelTransportAddressSetConnectionMode(out, QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive);
    return true;
}

void DestroySockets(AppHelperServer* server)
{
    // No new connection once the sockets are stopped; then the open ones,
    // each destroyed on its own socket before the socket goes.
    for (int i : {kTcp6, kTcp4, kUdp6, kUdp4})
        if (server->bound[i])
            QelTransportSocketStop(server->sockets[i]);
    // Collected under the lock and destroyed after it is released. Taking them out of the map
    // makes this function their owner, so a close that comes now finds nothing to erase and
    // returns.
    std::vector<std::pair<QelTransportConnection*, AppHelperServerReceiver*>> open;
    OpenConnections& c = Connections();
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        for (auto it = c.open.begin(); it != c.open.end();)
        {
            // The table is shared, so connections of other servers stay in it.
            if (it->second->server == server)
            {
                open.emplace_back(*it);
                it = c.open.erase(it);
            }
            else
                ++it;
        }
        // Waiting releases the mutex, which a close needs to count itself down. This function must
        // therefore not run on a thread that is inside TcpConnectionClosed for the same server: it
        // would wait for itself.
        c.closed.wait(lock, [&] { return c.closing.count(server) == 0; });
    }
    for (const auto& [connection, receiver] : open)
        QelTransportSocketDestroyConnection(receiver->socket, connection);
    for (int i : {kTcp6, kTcp4, kUdp6, kUdp4})
    {
        // Sockets that were never bound, or are already gone, are passed over, so the function can
        // be called again and also after a start that failed halfway.
        if (!server->bound[i])
            continue;
        QelTransportDestroySocket(server->receivers[i].transport, server->sockets[i]);
        QelTransportReceiverDestructBase(&server->receivers[i].base);
        server->sockets[i] = nullptr;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            // A close that arrives late reads this field under the same lock, finds NULL and
            // leaves without touching the destroyed socket.
            server->receivers[i].socket = nullptr;
        }
        server->bound[i] = false;
    }
}

} // namespace

// Fills storage that the caller provides and opens no socket; that is left to
// AppHelperServerStart. The one case that returns NULL is the counter set by the test hook.
AppHelperServer* AppHelperServerConstruct(AppHelperServer* server,
                                          const AppHelperServerParams* params,
                                          AppHelperServerHandler handler, void* context,
                                          QelAllocator* allocator)
{
    QEL_ASSERT(server && params);
    if (failConstructions > 0)
    {
        --failConstructions;
        return nullptr;
    }
    // Must come before the fields are set. It leaves every bound flag false, which DestroySockets
    // relies on when the server is stopped without having been started.
    std::memset(static_cast<void*>(server), 0, sizeof *server);
    server->allocator = allocator;
    server->handler = handler;
    server->context = context;
    server->params = *params;
    CopyText(server->endpointId, sizeof server->endpointId, params->endpointId);
    server->port = static_cast<uint16_t>(params->port);
    return server;
}

// TCP is required and UDP is optional: the start succeeds when at least one TCP socket is bound,
// over IPv4 or IPv6. The error is preset to the missing-transports code, which also stands when no
// TCP address can be built.
bool AppHelperServerStart(AppHelperServer* server, int32_t* error)
{
    static const char fn[] = "AppHelperServerStart";
    int32_t unused;
    if (!error)
        error = &unused;
    *error = APP_HELPER_SERVER_ERROR_NO_TRANSPORTS;
    QelTransport* udp = QelAppParticipantGetUdpTransport();
    QelTransport* tcp = QelAppParticipantGetTcpTransport();
    if (!udp)
        HELPER_LOG(QEL_LOG_LEVEL_WARNING, fn,
                   "QelTransportManagerGetTransport() returned error for UDP!");
    if (!tcp)
    {
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "QelTransportManagerGetTransport() returned error for TCP!");
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "GetTransports() returned error!");
        return false;
    }
    QelTransportAddress addresses[APP_HELPER_SERVER_SOCKETS];
    // Records which addresses were constructed; release destructs just those, and the loop below
    // tries no others.
    bool built[APP_HELPER_SERVER_SOCKETS] = {};
    built[kUdp4] = udp && BuildAddress(udp, false, server->port, false, &addresses[kUdp4]);
    built[kUdp6] = udp && BuildAddress(udp, true, server->port, false, &addresses[kUdp6]);
    built[kTcp4] = BuildAddress(tcp, false, server->port, true, &addresses[kTcp4]);
    built[kTcp6] = BuildAddress(tcp, true, server->port, true, &addresses[kTcp6]);
    auto release = [&]
    {
        for (int i = 0; i < APP_HELPER_SERVER_SOCKETS; ++i)
            if (built[i])
                QelTransportAddressDestruct(&addresses[i]);
    };
    if (!built[kUdp4] && !built[kUdp6])
        HELPER_LOG(
            QEL_LOG_LEVEL_WARNING, fn,
            "QelTransportAddressConstructFromSocketAddress() returned error for UDP IpV4/IpV6!");
    if (!built[kTcp4] && !built[kTcp6])
    {
        HELPER_LOG(
            QEL_LOG_LEVEL_ERROR, fn,
            "QelTransportAddressConstructFromSocketAddress() returned error for TCP IpV4/IpV6!");
        HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "ConstructAddresses() returned error!");
        release();
        return false;
    }
    // Cleared before any socket starts, so that the first request after a restart is not dropped
    // because of an earlier quit.
    willExit = false;
    for (bool& b : server->bound)
        b = false;
    static const char* const kBindFailure[] = {
        "Binding to UDP IPv4 localhost failed", "Binding to UDP IPv6 localhost failed",
        "Binding to TCP IPv4 localhost failed", "Binding to TCP IPv6 localhost failed"};
    // A socket that fails is logged and skipped, so a machine without IPv6 still gets its IPv4
    // sockets. Whether enough of them came up is judged after the loop.
    for (int i = 0; i < APP_HELPER_SERVER_SOCKETS; ++i)
    {
        if (!built[i])
            continue;
        QelTransport* transport = i < kTcp4 ? udp : tcp;
        QelTransportSocket* socket = QelTransportCreateSocket(transport, &addresses[i]);
        if (!socket)
        {
            HELPER_LOG(QEL_LOG_LEVEL_WARNING, fn, "%s", kBindFailure[i]);
            continue;
        }
        AppHelperServerReceiver& r = server->receivers[i];
        if (!QelTransportReceiverConstructBase(&r.base, i < kTcp4 ? &kUdpReceiver : &kTcpReceiver))
        {
            HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn,
                       "QelTransportReceiverConstructBase() returned error!");
            // The socket is not yet recorded in the server, so DestroySockets would not find it;
            // it has to go here.
            QelTransportDestroySocket(transport, socket);
            continue;
        }
        // All fields are set before the socket is started, since callbacks may then come at once
        // on the transport's thread and read the server and the socket from the receiver.
        r.server = server;
        r.transport = transport;
        r.socket = socket;
        server->sockets[i] = socket;
        server->bound[i] = true;
        QelTransportSocketStart(socket, &r.base);
    }
    release();
    if (server->bound[kTcp4] || server->bound[kTcp6])
    {
        *error = 0;
        server->started = true;
        return true;
    }
    HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn,
               "CreateSocketAndReceiver() returned error for TCP IpV4/IpV6!");
    HELPER_LOG(QEL_LOG_LEVEL_ERROR, fn, "CreateSocketsAndReceivers() returned error!");
    *error = APP_HELPER_SERVER_ERROR_BIND;
    // Takes down the UDP sockets that did come up, so a failed start leaves nothing open.
    DestroySockets(server);
    return false;
}

void AppHelperServerStop(AppHelperServer* server)
{
    if (!server)
        return;
    // Returns when the server's connections and sockets are gone and no close is still working on
    // them. Calling it again does nothing more.
    DestroySockets(server);
    server->started = false;
}

void AppHelperServerDestruct(AppHelperServer* server)
{
    if (!server)
        return;
    // Only forgets the pointers: no socket is stopped and no memory is freed. AppHelperServerStop
    // must come first, because afterwards the bound flags are false and the sockets could no
    // longer be found.
    server->allocator = nullptr;
    server->handler = nullptr;
    server->context = nullptr;
    for (int i = 0; i < APP_HELPER_SERVER_SOCKETS; ++i)
    {
        server->sockets[i] = nullptr;
        server->receivers[i] = AppHelperServerReceiver{};
        server->bound[i] = false;
    }
}

void AppHelperServerSetClientLinkEnabled(bool enabled)
{
    // Holds for the whole process, not for one server, and is kept across stop and start. It
    // decides the answer to "canhandleguestlink" and whether the link event is posted.
    clientLinkEnabled = enabled;
}

bool AppHelperServerGetClientLinkEnabled()
{
    return clientLinkEnabled;
}

// ---------------------------------------------------------------- test hooks

void AppHelperServerProcessRequestForTesting(AppHelperServer* server, const uint8_t* data,
                                             size_t length, AppHelperServerSendFn send,
                                             void* userData)
{
    ProcessRequest(server, data, length, send, userData);
}

void AppHelperServerProcessDatagramForTesting(AppHelperServer* server, const uint8_t* data,
                                              size_t length, AppHelperServerSendFn send,
                                              void* userData)
{
    ProcessDatagram(server, data, length, send, userData);
}

void AppHelperServerSetExitForTesting(void (*exitFn)(int))
{
    std::lock_guard<std::mutex> lock(quitMutex);
    exitHook = exitFn;
}

void AppHelperServerJoinQuitThreadForTesting()
{
    {
        // The lock is released again before the join; the flag alone tells whether there is a
        // thread to join.
        std::lock_guard<std::mutex> lock(quitMutex);
        if (!quitThreadBuilt)
            return;
    }
    // The thread takes the lock for the exit hook: joined without it.
    QelThreadDestruct(&quitThread);
    std::lock_guard<std::mutex> lock(quitMutex);
    // Lets the next quit build a new thread in the same storage.
    quitThreadBuilt = false;
}

void AppHelperServerClearQuitForTesting()
{
    // Makes the server take requests again; a countdown already running goes on.
    willExit = false;
}

void AppHelperServerFailConstructForTesting(int times)
{
    failConstructions = times;
}
