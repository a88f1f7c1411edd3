/*
 * Keeps the parts of one media payload in a hash map from four-character keys to descriptions,
 * each a key with a byte buffer, and fills such a payload from a received RTP packet. Filling
 * starts with an empty map, stores the packet body under its own key and then hands the payload to
 * the connection's header-extension parser. Entries are read back as pointers into the map, so
 * they last no longer than the entry itself. No lock is taken in this code; the one variable
 * shared by all calls is the cached log category, which is atomic.
 */
#include "QelMediaPayload.h"

#include <atomic>
#include <cstring>

#include "QelMediaConnection.h"
#include "QelRtpExtensionHeader.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"

// Has to come before the typedefs and functions below, which use the map and pair types it
// defines.
QEL_UNORDERED_DEFINE(QelMediaFormatKey, QelMediaDescription)

namespace
{

typedef QelUnordered_QelMediaFormatKey__QelMediaDescription Map;
typedef QelPair_QelMediaFormatKey__QelMediaDescription Pair;

// The profile value that marks the one-byte RTP header extension form of RFC 8285. The two-byte
// form has a different value and therefore ends in the unknown type log line.
constexpr uint16_t kOneByteProfile = 0xBEDE;

QelSizeT Hash(const QelMediaFormatKey* key)
{
    return QelMediaFormatKeyHash(key);
}

// The receive path logs under the client's category, once it is registered.
QelLogCategory ClientCategory()
{
    // Stays invalid until the name lookup succeeds, so every call before registration looks the
    // name up again. Relaxed order is enough because no other data is published through this
    // value; threads that race here merely repeat the lookup.
    static std::atomic<QelLogCategory> cached{QEL_LOG_CATEGORY_INVALID};
    QelLogCategory c = cached.load(std::memory_order_relaxed);
    if (c == QEL_LOG_CATEGORY_INVALID)
    {
        c = QelLogGetCategoryByName("QelClient");
        cached.store(c, std::memory_order_relaxed);
    }
    return c;
}

// The listener check comes first, so the format arguments are not evaluated when nobody listens.
// The function name is a parameter because some callers log under a name other than their own.
#define CLIENT_LOG(level, function, ...)                                                           \
    do                                                                                             \
    {                                                                                              \
        const QelLogCategory category = ClientCategory();                                          \
        if (QelLogHasListener_((level), category))                                                 \
            QelLogDoFormatted_((level), category, __FILE__, __LINE__, (function), __VA_ARGS__);    \
    } while (0)

} // namespace

QelSizeT QelMediaFormatKeyHash(const QelMediaFormatKey* key)
{
    // The weights 1 to 4 make the position of a character count: "AB" gives 65 + 2 * 66 = 197,
    // while "BA" gives 66 + 2 * 65 = 196. The sum is at most 255 * 10 = 2550, so it cannot
    // overflow.
    const uint32_t k = *key;
    return static_cast<uint32_t>((k & 0xFF) + 2 * ((k >> 8) & 0xFF) + 3 * ((k >> 16) & 0xFF) +
                                 4 * (k >> 24));
}

QelMediaFormatKey QelMediaFormatKeyFromCStr(const char* text)
{
    // The first character lands in the lowest byte, so "AB" becomes 0x4241. Shorter texts leave
    // the upper bytes zero, and characters after the fourth are ignored. The cast to uint8_t keeps
    // a character above 0x7F from being sign-extended over the other bytes.
    uint32_t key = 0;
    for (int i = 0; i < 4 && text[i] != '\0'; ++i)
        key |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * i);
    return key;
}

QelMediaDescription* QelMediaDescriptionConstruct(QelMediaDescription* d, QelMediaFormatKey type,
                                                  QelSizeT capacity, QelAllocator* allocator)
{
    d->type = type;
    if (QelDataBufferConstruct(&d->data, capacity, allocator) == NULL)
        return NULL;
    // The length is set to the full capacity, so the data counts as present although nothing has
    // been written yet; the caller has to fill it.
    QelDataBufferSetLength(&d->data, capacity);
    return d;
}

QelMediaDescription* QelMediaDescriptionConstructCStr(QelMediaDescription* d,
                                                      const char* fourCharacters, QelSizeT capacity,
                                                      QelAllocator* allocator)
{
    return QelMediaDescriptionConstruct(d, QelMediaFormatKeyFromCStr(fourCharacters), capacity,
                                        allocator);
}

QelMediaDescription* QelMediaDescriptionConstructFromBuffer(QelMediaDescription* d,
                                                            QelMediaFormatKey type,
                                                            const void* bytes, QelSizeT length,
                                                            QelAllocator* allocator)
{
    if (QelMediaDescriptionConstruct(d, type, length, allocator) == NULL)
        return NULL;
    // An empty description may come with a NULL pointer, which memcpy must not be given even for
    // zero bytes.
    if (length > 0)
        memcpy(QelDataBufferGetData(&d->data), bytes, length);
    return d;
}

QelMediaDescription* QelMediaDescriptionConstructFromDataBuffer(QelMediaDescription* d,
                                                                QelMediaFormatKey type,
                                                                const QelDataBuffer* dataBuffer)
{
    d->type = type;
    QelDataBufferConstructCopy(&d->data, dataBuffer);
    return d;
}

QelMediaDescription* QelMediaDescriptionConstructCopy(QelMediaDescription* d,
                                                      const QelMediaDescription* other)
{
    return QelMediaDescriptionConstructFromDataBuffer(d, other->type, &other->data);
}

QelMediaDescription* QelMediaDescriptionAssign(QelMediaDescription* d,
                                               const QelMediaDescription* other)
{
    // The buffer goes first because only it can fail; the type then still holds its old value when
    // NULL is returned.
    if (QelDataBufferAssign(&d->data, &other->data) == NULL)
        return NULL;
    d->type = other->type;
    return d;
}

void QelMediaDescriptionDestruct(QelMediaDescription* d)
{
    QelDataBufferDestruct(&d->data);
}

bool QelMediaDescriptionSwap(QelMediaDescription* a, QelMediaDescription* b)
{
    // Exchanges the structs by plain assignment instead of the copy functions above, so there is
    // no failure to report.
    QelMediaDescription t = *a;
    *a = *b;
    *b = t;
    return true;
}

bool QelMediaDescriptionEqual(const QelMediaDescription* a, const QelMediaDescription* b)
{
    return a->type == b->type && QelDataBufferEqual(&a->data, &b->data);
}

bool QelMediaDescriptionLess(const QelMediaDescription* a, const QelMediaDescription* b)
{
    // Keys compare as numbers, with the last character weighing most, so the order is not
    // alphabetical: "BA" (0x4142) sorts before "AB" (0x4241).
    if (a->type != b->type)
        return a->type < b->type;
    return QelDataBufferLess(&a->data, &b->data);
}

QelMediaFormatKey QelMediaDescriptionGetType(const QelMediaDescription* d)
{
    return d->type;
}

QelSizeT QelMediaDescriptionGetDataLen(const QelMediaDescription* d)
{
    return QelDataBufferGetLength(&d->data);
}

QelDataBuffer* QelMediaDescriptionGetData(QelMediaDescription* d)
{
    return &d->data;
}

const QelDataBuffer* QelMediaDescriptionGetDataConst(const QelMediaDescription* d)
{
    return &d->data;
}

uint8_t* QelMediaDescriptionGetDataPtr(QelMediaDescription* d)
{
    return QelDataBufferGetData(&d->data);
}

const uint8_t* QelMediaDescriptionGetDataPtrConst(const QelMediaDescription* d)
{
    return QelDataBufferGetDataConst(&d->data);
}

QelMediaPayload* QelMediaPayloadConstructDefault(QelMediaPayload* payload, QelAllocator* allocator)
{
    // One allocator fills both allocator arguments; QelMediaPayloadGetAllocator later reads back
    // the one used for nodes.
    if (QelUnordered_QelMediaFormatKey__QelMediaDescriptionConstruct(
            &payload->descriptions, Hash, 0, allocator, allocator) == NULL)
        return NULL;
    return payload;
}

QelMediaPayload* QelMediaPayloadConstructCopy(QelMediaPayload* payload,
                                              const QelMediaPayload* other)
{
    if (QelUnordered_QelMediaFormatKey__QelMediaDescriptionConstructCopy(
            &payload->descriptions, &other->descriptions) == NULL)
        return NULL;
    return payload;
}

QelMediaPayload* QelMediaPayloadAssign(QelMediaPayload* payload, const QelMediaPayload* other)
{
    if (QelUnordered_QelMediaFormatKey__QelMediaDescriptionAssign(&payload->descriptions,
                                                                  &other->descriptions) == NULL)
        return NULL;
    return payload;
}

void QelMediaPayloadDestruct(QelMediaPayload* payload)
{
    QelUnordered_QelMediaFormatKey__QelMediaDescriptionDestruct(&payload->descriptions);
}

void QelMediaPayloadClear(QelMediaPayload* payload)
{
    // Pointers obtained earlier from the find function must not be used after this.
    QelUnordered_QelMediaFormatKey__QelMediaDescriptionClear(&payload->descriptions);
}

QelAllocator* QelMediaPayloadGetAllocator(const QelMediaPayload* payload)
{
    return QelUnordered_QelMediaFormatKey__QelMediaDescriptionGetNodeAllocator(
        &payload->descriptions);
}

bool QelMediaPayloadEqual(const QelMediaPayload*, const QelMediaPayload*)
{
    // There is no return statement, so this relies on the assertion not coming back.
    QelDoAssert_("media payloads are never compared", __func__, __FILE__, __LINE__);
}

bool QelMediaPayloadLess(const QelMediaPayload*, const QelMediaPayload*)
{
    QelDoAssert_("media payloads are never compared", __func__, __FILE__, __LINE__);
}

// Returns the stored description itself, not a copy, so changes made through the pointer alter the
// payload. A NULL payload is treated like a missing key.
QelMediaDescription* QelMediaPayloadFindMediaDescriptionByFormat(QelMediaPayload* payload,
                                                                 QelMediaFormatKey key)
{
    if (payload == NULL)
        return NULL;
    Map* m = &payload->descriptions;
    auto* node = QelUnordered_QelMediaFormatKey__QelMediaDescriptionFind(m, &key);
    if (node == QelUnordered_QelMediaFormatKey__QelMediaDescriptionEnd(m))
        return NULL;
    return &node->value.second;
}

bool QelMediaPayloadInsertMediaDescriptionByFormat(QelMediaPayload* payload, QelMediaFormatKey key,
                                                   const QelMediaDescription* description)
{
    // The map files the entry under the key argument; description->type is not consulted, so a
    // caller that wants the two to agree must pass them so. The temporary pair is released whether
    // or not the insert took place, and false covers both a pair that could not be built and an
    // insert the map did not make.
    Pair pair;
    if (QelPair_QelMediaFormatKey__QelMediaDescriptionConstruct(&pair, &key, description) == NULL)
        return false;
    const auto result =
        QelUnordered_QelMediaFormatKey__QelMediaDescriptionInsert(&payload->descriptions, &pair);
    QelPair_QelMediaFormatKey__QelMediaDescriptionDestruct(&pair);
    return result.second;
}

bool QelMediaPayloadRemoveMediaDescriptionByFormat(QelMediaPayload* payload, QelMediaFormatKey key)
{
    // The erase reports a count, so removing a key that is not present returns false.
    return QelUnordered_QelMediaFormatKey__QelMediaDescriptionEraseKey(&payload->descriptions,
                                                                       &key) > 0;
}

// After true the caller owns the payload and must destruct it. After false it is either
// unconstructed or already destructed here, so the caller must not destruct it again.
bool QelMediaPayloadConstructFromPayload(QelMediaPayload* payload, const QelRtpHeader* rtpHeader,
                                         const QelDataBuffer* packetPayload,
                                         QelMediaConnection* mediaConnection,
                                         QelAllocator* allocator)
{
    if (QelMediaPayloadConstructDefault(payload, allocator) == NULL)
    {
        CLIENT_LOG(QEL_LOG_LEVEL_ERROR, __func__,
                   "Unable to construct media payload for received packet");
        return false;
    }
    QelMediaDescription packet;
    QelMediaDescriptionConstructFromDataBuffer(
        &packet, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET), packetPayload);
    const bool inserted =
        QelMediaPayloadInsertMediaDescriptionByFormat(payload, packet.type, &packet);
    // The map holds its own entry by now, so the temporary is released before the result is
    // examined, which covers both outcomes.
    QelMediaDescriptionDestruct(&packet);
    if (!inserted)
    {
        CLIENT_LOG(QEL_LOG_LEVEL_ERROR, __func__,
                   "Unable to insert media description for received packet");
        QelMediaPayloadDestruct(payload);
        return false;
    }

    // Copied into the exact types that %d and %lu in the log calls below expect.
    const int sequence = rtpHeader->sequenceNumber;
    const unsigned long timestamp = rtpHeader->timestamp;
    const unsigned long source = rtpHeader->sourceId;
    uint16_t profile = 0;
    QelDataBuffer extension;
    // Constructed before the chain because the header call writes into it, and released once after
    // the chain, whichever branch ran.
    QelDataBufferConstruct(&extension, 0, allocator);
    // The tests run in order and the first that fails logs its reason and ends the chain, so the
    // parser sees only a present extension of the one-byte form. A NULL connection has no parser
    // and shares the parse failure message. None of these cases changes the result.
    if (!QelRtpHeaderGetExtension(rtpHeader, &profile, &extension))
    {
        CLIENT_LOG(QEL_LOG_LEVEL_INFO, "ParseExtensionHeader",
                   "RTP packet seq=%d ts=%lu from source %lu: no extension header.", sequence,
                   timestamp, source);
    }
    else if (profile != kOneByteProfile)
    {
        CLIENT_LOG(QEL_LOG_LEVEL_INFO, "ParseExtensionHeader",
                   "RTP packet seq=%d ts=%lu from source %lu: extension header has unknown type "
                   "%x.",
                   sequence, timestamp, source, static_cast<unsigned>(profile));
    }
    else if (mediaConnection == NULL ||
             !QelRtpExtensionHeaderParserParseExtension(&mediaConnection->extensionHeaderParser,
                                                        &extension, payload))
    {
        CLIENT_LOG(QEL_LOG_LEVEL_INFO, "ParseExtensionHeader",
                   "RTP packet seq=%d ts=%lu from source %lu: unable to parse extension header.",
                   sequence, timestamp, source);
    }
    QelDataBufferDestruct(&extension);
    // A packet without usable extensions is still a valid payload.
    return true;
}
