/*
 * Finds a proxy's HTTP answer in a byte stream that arrives in pieces and picks out its status,
 * authentication scheme, challenge and body length. QelCsWebProxyAnswerFeed runs two small
 * matchers, first for "HTTP" and then for the blank line, and keeps their counts in the reader
 * between calls, with the bytes so far in saved. A complete answer comes out as one string, the
 * input for QelCsWebProxyParseAnswer. Construct the reader before the first feed and destruct it
 * at the end, because saved may hold memory between feeds.
 */
#include "QelCsWebProxyAnswerInternal.h"

#include <strings.h>

#include <cstring>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SDK/Qel/Utils/QelBase64.h"

namespace
{

constexpr char HTTP_RESP_HEADER[] = "HTTP";
constexpr char HTTP_RESP_TAIL[] = "\r\n\r\n";
constexpr char HTTP_NEWLINE[] = "\r\n";
constexpr char HTTP_OK[] = "200";
constexpr char HTTP_AUTHREQ[] = "407";
constexpr char HTTP_PROXYAUTH[] = "Proxy-Authenticate";
constexpr char HTTP_BASICSCHEME[] = "basic";
constexpr char HTTP_NTLMSCHEME[] = "ntlm";
constexpr char HTTP_NEGOTIATESCHEME[] = "negotiate";
constexpr char HTTP_CONTENTLENGTH[] = "Content-Length";

// The next match count after a byte: a mismatching byte may itself start
// the pattern again.
uint32_t Advance(const char* pattern, uint32_t matched, uint8_t byte)
{
    // QelCsWebProxyAnswerFeed calls this with matched below 4, which keeps the index inside the
    // pattern.
    if (static_cast<uint8_t>(pattern[matched]) == byte)
        return matched + 1;
    // Falling back to 0 or 1 is enough for both patterns: after "\r\n\r" a second "\r" drops the
    // count from 3 to 1, and a following "\n\r\n" still completes the tail.
    return static_cast<uint8_t>(pattern[0]) == byte ? 1 : 0;
}

// Creates the buffer on first use, so an answer that arrives in one chunk needs none. The bytes
// passed in were already counted in scanned, which bounds the growth.
bool Save(QelCsWebProxyAnswerReader* r, const uint8_t* bytes, size_t length, QelLogCategory log)
{
    if (length == 0)
        return true;
    if (!r->savedInUse)
    {
        // A first piece of 10 bytes asks for 128, one of 300 asks for 300. The length then goes to
        // 0 because nothing has been copied yet.
        if (!QelDataBufferConstruct(&r->saved, length > 128 ? length : 128, r->allocator))
        {
            QEL_LOG_ERROR(log, "WebProxyTransportResponseProcessorWrite: DataBufferConstruct "
                               "failed.");
            return false;
        }
        QelDataBufferSetLength(&r->saved, 0);
        // Set before the copy, so that ReleaseSaved still destructs the buffer if the capacity
        // step below fails.
        r->savedInUse = true;
    }
    // The old length is also the write offset: with 6 bytes held and 9 arriving, room for 15 is
    // secured and the new bytes land at offset 6.
    const size_t have = QelDataBufferGetLength(&r->saved);
    if (!QelDataBufferEnsureExclusiveCapacity(&r->saved, have + length, r->allocator))
    {
        QEL_LOG_ERROR(log, "WebProxyTransportResponseProcessorWrite: "
                           "DataBufferEnsureExclusiveCapacity failed.");
        return false;
    }
    std::memcpy(QelDataBufferGetData(&r->saved) + have, bytes, length);
    QelDataBufferSetLength(&r->saved, have + length);
    return true;
}

// May be called repeatedly: the flag keeps the buffer from being destructed twice.
void ReleaseSaved(QelCsWebProxyAnswerReader* r)
{
    if (r->savedInUse)
        QelDataBufferDestruct(&r->saved);
    r->savedInUse = false;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view TrimStart(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

bool EqualNoCase(std::string_view a, const char* b)
{
    // The size test must come first: strncasecmp is limited to a.size() characters and would
    // otherwise accept a mere prefix such as "Content".
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// "HTTP/x.y NNN ...": the status code, or -1.
int32_t StatusCode(std::string_view line)
{
    if (line.substr(0, 5) != "HTTP/")
        return -1;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return -1;
    std::string_view rest = TrimStart(line.substr(space + 1));
    // Exactly three digits are accepted: "407" and "407 Proxy" pass, while "4075" fails because
    // its fourth character is not blank.
    if (rest.size() < 3 || (rest.size() > 3 && !IsBlank(rest[3])))
        return -1;
    int32_t code = 0;
    for (int i = 0; i < 3; ++i)
    {
        if (rest[i] < '0' || rest[i] > '9')
            return -1;
        code = code * 10 + (rest[i] - '0');
    }
    return code;
}

// The scheme word at the start of the value, if it is allowed and ends
// there (end of line, space or tab); its length in *wordLength.
int32_t SchemeOf(std::string_view value, bool basic, bool ntlm, bool negotiate, size_t* wordLength)
{
    const struct
    {
        const char* word;
        bool allowed;
        int32_t scheme;
    } schemes[] = {{HTTP_BASICSCHEME, basic, QEL_CS_WEBPROXY_SCHEME_BASIC},
                   {HTTP_NTLMSCHEME, ntlm, QEL_CS_WEBPROXY_SCHEME_NTLM},
                   {HTTP_NEGOTIATESCHEME, negotiate, QEL_CS_WEBPROXY_SCHEME_NEGOTIATE}};
    for (const auto& s : schemes)
    {
        const size_t n = std::strlen(s.word);
        if (!s.allowed || value.size() < n || strncasecmp(value.data(), s.word, n) != 0)
            continue;
        // "NTLM abc" matches with a word length of 4; "NTLMv2" is not taken for NTLM because a "v"
        // follows the word.
        if (value.size() == n || IsBlank(value[n]))
        {
            *wordLength = n;
            return s.scheme;
        }
    }
    return QEL_CS_WEBPROXY_SCHEME_UNSET;
}

} // namespace

void QelCsWebProxyAnswerReaderConstruct(QelCsWebProxyAnswerReader* r, QelAllocator* allocator)
{
    r->headerMatch = 0;
    r->tailMatch = 0;
    r->scanned = 0;
    r->bodyToSkip = 0;
    r->savedInUse = false;
    r->allocator = allocator;
}

void QelCsWebProxyAnswerReaderDestruct(QelCsWebProxyAnswerReader* r)
{
    ReleaseSaved(r);
}

void QelCsWebProxyAnswerReaderReset(QelCsWebProxyAnswerReader* r)
{
    r->headerMatch = 0;
    r->tailMatch = 0;
    r->scanned = 0;
    ReleaseSaved(r);
}

// Example: "xxHTTP/1.1 2" saves the 6 bytes after "HTTP"; then "00 OK\r\n\r\nAB" completes the
// tail at index 8, so the answer has 4 + 6 + 9 = 19 bytes and *consumed is 9, leaving "AB" to the
// caller. *consumed is not set when the limit is reached.
QelCsWebProxyFeedResult QelCsWebProxyAnswerFeed(QelCsWebProxyAnswerReader* r, const uint8_t* data,
                                                size_t length, size_t* consumed, QelString* answer,
                                                QelLogCategory log)
{
    size_t i = 0;
    // The body of an answer already read (a 407's page) is no part of the
    // next answer.
    if (r->bodyToSkip)
    {
        // Compared in 64 bits before narrowing. With 1000 bytes to skip and 400 arriving, the
        // whole chunk is dropped and 600 remain; skipped bytes do not count towards the limit.
        const size_t skip = r->bodyToSkip < length ? static_cast<size_t>(r->bodyToSkip) : length;
        r->bodyToSkip -= skip;
        i = skip;
    }
    size_t start = r->headerMatch == 4 ? i : length; // first byte after "HTTP" in this chunk
    for (; i < length; ++i)
    {
        if (r->headerMatch < 4)
        {
            r->headerMatch = Advance(HTTP_RESP_HEADER, r->headerMatch, data[i]);
            if (r->headerMatch == 4)
            {
                // If "HTTP" ends the chunk, start equals length and there is nothing to save yet.
                start = i + 1;
                continue;
            }
        }
        else
        {
            r->tailMatch = Advance(HTTP_RESP_TAIL, r->tailMatch, data[i]);
            if (r->tailMatch == 4)
                break;
        }
        // Bytes before "HTTP" count too, so a stream that holds no answer also comes to an end.
        // 65536 counted bytes pass and the next one fails. The count is kept, so reset the reader
        // before looking for another answer.
        if (++r->scanned >= QEL_CS_WEBPROXY_ANSWER_LIMIT)
        {
            QEL_LOG_WARNING(log, "WebProxyTransportRecvConnectResponse: Too much data, saftey "
                                 "limit reached. Aborting response wait.");
            return QEL_CS_WEBPROXY_FEED_TOO_LARGE;
        }
    }
    // No tail in this chunk. An empty chunk, or one skipped entirely as body, ends up here as
    // well.
    if (i == length)
    {
        *consumed = length;
        if (start < length && !Save(r, data + start, length - start, log))
        {
            QEL_LOG_ERROR(log, "WebProxyTransportRecvConnectResponse: "
                               "WebProxyTransportResponseProcessorWrite failed.");
            return QEL_CS_WEBPROXY_FEED_FAILED;
        }
        return QEL_CS_WEBPROXY_FEED_MORE;
    }
    // Includes the final "\n", because the parser relies on the line breaks to find the end of
    // each header.
    const size_t end = i + 1;
    if (start > end)
        start = end; // "HTTP" was completed in an earlier chunk, before this one's bytes
    const size_t savedLength = r->savedInUse ? QelDataBufferGetLength(&r->saved) : 0;
    bool ok = QelStringConstructDefault(answer, r->allocator) &&
              QelStringReserve(answer, 4 + savedLength + (end - start));
    // The four matched bytes were not stored, so they are put back from the constant.
    ok = ok && QelStringAppendCStr(answer, HTTP_RESP_HEADER);
    if (ok && savedLength)
        ok = QelStringAppendCStrLen(
                 answer, reinterpret_cast<const char*>(QelDataBufferGetDataConst(&r->saved)),
                 savedLength) != nullptr;
    ok = ok &&
         QelStringAppendCStrLen(answer, reinterpret_cast<const char*>(data) + start, end - start);
    // The search state is cleared on failure too, so the next feed looks for a new answer.
    // bodyToSkip is not set here, since the body length is known only after parsing.
    ReleaseSaved(r);
    r->headerMatch = 0;
    r->tailMatch = 0;
    r->scanned = 0;
    if (!ok)
    {
        QEL_LOG_ERROR(log, "WebProxyTransportRecvConnectResponse: StringReserve failed.");
        QelStringDestruct(answer);
        return QEL_CS_WEBPROXY_FEED_FAILED;
    }
    *consumed = end;
    return QEL_CS_WEBPROXY_FEED_COMPLETE;
}

// Success with 200 leaves out->challenge unconstructed; success with 407 constructs it, and the
// caller must then destruct it. It stays empty for Basic and for a scheme word without data.
bool QelCsWebProxyParseAnswer(const QelString* answerText, bool basic, bool ntlm, bool negotiate,
                              QelCsWebProxyAnswer* out, QelAllocator* allocator, QelLogCategory log)
{
    // The views below point into answerText, which must not change before the return.
    const std::string_view answer(QelStringGetCStr(answerText), QelStringGetLength(answerText));
    const size_t lineEnd = answer.find(HTTP_NEWLINE);
    if (lineEnd == std::string_view::npos)
        return false;
    const std::string_view statusLine = answer.substr(0, lineEnd);
    out->status = StatusCode(statusLine);
    out->scheme = QEL_CS_WEBPROXY_SCHEME_UNSET;
    out->bodyLength = 0;
    const bool ok200 = out->status == std::atoi(HTTP_OK);
    if (!ok200 && out->status != std::atoi(HTTP_AUTHREQ))
    {
        QEL_LOG_WARNING(log, "WebProxyTransportParseConnectResponse: Unexpected response: %.*s",
                        static_cast<int>(statusLine.size()), statusLine.data());
        return false;
    }
    // Header lines: names compared without regard to case.
    std::string_view selected;
    size_t wordLength = 0;
    for (size_t at = lineEnd + 2; at < answer.size();)
    {
        const size_t end = answer.find(HTTP_NEWLINE, at);
        if (end == std::string_view::npos || end == at)
            break;
        const std::string_view line = answer.substr(at, end - at);
        // Moved on before the continue statements below; otherwise a line without a colon would be
        // read again forever.
        at = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = TrimStart(line.substr(colon + 1));
        // Read for both statuses, ahead of the scheme test whose continue would skip it. The copy
        // gives strtoull a terminated string; text without digits yields 0, and a repeated header
        // replaces the earlier value.
        if (EqualNoCase(name, HTTP_CONTENTLENGTH))
            out->bodyLength = std::strtoull(std::string(value).c_str(), nullptr, 10);
        // The first allowed scheme in header order wins: if Negotiate comes before NTLM and both
        // are allowed, the NTLM line is ignored.
        if (ok200 || !EqualNoCase(name, HTTP_PROXYAUTH) ||
            out->scheme != QEL_CS_WEBPROXY_SCHEME_UNSET)
            continue;
        if (value.empty())
        {
            QEL_LOG_WARNING(log, "WebProxyTransportParseConnectResponse: Proxy-Authenticate "
                                 "parameter did not have any data.");
            return false;
        }
        out->scheme = SchemeOf(value, basic, ntlm, negotiate, &wordLength);
        if (out->scheme == QEL_CS_WEBPROXY_SCHEME_UNSET)
            QEL_LOG_INFO(log,
                         "WebProxyTransportParseConnectResponse: Skipping unsupported "
                         "authentication scheme: %.*s",
                         static_cast<int>(line.size()), line.data());
        else
            selected = value;
    }
    if (ok200)
        return true;
    if (out->scheme == QEL_CS_WEBPROXY_SCHEME_UNSET)
    {
        QEL_LOG_WARNING(log, "WebProxyTransportParseConnectResponse: Supported "
                             "Proxy-Authenticate field not found in 407 response.");
        return false;
    }
    if (!QelStringConstructDefault(&out->challenge, allocator))
        return false;
    if (out->scheme == QEL_CS_WEBPROXY_SCHEME_BASIC)
        return true;
    const std::string encoded(TrimStart(selected.substr(wordLength)));
    // A scheme word standing alone offers the scheme without a challenge, which is how such a
    // handshake begins.
    if (encoded.empty())
        return true;
    // The decoder writes straight into the string, so it is sized first. Four characters give
    // three bytes and the extra 3 cover an incomplete last group: 64 characters get 51 bytes for
    // at most 48 decoded.
    if (!QelStringResize(&out->challenge, encoded.size() / 4 * 3 + 3, "\0"))
    {
        QEL_LOG_ERROR(log, "WebProxyTransportParseConnectResponse: StringReserve failed for "
                           "challengeInfo.");
        QelStringDestruct(&out->challenge);
        return false;
    }
    size_t decoded = 0;
    if (!QelBase64Decode(encoded.c_str(), const_cast<char*>(QelStringGetCStr(&out->challenge)),
                         &decoded))
    {
        QEL_LOG_ERROR(log, "WebProxyTransportParseConnectResponse: Base64Decode failed for "
                           "challengeInfo.");
        QelStringDestruct(&out->challenge);
        return false;
    }
    // Cut back to the decoded count, because ReadChallenge judges the message by its length.
    QelStringResize(&out->challenge, decoded, nullptr);
    return true;
}
