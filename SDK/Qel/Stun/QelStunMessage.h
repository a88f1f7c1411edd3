#pragma once
// STUN messages and attributes: the records, the byte form, the reader that
// turns a received buffer into a message (a malformed request directly into
// the error response that answers it), the writer and MESSAGE-INTEGRITY.
//
// Received messages and attributes share the received storage: the
// transaction ID and every attribute value are views onto it.
// FINGERPRINT is recognised and carried but never computed here.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Transport/QelSocketAddress.h"
#include "SDK/Qel/Utils/QelContainer.h"
#include "SDK/Qel/Utils/QelVector.h"

// ---------------------------------------------------------------- types and classes
#define QEL_STUN_METHOD_MASK 0x3EEF
#define QEL_STUN_CLASS_MASK 0x0110
#define QEL_STUN_METHOD_Binding 0x0001

#define QEL_STUN_MESSAGE_CLASS_Request 0x0000
#define QEL_STUN_MESSAGE_CLASS_Indication 0x0010
#define QEL_STUN_MESSAGE_CLASS_SuccessResponse 0x0100
#define QEL_STUN_MESSAGE_CLASS_ErrorResponse 0x0110

#define QEL_STUN_HEADER_SIZE 20
#define QEL_STUN_TRANSACTION_ID_SIZE 16
#define QEL_STUN_MAGIC_COOKIE 0x2112A442u
#define QEL_STUN_MESSAGE_INTEGRITY_SIZE 20
#define QEL_STUN_FINGERPRINT_SIZE 4

#define QEL_STUN_ATTRIBUTE_MappedAddress 0x0001
#define QEL_STUN_ATTRIBUTE_Username 0x0006
#define QEL_STUN_ATTRIBUTE_Password 0x0007
#define QEL_STUN_ATTRIBUTE_MessageIntegrity 0x0008
#define QEL_STUN_ATTRIBUTE_ErrorCode 0x0009
#define QEL_STUN_ATTRIBUTE_UnknownAttributes 0x000A
#define QEL_STUN_ATTRIBUTE_Realm 0x0014
#define QEL_STUN_ATTRIBUTE_Nonce 0x0015
#define QEL_STUN_ATTRIBUTE_XorMappedAddress 0x0020
#define QEL_STUN_ATTRIBUTE_Priority 0x0024
#define QEL_STUN_ATTRIBUTE_UseCandidate 0x0025
#define QEL_STUN_ATTRIBUTE_Server 0x8022
#define QEL_STUN_ATTRIBUTE_AlternateServer 0x8023
#define QEL_STUN_ATTRIBUTE_Interval 0x8024
#define QEL_STUN_ATTRIBUTE_Fingerprint 0x8028
#define QEL_STUN_ATTRIBUTE_IceControlled 0x8029
#define QEL_STUN_ATTRIBUTE_IceControlling 0x802A

// "request", "indication", "success response", "error response",
// "unknown class".
const char* QelStunMessageClassGetName(uint16_t messageClass);

// ---------------------------------------------------------------- attribute types
typedef uint16_t QelStunAttributeType;
QEL_SCALAR_ELEMENT_DECLARE(QelStunAttributeType)
QEL_VECTOR_DECLARE(QelStunAttributeType)

// Types of 0x8000 and above may be ignored by a receiver that does not know them.
bool QelStunAttributeTypeIsOptional(QelStunAttributeType type);

// ---------------------------------------------------------------- errors
// Code 300..699 and its reason text (no terminator).
struct QelStunError
{
    uint16_t code;
    QelDataBuffer reason;
};

// NULL for a code outside 300..699. A NULL reason takes the code's default
// text; reasonLength -1 reads a NUL-terminated reason.
QelStunError* QelStunErrorConstruct(QelStunError* error, uint16_t code, const char* reason,
                                    ptrdiff_t reasonLength, QelAllocator* allocator);
QelStunError* QelStunErrorConstructCopy(QelStunError* error, const QelStunError* source);
QelStunError* QelStunErrorAssign(QelStunError* error, const QelStunError* source);
void QelStunErrorDestruct(QelStunError* error);
uint16_t QelStunErrorGetCode(const QelStunError* error);
const QelDataBuffer* QelStunErrorGetReason(const QelStunError* error);
// 300, 400, 500 or 600.
uint16_t QelStunErrorGetCodeClass(const QelStunError* error);
// The default reason of a code ("Bad Request" for 499, the reason of its hundreds).
const char* QelStunErrorGetDefaultReason(uint16_t code);

// ---------------------------------------------------------------- attributes
struct QelStunAttribute
{
    QelStunAttributeType type;
    QelDataBuffer value; // without padding
    union
    {
        QelSocketAddress address;                // MAPPED, XOR-MAPPED, ALTERNATE-SERVER
        QelStunError error;                      // ERROR-CODE
        QelVector_QelStunAttributeType typeList; // UNKNOWN-ATTRIBUTES
        uint32_t u32;                            // PRIORITY
        uint64_t u64;                            // ICE-CONTROLLED, ICE-CONTROLLING
        int64_t interval;                        // 0x8024
    } decoded;
};

QelStunAttribute* QelStunAttributeConstructMappedAddress(QelStunAttribute* attribute,
                                                         const QelSocketAddress* address,
                                                         QelAllocator* allocator);
// The transaction ID must carry the magic cookie (assertion).
QelStunAttribute* QelStunAttributeConstructXorMappedAddress(QelStunAttribute* attribute,
                                                            const QelSocketAddress* address,
                                                            const QelDataBuffer* transactionId,
                                                            QelAllocator* allocator);
QelStunAttribute* QelStunAttributeConstructAlternateServer(QelStunAttribute* attribute,
                                                           const QelSocketAddress* address,
                                                           QelAllocator* allocator);
QelStunAttribute* QelStunAttributeConstructUsername(QelStunAttribute* attribute, const void* bytes,
                                                    size_t length, QelAllocator* allocator);
QelStunAttribute* QelStunAttributeConstructPassword(QelStunAttribute* attribute, const void* bytes,
                                                    size_t length, QelAllocator* allocator);
// Exactly 20 bytes.
QelStunAttribute* QelStunAttributeConstructMessageIntegrity(QelStunAttribute* attribute,
                                                            const void* bytes, size_t length,
                                                            QelAllocator* allocator);
QelStunAttribute* QelStunAttributeConstructError(QelStunAttribute* attribute, uint16_t code,
                                                 const char* reason, ptrdiff_t reasonLength,
                                                 QelAllocator* allocator);
QelStunAttribute*
QelStunAttributeConstructUnknownAttributes(QelStunAttribute* attribute,
                                           const QelVector_QelStunAttributeType* types,
                                           QelAllocator* allocator);
// Text that starts and ends with a double quote; NULL otherwise.
QelStunAttribute* QelStunAttributeConstructRealm(QelStunAttribute* attribute, const char* realm,
                                                 QelAllocator* allocator);
QelStunAttribute* QelStunAttributeConstructNonce(QelStunAttribute* attribute, const void* bytes,
                                                 size_t length, QelAllocator* allocator);
QelStunAttribute* QelStunAttributeConstructPriority(QelStunAttribute* attribute, uint32_t priority,
                                                    QelAllocator* allocator);
QelStunAttribute* QelStunAttributeConstructUseCandidate(QelStunAttribute* attribute,
                                                        QelAllocator* allocator);
QelStunAttribute* QelStunAttributeConstructServer(QelStunAttribute* attribute, const char* name,
                                                  QelAllocator* allocator);
// Exactly 4 given bytes; the CRC is not computed here.
QelStunAttribute* QelStunAttributeConstructFingerprint(QelStunAttribute* attribute,
                                                       const void* bytes, size_t length,
                                                       QelAllocator* allocator);
QelStunAttribute* QelStunAttributeConstructIceControlled(QelStunAttribute* attribute,
                                                         uint64_t tieBreaker,
                                                         QelAllocator* allocator);
QelStunAttribute* QelStunAttributeConstructIceControlling(QelStunAttribute* attribute,
                                                          uint64_t tieBreaker,
                                                          QelAllocator* allocator);
// Raw bytes of any type without a decoded value (assertion for the others).
QelStunAttribute* QelStunAttributeConstructGeneric_(QelStunAttribute* attribute,
                                                    QelStunAttributeType type, const void* bytes,
                                                    size_t length, QelAllocator* allocator);

QelStunAttribute* QelStunAttributeConstructCopy(QelStunAttribute* attribute,
                                                const QelStunAttribute* source);
QelStunAttribute* QelStunAttributeAssign(QelStunAttribute* attribute,
                                         const QelStunAttribute* source);
void QelStunAttributeDestruct(QelStunAttribute* attribute);
bool QelStunAttributeSwap(QelStunAttribute* a, QelStunAttribute* b);
// Attributes have no order: both stop the process.
bool QelStunAttributeEqual(const QelStunAttribute* a, const QelStunAttribute* b);
bool QelStunAttributeLess(const QelStunAttribute* a, const QelStunAttribute* b);
void QelStunAttributeDump(const QelStunAttribute* attribute);

QelStunAttributeType QelStunAttributeGetType(const QelStunAttribute* attribute);
const QelDataBuffer* QelStunAttributeGetData(const QelStunAttribute* attribute);
// Each NULL when the type does not match.
const QelSocketAddress* QelStunAttributeGetTransportAddress(const QelStunAttribute* attribute);
const QelStunError* QelStunAttributeGetErrorCode(const QelStunAttribute* attribute);
const QelVector_QelStunAttributeType*
QelStunAttributeGetAttributeTypeList(const QelStunAttribute* attribute);
const uint32_t* QelStunAttributeGetUint32(const QelStunAttribute* attribute);
const uint64_t* QelStunAttributeGetUint64(const QelStunAttribute* attribute);
const int64_t* QelStunAttributeGetInterval(const QelStunAttribute* attribute);

QEL_VECTOR_DECLARE(QelStunAttribute)

// ---------------------------------------------------------------- messages
struct QelStunMessage
{
    uint16_t type; // method bits | class bits
    QelDataBuffer transactionId;
    QelAllocator* allocator;
    QelVector_QelStunAttribute attributes;
};

// A new random transaction ID behind the magic cookie. NULL for a method with
// a bit of 0xC110 or a class outside 0x0110, or when no random bytes come.
QelStunMessage* QelStunMessageConstruct(QelStunMessage* message, uint16_t method,
                                        uint16_t messageClass, QelAllocator* allocator);
// A success or error response to a request, sharing its transaction ID.
QelStunMessage* QelStunMessageConstructResponse(QelStunMessage* response, uint16_t messageClass,
                                                const QelStunMessage* request,
                                                QelAllocator* allocator);
// The reader. NULL (and *sendErrorResponse false) when the buffer is no STUN
// message; for a malformed request the result is the error response to
// send back, with *sendErrorResponse true.
QelStunMessage* QelStunMessageConstructFromBuffer(QelStunMessage* message,
                                                  const QelDataBuffer* buffer, bool cookieRequired,
                                                  bool* sendErrorResponse, QelAllocator* allocator);
void QelStunMessageDestruct(QelStunMessage* message);

uint16_t QelStunMessageGetClass(const QelStunMessage* message);
uint16_t QelStunMessageGetMethod(const QelStunMessage* message);
const QelDataBuffer* QelStunMessageGetTransactionId(const QelStunMessage* message);
QelVector_QelStunAttribute* QelStunMessageGetAttributes(QelStunMessage* message);
bool QelStunMessageHasCookie(const QelStunMessage* message);
bool QelStunMessageAddAttribute(QelStunMessage* message, const QelStunAttribute* attribute);

bool QelStunMessageEncode(const QelStunMessage* message, QelDataBuffer* destination,
                          QelAllocator* allocator);
// Appends MESSAGE-INTEGRITY keyed with the given bytes. The HMAC input ends
// at the new attribute, its header length included, whether or not a
// FINGERPRINT is to follow, so that receivers can verify it either way.
bool QelStunMessageAddMessageIntegrity(QelStunMessage* message, const void* key, size_t keyLength,
                                       bool fingerprintFollows, QelAllocator* allocator);
// True when the MESSAGE-INTEGRITY (the last attribute, or the one before a
// final FINGERPRINT) verifies over the received message with the key.
bool QelStunMessageCheckMessageIntegrity(const QelStunMessage* message,
                                         const QelDataBuffer* received, const void* key,
                                         size_t keyLength);
// Four groups of eight hex digits joined by '-' (35 characters); returns the
// full length like snprintf.
size_t QelStunMessagePrintTransactionId(const QelDataBuffer* transactionId, char* text,
                                        size_t size);
#define QEL_STUN_TRANSACTION_ID_TEXT_SIZE 36
