#pragma once
// The records of the scalable payload format: the four-byte NAL unit header
// of the SVC unit types (14 prefix, 20 coded slice extension, 30 PACSI), the
// payload content scalability information unit (PACSI) with its optional
// contained NAL units, and the lowest layer coordinates an RTP payload
// carries.
//
// Readers are bounded by the buffer's length and return NULL on too few
// bits, a reserved bit of the wrong value, a bad contained unit size or a
// failed allocation; they never stop the process on malformed input.
// Writers append at the buffer's bit position and return false only when
// the buffer cannot be made exclusive with room for what they write.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Xml/QelDataBufferVector.h"

// The byte form has two reserved fields: R (written 1, must read 1) after
// the type and RR (written 11, must read 11) at the end. Each field is
// written from the low bits of its value.
struct QelH264SvcHeader
{
    uint8_t f;    // forbidden_zero_bit
    uint8_t nri;  // nal_ref_idc, 0..3
    uint8_t type; // nal_unit_type
    uint8_t i;    // idr_flag
    uint8_t prid; // priority_id, 0..63
    uint8_t n;    // no_inter_layer_pred_flag
    uint8_t did;  // dependency_id, 0..7
    uint8_t qid;  // quality_id, 0..15
    uint8_t tid;  // temporal_id, 0..7
    uint8_t u;    // use_ref_base_pic_flag
    uint8_t d;    // discardable_flag
    uint8_t o;    // output_flag
};

// A PACSI without its contained units. This system never sends a DONC (its
// T flag is written 0); a peer's DONC is skipped on reading.
struct QelH264SvcPacsiHeader
{
    QelH264SvcHeader svcHeader; // type 30
    uint8_t x;
    uint8_t y; // TL0PICIDX and IDRPICID present
    uint8_t a;
    uint8_t p;
    uint8_t c;
    uint8_t s;
    uint8_t e;
    uint8_t tl0PicIdx;
    uint16_t idrPicId;
};

struct QelH264SvcPacsi
{
    QelH264SvcPacsiHeader pacsiHeader;
    QelVector_QelDataBuffer nals; // views, usually into the packet it came from
};

// ---- life cycle ----------------------------------------------------------------------

QelH264SvcHeader* QelH264SvcHeaderConstruct(QelH264SvcHeader* header);
QelH264SvcHeader* QelH264SvcHeaderConstructCopy(QelH264SvcHeader* header,
                                                const QelH264SvcHeader* other);
QelH264SvcHeader* QelH264SvcHeaderAssign(QelH264SvcHeader* header, const QelH264SvcHeader* other);
void QelH264SvcHeaderDestruct(QelH264SvcHeader* header);

// All zero but the type, 30.
QelH264SvcPacsiHeader* QelH264SvcPacsiHeaderConstruct(QelH264SvcPacsiHeader* header);
QelH264SvcPacsiHeader* QelH264SvcPacsiHeaderConstructCopy(QelH264SvcPacsiHeader* header,
                                                          const QelH264SvcPacsiHeader* other);
QelH264SvcPacsiHeader* QelH264SvcPacsiHeaderAssign(QelH264SvcPacsiHeader* header,
                                                   const QelH264SvcPacsiHeader* other);
void QelH264SvcPacsiHeaderDestruct(QelH264SvcPacsiHeader* header);

QelH264SvcPacsi* QelH264SvcPacsiConstruct(QelH264SvcPacsi* pacsi, QelAllocator* allocator);
// The contained units share the other's storage. NULL when the vector
// cannot be copied.
QelH264SvcPacsi* QelH264SvcPacsiConstructCopy(QelH264SvcPacsi* pacsi, const QelH264SvcPacsi* other);
QelH264SvcPacsi* QelH264SvcPacsiAssign(QelH264SvcPacsi* pacsi, const QelH264SvcPacsi* other);
void QelH264SvcPacsiDestruct(QelH264SvcPacsi* pacsi);

// ---- reading and writing -------------------------------------------------------------------

// Reads 32 bits at the buffer's bit position and advances it. Fewer than 32
// bits left gives NULL without reading; a wrong reserved field gives NULL
// with the position past the bits read. The type is not checked.
QelH264SvcHeader* QelH264SvcHeaderConstructFromBufferReadPos(QelH264SvcHeader* header,
                                                             QelDataBuffer* buffer);
// The same from the buffer's first byte; the buffer is not moved.
QelH264SvcHeader* QelH264SvcHeaderConstructFromBuffer(QelH264SvcHeader* header,
                                                      const QelDataBuffer* buffer);
QelH264SvcPacsiHeader*
QelH264SvcPacsiHeaderConstructFromBufferReadPos(QelH264SvcPacsiHeader* header,
                                                QelDataBuffer* buffer);
QelH264SvcPacsiHeader* QelH264SvcPacsiHeaderConstructFromBuffer(QelH264SvcPacsiHeader* header,
                                                                const QelDataBuffer* buffer);
// A whole PACSI NAL unit, which must end exactly at the buffer's end. The
// contained units are views into the buffer's storage. On NULL the PACSI
// holds nothing (destructing it is harmless but not needed).
QelH264SvcPacsi* QelH264SvcPacsiConstructFromBufferReadPos(QelH264SvcPacsi* pacsi,
                                                           QelDataBuffer* buffer,
                                                           QelAllocator* allocator);
QelH264SvcPacsi* QelH264SvcPacsiConstructFromBuffer(QelH264SvcPacsi* pacsi,
                                                    const QelDataBuffer* buffer,
                                                    QelAllocator* allocator);

// 4 bytes; 5 or 8 bytes (Y = 0 or 1); the PACSI header then every contained
// unit as a 16-bit size and its bytes (false for a unit above 65,535 bytes).
bool QelH264SvcHeaderEncodeToBuffer(const QelH264SvcHeader* header, QelDataBuffer* buffer,
                                    QelAllocator* allocator);
bool QelH264SvcPacsiHeaderEncodeToBuffer(const QelH264SvcPacsiHeader* header, QelDataBuffer* buffer,
                                         QelAllocator* allocator);
bool QelH264SvcPacsiEncodeToBuffer(const QelH264SvcPacsi* pacsi, QelDataBuffer* buffer,
                                   QelAllocator* allocator);

// The lowest TID, DID and QID of the payload's SVC units (any output may be
// NULL): a single type-20 unit, the SVC units of a STAP-A (a leading PACSI
// speaks for the whole packet), or the start fragment of an FU-A. False when
// the payload carries no SVC header there; a STAP-A then gives 255s.
bool QelH264SvcRtpPacketGetLayerInfo(const QelDataBuffer* payload, uint8_t* tid, uint8_t* did,
                                     uint8_t* qid);

// ---- contained NAL units -----------------------------------------------------------------

// A view of nal inserted before index (below the count), or appended for a
// negative index. False for a unit above 65,535 bytes, an index at or above
// the count, or when the vector cannot grow.
bool QelH264SvcPacsiAddNal(QelH264SvcPacsi* pacsi, const QelDataBuffer* nal, int16_t index);
// Nothing for an index outside the vector.
void QelH264SvcPacsiRemoveNal(QelH264SvcPacsi* pacsi, int16_t index);
QelVector_QelDataBuffer* QelH264SvcPacsiGetNals(QelH264SvcPacsi* pacsi);

QelH264SvcHeader* QelH264SvcPacsiGetSvcHeader(QelH264SvcPacsi* pacsi);
QelH264SvcPacsiHeader* QelH264SvcPacsiGetPacsiHeader(QelH264SvcPacsi* pacsi);
QelH264SvcHeader* QelH264SvcPacsiHeaderGetSvcHeader(QelH264SvcPacsiHeader* header);
// Copy the twelve header fields, then set type 30.
bool QelH264SvcPacsiSetFromSvcHeader(QelH264SvcPacsi* pacsi, const QelH264SvcHeader* header);
bool QelH264SvcPacsiHeaderSetFromSvcHeader(QelH264SvcPacsiHeader* pacsiHeader,
                                           const QelH264SvcHeader* header);

// ---- field accessors ---------------------------------------------------------------------
// <Record>Get<Field> and <Record>Set<Field> for every field but the type:
// QelH264SvcHeaderGetNri, QelH264SvcPacsiHeaderSetX, QelH264SvcPacsiGetIdrPicId, ...
// The setters of NRI (<= 3), PRID (<= 63), DID (<= 7), QID (<= 15) and TID
// (<= 7) refuse a larger value and keep the old one; the others store any
// value and return true.
#define QEL_H264_SVC_HEADER_FIELDS_(FIELD)                                                         \
    FIELD(F, f, uint8_t, 0xFF)                                                                     \
    FIELD(Nri, nri, uint8_t, 3)                                                                    \
    FIELD(I, i, uint8_t, 0xFF)                                                                     \
    FIELD(Prid, prid, uint8_t, 63)                                                                 \
    FIELD(N, n, uint8_t, 0xFF)                                                                     \
    FIELD(Did, did, uint8_t, 7)                                                                    \
    FIELD(Qid, qid, uint8_t, 15)                                                                   \
    FIELD(Tid, tid, uint8_t, 7)                                                                    \
    FIELD(U, u, uint8_t, 0xFF)                                                                     \
    FIELD(D, d, uint8_t, 0xFF)                                                                     \
    FIELD(O, o, uint8_t, 0xFF)
#define QEL_H264_SVC_PACSI_FIELDS_(FIELD)                                                          \
    FIELD(X, x, uint8_t, 0xFF)                                                                     \
    FIELD(Y, y, uint8_t, 0xFF)                                                                     \
    FIELD(A, a, uint8_t, 0xFF)                                                                     \
    FIELD(P, p, uint8_t, 0xFF)                                                                     \
    FIELD(C, c, uint8_t, 0xFF)                                                                     \
    FIELD(S, s, uint8_t, 0xFF)                                                                     \
    FIELD(E, e, uint8_t, 0xFF)                                                                     \
    FIELD(Tl0PicIdx, tl0PicIdx, uint8_t, 0xFF)                                                     \
    FIELD(IdrPicId, idrPicId, uint16_t, 0xFFFF)

#define QEL_H264_SVC_ACCESSOR_DECLARE_(Record, Name, Type)                                         \
    Type Record##Get##Name(const Record* record);                                                  \
    bool Record##Set##Name(Record* record, Type value);
#define QEL_H264_SVC_HEADER_ACCESSOR_(Name, field, Type, max)                                      \
    QEL_H264_SVC_ACCESSOR_DECLARE_(QelH264SvcHeader, Name, Type)
#define QEL_H264_SVC_PACSI_HEADER_ACCESSOR_(Name, field, Type, max)                                \
    QEL_H264_SVC_ACCESSOR_DECLARE_(QelH264SvcPacsiHeader, Name, Type)
#define QEL_H264_SVC_PACSI_ACCESSOR_(Name, field, Type, max)                                       \
    QEL_H264_SVC_ACCESSOR_DECLARE_(QelH264SvcPacsi, Name, Type)

QEL_H264_SVC_HEADER_FIELDS_(QEL_H264_SVC_HEADER_ACCESSOR_)
QEL_H264_SVC_HEADER_FIELDS_(QEL_H264_SVC_PACSI_HEADER_ACCESSOR_)
QEL_H264_SVC_HEADER_FIELDS_(QEL_H264_SVC_PACSI_ACCESSOR_)
QEL_H264_SVC_PACSI_FIELDS_(QEL_H264_SVC_PACSI_HEADER_ACCESSOR_)
QEL_H264_SVC_PACSI_FIELDS_(QEL_H264_SVC_PACSI_ACCESSOR_)

#undef QEL_H264_SVC_HEADER_ACCESSOR_
#undef QEL_H264_SVC_PACSI_HEADER_ACCESSOR_
#undef QEL_H264_SVC_PACSI_ACCESSOR_
