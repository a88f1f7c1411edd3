/*
 * Brings the RTP module and the modules it stands on up and down through one init table, and
 * answers which static payload type number belongs to an encoding. QelRtpInitialize and
 * QelRtpUninitialize hand the same table and count to the table helpers. The last table row,
 * QelRtpLogInit, fills the four log category globals that the rest of the module logs through. The
 * payload type lookup uses a constant table and needs no initialization.
 */
#include "QelRtp.h"

#include <strings.h>

#include "QelRtpLogInternal.h"
#include "SDK/Qel/Ice/QelIceInit.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Stun/QelStunInit.h"
#include "SDK/Qel/Transport/QelTransportInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

QelLogCategory g_qelRtpLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelRtcpLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelRtcpFeedbackLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelRtpNackLog = QEL_LOG_CATEGORY_INVALID;

namespace
{

// Each row pairs an initializer with its undo. The log row has no undo, and it stands after the
// QelOs row because it registers with the log functions found there.
const QelInitTableEntry g_rtpInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelStunInitialize, QelStunUninitialize},
    {QelIceInitialize, QelIceUninitialize},
    {QelRtpLogInit, nullptr},
};

// Both calls below must be given this same counter, since it is the one record of initialization
// that they share.
int g_rtpInitCount = 0;

struct StaticPayloadType
{
    int payloadType;
    // Compared without regard to case, so "pcmu" finds the PCMU row.
    const char* encodingName;
    unsigned clockRate;
    unsigned channels;
};

// RFC 3551 static assignments; the video rows count as one channel.
constexpr StaticPayloadType kStaticPayloadTypes[] = {
    {0, "PCMU", 8000, 1},   {3, "GSM", 8000, 1},    {4, "G723", 8000, 1},   {5, "DVI4", 8000, 1},
    {6, "DVI4", 16000, 1},  {7, "LPC", 8000, 1},    {8, "PCMA", 8000, 1},   {9, "G722", 8000, 1},
    {10, "L16", 44100, 2},  {11, "L16", 44100, 1},  {12, "QCELP", 8000, 1}, {13, "CN", 8000, 1},
    {14, "MPA", 90000, 1},  {15, "G728", 8000, 1},  {16, "DVI4", 11025, 1}, {17, "DVI4", 22050, 1},
    {18, "G729", 8000, 1},  {25, "CelB", 90000, 1}, {26, "JPEG", 90000, 1}, {28, "nv", 90000, 1},
    {31, "H261", 90000, 1}, {32, "MPV", 90000, 1},  {33, "MP2T", 90000, 1}, {34, "H263", 90000, 1},
};

bool Register(QelLogCategory* category, const char* name, const char* description)
{
    *category = QelLogRegisterCategory(name, description);
    return *category != QEL_LOG_CATEGORY_INVALID;
}

} // namespace

bool QelRtpInitialize()
{
    return QelInitTableInitializeEx(
        g_rtpInitTable, sizeof(g_rtpInitTable) / sizeof(g_rtpInitTable[0]), &g_rtpInitCount);
}

void QelRtpUninitialize()
{
    QelInitTableUninitializeEx(g_rtpInitTable, sizeof(g_rtpInitTable) / sizeof(g_rtpInitTable[0]),
                               &g_rtpInitCount);
}

// Stops at the first category that cannot be registered: the later ones then stay
// QEL_LOG_CATEGORY_INVALID, while those already registered keep their values.
bool QelRtpLogInit()
{
    // The descriptions are the texts users see in the log settings; their
    // spelling is kept as peers and stored settings know it.
    return Register(&g_qelRtpLog, "QelRtp", "The Real-Time Transport Protocol (RTP)") &&
           Register(&g_qelRtcpLog, "QelRtcp",
                    "The Real-Time Tranpsort Control Protocol (RTCP), ordinary traffic") &&
           Register(&g_qelRtcpFeedbackLog, "QelRtcpFeedback",
                    "Real-Time Tranpsort Control Protocol (RTCP) feedback (AVPF) traffic") &&
           Register(&g_qelRtpNackLog, "QelRtpNack",
                    "Real-Time Tranpsort Control Protocol (RTCP) NACK feedback traffic");
}

int QelRtpGetStaticPayloadType(const char* encodingName, unsigned clockRate, unsigned channels)
{
    // Zero means the caller gave no channel count, and it is looked up as mono.
    if (channels == 0)
        channels = 1;
    // Name, rate and channels must all match: L16 at 44100 gives 10 for two channels and 11 for
    // one, while PCMU at 16000 gives -1. Since 0 is a real result (PCMU), callers must test for a
    // negative value.
    for (const StaticPayloadType& row : kStaticPayloadTypes)
    {
        if (row.clockRate == clockRate && row.channels == channels &&
            strcasecmp(row.encodingName, encodingName) == 0)
            return row.payloadType;
    }
    return -1;
}
