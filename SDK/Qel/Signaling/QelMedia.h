#pragma once
// What a media connection carries besides its transport: payload formats
// (QelMedia), RTCP feedback messages (QelFeedbackMessage) and RTP header
// extensions (QelExtensionHeader), with the vector helpers the media sessions
// choose codecs with and the merges they answer a peer with.
#include <cstdint>

#include "QelSource.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUintVector.h"
#include "SDK/Qel/Utils/QelVector.h"

// ---------------------------------------------------------------------------
// Feedback messages

struct QelFeedbackMessage
{
    QelString name; // "nack", "ccm fir", "app", ...
    QelVector_QelProperty params;
    QelAllocator* allocator;
};

QelFeedbackMessage* QelFeedbackMessageConstruct(QelFeedbackMessage* message, const char* name,
                                                QelAllocator* allocator);
QelFeedbackMessage* QelFeedbackMessageConstructCopy(QelFeedbackMessage* message,
                                                    const QelFeedbackMessage* other);
QelFeedbackMessage* QelFeedbackMessageAssign(QelFeedbackMessage* message,
                                             const QelFeedbackMessage* other);
void QelFeedbackMessageDestruct(QelFeedbackMessage* message);
bool QelFeedbackMessageSwap(QelFeedbackMessage* a, QelFeedbackMessage* b);
// Feedback messages have no meaningful equality or order: both always answer
// false, so two lists of them compare equal only when both are empty.
bool QelFeedbackMessageEqual(const QelFeedbackMessage* a, const QelFeedbackMessage* b);
bool QelFeedbackMessageLess(const QelFeedbackMessage* a, const QelFeedbackMessage* b);
inline void QelFeedbackMessageDump(const QelFeedbackMessage*) {}

const char* QelFeedbackMessageGetName(const QelFeedbackMessage* message);
const QelVector_QelProperty* QelFeedbackMessageGetParams(const QelFeedbackMessage* message);
bool QelFeedbackMessageSetParams(QelFeedbackMessage* message, const QelVector_QelProperty* params);

QEL_VECTOR_DECLARE(QelFeedbackMessage)

// Keeps the messages of list whose name matches a name of reference ignoring
// letter case (in their order, with their own parameters) and erases the
// others. An answer to a peer: list is a copy of what the peer offered,
// reference what this side supports.
void QelFeedbackMessageCompareAndMerge_(QelVector_QelFeedbackMessage* list,
                                        const QelVector_QelFeedbackMessage* reference);

// ---------------------------------------------------------------------------
// Header extensions

// Directions, numbered as on the wire.
enum
{
    QEL_EXTENSION_HEADER_DIRECTION_SENDRECV = 0,
    QEL_EXTENSION_HEADER_DIRECTION_INACTIVE = 1,
    QEL_EXTENSION_HEADER_DIRECTION_RECVONLY = 2,
    QEL_EXTENSION_HEADER_DIRECTION_SENDONLY = 3,
};

struct QelExtensionHeader
{
    QelString uri; // also holds the allocator
    int32_t id;    // the element id in the RTP header extension
    int32_t direction;
};

// Direction inactive.
QelExtensionHeader* QelExtensionHeaderConstruct(QelExtensionHeader* header, const char* uri,
                                                int32_t id, QelAllocator* allocator);
QelExtensionHeader* QelExtensionHeaderConstructCopy(QelExtensionHeader* header,
                                                    const QelExtensionHeader* other);
QelExtensionHeader* QelExtensionHeaderAssign(QelExtensionHeader* header,
                                             const QelExtensionHeader* other);
void QelExtensionHeaderDestruct(QelExtensionHeader* header);
bool QelExtensionHeaderSwap(QelExtensionHeader* a, QelExtensionHeader* b);
// No meaningful equality or order: both always answer false.
bool QelExtensionHeaderEqual(const QelExtensionHeader* a, const QelExtensionHeader* b);
bool QelExtensionHeaderLess(const QelExtensionHeader* a, const QelExtensionHeader* b);
inline void QelExtensionHeaderDump(const QelExtensionHeader*) {}

const QelString* QelExtensionHeaderGetUri(const QelExtensionHeader* header);
const char* QelExtensionHeaderGetUriCStr(const QelExtensionHeader* header);
int32_t QelExtensionHeaderGetId(const QelExtensionHeader* header);
int32_t QelExtensionHeaderGetDirection(const QelExtensionHeader* header);
bool QelExtensionHeaderSetDirection(QelExtensionHeader* header, int32_t direction);

QEL_VECTOR_DECLARE(QelExtensionHeader)

// Keeps the headers of list whose URI matches a URI of reference ignoring
// letter case and erases the others. A kept header keeps its own id, and a
// one-way direction is mirrored (what the peer receives, this side sends).
void QelExtensionHeaderCompareAndMerge_(QelVector_QelExtensionHeader* list,
                                        const QelVector_QelExtensionHeader* reference);

// ---------------------------------------------------------------------------
// Payload formats

struct QelMedia
{
    uint32_t payloadType;           // RTP payload type, below 128
    uint32_t associatedPayloadType; // for "rtx": the payload type it repairs
    QelString codecMimeType;        // the encoding name: "H264", "PCMU", "rtx", ...
    uint32_t clockRate;             // Hz
    uint32_t numberOfChannels;
    QelVector_QelUint bindings;
    QelVector_QelFeedbackMessage feedbackMessages;
    QelVector_QelProperty properties; // the format parameters
    bool bindingsPresent;
    bool hasAssociatedPayloadType;
    QelAllocator* allocator;
};

// Clock rate 0, one channel, no associated payload type, no bindings.
QelMedia* QelMediaConstruct(QelMedia* media, uint32_t payloadType, const char* codecMimeType,
                            QelAllocator* allocator);
// "ulpfec" at the clock rate.
QelMedia* QelMediaConstructUlpFec(QelMedia* media, uint32_t payloadType, uint32_t clockRate,
                                  QelAllocator* allocator);
// "rtx" (retransmission) repairing associatedPayloadType.
QelMedia* QelMediaConstructRtx(QelMedia* media, uint32_t payloadType, uint32_t clockRate,
                               uint32_t associatedPayloadType, QelAllocator* allocator);
QelMedia* QelMediaConstructCopy(QelMedia* media, const QelMedia* other);
// Name, payload type, clock rate, channels and associated payload type only:
// no bindings, feedback messages or properties.
QelMedia* QelMediaConstructMinimalCopy(QelMedia* media, const QelMedia* other);
QelMedia* QelMediaAssign(QelMedia* media, const QelMedia* other);
void QelMediaDestruct(QelMedia* media);
bool QelMediaSwap(QelMedia* a, QelMedia* b);
// The same format: name (byte-exact), clock rate and channels equal; the
// payload type is not compared.
bool QelMediaEqual(const QelMedia* a, const QelMedia* b);
// By name, then by clock rate.
bool QelMediaLess(const QelMedia* a, const QelMedia* b);
QelSizeT QelMediaHash(const QelMedia* media);
inline void QelMediaDump(const QelMedia*) {}

uint32_t QelMediaGetPayloadType(const QelMedia* media);
void QelMediaSetPayloadType(QelMedia* media, uint32_t payloadType);
const QelString* QelMediaGetCodecMimeType(const QelMedia* media);
const char* QelMediaGetCodecMimeTypeCStr(const QelMedia* media);
bool QelMediaSetCodecMimeType(QelMedia* media, const QelString* codecMimeType);
bool QelMediaSetCodecMimeTypeCStr(QelMedia* media, const char* codecMimeType);
uint32_t QelMediaGetClockRate(const QelMedia* media);
void QelMediaSetClockRate(QelMedia* media, uint32_t clockRate);
uint32_t QelMediaGetNumberOfChannels(const QelMedia* media);
void QelMediaSetNumberOfChannels(QelMedia* media, uint32_t channels);
uint32_t QelMediaGetAssociatedPayloadType(const QelMedia* media);
bool QelMediaHasAssociatedPayloadType(const QelMedia* media);
void QelMediaSetAssociatedPayloadType(QelMedia* media, uint32_t payloadType);

// Bindings: present once set or added, absent again after ClearBinding.
bool QelMediaSetBindings(QelMedia* media, const QelVector_QelUint* bindings);
bool QelMediaAddBinding(QelMedia* media, uint32_t value);
void QelMediaClearBinding(QelMedia* media);
// NULL while absent.
const QelVector_QelUint* QelMediaGetBindings(const QelMedia* media);
bool QelMediaFindBinding(const QelMedia* media, uint32_t value);

QelVector_QelFeedbackMessage* QelMediaGetFeedbackMessages(QelMedia* media);
const QelVector_QelFeedbackMessage* QelMediaGetFeedbackMessagesConst(const QelMedia* media);
bool QelMediaSetFeedbackMessages(QelMedia* media, const QelVector_QelFeedbackMessage* messages);

// Assigns the properties into the caller's vector.
bool QelMediaGetProperties(const QelMedia* media, QelVector_QelProperty* properties);
bool QelMediaSetProperties(QelMedia* media, const QelVector_QelProperty* properties);
bool QelMediaAddProperty(QelMedia* media, const QelProperty* property);

// The name is exactly "ulpfec" (respectively "rtx").
bool QelMediaIsUlpFec(const QelMedia* media);
bool QelMediaIsRtx(const QelMedia* media);

QEL_VECTOR_DECLARE(QelMedia)

// The first entry named exactly "ulpfec". When out is given (a constructed
// media) the entry is assigned into it. False when there is none, or when
// the assignment fails.
bool QelMediaVectorFindUlpFec(const QelVector_QelMedia* vector, QelMedia* out);
// The first entry named exactly "rtx" that has an associated payload type
// equal to the given one; out as above.
bool QelMediaVectorFindRtx(const QelVector_QelMedia* vector, uint32_t associatedPayloadType,
                           QelMedia* out);
// Erases the entries named "ulpfec" or "rtx" in any letter case; the rest
// keep their order.
void QelMediaVectorPruneNonCodecs(QelVector_QelMedia* vector);
// Erases the entries named "rtx" in any letter case.
void QelMediaVectorPruneRtx(QelVector_QelMedia* vector);
// Appends copies (each output optional): entries of a with an equal entry in
// b (QelMediaEqual) to inBoth, the other entries of a to onlyInA, the entries
// of b without an equal one in a to onlyInB, each in its vector's order. An
// entry that cannot be copied is skipped and the result is then false.
bool QelMediaVectorDiff(const QelVector_QelMedia* a, const QelVector_QelMedia* b,
                        QelVector_QelMedia* onlyInB, QelVector_QelMedia* onlyInA,
                        QelVector_QelMedia* inBoth);
