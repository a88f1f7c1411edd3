#pragma once
// What the FEC packet code and the FEC receiver share.
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"

// The header XOR encodes the header into a scratch of this size: a longer
// header cannot take part in FEC (the headers this system sends, the fixed
// header with a few one-byte extension elements, stay far below).
#define QEL_ULP_FEC_HEADER_SCRATCH_SIZE_ 76
#define QEL_ULP_FEC_MAX_PROTECTED_HEADER_LENGTH_ (QEL_ULP_FEC_HEADER_SCRATCH_SIZE_ - 1)
// The length recovery field has 16 bits.
#define QEL_ULP_FEC_MAX_PROTECTED_BODY_LENGTH_ 65535

inline bool QelUlpFecHeaderIsProtectable_(const QelRtpHeader* header)
{
    return QelRtpHeaderGetEncodedLength(header) <= QEL_ULP_FEC_MAX_PROTECTED_HEADER_LENGTH_;
}

// Whether a media packet can take part in FEC at all.
inline bool QelUlpFecMediaPacketIsProtectable_(const QelRtpHeader* header,
                                               const QelDataBuffer* payload)
{
    const QelSizeT headerLength = QelRtpHeaderGetEncodedLength(header);
    return headerLength <= QEL_ULP_FEC_MAX_PROTECTED_HEADER_LENGTH_ &&
           headerLength - QEL_RTP_FIXED_HEADER_LENGTH + QelDataBufferGetLength(payload) <=
               QEL_ULP_FEC_MAX_PROTECTED_BODY_LENGTH_;
}
