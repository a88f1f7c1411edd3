#pragma once
// H.264 NAL units in RTP payloads, non-interleaved: single NAL unit packets,
// STAP-A aggregation and FU-A fragmentation. The other aggregation and
// fragmentation types (STAP-B, MTAP16, MTAP24, FU-B) are named for the logs
// only and reported as unsupported wherever a payload is inspected.
//
// Payloads are received from the network: every reader is bounded by the
// payload's length and fails rather than reading past it. A NAL unit or
// fragment taken out of a packet is a view sharing the packet's storage; no
// bytes are copied. The builders write into a caller's buffer from its
// first byte, keeping its storage when it is exclusive and large enough and
// replacing it with fresh storage of exactly the needed size otherwise.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Xml/QelDataBufferVector.h"

// The class of a payload, looked up from the type field of its first byte.
enum QelH264RtpPacketType : uint32_t
{
    QEL_H264_RTP_PACKET_TYPE_UNKNOWN = 0,    // types 0 and 31, empty payload
    QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL = 1, // types 1-5 and 20
    QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL = 2,
    QEL_H264_RTP_PACKET_TYPE_STAP_A = 24,
    QEL_H264_RTP_PACKET_TYPE_STAP_B = 25,
    QEL_H264_RTP_PACKET_TYPE_MTAP16 = 26,
    QEL_H264_RTP_PACKET_TYPE_MTAP24 = 27,
    QEL_H264_RTP_PACKET_TYPE_FU_A = 28,
    QEL_H264_RTP_PACKET_TYPE_FU_B = 29,
    QEL_H264_RTP_PACKET_TYPE_PACSI = 30,
};

// NAL unit types the payload code looks at.
constexpr uint8_t QEL_H264_NAL_TYPE_IDR_SLICE = 5;
constexpr uint8_t QEL_H264_NAL_TYPE_SPS = 7;
constexpr uint8_t QEL_H264_NAL_TYPE_PPS = 8;
constexpr uint8_t QEL_H264_NAL_TYPE_SPS_EXTENSION = 13;
constexpr uint8_t QEL_H264_NAL_TYPE_PREFIX = 14;
constexpr uint8_t QEL_H264_NAL_TYPE_SUBSET_SPS = 15;
constexpr uint8_t QEL_H264_NAL_TYPE_SLICE_EXTENSION = 20;
constexpr uint8_t QEL_H264_NAL_TYPE_STAP_A = 24;
constexpr uint8_t QEL_H264_NAL_TYPE_FU_A = 28;
constexpr uint8_t QEL_H264_NAL_TYPE_PACSI = 30;

// A NAL unit inside a STAP-A is 1 to 65,535 bytes long.
constexpr uint64_t QEL_H264_STAP_A_MAX_NAL_BYTES = 65535;

// "STAP-A", "FU-A", ...; "unknown H.264 packet type" for any other code.
const char* QelH264RtpPacketTypeGetString(uint32_t type);

// The class of the payload's first byte; 0 for an empty payload.
QelH264RtpPacketType QelH264RtpPacketClassify(const QelDataBuffer* payload);
// The type and nal_ref_idc fields of the first byte; 0 for an empty payload.
uint8_t QelH264RtpPacketGetNalUnitType(const QelDataBuffer* payload);
uint8_t QelH264RtpPacketGetNalRefIdc(const QelDataBuffer* payload);

// One STAP-A of the NAL units in order. Every unit must be 1 to 65,535
// bytes long and a single NAL unit type (class 1 or 2), or a PACSI at index
// 0. A refused vector leaves out untouched; an empty one gives the one byte
// 0x18. False also when the storage cannot be allocated.
bool QelH264RtpPacketBuildStapA(const QelVector_QelDataBuffer* nals, QelDataBuffer* out,
                                QelAllocator* allocator);

// The next NAL unit of a STAP-A. payload's bit position is the iterator: 0
// before the first call (the header byte is then checked), 8 for a caller
// that checked the header itself. False with error clear at the clean end of
// the packet; false with error set on a malformed packet. On success nal is
// a view of the unit and error is not written.
bool QelH264RtpPacketGetNextNalFromStapA(QelDataBuffer* payload, QelDataBuffer* nal, bool* error);

// All NAL units of a STAP-A as views (the payload's position is not moved).
// On failure the vector is left empty.
bool QelH264RtpPacketParseStapA(const QelDataBuffer* payload, QelVector_QelDataBuffer* nals);

// One FU-A fragment of nal's bytes [start, end) (offsets from the NAL unit
// header byte, which is never copied). S is set when start is 0, E when end
// is the NAL unit's length and start is not 0. A NAL unit of length 0 or
// offsets out of order are a broken invariant.
bool QelH264RtpPacketBuildFuA(const QelDataBuffer* nal, uint64_t start, uint64_t end,
                              QelDataBuffer* out, QelAllocator* allocator);

// fragment is a view of the payload's bytes after the FU header; nalHeader
// the fragmented NAL unit's reconstructed header byte (F and NRI of the FU
// indicator, type of the FU header). The R bit is ignored and S with E is
// not refused here.
bool QelH264RtpPacketParseFuA(const QelDataBuffer* payload, QelDataBuffer* fragment,
                              bool* startFlag, bool* endFlag, uint8_t* nalHeader);

// Whether the payload carries an IDR slice, a parameter set, or an SVC unit
// (prefix, slice extension, PACSI) with its idr_flag set. An FU-A counts by
// its fragmented unit's type; its idr_flag is seen on the start fragment
// only.
bool QelH264RtpPacketContainsIntraOrParameterSet(const QelDataBuffer* payload);
