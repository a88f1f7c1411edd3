// The router's ICE presence: host candidates on loopback and the answers to
// the connectivity checks sent to them. As an ICE-lite agent it never
// checks itself; it answers every binding request whose USERNAME starts
// with its own fragment and whose MESSAGE-INTEGRITY verifies with its
// password. As a relay it renumbers the members' sources and ranks the
// members by the energy their audio carries.
#include "RouterMediaInternal.h"
#include "RouterVideoInternal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <set>
#include <thread>
#include <vector>

#include "SDK/Qel/MediaPayload/QelEnergyRanker.h"
#include "SDK/Qel/MediaPayload/QelOwnExtensionHeaders.h"
#include "SDK/Qel/MediaPayload/QelRtpExtensionHeader.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Rtp/QelRtpBytes.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Stun/QelStunMessage.h"

namespace
{

const char kUfrag[] = "router";
const char kPassword[] = "router-ice-password-0123"; // at least 22 characters
constexpr int kConnections = 3;                      // video, audio, application
constexpr uint32_t kVideoConnection = 1;
constexpr uint32_t kAudioConnection = 2;
constexpr uint32_t kMaxRanked = 64; // more members than a test conference has
// The ids the router hands out: well above the few each endpoint numbers
// its own sources with.
constexpr uint32_t kFirstRouterId = 0x10000;

QelAllocator* Allocator()
{
    return QelMallocAllocatorGetDefault();
}

struct Port
{
    int fd;
    uint16_t port;
    uint32_t connectionId;
    int32_t component; // QEL_COMPONENT_RTP or QEL_COMPONENT_RTCP
};

// A member known by its offer, with its place in the ranking by energy.
struct Known
{
    std::string uri;
    std::vector<RouterMediaAddress> addresses;
    uint8_t energyId;
    QelEnergyRankerCandidate candidate;
    Known(const std::string& u, QelEnergyRanker* ranker) : uri(u), energyId(0)
    {
        QelEnergyRankerCandidateConstruct(&candidate, ranker, Allocator());
        QelEnergyRankerCandidateSetName(&candidate, u.c_str());
    }
    ~Known() { QelEnergyRankerCandidateDestruct(&candidate); }
    Known(const Known&) = delete;
    Known& operator=(const Known&) = delete;
};

// A member's connection under SRTP: what it sends is checked under the key
// it offered, what it receives is protected under the key we answered.
struct SrtpLeg
{
    srtp_t in = nullptr;
    srtp_t out = nullptr;
};

void FreeLeg(SrtpLeg* leg)
{
    if (leg->in != nullptr)
        srtp_dealloc(leg->in);
    if (leg->out != nullptr)
        srtp_dealloc(leg->out);
    *leg = {};
}

} // namespace

struct RouterMedia
{
    std::function<void(const std::string&)> event;
    std::vector<Port> ports;
    std::set<std::string> told;
    std::atomic<bool> relaying{false};
    std::vector<std::vector<sockaddr_in>> seen;    // per socket, by the serving thread only
    std::vector<std::vector<sockaddr_in>> senders; // whose packets were relayed
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::function<void()> orderChanged;
    // The members in the order they came, their ids, the endpoint's own
    // ranking by energy (sticky: a member passes another only when clearly
    // louder) and the order it gives.
    std::mutex mutex;
    QelEnergyRanker ranker;
    std::list<Known> members;
    std::map<std::pair<std::string, uint32_t>, uint32_t> routerIds; // (uri, own id) -> ours
    std::map<uint32_t, std::pair<std::string, uint32_t>> ownIds;    // ours -> (uri, own id)
    uint32_t nextId = kFirstRouterId;
    std::vector<std::string> loudest;
    // The share of the video RTP it relays that it drops, at random from a
    // fixed seed (a link with loss between the router and the receivers).
    uint32_t videoLossPercent = 0;
    std::mt19937 lossDice{7};
    // Connectivity checks go unanswered (a path that lets no STUN through).
    std::atomic<bool> dropStun{false};
    // SRTP, once secured: each member's connections by (uri, connection id)
    // and what libsrtp2 made of the packets that arrived.
    std::atomic<bool> secured{false};
    bool ownsLibSrtp = false; // brought libsrtp2 up, takes it down
    std::map<std::pair<std::string, uint32_t>, SrtpLeg> srtp;
    // Where the members that left sent from: what still comes from there
    // (their last RTCP, say) has no key any more.
    std::vector<RouterMediaAddress> departed;
    RouterSrtpCounts srtpCounts[kConnections + 1]{}; // by connection id
    // While recording: the video RTP payloads that reached the router, by
    // stream (SSRC and payload type as sent) and extended sequence number,
    // each once however often it was sent (with its first arrival), and the
    // file they go to.
    struct Recorded
    {
        uint16_t lastSeq = 0;
        int64_t cycles = 0;
        std::map<int64_t, RouterRecordedPacket> payloads;
    };
    std::string recordPath;
    std::map<std::pair<uint32_t, uint8_t>, Recorded> recorded;
};

namespace
{

// The success response to a check on our credentials, or nothing;
// *nominated tells whether the check nominated its pair.
bool Answer(const uint8_t* bytes, size_t length, const sockaddr_in& from, QelDataBuffer* out,
            bool* nominated)
{
    QelAllocator* a = Allocator();
    QelDataBuffer received;
    if (QelDataBufferConstruct(&received, length, a) == nullptr)
        return false;
    QelDataBufferWriteBytes(&received, bytes, length);
    QelStunMessage request;
    bool errorResponse = false;
    bool answered = false;
    if (QelStunMessageConstructFromBuffer(&request, &received, true, &errorResponse, a) != nullptr)
    {
        bool ours = false;
        QelVector_QelStunAttribute* attributes = QelStunMessageGetAttributes(&request);
        for (const QelStunAttribute* at = attributes->begin; at != attributes->end; ++at)
        {
            if (QelStunAttributeGetType(at) == QEL_STUN_ATTRIBUTE_UseCandidate)
                *nominated = true;
            if (QelStunAttributeGetType(at) == QEL_STUN_ATTRIBUTE_Username)
            {
                const QelDataBuffer* name = QelStunAttributeGetData(at);
                const size_t n = std::strlen(kUfrag);
                ours = QelDataBufferGetLength(name) > n &&
                       std::memcmp(QelDataBufferGetDataConst(name), kUfrag, n) == 0 &&
                       QelDataBufferGetDataConst(name)[n] == ':';
            }
        }
        QelStunMessage response;
        if (!errorResponse && ours &&
            QelStunMessageGetMethod(&request) == QEL_STUN_METHOD_Binding &&
            QelStunMessageGetClass(&request) == QEL_STUN_MESSAGE_CLASS_Request &&
            QelStunMessageCheckMessageIntegrity(&request, &received, kPassword,
                                                std::strlen(kPassword)) &&
            QelStunMessageConstructResponse(&response, QEL_STUN_MESSAGE_CLASS_SuccessResponse,
                                            &request, a) != nullptr)
        {
            QelSocketAddress mapped;
            QelSocketAddressConstructFromSockaddr(&mapped,
                                                  reinterpret_cast<const sockaddr*>(&from));
            QelStunAttribute xorMapped;
            answered =
                QelStunAttributeConstructXorMappedAddress(
                    &xorMapped, &mapped, QelStunMessageGetTransactionId(&request), a) != nullptr;
            if (answered)
            {
                answered = QelStunMessageAddAttribute(&response, &xorMapped) &&
                           QelStunMessageAddMessageIntegrity(&response, kPassword,
                                                             std::strlen(kPassword), false, a) &&
                           QelStunMessageEncode(&response, out, a);
                QelStunAttributeDestruct(&xorMapped);
            }
            QelSocketAddressDestruct(&mapped);
            QelStunMessageDestruct(&response);
        }
        QelStunMessageDestruct(&request);
    }
    QelDataBufferDestruct(&received);
    return answered;
}

bool Same(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Adds the address to the list unless it is there already; true when added.
bool Note(std::vector<sockaddr_in>* list, const sockaddr_in& from)
{
    if (std::any_of(list->begin(), list->end(),
                    [&](const sockaddr_in& a) { return Same(a, from); }))
        return false;
    list->push_back(from);
    return true;
}

// The member whose packets come from the address on the port, or NULL.
Known* MemberAt(RouterMedia* m, const Port& port, const sockaddr_in& from)
{
    for (Known& k : m->members)
        for (const RouterMediaAddress& a : k.addresses)
            if (a.connectionId == port.connectionId && a.component == port.component &&
                Same(a.address, from))
                return &k;
    return nullptr;
}

uint32_t RouterId(RouterMedia* m, const std::string& uri, uint32_t id)
{
    auto it = m->routerIds.find({uri, id});
    if (it != m->routerIds.end())
        return it->second;
    const uint32_t ours = m->nextId++;
    m->routerIds[{uri, id}] = ours;
    m->ownIds[ours] = {uri, id};
    return ours;
}

// A renumbered id as the member to receive it knows it: its own id when it
// owns the source, ours otherwise.
uint32_t IdFor(const RouterMedia* m, const Known* to, uint32_t id)
{
    auto it = m->ownIds.find(id);
    return to != nullptr && it != m->ownIds.end() && it->second.first == to->uri ? it->second.second
                                                                                 : id;
}

void Rewrite(uint8_t* at, uint32_t id)
{
    QelWriteUint32(&at, id);
}

uint32_t Read(const uint8_t* at)
{
    return QelReadUint32(&at);
}

// Calls visit(packet, size, count, type) for each packet of a compound RTCP
// packet, front to back, until one is not RTCP version 2 or runs past the
// end.
template <typename Visit> void ForEachRtcpPacket(uint8_t* packet, size_t length, Visit visit)
{
    for (size_t at = 0; at + 8 <= length;)
    {
        uint8_t* p = packet + at;
        const uint8_t* lengthField = p + 2;
        const size_t size = (size_t(QelReadUint16(&lengthField)) + 1) * 4;
        if ((p[0] >> 6) != 2 || at + size > length)
            return;
        visit(p, size, unsigned(p[0] & 0x1F), p[1]);
        at += size;
    }
}

// Walks a compound RTCP packet and rewrites its source ids in place: those
// that name the sender's own sources (the packet's sender, SDES chunks, BYE)
// through sender, those that name the sources it reports on or asks for
// (report blocks, feedback media sources, FIR entries) through target.
void RewriteRtcp(uint8_t* packet, size_t length, const std::function<uint32_t(uint32_t)>& sender,
                 const std::function<uint32_t(uint32_t)>& target)
{
    auto map = [](uint8_t* at, const std::function<uint32_t(uint32_t)>& f)
    { Rewrite(at, f(Read(at))); };
    auto rewrite = [&](uint8_t* p, size_t size, unsigned count, uint8_t type)
    {
        switch (type)
        {
        case 200: // sender report, then its report blocks
        case 201: // receiver report
            map(p + 4, sender);
            for (size_t b = type == 200 ? 28 : 8, n = 0; n < count && b + 24 <= size; ++n, b += 24)
                map(p + b, target);
            break;
        case 202: // SDES: chunks of an id and items up to a zero octet, padded
            for (size_t c = 4, n = 0; n < count && c + 4 <= size; ++n)
            {
                map(p + c, sender);
                c += 4;
                while (c < size && p[c] != 0)
                    c += 2 + (c + 1 < size ? p[c + 1] : 0);
                c = (c + 4) & ~size_t(3);
            }
            break;
        case 203: // BYE
            for (size_t b = 4, n = 0; n < count && b + 4 <= size; ++n, b += 4)
                map(p + b, sender);
            break;
        case 205: // transport feedback
        case 206: // payload-specific feedback; count is its format, 4 a FIR
            map(p + 4, sender);
            if (size >= 12)
                map(p + 8, target);
            for (size_t b = 12; type == 206 && count == 4 && b + 8 <= size; b += 8)
                map(p + b, target);
            break;
        default: // APP, XR and others: the sender alone
            map(p + 4, sender);
            break;
        }
    };
    ForEachRtcpPacket(packet, length, rewrite);
}

// Leaves out of a compound RTCP packet the requests a receiver cannot
// answer: NACKs, picture-loss indications and FIRs (in the router's ids)
// for sources another member sends. A real router answers or forwards
// these to the source's owner only; passed to everyone, each other member
// logs a request for a source it does not know. Returns the new length.
size_t KeepOwnRequests(uint8_t* packet, size_t length, const std::function<bool(uint32_t)>& owned)
{
    size_t kept = 0;
    auto keepOwn = [&](uint8_t* p, size_t size, unsigned format, uint8_t type)
    {
        bool keep = true;
        if (type == 206 && format == 4)
        {
            keep = false; // a FIR names its sources in its entries
            for (size_t b = 12; b + 8 <= size && !keep; b += 8)
                keep = owned(Read(p + b));
        }
        else if (size >= 12 && (type == 205 || type == 206) && format == 1)
            keep = owned(Read(p + 8));
        if (keep)
        {
            std::memmove(packet + kept, p, size);
            kept += size;
        }
    };
    ForEachRtcpPacket(packet, length, keepOwn);
    return kept;
}

bool TakeEnergy(QelRtpExtensionHeaderParser*, const QelDataBuffer* element, void* target, void*)
{
    if (QelDataBufferGetLength(element) < QelEnergyExtensionHeaderGetBufLen())
        return false;
    *static_cast<int8_t*>(target) = int8_t(-(QelDataBufferGetDataConst(element)[0] & 0x7F));
    return true;
}

// The level the energy element of an RTP packet carries; false when it has
// none.
bool EnergyOf(const uint8_t* bytes, size_t length, uint8_t energyId, int8_t* level)
{
    QelAllocator* a = Allocator();
    QelDataBuffer packet;
    if (energyId == 0 || QelDataBufferConstruct(&packet, length, a) == nullptr)
        return false;
    QelDataBufferWriteBytes(&packet, bytes, length);
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, a);
    QelDataBuffer payload;
    QelDataBufferConstruct(&payload, 0, a);
    QelDataBuffer body;
    QelDataBufferConstruct(&body, 0, a);
    uint16_t profile = 0;
    QelRtpExtensionHeaderParser parser;
    QelRtpExtensionHeaderParserConstruct(&parser);
    QelRtpExtensionHeaderParserSetCallbackForId(&parser, energyId, TakeEnergy, nullptr);
    const bool found = QelRtpHeaderFromBuf(&header, &packet, &payload) &&
                       QelRtpHeaderGetExtension(&header, &profile, &body) &&
                       profile == QEL_RTP_EXTENSION_PROFILE_ONE_BYTE &&
                       QelRtpExtensionHeaderParserParseExtension(&parser, &body, level);
    QelRtpExtensionHeaderParserDestruct(&parser);
    QelDataBufferDestruct(&body);
    QelDataBufferDestruct(&payload);
    QelRtpHeaderDestruct(&header);
    QelDataBufferDestruct(&packet);
    return found;
}

// The members by their rank, the loudest first; those not ranked (not
// heard yet, or passed by more than the ranker keeps) in the order they
// came.
std::vector<std::string> Ranked(const RouterMedia* m)
{
    std::vector<const Known*> members;
    for (const Known& k : m->members)
        members.push_back(&k);
    auto rank = [](const Known* k)
    {
        const int32_t r = QelEnergyRankerCandidateGetRank(&k->candidate);
        return r > 0 ? r : INT_MAX;
    };
    std::stable_sort(members.begin(), members.end(),
                     [&rank](const Known* a, const Known* b) { return rank(a) < rank(b); });
    std::vector<std::string> uris;
    for (const Known* k : members)
        uris.push_back(k->uri);
    return uris;
}

// A new level of a member; true when the order by loudness changed.
bool Hear(RouterMedia* m, Known* member, int8_t level)
{
    bool rankChanged = false;
    QelEnergyRankerCandidateUpdate(&member->candidate, level, true, &rankChanged);
    std::vector<std::string> ranked = Ranked(m);
    if (ranked == m->loudest)
        return false;
    m->loudest = std::move(ranked);
    return true;
}

int64_t MonotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One video RTP packet as it reached the router, under the mutex.
void Record(RouterMedia* m, const uint8_t* bytes, size_t length)
{
    size_t at = 0, end = 0;
    if (!RouterRtpPayload(bytes, length, &at, &end))
        return;
    const uint16_t seq = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    RouterMedia::Recorded& stream = m->recorded[{Read(bytes + 8), bytes[1] & 0x7F}];
    // Sequence numbers wrap: a number below the newest after a step forward
    // is in the next cycle, one above it after a step back in the previous.
    int64_t cycle = stream.cycles;
    const int16_t step = static_cast<int16_t>(static_cast<uint16_t>(seq - stream.lastSeq));
    if (stream.payloads.empty() || step > 0)
    {
        if (!stream.payloads.empty() && seq < stream.lastSeq)
            cycle = ++stream.cycles;
        stream.lastSeq = seq;
    }
    else if (step < 0 && seq > stream.lastSeq)
        cycle = stream.cycles - 1;
    stream.payloads.emplace(cycle * 65536 + seq,
                            RouterRecordedPacket{std::vector<uint8_t>(bytes + at, bytes + end),
                                                 Read(bytes + 4), MonotonicMs()});
}

// RTP and RTCP (version 2) from one member go to the others on the socket. A
// member is known on a socket by the address its offer names, or its checks
// and packets come from: one that only receives is known from its
// connectivity checks. The packets of a member known by its offer carry our
// ids for its sources; those of another go on unchanged.
void Relay(RouterMedia* m, size_t i, const uint8_t* bytes, size_t length, const sockaddr_in& from)
{
    if (length < 4)
        return;
    const Port& port = m->ports[i];
    std::vector<uint8_t> out(bytes, bytes + length);
    bool reordered = false;
    std::unique_lock<std::mutex> lock(m->mutex);
    Note(&m->seen[i], from);
    const bool first = Note(&m->senders[i], from);
    Known* sender = MemberAt(m, port, from);
    if (sender != nullptr && port.component == QEL_COMPONENT_RTP && length >= 12)
    {
        Rewrite(out.data() + 8, RouterId(m, sender->uri, Read(bytes + 8)));
        int8_t level = 0;
        if (port.connectionId == kAudioConnection &&
            EnergyOf(bytes, length, sender->energyId, &level))
            reordered = Hear(m, sender, level);
    }
    if (!m->recordPath.empty() && port.connectionId == kVideoConnection &&
        port.component == QEL_COMPONENT_RTP && !m->secured.load())
        Record(m, bytes, length);
    const bool lost = port.connectionId == kVideoConnection &&
                      port.component == QEL_COMPONENT_RTP && m->videoLossPercent > 0 &&
                      m->lossDice() % 100 < m->videoLossPercent;
    for (const sockaddr_in& to : m->seen[i])
    {
        if (Same(to, from) || lost)
            continue;
        size_t outLength = length;
        if (sender != nullptr && port.component == QEL_COMPONENT_RTCP)
        {
            const Known* receiver = MemberAt(m, port, to);
            std::copy(bytes, bytes + length, out.begin());
            if (receiver != nullptr)
                outLength = KeepOwnRequests(out.data(), length,
                                            [&](uint32_t id)
                                            {
                                                auto it = m->ownIds.find(id);
                                                return it == m->ownIds.end() ||
                                                       it->second.first == receiver->uri;
                                            });
            if (outLength == 0)
                continue;
            RewriteRtcp(
                out.data(), outLength, [&](uint32_t id) { return RouterId(m, sender->uri, id); },
                [&](uint32_t id) { return IdFor(m, receiver, id); });
        }
        if (!m->secured.load())
        {
            sendto(port.fd, out.data(), outLength, 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
            continue;
        }
        // Each member gets the packet under the key we answered it with;
        // one we know no key for gets nothing.
        const Known* receiver = MemberAt(m, port, to);
        auto leg =
            receiver != nullptr ? m->srtp.find({receiver->uri, port.connectionId}) : m->srtp.end();
        if (leg == m->srtp.end())
            continue;
        std::vector<uint8_t> sealed(out.begin(), out.begin() + static_cast<long>(outLength));
        sealed.resize(outLength + SRTP_MAX_TRAILER_LEN);
        int sealedLength = static_cast<int>(outLength);
        const srtp_err_status_t status =
            port.component == QEL_COMPONENT_RTCP
                ? srtp_protect_rtcp(leg->second.out, sealed.data(), &sealedLength)
                : srtp_protect(leg->second.out, sealed.data(), &sealedLength);
        if (status == srtp_err_status_ok)
            sendto(port.fd, sealed.data(), static_cast<size_t>(sealedLength), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    lock.unlock();
    if (first)
        m->event("relaying " + std::to_string(port.connectionId) +
                 (port.component == QEL_COMPONENT_RTP ? " rtp from " : " rtcp from ") +
                 std::to_string(ntohs(from.sin_port)));
    if (reordered && m->orderChanged)
        m->orderChanged();
}

// Authenticates and decrypts an SRTP or SRTCP packet in place under the
// key of the member it comes from (known by its address, or else whichever
// member's key authenticates it); false, and counted as refused, when none
// does.
bool Unprotect(RouterMedia* m, size_t i, uint8_t* bytes, size_t* length, const sockaddr_in& from)
{
    const Port& port = m->ports[i];
    const bool rtcp = port.component == QEL_COMPONENT_RTCP;
    std::lock_guard<std::mutex> lock(m->mutex);
    std::vector<srtp_t> keys;
    if (const Known* sender = MemberAt(m, port, from))
    {
        auto it = m->srtp.find({sender->uri, port.connectionId});
        if (it != m->srtp.end())
            keys.push_back(it->second.in);
    }
    else if (std::any_of(m->departed.begin(), m->departed.end(),
                         [&](const RouterMediaAddress& a)
                         {
                             return a.connectionId == port.connectionId &&
                                    a.component == port.component && Same(a.address, from);
                         }))
    {
        ++m->srtpCounts[port.connectionId].late;
        return false;
    }
    else
    {
        for (const auto& [key, leg] : m->srtp)
            if (key.second == port.connectionId)
                keys.push_back(leg.in);
    }
    for (srtp_t key : keys)
    {
        // A refused packet is left as it was: the next key sees it whole.
        int n = static_cast<int>(*length);
        const srtp_err_status_t status =
            rtcp ? srtp_unprotect_rtcp(key, bytes, &n) : srtp_unprotect(key, bytes, &n);
        if (status == srtp_err_status_ok)
        {
            *length = static_cast<size_t>(n);
            RouterSrtpCounts& counts = m->srtpCounts[port.connectionId];
            ++(rtcp ? counts.rtcp : counts.rtp);
            return true;
        }
    }
    ++m->srtpCounts[port.connectionId].failed;
    return false;
}

void Serve(RouterMedia* m)
{
    std::vector<pollfd> fds;
    for (const Port& p : m->ports)
        fds.push_back({p.fd, POLLIN, 0});
    while (!m->stopping.load())
    {
        if (poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i)
        {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            uint8_t bytes[1500];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(fds[i].fd, bytes, sizeof bytes, 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0)
                continue;
            if ((bytes[0] >> 6) == 2) // RTP or RTCP; connectivity checks start with 00
            {
                size_t length = static_cast<size_t>(n);
                if (m->secured.load() && !Unprotect(m, i, bytes, &length, from))
                    continue;
                if (m->relaying.load())
                    Relay(m, i, bytes, length, from);
                continue;
            }
            if (m->dropStun.load())
                continue;
            QelDataBuffer response;
            QelDataBufferConstruct(&response, 0, Allocator());
            bool nominated = false;
            if (Answer(bytes, static_cast<size_t>(n), from, &response, &nominated))
            {
                sendto(fds[i].fd, QelDataBufferGetDataConst(&response),
                       QelDataBufferGetLength(&response), 0,
                       reinterpret_cast<const sockaddr*>(&from), fromLength);
                {
                    std::lock_guard<std::mutex> lock(m->mutex);
                    Note(&m->seen[i], from);
                }
                const std::string where =
                    std::to_string(m->ports[i].connectionId) +
                    (m->ports[i].component == QEL_COMPONENT_RTP ? " rtp" : " rtcp");
                for (const std::string& e : {"checked " + where, "nominated " + where})
                    if ((e[0] == 'c' || nominated) && m->told.insert(e).second)
                        m->event(e);
            }
            QelDataBufferDestruct(&response);
        }
    }
}

int OpenLoopbackSocket(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Room for the bursts of a loaded machine (an intra picture's packets
    // while the relay's thread waits for a processor): a packet the kernel
    // drops here would be loss the test did not ask for, and a hole in the
    // recorded stream.
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// One host candidate: our socket, as ICE names it.
bool AddCandidate(QelComponent* component, QelTransport* udp, uint16_t port)
{
    const std::string text = "127.0.0.1:" + std::to_string(port);
    QelTransportAddress address;
    if (udp == nullptr ||
        QelTransportAddressConstructFromString(&address, udp, text.c_str(), text.size()) == nullptr)
        return false;
    // Host type preference 126, local preference 65535, then the component.
    const uint32_t priority = (126u << 24) | (65535u << 8) | (256u - 1 - component->type);
    const bool added = QelTransportAddressSetType(&address, QEL_TRANSPORT_ADDRESS_TYPE_Host) &&
                       QelTransportAddressSetFoundation(&address, "1", Allocator()) &&
                       QelTransportAddressSetPriority(&address, priority) &&
                       QelComponentAddAddress(component, &address);
    QelTransportAddressDestruct(&address);
    return added;
}

// The addresses a member's offer names for its connections.
std::vector<RouterMediaAddress> OfferedAddresses(const QelVector_QelConnection* offered)
{
    std::vector<RouterMediaAddress> addresses;
    for (const QelConnection* o = offered->begin; o != offered->end; ++o)
    {
        const QelVector_QelComponent* components = QelConnectionGetComponentList(o);
        for (const QelComponent* c = components->begin; c != components->end; ++c)
        {
            const QelVector_QelTransportAddress* list = QelComponentGetAddressList(c);
            for (const QelTransportAddress* t = list->begin; t != list->end; ++t)
            {
                const QelSocketAddress* at = QelTransportAddressGetAddress(t);
                RouterMediaAddress a = {QelConnectionGetId(o), QelComponentGetType(c), {}};
                socklen_t size = sizeof a.address;
                if (at != nullptr &&
                    QelSocketAddressGetSockaddr(at, reinterpret_cast<sockaddr*>(&a.address),
                                                &size) != nullptr &&
                    a.address.sin_family == AF_INET)
                    addresses.push_back(a);
            }
        }
    }
    return addresses;
}

// The energy element an audio connection offers, or NULL.
const QelExtensionHeader* OfferedEnergy(const QelConnection* offered)
{
    const QelVector_QelExtensionHeader* headers = QelConnectionGetExtensionHeaders(offered);
    if (QelConnectionGetSourceType(offered) != QEL_SOURCETYPE_AUDIO || headers == nullptr)
        return nullptr;
    for (const QelExtensionHeader* h = headers->begin; h != headers->end; ++h)
    {
        const int32_t id = QelExtensionHeaderGetId(h);
        if (std::strcmp(QelExtensionHeaderGetUriCStr(h), QelEnergyExtensionHeaderGetUri()) == 0 &&
            id >= 1 && id <= 14)
            return h;
    }
    return nullptr;
}

// The answer takes the offered energy element: the member's audio RTP
// carries it from then on.
bool AnswerEnergy(const QelConnection* offered, QelConnection* answer)
{
    const QelExtensionHeader* offeredEnergy = OfferedEnergy(offered);
    if (offeredEnergy == nullptr)
        return true;
    QelVector_QelExtensionHeader headers;
    QelVector_QelExtensionHeaderConstructDefault(&headers, Allocator());
    const bool ok = QelVector_QelExtensionHeaderPushBack(&headers, offeredEnergy) &&
                    QelConnectionSetExtensionHeaders(answer, &headers);
    QelVector_QelExtensionHeaderDestruct(&headers);
    return ok;
}

bool Is(const char* text, const char* expected)
{
    return text != nullptr && std::strcmp(text, expected) == 0;
}

// The libsrtp2 suite a component describes: AES counter mode with a
// 128-bit key, HMAC-SHA1 with an 80- or 32-bit tag (what endpoints offer).
bool SuiteOf(const QelComponent* c, srtp_crypto_policy_t* policy)
{
    if (c == nullptr || !Is(QelComponentGetEncryptionMethodCStr(c), "AES") ||
        !Is(QelComponentGetEncryptionModeCStr(c), "CM") ||
        QelComponentGetEncryptionKeyLength(c) != 128 ||
        !Is(QelComponentGetAuthenticationMethodCStr(c), "SHA-1") ||
        !Is(QelComponentGetAuthenticationModeCStr(c), "HMAC"))
        return false;
    switch (QelComponentGetAuthenticationTagLength(c))
    {
    case 80:
        srtp_crypto_policy_set_rtp_default(policy);
        return true;
    case 32:
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(policy);
        return true;
    default:
        return false;
    }
}

// A libsrtp2 session for every source in one direction, under the master
// key and salt; NULL when libsrtp2 refuses them.
srtp_t SrtpSessionFor(const srtp_crypto_policy_t& rtp, const srtp_crypto_policy_t& rtcp,
                      const QelMasterKey* master, bool inbound)
{
    std::vector<uint8_t> material(QelMasterKeyGetKey(master),
                                  QelMasterKeyGetKey(master) + QelMasterKeyGetKeyLength(master));
    material.insert(material.end(), QelMasterKeyGetSalt(master),
                    QelMasterKeyGetSalt(master) + QelMasterKeyGetSaltLength(master));
    if (material.size() < static_cast<size_t>(std::max(rtp.cipher_key_len, rtcp.cipher_key_len)))
        return nullptr;
    srtp_policy_t policy{};
    policy.rtp = rtp;
    policy.rtcp = rtcp;
    policy.key = material.data();
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.window_size = 1024;
    policy.allow_repeat_tx = inbound ? 0 : 1;
    srtp_t session = nullptr;
    const bool made = srtp_create(&session, &policy) == srtp_err_status_ok;
    explicit_bzero(material.data(), material.size());
    return made ? session : nullptr;
}

// Answers an offered connection that carries SRTP keys with the same suite
// on each component and a fresh master key of ours, and keeps the member's
// leg; true (nothing done) when the offer carries none.
bool AnswerSrtp(RouterMedia* m, const std::string& uri, const QelConnection* offered,
                QelConnection* answer)
{
    const QelSrtp* keys = QelConnectionGetSrtp(offered);
    if (keys == nullptr || QelSrtpGetMasterKeyListSize(keys) == 0)
        return true;
    const QelComponent* rtpOffered = QelConnectionGetComponentByType(offered, QEL_COMPONENT_RTP);
    const QelComponent* rtcpOffered = QelConnectionGetComponentByType(offered, QEL_COMPONENT_RTCP);
    srtp_crypto_policy_t rtp{};
    srtp_crypto_policy_t rtcp{};
    if (!SuiteOf(rtpOffered, &rtp) ||
        !SuiteOf(rtcpOffered != nullptr ? rtcpOffered : rtpOffered, &rtcp))
        return false;
    QelVector_QelComponent* components = &answer->components;
    for (QelComponent* c = components->begin; c != components->end; ++c)
    {
        const QelComponent* o =
            QelComponentGetType(c) == QEL_COMPONENT_RTCP && rtcpOffered ? rtcpOffered : rtpOffered;
        if (!QelComponentSetEncryptionCStr(c, "AES", "CM", 128) ||
            !QelComponentSetAuthenticationCStr(c, "SHA-1", "HMAC", 160,
                                               QelComponentGetAuthenticationTagLength(o)))
            return false;
    }
    uint8_t key[16];
    uint8_t salt[14];
    std::random_device dice;
    for (uint8_t& b : key)
        b = static_cast<uint8_t>(dice());
    for (uint8_t& b : salt)
        b = static_cast<uint8_t>(dice());
    QelMasterKey master;
    QelSrtp ours;
    if (QelMasterKeyConstruct(&master, salt, sizeof salt, key, sizeof key, Allocator()) == nullptr)
        return false;
    bool ok = QelSrtpConstruct(&ours, Allocator()) != nullptr;
    if (ok)
    {
        ok = QelSrtpInsertMasterKey(&ours, &master) && QelConnectionSetSrtp(answer, &ours);
        QelSrtpDestruct(&ours);
    }
    SrtpLeg leg;
    if (ok)
    {
        leg.in = SrtpSessionFor(rtp, rtcp, QelSrtpGetMasterKeyAtIndex(keys, 0), true);
        leg.out = SrtpSessionFor(rtp, rtcp, &master, false);
        ok = leg.in != nullptr && leg.out != nullptr;
    }
    QelMasterKeyDestruct(&master);
    explicit_bzero(key, sizeof key);
    if (!ok)
    {
        FreeLeg(&leg);
        return false;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    SrtpLeg& kept = m->srtp[{uri, QelConnectionGetId(offered)}];
    FreeLeg(&kept); // a member that offers again starts afresh
    kept = leg;
    return true;
}

// libsrtp2 is one per process, and a second srtp_init fails (it would load
// its debug module twice) while leaving the first one's state as it was: in
// a process whose SRTP plug-in brought it up, the router uses it as it is.
// Only what the router itself brought up is taken down again, by the last
// router that needed it.
std::mutex g_libSrtpLock;
int g_libSrtpUsers = 0;

bool LibSrtpAlreadyUp()
{
    // libsrtp2 refuses to make a session before its kernel is up.
    uint8_t key[SRTP_MAX_KEY_LEN] = {};
    srtp_policy_t policy{};
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.key = key;
    policy.ssrc.type = ssrc_any_inbound;
    policy.window_size = 1024;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok)
        return false;
    srtp_dealloc(session);
    return true;
}

// True when libsrtp2 is usable; *owns when this call brought it up.
bool LibSrtpUp(bool* owns)
{
    std::lock_guard<std::mutex> lock(g_libSrtpLock);
    *owns = false;
    if (g_libSrtpUsers > 0)
    {
        ++g_libSrtpUsers;
        *owns = true;
        return true;
    }
    if (LibSrtpAlreadyUp())
        return true;
    if (srtp_init() != srtp_err_status_ok)
        return false;
    g_libSrtpUsers = 1;
    *owns = true;
    return true;
}

void LibSrtpDown()
{
    std::lock_guard<std::mutex> lock(g_libSrtpLock);
    if (g_libSrtpUsers > 0 && --g_libSrtpUsers == 0)
        srtp_shutdown();
}

} // namespace

void RouterMediaAddMember(RouterMedia* m, const std::string& uri,
                          const std::vector<RouterMediaAddress>& addresses, uint8_t energyId)
{
    std::lock_guard<std::mutex> lock(m->mutex);
    auto it = std::find_if(m->members.begin(), m->members.end(),
                           [&uri](const Known& k) { return k.uri == uri; });
    Known& k = it != m->members.end() ? *it : m->members.emplace_back(uri, &m->ranker);
    k.addresses = addresses;
    k.energyId = energyId;
    m->loudest = Ranked(m);
    for (size_t i = 0; i < m->ports.size(); ++i)
        for (const RouterMediaAddress& a : addresses)
            if (a.connectionId == m->ports[i].connectionId && a.component == m->ports[i].component)
                Note(&m->seen[i], a.address);
}

void RouterMediaRemoveMember(RouterMedia* m, const std::string& uri)
{
    std::lock_guard<std::mutex> lock(m->mutex);
    for (auto it = m->members.begin(); it != m->members.end(); ++it)
    {
        if (it->uri != uri)
            continue;
        // It receives no more: its addresses are forgotten.
        for (size_t i = 0; i < m->ports.size(); ++i)
            for (const RouterMediaAddress& a : it->addresses)
            {
                auto& seen = m->seen[i];
                seen.erase(std::remove_if(seen.begin(), seen.end(),
                                          [&a](const sockaddr_in& s)
                                          { return Same(s, a.address); }),
                           seen.end());
            }
        m->departed.insert(m->departed.end(), it->addresses.begin(), it->addresses.end());
        m->members.erase(it);
        break;
    }
    for (auto it = m->srtp.begin(); it != m->srtp.end();)
    {
        if (it->first.first != uri)
        {
            ++it;
            continue;
        }
        FreeLeg(&it->second);
        it = m->srtp.erase(it);
    }
    m->loudest = Ranked(m);
}

uint32_t RouterMediaSourceId(RouterMedia* m, const std::string& uri, uint32_t id)
{
    std::lock_guard<std::mutex> lock(m->mutex);
    return RouterId(m, uri, id);
}

std::vector<std::string> RouterMediaLoudest(RouterMedia* m)
{
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->loudest;
}

RouterMedia* RouterMediaCreate(std::function<void(const std::string&)> event,
                               std::function<void()> orderChanged)
{
    auto* m = new RouterMedia;
    m->event = std::move(event);
    m->orderChanged = std::move(orderChanged);
    QelEnergyRankerConstruct(&m->ranker, Allocator());
    QelEnergyRankerSetMaxRank(&m->ranker, kMaxRanked);
    for (uint32_t id = 1; id <= kConnections; ++id)
        for (int32_t component : {QEL_COMPONENT_RTP, QEL_COMPONENT_RTCP})
        {
            uint16_t port = 0;
            const int fd = OpenLoopbackSocket(&port);
            if (fd < 0)
            {
                RouterMediaDestroy(m);
                return nullptr;
            }
            m->ports.push_back({fd, port, id, component});
        }
    m->seen.resize(m->ports.size());
    m->senders.resize(m->ports.size());
    m->thread = std::thread(Serve, m);
    return m;
}

void RouterMediaDestroy(RouterMedia* m)
{
    m->stopping.store(true);
    if (m->thread.joinable())
        m->thread.join();
    if (!m->recordPath.empty())
    {
        // The stream with the most packets: the media itself, not the
        // retransmissions or repair packets some senders send apart.
        const RouterMedia::Recorded* most = nullptr;
        for (const auto& [key, stream] : m->recorded)
            if (most == nullptr || stream.payloads.size() > most->payloads.size())
                most = &stream;
        std::vector<RouterRecordedPacket> packets;
        if (most != nullptr)
            for (const auto& [seq, packet] : most->payloads)
                packets.push_back(packet);
        RouterWriteBaseLayer(packets, m->recordPath.c_str());
    }
    for (const Port& p : m->ports)
        close(p.fd);
    for (auto& [key, leg] : m->srtp)
        FreeLeg(&leg);
    m->members.clear(); // their candidates leave the ranker
    QelEnergyRankerDestruct(&m->ranker);
    if (m->ownsLibSrtp)
        LibSrtpDown();
    delete m;
}

bool RouterMediaAnswer(RouterMedia* m, QelTransport* udp, const std::string& uri,
                       const QelVector_QelConnection* offered, QelVector_QelConnection* answer)
{
    uint8_t energyId = 0;
    for (const QelConnection* o = offered->begin; o != offered->end; ++o)
        if (const QelExtensionHeader* energy = OfferedEnergy(o))
            energyId = static_cast<uint8_t>(QelExtensionHeaderGetId(energy));
    RouterMediaAddMember(m, uri, OfferedAddresses(offered), energyId);
    bool ok = true;
    for (const QelConnection* o = offered->begin; o != offered->end; ++o)
    {
        const uint32_t id = QelConnectionGetId(o);
        if (id < 1 || id > kConnections)
            continue;
        QelConnection c;
        if (QelConnectionConstruct(&c, id, QelConnectionGetSourceType(o),
                                   QelConnectionGetProfile(o), Allocator()) == nullptr)
            return false;
        ok = ok && QelConnectionSetUsername(&c, kUfrag) && QelConnectionSetPassword(&c, kPassword);
        QelConnectionSetLite(&c, true);
        if (const QelVector_QelMedia* media = QelConnectionGetMediaConst(o))
            ok = ok && QelConnectionSetMedia(&c, media);
        ok = ok && AnswerEnergy(o, &c);
        for (const Port& p : m->ports)
        {
            if (p.connectionId != id)
                continue;
            QelComponent component;
            if (QelComponentConstruct(&component, p.component, nullptr, Allocator()) == nullptr)
            {
                ok = false;
                continue;
            }
            ok = ok && AddCandidate(&component, udp, p.port) &&
                 QelConnectionAddComponent(&c, &component);
            QelComponentDestruct(&component);
        }
        if (m->secured.load())
            ok = ok && AnswerSrtp(m, uri, o, &c);
        ok = ok && QelVector_QelConnectionPushBack(answer, &c);
        QelConnectionDestruct(&c);
    }
    return ok;
}

void RouterMediaRelay(RouterMedia* m)
{
    m->relaying.store(true);
}

void RouterMediaSetVideoLoss(RouterMedia* m, uint32_t percent)
{
    std::lock_guard<std::mutex> lock(m->mutex);
    m->videoLossPercent = std::min<uint32_t>(percent, 100);
}

void RouterMediaRecordVideo(RouterMedia* m, const std::string& annexBPath)
{
    std::lock_guard<std::mutex> lock(m->mutex);
    m->recordPath = annexBPath;
}

void RouterMediaDropStun(RouterMedia* m, bool drop)
{
    m->dropStun.store(drop);
}

void RouterMediaSecure(RouterMedia* m)
{
    bool owns = false;
    m->secured.store(LibSrtpUp(&owns));
    m->ownsLibSrtp = owns;
}

RouterSrtpCounts RouterMediaSrtpCounts(RouterMedia* m, uint32_t connectionId)
{
    std::lock_guard<std::mutex> lock(m->mutex);
    if (connectionId != 0)
        return connectionId <= kConnections ? m->srtpCounts[connectionId] : RouterSrtpCounts{};
    RouterSrtpCounts all{};
    for (const RouterSrtpCounts& c : m->srtpCounts)
    {
        all.rtp += c.rtp;
        all.rtcp += c.rtcp;
        all.failed += c.failed;
        all.late += c.late;
    }
    return all;
}

uint16_t RouterMediaPort(RouterMedia* m, uint32_t connectionId, int32_t component)
{
    for (const Port& p : m->ports)
        if (p.connectionId == connectionId && p.component == component)
            return p.port;
    return 0;
}
