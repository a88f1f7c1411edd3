#pragma once
// The properties the document fuzzer checks on arbitrary input, shared with
// the replay test. The leading byte picks the document ('0' commands, '1'
// replies, '2' participant, '3' selected participant, '4' mesh; other bytes
// wrap around); the rest is its text. No sanitizer report; whatever parses
// is written without a reported failure and settles in both tag forms when
// it is read and written again.
#include <cstdint>
#include <string>

#include "QelVizeTestSupport.h"

namespace vizetest
{

inline bool CheckVize(const uint8_t* data, size_t size)
{
    return xmltest::CheckDocumentRoots(Roots(), kRootCount, data, size);
}

} // namespace vizetest
