// The router's video sink: the AVC base layer of the RTP that arrives at
// its video port, through the H.264 payload readers, into an Annex B file.
#include "RouterVideoInternal.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Video/H264/Payload/QelH264Rtp.h"

// The base layer of a run of RTP payloads going into an Annex B file.
struct AnnexBWriter
{
    // Owned by whoever opened it: the struct has no destructor, so RouterVideoDestroy and
    // RouterWriteBaseLayer each close it themselves.
    FILE* out = nullptr;
    std::vector<uint8_t> fragments; // the NAL unit an FU-A sequence builds
    // True from a start fragment until its end fragment is written. Fragments that arrive while it
    // is false are ignored, so a unit whose start was missed never reaches the file headless.
    bool inFragment = false;
};

struct RouterVideo
{
    uint32_t payloadType = 0;
    std::string codec;
    uint16_t mediaPort = 0;
    int rtp = -1;
    int rtcp = -1;
    AnnexBWriter writer;
    // Atomic because the receiving thread counts while RouterVideoPackets reads from the caller's
    // thread.
    std::atomic<uint32_t> packets{0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

namespace
{

QelAllocator* Allocator()
{
    return QelMallocAllocatorGetDefault();
}

// Returns a UDP socket bound to the loopback port, which the caller must close, or -1 with nothing
// left open.
int BindUdp(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The base layer: every unit but the scalable ones (prefix, subset SPS,
// slice extension) and PACSI.
bool BaseLayer(uint8_t type)
{
    // Types 24 and up are RTP packetisation types (aggregation, fragmentation), not units that
    // belong in a byte stream. An IDR slice (5), SPS (7) or PPS (8) passes.
    return type != QEL_H264_NAL_TYPE_PREFIX && type != QEL_H264_NAL_TYPE_SUBSET_SPS &&
           type != QEL_H264_NAL_TYPE_SLICE_EXTENSION && type != QEL_H264_NAL_TYPE_PACSI &&
           type != 0 && type < 24;
}

void Write(AnnexBWriter* v, const uint8_t* nal, size_t n)
{
    static const uint8_t kStart[] = {0, 0, 0, 1};
    // The length test comes first because the type is read from the low five bits of the first
    // byte.
    if (n == 0 || !BaseLayer(nal[0] & 0x1F))
        return;
    fwrite(kStart, 1, sizeof kStart, v->out);
    fwrite(nal, 1, n, v->out);
}

void WriteView(AnnexBWriter* v, const QelDataBuffer* nal)
{
    Write(v, QelDataBufferGetDataConst(nal), QelDataBufferGetLength(nal));
}

// One RTP payload.
void Depacketise(AnnexBWriter* v, const uint8_t* bytes, size_t n)
{
    QelDataBuffer payload;
    if (QelDataBufferConstruct(&payload, n, Allocator()) == nullptr)
        return;
    QelDataBufferWriteBytes(&payload, bytes, n);
    switch (QelH264RtpPacketClassify(&payload))
    {
    case QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL:
    case QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL:
        WriteView(v, &payload);
        break;
    case QEL_H264_RTP_PACKET_TYPE_STAP_A:
    {
        QelVector_QelDataBuffer nals;
        QelVector_QelDataBufferConstructDefault(&nals, Allocator());
        // A payload that fails to parse writes nothing, but the vector is destructed either way.
        if (QelH264RtpPacketParseStapA(&payload, &nals))
            for (size_t i = 0; i < QelVector_QelDataBufferSize(&nals); ++i)
                WriteView(v, QelVector_QelDataBufferAtConst(&nals, i));
        QelVector_QelDataBufferDestruct(&nals);
        break;
    }
    case QEL_H264_RTP_PACKET_TYPE_FU_A:
    {
        QelDataBuffer fragment;
        QelDataBufferConstruct(&fragment, 0, Allocator());
        bool start = false, end = false;
        uint8_t header = 0;
        // An FU-A unit travels without its own header byte; the parser hands it back in header,
        // and it becomes byte 0 of the rebuilt unit. Fragments of 1000, 1000 and 500 bytes give a
        // unit of 2501.
        if (QelH264RtpPacketParseFuA(&payload, &fragment, &start, &end, &header))
        {
            if (start)
            {
                // Replaces whatever an earlier sequence without an end left behind, so two units
                // never run together.
                v->fragments.assign(1, header);
                v->inFragment = true;
            }
            if (v->inFragment)
            {
                const uint8_t* f = QelDataBufferGetDataConst(&fragment);
                v->fragments.insert(v->fragments.end(), f, f + QelDataBufferGetLength(&fragment));
            }
            // Tested after the append, so the last fragment's bytes are in the unit when it is
            // written.
            if (end && v->inFragment)
            {
                Write(v, v->fragments.data(), v->fragments.size());
                v->inFragment = false;
            }
        }
        QelDataBufferDestruct(&fragment);
        break;
    }
    default:
        break;
    }
    QelDataBufferDestruct(&payload);
}

// The payload of one RTP packet of our payload type, or nothing.
void Receive(RouterVideo* v, const uint8_t* p, size_t n)
{
    size_t at = 0, end = 0;
    // The length check inside RouterRtpPayload must run before p[1] is read. The mask removes the
    // marker bit, which shares that byte with the payload type.
    if (!RouterRtpPayload(p, n, &at, &end) || (p[1] & 0x7F) != v->payloadType)
        return;
    ++v->packets;
    Depacketise(&v->writer, p + at, end - at);
}

// Body of the receiving thread. While it runs it is the sole user of the writer, which therefore
// needs no lock.
void Run(RouterVideo* v)
{
    pollfd fds[2] = {{v->rtp, POLLIN, 0}, {v->rtcp, POLLIN, 0}};
    uint8_t packet[2048];
    while (!v->stop.load())
    {
        // The 20 ms timeout bounds how long an idle thread takes to notice stop.
        if (poll(fds, 2, 20) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
        {
            const ssize_t n = recv(v->rtp, packet, sizeof packet, 0);
            if (n > 0)
            {
                Receive(v, packet, size_t(n));
                // Flushed after each packet so that the file can be read while the router is still
                // running.
                fflush(v->writer.out);
            }
        }
        // RTCP is read and discarded; left queued, it would keep the socket readable and make poll
        // return at once every time.
        if (fds[1].revents & POLLIN)
            recv(v->rtcp, packet, sizeof packet, 0);
    }
}

} // namespace

// Finds the payload as the range [at, end) by skipping the fixed header, CSRC list and extension,
// and cutting the padding. With first byte 0xB1 (padding, extension, one CSRC), an extension of 2
// words, 100 bytes in all and a last byte of 4: at is 12 + 4 + 4 + 8 = 28 and end is 96.
bool RouterRtpPayload(const uint8_t* p, size_t n, size_t* at, size_t* end)
{
    if (n < 12 || (p[0] >> 6) != 2)
        return false;
    *at = 12 + 4 * size_t(p[0] & 0x0F);
    if ((p[0] & 0x10) && *at + 4 <= n)
        *at += 4 + 4 * (size_t(p[*at + 2]) << 8 | p[*at + 3]);
    *end = n;
    // The last byte counts the padding. A count larger than the packet sets end to 0, which makes
    // the final comparison fail.
    if ((p[0] & 0x20) && n > 0)
        *end = p[n - 1] <= n ? n - p[n - 1] : 0;
    // A packet with no payload, such as one of padding alone, is refused too.
    return *at < *end;
}

// Takes the packets in the order given, so the caller must have sorted them and removed
// duplicates. An empty list leaves two empty files and returns true.
bool RouterWriteBaseLayer(const std::vector<RouterRecordedPacket>& packets, const char* annexBPath)
{
    AnnexBWriter writer;
    writer.out = fopen(annexBPath, "wb");
    FILE* times = fopen((std::string(annexBPath) + ".times").c_str(), "w");
    bool ok = writer.out != nullptr && times != nullptr;
    for (size_t i = 0; ok && i < packets.size(); ++i)
    {
        // Packets of one picture share a timestamp, so a change marks a new picture: timestamps
        // 3000, 3000, 6000 give two lines.
        if (i == 0 || packets[i].timestamp != packets[i - 1].timestamp)
            std::fprintf(times, "%lld\n", static_cast<long long>(packets[i].arrivedMs));
        Depacketise(&writer, packets[i].payload.data(), packets[i].payload.size());
    }
    // Closing comes before && ok so that both files are closed even after a failure; fclose also
    // reports buffered data that could not be written.
    if (writer.out != nullptr)
        ok = fclose(writer.out) == 0 && ok;
    if (times != nullptr)
        ok = fclose(times) == 0 && ok;
    return ok;
}

RouterVideo* RouterVideoCreate(uint32_t payloadType, const char* codec, uint16_t mediaPort,
                               const char* annexBPath)
{
    auto* v = new RouterVideo;
    v->payloadType = payloadType;
    v->codec = codec;
    v->mediaPort = mediaPort;
    v->rtp = BindUdp(mediaPort);
    v->rtcp = BindUdp(static_cast<uint16_t>(mediaPort + 1));
    v->writer.out = fopen(annexBPath, "wb");
    if (v->rtp < 0 || v->rtcp < 0 || v->writer.out == nullptr)
    {
        // Copes with a half-built object: the thread has not started, and descriptors still at -1
        // and a null file are skipped.
        RouterVideoDestroy(v);
        return nullptr;
    }
    // Started last, since Run uses the sockets and the file from its first pass.
    v->thread = std::thread(Run, v);
    return v;
}

// Stops and joins the thread before closing anything, because Run may be using the sockets and the
// file until then. Null is accepted.
void RouterVideoDestroy(RouterVideo* v)
{
    if (v == nullptr)
        return;
    if (v->thread.joinable())
    {
        v->stop = true;
        v->thread.join();
    }
    if (v->rtp >= 0)
        close(v->rtp);
    if (v->rtcp >= 0)
        close(v->rtcp);
    if (v->writer.out != nullptr)
        fclose(v->writer.out);
    delete v;
}

void RouterVideoOffer(RouterVideo* v, QelTransport* udp, QelSessionCapabilities* caps)
{
    RouterOfferConnection(caps, udp, QEL_SOURCETYPE_VIDEO, v->mediaPort, v->payloadType,
                          v->codec.c_str(), 90000, 1);
}

uint32_t RouterVideoPackets(RouterVideo* v)
{
    return v->packets.load();
}

// Appends one connection, with id 1, to the capabilities, leaving those already there in place.
void RouterOfferConnection(QelSessionCapabilities* caps, QelTransport* udp, QelSourceType type,
                           uint16_t port, uint32_t payloadType, const char* codec,
                           uint32_t clockRate, uint32_t channels)
{
    QelAllocator* a = Allocator();
    QelConnection c;
    QelConnectionConstruct(&c, 1, type, QEL_PROFILE_AVPF, a);
    for (int32_t component : {QEL_COMPONENT_RTP, QEL_COMPONENT_RTCP})
    {
        const std::string text =
            "127.0.0.1:" + std::to_string(port + (component == QEL_COMPONENT_RTCP ? 1 : 0));
        QelTransportAddress address;
        QelTransportAddressConstructFromString(&address, udp, text.c_str(), text.size());
        QelComponent part;
        QelComponentConstruct(&part, component, nullptr, a);
        QelComponentAddAddress(&part, &address);
        QelConnectionAddComponent(&c, &part);
        QelComponentDestruct(&part);
        QelTransportAddressDestruct(&address);
    }
    QelMedia m;
    QelMediaConstruct(&m, payloadType, codec, a);
    QelMediaSetClockRate(&m, clockRate);
    m.numberOfChannels = channels;
    QelVector_QelMedia media;
    QelVector_QelMediaConstructDefault(&media, a);
    QelVector_QelMediaPushBack(&media, &m);
    QelConnectionSetMedia(&c, &media);
    QelVector_QelConnectionPushBack(&caps->connections, &c);
    caps->connectionsPresent = true;
    QelVector_QelMediaDestruct(&media);
    QelMediaDestruct(&m);
    QelConnectionDestruct(&c);
}
