// The RTCP session under real threads (run it under ThreadSanitizer too):
// its timers on a timer loop of two threads, RTP fed from two threads,
// feedback requested meanwhile, and RTCP datagrams delivered on two threads
// at once, each of which must reach the owner intact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "QelRtpTestSupport.h"
#include "SDK/Qel/Os/QelMemory.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTimerLoop.h"
#include "SDK/Qel/Rtp/QelRtcpSession.h"

namespace
{

constexpr QelRtpSourceId kLocal = 0x1000;
constexpr int kDatagramsPerThread = 300;

struct Owner
{
    std::atomic<int> sent{0};
    std::atomic<int> apps{0};
    std::atomic<int> broken{0};
};

// What the delivering thread `tag` sends as datagram n: an RR of source tag
// and an APP of source tag whose 64 data octets repeat (tag, n).
Bytes Datagram(uint32_t tag, uint32_t n, QelAllocator* a)
{
    QelRtcpPacket packet;
    QelRtcpPacketConstructDefault(&packet, a);
    QelRtcpSubpacket sub;
    QelRtcpRrConstructDefault(&sub.rr, a);
    sub.rr.source = tag;
    QelRtcpPacketAppendSubpacket(&packet, &sub);
    QelRtcpSubpacketDestruct(&sub);
    std::string data;
    for (int i = 0; i < 8; ++i)
    {
        data.append(reinterpret_cast<const char*>(&tag), 4);
        data.append(reinterpret_cast<const char*>(&n), 4);
    }
    QelString name, octets;
    QelStringConstructCStr(&name, "TEST", a);
    QelStringConstructCStrLen(&octets, data.data(), data.size(), a);
    QelRtcpAppConstructFull(&sub.app, tag, &name, &octets, a);
    QelRtcpPacketAppendSubpacket(&packet, &sub);
    QelRtcpSubpacketDestruct(&sub);
    QelString bytes;
    QelStringConstructDefault(&bytes, a);
    QelRtcpPacketGetNetworkPacket(&packet, &bytes);
    Bytes out = StringBytes(&bytes);
    QelStringDestruct(&bytes);
    QelStringDestruct(&octets);
    QelStringDestruct(&name);
    QelRtcpPacketDestruct(&packet);
    return out;
}

void Sent(QelRtcpSession* s, const QelString*)
{
    static_cast<Owner*>(QelRtcpSessionGetUserData(s))->sent++;
}

// The subpackets of one delivery come one after the other on its thread:
// the APP must belong to the RR just seen, and its data must be whole.
void Received(QelRtcpSession* s, QelRtcpSubpacket* sub)
{
    Owner* owner = static_cast<Owner*>(QelRtcpSessionGetUserData(s));
    thread_local uint32_t lastRr = 0;
    if (sub->type == QEL_RTCP_RR)
    {
        lastRr = sub->rr.source;
        // The owner takes its time: another delivery runs meanwhile.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        return;
    }
    if (sub->type != QEL_RTCP_APP)
        return;
    owner->apps++;
    const QelString* data = QelRtcpAppGetData(&sub->app);
    bool whole = sub->app.source == lastRr && data->length == 64;
    for (size_t i = 8; whole && i < data->length; i += 8)
        whole = memcmp(data->data, data->data + i, 8) == 0;
    uint32_t tag = 0;
    if (whole)
        memcpy(&tag, data->data, 4);
    if (!whole || tag != lastRr)
        owner->broken++;
}

void Ignore(QelRtcpSession*, QelRtpSourceId) {}

TEST(QelRtcpSessionThreadTest, ThreadsMeetOnTheSession)
{
    ASSERT_TRUE(QelRtpInitialize());
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelTimerLoop loop;
    ASSERT_TRUE(QelTimerLoopConstruct(&loop, "rtcp", QelThreadGetPriorityMax(), 2, a));
    QelMutex mutex;
    ASSERT_TRUE(QelMutexConstruct(&mutex));
    Owner owner;
    QelRtcpSession session;
    ASSERT_TRUE(QelRtcpSessionConstruct(&session, QEL_RTCP_SESSION_AVPF, 1, Sent, Received, Ignore,
                                        Ignore, QelTimerLoopGetTimerManager(&loop),
                                        QelTimeMsecs(50), 8000, 1000000, &owner, &mutex, a));
    ASSERT_TRUE(
        QelRtcpSessionSetLocalMemberSdesItem(&session, kLocal, QEL_RTCP_SDES_CNAME, "me@host"));
    ASSERT_TRUE(QelRtcpSessionStartRtcp(&session));

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // RTP from two sources on two threads, with requests for both.
    for (QelRtpSourceId ssrc : {0x2001u, 0x2002u})
        threads.emplace_back(
            [&, ssrc]
            {
                QelRtpHeader h;
                QelRtpHeaderConstruct(&h, a);
                h.sourceId = ssrc;
                for (uint16_t seq = 1; !stop; ++seq)
                {
                    h.sequenceNumber = seq;
                    h.timestamp = seq * 160u;
                    if (seq % 5 != 0)
                        QelRtcpSessionRtpReceived(&session, &h, nullptr);
                    if (seq == 2)
                        QelRtcpSessionSendNacksForSource(&session, ssrc, 256);
                    if (seq % 5 == 1)
                        QelRtcpSessionSendNack(&session, ssrc, uint16_t(seq - 1));
                    if (seq % 50 == 0)
                        QelRtcpSessionSendFir(&session, ssrc);
                    if (seq % 7 == 0)
                    {
                        h.sourceId = kLocal;
                        QelRtcpSessionRtpSent(&session, &h, nullptr, 160, QEL_TIME_INFINITE);
                        h.sourceId = ssrc;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                QelRtpHeaderDestruct(&h);
            });
    // RTCP on two threads at once.
    std::vector<std::thread> deliverers;
    for (uint32_t tag : {0x3001u, 0x3002u})
        deliverers.emplace_back(
            [&, tag]
            {
                for (uint32_t n = 0; n < kDatagramsPerThread; ++n)
                {
                    const Bytes bytes = Datagram(tag, n, a);
                    QelDataBuffer d;
                    QelDataBufferConstruct(&d, bytes.size(), a);
                    QelDataBufferWriteBytes(&d, bytes.data(), bytes.size());
                    QelRtcpSessionRtcpReceived(&session, &d);
                    QelDataBufferDestruct(&d);
                }
            });
    for (std::thread& t : deliverers)
        t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(2 * kDatagramsPerThread, owner.apps.load());
    EXPECT_EQ(0, owner.broken.load());
    EXPECT_GE(owner.sent.load(), 4); // regular reports and feedback went out

    ASSERT_TRUE(QelRtcpSessionStopRtcp(&session));
    QelRtcpSessionDestruct(&session);
    QelMutexDestruct(&mutex);
    QelTimerLoopStop(&loop);
    QelTimerLoopDestruct(&loop);
    QelRtpUninitialize();
}

// Feedback queued just as the feedback timer's callback has sent (here by
// the owner's send itself, the tightest case of another thread queueing
// while the callback returns) goes out at the next feedback slot, not with
// the next regular report seconds later.
struct Chained
{
    QelRtcpSession* session = nullptr;
    std::atomic<int> sent{0};
};

void SentAndAskAgain(QelRtcpSession* s, const QelString*)
{
    Chained* c = static_cast<Chained*>(QelRtcpSessionGetUserData(s));
    // The first datagram is the regular report, the second the first
    // feedback: it asks for more while its timer's callback runs.
    if (++c->sent == 2)
        QelRtcpSessionSendAbaFeedback(s, 2, 0, 400000, 0, 380000, 30, 990000);
}

TEST(QelRtcpSessionThreadTest, FeedbackQueuedWhileItsTimerReturnsGoesOutEarly)
{
    ASSERT_TRUE(QelRtpInitialize());
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelTimerLoop loop;
    ASSERT_TRUE(QelTimerLoopConstruct(&loop, "rtcp", QelThreadGetPriorityMax(), 1, a));
    QelMutex mutex;
    ASSERT_TRUE(QelMutexConstruct(&mutex));
    Chained chained;
    QelRtcpSession session;
    // Regular reports 5 s apart: only early feedback can arrive sooner.
    ASSERT_TRUE(QelRtcpSessionConstruct(
        &session, QEL_RTCP_SESSION_AVPF, 1, SentAndAskAgain, Received, Ignore, Ignore,
        QelTimerLoopGetTimerManager(&loop), QelTimeSecs(5), 8000, 1000000, &chained, &mutex, a));
    ASSERT_TRUE(
        QelRtcpSessionSetLocalMemberSdesItem(&session, kLocal, QEL_RTCP_SDES_CNAME, "me@host"));
    ASSERT_TRUE(QelRtcpSessionStartRtcp(&session));
    const auto waitFor = [&](int count, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (chained.sent < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return chained.sent.load();
    };
    ASSERT_EQ(1, waitFor(1, std::chrono::milliseconds(1000)));
    EXPECT_TRUE(QelRtcpSessionSendAbaFeedback(&session, 1, 0, 400000, 0, 380000, 30, 990000));
    EXPECT_EQ(3, waitFor(3, std::chrono::milliseconds(1000)));

    ASSERT_TRUE(QelRtcpSessionStopRtcp(&session));
    QelRtcpSessionDestruct(&session);
    QelMutexDestruct(&mutex);
    QelTimerLoopStop(&loop);
    QelTimerLoopDestruct(&loop);
    QelRtpUninitialize();
}

} // namespace
