#pragma once
// The fixture of the decoder plug-in's tests: it initialises the module,
// installs the scripted decoder (unless a test asks for the real one) and
// owns one plug-in instance fed through its Decode slot.
#include <gtest/gtest.h>

#include "SvcDecoderTestHost.h"

namespace svcdectest
{
// ---- the instance under test ----

class DecoderFixture : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    void Create(const char* encodingName, uint32_t clockRate = 90000, int32_t sourceType = 0);
    void Destroy();
    // Decode slot, then wait until the decoder is idle.
    bool Send(uint16_t seq, uint32_t ts, const Bytes& payload, bool wait = true);
    QelSvcDecoder* Svc() { return QelDecoderCastToSvcDecoder(decoder); }
    // The receiver answers a codec pool of that many threads (destroyed
    // after the instance).
    void UseCodecPool(size_t threads);
    QelDecoder* decoder = nullptr;
    bool scripted = true;
    QelThreadPool pool;
    bool havePool = false;
};
} // namespace svcdectest
