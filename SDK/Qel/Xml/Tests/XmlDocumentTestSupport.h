#pragma once
// The documents of a generated vocabulary behind one interface (parse,
// encode, destroy through their root operations), for the document tests
// and fuzzers of every vocabulary: writing a root, reading and writing a
// text again, and the fuzzer's checks over a set of roots.
#include <cstdint>
#include <string>

#include "XmlTestSupport.h"

namespace xmltest
{

inline std::string Text(const QelString* s)
{
    return std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// Encodes with EncodeRoot into a string of the allocator; false when the
// encoder reports a failure (what it wrote so far is then in *text).
template <class T>
bool EncodeWith(bool (*encodeRoot)(const T*, bool, bool, QelString*), const T* root,
                bool withNamespace, bool compact, QelAllocator* allocator, std::string* text)
{
    QelString out;
    QelStringConstructDefault(&out, allocator);
    const bool ok = encodeRoot(root, withNamespace, compact, &out);
    *text = Text(&out);
    QelStringDestruct(&out);
    return ok;
}

// The text written; a reported failure shows as a marker after it.
template <class T>
std::string Encode(bool (*encodeRoot)(const T*, bool, bool, QelString*), const T* root,
                   bool compact = true, bool withNamespace = false)
{
    std::string text;
    if (!EncodeWith(encodeRoot, root, withNamespace, compact, Allocator(), &text))
        text += "[encoding reported a failure]";
    return text;
}

// One document type: parse, encode and destroy through its root operations.
struct DocumentRoot
{
    const char* name;
    void* (*parse)(const char* text, size_t length, QelAllocator* allocator);
    bool (*encode)(const void* root, bool withNamespace, bool compact, QelString* out);
    void (*destroy)(void* root);
};

#define QEL_XML_TEST_DOCUMENT_ROOT(T, label)                                                       \
    xmltest::DocumentRoot                                                                          \
    {                                                                                              \
        label,                                                                                     \
            [](const char* text, size_t length, QelAllocator* allocator) -> void*                  \
        { return T##CreateFromXmlWithLength(text, length, allocator); },                           \
            [](const void* root, bool withNamespace, bool compact, QelString* out)                 \
        { return T##EncodeRoot(static_cast<const T*>(root), withNamespace, compact, out); },       \
            [](void* root) { T##Destroy(static_cast<T*>(root)); }                                  \
    }

// Reads a document and writes it again without namespace; false when it does
// not parse or the encoder reports a failure. Everything is allocated from
// the allocator.
inline bool Round(const DocumentRoot& root, const std::string& in, bool compact,
                  QelAllocator* allocator, std::string* out)
{
    void* doc = root.parse(in.data(), in.size(), allocator);
    if (doc == nullptr)
        return false;
    QelString text;
    QelStringConstructDefault(&text, allocator);
    const bool ok = root.encode(doc, false, compact, &text);
    *out = Text(&text);
    QelStringDestruct(&text);
    root.destroy(doc);
    return ok;
}

// The document fuzzers' properties: the leading byte picks the root (from
// '0', wrapping around), the rest is its text. Whatever parses is written
// without a reported failure and settles in both tag forms when it is read
// and written again.
inline bool CheckDocumentRoots(const DocumentRoot* roots, size_t count, const uint8_t* data,
                               size_t size)
{
    if (size == 0)
        return true;
    const DocumentRoot& root = roots[static_cast<uint8_t>(data[0] - '0') % count];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    void* doc = root.parse(input.data(), input.size(), Allocator());
    if (doc == nullptr)
        return true;
    root.destroy(doc);
    for (bool compact : {false, true})
    {
        std::string text;
        if (!Round(root, input, compact, Allocator(), &text))
            return false;
    }
    return SettlesInBothForms(input, [&root](const std::string& in, bool compact, std::string* out)
                              { return Round(root, in, compact, Allocator(), out); });
}

} // namespace xmltest
