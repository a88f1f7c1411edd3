/*
 * Builds, copies, encodes and decodes the RTCP source description body. Ownership is nested: the
 * body owns a vector of chunks, a chunk a vector of items, and an item its text, so constructing,
 * copying and destroying pass down level by level. For sending, the packet length is computed
 * first and the chunks are then written into a buffer of that size. For receiving, the chunks
 * already held are refilled from the octets. PRIV items travel as ordinary item text and are split
 * into prefix and value, or joined again, by a separate set of functions.
 */
#include "QelRtcpSdes.h"

#include <cstring>

#include "QelRtcpCodecInternal.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelRtcpSdesItem)
QEL_VECTOR_DEFINE(QelRtcpSdesChunk)

// ---------------------------------------------------------------- item

QelRtcpSdesItem* QelRtcpSdesItemConstructDefault(QelRtcpSdesItem* item, QelAllocator* allocator)
{
    item->type = 0;
    QelStringConstructDefault(&item->text, allocator);
    return item;
}

// The text is the step that can fail, so it goes first: on NULL nothing in dst has been
// constructed and dst must not be destructed.
QelRtcpSdesItem* QelRtcpSdesItemConstructCopy(QelRtcpSdesItem* dst, const QelRtcpSdesItem* src)
{
    if (!QelStringConstructCopy(&dst->text, &src->text))
        return nullptr;
    dst->type = src->type;
    return dst;
}

// The type changes after the text has been taken over, so a failed assignment does not pair the
// new type with the old text.
QelRtcpSdesItem* QelRtcpSdesItemAssign(QelRtcpSdesItem* dst, const QelRtcpSdesItem* src)
{
    if (!QelStringAssign(&dst->text, &src->text))
        return nullptr;
    dst->type = src->type;
    return dst;
}

void QelRtcpSdesItemDestruct(QelRtcpSdesItem* item)
{
    QelStringDestruct(&item->text);
}

bool QelRtcpSdesItemEqual(const QelRtcpSdesItem*, const QelRtcpSdesItem*)
{
    // No return statement follows, so control must not come back from this call.
    QelDoAssert_("RTCP SDES items have no equality", __func__, __FILE__, __LINE__);
}

// The length travels in one octet, so 255 octets pass and 256 are refused before the item is
// touched. Since strlen measures the text, a zero octet cannot be part of it.
bool QelRtcpSdesItemSetText(QelRtcpSdesItem* item, const char* text)
{
    return strlen(text) < 256 && QelStringAssignCStr(&item->text, text) != nullptr;
}

// ---------------------------------------------------------------- chunk

QelRtcpSdesChunk* QelRtcpSdesChunkConstructDefault(QelRtcpSdesChunk* chunk, QelAllocator* allocator)
{
    chunk->source = 0;
    QelVector_QelRtcpSdesItemConstructDefault(&chunk->items, allocator);
    return chunk;
}

// As for items, the vector is the step that can fail; on NULL dst holds nothing to destruct.
QelRtcpSdesChunk* QelRtcpSdesChunkConstructCopy(QelRtcpSdesChunk* dst, const QelRtcpSdesChunk* src)
{
    if (!QelVector_QelRtcpSdesItemConstructCopy(&dst->items, &src->items))
        return nullptr;
    dst->source = src->source;
    return dst;
}

QelRtcpSdesChunk* QelRtcpSdesChunkAssign(QelRtcpSdesChunk* dst, const QelRtcpSdesChunk* src)
{
    if (!QelVector_QelRtcpSdesItemAssign(&dst->items, &src->items))
        return nullptr;
    dst->source = src->source;
    return dst;
}

void QelRtcpSdesChunkDestruct(QelRtcpSdesChunk* chunk)
{
    QelVector_QelRtcpSdesItemDestruct(&chunk->items);
}

bool QelRtcpSdesChunkEqual(const QelRtcpSdesChunk*, const QelRtcpSdesChunk*)
{
    QelDoAssert_("RTCP SDES chunks have no equality", __func__, __FILE__, __LINE__);
}

bool QelRtcpSdesChunkSetItems(QelRtcpSdesChunk* chunk, const QelVector_QelRtcpSdesItem* items)
{
    return QelVector_QelRtcpSdesItemAssign(&chunk->items, items) != nullptr;
}

// ---------------------------------------------------------------- SDES body

QelRtcpSdes* QelRtcpSdesConstructDefault(QelRtcpSdes* sdes, QelAllocator* allocator)
{
    // The tag must be right from construction on, because the length, write and read functions
    // check the subpacket's type before they touch the chunks.
    sdes->type = QEL_RTCP_SDES;
    QelVector_QelRtcpSdesChunkConstructDefault(&sdes->chunks, allocator);
    return sdes;
}

QelRtcpSdes* QelRtcpSdesConstructCopy(QelRtcpSdes* dst, const QelRtcpSdes* src)
{
    if (!QelVector_QelRtcpSdesChunkConstructCopy(&dst->chunks, &src->chunks))
        return nullptr;
    dst->type = QEL_RTCP_SDES;
    return dst;
}

// The type is left alone, as dst must already be a constructed SDES body.
QelRtcpSdes* QelRtcpSdesAssign(QelRtcpSdes* dst, const QelRtcpSdes* src)
{
    return QelVector_QelRtcpSdesChunkAssign(&dst->chunks, &src->chunks) ? dst : nullptr;
}

void QelRtcpSdesDestruct(QelRtcpSdes* sdes)
{
    QelVector_QelRtcpSdesChunkDestruct(&sdes->chunks);
}

bool QelRtcpSdesSetChunks(QelRtcpSdes* sdes, const QelVector_QelRtcpSdesChunk* chunks)
{
    return QelVector_QelRtcpSdesChunkAssign(&sdes->chunks, chunks) != nullptr;
}

QEL_RTCP_DEFINE_GENERIC_SLOTS_(QelRtcpSdes, sdes, QEL_RTCP_SDES)

namespace
{

// SSRC, the items, then a null octet and null padding to a whole word.
size_t ChunkLength(const QelRtcpSdesChunk* chunk)
{
    // With one item of 5 octets, items is 2 + 5 = 7, the null octet makes 8 and the chunk takes 4
    // + 8 = 12. A text of 6 octets gives 9, rounded up to 12, so 16 in all. A chunk without items
    // still takes 4 + 4 = 8.
    size_t items = 0;
    for (const QelRtcpSdesItem* item = chunk->items.begin; item != chunk->items.end; ++item)
        items += 2 + item->text.length;
    return 4 + QelRtcpRoundUp4_(items + 1);
}

} // namespace

size_t QelRtcpSdesGetPacketLength(const QelRtcpSubpacket* sub)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_SDES);
    size_t length = QEL_RTCP_HEADER_LENGTH;
    for (const QelRtcpSdesChunk* c = sub->sdes.chunks.begin; c != sub->sdes.chunks.end; ++c)
        length += ChunkLength(c);
    return length;
}

// The length handed to the header writer and the steps taken below both come from ChunkLength; the
// item loop must write exactly what that function counts, or the chunks would no longer line up
// with the announced length.
bool QelRtcpSdesWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_SDES);
    const QelVector_QelRtcpSdesChunk* chunks = &sub->sdes.chunks;
    uint8_t* p = QelRtcpWriteSubpacketHeader_(
        bytes, static_cast<unsigned>(QelVector_QelRtcpSdesChunkSize(chunks)), QEL_RTCP_SDES,
        QelRtcpSdesGetPacketLength(sub));
    // Without a header there is no cursor to write through, so no chunk is attempted.
    if (p == nullptr)
        return false;
    for (const QelRtcpSdesChunk* c = chunks->begin; c != chunks->end; ++c)
    {
        // Taken before p moves. For one item of 6 octets the loop writes 4 + 2 + 6 = 12 octets
        // while chunkEnd lies at 16, which leaves four zero octets as terminator and padding.
        uint8_t* const chunkEnd = p + ChunkLength(c);
        QelWriteUint32(&p, c->source);
        for (const QelRtcpSdesItem* item = c->items.begin; item != c->items.end; ++item)
        {
            QelWriteUint8(&p, static_cast<uint8_t>(item->type));
            // The cast keeps the value only while the text stays below 256 octets, the rule that
            // the item's text setter enforces.
            QelWriteUint8(&p, static_cast<uint8_t>(item->text.length));
            QelRtcpWriteString_(&p, &item->text);
        }
        // The terminating null and the padding are already zero.
        p = chunkEnd;
    }
    return true;
}

// Reads count chunks from the octets between begin and end, and succeeds only if they use up the
// whole body. On false the subpacket may hold a mixture of old and newly read chunks, so its
// contents must not be used.
bool QelRtcpSdesAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                                 size_t end, int, int count)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_SDES);
    QelRtcpReader_ reader(bytes, begin, end);
    QelVector_QelRtcpSdesChunk* chunks = &sub->sdes.chunks;
    QelAllocator* allocator = chunks->allocator;
    // Chunks already held are re-filled in place, keeping their storage.
    if (static_cast<size_t>(count) < QelVector_QelRtcpSdesChunkSize(chunks))
        QelVector_QelRtcpSdesChunkEraseRange(chunks, chunks->begin + count, chunks->end);
    for (int i = 0; i < count; ++i)
    {
        if (static_cast<size_t>(i) == QelVector_QelRtcpSdesChunkSize(chunks))
        {
            // The vector is given an empty chunk to copy, and the local one is destructed whether
            // or not the push succeeded. The chunk is then filled inside the vector, on the same
            // path as a reused one.
            QelRtcpSdesChunk fresh;
            QelRtcpSdesChunkConstructDefault(&fresh, allocator);
            const bool pushed = QelVector_QelRtcpSdesChunkPushBack(chunks, &fresh);
            QelRtcpSdesChunkDestruct(&fresh);
            if (!pushed)
                return false;
        }
        // Fetched after the push, which may move the vector's storage.
        QelRtcpSdesChunk* chunk = QelVector_QelRtcpSdesChunkAt(chunks, i);
        // Padding is measured from the start of the chunk, so this position has to be kept until
        // the items have been read.
        const size_t chunkStart = reader.pos;
        if (!reader.Read32(&chunk->source))
            return false;
        size_t items = 0;
        for (;;)
        {
            uint8_t type;
            // Running out of octets here means that the chunk has no terminating null, which makes
            // the body malformed.
            if (!reader.Read8(&type))
                return false;
            if (type == 0)
                break; // the null octet ends the chunk (also right after the SSRC)
            // A type above PRIV is refused before its length octet is read. A length of 5 needs at
            // least 6 remaining octets: with exactly 5 the text would fit but the terminator would
            // not.
            uint8_t length;
            // The text must leave room for the terminating null.
            if (type > QEL_RTCP_SDES_PRIV || !reader.Read8(&length) || reader.Remaining() <= length)
                return false;
            if (items == QelVector_QelRtcpSdesItemSize(&chunk->items))
            {
                QelRtcpSdesItem fresh;
                QelRtcpSdesItemConstructDefault(&fresh, allocator);
                const bool pushed = QelVector_QelRtcpSdesItemPushBack(&chunk->items, &fresh);
                QelRtcpSdesItemDestruct(&fresh);
                if (!pushed)
                    return false;
            }
            // The counter serves as index of the item being filled and, after the loop, as the
            // number of items read.
            QelRtcpSdesItem* item = QelVector_QelRtcpSdesItemAt(&chunk->items, items++);
            item->type = type;
            if (!reader.ReadString(length, &item->text))
                return false;
        }
        // A reused chunk can hold more items than this packet brought. If it had 3 and 1 was read,
        // the last 2 are erased here, so that no item of an earlier packet survives.
        QelVector_QelRtcpSdesItem* v = &chunk->items;
        QelVector_QelRtcpSdesItemEraseRange(v, v->begin + items, v->end);
        // The next chunk starts at the next word boundary of this one; the
        // padding octets are not inspected.
        const size_t next = chunkStart + QelRtcpRoundUp4_(reader.pos - chunkStart);
        // If 13 octets were read since chunkStart, the boundary lies at 16 and 3 octets are
        // skipped; if 12 were read, none are.
        if (!reader.Skip(next - reader.pos))
            return false;
    }
    // The list of items ends with one or more null octets: some peers
    // write more of them than the next word boundary needs, so null octets
    // after the last chunk are accepted as part of its terminator. Anything
    // else must not follow (with a count of 0 the body must be empty).
    while (count != 0 && !reader.AtEnd() && *reader.Cursor() == 0)
        reader.Skip(1);
    return reader.AtEnd();
}

// ---------------------------------------------------------------- PRIV

QelRtcpSdesItemPriv* QelRtcpSdesItemPrivConstructDefault(QelRtcpSdesItemPriv* priv,
                                                         QelAllocator* allocator)
{
    // The prefix length is a value of its own and is not derived from the prefix string, so
    // whoever fills the prefix has to set it too.
    priv->prefixLen = 0;
    QelStringConstructDefault(&priv->prefix, allocator);
    QelStringConstructDefault(&priv->text, allocator);
    return priv;
}

QelRtcpSdesItemPriv* QelRtcpSdesItemPrivConstructCopy(QelRtcpSdesItemPriv* dst,
                                                      const QelRtcpSdesItemPriv* src)
{
    if (!QelStringConstructCopy(&dst->prefix, &src->prefix))
        return nullptr;
    if (!QelStringConstructCopy(&dst->text, &src->text))
    {
        // The prefix was already built, and after NULL the caller will not destruct dst, so it has
        // to be released here.
        QelStringDestruct(&dst->prefix);
        return nullptr;
    }
    dst->prefixLen = src->prefixLen;
    return dst;
}

QelRtcpSdesItemPriv* QelRtcpSdesItemPrivAssign(QelRtcpSdesItemPriv* dst,
                                               const QelRtcpSdesItemPriv* src)
{
    if (!QelStringAssign(&dst->prefix, &src->prefix) || !QelStringAssign(&dst->text, &src->text))
        return nullptr;
    dst->prefixLen = src->prefixLen;
    return dst;
}

void QelRtcpSdesItemPrivDestruct(QelRtcpSdesItemPriv* priv)
{
    QelStringDestruct(&priv->prefix);
    QelStringDestruct(&priv->text);
}

// Expects priv unconstructed and leaves nothing constructed in it when it returns NULL. The octets
// 3, 'a', 'b', 'c', 'x', 'y' give prefixLen 3, the prefix "abc" and the text "xy".
QelRtcpSdesItemPriv* QelRtcpSdesItemPrivConstructItem(QelRtcpSdesItemPriv* priv,
                                                      const QelRtcpSdesItem* item)
{
    const QelString* text = &item->text;
    if (text->length < 2)
        return nullptr;
    // The cast through uint8_t matters where char is signed: an octet of 200 would otherwise turn
    // negative and then into a huge size_t.
    const size_t prefixLen = static_cast<uint8_t>(text->data[0]);
    // Equality passes: 4 octets with a prefix length of 3 are all prefix, and the value is empty.
    if (text->length < 1 + prefixLen)
        return nullptr;
    QelAllocator* allocator = text->allocator;
    if (!QelStringConstructSubstring(&priv->prefix, text, 1, prefixLen, allocator))
        return nullptr;
    if (!QelStringConstructSubstring(&priv->text, text, 1 + prefixLen, QEL_STRING_NPOS, allocator))
    {
        QelStringDestruct(&priv->prefix);
        return nullptr;
    }
    priv->prefixLen = static_cast<uint8_t>(prefixLen);
    return priv;
}

// Encodes the first prefixLen octets of the prefix, not the whole string: "abcdef" with prefixLen
// 3 gives 3, 'a', 'b', 'c' and then the text. The sum 1 + prefixLen + text length must stay below
// 256 to fit an item, and this is left to the caller. If an append fails, the item's text may be
// partly built.
bool QelRtcpSdesItemPrivWriteToItem(const QelRtcpSdesItemPriv* priv, QelRtcpSdesItem* item)
{
    if (priv->prefixLen > priv->prefix.length)
        return false;
    const char prefixLen = static_cast<char>(priv->prefixLen);
    return QelStringAssignCStrLen(&item->text, &prefixLen, 1) &&
           QelStringAppendCStrLen(&item->text, QelStringGetCStr(&priv->prefix), priv->prefixLen) &&
           QelStringAppend(&item->text, &priv->text);
}

// Leaves prefixLen as it was; the caller sets it to match before encoding, as in the variant for C
// strings.
bool QelRtcpSdesItemPrivSetPrefix(QelRtcpSdesItemPriv* priv, const QelString* prefix)
{
    return QelStringAssign(&priv->prefix, prefix) != nullptr;
}

bool QelRtcpSdesItemPrivSetPrefixCStr(QelRtcpSdesItemPriv* priv, const char* prefix)
{
    return QelStringAssignCStr(&priv->prefix, prefix) != nullptr;
}

bool QelRtcpSdesItemPrivSetText(QelRtcpSdesItemPriv* priv, const QelString* text)
{
    return QelStringAssign(&priv->text, text) != nullptr;
}

bool QelRtcpSdesItemPrivSetTextCStr(QelRtcpSdesItemPriv* priv, const char* text)
{
    return QelStringAssignCStr(&priv->text, text) != nullptr;
}
