#pragma once
// A fake encoder that reports the bit-rate range it was made with and
// records the targets, pauses and resumes it is given, and enabled senders
// with such encoders entered into a session's sender map by hand.
#include <gtest/gtest.h>

#include <vector>

#include "QelClientMediaSession.h"
#include "QelClientSender.h"

namespace qeltest
{

struct FakeEncoder
{
    QelEncoder base;
    uint32_t minimum;
    uint32_t maximum;
    std::vector<uint32_t> targets;
    int pauses = 0;
    int resumes = 0;
};

// The range the next encoder is made with.
inline uint32_t g_fakeEncoderMinimum = 0;
inline uint32_t g_fakeEncoderMaximum = 0;

inline FakeEncoder* Fake(QelEncoder* e)
{
    return reinterpret_cast<FakeEncoder*>(e);
}

template <typename F> void WithFakeLocked(QelEncoder* e, F f)
{
    QelMutexLocker lock(&e->mutex);
    f(Fake(e));
}

inline const QelEncoderPlugIn* FakeEncoderTable()
{
    static QelEncoderPlugIn table = []
    {
        QelEncoderPlugIn t{};
        t.create = [](const QelSource*, const QelMedia* media, QelClientSender* owner, void*,
                      QelAllocator*) -> QelEncoder*
        {
            auto* e = new FakeEncoder{};
            QelEncoderConstructBase(&e->base, FakeEncoderTable(), media, owner);
            e->minimum = g_fakeEncoderMinimum;
            e->maximum = g_fakeEncoderMaximum;
            return &e->base;
        };
        t.destroy = [](QelEncoder* e)
        {
            QelEncoderDestruct(e);
            delete Fake(e);
        };
        t.setTargetBitRate = [](QelEncoder* e, uint32_t rate)
        { WithFakeLocked(e, [&](FakeEncoder* f) { f->targets.push_back(rate); }); };
        t.getBitRateRange = [](QelEncoder* e, uint32_t* minimum, uint32_t* maximum)
        {
            WithFakeLocked(e,
                           [&](FakeEncoder* f)
                           {
                               *minimum = f->minimum;
                               *maximum = f->maximum;
                           });
        };
        t.pause = [](QelEncoder* e) { WithFakeLocked(e, [](FakeEncoder* f) { ++f->pauses; }); };
        t.resume = [](QelEncoder* e) { WithFakeLocked(e, [](FakeEncoder* f) { ++f->resumes; }); };
        return t;
    }();
    return &table;
}

// Registers the fake under the codec names the senders below use.
inline void RegisterFakeEncoders(QelClientMediaSession* session)
{
    for (const char* name : {"PCMU", "VP8"})
        QelClientMediaSessionRegisterEncoderPlugIn(session, name, FakeEncoderTable(), nullptr);
}

// An enabled sender of the type under its id in the session's map, with a
// fake encoder of the range given unless withEncoder is false; NULL on
// failure. Take it out with RemoveFakeSender.
inline QelClientSender* AddFakeSender(QelClientMediaSession* session, uint32_t type, uint32_t id,
                                      uint32_t minimum, uint32_t maximum, uint32_t maxBitRate,
                                      bool withEncoder = true)
{
    QelAllocator* a = QelMallocAllocatorGet();
    QelSource source;
    QelSourceConstruct(&source, static_cast<QelSourceType>(type), id, a);
    auto* s = static_cast<QelClientSender*>(QelAllocatorAllocate(a, sizeof(QelClientSender)));
    const bool built = QelClientSenderConstruct(s, &source, session, nullptr, a) == s;
    QelSourceDestruct(&source);
    if (!built)
        return nullptr;
    if (withEncoder)
    {
        g_fakeEncoderMinimum = minimum;
        g_fakeEncoderMaximum = maximum;
        const bool audio = type == QEL_SOURCETYPE_AUDIO;
        QelMedia m;
        QelMediaConstruct(&m, audio ? 0 : 96, audio ? "PCMU" : "VP8", a);
        m.clockRate = audio ? 8000 : 90000;
        m.numberOfChannels = 1;
        EXPECT_TRUE(QelClientSenderSelectCodec(s, &m));
        QelMediaDestruct(&m);
    }
    QelClientSenderSetMaxBitRate(s, maxBitRate);
    QelClientSenderEnable(s);
    QelPair_QelRtpSourceId__QelClientSenderPtr pair = {id, s};
    EXPECT_TRUE(
        QelUnordered_QelRtpSourceId__QelClientSenderPtrInsert(&session->senders, &pair).second);
    return s;
}

inline void RemoveFakeSender(QelClientMediaSession* session, QelClientSender* sender)
{
    QelUnordered_QelRtpSourceId__QelClientSenderPtrEraseKey(&session->senders, &sender->source.id);
    QelClientSenderRemoveReference(sender);
}

// What the sender's fake encoder recorded, read under its lock.
template <typename R, typename F> R ReadFake(QelClientSender* sender, R none, F read)
{
    QelEncoder* e = QelClientSenderCheckOutEncoder(sender);
    if (e == nullptr)
        return none;
    R result;
    WithFakeLocked(e, [&](FakeEncoder* f) { result = read(f); });
    QelClientSenderCheckInEncoder(sender, e);
    return result;
}

} // namespace qeltest
