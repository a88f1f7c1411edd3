#pragma once
// The properties the fuzzers check on arbitrary input, shared with the
// replay test: no sanitizer report, tokenizing in pieces gives what
// tokenizing whole gives, and whatever the packet parser accepts encodes to
// a document that parses back to the same encoding.
#include <cstdint>
#include <string>

#include "QelPacket.h"
#include "QelXsdSample.h"
#include "XmlTestSupport.h"

namespace xmltest
{

// Byte by byte whole and in pieces, and through the stream's window whole
// and in pieces: the same events, messages and positions.
inline bool CheckTokenizer(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const TokenizeResult whole = Tokenize(text);
    const TokenizeResult split = Tokenize(text, 1);
    const TokenizeResult odd = Tokenize(text, 7);
    const TokenizeResult window = Tokenize(text, 0, 4, true);
    const TokenizeResult windows = Tokenize(text, 5, 4, true);
    return SameResult(whole, split) && whole.events == odd.events && SameResult(whole, window) &&
           SameResult(whole, windows);
}

inline std::string EncodePacket(const QelPacket* p)
{
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    QelPacketEncodeRoot(p, false, false, &out);
    std::string text(QelStringGetCStr(&out), QelStringGetLength(&out));
    QelStringDestruct(&out);
    return text;
}

inline bool CheckPacket(const uint8_t* data, size_t size)
{
    QelPacket* p =
        QelPacketCreateFromXmlWithLength(reinterpret_cast<const char*>(data), size, Allocator());
    if (p == nullptr)
        return true;
    const std::string first = EncodePacket(p);
    QelPacketDestroy(p);
    QelPacket* again = QelPacketCreateFromXmlWithLength(first.data(), first.size(), Allocator());
    if (again == nullptr)
        return false;
    const std::string second = EncodePacket(again);
    QelPacketDestroy(again);
    return first == second;
}

// The round trip on the schema that exercises extension, choices with
// repeated alternatives, simple content and every leaf type, in both tag
// forms (see SettlesInBothForms).
inline std::string EncodeSample(const QelXsdSampleCommands* c, bool shortNames)
{
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    QelXsdSampleCommandsEncodeRoot(c, false, shortNames, &out);
    std::string text(QelStringGetCStr(&out), QelStringGetLength(&out));
    QelStringDestruct(&out);
    return text;
}

// Parses and encodes in the given form; false when the text does not parse.
inline bool SampleRound(const std::string& in, bool shortNames, std::string* out)
{
    QelXsdSampleCommands* c =
        QelXsdSampleCommandsCreateFromXmlWithLength(in.data(), in.size(), Allocator());
    if (c == nullptr)
        return false;
    *out = EncodeSample(c, shortNames);
    QelXsdSampleCommandsDestroy(c);
    return true;
}

inline bool CheckSample(const uint8_t* data, size_t size)
{
    return SettlesInBothForms(std::string(reinterpret_cast<const char*>(data), size), SampleRound);
}

} // namespace xmltest
