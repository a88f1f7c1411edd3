#pragma once
// libavcodec behind the SVC decoder's decoder-operations hook, for AVC
// streams: one decoding thread, low delay, each decoded picture copied into
// a picture of the pipeline. Shared by the loopback test and the benchmark.
#include <atomic>
#include <cstdint>

#include "SDK/Qel/Video/H264/PlugIn/Client/QelSvcDecoderTesting.h"

namespace lavtest
{
const QelSvcDecoderCodecOps* LavDecoderOps();
// Thread CPU time spent inside the operations, in nanoseconds.
std::atomic<int64_t>& LavDecoderCpuNs();
} // namespace lavtest
