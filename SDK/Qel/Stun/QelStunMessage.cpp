/*
 * Builds, encodes, signs, checks and parses STUN messages. A message holds a type word, a 16-byte
 * transaction ID and a list of attributes; an attribute keeps its exact wire value and, for some
 * types, a decoded form beside it, both set together by the constructors or by the reader. When
 * sending, attributes are added first, the integrity attribute then signs what is there, and
 * encoding comes last. When receiving, the reader makes the message from a buffer, and the
 * integrity check needs both that message and the same buffer, because the HMAC covers the bytes
 * as they arrived.
 */
#include "QelStunMessage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "QelStunInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Security/QelHmac.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelStunAttributeType)
QEL_VECTOR_DEFINE(QelStunAttribute)

namespace
{

// The STUN magic cookie 0x2112A442 in network byte order. It fills the first four bytes of the
// transaction IDs generated here, and its upper half is the 0x2112 that masks ports in XOR-ed
// addresses.
const uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

// Wire integers are big-endian. Assembling them from single bytes works at unaligned offsets and
// whatever the host's byte order: {0x21, 0x12} gives 0x2112.
uint16_t Read16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Read32(const uint8_t* p)
{
    // The casts come before the shifts because a byte of 0x80 or more, promoted to a signed int,
    // would overflow when moved up by 24 bits.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void Write16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void Write32(uint8_t* p, uint32_t v)
{
    // Shifts by 24, 16, 8 and 0, so the most significant byte goes out first.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Rounds up to a multiple of four, the alignment of attributes on the wire: 0 stays 0, 5 becomes 8
// and 8 stays 8.
size_t Padded(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

// A view of its own holding a copy of the bytes (an empty view for none).
bool MakeBytes(QelDataBuffer* buffer, const void* bytes, size_t length, QelAllocator* allocator)
{
    if (!QelDataBufferConstruct(buffer, length, allocator))
        return false;
    // With no bytes the source pointer may be NULL, as it is for USE-CANDIDATE, and must not reach
    // memcpy.
    if (length)
    {
        std::memcpy(QelDataBufferGetData(buffer), bytes, length);
        QelDataBufferSetLength(buffer, length);
    }
    return true;
}

// The types whose decoded part is a socket address. The address getter relies on this list, so a
// type added here must also have its address filled in by its constructor and by DecodeValue.
bool HasDecodedAddress(QelStunAttributeType type)
{
    return type == QEL_STUN_ATTRIBUTE_MappedAddress ||
           type == QEL_STUN_ATTRIBUTE_XorMappedAddress ||
           type == QEL_STUN_ATTRIBUTE_AlternateServer;
}

// The types that carry more than raw bytes. The generic constructor asserts against them, because
// it fills in the wire value alone and the typed getters would then hand out a zeroed decoded
// part.
bool HasDecodedValue(QelStunAttributeType type)
{
    switch (type)
    {
    case QEL_STUN_ATTRIBUTE_MappedAddress:
    case QEL_STUN_ATTRIBUTE_ErrorCode:
    case QEL_STUN_ATTRIBUTE_UnknownAttributes:
    case QEL_STUN_ATTRIBUTE_XorMappedAddress:
    case QEL_STUN_ATTRIBUTE_Priority:
    case QEL_STUN_ATTRIBUTE_AlternateServer:
    case QEL_STUN_ATTRIBUTE_Interval:
    case QEL_STUN_ATTRIBUTE_IceControlled:
    case QEL_STUN_ATTRIBUTE_IceControlling:
        return true;
    default:
        return false;
    }
}

// The attribute with its type and value; the decoded value is left to the caller.
QelStunAttribute* Begin(QelStunAttribute* attribute, QelStunAttributeType type, const void* bytes,
                        size_t length, QelAllocator* allocator)
{
    // Clearing the whole record first gives the decoded part a defined value even for types that
    // have none; copying and swapping move those bytes along. When the value can't be made, NULL
    // is returned and the attribute needs no destruction.
    std::memset(static_cast<void*>(attribute), 0, sizeof(*attribute));
    attribute->type = type;
    if (!MakeBytes(&attribute->value, bytes, length, allocator))
        return nullptr;
    return attribute;
}

// Address value: 0, family, port, address; XOR-ed when a transaction ID is given.
QelStunAttribute* ConstructAddress(QelStunAttribute* attribute, QelStunAttributeType type,
                                   const QelSocketAddress* address,
                                   const QelDataBuffer* transactionId, QelAllocator* allocator)
{
    if (!address)
        return nullptr;
    const QelIpAddress* ip = QelSocketAddressGetIpAddressConst(address);
    bool v6 = QelIpAddressIsV6(ip);
    size_t addressLength = v6 ? 16 : 4;
    // Large enough for the longest form: 4 bytes of prefix and 16 of IPv6 address. An IPv4 value
    // uses the first 8 bytes.
    uint8_t value[20] = {};
    value[1] = v6 ? 0x02 : 0x01;
    uint16_t port = QelSocketAddressGetPort(address);
    std::memcpy(value + 4, QelIpAddressGetOctets(ip), addressLength);
    if (transactionId)
    {
        const uint8_t* id = QelDataBufferGetDataConst(transactionId);
        port ^= 0x2112;
        for (size_t i = 0; i < addressLength; ++i)
            value[4 + i] ^= id[i];
    }
    Write16(value + 2, port);
    if (!Begin(attribute, type, value, 4 + addressLength, allocator))
        return nullptr;
    // The decoded form keeps the plain address and port, also when the wire value is XOR-ed, so
    // readers of the attribute need no transaction ID.
    QelSocketAddressConstructCopyWithPort(&attribute->decoded.address, address,
                                          QelSocketAddressGetPort(address));
    // The wire value has no room for an IPv6 scope, so it is dropped here too and both forms
    // describe the same address.
    QelSocketAddressSetScopeId(&attribute->decoded.address, 0);
    return attribute;
}

QelStunAttribute* ConstructBytes(QelStunAttribute* attribute, QelStunAttributeType type,
                                 const void* bytes, size_t length, QelAllocator* allocator)
{
    // NULL is accepted for an empty value and refused together with a length.
    if (!bytes && length)
        return nullptr;
    return Begin(attribute, type, bytes, length, allocator);
}

// Shared by the two ICE role attributes. The high word is written first, which makes the eight
// bytes big-endian as a whole: 0x0102030405060708 goes out as 01 02 up to 08.
QelStunAttribute* ConstructU64(QelStunAttribute* attribute, QelStunAttributeType type,
                               uint64_t value, QelAllocator* allocator)
{
    uint8_t bytes[8];
    Write32(bytes, static_cast<uint32_t>(value >> 32));
    Write32(bytes + 4, static_cast<uint32_t>(value));
    if (!Begin(attribute, type, bytes, 8, allocator))
        return nullptr;
    attribute->decoded.u64 = value;
    return attribute;
}

// Releases what the decoded part owns. The attribute's type decides which member is live, so the
// type must not change once the attribute is constructed.
void DestructDecoded(QelStunAttribute* attribute)
{
    if (attribute->type == QEL_STUN_ATTRIBUTE_ErrorCode)
        QelStunErrorDestruct(&attribute->decoded.error);
    else if (attribute->type == QEL_STUN_ATTRIBUTE_UnknownAttributes)
        QelVector_QelStunAttributeTypeDestruct(&attribute->decoded.typeList);
}

// Counterpart of DestructDecoded: the two types that own memory get a real copy, while the rest
// are plain values and can be copied bytewise. A new type with an owning decoded part must be
// added to both functions, or two attributes would release the same memory.
bool CopyDecoded(QelStunAttribute* attribute, const QelStunAttribute* source)
{
    if (source->type == QEL_STUN_ATTRIBUTE_ErrorCode)
        return QelStunErrorConstructCopy(&attribute->decoded.error, &source->decoded.error);
    if (source->type == QEL_STUN_ATTRIBUTE_UnknownAttributes)
        return QelVector_QelStunAttributeTypeConstructCopy(&attribute->decoded.typeList,
                                                           &source->decoded.typeList);
    std::memcpy(static_cast<void*>(&attribute->decoded), &source->decoded,
                sizeof(attribute->decoded));
    return true;
}

} // namespace

// ---------------------------------------------------------------- classes and types
const char* QelStunMessageClassGetName(uint16_t messageClass)
{
    // Expects the class bits alone, as QelStunMessageGetClass returns them; a full message type
    // with method bits set ends up as "unknown class".
    switch (messageClass)
    {
    case QEL_STUN_MESSAGE_CLASS_Request:
        return "request";
    case QEL_STUN_MESSAGE_CLASS_Indication:
        return "indication";
    case QEL_STUN_MESSAGE_CLASS_SuccessResponse:
        return "success response";
    case QEL_STUN_MESSAGE_CLASS_ErrorResponse:
        return "error response";
    default:
        return "unknown class";
    }
}

bool QelStunAttributeTypeIsOptional(QelStunAttributeType type)
{
    // STUN splits the type space in half: a receiver may ignore unknown types from 0x8000 up,
    // while an unknown type up to 0x7FFF has to be understood for the message to be processed.
    return type >= 0x8000;
}

// ---------------------------------------------------------------- errors
const char* QelStunErrorGetDefaultReason(uint16_t code)
{
    switch (code)
    {
    case 300:
        return "Try Alternate";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 420:
        return "Unknown Attribute";
    case 430:
        return "Stale Credentials";
    case 431:
        return "Integrity Check Failure";
    case 432:
        return "Missing Username";
    case 433:
        return "Use TLS";
    case 434:
        return "Missing Realm";
    case 435:
        return "Missing Nonce";
    case 436:
        return "Unknown Username";
    case 438:
        return "Stale Nonce";
    case 487:
        return "Role Conflict";
    case 500:
        return "Server Error";
    case 600:
        return "Global Failure";
    default:
        // An unlisted code takes the text of its hundred: 437 becomes 400 and yields "Bad
        // Request". The remainder test ends the recursion, and since 300, 400, 500 and 600 are all
        // listed, NULL is returned just for codes outside 300 to 699.
        if (code >= 300 && code <= 699 && code % 100 != 0)
            return QelStunErrorGetDefaultReason(static_cast<uint16_t>(code / 100 * 100));
        return nullptr;
    }
}

// A negative reasonLength means that the reason ends at its NUL; otherwise exactly that many bytes
// are taken. On NULL nothing is left to destruct.
QelStunError* QelStunErrorConstruct(QelStunError* error, uint16_t code, const char* reason,
                                    ptrdiff_t reasonLength, QelAllocator* allocator)
{
    if (!error || code < 300 || code > 699)
        return nullptr;
    // Without a reason the caller's length has no meaning, so it is replaced as well. The range
    // check above guarantees that a default text exists, which strlen below depends on.
    if (!reason)
    {
        reason = QelStunErrorGetDefaultReason(code);
        reasonLength = -1;
    }
    size_t length = reasonLength < 0 ? std::strlen(reason) : static_cast<size_t>(reasonLength);
    error->code = code;
    if (!MakeBytes(&error->reason, reason, length, allocator))
        return nullptr;
    return error;
}

QelStunError* QelStunErrorConstructCopy(QelStunError* error, const QelStunError* source)
{
    error->code = source->code;
    if (!QelDataBufferConstructCopy(&error->reason, &source->reason))
        return nullptr;
    return error;
}

QelStunError* QelStunErrorAssign(QelStunError* error, const QelStunError* source)
{
    // The reason goes first because its assignment can fail; the code is then still the old one
    // and matches the old text.
    if (!QelDataBufferAssign(&error->reason, &source->reason))
        return nullptr;
    error->code = source->code;
    return error;
}

void QelStunErrorDestruct(QelStunError* error)
{
    QelDataBufferDestruct(&error->reason);
}

uint16_t QelStunErrorGetCode(const QelStunError* error)
{
    return error->code;
}

const QelDataBuffer* QelStunErrorGetReason(const QelStunError* error)
{
    return &error->reason;
}

uint16_t QelStunErrorGetCodeClass(const QelStunError* error)
{
    // Integer division drops the last two digits, so 487 gives 400.
    return static_cast<uint16_t>(error->code / 100 * 100);
}

// ---------------------------------------------------------------- attribute constructors
QelStunAttribute* QelStunAttributeConstructMappedAddress(QelStunAttribute* attribute,
                                                         const QelSocketAddress* address,
                                                         QelAllocator* allocator)
{
    return ConstructAddress(attribute, QEL_STUN_ATTRIBUTE_MappedAddress, address, nullptr,
                            allocator);
}

QelStunAttribute* QelStunAttributeConstructXorMappedAddress(QelStunAttribute* attribute,
                                                            const QelSocketAddress* address,
                                                            const QelDataBuffer* transactionId,
                                                            QelAllocator* allocator)
{
    // The ID must be complete, since an IPv6 address is XOR-ed with all 16 bytes, and must start
    // with the cookie, since the port is masked with the fixed value 0x2112.
    QEL_ASSERT(transactionId && QelDataBufferGetLength(transactionId) == 16 &&
               std::memcmp(QelDataBufferGetDataConst(transactionId), kCookie, 4) == 0);
    return ConstructAddress(attribute, QEL_STUN_ATTRIBUTE_XorMappedAddress, address, transactionId,
                            allocator);
}

QelStunAttribute* QelStunAttributeConstructAlternateServer(QelStunAttribute* attribute,
                                                           const QelSocketAddress* address,
                                                           QelAllocator* allocator)
{
    return ConstructAddress(attribute, QEL_STUN_ATTRIBUTE_AlternateServer, address, nullptr,
                            allocator);
}

QelStunAttribute* QelStunAttributeConstructUsername(QelStunAttribute* attribute, const void* bytes,
                                                    size_t length, QelAllocator* allocator)
{
    return ConstructBytes(attribute, QEL_STUN_ATTRIBUTE_Username, bytes, length, allocator);
}

QelStunAttribute* QelStunAttributeConstructPassword(QelStunAttribute* attribute, const void* bytes,
                                                    size_t length, QelAllocator* allocator)
{
    return ConstructBytes(attribute, QEL_STUN_ATTRIBUTE_Password, bytes, length, allocator);
}

QelStunAttribute* QelStunAttributeConstructMessageIntegrity(QelStunAttribute* attribute,
                                                            const void* bytes, size_t length,
                                                            QelAllocator* allocator)
{
    // The caller supplies a finished HMAC and nothing is computed here.
    // QelStunMessageAddMessageIntegrity is the method that derives it from a message and a key.
    if (!bytes || length != QEL_STUN_MESSAGE_INTEGRITY_SIZE)
        return nullptr;
    return Begin(attribute, QEL_STUN_ATTRIBUTE_MessageIntegrity, bytes, length, allocator);
}

// Builds the wire value from the error object rather than from the arguments, so a default reason
// chosen by QelStunErrorConstruct appears in both forms.
QelStunAttribute* QelStunAttributeConstructError(QelStunAttribute* attribute, uint16_t code,
                                                 const char* reason, ptrdiff_t reasonLength,
                                                 QelAllocator* allocator)
{
    QelStunError error;
    if (!QelStunErrorConstruct(&error, code, reason, reasonLength, allocator))
        return nullptr;
    size_t reasonSize = QelDataBufferGetLength(&error.reason);
    QelDataBuffer value;
    if (!QelDataBufferConstruct(&value, 4 + reasonSize, allocator))
    {
        QelStunErrorDestruct(&error);
        return nullptr;
    }
    // Two zero bytes, then the hundreds digit and the remainder in a byte each: 487 is stored as
    // 0, 0, 4, 87, followed by the reason without a terminator.
    uint8_t* p = QelDataBufferGetData(&value);
    p[0] = p[1] = 0;
    p[2] = static_cast<uint8_t>(code / 100);
    p[3] = static_cast<uint8_t>(code % 100);
    if (reasonSize)
        std::memcpy(p + 4, QelDataBufferGetDataConst(&error.reason), reasonSize);
    QelDataBufferSetLength(&value, 4 + reasonSize);
    std::memset(static_cast<void*>(attribute), 0, sizeof(*attribute));
    attribute->type = QEL_STUN_ATTRIBUTE_ErrorCode;
    // The buffer and the error move into the attribute bytewise. It owns them from here on, so the
    // two locals must not be destructed.
    attribute->value = value;
    attribute->decoded.error = error;
    return attribute;
}

QelStunAttribute*
QelStunAttributeConstructUnknownAttributes(QelStunAttribute* attribute,
                                           const QelVector_QelStunAttributeType* types,
                                           QelAllocator* allocator)
{
    if (!types)
        return nullptr;
    size_t count = QelVector_QelStunAttributeTypeSize(types);
    // The extra byte keeps the request above zero for an empty list, so a NULL result can be taken
    // as failure. The same size has to be given back on release.
    uint8_t* bytes = static_cast<uint8_t*>(QelAllocatorAllocate(allocator, 2 * count + 1));
    if (!bytes)
        return nullptr;
    // Two bytes per type and no padding: an odd count, such as 3 types in 6 bytes, is filled up to
    // 8 by the encoder.
    for (size_t i = 0; i < count; ++i)
        Write16(bytes + 2 * i, *QelVector_QelStunAttributeTypeAtConst(types, i));
    QelStunAttribute* result =
        Begin(attribute, QEL_STUN_ATTRIBUTE_UnknownAttributes, bytes, 2 * count, allocator);
    QelAllocatorDeallocate(allocator, bytes, 2 * count + 1);
    if (!result)
        return nullptr;
    // The wire value already exists at this point, so a failed list copy has to release it before
    // returning.
    if (!QelVector_QelStunAttributeTypeConstructCopy(&attribute->decoded.typeList, types))
    {
        QelDataBufferDestruct(&attribute->value);
        return nullptr;
    }
    return attribute;
}

QelStunAttribute* QelStunAttributeConstructRealm(QelStunAttribute* attribute, const char* realm,
                                                 QelAllocator* allocator)
{
    if (!realm)
        return nullptr;
    size_t length = std::strlen(realm);
    // The realm has to arrive with its surrounding double quotes, and they are stored as part of
    // the value. The length test keeps a lone quote character from counting as both the opening
    // and the closing one.
    if (length < 2 || realm[0] != '"' || realm[length - 1] != '"')
        return nullptr;
    return Begin(attribute, QEL_STUN_ATTRIBUTE_Realm, realm, length, allocator);
}

QelStunAttribute* QelStunAttributeConstructNonce(QelStunAttribute* attribute, const void* bytes,
                                                 size_t length, QelAllocator* allocator)
{
    return ConstructBytes(attribute, QEL_STUN_ATTRIBUTE_Nonce, bytes, length, allocator);
}

QelStunAttribute* QelStunAttributeConstructPriority(QelStunAttribute* attribute, uint32_t priority,
                                                    QelAllocator* allocator)
{
    uint8_t bytes[4];
    Write32(bytes, priority);
    if (!Begin(attribute, QEL_STUN_ATTRIBUTE_Priority, bytes, 4, allocator))
        return nullptr;
    attribute->decoded.u32 = priority;
    return attribute;
}

QelStunAttribute* QelStunAttributeConstructUseCandidate(QelStunAttribute* attribute,
                                                        QelAllocator* allocator)
{
    // The attribute's presence is its whole meaning, so the value is empty.
    return Begin(attribute, QEL_STUN_ATTRIBUTE_UseCandidate, nullptr, 0, allocator);
}

QelStunAttribute* QelStunAttributeConstructServer(QelStunAttribute* attribute, const char* name,
                                                  QelAllocator* allocator)
{
    if (!name)
        return nullptr;
    return Begin(attribute, QEL_STUN_ATTRIBUTE_Server, name, std::strlen(name), allocator);
}

QelStunAttribute* QelStunAttributeConstructFingerprint(QelStunAttribute* attribute,
                                                       const void* bytes, size_t length,
                                                       QelAllocator* allocator)
{
    // The value is stored as given; no checksum is computed or compared here.
    if (!bytes || length != QEL_STUN_FINGERPRINT_SIZE)
        return nullptr;
    return Begin(attribute, QEL_STUN_ATTRIBUTE_Fingerprint, bytes, length, allocator);
}

QelStunAttribute* QelStunAttributeConstructIceControlled(QelStunAttribute* attribute,
                                                         uint64_t tieBreaker,
                                                         QelAllocator* allocator)
{
    return ConstructU64(attribute, QEL_STUN_ATTRIBUTE_IceControlled, tieBreaker, allocator);
}

QelStunAttribute* QelStunAttributeConstructIceControlling(QelStunAttribute* attribute,
                                                          uint64_t tieBreaker,
                                                          QelAllocator* allocator)
{
    return ConstructU64(attribute, QEL_STUN_ATTRIBUTE_IceControlling, tieBreaker, allocator);
}

QelStunAttribute* QelStunAttributeConstructGeneric_(QelStunAttribute* attribute,
                                                    QelStunAttributeType type, const void* bytes,
                                                    size_t length, QelAllocator* allocator)
{
    // Types with a decoded part have to go through their own constructors, which fill it in.
    QEL_ASSERT(!HasDecodedValue(type));
    QEL_ASSERT(type != QEL_STUN_ATTRIBUTE_UseCandidate || length == 0);
    return ConstructBytes(attribute, type, bytes, length, allocator);
}

// ---------------------------------------------------------------- attribute values
QelStunAttribute* QelStunAttributeConstructCopy(QelStunAttribute* attribute,
                                                const QelStunAttribute* source)
{
    // Copies the wire value and then the decoded part. If the second step fails the first is
    // undone, so on NULL the target holds nothing that needs destruction.
    std::memset(static_cast<void*>(attribute), 0, sizeof(*attribute));
    attribute->type = source->type;
    if (!QelDataBufferConstructCopy(&attribute->value, &source->value))
        return nullptr;
    if (!CopyDecoded(attribute, source))
    {
        QelDataBufferDestruct(&attribute->value);
        return nullptr;
    }
    return attribute;
}

QelStunAttribute* QelStunAttributeAssign(QelStunAttribute* attribute,
                                         const QelStunAttribute* source)
{
    if (attribute == source)
        return attribute;
    // Copies first and swaps afterwards: a failed copy leaves the target as it was, and on success
    // the local takes over the old contents and releases them.
    QelStunAttribute copy;
    if (!QelStunAttributeConstructCopy(&copy, source))
        return nullptr;
    QelStunAttributeSwap(attribute, &copy);
    QelStunAttributeDestruct(&copy);
    return attribute;
}

// The decoded part is released first and the wire value after it; both go by the type the
// attribute was constructed with.
void QelStunAttributeDestruct(QelStunAttribute* attribute)
{
    DestructDecoded(attribute);
    QelDataBufferDestruct(&attribute->value);
}

// Ownership travels with the bytes, so nothing is allocated or released and the swap can't fail.
bool QelStunAttributeSwap(QelStunAttribute* a, QelStunAttribute* b)
{
    // Every member is a plain record without pointers into itself.
    QelStunAttribute t;
    std::memcpy(static_cast<void*>(&t), a, sizeof(t));
    std::memcpy(static_cast<void*>(a), b, sizeof(t));
    std::memcpy(static_cast<void*>(b), &t, sizeof(t));
    return true;
}

bool QelStunAttributeEqual(const QelStunAttribute*, const QelStunAttribute*)
{
    // A negated string literal is false, so the assertion fails on every call. Where it doesn't
    // stop the program, the attributes count as unequal.
    QEL_ASSERT(!"STUN attributes cannot be compared");
    return false;
}

bool QelStunAttributeLess(const QelStunAttribute*, const QelStunAttribute*)
{
    QEL_ASSERT(!"STUN attributes cannot be ordered");
    return false;
}

void QelStunAttributeDump(const QelStunAttribute*) {}

QelStunAttributeType QelStunAttributeGetType(const QelStunAttribute* attribute)
{
    return attribute->type;
}

// The value as it stands on the wire, without type, length or padding. For XOR-MAPPED-ADDRESS
// these bytes are still masked; the plain address comes from QelStunAttributeGetTransportAddress.
const QelDataBuffer* QelStunAttributeGetData(const QelStunAttribute* attribute)
{
    return &attribute->value;
}

// Like the other typed getters, returns NULL when the attribute is of another type. The pointer
// leads into the attribute itself and lasts no longer than it does.
const QelSocketAddress* QelStunAttributeGetTransportAddress(const QelStunAttribute* attribute)
{
    return HasDecodedAddress(attribute->type) ? &attribute->decoded.address : nullptr;
}

const QelStunError* QelStunAttributeGetErrorCode(const QelStunAttribute* attribute)
{
    return attribute->type == QEL_STUN_ATTRIBUTE_ErrorCode ? &attribute->decoded.error : nullptr;
}

const QelVector_QelStunAttributeType*
QelStunAttributeGetAttributeTypeList(const QelStunAttribute* attribute)
{
    return attribute->type == QEL_STUN_ATTRIBUTE_UnknownAttributes ? &attribute->decoded.typeList
                                                                   : nullptr;
}

const uint32_t* QelStunAttributeGetUint32(const QelStunAttribute* attribute)
{
    return attribute->type == QEL_STUN_ATTRIBUTE_Priority ? &attribute->decoded.u32 : nullptr;
}

const uint64_t* QelStunAttributeGetUint64(const QelStunAttribute* attribute)
{
    return attribute->type == QEL_STUN_ATTRIBUTE_IceControlled ||
                   attribute->type == QEL_STUN_ATTRIBUTE_IceControlling
               ? &attribute->decoded.u64
               : nullptr;
}

const int64_t* QelStunAttributeGetInterval(const QelStunAttribute* attribute)
{
    return attribute->type == QEL_STUN_ATTRIBUTE_Interval ? &attribute->decoded.interval : nullptr;
}

// ---------------------------------------------------------------- messages
namespace
{

// Sets everything except the transaction ID, which is merely zeroed and left for the caller to
// construct. A caller that fails before doing so therefore destructs the attribute list alone.
QelStunMessage* Start(QelStunMessage* message, uint16_t type, QelAllocator* allocator)
{
    message->type = type;
    message->allocator = allocator;
    std::memset(static_cast<void*>(&message->transactionId), 0, sizeof(message->transactionId));
    QelVector_QelStunAttributeConstructDefault(&message->attributes, allocator);
    return message;
}

} // namespace

QelStunMessage* QelStunMessageConstruct(QelStunMessage* message, uint16_t method,
                                        uint16_t messageClass, QelAllocator* allocator)
{
    // The mask 0xC110 covers the top two bits, which are zero in a STUN message, and the two bits
    // inside the method field that hold the class. Method 0x0001 passes, while 0x0011 is refused
    // because its 0x0010 would change the class.
    if ((method & 0xC110) || (messageClass & ~QEL_STUN_CLASS_MASK))
        return nullptr;
    // Four bytes of cookie and twelve random ones. They are drawn before anything is constructed,
    // so a failure of the random source needs no cleanup.
    uint8_t id[QEL_STUN_TRANSACTION_ID_SIZE];
    std::memcpy(id, kCookie, 4);
    if (!QelRandomGetBytes(id + 4, 12))
        return nullptr;
    Start(message, static_cast<uint16_t>(method | messageClass), allocator);
    if (!MakeBytes(&message->transactionId, id, sizeof(id), allocator))
    {
        QelVector_QelStunAttributeDestruct(&message->attributes);
        return nullptr;
    }
    return message;
}

// Accepts a response class alone, and a request alone as the message to answer. The method is
// taken over from the request, while the attribute list starts empty, so the caller adds what the
// response has to carry.
QelStunMessage* QelStunMessageConstructResponse(QelStunMessage* response, uint16_t messageClass,
                                                const QelStunMessage* request,
                                                QelAllocator* allocator)
{
    if ((messageClass != QEL_STUN_MESSAGE_CLASS_SuccessResponse &&
         messageClass != QEL_STUN_MESSAGE_CLASS_ErrorResponse) ||
        QelStunMessageGetClass(request) != QEL_STUN_MESSAGE_CLASS_Request)
        return nullptr;
    Start(response, static_cast<uint16_t>(QelStunMessageGetMethod(request) | messageClass),
          allocator);
    QelDataBufferConstructCopy(&response->transactionId, &request->transactionId);
    return response;
}

void QelStunMessageDestruct(QelStunMessage* message)
{
    QelVector_QelStunAttributeDestruct(&message->attributes);
    QelDataBufferDestruct(&message->transactionId);
}

uint16_t QelStunMessageGetClass(const QelStunMessage* message)
{
    return message->type & QEL_STUN_CLASS_MASK;
}

uint16_t QelStunMessageGetMethod(const QelStunMessage* message)
{
    return message->type & QEL_STUN_METHOD_MASK;
}

const QelDataBuffer* QelStunMessageGetTransactionId(const QelStunMessage* message)
{
    return &message->transactionId;
}

QelVector_QelStunAttribute* QelStunMessageGetAttributes(QelStunMessage* message)
{
    return &message->attributes;
}

bool QelStunMessageHasCookie(const QelStunMessage* message)
{
    // The length is tested first so that an ID shorter than the cookie isn't read past its end.
    return QelDataBufferGetLength(&message->transactionId) >= 4 &&
           std::memcmp(QelDataBufferGetDataConst(&message->transactionId), kCookie, 4) == 0;
}

// The caller keeps its own attribute and still has to destruct it, whether or not the addition
// succeeded.
bool QelStunMessageAddAttribute(QelStunMessage* message, const QelStunAttribute* attribute)
{
    return QelVector_QelStunAttributePushBack(&message->attributes, attribute);
}

// ---------------------------------------------------------------- writer
namespace
{

// Writes header and attributes in list order. The extra bytes are counted in the header's length
// field but not written, which lets the integrity code hash a message that already announces the
// attribute about to be added.
bool EncodeWithExtra(const QelStunMessage* message, size_t extra, QelDataBuffer* destination,
                     QelAllocator* allocator)
{
    QEL_ASSERT(QelDataBufferGetLength(&message->transactionId) == QEL_STUN_TRANSACTION_ID_SIZE);
    size_t count = QelVector_QelStunAttributeSize(&message->attributes);
    size_t sum = 0;
    // Each attribute takes a 4-byte header and its padded value: a 5-byte user name counts 4 + 8 =
    // 12.
    for (size_t i = 0; i < count; ++i)
        sum += 4 + Padded(QelDataBufferGetLength(
                       &QelVector_QelStunAttributeAtConst(&message->attributes, i)->value));
    // The length field has 16 bits. This bound on the sum also covers each attribute's own length,
    // so the narrowing casts below lose nothing.
    if (sum + extra > 0xFFFF)
        return false;
    // The destination's previous contents are not kept; it is made exclusive so that writing can't
    // alter other views of the same storage.
    if (!QelDataBufferEnsureExclusiveCapacityNoCopy(destination, sum + QEL_STUN_HEADER_SIZE,
                                                    allocator))
        return false;
    uint8_t* p = QelDataBufferGetData(destination);
    Write16(p, message->type & 0x3FFF);
    Write16(p + 2, static_cast<uint16_t>(sum + extra));
    std::memcpy(p + 4, QelDataBufferGetDataConst(&message->transactionId),
                QEL_STUN_TRANSACTION_ID_SIZE);
    p += QEL_STUN_HEADER_SIZE;
    for (size_t i = 0; i < count; ++i)
    {
        const QelStunAttribute* a = QelVector_QelStunAttributeAtConst(&message->attributes, i);
        size_t length = QelDataBufferGetLength(&a->value);
        Write16(p, a->type);
        // The length field holds the unpadded size, 5 for a 5-byte value, and a reader rounds it
        // up itself to find the next attribute.
        Write16(p + 2, static_cast<uint16_t>(length));
        if (length)
            std::memcpy(p + 4, QelDataBufferGetDataConst(&a->value), length);
        // The padding must be written because the buffer may hold old bytes, and because the HMAC
        // covers it as well.
        std::memset(p + 4 + length, 0, Padded(length) - length);
        p += 4 + Padded(length);
    }
    // The length is set once all bytes are in place, and covers the 20-byte header plus the
    // attributes, without the extra that the header announces.
    QelDataBufferSetBitPosition(destination, 0);
    QelDataBufferSetLength(destination, sum + QEL_STUN_HEADER_SIZE);
    return true;
}

// HMAC-SHA1 over the message bytes up to a MESSAGE-INTEGRITY at offset, with
// the header's length field ending at that attribute.
bool ComputeIntegrity(const uint8_t* bytes, size_t offset, const void* key, size_t keyLength,
                      uint8_t* out)
{
    // The first four bytes are hashed from a copy, because the length field may need another value
    // than the one in the message and the input must stay unchanged.
    uint8_t header[4];
    header[0] = bytes[0];
    header[1] = bytes[1];
    // The length field leaves out the 20 header bytes and counts the integrity attribute's 4 + 20.
    // With the attribute at offset 28 it becomes 28 + 24 - 20 = 32, even if a FINGERPRINT behind
    // it made the received field 40.
    Write16(header + 2, static_cast<uint16_t>(offset + 24 - QEL_STUN_HEADER_SIZE));
    QelHmacCtx_QelSha1Ctx ctx;
    if (!QelHmacCtx_QelSha1CtxConstruct(&ctx, key, keyLength))
        return false;
    bool ok = QelHmacCtx_QelSha1CtxUpdate(&ctx, header, 4) &&
              QelHmacCtx_QelSha1CtxUpdate(&ctx, bytes + 4, offset - 4) &&
              QelHmacCtx_QelSha1CtxFinal(&ctx, out, QEL_STUN_MESSAGE_INTEGRITY_SIZE);
    QelHmacCtx_QelSha1CtxDestruct(&ctx);
    return ok;
}

} // namespace

bool QelStunMessageEncode(const QelStunMessage* message, QelDataBuffer* destination,
                          QelAllocator* allocator)
{
    return EncodeWithExtra(message, 0, destination, allocator);
}

// Signs the message as it stands and appends the result. Attributes added later are outside the
// HMAC, and the check accepts just a FINGERPRINT after it. The unnamed flag has no effect, since
// the hashed length ends at the integrity attribute in either case.
bool QelStunMessageAddMessageIntegrity(QelStunMessage* message, const void* key, size_t keyLength,
                                       bool /*fingerprintFollows*/, QelAllocator* allocator)
{
    QelDataBuffer encoded;
    QelDataBufferConstruct(&encoded, 0, allocator);
    uint8_t mac[QEL_STUN_MESSAGE_INTEGRITY_SIZE];
    // The 24 bytes are the integrity attribute still to come. The encoded length is also the
    // offset at which that attribute will stand, so sender and receiver hash the same range.
    bool ok = EncodeWithExtra(message, 24, &encoded, allocator) &&
              ComputeIntegrity(QelDataBufferGetDataConst(&encoded),
                               QelDataBufferGetLength(&encoded), key, keyLength, mac);
    // Released before the result is looked at, so that both outcomes free it.
    QelDataBufferDestruct(&encoded);
    if (!ok)
        return false;
    QelStunAttribute attribute;
    if (!QelStunAttributeConstructMessageIntegrity(&attribute, mac, sizeof(mac), allocator))
        return false;
    ok = QelStunMessageAddAttribute(message, &attribute);
    QelStunAttributeDestruct(&attribute);
    return ok;
}

// The received bytes must be those the message was parsed from. They are hashed directly instead
// of encoding the message again, because encoding writes zero padding and the sender may have used
// other bytes. A message without attributes or without the integrity attribute in its place fails
// the check.
bool QelStunMessageCheckMessageIntegrity(const QelStunMessage* message,
                                         const QelDataBuffer* received, const void* key,
                                         size_t keyLength)
{
    size_t count = QelVector_QelStunAttributeSize(&message->attributes);
    if (count == 0)
        return false;
    size_t last = count - 1;
    // The integrity attribute has to be the last one, or the last but one in front of a
    // FINGERPRINT. Anything else behind it would be unsigned, so the check fails then.
    if (QelVector_QelStunAttributeAtConst(&message->attributes, last)->type ==
            QEL_STUN_ATTRIBUTE_Fingerprint &&
        last > 0)
        --last;
    const QelStunAttribute* integrity =
        QelVector_QelStunAttributeAtConst(&message->attributes, last);
    if (integrity->type != QEL_STUN_ATTRIBUTE_MessageIntegrity ||
        QelDataBufferGetLength(&integrity->value) != QEL_STUN_MESSAGE_INTEGRITY_SIZE)
        return false;
    // Find the attribute in the received bytes: only the message itself
    // counts, whatever follows it in the datagram.
    size_t size = QelDataBufferGetLength(received);
    // A header and the integrity attribute alone already take 20 + 24 = 44 bytes.
    if (size < QEL_STUN_HEADER_SIZE + 24)
        return false;
    const uint8_t* bytes = QelDataBufferGetDataConst(received);
    size_t end = QEL_STUN_HEADER_SIZE + Read16(bytes + 2);
    if (end > size)
        return false;
    size_t offset = QEL_STUN_HEADER_SIZE;
    // Steps over the attributes in front, reading each length from the buffer, and stops if
    // another attribute header would not fit. With one 4-byte PRIORITY in front, the offset goes
    // from 20 to 20 + 4 + 4 = 28.
    for (size_t i = 0; i < last && offset + 4 <= end; ++i)
        offset += 4 + Padded(Read16(bytes + offset + 2));
    // The walk may have stopped early or landed elsewhere if buffer and message don't belong
    // together, so size, type and length are confirmed on the bytes themselves before hashing.
    if (offset + 24 > end || Read16(bytes + offset) != QEL_STUN_ATTRIBUTE_MessageIntegrity ||
        Read16(bytes + offset + 2) != QEL_STUN_MESSAGE_INTEGRITY_SIZE)
        return false;
    uint8_t mac[QEL_STUN_MESSAGE_INTEGRITY_SIZE];
    if (!ComputeIntegrity(bytes, offset, key, keyLength, mac))
        return false;
    return std::memcmp(mac, bytes + offset + 4, sizeof(mac)) == 0;
}

size_t QelStunMessagePrintTransactionId(const QelDataBuffer* transactionId, char* text, size_t size)
{
    // Starting from zeros, an ID shorter than 16 bytes is printed as if filled up with zero bytes;
    // a longer one is cut.
    uint8_t id[QEL_STUN_TRANSACTION_ID_SIZE] = {};
    size_t length = QelDataBufferGetLength(transactionId);
    std::memcpy(id, QelDataBufferGetDataConst(transactionId),
                length < sizeof(id) ? length : sizeof(id));
    int n = std::snprintf(
        text, size, "%08lx-%08lx-%08lx-%08lx", static_cast<unsigned long>(Read32(id)),
        static_cast<unsigned long>(Read32(id + 4)), static_cast<unsigned long>(Read32(id + 8)),
        static_cast<unsigned long>(Read32(id + 12)));
    // Returns the full text length of 35 characters, four groups of 8 digits and 3 hyphens, even
    // if the text was cut to fit. A result not below size therefore means truncation.
    return n < 0 ? 0 : static_cast<size_t>(n);
}

// ---------------------------------------------------------------- reader
namespace
{

// Why parsing stopped, in the terms of a STUN error response. Code 0 means no error; the reasons
// are string literals, so nothing has to be released.
struct ParseError
{
    uint16_t code;
    const char* reason; // NULL: the code's default
};

// Decodes the typed value of an attribute read from the wire; false with the
// error for a malformed one.
bool DecodeValue(QelStunAttribute* a, const uint8_t* transactionId, ParseError* error)
{
    const uint8_t* v = QelDataBufferGetDataConst(&a->value);
    size_t length = QelDataBufferGetLength(&a->value);
    switch (a->type)
    {
    case QEL_STUN_ATTRIBUTE_MappedAddress:
    case QEL_STUN_ATTRIBUTE_XorMappedAddress:
    case QEL_STUN_ATTRIBUTE_AlternateServer:
    {
        // The family and port bytes are read below, so they must exist before anything else is
        // judged.
        if (length < 4)
        {
            *error = {400, "Address attribute too short"};
            return false;
        }
        uint8_t octets[16];
        size_t n;
        if (v[1] == 0x01)
        {
            // The length must match the family exactly: 4 + 4 bytes for IPv4, 4 + 16 for IPv6.
            // This also keeps the copy into octets within its bounds.
            if (length != 8)
            {
                *error = {400, "Wrong length for IPv4 address"};
                return false;
            }
            n = 4;
        }
        else if (v[1] == 0x02)
        {
            if (length != 20)
            {
                *error = {400, "Wrong length for IPv6 address"};
                return false;
            }
            n = 16;
        }
        else
        {
            *error = {400, "Unknown address family"};
            return false;
        }
        uint16_t port = Read16(v + 2);
        std::memcpy(octets, v + 4, n);
        // Undoes the masking that ConstructAddress applies, as XOR is its own inverse: port 0x329A
        // turns back into 0x1388, which is 5000.
        if (a->type == QEL_STUN_ATTRIBUTE_XorMappedAddress)
        {
            port ^= 0x2112;
            for (size_t i = 0; i < n; ++i)
                octets[i] ^= transactionId[i];
        }
        if (n == 4)
            QelSocketAddressConstructV4FromOctets(&a->decoded.address, octets, port);
        else
            QelSocketAddressConstructV6FromOctets(&a->decoded.address, octets, port, 0);
        return true;
    }
    case QEL_STUN_ATTRIBUTE_ErrorCode:
    {
        if (length < 4)
        {
            *error = {400, "Error-code attribute too short"};
            return false;
        }
        // The class is in the low three bits and the bits above it are ignored. With the class
        // limited to 3 to 6 and the number to 99, the result lies between 300 and 699: 4 and 87
        // give 487.
        uint8_t codeClass = v[2] & 0x07;
        if (codeClass < 3 || codeClass > 6)
        {
            *error = {400, "Error code class out of range"};
            return false;
        }
        if (v[3] > 99)
        {
            *error = {400, "Error code number out of range"};
            return false;
        }
        a->decoded.error.code = static_cast<uint16_t>(codeClass * 100 + v[3]);
        // The reason is the rest of the value and may be empty, when the length is exactly 4.
        if (!QelDataBufferConstructSubbuffer(&a->decoded.error.reason, &a->value, 4, length - 4))
        {
            *error = {500, nullptr};
            return false;
        }
        return true;
    }
    case QEL_STUN_ATTRIBUTE_UnknownAttributes:
    {
        if (length % 2)
        {
            *error = {400, "Bad attribute type list"};
            return false;
        }
        QelVector_QelStunAttributeTypeConstructDefault(&a->decoded.typeList,
                                                       QelDataBufferGetAllocator(&a->value));
        for (size_t i = 0; i < length; i += 2)
        {
            QelStunAttributeType t = Read16(v + i);
            if (!QelVector_QelStunAttributeTypePushBack(&a->decoded.typeList, &t))
            {
                // On failure the caller releases the wire value alone, so a partly filled list has
                // to be destructed here.
                QelVector_QelStunAttributeTypeDestruct(&a->decoded.typeList);
                *error = {500, nullptr};
                return false;
            }
        }
        return true;
    }
    case QEL_STUN_ATTRIBUTE_Priority:
        if (length != 4)
        {
            *error = {400, "Unsigned 32-bit integer attribute has wrong length"};
            return false;
        }
        a->decoded.u32 = Read32(v);
        return true;
    case QEL_STUN_ATTRIBUTE_UseCandidate:
        // Content would contradict an attribute that works by its presence, so it is refused
        // rather than ignored.
        if (length != 0)
        {
            *error = {400, "Contentless attribute has content"};
            return false;
        }
        return true;
    case QEL_STUN_ATTRIBUTE_IceControlled:
    case QEL_STUN_ATTRIBUTE_IceControlling:
        if (length != 8)
        {
            *error = {400, "Unsigned 64-bit integer attribute has wrong length"};
            return false;
        }
        // The first word is widened before the shift so that its bits aren't lost: words 1 and 2
        // give 0x0000000100000002.
        a->decoded.u64 = static_cast<uint64_t>(Read32(v)) << 32 | Read32(v + 4);
        return true;
    case QEL_STUN_ATTRIBUTE_Interval:
        *error = {500, "Not implemented"};
        return false;
    // Types without a decoded form, unknown ones included, are kept as raw bytes. Whether an
    // unknown type makes the message unacceptable is for the caller to decide.
    default:
        return true;
    }
}

} // namespace

// Has three outcomes. NULL leaves nothing to destruct. A message with sendErrorResponse false is
// the parsed one. With the flag true, the same object has become an error response to a malformed
// request, so callers must test the flag before treating the result as received input.
QelStunMessage* QelStunMessageConstructFromBuffer(QelStunMessage* message,
                                                  const QelDataBuffer* buffer, bool cookieRequired,
                                                  bool* sendErrorResponse, QelAllocator* allocator)
{
    *sendErrorResponse = false;
    size_t size = QelDataBufferGetLength(buffer);
    const uint8_t* bytes = QelDataBufferGetDataConst(buffer);
    // The top two bits of a STUN message are zero, so a first byte of 64 or more belongs to other
    // traffic on the socket. The size test comes first because the header is read below.
    if (size < QEL_STUN_HEADER_SIZE || bytes[0] >= 64)
        return nullptr;
    size_t length = Read16(bytes + 2);
    // The announced length must fit in the buffer, which bounds all later reads. Extra bytes
    // behind the message are tolerated, and end leaves them out of the parsing.
    if (length + QEL_STUN_HEADER_SIZE > size)
        return nullptr;
    if (length + QEL_STUN_HEADER_SIZE < size)
        QEL_LOG_WARNING(QelStunGetLogCategory(),
                        "Ignoring %lu bytes of trailing junk at end of STUN message.",
                        static_cast<unsigned long>(size - length - QEL_STUN_HEADER_SIZE));
    if (cookieRequired && std::memcmp(bytes + 4, kCookie, 4) != 0)
        return nullptr;
    Start(message, static_cast<uint16_t>(Read16(bytes) & 0x3FFF), allocator);
    // From here the message owns an attribute list, so a failure has to release it; the ID itself
    // does not exist yet.
    if (!QelDataBufferConstructSubbuffer(&message->transactionId, buffer, 4,
                                         QEL_STUN_TRANSACTION_ID_SIZE))
    {
        QelVector_QelStunAttributeDestruct(&message->attributes);
        return nullptr;
    }
    const uint8_t* transactionId = bytes + 4;
    size_t end = length + QEL_STUN_HEADER_SIZE;
    size_t offset = QEL_STUN_HEADER_SIZE;
    ParseError error = {0, nullptr};
    while (offset < end)
    {
        // An attribute header needs 4 bytes. The loop condition keeps offset below end, so the
        // unsigned subtraction can't wrap, and this test makes the further minus 4 in the value
        // check valid as well.
        if (end - offset < 4)
        {
            error = {400, "Packet too short"};
            break;
        }
        QelStunAttributeType type = Read16(bytes + offset);
        size_t valueLength = Read16(bytes + offset + 2);
        if (valueLength > end - offset - 4)
        {
            error = {400, "Packet too short for message length"};
            break;
        }
        QelStunAttribute a;
        std::memset(static_cast<void*>(&a), 0, sizeof(a));
        a.type = type;
        if (!QelDataBufferConstructSubbuffer(&a.value, buffer, offset + 4, valueLength))
        {
            error = {500, nullptr};
            break;
        }
        // A failed decode leaves no decoded part behind, so the wire value is released alone
        // instead of destructing the whole attribute.
        if (!DecodeValue(&a, transactionId, &error))
        {
            QelDataBufferDestruct(&a.value);
            break;
        }
        // The list holds its own copy, so the local attribute is destructed on both outcomes,
        // before the result is tested.
        bool added = QelStunMessageAddAttribute(message, &a);
        QelStunAttributeDestruct(&a);
        if (!added)
        {
            error = {500, nullptr};
            break;
        }
        // The last attribute may lack its padding.
        offset += 4 + Padded(valueLength);
    }
    if (error.code == 0)
        return message;

    // Error responses answer requests and nothing else. Malformed indications and responses are
    // dropped, which also keeps two endpoints from answering each other's errors.
    bool isRequest = QelStunMessageGetClass(message) == QEL_STUN_MESSAGE_CLASS_Request;
    QEL_LOG_DEBUG(QelStunGetLogCategory(),
                  "Error parsing STUN message: %d%s%s.  %s error response.", error.code,
                  error.reason ? " " : "", error.reason ? error.reason : "",
                  isRequest ? "Constructing" : "Not constructing");
    if (isRequest)
    {
        // The attributes read before the error belong to the request and must not be sent back.
        // The method and the transaction ID stay, so the sender can match the response to its
        // request.
        QelVector_QelStunAttributeClear(&message->attributes);
        QelStunAttribute a;
        if (QelStunAttributeConstructError(&a, error.code, error.reason, -1, allocator))
        {
            bool added = QelStunMessageAddAttribute(message, &a);
            QelStunAttributeDestruct(&a);
            if (added)
            {
                // The type changes last, once the error attribute is in place; until then a
                // failure falls through to the destruction below.
                message->type = static_cast<uint16_t>(QelStunMessageGetMethod(message) |
                                                      QEL_STUN_MESSAGE_CLASS_ErrorResponse);
                *sendErrorResponse = true;
                return message;
            }
        }
    }
    // Reached for malformed messages that aren't requests, and when the error response itself
    // could not be built.
    QelStunMessageDestruct(message);
    return nullptr;
}
