#pragma once
// Stand-in for the H.264 status codes: only the codes the video pipeline's
// tuning records return. The H.264 syntax module replaces this header with
// the full table and its texts.
#include <cstdint>

enum QelH264Status : int32_t
{
    QEL_H264_STATUS_Success = 0,
    QEL_H264_STATUS_GeneralError = 2,
};
