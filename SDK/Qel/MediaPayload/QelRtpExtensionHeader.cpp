/*
 * Builds and parses the body of one-byte RTP header extensions. On the building side AddHeader
 * appends elements to one growing buffer, and GetBuffer rounds the result up to whole 32-bit
 * words. On the receiving side the parser is a table of callbacks indexed by ID: SetCallbackForId
 * fills it, and ParseExtension then walks a body once, front to back, handing elements to the
 * callbacks it finds. The two sides share the ID check but no state.
 */
#include "QelRtpExtensionHeader.h"

#include <cstring>

#include "QelMediaPayloadLogInternal.h"

namespace
{

constexpr unsigned kMaxId = 14;
constexpr QelSizeT kMaxElementLength = 16;
constexpr QelSizeT kDefaultCapacity = 32;

// ID 0 marks padding and 15 ends the body, so neither can name an element.
bool ValidId(unsigned id)
{
    return id >= 1 && id <= kMaxId;
}

} // namespace

QelRtpExtensionHeader* QelRtpExtensionHeaderConstruct(QelRtpExtensionHeader* body,
                                                      QelSizeT capacity, QelAllocator* allocator)
{
    if (QelDataBufferConstruct(&body->buffer, capacity == 0 ? kDefaultCapacity : capacity,
                               allocator) == NULL)
        return NULL;
    return body;
}

QelRtpExtensionHeader* QelRtpExtensionHeaderConstructCopy(QelRtpExtensionHeader* dst,
                                                          const QelRtpExtensionHeader* src)
{
    QelDataBufferConstructCopy(&dst->buffer, &src->buffer);
    return dst;
}

QelRtpExtensionHeader* QelRtpExtensionHeaderConstructFromUnpaddedBuffer(QelRtpExtensionHeader* body,
                                                                        const QelDataBuffer* buffer)
{
    if (buffer->impl == NULL || QelDataBufferGetAllocator(buffer) == NULL)
        return NULL;
    QelDataBufferConstructCopy(&body->buffer, buffer);
    return body;
}

void QelRtpExtensionHeaderDestruct(QelRtpExtensionHeader* body)
{
    QelDataBufferDestruct(&body->buffer);
}

bool QelRtpExtensionHeaderAddHeader(QelRtpExtensionHeader* body, unsigned id, const void* data,
                                    QelSizeT length)
{
    // The 4-bit length field stores the length minus one: 1 becomes 0 and 16 becomes 15, so an
    // empty element has no encoding.
    if (!ValidId(id) || length < 1 || length > kMaxElementLength)
        return false;
    QelDataBuffer* b = &body->buffer;
    // With 5 octets used and 2 data octets to add, room below is (5 + 1 + 2 + 3) & ~3 = 8, an
    // exact fit; with 3 data octets it is 12 for the 9 needed.
    const QelSizeT used = QelDataBufferGetLength(b);
    // Room for the padding too, so that GetBuffer never has to grow.
    const QelSizeT room = (used + 1 + length + 3) & ~static_cast<QelSizeT>(3);
    QelAllocator* allocator = QelDataBufferGetAllocator(b);
    if (allocator == NULL || !QelDataBufferEnsureExclusiveCapacity(b, room, allocator))
        return false;
    // A copied body starts at bit position 0; without this step the new element would overwrite
    // the first one.
    QelDataBufferSetBitPosition(b, used * 8);
    // ID 3 with 2 data octets gives 3 << 4 | 1 = 0x31.
    QelDataBufferWriteBits8(b, static_cast<uint8_t>(id << 4 | (length - 1)), 8);
    QelDataBufferWriteBytes(b, data, length);
    return true;
}

const QelDataBuffer* QelRtpExtensionHeaderGetBuffer(QelRtpExtensionHeader* body)
{
    // Only a body this builder wrote has its position away from a word
    // boundary, and its storage has room for the padding.
    if (QelDataBufferGetBitPosition(&body->buffer) % 32 != 0)
        QelDataBufferWriteAlignBits(&body->buffer, false, 32);
    return &body->buffer;
}

const QelDataBuffer* QelRtpExtensionHeaderGetUnpaddedBuffer(const QelRtpExtensionHeader* body)
{
    return &body->buffer;
}

bool QelRtpExtensionHeaderIsEmpty(const QelRtpExtensionHeader* body)
{
    return QelDataBufferGetLength(&body->buffer) == 0;
}

QelRtpExtensionHeaderParser*
QelRtpExtensionHeaderParserConstruct(QelRtpExtensionHeaderParser* parser)
{
    memset(parser->entries, 0, sizeof parser->entries);
    return parser;
}

QelRtpExtensionHeaderParser*
QelRtpExtensionHeaderParserConstructCopy(QelRtpExtensionHeaderParser* dst,
                                         const QelRtpExtensionHeaderParser* src)
{
    // Callbacks and userData pointers are copied as they are, so both parsers refer to the same
    // user objects.
    memcpy(dst->entries, src->entries, sizeof dst->entries);
    return dst;
}

void QelRtpExtensionHeaderParserDestruct(QelRtpExtensionHeaderParser*) {}

bool QelRtpExtensionHeaderParserSetCallbackForId(QelRtpExtensionHeaderParser* parser, unsigned id,
                                                 QelRtpExtensionHeaderParserCallback callback,
                                                 void* userData)
{
    if (!ValidId(id))
        return false;
    parser->entries[id - 1].callback = callback;
    // An emptied entry keeps no pointer to the former user's data.
    parser->entries[id - 1].userData = callback == NULL ? NULL : userData;
    return true;
}

// Traced on 31 AA BB 00: octet 0x31 is ID 3 with l = 1, the callback gets AA BB, i moves from 0 to
// 3, the zero octet is skipped and the walk ends at 4.
bool QelRtpExtensionHeaderParserParseExtension(QelRtpExtensionHeaderParser* parser,
                                               const QelDataBuffer* body, void* target)
{
    const uint8_t* bytes = QelDataBufferGetDataConst(body);
    const QelSizeT length = QelDataBufferGetLength(body);
    bool taken = false;
    QelSizeT i = 0;
    while (i < length)
    {
        const uint8_t octet = bytes[i];
        const unsigned id = octet >> 4;
        const QelSizeT l = octet & 0x0F;
        if (id == 15)
        {
            QEL_LOG_DEBUG(g_qelMediaPayloadLog, "Extension ID 15 encountered; terminating parse");
            break;
        }
        if (id == 0)
        {
            // Only a full zero octet is padding; 0x05, say, has ID 0 with a length and stops the
            // walk.
            if (l == 0)
            {
                ++i;
                continue;
            }
            QEL_LOG_DEBUG(g_qelMediaPayloadLog,
                          "Non-padding extension header byte %x has ID field 0",
                          static_cast<unsigned>(octet));
            break;
        }
        // Octets after the header octet; i < length keeps this from wrapping. The element needs l
        // + 1 of them.
        const QelSizeT remaining = length - i - 1;
        if (remaining < l + 1)
        {
            QEL_LOG_DEBUG(g_qelMediaPayloadLog,
                          "Extension header length is wrong: field length is %lu, only %lu bytes "
                          "remain in compound header",
                          static_cast<unsigned long>(l), static_cast<unsigned long>(remaining));
            break;
        }
        // IDs 0 and 15 have left the loop body above, so the index is within 0..13.
        const QelRtpExtensionHeaderParserEntry& entry = parser->entries[id - 1];
        if (entry.callback == NULL)
        {
            QEL_LOG_DEBUG(g_qelMediaPayloadLog, "Extension header had unknown ID %u", id);
        }
        else
        {
            // The view lives only for the call: a callback that wants the data later has to make
            // its own buffer from it.
            QelDataBuffer element;
            if (QelDataBufferConstructSubbuffer(&element, body, i + 1, l + 1) == NULL)
                break;
            if (entry.callback(parser, &element, target, entry.userData))
                taken = true;
            QelDataBufferDestruct(&element);
        }
        // One header octet plus l + 1 data octets, also for an unknown ID, so later elements are
        // still reached.
        i += l + 2;
    }
    return taken;
}
