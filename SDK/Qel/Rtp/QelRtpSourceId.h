#pragma once
// QelRtpSourceId: an RTP synchronisation or contributing source identifier
// (SSRC or CSRC), the key of every per-source table. Its element functions
// make it a plain container value; its hash is the identifier itself.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Utils/QelContainer.h"
#include "SDK/Qel/Utils/QelVector.h"

typedef uint32_t QelRtpSourceId;

QEL_SCALAR_ELEMENT_DECLARE(QelRtpSourceId)

inline size_t QelRtpSourceIdHash(const QelRtpSourceId* id)
{
    return *id;
}

QEL_VECTOR_DECLARE(QelRtpSourceId)
