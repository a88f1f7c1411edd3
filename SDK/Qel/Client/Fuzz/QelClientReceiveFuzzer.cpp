// libFuzzer program for the receive path of a registered source (built with
// -DQEL_FUZZ=ON).
#include "QelClientReceiveFuzzTargets.h"
#include "SDK/Qel/Client/QelClientInit.h"

namespace
{
QelClientReceiveFuzzWorld* g_world = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!QelClientInitialize())
        return 1;
    g_world = QelClientReceiveFuzzWorldCreate();
    return g_world != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return QelClientReceiveFuzzInput(g_world, data, size);
}
