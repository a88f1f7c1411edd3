#pragma once
// One-byte RTP header extensions (RFC 5285, profile 0xBEDE): the body
// builder, the parser that hands each element to the callback registered for
// its ID, and the system's own elements (TFRC, energy, session sequence).
//
// Element wire form: one octet with the ID (1..14) in bits 7-4 and the data
// length minus one in bits 3-0, then 1..16 data octets. A zero octet is
// padding, ID 15 ends the body. Bodies are padded with zero octets to a
// multiple of 4.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"

// The profile word of the one-byte form.
#define QEL_RTP_EXTENSION_PROFILE_ONE_BYTE 0xBEDE

// ---------------------------------------------------------------- body builder
// A view onto the body: the builder appends at the end of the data and makes
// the storage its own before writing, so copies may share storage freely.
struct QelRtpExtensionHeader
{
    QelDataBuffer buffer;
};

// capacity octets of new storage (32 when 0); NULL when it cannot be had.
QelRtpExtensionHeader* QelRtpExtensionHeaderConstruct(QelRtpExtensionHeader* body,
                                                      QelSizeT capacity, QelAllocator* allocator);
// Shares the source's storage (data and length), bit position 0.
QelRtpExtensionHeader* QelRtpExtensionHeaderConstructCopy(QelRtpExtensionHeader* dst,
                                                          const QelRtpExtensionHeader* src);
// Shares the buffer's storage; NULL when it has none or it has no allocator
// (the builder grows the body through the storage's own allocator).
QelRtpExtensionHeader*
QelRtpExtensionHeaderConstructFromUnpaddedBuffer(QelRtpExtensionHeader* body,
                                                 const QelDataBuffer* buffer);
void QelRtpExtensionHeaderDestruct(QelRtpExtensionHeader* body);

// Appends one element; false for an ID outside 1..14, a length outside
// 1..16 or when no room can be made.
bool QelRtpExtensionHeaderAddHeader(QelRtpExtensionHeader* body, unsigned id, const void* data,
                                    QelSizeT length);
// The body padded with zero octets to a multiple of 4, ready for
// QelRtpHeaderSetExtension. An empty body stays empty.
const QelDataBuffer* QelRtpExtensionHeaderGetBuffer(QelRtpExtensionHeader* body);
// The body as it stands, without padding.
const QelDataBuffer* QelRtpExtensionHeaderGetUnpaddedBuffer(const QelRtpExtensionHeader* body);
bool QelRtpExtensionHeaderIsEmpty(const QelRtpExtensionHeader* body);

// ---------------------------------------------------------------- parser
struct QelRtpExtensionHeaderParser;

// Called with a view of the element's data octets and the parse's target;
// true when the element was taken.
typedef bool (*QelRtpExtensionHeaderParserCallback)(QelRtpExtensionHeaderParser* parser,
                                                    const QelDataBuffer* elementData, void* target,
                                                    void* userData);

struct QelRtpExtensionHeaderParserEntry
{
    QelRtpExtensionHeaderParserCallback callback; // NULL: the ID is not in use
    void* userData;
};

struct QelRtpExtensionHeaderParser
{
    QelRtpExtensionHeaderParserEntry entries[14]; // IDs 1..14
};

QelRtpExtensionHeaderParser*
QelRtpExtensionHeaderParserConstruct(QelRtpExtensionHeaderParser* parser);
QelRtpExtensionHeaderParser*
QelRtpExtensionHeaderParserConstructCopy(QelRtpExtensionHeaderParser* dst,
                                         const QelRtpExtensionHeaderParser* src);
void QelRtpExtensionHeaderParserDestruct(QelRtpExtensionHeaderParser* parser);
// False for an ID outside 1..14; a NULL callback empties the entry.
bool QelRtpExtensionHeaderParserSetCallbackForId(QelRtpExtensionHeaderParser* parser, unsigned id,
                                                 QelRtpExtensionHeaderParserCallback callback,
                                                 void* userData);
// Walks the elements of a one-byte-form body and hands each to the callback
// of its ID; true when at least one callback took its element. A malformed
// body ends the walk; the elements before it have been delivered.
bool QelRtpExtensionHeaderParserParseExtension(QelRtpExtensionHeaderParser* parser,
                                               const QelDataBuffer* body, void* target);
