// libFuzzer entry point for the decoder plug-in (built by scripts/fuzz.sh):
// packet records through the Decode slot of one decoder per input over the
// scripted decoder (see RunPacketRecords). The decoder must neither stop
// the process nor leak.
#include <cstddef>
#include <cstdint>

#include "QelH264ClientPlugIn.h"
#include "SvcDecoderTestHost.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelThreadPool.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{
bool Setup()
{
    if (!QelH264ClientPlugInInitialize())
        return false;
    QelSvcDecoderSetCodecOpsForTesting(svcdectest::ScriptedOps());
    QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
    svcdectest::Script& script = svcdectest::TheScript();
    svcdectest::FillSsei(&script.ssei, 2, 3);
    script.haveSsei = true;
    // One codec-pool thread for every input: in order, and no thread to
    // start and stop per decoder.
    static QelThreadPool pool;
    if (QelThreadPoolConstruct(&pool, "codec", 0, 0, 1, 256, QelMallocAllocatorGet()) == nullptr)
        return false;
    svcdectest::TheHost().pool = &pool;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool initialized = Setup();
    if (!initialized || !svcdectest::RunPacketRecords(data, size))
        __builtin_trap();
    return 0;
}
