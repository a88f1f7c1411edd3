/*
 * Declares the data model of a source description: a body of chunks, one for each described
 * source, and in each chunk typed text items. The objects are plain structs handled by free
 * functions: storage is first constructed, by default or as a copy, may then be assigned to, and
 * is finally destructed. The getters hand out pointers into the object itself, while the setters
 * that take strings or vectors copy and report failure by their result. The decoded PRIV form
 * stands apart and is converted from and to an item explicitly.
 */
#pragma once
// Source descriptions (RFC 3550 section 6.5): chunks of items, and the PRIV
// item's decoded form.
#include <cstdint>

#include "QelRtcpTypes.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

// These values go on the wire as the item's type octet. 0 is missing because a null octet ends a
// chunk's items, and the reader rejects any type above PRIV.
enum
{
    QEL_RTCP_SDES_CNAME = 1,
    QEL_RTCP_SDES_NAME = 2,
    QEL_RTCP_SDES_EMAIL = 3,
    QEL_RTCP_SDES_PHONE = 4,
    QEL_RTCP_SDES_LOC = 5,
    QEL_RTCP_SDES_TOOL = 6,
    QEL_RTCP_SDES_NOTE = 7,
    QEL_RTCP_SDES_PRIV = 8,
};

// On the wire an item is a type octet, a length octet and the text, without a terminating null of
// its own.
struct QelRtcpSdesItem
{
    // Wider than the octet it is written as; just the low 8 bits are sent.
    int type;
    QelString text; // below 256 octets
};

QelRtcpSdesItem* QelRtcpSdesItemConstructDefault(QelRtcpSdesItem* item, QelAllocator* allocator);
// The copy constructors expect dst unconstructed, the assignments expect it constructed. Both
// return NULL on failure, otherwise dst.
QelRtcpSdesItem* QelRtcpSdesItemConstructCopy(QelRtcpSdesItem* dst, const QelRtcpSdesItem* src);
QelRtcpSdesItem* QelRtcpSdesItemAssign(QelRtcpSdesItem* dst, const QelRtcpSdesItem* src);
void QelRtcpSdesItemDestruct(QelRtcpSdesItem* item);
// Items are held in vectors only for copying: comparing them is a
// programming error.
bool QelRtcpSdesItemEqual(const QelRtcpSdesItem* a, const QelRtcpSdesItem* b);
// An item stores no allocator of its own; the one of its text stands for the whole item.
inline QelAllocator* QelRtcpSdesItemGetAllocator(const QelRtcpSdesItem* item)
{
    return item->text.allocator;
}
inline int QelRtcpSdesItemGetType(const QelRtcpSdesItem* item)
{
    return item->type;
}
// Takes any value and reports success; for a peer using this reader the type must lie between 1
// and 8.
inline bool QelRtcpSdesItemSetType(QelRtcpSdesItem* item, int type)
{
    item->type = type;
    return true;
}
inline const QelString* QelRtcpSdesItemGetText(const QelRtcpSdesItem* item)
{
    return &item->text;
}
// Counts the text alone; on the wire the item takes 2 octets more.
inline size_t QelRtcpSdesItemGetSize(const QelRtcpSdesItem* item)
{
    return item->text.length;
}
// False for a text of 256 octets or more.
bool QelRtcpSdesItemSetText(QelRtcpSdesItem* item, const char* text);

QEL_VECTOR_DECLARE(QelRtcpSdesItem)

struct QelRtcpSdesChunk
{
    // SSRC of the source that the items describe.
    uint32_t source;
    QelVector_QelRtcpSdesItem items;
};

QelRtcpSdesChunk* QelRtcpSdesChunkConstructDefault(QelRtcpSdesChunk* chunk,
                                                   QelAllocator* allocator);
QelRtcpSdesChunk* QelRtcpSdesChunkConstructCopy(QelRtcpSdesChunk* dst, const QelRtcpSdesChunk* src);
QelRtcpSdesChunk* QelRtcpSdesChunkAssign(QelRtcpSdesChunk* dst, const QelRtcpSdesChunk* src);
void QelRtcpSdesChunkDestruct(QelRtcpSdesChunk* chunk);
// Programming error, as for items.
bool QelRtcpSdesChunkEqual(const QelRtcpSdesChunk* a, const QelRtcpSdesChunk* b);
inline QelAllocator* QelRtcpSdesChunkGetAllocator(const QelRtcpSdesChunk* chunk)
{
    return chunk->items.allocator;
}
inline uint32_t QelRtcpSdesChunkGetSource(const QelRtcpSdesChunk* chunk)
{
    return chunk->source;
}
inline bool QelRtcpSdesChunkSetSource(QelRtcpSdesChunk* chunk, uint32_t source)
{
    chunk->source = source;
    return true;
}
// Gives the chunk's own vector, so changes made through it take effect at once and end with the
// chunk.
inline QelVector_QelRtcpSdesItem* QelRtcpSdesChunkGetItems(QelRtcpSdesChunk* chunk)
{
    return &chunk->items;
}
// Replaces all items by copies; the caller keeps its vector.
bool QelRtcpSdesChunkSetItems(QelRtcpSdesChunk* chunk, const QelVector_QelRtcpSdesItem* items);

QEL_VECTOR_DECLARE(QelRtcpSdesChunk)

struct QelRtcpSdes
{
    // Set by the constructors and not changed by assignment.
    QelRtcpSubpacketType type; // QEL_RTCP_SDES
    QelVector_QelRtcpSdesChunk chunks;
};

QelRtcpSdes* QelRtcpSdesConstructDefault(QelRtcpSdes* sdes, QelAllocator* allocator);
QelRtcpSdes* QelRtcpSdesConstructCopy(QelRtcpSdes* dst, const QelRtcpSdes* src);
QelRtcpSdes* QelRtcpSdesAssign(QelRtcpSdes* dst, const QelRtcpSdes* src);
void QelRtcpSdesDestruct(QelRtcpSdes* sdes);
inline QelAllocator* QelRtcpSdesGetAllocator(const QelRtcpSdes* sdes)
{
    return sdes->chunks.allocator;
}
// The chunk pointers inside this vector may become invalid when it grows, so fetch them again
// after adding one.
inline QelVector_QelRtcpSdesChunk* QelRtcpSdesGetChunks(QelRtcpSdes* sdes)
{
    return &sdes->chunks;
}
bool QelRtcpSdesSetChunks(QelRtcpSdes* sdes, const QelVector_QelRtcpSdesChunk* chunks);

// A PRIV item's text decoded: prefix length octet, prefix, value.
struct QelRtcpSdesItemPriv
{
    // How many octets of prefix get encoded. It may be smaller than the prefix's length, which
    // cuts the prefix, but encoding fails if it is larger.
    uint8_t prefixLen;
    QelString prefix;
    QelString text;
};

QelRtcpSdesItemPriv* QelRtcpSdesItemPrivConstructDefault(QelRtcpSdesItemPriv* priv,
                                                         QelAllocator* allocator);
QelRtcpSdesItemPriv* QelRtcpSdesItemPrivConstructCopy(QelRtcpSdesItemPriv* dst,
                                                      const QelRtcpSdesItemPriv* src);
QelRtcpSdesItemPriv* QelRtcpSdesItemPrivAssign(QelRtcpSdesItemPriv* dst,
                                               const QelRtcpSdesItemPriv* src);
void QelRtcpSdesItemPrivDestruct(QelRtcpSdesItemPriv* priv);
// Decodes an item's text (with the item's allocator); NULL when the text is
// shorter than 2 octets or than its prefix.
QelRtcpSdesItemPriv* QelRtcpSdesItemPrivConstructItem(QelRtcpSdesItemPriv* priv,
                                                      const QelRtcpSdesItem* item);
// Replaces the item's text by the encoding (prefixLen must not exceed the
// prefix's length); setting the item's type to PRIV is the caller's.
bool QelRtcpSdesItemPrivWriteToItem(const QelRtcpSdesItemPriv* priv, QelRtcpSdesItem* item);
// The prefix's allocator stands for both strings.
inline QelAllocator* QelRtcpSdesItemPrivGetAllocator(const QelRtcpSdesItemPriv* priv)
{
    return priv->prefix.allocator;
}
inline uint8_t QelRtcpSdesItemPrivGetPrefixLen(const QelRtcpSdesItemPriv* priv)
{
    return priv->prefixLen;
}
// Not checked here against the prefix, so length and prefix can be set in either order; the check
// comes when the item is written.
inline bool QelRtcpSdesItemPrivSetPrefixLen(QelRtcpSdesItemPriv* priv, uint8_t value)
{
    priv->prefixLen = value;
    return true;
}
inline const QelString* QelRtcpSdesItemPrivGetPrefix(const QelRtcpSdesItemPriv* priv)
{
    return &priv->prefix;
}
inline const QelString* QelRtcpSdesItemPrivGetText(const QelRtcpSdesItemPriv* priv)
{
    return &priv->text;
}
// None of the four setters touches prefixLen. Those taking a C string end at its first null octet,
// so binary values need the QelString forms.
bool QelRtcpSdesItemPrivSetPrefix(QelRtcpSdesItemPriv* priv, const QelString* prefix);
bool QelRtcpSdesItemPrivSetPrefixCStr(QelRtcpSdesItemPriv* priv, const char* prefix);
bool QelRtcpSdesItemPrivSetText(QelRtcpSdesItemPriv* priv, const QelString* text);
bool QelRtcpSdesItemPrivSetTextCStr(QelRtcpSdesItemPriv* priv, const char* text);
