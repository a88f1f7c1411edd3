/*
 * Builds and parses the relay's frames and keeps no state between calls. The public writers check
 * their arguments, choose a type number and end up in Build, directly or by way of BuildBytes and
 * BuildText; Build sizes the buffer, writes the header and copies the payload. The readers check
 * the length before they touch the frame, then give back a pointer into the caller's bytes, a
 * number or a newly constructed string.
 */
#include "QelCsZeltoProxyMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// One frame: the header, the prefix, then the payload parts in order.
QelDataBuffer* Build(QelDataBuffer* buffer, uint32_t type, uint32_t parameter,
                     const struct iovec* parts, size_t count, const void* prefix = nullptr,
                     size_t prefixLength = 0)
{
    if (!buffer)
        return nullptr;
    // The size is summed under the same rule as the copy below: a part with a null pointer counts
    // as zero bytes. The two passes have to agree, because the buffer is constructed with exactly
    // this capacity and the copies do not check it again. One 9-byte part without a prefix gives
    // 16 + 9 = 25.
    size_t payload = prefix ? prefixLength : 0;
    for (size_t i = 0; i < count; ++i)
        payload += parts[i].iov_base ? parts[i].iov_len : 0;
    if (!QelDataBufferConstruct(buffer, QEL_CS_ZELTOPROXY_HEADER_SIZE + payload,
                                QelMallocAllocatorGet()))
        return nullptr;
    // Zero filling covers bytes 0 and 1 and the reserved bytes 8 to 15, which are not assigned
    // below. Two bytes are enough for a type: 2001 is 0x07D1 and goes out as 00 00 07 D1.
    uint8_t header[QEL_CS_ZELTOPROXY_HEADER_SIZE] = {};
    header[2] = static_cast<uint8_t>(type >> 8);
    header[3] = static_cast<uint8_t>(type);
    header[4] = static_cast<uint8_t>(parameter >> 24);
    header[5] = static_cast<uint8_t>(parameter >> 16);
    header[6] = static_cast<uint8_t>(parameter >> 8);
    header[7] = static_cast<uint8_t>(parameter);
    uint8_t* out = QelDataBufferGetData(buffer);
    std::memcpy(out, header, sizeof(header));
    size_t at = sizeof(header);
    if (prefix && prefixLength)
    {
        std::memcpy(out + at, prefix, prefixLength);
        at += prefixLength;
    }
    for (size_t i = 0; i < count; ++i)
    {
        if (!parts[i].iov_base || parts[i].iov_len == 0)
            continue;
        std::memcpy(out + at, parts[i].iov_base, parts[i].iov_len);
        at += parts[i].iov_len;
    }
    // The copies write straight into the storage, so the buffer learns its length only here.
    QelDataBufferSetLength(buffer, at);
    return buffer;
}

QelDataBuffer* BuildBytes(QelDataBuffer* buffer, uint32_t type, uint32_t parameter,
                          const void* bytes = nullptr, size_t length = 0)
{
    // iov_base is not const, hence the cast; Build only reads through it. With the default null
    // bytes the part adds nothing and the frame is a bare header.
    struct iovec part = {const_cast<void*>(bytes), length};
    return Build(buffer, type, parameter, &part, 1);
}

bool HasText(const QelString* s)
{
    return s && QelStringGetLength(s) > 0;
}

QelDataBuffer* BuildText(QelDataBuffer* buffer, uint32_t type, const QelString* text)
{
    // The text goes out without a terminating NUL; the end of the frame marks its end.
    return BuildBytes(buffer, type, 0, QelStringGetCStr(text), QelStringGetLength(text));
}

uint32_t ReadBe32(const uint8_t* p)
{
    // The casts come before the shifts because a uint8_t promotes to a signed int, which cannot
    // hold a byte of 128 or more shifted left by 24.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool GetPayloadText(const uint8_t* frame, size_t length, QelString* out)
{
    // A bare header counts as no payload. When the result is true the caller owns the string and
    // must destruct it.
    if (!frame || !out || length <= QEL_CS_ZELTOPROXY_HEADER_SIZE)
        return false;
    return QelStringConstructCStrLen(out, reinterpret_cast<const char*>(frame) + 16, length - 16,
                                     QelMallocAllocatorGet()) != nullptr;
}

} // namespace

QelDataBuffer* QelCsZeltoProxyOpenTcpConstruct(QelDataBuffer* buffer, const QelString* destination)
{
    if (!HasText(destination))
        return nullptr;
    return BuildText(buffer, QEL_CS_ZELTOPROXY_OPEN_TCP, destination);
}

QelDataBuffer* QelCsZeltoProxyTcpOpenResultConstruct(QelDataBuffer* buffer, uint8_t success)
{
    // Only the value 1 counts as success; another nonzero value gives the failure frame. The 9 is
    // the length of the text without its NUL.
    if (success == 1)
        return BuildBytes(buffer, QEL_CS_ZELTOPROXY_TCP_OPEN_SUCCESS, 0, "0.0.0.0:0", 9);
    return BuildBytes(buffer, QEL_CS_ZELTOPROXY_TCP_OPEN_FAILURE, 0);
}

QelDataBuffer* QelCsZeltoProxyTcpClosedConstruct(QelDataBuffer* buffer)
{
    return BuildBytes(buffer, QEL_CS_ZELTOPROXY_TCP_CLOSED, 0);
}

QelDataBuffer* QelCsZeltoProxyTcpDataConstruct(QelDataBuffer* buffer, const void* bytes,
                                               size_t length, uint8_t clientSide)
{
    if (!bytes || length == 0)
        return nullptr;
    return BuildBytes(buffer,
                      clientSide == 1 ? QEL_CS_ZELTOPROXY_TCP_DATA_CLIENT
                                      : QEL_CS_ZELTOPROXY_TCP_DATA_PROXY,
                      0, bytes, length);
}

QelDataBuffer* QelCsZeltoProxyCreateUdpConstruct(QelDataBuffer* buffer, uint16_t port)
{
    // The longest port text, 65535, needs five digits and a NUL, so nothing is cut off and n is
    // the full text length.
    char digits[8];
    const int n = std::snprintf(digits, sizeof(digits), "%u", static_cast<unsigned>(port));
    return BuildBytes(buffer, QEL_CS_ZELTOPROXY_CREATE_UDP, 0, digits, static_cast<size_t>(n));
}

QelDataBuffer* QelCsZeltoProxyUdpCreateResultConstruct(QelDataBuffer* buffer,
                                                       const QelString* address, uint16_t port)
{
    // With an address the digits get a leading colon and the address goes in front as Build's
    // prefix, so "relay" and 3478 become "relay:3478". The longest text, ":65535" with its NUL,
    // takes seven of the eight bytes.
    char digits[8];
    const int n = std::snprintf(digits, sizeof(digits), "%s%u", address ? ":" : "",
                                static_cast<unsigned>(port));
    if (!address)
        return BuildBytes(buffer, QEL_CS_ZELTOPROXY_UDP_CREATE_FAILURE, 0, digits,
                          static_cast<size_t>(n));
    struct iovec portText = {digits, static_cast<size_t>(n)};
    return Build(buffer, QEL_CS_ZELTOPROXY_UDP_CREATE_SUCCESS, 0, &portText, 1,
                 QelStringGetCStr(address), QelStringGetLength(address));
}

QelDataBuffer* QelCsZeltoProxyStartUdpConstruct(QelDataBuffer* buffer)
{
    return BuildBytes(buffer, QEL_CS_ZELTOPROXY_START_UDP, 0);
}

QelDataBuffer* QelCsZeltoProxyUdpStartResultConstruct(QelDataBuffer* buffer, uint8_t success)
{
    return BuildBytes(buffer,
                      success == 1 ? QEL_CS_ZELTOPROXY_UDP_START_SUCCESS
                                   : QEL_CS_ZELTOPROXY_UDP_START_FAILURE,
                      0);
}

QelDataBuffer* QelCsZeltoProxyReplaceUdpConstruct(QelDataBuffer* buffer, uint16_t port)
{
    if (port == 0)
        return nullptr;
    // The port travels in the parameter and not as text: 8080 is 0x1F90, so byte 6 is 1F and byte
    // 7 is 90.
    return BuildBytes(buffer, QEL_CS_ZELTOPROXY_REPLACE_UDP, port);
}

QelDataBuffer* QelCsZeltoProxyUdpReplaceUdpResultConstruct(QelDataBuffer* buffer, uint16_t port,
                                                           uint8_t success)
{
    return BuildBytes(buffer,
                      success == 1 ? QEL_CS_ZELTOPROXY_REPLACE_UDP_SUCCESS
                                   : QEL_CS_ZELTOPROXY_REPLACE_UDP_FAILURE,
                      port);
}

QelDataBuffer* QelCsZeltoProxyUdpDataConstruct(QelDataBuffer* buffer, const void* bytes,
                                               size_t length, const QelString* address)
{
    if (!bytes || length == 0)
        return nullptr;
    // Wrapped as a one-entry list, so that the address check and the framing are done in one
    // place.
    struct iovec datagram = {const_cast<void*>(bytes), length};
    return QelCsZeltoProxyUdpDataConstructFromBufs(buffer, &datagram, 1, address);
}

QelDataBuffer* QelCsZeltoProxyUdpDataConstructFromBufs(QelDataBuffer* buffer,
                                                       const struct iovec* buffers, size_t count,
                                                       const QelString* address)
{
    if (!buffers || count == 0 || !HasText(address))
        return nullptr;
    // A list can consist of null or empty entries alone, so the bytes are summed first; the reader
    // would reject a frame with no datagram after the text.
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += buffers[i].iov_base ? buffers[i].iov_len : 0;
    if (total == 0)
        return nullptr;
    // Text and datagram sit side by side with no separator, so the parameter has to tell where the
    // text ends. A 12-byte address and a 100-byte datagram give parameter 12 and a frame of 16 +
    // 12 + 100 = 128 bytes.
    return Build(buffer, QEL_CS_ZELTOPROXY_UDP_DATA,
                 static_cast<uint32_t>(QelStringGetLength(address)), buffers, count,
                 QelStringGetCStr(address), QelStringGetLength(address));
}

QelDataBuffer* QelCsZeltoProxyUdpDataFailedConstruct(QelDataBuffer* buffer)
{
    return BuildBytes(buffer, QEL_CS_ZELTOPROXY_UDP_DATA_FAILED, 0);
}

QelDataBuffer* QelCsZeltoProxyPingConstruct(QelDataBuffer* buffer, uint32_t number, uint8_t flag)
{
    return BuildBytes(buffer, flag == 1 ? QEL_CS_ZELTOPROXY_PING : QEL_CS_ZELTOPROXY_PING2, number);
}

QelDataBuffer* QelCsZeltoProxyResolveDnsConstruct(QelDataBuffer* buffer, const QelString* name)
{
    if (!HasText(name))
        return nullptr;
    return BuildText(buffer, QEL_CS_ZELTOPROXY_RESOLVE_DNS, name);
}

QelDataBuffer* QelCsZeltoProxyResolveDnsResultConstruct(QelDataBuffer* buffer,
                                                        const QelString* result)
{
    if (!result)
        return BuildBytes(buffer, QEL_CS_ZELTOPROXY_DNS_FAILURE, 0);
    return BuildText(buffer, QEL_CS_ZELTOPROXY_DNS_SUCCESS, result);
}

uint32_t QelCsZeltoProxyGetMessageType(const uint8_t* frame, size_t length)
{
    // 0 can stand for failure because no message type uses it.
    if (!frame || length < QEL_CS_ZELTOPROXY_HEADER_SIZE)
        return 0;
    return ReadBe32(frame);
}

const uint8_t* QelCsZeltoProxyGetTcpData(const uint8_t* frame, size_t length, size_t* dataLength)
{
    // The result points into the frame and lives only as long as those bytes do. On failure
    // dataLength is left untouched.
    if (!frame || !dataLength || length <= QEL_CS_ZELTOPROXY_HEADER_SIZE)
        return nullptr;
    *dataLength = length - QEL_CS_ZELTOPROXY_HEADER_SIZE;
    return frame + QEL_CS_ZELTOPROXY_HEADER_SIZE;
}

bool QelCsZeltoProxyGetOpenTcp(const uint8_t* frame, size_t length, QelString* destination)
{
    return GetPayloadText(frame, length, destination);
}

bool QelCsZeltoProxyGetUdpCreateSuccess(const uint8_t* frame, size_t length, QelString* address)
{
    return GetPayloadText(frame, length, address);
}

bool QelCsZeltoProxyGetResolveDns(const uint8_t* frame, size_t length, QelString* name)
{
    return GetPayloadText(frame, length, name);
}

bool QelCsZeltoProxyGetDnsResult(const uint8_t* frame, size_t length, QelString* result)
{
    return GetPayloadText(frame, length, result);
}

bool QelCsZeltoProxyGetCreateUdp(const uint8_t* frame, size_t length, uint16_t* port)
{
    if (!frame || !port || length <= QEL_CS_ZELTOPROXY_HEADER_SIZE)
        return false;
    // The payload has no terminating NUL: read a bounded copy.
    char digits[32];
    // At most 31 characters are taken, which leaves room for the NUL that strtoul needs.
    const size_t n = std::min(length - QEL_CS_ZELTOPROXY_HEADER_SIZE, sizeof(digits) - 1);
    std::memcpy(digits, frame + QEL_CS_ZELTOPROXY_HEADER_SIZE, n);
    digits[n] = '\0';
    *port = static_cast<uint16_t>(std::strtoul(digits, nullptr, 10));
    // True means only that there was a payload: text that does not start with a number yields port
    // 0, and 70000 becomes 4464.
    return true;
}

bool QelCsZeltoProxyGetReplaceUdp(const uint8_t* frame, size_t length, uint16_t* port)
{
    // The port sits in the header, so a length of exactly 16 is accepted here, unlike in the
    // payload readers.
    if (!frame || !port || length < QEL_CS_ZELTOPROXY_HEADER_SIZE)
        return false;
    *port = static_cast<uint16_t>(frame[6] << 8 | frame[7]);
    return true;
}

bool QelCsZeltoProxyGetPing(const uint8_t* frame, size_t length, uint32_t* number)
{
    if (!frame || !number || length < QEL_CS_ZELTOPROXY_HEADER_SIZE)
        return false;
    *number = ReadBe32(frame + 4);
    return true;
}

const uint8_t* QelCsZeltoProxyGetUdpData(const uint8_t* frame, size_t length,
                                         size_t* datagramLength, QelString* address)
{
    if (!frame || !datagramLength || !address || length <= QEL_CS_ZELTOPROXY_HEADER_SIZE)
        return nullptr;
    // The text length comes from the peer: compare in 64 bits so that a
    // length near 2^32 cannot wrap around and pass.
    const uint64_t textLength = ReadBe32(frame + 4);
    // Equality is refused too, since a datagram byte must follow the text. With length 40, a text
    // length of 14 gives 30 and leaves 10 bytes at offset 30, while a text length of 24 gives 40
    // and fails.
    if (QEL_CS_ZELTOPROXY_HEADER_SIZE + textLength >= static_cast<uint64_t>(length))
        return nullptr;
    const size_t l = static_cast<size_t>(textLength);
    if (!QelStringConstructCStrLen(address, reinterpret_cast<const char*>(frame) + 16, l,
                                   QelMallocAllocatorGet()))
        return nullptr;
    // Cutting the address shortens only the string; the datagram offset below still uses the full
    // text length l.
    const size_t space = QelStringFindFirstOfChar(address, 0, ' ');
    if (space < QelStringGetLength(address) && !QelStringResize(address, space, nullptr))
    {
        // The string already exists at this point, so it is released here and a null result leaves
        // the caller nothing to destruct.
        QelStringDestruct(address);
        return nullptr;
    }
    *datagramLength = length - QEL_CS_ZELTOPROXY_HEADER_SIZE - l;
    return frame + QEL_CS_ZELTOPROXY_HEADER_SIZE + l;
}
