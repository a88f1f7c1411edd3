/*
 * Builds, parses, prints, compares and hashes endpoint addresses made of a scheme, an optional
 * user, a host, a port and a parameter list. The constructors and QelUriAssign all go through
 * ConstructMembers, so a URI is either complete or owns nothing, and QelUriDestruct releases a
 * complete one. Parsing cuts a local copy of the text into pieces and hands them to
 * QelUriConstruct, then to QelUriAddParameter. The printing functions share AppendText, which runs
 * once to measure and once to write when the target is a QelString. The "host:port" text is a
 * cache: the host and port setters clear addressValid and QelUriGetAddressStr rebuilds the text
 * when next asked.
 */
#include "QelUri.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QelPrintfBuffer.h"
#include "QelVectorT.h"

// The vector code generated here works through the per-element functions defined further down,
// such as QelUriParamConstructCopy and QelUriParamDestruct, so their names and signatures have to
// match what the macros expect.
QEL_VECTOR_DEFINE(QelUriParam)
QEL_VECTOR_DEFINE_LESS(QelUriParam)
QEL_VECTOR_DEFINE(QelUri)

namespace
{
constexpr size_t kMaxText = 256; // texts of this length or more are refused

// Folds ASCII letters alone and does not depend on the locale. QelUriHash relies on it folding at
// least the letters that QelStringEqualIgnoringCase treats as equal, or equal hosts would hash
// differently.
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringCase(const QelString* a, const QelString* b)
{
    return QelStringEqualIgnoringCase(a, b);
}

// Three-way: 0 when equal ignoring case, otherwise the byte comparison.
int CompareCaseAware(const QelString* a, const QelString* b, bool ignoreCase)
{
    if (ignoreCase && EqualIgnoringCase(a, b))
        return 0;
    return QelStringCompare(a, b);
}

// Builds every member; on failure destroys what was built and returns false.
bool ConstructMembers(QelUri* uri, const char* scheme, size_t schemeLen, const char* user,
                      size_t userLen, const char* host, size_t hostLen, uint32_t port,
                      QelAllocator* allocator)
{
    std::memset(uri, 0, sizeof *uri);
    if (!QelStringConstructCStrLen(&uri->scheme, scheme, schemeLen, allocator))
        return false;
    // From here on each failure undoes the strings already built, newest first, so the caller has
    // nothing to destroy.
    if (!QelStringConstructCStrLen(&uri->user, user, userLen, allocator))
    {
        QelStringDestruct(&uri->scheme);
        return false;
    }
    if (!QelStringConstructCStrLen(&uri->host, host, hostLen, allocator))
    {
        QelStringDestruct(&uri->user);
        QelStringDestruct(&uri->scheme);
        return false;
    }
    // These two steps report no failure, so they come after the three that can fail and the
    // rollback above never has to undo them.
    QelStringConstructDefault(&uri->addressText, allocator);
    QelVector_QelUriParamConstructDefault(&uri->parameters, allocator);
    uri->port = port;
    // The address text starts out empty, so the flag must be false to make the first
    // QelUriGetAddressStr build it.
    uri->addressValid = false;
    uri->allocator = allocator;
    return true;
}

bool AppendText(const QelUri* uri, QelPrintfBuffer* out, bool withScheme, bool withParameters)
{
    if (withScheme)
        QelPrintfBufferAppendFormatted(out, "%s:", QelStringGetCStr(&uri->scheme));
    if (uri->user.length)
        QelPrintfBufferAppendFormatted(out, "%s@", QelStringGetCStr(&uri->user));
    QelPrintfBufferAppendFormatted(out, "%s", QelStringGetCStr(&uri->host));
    // Port 0 means none and is left out, unlike in QelUriGetAddressStr: host "h" with port 0
    // prints as "h" here but as "h:0" there.
    if (uri->port)
        QelPrintfBufferAppendFormatted(out, ":%u", uri->port);
    // Parameters are written in stored order, each with its own leading semicolon, so an empty
    // list adds nothing to the text.
    if (withParameters)
        for (const QelUriParam* p = uri->parameters.begin; p != uri->parameters.end; ++p)
            QelPrintfBufferAppendFormatted(out, ";%s=%s", QelStringGetCStr(&p->name),
                                           QelStringGetCStr(&p->value));
    return true;
}

bool AppendToString(const QelUri* uri, QelString* string, bool withScheme, bool withParameters)
{
    // Measure first, then write into the string's own storage.
    QelPrintfBuffer measure;
    // With no buffer and size 0 this pass writes nothing and only counts the length that the
    // second pass will need.
    QelPrintfBufferConstruct(&measure, nullptr, 0);
    AppendText(uri, &measure, withScheme, withParameters);
    const size_t need = QelPrintfBufferGetStringLength(&measure);
    // The extra byte is room for the terminating NUL. "vize:h" measures 6, so the buffer has 7
    // bytes.
    std::string text(need + 1, '\0');
    QelPrintfBuffer out;
    QelPrintfBufferConstruct(&out, text.data(), text.size());
    // The flags must be the same as in the measuring pass, or the measured length would not fit
    // the text written here.
    AppendText(uri, &out, withScheme, withParameters);
    // Appends exactly the measured characters, without the NUL, after whatever the string already
    // holds.
    return QelStringAppendCStrLen(string, text.data(), need) != nullptr;
}
} // namespace

// ---- parameters -------------------------------------------------------------

QelUriParam* QelUriParamConstruct(QelUriParam* param, const char* name, const char* value,
                                  QelAllocator* allocator)
{
    if (!QelStringConstructCStr(&param->name, name, allocator))
        return nullptr;
    if (!QelStringConstructCStr(&param->value, value, allocator))
    {
        // The name was already built, so it is released here to keep the rule that a NULL result
        // leaves nothing to destroy.
        QelStringDestruct(&param->name);
        return nullptr;
    }
    return param;
}

QelUriParam* QelUriParamConstructCopy(QelUriParam* param, const QelUriParam* other)
{
    if (!QelStringConstructCopy(&param->name, &other->name))
        return nullptr;
    if (!QelStringConstructCopy(&param->value, &other->value))
    {
        QelStringDestruct(&param->name);
        return nullptr;
    }
    return param;
}

void QelUriParamDestruct(QelUriParam* param)
{
    QelStringDestruct(&param->name);
    QelStringDestruct(&param->value);
}

QelUriParam* QelUriParamAssign(QelUriParam* param, const QelUriParam* other)
{
    if (!QelStringAssign(&param->name, &other->name) ||
        !QelStringAssign(&param->value, &other->value))
        return nullptr;
    return param;
}

bool QelUriParamSwap(QelUriParam* a, QelUriParam* b)
{
    return QelStringSwap(&a->name, &b->name) && QelStringSwap(&a->value, &b->value);
}

bool QelUriParamEqual(const QelUriParam* a, const QelUriParam* b)
{
    return QelStringEqual(&a->name, &b->name) && QelStringEqual(&a->value, &b->value);
}

bool QelUriParamLess(const QelUriParam* a, const QelUriParam* b)
{
    const int32_t byName = QelStringCompare(&a->name, &b->name);
    // The value decides only between equal names: a=2 comes before b=1, and a=1 before a=2.
    return byName != 0 ? byName < 0 : QelStringCompare(&a->value, &b->value) < 0;
}

// ---- construction -----------------------------------------------------------

QelUri* QelUriConstruct(QelUri* uri, const char* scheme, const char* user, const char* host,
                        uint32_t port, QelAllocator* allocator)
{
    // A NULL user is stored as an empty string, the form that stands for no user. Scheme and host
    // get no such replacement and must not be NULL, since strlen reads them.
    if (!user)
        user = "";
    if (!ConstructMembers(uri, scheme, std::strlen(scheme), user, std::strlen(user), host,
                          std::strlen(host), port, allocator))
        return nullptr;
    return uri;
}

QelUri* QelUriConstructRavu(QelUri* uri, const char* user, const char* host, uint32_t port,
                            const char* transport, QelAllocator* allocator)
{
    if (!QelUriConstruct(uri, "ravu", user, host, port, allocator))
        return nullptr;
    QelUriAddParameter(uri, "transport", transport); // a failure still gives the URI
    return uri;
}

QelUri* QelUriConstructVize(QelUri* uri, const char* user, const char* host, uint32_t port,
                            const char* transport, QelAllocator* allocator)
{
    if (!QelUriConstruct(uri, "vize", user, host, port, allocator))
        return nullptr;
    // The result is ignored, so when the parameter cannot be added the caller still gets a usable
    // URI, just without a transport.
    QelUriAddParameter(uri, "transport", transport);
    return uri;
}

QelUri* QelUriConstructCStr(QelUri* uri, const char* text, QelAllocator* allocator)
{
    // strnlen stops after 256 bytes, so text that is too long or lacks a terminator is not read
    // beyond that. At most 255 characters pass, and with the NUL they exactly fill work.
    const size_t length = strnlen(text, kMaxText);
    if (length >= kMaxText)
        return nullptr;
    char work[kMaxText];
    std::memcpy(work, text, length + 1);

    // The scheme ends at the first colon; later colons belong to the host or port. Text without a
    // colon is refused before anything in uri has been touched.
    char* colon = std::strchr(work, ':');
    if (!colon)
        return nullptr;
    *colon = '\0';
    const char* scheme = work;
    char* authority = colon + 1;
    // Parameters are split off before the user and port are looked for, so an '@' or ':' inside a
    // parameter value cannot be mistaken for part of the authority.
    char* rest = std::strchr(authority, ';');
    if (rest)
        *rest++ = '\0';

    const char* user = "";
    char* hostPart = authority;
    // For "ravu:bob@[::1]:5000;transport=udp" the authority is now "bob@[::1]:5000". It splits
    // into user "bob" and host part "[::1]:5000", from which the code below takes port 5000 and
    // leaves host "[::1]", brackets included.
    if (char* at = std::strchr(authority, '@'))
    {
        *at = '\0';
        user = authority;
        hostPart = at + 1;
    }
    // The port follows the last colon, except inside the brackets of an IPv6
    // literal ("[fe80::1]" has no port, "[fe80::1]:5000" has one).
    uint32_t port = 0;
    char* portColon = std::strrchr(hostPart, ':');
    if (portColon && hostPart[0] == '[')
    {
        // A last colon before the closing bracket is part of the IPv6 address. With no closing
        // bracket at all, no port is taken and the whole host part stays the host.
        const char* close = std::strchr(hostPart, ']');
        if (!close || portColon < close)
            portColon = nullptr;
    }
    if (portColon)
    {
        *portColon = '\0';
        // An empty port, as in "host:", converts to 0 and so counts as none.
        port = static_cast<uint32_t>(std::strtoul(portColon + 1, nullptr, 10));
    }
    // The pieces still point into work, which ends with this function, so the URI must hold its
    // own copies of them.
    if (!QelUriConstruct(uri, scheme, user, hostPart, port, allocator))
        return nullptr;

    while (rest)
    {
        // Each pass takes the text up to the next semicolon; rest becomes NULL at the last one and
        // ends the loop.
        char* token = rest;
        rest = std::strchr(token, ';');
        if (rest)
            *rest++ = '\0';
        // Only the first equals sign splits, so "a=b=c" gives name "a" and value "b=c". A token
        // without one, including the empty token in ";;", is skipped.
        if (char* equals = std::strchr(token, '='))
        {
            *equals = '\0';
            QelUriAddParameter(uri, token, equals + 1); // failures are not reported
        }
    }
    return uri;
}

QelUri* QelUriConstructStr(QelUri* uri, const QelString* text, QelAllocator* allocator)
{
    // The parser works on C strings and would stop at an embedded NUL, silently dropping the tail,
    // so such text is refused. The length test comes first and limits the scan to 255 bytes.
    if (text->length >= kMaxText || std::memchr(QelStringGetCStr(text), '\0', text->length))
        return nullptr;
    return QelUriConstructCStr(uri, QelStringGetCStr(text), allocator);
}

QelUri* QelUriConstructCopy(QelUri* dst, const QelUri* src)
{
    // Passes the stored lengths instead of measuring the text again. The copy uses the source's
    // allocator, whereas QelUriAssign keeps that of its target.
    if (!ConstructMembers(dst, QelStringGetCStr(&src->scheme), src->scheme.length,
                          QelStringGetCStr(&src->user), src->user.length,
                          QelStringGetCStr(&src->host), src->host.length, src->port,
                          src->allocator))
        return nullptr;
    bool ok = QelVector_QelUriParamConstructCopy(&dst->parameters, &src->parameters) != nullptr;
    // Puts an empty vector back after a failed copy, because the QelUriDestruct call below
    // destructs the parameters too.
    if (!ok)
        QelVector_QelUriParamConstructDefault(&dst->parameters, src->allocator);
    // A stale address text is not worth copying: the flag stays false and the copy builds its own
    // text when asked.
    if (ok && src->addressValid)
    {
        ok = QelStringAssign(&dst->addressText, &src->addressText) != nullptr;
        dst->addressValid = ok;
    }
    if (!ok)
    {
        QelUriDestruct(dst);
        return nullptr;
    }
    return dst;
}

QelUri* QelUriAssign(QelUri* dst, const QelUri* src)
{
    // Assigning a URI to itself has to stop here, since further down dst is destroyed and
    // replaced.
    if (dst == src)
        return dst;
    // Copy first so that a failure leaves dst as it was; dst keeps its allocator.
    QelUri copy;
    if (!ConstructMembers(&copy, QelStringGetCStr(&src->scheme), src->scheme.length,
                          QelStringGetCStr(&src->user), src->user.length,
                          QelStringGetCStr(&src->host), src->host.length, src->port,
                          dst->allocator))
        return nullptr;
    // Fills the vector that ConstructMembers built with dst's allocator. Reserving the full count
    // first means the insertion needs no further growth.
    bool ok = QelVector_QelUriParamReserve(&copy.parameters,
                                           QelVector_QelUriParamSize(&src->parameters)) &&
              QelVector_QelUriParamInsertRange(&copy.parameters, copy.parameters.end,
                                               src->parameters.begin, src->parameters.end);
    if (ok && src->addressValid)
        ok = copy.addressValid = QelStringAssign(&copy.addressText, &src->addressText) != nullptr;
    if (!ok)
    {
        QelUriDestruct(&copy);
        return nullptr;
    }
    // Nothing can fail from here on, so the old contents can go. The record is then copied bit by
    // bit and dst takes over its strings and vector, which is why copy must not be destructed.
    QelUriDestruct(dst);
    *dst = copy; // the members hold no pointers into their own records
    return dst;
}

void QelUriDestruct(QelUri* uri)
{
    // Expects all five owning members to be constructed, even if empty. The error paths of
    // QelUriConstructCopy and QelUriAssign depend on this when they pass a partly filled copy.
    QelVector_QelUriParamDestruct(&uri->parameters);
    QelStringDestruct(&uri->addressText);
    QelStringDestruct(&uri->host);
    QelStringDestruct(&uri->user);
    QelStringDestruct(&uri->scheme);
}

bool QelUriSwap(QelUri* a, QelUri* b)
{
    // Swaps the raw records, so strings, parameters, cached address and allocator pointer change
    // places together and each allocation stays with its allocator. Nothing is allocated, so the
    // result is always true.
    QelUri t = *a;
    *a = *b;
    *b = t;
    return true;
}

// ---- access -----------------------------------------------------------------

const char* QelUriGetScheme(const QelUri* uri)
{
    return QelStringGetCStr(&uri->scheme);
}
const QelString* QelUriGetSchemeStr(const QelUri* uri)
{
    return &uri->scheme;
}
const char* QelUriGetName(const QelUri* uri)
{
    return uri->user.length ? QelStringGetCStr(&uri->user) : nullptr;
}
const QelString* QelUriGetNameStr(const QelUri* uri)
{
    return uri->user.length ? &uri->user : nullptr;
}

bool QelUriSetName(QelUri* uri, const char* user)
{
    // The cached address holds just host and port, so a new user does not make it stale and
    // addressValid is left alone.
    return QelStringAssignCStr(&uri->user, user ? user : "") != nullptr;
}

const char* QelUriGetHost(const QelUri* uri)
{
    return QelStringGetCStr(&uri->host);
}
const QelString* QelUriGetHostStr(const QelUri* uri)
{
    return &uri->host;
}

bool QelUriSetHost(QelUri* uri, const char* host)
{
    // Cleared before the assignment, so the cached text is rebuilt whether or not the new host
    // could be stored.
    uri->addressValid = false;
    return QelStringAssignCStr(&uri->host, host) != nullptr;
}

uint32_t QelUriGetPort(const QelUri* uri)
{
    return uri->port;
}

void QelUriSetPort(QelUri* uri, uint32_t port)
{
    uri->port = port;
    uri->addressValid = false;
}

const QelString* QelUriGetAddressStr(QelUri* uri)
{
    // The flag takes the result of the formatting, so a failed build is tried again on the next
    // call. The returned string belongs to the URI, and its text changes when it is rebuilt after
    // a new host or port.
    if (!uri->addressValid)
        uri->addressValid =
            QelStringAssignFormatted(&uri->addressText, "%s:%u", QelStringGetCStr(&uri->host),
                                     uri->port) != nullptr;
    return &uri->addressText;
}

const char* QelUriGetAddress(QelUri* uri)
{
    return QelStringGetCStr(QelUriGetAddressStr(uri));
}

bool QelUriAddParameter(QelUri* uri, const char* name, const char* value)
{
    QelVector_QelUriParam* v = &uri->parameters;
    const QelSizeT size = QelVector_QelUriParamSize(v);
    // Grows only when full, by doubling: capacity goes 0, 2, 4, 8. Growth may move the elements,
    // so pointers from the parameter getters should not be kept across this call.
    if (size == QelVector_QelUriParamCapacity(v) &&
        !QelVector_QelUriParamReserve(v, size ? 2 * size : 2))
        return false;
    QelUriParam param;
    if (!QelUriParamConstruct(&param, name, value, uri->allocator))
        return false;
    const bool added = QelVector_QelUriParamPushBack(v, &param);
    // The local pair is released whether or not the push succeeded; the list must hold its own
    // copy.
    QelUriParamDestruct(&param);
    return added;
}

void QelUriClearParameters(QelUri* uri)
{
    QelVector_QelUriParamClear(&uri->parameters);
}

const QelString* QelUriGetParameterStr(const QelUri* uri, const char* name)
{
    // Searches in stored order, so with ";a=1;a=2" a lookup of "a" finds "1". The second value can
    // be reached only by index.
    for (const QelUriParam* p = uri->parameters.begin; p != uri->parameters.end; ++p)
        if (QelStringEqualCStr(&p->name, name))
            return &p->value;
    return nullptr;
}

const char* QelUriGetParameter(const QelUri* uri, const char* name)
{
    const QelString* value = QelUriGetParameterStr(uri, name);
    return value ? QelStringGetCStr(value) : nullptr;
}

const QelString* QelUriGetTransportParamStr(const QelUri* uri)
{
    return QelUriGetParameterStr(uri, "transport");
}
const char* QelUriGetTransportParam(const QelUri* uri)
{
    return QelUriGetParameter(uri, "transport");
}
QelSizeT QelUriGetNumParameters(const QelUri* uri)
{
    return QelVector_QelUriParamSize(&uri->parameters);
}

const QelString* QelUriGetParameterNameStrAt(const QelUri* uri, QelSizeT index)
{
    // The index must be below QelUriGetNumParameters; it is used directly on the array. The same
    // holds for the three accessors that follow.
    return &uri->parameters.begin[index].name;
}

const QelString* QelUriGetParameterValueStrAt(const QelUri* uri, QelSizeT index)
{
    return &uri->parameters.begin[index].value;
}

const char* QelUriGetParameterNameAt(const QelUri* uri, QelSizeT index)
{
    return QelStringGetCStr(QelUriGetParameterNameStrAt(uri, index));
}

const char* QelUriGetParameterValueAt(const QelUri* uri, QelSizeT index)
{
    return QelStringGetCStr(QelUriGetParameterValueStrAt(uri, index));
}

// ---- text forms -------------------------------------------------------------

bool QelUriAppendToString(const QelUri* uri, QelString* string)
{
    return AppendToString(uri, string, true, true);
}

QelString* QelUriAsString(const QelUri* uri, QelString* string)
{
    // AppendToString adds to the end, so the old content has to be cleared first.
    QelStringAssignCStr(string, "");
    AppendToString(uri, string, true, true);
    return string;
}

QelSizeT QelUriAsStr(const QelUri* uri, char* buffer, QelSizeT size)
{
    QelPrintfBuffer out;
    QelPrintfBufferConstruct(&out, buffer, size);
    // Writes into the caller's buffer in one pass, without the temporary that the QelString
    // variants use.
    AppendText(uri, &out, true, true);
    return QelPrintfBufferGetStringLength(&out);
}

QelString* QelUriGetAuthorityStr(const QelUri* uri, QelString* string)
{
    QelStringAssignCStr(string, "");
    // Leaves out scheme and parameters, giving for example "bob@host:5000", or just "host" when
    // there is neither user nor port.
    AppendToString(uri, string, false, false);
    return string;
}

QelSizeT QelUriGetAuthority(const QelUri* uri, char* buffer, QelSizeT size)
{
    QelPrintfBuffer out;
    QelPrintfBufferConstruct(&out, buffer, size);
    AppendText(uri, &out, false, false);
    return QelPrintfBufferGetStringLength(&out);
}

// ---- comparison -------------------------------------------------------------

bool QelUriEqual(const QelUri* a, const QelUri* b)
{
    // User names keep their case here, unlike scheme and host. The cached address and the
    // allocator take no part, so building the address text never changes equality.
    return EqualIgnoringCase(&a->scheme, &b->scheme) && QelStringEqual(&a->user, &b->user) &&
           EqualIgnoringCase(&a->host, &b->host) && a->port == b->port &&
           QelVector_QelUriParamEqual(&a->parameters, &b->parameters);
}

bool QelUriLess(const QelUri* a, const QelUri* b)
{
    if (int c = CompareCaseAware(&a->scheme, &b->scheme, true))
        return c < 0;
    if (int c = CompareCaseAware(&a->user, &b->user, false))
        return c < 0;
    if (int c = CompareCaseAware(&a->host, &b->host, true))
        return c < 0;
    // Compared directly, because subtracting unsigned ports would wrap: 80 - 443 is a huge
    // positive number.
    if (a->port != b->port)
        return a->port < b->port;
    return QelVector_QelUriParamLess(&a->parameters, &b->parameters);
}

uint64_t QelUriHash(const QelUri* uri)
{
    // Equal ignores the host's case, so the hash must too.
    std::string lower(QelStringGetCStr(&uri->host), uri->host.length);
    for (char& c : lower)
        c = Lower(c);
    // A temporary QelString that borrows the characters of lower. It is not destructed, so lower
    // remains their sole owner and must outlive the hash call.
    const QelString host = {nullptr, lower.data(), lower.size(), lower.size()};
    // Scheme and parameters are left out, so URIs that differ only there share a hash. That is
    // allowed, since QelUriEqual still tells them apart; anything added here must be equal for
    // equal URIs.
    return QelStringHash(&uri->user) ^ QelStringHash(&host) ^ uri->port;
}
