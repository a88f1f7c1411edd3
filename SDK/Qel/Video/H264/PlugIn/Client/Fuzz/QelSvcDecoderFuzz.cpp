// libFuzzer entry point for the decoder plug-in (built by scripts/fuzz.sh):
// one scalable-mode decoder per input, over the scripted decoder, fed a
// sequence of packets. Each record is a sequence-number step (signed byte),
// a timestamp step (an index into a table of steps), a length and that many
// payload bytes. The decoder must neither stop the process nor leak.
#include <cstddef>
#include <cstdint>

#include "QelH264ClientPlugIn.h"
#include "SvcDecoderTestHost.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{
constexpr uint32_t kTimestampSteps[8] = {0,       3000,    1500,          0u - 3000u,
                                         5400000, 5400001, 0u - 5400001u, 90000};

bool Setup()
{
    if (!QelH264ClientPlugInInitialize())
        return false;
    QelSvcDecoderSetCodecOpsForTesting(svcdectest::ScriptedOps());
    QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
    svcdectest::Script& script = svcdectest::TheScript();
    svcdectest::FillSsei(&script.ssei, 2, 3);
    script.haveSsei = true;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool initialized = Setup();
    if (!initialized)
        __builtin_trap();
    // Every other input runs in AVC mode.
    QelDecoder* decoder = svcdectest::CreateDecoder(size % 2 == 0 ? "H264-SVC" : "H264");
    if (decoder == nullptr)
        __builtin_trap();
    uint16_t seq = 1000;
    uint32_t ts = 0;
    for (size_t i = 0; i + 3 <= size;)
    {
        seq = static_cast<uint16_t>(seq + static_cast<int8_t>(data[i]));
        ts += kTimestampSteps[data[i + 1] & 7];
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(data[i + 1] >> 3));
        const size_t length = data[i + 2];
        i += 3;
        const size_t n = length < size - i ? length : size - i;
        svcdectest::DeliverPacket(decoder, seq, ts, svcdectest::Bytes(data + i, data + i + n));
        i += n;
    }
    // One worker takes the packets in order; the end waits for it.
    QelSvcDecoderWaitIdleForTesting(QelDecoderCastToSvcDecoder(decoder));
    QelH264SvcDecoderPlugInGetPlugIn()->destroy(decoder);
    {
        std::lock_guard<std::mutex> lock(svcdectest::TheScript().mutex);
        svcdectest::TheScript().decoded.clear();
    }
    svcdectest::TheHost().Reset();
    return 0;
}
