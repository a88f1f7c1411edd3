#pragma once
// The content of one RTP packet with its side data: a small table from
// four-character format keys to media descriptions (a key and a shared data
// buffer). Keys used by the system:
//   "#PKT" the RTP payload, shared with the received datagram's storage
//   "#TFR", "#SSQ", "#ENG" what the received header-extension elements carried
//   "#RXH" the extension block of a sent packet kept for retransmission
// A payload is used by one thread at a time; shared storage is safe across
// threads through the data buffer's atomic reference count.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Utils/QelUnordered.h"

struct QelRtpHeader;
struct QelMediaConnection;

// A four-character code, the first character in the lowest byte.
typedef uint32_t QelMediaFormatKey;
QEL_SCALAR_ELEMENT_DECLARE(QelMediaFormatKey)
// b0 + 2 b1 + 3 b2 + 4 b3 over the key's bytes from the lowest.
QelSizeT QelMediaFormatKeyHash(const QelMediaFormatKey* key);
QelMediaFormatKey QelMediaFormatKeyFromCStr(const char* fourCharacters);

// The keys of the system.
#define QEL_MEDIA_PAYLOAD_KEY_PACKET "#PKT"
#define QEL_MEDIA_PAYLOAD_KEY_TFRC "#TFR"
#define QEL_MEDIA_PAYLOAD_KEY_SESSION_SEQUENCE "#SSQ"
#define QEL_MEDIA_PAYLOAD_KEY_ENERGY "#ENG"
#define QEL_MEDIA_PAYLOAD_KEY_RETRANSMISSION_HEADER "#RXH"

struct QelMediaDescription
{
    QelMediaFormatKey type;
    QelDataBuffer data; // copies share the storage
};

// capacity bytes of unset content (0: an empty buffer without storage).
QelMediaDescription* QelMediaDescriptionConstruct(QelMediaDescription* description,
                                                  QelMediaFormatKey type, QelSizeT capacity,
                                                  QelAllocator* allocator);
QelMediaDescription* QelMediaDescriptionConstructCStr(QelMediaDescription* description,
                                                      const char* fourCharacters, QelSizeT capacity,
                                                      QelAllocator* allocator);
QelMediaDescription* QelMediaDescriptionConstructFromBuffer(QelMediaDescription* description,
                                                            QelMediaFormatKey type,
                                                            const void* bytes, QelSizeT length,
                                                            QelAllocator* allocator);
// Shares the buffer's storage and view; bit position 0.
QelMediaDescription* QelMediaDescriptionConstructFromDataBuffer(QelMediaDescription* description,
                                                                QelMediaFormatKey type,
                                                                const QelDataBuffer* dataBuffer);
QelMediaDescription* QelMediaDescriptionConstructCopy(QelMediaDescription* description,
                                                      const QelMediaDescription* other);
QelMediaDescription* QelMediaDescriptionAssign(QelMediaDescription* description,
                                               const QelMediaDescription* other);
void QelMediaDescriptionDestruct(QelMediaDescription* description);
bool QelMediaDescriptionSwap(QelMediaDescription* a, QelMediaDescription* b);
bool QelMediaDescriptionEqual(const QelMediaDescription* a, const QelMediaDescription* b);
bool QelMediaDescriptionLess(const QelMediaDescription* a, const QelMediaDescription* b);
inline void QelMediaDescriptionDump(const QelMediaDescription*) {}
QelMediaFormatKey QelMediaDescriptionGetType(const QelMediaDescription* description);
QelSizeT QelMediaDescriptionGetDataLen(const QelMediaDescription* description);
QelDataBuffer* QelMediaDescriptionGetData(QelMediaDescription* description);
const QelDataBuffer* QelMediaDescriptionGetDataConst(const QelMediaDescription* description);
uint8_t* QelMediaDescriptionGetDataPtr(QelMediaDescription* description);
const uint8_t* QelMediaDescriptionGetDataPtrConst(const QelMediaDescription* description);

QEL_UNORDERED_DECLARE(QelMediaFormatKey, QelMediaDescription)

struct QelMediaPayload
{
    QelUnordered_QelMediaFormatKey__QelMediaDescription descriptions;
};

QelMediaPayload* QelMediaPayloadConstructDefault(QelMediaPayload* payload, QelAllocator* allocator);
QelMediaPayload* QelMediaPayloadConstructCopy(QelMediaPayload* payload,
                                              const QelMediaPayload* other);
QelMediaPayload* QelMediaPayloadAssign(QelMediaPayload* payload, const QelMediaPayload* other);
void QelMediaPayloadDestruct(QelMediaPayload* payload);
void QelMediaPayloadClear(QelMediaPayload* payload);
QelAllocator* QelMediaPayloadGetAllocator(const QelMediaPayload* payload);
// Payloads are never compared: these exist only as element functions of
// containers, and calling them stops the process.
bool QelMediaPayloadEqual(const QelMediaPayload* a, const QelMediaPayload* b);
bool QelMediaPayloadLess(const QelMediaPayload* a, const QelMediaPayload* b);

// The stored description or NULL (also for a NULL payload).
QelMediaDescription* QelMediaPayloadFindMediaDescriptionByFormat(QelMediaPayload* payload,
                                                                 QelMediaFormatKey key);
// Inserts a copy (sharing the storage) under key; false when the copy fails
// or the key is present (the present entry stays).
bool QelMediaPayloadInsertMediaDescriptionByFormat(QelMediaPayload* payload, QelMediaFormatKey key,
                                                   const QelMediaDescription* description);
bool QelMediaPayloadRemoveMediaDescriptionByFormat(QelMediaPayload* payload, QelMediaFormatKey key);

// The payload of a received packet: "#PKT" shares packetPayload's storage,
// and a one-byte-form extension block goes to the media connection's
// extension parser, which adds what it recognises. False only when the
// payload or its "#PKT" entry cannot be built.
bool QelMediaPayloadConstructFromPayload(QelMediaPayload* payload, const QelRtpHeader* rtpHeader,
                                         const QelDataBuffer* packetPayload,
                                         QelMediaConnection* mediaConnection,
                                         QelAllocator* allocator);

// The module: utilities, OS layer, transports, RTP, the log categories and
// ULP FEC.
bool QelMediaPayloadInitialize();
void QelMediaPayloadUninitialize();
bool QelMediaPayloadLogInit();
void QelMediaPayloadLogUninit();
