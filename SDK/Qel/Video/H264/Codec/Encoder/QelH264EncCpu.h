#pragma once
// The constant CPU-profile table: per profile the entropy coder of each
// quality layer and the intra and motion settings of each temporal layer,
// for each of the three spatial layers.
#include <cstdint>

#include "QelH264EncCfg.h"

struct QelH264EncCpuTLyr
{
    int32_t iSkipMode;
    int32_t iCodingMode;
    QelBasicMeCfg basic;
    QelHMeCfg hme;
    uint8_t me8x8;
    uint8_t me4x4;
};

struct QelH264EncCpuSLyr
{
    int32_t ecMode[QEL_H264_ENC_MAX_QLYRS];
    QelH264EncCpuTLyr temporal[QEL_H264_ENC_MAX_TLYRS];
};

struct QelH264EncCpuCfg
{
    int32_t profileFlag; // 1 for profile 3 only
    int32_t preprocess;
    QelH264EncCpuSLyr layer[QEL_H264_ENC_MAX_SLYRS];
};

// Profiles 0-3; profile 4 means "keep the current settings" and has no row.
extern const QelH264EncCpuCfg cpuCfgs[4];
