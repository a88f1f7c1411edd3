/*
 * Feeds a scripted byte input through the receive path of a client media session and checks that
 * the receiver counted the packets. A world is built once and reused: an input registers a source,
 * pushes RTP packets and sender reports straight into the session's handlers, compares the counter
 * and unregisters the source. Payloads reach Decode through the plug-in table, and Decode finds
 * the world again through its owner's session. The session relies on the timers and the transport,
 * the transport on the engine, which fixes the order of creation and destruction.
 */
#include "QelClientReceiveFuzzTargets.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "SDK/Qel/Client/QelClientMediaSession.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/MediaPayload/Tests/QelMediaConnectionTestSupport.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Rtp/QelRtcpPacket.h"
#include "SDK/Qel/Transport/QelSocketEngine.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"

// The address must not change after creation: the session gets it as user data, together with a
// pointer to timers.
struct QelClientReceiveFuzzWorld
{
    QelSocketEngine engine;
    QelUdpTransport udp;
    QelTimerManager timers;
    QelClientMediaSession session;
    QelMediaConnection* video = nullptr;
    uint64_t decodes = 0;
};

namespace
{

constexpr uint32_t kSsrc = 1000, kSecondary = 1001;
const uint8_t kPayloadTypes[] = {0, 100, 97, 120, 96};

QelAllocator* Allocator()
{
    return QelMallocAllocatorGet();
}

const QelDecoderPlugIn* Table();

QelDecoder* Create(const QelSource*, const QelMedia* media, QelClientReceiver* owner, void*,
                   QelAllocator*)
{
    auto* d = new QelDecoder;
    QelDecoderConstructBase(d, Table(), media, owner);
    return d;
}

void Destroy(QelDecoder* d)
{
    QelDecoderDestruct(d);
    delete d;
}

// Reads every byte it is given and uses the host services a decoder uses.
bool Decode(QelDecoder* d, const QelRtpHeader* header, QelMediaPayload* payload)
{
    const QelMediaDescription* pkt = QelMediaPayloadFindMediaDescriptionByFormat(
        payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET));
    QEL_ASSERT(pkt != nullptr);
    const uint8_t* bytes = QelMediaDescriptionGetDataPtrConst(pkt);
    unsigned sum = 0;
    for (QelSizeT i = 0; i < QelMediaDescriptionGetDataLen(pkt); ++i)
        sum += bytes[i];
    const uint16_t seq = QelRtpHeaderGetSequenceNumber(header);
    // An empty payload sums to 0, divisible by both 3 and 5, so it requests a NACK and a FIR; a
    // sum of 9 requests the NACK alone. The cast lets seq - 2 wrap, so 1 names packet 65535.
    if (sum % 3 == 0)
        QelDecoderSendNack(d, uint16_t(seq - 2));
    if (sum % 5 == 0)
        QelDecoderSendFir(d);
    QelDecoderGetElapsedTime(d, QelRtpHeaderGetTimestamp(header));
    QelDecoderGetNtpTimestamp(d, QelRtpHeaderGetTimestamp(header));
    QelDecoderUpdateCodecSpecificByteStats(d, sum % 4, sum);
    auto* world = static_cast<QelClientReceiveFuzzWorld*>(
        static_cast<QelClientReceiver*>(d->owner)->session->userData);
    ++world->decodes;
    return true;
}

uint32_t Window(QelDecoder*)
{
    return 64;
}

const QelDecoderPlugIn* Table()
{
    static QelDecoderPlugIn table = []
    {
        QelDecoderPlugIn t{};
        t.create = Create;
        t.destroy = Destroy;
        t.decode = Decode;
        t.getNackWindowSize = Window;
        return t;
    }();
    return &table;
}

void SenderReport(QelClientReceiveFuzzWorld* w, uint32_t ts, uint16_t seq)
{
    QelRtcpSubpacket sub;
    QelRtcpSrConstructDefault(&sub.sr, Allocator());
    sub.sr.source = kSsrc;
    // A sequence number divisible by 7 gives an NTP time of 0. Otherwise the timestamp fills bits
    // 24 to 55 and the sequence number bits 0 to 15 without overlap: ts 1 with seq 2 gives
    // 0x1000002.
    sub.sr.ntpTimestamp = seq % 7 == 0 ? 0 : (uint64_t{ts} << 24) | seq;
    sub.sr.rtpTimestamp = ts;
    QelClientMediaSessionOnRtcpReceived(&w->video->rtpSession, &sub);
    QelRtcpSubpacketDestruct(&sub);
}

} // namespace

QelClientReceiveFuzzWorld* QelClientReceiveFuzzWorldCreate()
{
    auto w = std::make_unique<QelClientReceiveFuzzWorld>();
    QelAllocator* a = Allocator();
    if (QelSocketEngineConstruct(&w->engine, a) == nullptr)
        return nullptr;
    QelSocketEngine* engine = &w->engine;
    QelUdpTransportConstructEx(&w->udp, &engine, 1, a);
    QelTimerManagerConstruct(&w->timers, 64, 1, a);
    QelClientMediaSessionConstruct(&w->session, "fuzz", "fuzz", false, nullptr, &w->timers, a,
                                   w.get());
    for (const char* name : {"PCMU", "RED"})
        QelClientMediaSessionRegisterDecoderPlugIn(&w->session, name, Table(), nullptr);
    QelConnection c;
    QelConnectionConstruct(&c, 1, QEL_SOURCETYPE_VIDEO, QEL_PROFILE_AVPF, a);
    mctest::AddLoopbackComponents(&c, QelUdpTransportGetTransport(&w->udp), a);
    QelVector_QelMedia formats;
    QelVector_QelMediaConstructDefault(&formats, a);
    QelMedia m;
    QelMediaConstruct(&m, 0, "PCMU", a);
    m.clockRate = 8000;
    QelVector_QelMediaPushBack(&formats, &m);
    QelMediaDestruct(&m);
    QelMediaConstruct(&m, 100, "RED", a);
    m.clockRate = 8000;
    QelVector_QelMediaPushBack(&formats, &m);
    QelMediaDestruct(&m);
    QelMediaConstructRtx(&m, 97, 8000, 0, a);
    QelVector_QelMediaPushBack(&formats, &m);
    QelMediaDestruct(&m);
    QelConnectionSetMedia(&c, &formats);
    QelVector_QelMediaDestruct(&formats);
    w->video = QelClientMediaSessionCreateConnection(&w->session, &c);
    QelConnectionDestruct(&c);
    QelMediaConstructUlpFec(&m, 120, 8000, a);
    QelClientMediaSessionSetFecMedia(&w->session, 0, &m);
    QelMediaDestruct(&m);
    // Checked only after the local connection and media are destructed, so this path has no locals
    // left to release. All four members are constructed by now, hence the full teardown, which
    // also deletes the world.
    if (w->video == nullptr)
    {
        QelClientReceiveFuzzWorldDestroy(w.release());
        return nullptr;
    }
    return w.release();
}

// Takes ownership of w, which must not be null, and tears the members down in reverse order of
// construction.
void QelClientReceiveFuzzWorldDestroy(QelClientReceiveFuzzWorld* w)
{
    QelClientMediaSessionDestruct(&w->session);
    QelTimerManagerDestruct(&w->timers);
    QelUdpTransportDestruct(&w->udp);
    QelSocketEngineDestruct(&w->engine);
    delete w;
}

int QelClientReceiveFuzzInput(QelClientReceiveFuzzWorld* w, const uint8_t* data, size_t size)
{
    QelAllocator* a = Allocator();
    QelSource source;
    QelSourceConstruct(&source, QEL_SOURCETYPE_VIDEO, kSsrc, a);
    QelSourceSetSecondaryId(&source, kSecondary);
    QelClientReceiver* r = QelClientMediaSessionRegisterRemoteSource(&w->session, &source, nullptr);
    QelSourceDestruct(&source);
    QEL_ASSERT(r != nullptr);
    // Counts RTP records alone: sender reports are left out, packets under the secondary id are
    // included.
    uint64_t packets = 0;
    size_t at = 0;
    // A tail shorter than the 8-byte record head is ignored, and the condition keeps size - at - 8
    // below from wrapping.
    while (at + 8 <= size)
    {
        const uint8_t selector = data[at];
        const unsigned pick = selector & 7;
        // Picks 5 to 7 reuse the high byte of the sequence number, cut to 7 bits: 0xE1 yields type
        // 97 and a sequence number from 0xE100 on.
        const uint8_t pt = pick < 5 ? kPayloadTypes[pick] : uint8_t(data[at + 1] & 0x7F);
        const uint16_t seq = uint16_t(data[at + 1] << 8 | data[at + 2]);
        const uint32_t ts = uint32_t(data[at + 3]) << 24 | uint32_t(data[at + 4]) << 16 |
                            uint32_t(data[at + 5]) << 8 | data[at + 6];
        // The length byte is clamped to what is left: with 10 bytes of input, a first record
        // asking for 5 gets 2.
        const size_t length = std::min<size_t>(data[at + 7], size - at - 8);
        at += 8;
        if (selector & 0x08)
            SenderReport(w, ts, seq);
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, a);
        QelRtpHeaderSetSourceId(&header, (selector & 0x80) ? kSecondary : kSsrc);
        QelRtpHeaderSetPayloadType(&header, pt);
        QelRtpHeaderSetSequenceNumber(&header, seq);
        QelRtpHeaderSetTimestamp(&header, ts);
        QelRtpHeaderSetMarker(&header, (selector & 0x40) != 0);
        QelDataBuffer payload;
        QelDataBufferConstruct(&payload, length, a);
        if (length != 0)
            QelDataBufferWriteBytes(&payload, data + at, length);
        QelDataBufferSetBitPosition(&payload, 0);
        at += length;
        QelClientMediaSessionOnRtpReceived(&w->video->rtpSession, &header, &payload, true, nullptr);
        ++packets;
        QelDataBufferDestruct(&payload);
        QelRtpHeaderDestruct(&header);
        if (selector & 0x10)
            QelClientReceiverClearDecoder(r);
    }
    QelClientReceiveStats stats;
    QelClientReceiveStatsConstruct(&stats);
    QelClientReceiverGetStats(r, &stats);
    // Every packet is counted, whatever became of it.
    QEL_ASSERT(stats.packetsReceived == packets);
    // The statistics are read before this call, and r is not touched after it. Unregistering lets
    // the next input register the same ids in the same world.
    QelClientMediaSessionUnregisterRemoteSource(&w->session, kSsrc);
    return 0;
}
