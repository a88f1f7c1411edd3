#pragma once
// The relay's command frames. Each frame travels as one complete message of
// the packet-stream framer; it carries no length of its own:
//
//   bytes 0-3   message type, big-endian (every type is below 65536)
//   bytes 4-7   parameter, big-endian; its meaning depends on the type
//   bytes 8-15  reserved, zero
//   bytes 16..  payload, up to the end of the framer message (may be empty)
//
// The writers build frames for both sides (the client's and the relay's):
// each constructs the output buffer (default malloc allocator, capacity
// exactly the frame) and returns it, or NULL when an argument is missing or
// invalid; the caller destructs it. The readers take the frame bytes and
// their length and do not check the type: the caller has dispatched on it.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Utils/QelString.h"

#define QEL_CS_ZELTOPROXY_HEADER_SIZE 16

enum
{
    QEL_CS_ZELTOPROXY_OPEN_TCP = 2001,
    QEL_CS_ZELTOPROXY_TCP_OPEN_SUCCESS = 20010,
    QEL_CS_ZELTOPROXY_TCP_OPEN_FAILURE = 20011,
    QEL_CS_ZELTOPROXY_TCP_DATA_CLIENT = 2002,
    QEL_CS_ZELTOPROXY_TCP_DATA_PROXY = 20020,
    QEL_CS_ZELTOPROXY_TCP_CLOSED = 20032,
    QEL_CS_ZELTOPROXY_CREATE_UDP = 2004,
    QEL_CS_ZELTOPROXY_UDP_CREATE_SUCCESS = 20040,
    QEL_CS_ZELTOPROXY_UDP_CREATE_FAILURE = 20041,
    QEL_CS_ZELTOPROXY_START_UDP = 2005,
    QEL_CS_ZELTOPROXY_UDP_START_SUCCESS = 20050,
    QEL_CS_ZELTOPROXY_UDP_START_FAILURE = 20051,
    QEL_CS_ZELTOPROXY_REPLACE_UDP = 20042,
    QEL_CS_ZELTOPROXY_REPLACE_UDP_SUCCESS = 20043,
    QEL_CS_ZELTOPROXY_REPLACE_UDP_FAILURE = 20044,
    QEL_CS_ZELTOPROXY_UDP_DATA = 2007,
    QEL_CS_ZELTOPROXY_UDP_DATA_FAILED = 20100,
    QEL_CS_ZELTOPROXY_PING = 20091,
    QEL_CS_ZELTOPROXY_PING_RESPONSE = 20092,
    QEL_CS_ZELTOPROXY_RESOLVE_DNS = 20093,
    QEL_CS_ZELTOPROXY_DNS_SUCCESS = 20094,
    QEL_CS_ZELTOPROXY_DNS_FAILURE = 20095,
    QEL_CS_ZELTOPROXY_PING2 = 20097,
};

// ---------------------------------------------------------------- writers
// 2001: the destination text, non-empty.
QelDataBuffer* QelCsZeltoProxyOpenTcpConstruct(QelDataBuffer* buffer, const QelString* destination);
// 20010 with "0.0.0.0:0" when success is 1, else 20011.
QelDataBuffer* QelCsZeltoProxyTcpOpenResultConstruct(QelDataBuffer* buffer, uint8_t success);
// 20032.
QelDataBuffer* QelCsZeltoProxyTcpClosedConstruct(QelDataBuffer* buffer);
// 2002 when clientSide is 1, else 20020; at least one byte.
QelDataBuffer* QelCsZeltoProxyTcpDataConstruct(QelDataBuffer* buffer, const void* bytes,
                                               size_t length, uint8_t clientSide);
// 2004, the port as decimal digits.
QelDataBuffer* QelCsZeltoProxyCreateUdpConstruct(QelDataBuffer* buffer, uint16_t port);
// 20040 "address:port" when address is given, else 20041 with the port digits.
QelDataBuffer* QelCsZeltoProxyUdpCreateResultConstruct(QelDataBuffer* buffer,
                                                       const QelString* address, uint16_t port);
// 2005.
QelDataBuffer* QelCsZeltoProxyStartUdpConstruct(QelDataBuffer* buffer);
// 20050 when success is 1, else 20051.
QelDataBuffer* QelCsZeltoProxyUdpStartResultConstruct(QelDataBuffer* buffer, uint8_t success);
// 20042, port (never 0) in bytes 6-7.
QelDataBuffer* QelCsZeltoProxyReplaceUdpConstruct(QelDataBuffer* buffer, uint16_t port);
// 20043 when success is 1, else 20044; port in bytes 6-7.
QelDataBuffer* QelCsZeltoProxyUdpReplaceUdpResultConstruct(QelDataBuffer* buffer, uint16_t port,
                                                           uint8_t success);
// 2007: parameter = address text length, payload = text then datagram.
QelDataBuffer* QelCsZeltoProxyUdpDataConstruct(QelDataBuffer* buffer, const void* bytes,
                                               size_t length, const QelString* address);
// 2007 with the datagram gathered from the buffers in order (entries with a
// NULL pointer or zero length add nothing).
QelDataBuffer* QelCsZeltoProxyUdpDataConstructFromBufs(QelDataBuffer* buffer,
                                                       const struct iovec* buffers, size_t count,
                                                       const QelString* address);
// 20100.
QelDataBuffer* QelCsZeltoProxyUdpDataFailedConstruct(QelDataBuffer* buffer);
// 20091 when flag is 1, else 20097; the number in bytes 4-7.
QelDataBuffer* QelCsZeltoProxyPingConstruct(QelDataBuffer* buffer, uint32_t number, uint8_t flag);
// 20093 with the host name, non-empty.
QelDataBuffer* QelCsZeltoProxyResolveDnsConstruct(QelDataBuffer* buffer, const QelString* name);
// 20094 with the result when given, else 20095.
QelDataBuffer* QelCsZeltoProxyResolveDnsResultConstruct(QelDataBuffer* buffer,
                                                        const QelString* result);

// ---------------------------------------------------------------- readers
// 0 when the frame is missing or shorter than the header.
uint32_t QelCsZeltoProxyGetMessageType(const uint8_t* frame, size_t length);
// The payload; NULL when there is none.
const uint8_t* QelCsZeltoProxyGetTcpData(const uint8_t* frame, size_t length, size_t* dataLength);
// The whole payload as a string (constructed by the call, default malloc
// allocator); false when there is no payload.
bool QelCsZeltoProxyGetOpenTcp(const uint8_t* frame, size_t length, QelString* destination);
bool QelCsZeltoProxyGetUdpCreateSuccess(const uint8_t* frame, size_t length, QelString* address);
bool QelCsZeltoProxyGetResolveDns(const uint8_t* frame, size_t length, QelString* name);
bool QelCsZeltoProxyGetDnsResult(const uint8_t* frame, size_t length, QelString* result);
// The payload's decimal number, truncated to 16 bits.
bool QelCsZeltoProxyGetCreateUdp(const uint8_t* frame, size_t length, uint16_t* port);
bool QelCsZeltoProxyGetReplaceUdp(const uint8_t* frame, size_t length, uint16_t* port);
bool QelCsZeltoProxyGetPing(const uint8_t* frame, size_t length, uint32_t* number);
// The datagram of a 2007 frame and its address text (constructed by the
// call; cut at the first space); NULL unless at least one datagram byte
// follows the text.
const uint8_t* QelCsZeltoProxyGetUdpData(const uint8_t* frame, size_t length,
                                         size_t* datagramLength, QelString* address);
