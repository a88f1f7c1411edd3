#pragma once
// RTCP packet types (the PT octet) as the codec names them.

typedef int QelRtcpSubpacketType;

enum
{
    QEL_RTCP_unknown = 0, // any PT outside 200..206, kept opaque
    QEL_RTCP_SR = 200,
    QEL_RTCP_RR = 201,
    QEL_RTCP_SDES = 202,
    QEL_RTCP_BYE = 203,
    QEL_RTCP_APP = 204,
    QEL_RTCP_RTPFB = 205,
    QEL_RTCP_PSFB = 206,
};

// True outside 200..206.
inline bool QelRtcpSubpacketTypeIsUnknown(QelRtcpSubpacketType type)
{
    return type < QEL_RTCP_SR || type > QEL_RTCP_PSFB;
}
