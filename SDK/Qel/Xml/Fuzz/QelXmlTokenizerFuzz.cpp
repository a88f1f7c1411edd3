// libFuzzer entry point for the tokenizer (built by scripts/fuzz.sh).
#include "XmlFuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!xmltest::CheckTokenizer(data, size))
        __builtin_trap();
    return 0;
}
