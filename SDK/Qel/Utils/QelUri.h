#pragma once
// QelUri names a signalling endpoint: scheme:user@host:port;name=value...
// Port 0 means none. Parameters keep the order they were added in and a name
// may occur twice. Scheme and host compare without regard to ASCII case.
#include <cstdint>

#include "QelString.h"
#include "QelVector.h"

struct QelUriParam
{
    QelString name;
    QelString value;
};

QelUriParam* QelUriParamConstruct(QelUriParam* param, const char* name, const char* value,
                                  QelAllocator* allocator);
QelUriParam* QelUriParamConstructCopy(QelUriParam* param, const QelUriParam* other);
void QelUriParamDestruct(QelUriParam* param);
QelUriParam* QelUriParamAssign(QelUriParam* param, const QelUriParam* other);
bool QelUriParamSwap(QelUriParam* a, QelUriParam* b);
bool QelUriParamEqual(const QelUriParam* a, const QelUriParam* b);
bool QelUriParamLess(const QelUriParam* a, const QelUriParam* b);
inline void QelUriParamDump(const QelUriParam*) {}

QEL_VECTOR_DECLARE(QelUriParam)
QEL_VECTOR_DECLARE_LESS(QelUriParam)

struct QelUri
{
    QelString scheme;
    QelString user; // empty when the URI has none
    QelString host;
    uint32_t port;         // 0: none
    QelString addressText; // "host:port", built on request
    bool addressValid;
    QelVector_QelUriParam parameters;
    QelAllocator* allocator;
};

// Constructors return the URI, or NULL (nothing to destroy) when an
// allocation or the parse fails.
QelUri* QelUriConstruct(QelUri* uri, const char* scheme, const char* user, const char* host,
                        uint32_t port, QelAllocator* allocator);
QelUri* QelUriConstructRavu(QelUri* uri, const char* user, const char* host, uint32_t port,
                            const char* transport, QelAllocator* allocator);
QelUri* QelUriConstructVize(QelUri* uri, const char* user, const char* host, uint32_t port,
                            const char* transport, QelAllocator* allocator);
// Texts of 256 bytes or more are refused.
QelUri* QelUriConstructCStr(QelUri* uri, const char* text, QelAllocator* allocator);
QelUri* QelUriConstructStr(QelUri* uri, const QelString* text, QelAllocator* allocator);
QelUri* QelUriConstructCopy(QelUri* dst, const QelUri* src);
QelUri* QelUriAssign(QelUri* dst, const QelUri* src);
void QelUriDestruct(QelUri* uri);
bool QelUriSwap(QelUri* a, QelUri* b);
inline void QelUriDump(const QelUri*) {}

const char* QelUriGetScheme(const QelUri* uri);
const QelString* QelUriGetSchemeStr(const QelUri* uri);
const char* QelUriGetName(const QelUri* uri); // NULL when there is no user
const QelString* QelUriGetNameStr(const QelUri* uri);
bool QelUriSetName(QelUri* uri, const char* user); // NULL empties the user
const char* QelUriGetHost(const QelUri* uri);
const QelString* QelUriGetHostStr(const QelUri* uri);
bool QelUriSetHost(QelUri* uri, const char* host);
uint32_t QelUriGetPort(const QelUri* uri);
void QelUriSetPort(QelUri* uri, uint32_t port);
// "host:port" (port written even when 0), cached until host or port change.
const QelString* QelUriGetAddressStr(QelUri* uri);
const char* QelUriGetAddress(QelUri* uri);

bool QelUriAddParameter(QelUri* uri, const char* name, const char* value);
void QelUriClearParameters(QelUri* uri);
const QelString* QelUriGetParameterStr(const QelUri* uri, const char* name); // first match or NULL
const char* QelUriGetParameter(const QelUri* uri, const char* name);
const QelString* QelUriGetTransportParamStr(const QelUri* uri);
const char* QelUriGetTransportParam(const QelUri* uri);
QelSizeT QelUriGetNumParameters(const QelUri* uri);
const QelString* QelUriGetParameterNameStrAt(const QelUri* uri, QelSizeT index);
const QelString* QelUriGetParameterValueStrAt(const QelUri* uri, QelSizeT index);
const char* QelUriGetParameterNameAt(const QelUri* uri, QelSizeT index);
const char* QelUriGetParameterValueAt(const QelUri* uri, QelSizeT index);

bool QelUriAppendToString(const QelUri* uri, QelString* string);
QelString* QelUriAsString(const QelUri* uri, QelString* string);
// Returns the length the whole text needs; size or more means it was cut.
QelSizeT QelUriAsStr(const QelUri* uri, char* buffer, QelSizeT size);
QelString* QelUriGetAuthorityStr(const QelUri* uri, QelString* string);
QelSizeT QelUriGetAuthority(const QelUri* uri, char* buffer, QelSizeT size);

bool QelUriEqual(const QelUri* a, const QelUri* b);
bool QelUriLess(const QelUri* a, const QelUri* b);
// Equal URIs hash equally: the host enters lower-cased.
uint64_t QelUriHash(const QelUri* uri);

// Lists of URIs (listeners of a signalling stack, conference members).
QEL_VECTOR_DECLARE(QelUri)
