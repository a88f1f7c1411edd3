#pragma once
// The properties the document fuzzer checks on arbitrary input, shared with
// the replay test. The leading byte picks the document ('0' commands, '1'
// replies; other bytes wrap around); the rest is its text. No sanitizer
// report; whatever parses is written without a reported failure and settles
// in both tag forms when it is read and written again.
#include <cstdint>
#include <string>

#include "QelRavuTestSupport.h"

namespace ravutest
{

inline bool CheckRavu(const uint8_t* data, size_t size)
{
    return xmltest::CheckDocumentRoots(Roots(), kRootCount, data, size);
}

} // namespace ravutest
