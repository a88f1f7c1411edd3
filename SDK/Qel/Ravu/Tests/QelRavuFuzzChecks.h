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
    if (size == 0)
        return true;
    const Root& root = Roots()[static_cast<uint8_t>(data[0] - '0') % kRootCount];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    void* doc = root.parse(input.data(), input.size(), xmltest::Allocator());
    if (doc == nullptr)
        return true;
    root.destroy(doc);
    for (bool compact : {false, true})
    {
        std::string text;
        if (!Round(root, input, compact, xmltest::Allocator(), &text))
            return false;
    }
    return xmltest::SettlesInBothForms(
        input, [&root](const std::string& in, bool compact, std::string* out)
        { return Round(root, in, compact, xmltest::Allocator(), out); });
}

} // namespace ravutest
