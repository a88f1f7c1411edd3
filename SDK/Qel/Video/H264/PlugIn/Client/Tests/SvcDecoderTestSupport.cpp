/*
 * Gives each test an initialised module with reset receiver and script state, passes packets to
 * one decoder instance, and tears down users before the things they use.
 */
#include "SvcDecoderTestSupport.h"

#include "QelH264ClientPlugIn.h"
#include "SDK/Qel/Os/QelAllocator.h"

namespace svcdectest
{
// ---- fixture ----

void DecoderFixture::SetUp()
{
    ASSERT_TRUE(QelH264ClientPlugInInitialize());
    TheHost().Reset();
    TheScript().Reset();
    if (scripted)
        QelSvcDecoderSetCodecOpsForTesting(ScriptedOps());
}

void DecoderFixture::UseCodecPool(size_t threads)
{
    ASSERT_NE(QelThreadPoolConstruct(&pool, "codec", 0, 0, threads, 256, QelMallocAllocatorGet()),
              nullptr);
    havePool = true;
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    TheHost().pool = &pool;
}

void DecoderFixture::TearDown()
{
    // The instance goes first, because its decoding may still use the codec pool and the installed
    // operations.
    Destroy();
    if (havePool)
        QelThreadPoolDestruct(&pool);
    havePool = false;
    QelSvcDecoderSetCodecOpsForTesting(nullptr);
    TheScript().Reset();
    QelH264ClientPlugInUninitialize();
}

void DecoderFixture::Create(const char* encodingName, uint32_t clockRate, int32_t sourceType)
{
    decoder = CreateDecoder(encodingName, clockRate, sourceType);
}

void DecoderFixture::Destroy()
{
    if (decoder != nullptr)
        QelH264SvcDecoderPlugInGetPlugIn()->destroy(decoder);
    decoder = nullptr;
}

bool DecoderFixture::Send(uint16_t seq, uint32_t ts, const Bytes& payload, bool wait)
{
    // The result is taken before the wait, so it cannot reflect decoding that finishes later.
    const bool ok = DeliverPacket(decoder, seq, ts, payload);
    if (wait)
        QelSvcDecoderWaitIdleForTesting(Svc());
    return ok;
}
} // namespace svcdectest
