#pragma once
// Stream framers turn the bytes a stream transport delivers in arbitrary
// pieces back into packets, and frame outgoing packets so that the peer's
// framer finds their boundaries. One interface, QelStreamFramer, and two
// framings behind it here:
//
// - QelPacketStreamFramer: the system's own framing. Every fragment is an
//   8-byte header ("QE", 0, partial flag 0 or 1, 32-bit big-endian payload
//   length) and its payload; a packet is one or more fragments, the last
//   with partial flag 0. One send makes one fragment.
// - QelRtpStreamFramer: RTP and RTCP over a stream (RFC 4571), each packet
//   preceded by its 16-bit big-endian length.
//
// A framer either delivers only whole packets (complete-only mode, the
// packet joined in place in the framer's buffer) or delivers bytes as they
// arrive, with complete set on the piece that ends a packet. The mode is
// fixed at construction. Delivered bytes are valid only during the packet
// callback. The callback may destroy or reset the framer: the receiving
// call then returns true at once without touching it.
//
// A complete-only packet framer buffers at most its maximum packet size
// (16 MiB unless set otherwise) for one packet: a peer that announces more
// fails the stream like a malformed header, instead of making it buffer up
// to 4 GiB. A framer has no lock: its owner serialises its calls.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelStreamFramer;

// reserved is always NULL.
typedef void (*QelStreamFramerPacketCallback)(QelStreamFramer* framer, const uint8_t* bytes,
                                              size_t length, bool complete, void* reserved,
                                              void* callbackData);
// Hands the framed buffers on (normally to a connection's SendMsg); its
// result is the send's.
typedef bool (*QelStreamFramerSendCallback)(QelStreamFramer* framer, const struct iovec* buffers,
                                            size_t count, void* sendData);

typedef bool (*QelStreamFramerDataReceivedFn)(QelStreamFramer* framer, void* userData,
                                              const uint8_t* bytes, size_t length, void* reserved,
                                              QelStreamFramerPacketCallback callback,
                                              void* callbackData);
typedef bool (*QelStreamFramerSendFn)(QelStreamFramer* framer, void* userData,
                                      const struct iovec* buffers, size_t count, bool complete,
                                      QelStreamFramerSendCallback callback, void* sendData);
typedef void (*QelStreamFramerResetFn)(QelStreamFramer* framer, void* userData);

// Embedded first in each concrete framer, which passes itself as user data.
struct QelStreamFramer
{
    QelStreamFramerDataReceivedFn dataReceived;
    QelStreamFramerSendFn send;
    QelStreamFramerResetFn reset;
    void* userData;
};

QelStreamFramer* QelStreamFramerConstruct(QelStreamFramer* framer,
                                          QelStreamFramerDataReceivedFn dataReceived,
                                          QelStreamFramerSendFn send, QelStreamFramerResetFn reset,
                                          void* userData);
void QelStreamFramerDestruct(QelStreamFramer* framer);
// False for malformed input or a buffer that cannot grow; true otherwise,
// also when the framer was destroyed in the callback.
bool QelStreamFramerDataReceived(QelStreamFramer* framer, const uint8_t* bytes, size_t length,
                                 void* reserved, QelStreamFramerPacketCallback callback,
                                 void* callbackData);
bool QelStreamFramerSend(QelStreamFramer* framer, const void* bytes, size_t length, bool complete,
                         QelStreamFramerSendCallback callback, void* sendData);
bool QelStreamFramerSendMsg(QelStreamFramer* framer, const struct iovec* buffers, size_t count,
                            bool complete, QelStreamFramerSendCallback callback, void* sendData);
// Forgets all buffered state.
void QelStreamFramerReset(QelStreamFramer* framer);

// ---------------------------------------------------------------- packet framing
#define QEL_PACKET_STREAM_HEADER_SIZE 8
#define QEL_PACKET_STREAM_DEFAULT_MAX_PACKET_SIZE (16u * 1024 * 1024)

struct QelPacketStreamFramer
{
    QelStreamFramer base;
    QelString receiveBuffer;
    uint32_t remaining;    // bytes of the current fragment not yet delivered (partial mode)
    bool* destroyedMarker; // the flag of the running receive call, or NULL
    bool lastFragment;     // the current fragment ends its packet (partial mode)
    bool completeOnly;
    size_t maxPacketSize; // complete-only mode: the most one packet may announce
};

QelPacketStreamFramer* QelPacketStreamFramerConstruct(QelPacketStreamFramer* framer,
                                                      bool completeOnly, QelAllocator* allocator);
void QelPacketStreamFramerDestruct(QelPacketStreamFramer* framer);
QelStreamFramer* QelPacketStreamFramerGetStreamFramer(QelPacketStreamFramer* framer);
// Complete-only mode: a packet announcing more payload fails the stream.
void QelPacketStreamFramerSetMaxPacketSize(QelPacketStreamFramer* framer, size_t size);

// ---------------------------------------------------------------- RTP framing (RFC 4571)
struct QelRtpStreamFramer
{
    QelStreamFramer base;
    QelString sendAccumulation; // bytes of the packet being assembled from incomplete sends
    QelString receiveBuffer;
    uint32_t remaining;    // bytes of the packet whose length has been read, not yet delivered
    bool* destroyedMarker; // the flag of the running receive call, or NULL
    bool completeOnly;
};

QelRtpStreamFramer* QelRtpStreamFramerConstruct(QelRtpStreamFramer* framer, bool completeOnly,
                                                QelAllocator* allocator);
void QelRtpStreamFramerDestruct(QelRtpStreamFramer* framer);
QelStreamFramer* QelRtpStreamFramerGetStreamFramer(QelRtpStreamFramer* framer);
