/*
 * Appends values to a caller's QelString as XML: whole elements, attributes inside an open tag, or
 * bare text with no tags. The element encoders meet in Element, which puts the text between an
 * open and a close tag; numbers and booleans are first printed into a stack buffer by Formatted.
 * Attribute writers belong after QelXsdParserEncodeOpenTagUnclosed and before the closing bracket,
 * which the caller then appends itself. The output string is the only state passed from step to
 * step. A failed append stops the element or attribute being written and leaves the pieces already
 * appended in place.
 */
#include "QelXmlWriter.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "SDK/Qel/Utils/QelBase64.h"

namespace
{

// Turns the append's null-on-failure result into a bool, so that pieces can be chained with && and
// writing stops at the first failure.
inline bool Put(QelString* out, const char* text)
{
    return QelStringAppendCStr(out, text) != nullptr;
}
inline bool PutN(QelString* out, const char* text, size_t n)
{
    return QelStringAppendCStrLen(out, text, n) != nullptr;
}

// With a null or empty name both tag calls write nothing and succeed, so only the text is
// appended; the PrintToString functions for numbers and booleans rely on this. Pass escape as
// false only for text that cannot contain markup characters or that is meant to be markup.
bool Element(const char* name, const char* prefix, const char* ns, const char* text, size_t length,
             bool escape, QelString* out)
{
    if (out == nullptr)
        return false;
    if (!QelXsdParserEncodeOpenTag(name, prefix, ns, out))
        return false;
    if (!(escape ? QelXsdParserPrintEscaped_(text, length, out) : PutN(out, text, length)))
        return false;
    return QelXsdParserEncodeCloseTag(name, prefix, out);
}

// The attribute has the compiler check the arguments against the format: parameter 5 is the format
// and the values start at 6.
bool Formatted(const char* name, const char* prefix, const char* ns, QelString* out,
               const char* format, ...) __attribute__((format(printf, 5, 6)));
bool Formatted(const char* name, const char* prefix, const char* ns, QelString* out,
               const char* format, ...)
{
    // The longest value printed here is a 64-bit integer of 20 characters, such as
    // -9223372036854775808, plus the terminator.
    char buffer[32];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would need, not the length stored, so n is a
    // valid count only while the output fits in 31 characters. A new format has to keep to that.
    // Digits, a minus sign, true and false need no escaping.
    return Element(name, prefix, ns, buffer, static_cast<size_t>(n), false, out);
}

bool AttrFormatted(const char* name, QelString* out, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool AttrFormatted(const char* name, QelString* out, const char* format, ...)
{
    char buffer[32];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // The value is appended up to its terminator and without escaping, so the formats used here
    // must not produce quotes or markup characters.
    return Put(out, " ") && Put(out, name) && Put(out, "=\"") && Put(out, buffer) && Put(out, "\"");
}

} // namespace

// Leaves the tag without its closing bracket so that attributes can follow. Name "a" with prefix
// "p" and ns "u" gives p:a xmlns:p="u" after the opening bracket. The namespace is written as it
// stands, so it must already be fit for a double-quoted attribute value.
bool QelXsdParserEncodeOpenTagUnclosed(const char* name, const char* prefix, const char* ns,
                                       QelString* out)
{
    if (name == nullptr || *name == '\0')
        return true;
    // The prefix and its declaration are written together or not at all: if either string is null
    // or empty, the open tag carries the bare name.
    const bool qualified = prefix != nullptr && *prefix && ns != nullptr && *ns;
    if (!Put(out, "<"))
        return false;
    if (qualified && !(Put(out, prefix) && Put(out, ":")))
        return false;
    if (!Put(out, name))
        return false;
    if (qualified && !(Put(out, " xmlns:") && Put(out, prefix) && Put(out, "=\"") && Put(out, ns) &&
                       Put(out, "\"")))
        return false;
    return true;
}

bool QelXsdParserEncodeOpenTag(const char* name, const char* prefix, const char* ns, QelString* out)
{
    // Tested here as well as in the unclosed variant, which reports success for an empty name;
    // without this test a lone closing bracket would be appended.
    if (name == nullptr || *name == '\0')
        return true;
    return QelXsdParserEncodeOpenTagUnclosed(name, prefix, ns, out) && Put(out, ">");
}

bool QelXsdParserEncodeCloseTag(const char* name, const char* prefix, QelString* out)
{
    // Mirrors the open tag's rule for empty names, so that an unnamed value gets neither tag.
    if (name == nullptr || *name == '\0')
        return true;
    if (!Put(out, "</"))
        return false;
    if (prefix != nullptr && *prefix && !(Put(out, prefix) && Put(out, ":")))
        return false;
    return Put(out, name) && Put(out, ">");
}

// Copies unchanged runs in one append each and puts a replacement between them. For a]]>b the loop
// stops at i = 3, appends a]] and then &gt;, sets start to 4, and the last append writes b. The
// same escaping serves element text and attribute values; the single quote passes unchanged
// because attributes here are always enclosed in double quotes.
bool QelXsdParserPrintEscaped_(const char* text, size_t length, QelString* out)
{
    size_t start = 0;
    for (size_t i = 0; i < length; ++i)
    {
        const char* replacement = nullptr;
        switch (text[i])
        {
        case '"':
            replacement = "&quot;";
            break;
        case '&':
            replacement = "&amp;";
            break;
        case '<':
            replacement = "&lt;";
            break;
        case '>':
            // XML forbids the sequence ]]> in character data, while a > elsewhere is legal and
            // stays as it is. The i >= 2 test comes first to keep the look-back inside the text;
            // brackets already in the output from an earlier call are not seen.
            if (i >= 2 && text[i - 1] == ']' && text[i - 2] == ']')
                replacement = "&gt;";
            break;
        default:
            break;
        }
        if (replacement == nullptr)
            continue;
        if (!PutN(out, text + start, i - start) || !Put(out, replacement))
            return false;
        // The next run starts after the replaced character, which is thereby left out of the
        // output.
        start = i + 1;
    }
    // Writes the tail after the last replacement, or the whole text when nothing was replaced.
    return PutN(out, text + start, length - start);
}

QelString* QelXsdParserPrintToString_QelString(const QelString* value, QelString* out)
{
    QelXsdParserPrintEscaped_(QelStringGetCStr(value), QelStringGetLength(value), out);
    return out;
}

// The empty name makes Element skip both tags, so just the digits are appended to whatever out
// already holds.
QelString* QelXsdParserPrintToString_QelInt(const QelInt* value, QelString* out)
{
    return Formatted("", "", "", out, "%d", *value) ? out : nullptr;
}

QelString* QelXsdParserPrintToString_QelUint(const QelUint* value, QelString* out)
{
    return Formatted("", "", "", out, "%u", *value) ? out : nullptr;
}

QelString* QelXsdParserPrintToString_QelBool(const QelBool* value, QelString* out)
{
    return Formatted("", "", "", out, "%s", *value ? "true" : "false") ? out : nullptr;
}

bool QelXsdParserEncodeAttr_QelString(const char* name, const QelString* value, QelString* out)
{
    return Put(out, " ") && Put(out, name) && Put(out, "=\"") &&
           QelXsdParserPrintEscaped_(QelStringGetCStr(value), QelStringGetLength(value), out) &&
           Put(out, "\"");
}

// The value must be a non-null, terminated string, since its length is taken with strlen.
bool QelXsdParserEncodeAttr_Text(const char* name, const char* value, QelString* out)
{
    return Put(out, " ") && Put(out, name) && Put(out, "=\"") &&
           QelXsdParserPrintEscaped_(value, strlen(value), out) && Put(out, "\"");
}

bool QelXsdParserEncodeAttr_QelInt(const char* name, QelInt value, QelString* out)
{
    return AttrFormatted(name, out, "%d", value);
}
bool QelXsdParserEncodeAttr_QelUint(const char* name, QelUint value, QelString* out)
{
    return AttrFormatted(name, out, "%u", value);
}
bool QelXsdParserEncodeAttr_QelUint16(const char* name, QelUint16 value, QelString* out)
{
    return AttrFormatted(name, out, "%u", static_cast<unsigned>(value));
}
// PRId64 supplies the conversion that matches a 64-bit integer on the platform being built for; a
// fixed %ld or %lld would not match everywhere.
bool QelXsdParserEncodeAttr_QelInt64(const char* name, QelInt64 value, QelString* out)
{
    return AttrFormatted(name, out, "%" PRId64, value);
}
bool QelXsdParserEncodeAttr_QelUint64(const char* name, QelUint64 value, QelString* out)
{
    return AttrFormatted(name, out, "%" PRIu64, value);
}
bool QelXsdParserEncodeAttr_QelBool(const char* name, QelBool value, QelString* out)
{
    return AttrFormatted(name, out, "%s", value ? "true" : "false");
}

// An empty string still yields an open and a close tag with nothing between them. The unnamed bool
// is ignored; it gives the encoder the same signature as the others.
bool QelStringEncode(const QelString* value, const char* name, const char* prefix, const char* ns,
                     bool, QelString* out)
{
    return Element(name, prefix, ns, QelStringGetCStr(value), QelStringGetLength(value), true, out);
}

// Writes one element per entry, all with the same name and no enclosing element. An empty vector
// writes nothing and returns true.
bool QelVectorQelStringEncode(const QelVector_QelString* value, const char* name,
                              const char* prefix, const char* ns, bool compact, QelString* out)
{
    for (const QelString* s = value->begin; s != value->end; ++s)
        if (!QelStringEncode(s, name, prefix, ns, compact, out))
            return false;
    return true;
}

bool QelIntEncode(const QelInt* value, const char* name, const char* prefix, const char* ns, bool,
                  QelString* out)
{
    return Formatted(name, prefix, ns, out, "%d", *value);
}
bool QelUintEncode(const QelUint* value, const char* name, const char* prefix, const char* ns, bool,
                   QelString* out)
{
    return Formatted(name, prefix, ns, out, "%u", *value);
}
bool QelUint16Encode(const QelUint16* value, const char* name, const char* prefix, const char* ns,
                     bool, QelString* out)
{
    return Formatted(name, prefix, ns, out, "%u", static_cast<unsigned>(*value));
}
bool QelInt64Encode(const QelInt64* value, const char* name, const char* prefix, const char* ns,
                    bool, QelString* out)
{
    return Formatted(name, prefix, ns, out, "%" PRId64, *value);
}
bool QelUint64Encode(const QelUint64* value, const char* name, const char* prefix, const char* ns,
                     bool, QelString* out)
{
    return Formatted(name, prefix, ns, out, "%" PRIu64, *value);
}
bool QelBoolEncode(const QelBool* value, const char* name, const char* prefix, const char* ns, bool,
                   QelString* out)
{
    return Formatted(name, prefix, ns, out, "%s", *value ? "true" : "false");
}

namespace
{
// Shared loop of the typed vector encoders: calls encode once per item, in order, with the same
// name and namespace. It stops at the first failure, with the earlier items already in out. An
// encoder has to have exactly this signature, including the compact flag, to be passed here.
template <class V, class T>
bool EachEncoded(const V* value,
                 bool (*encode)(const T*, const char*, const char*, const char*, bool, QelString*),
                 const char* name, const char* prefix, const char* ns, bool compact, QelString* out)
{
    for (const T* item = value->begin; item != value->end; ++item)
        if (!encode(item, name, prefix, ns, compact, out))
            return false;
    return true;
}
} // namespace

bool QelVectorQelIntEncode(const QelVector_QelInt* value, const char* name, const char* prefix,
                           const char* ns, bool compact, QelString* out)
{
    return EachEncoded(value, QelIntEncode, name, prefix, ns, compact, out);
}
bool QelVectorQelUintEncode(const QelVector_QelUint* value, const char* name, const char* prefix,
                            const char* ns, bool compact, QelString* out)
{
    return EachEncoded(value, QelUintEncode, name, prefix, ns, compact, out);
}
bool QelVectorQelUint16Encode(const QelVector_QelUint16* value, const char* name,
                              const char* prefix, const char* ns, bool compact, QelString* out)
{
    return EachEncoded(value, QelUint16Encode, name, prefix, ns, compact, out);
}
bool QelVectorQelInt64Encode(const QelVector_QelInt64* value, const char* name, const char* prefix,
                             const char* ns, bool compact, QelString* out)
{
    return EachEncoded(value, QelInt64Encode, name, prefix, ns, compact, out);
}
bool QelVectorQelUint64Encode(const QelVector_QelUint64* value, const char* name,
                              const char* prefix, const char* ns, bool compact, QelString* out)
{
    return EachEncoded(value, QelUint64Encode, name, prefix, ns, compact, out);
}
bool QelVectorQelBoolEncode(const QelVector_QelBool* value, const char* name, const char* prefix,
                            const char* ns, bool compact, QelString* out)
{
    return EachEncoded(value, QelBoolEncode, name, prefix, ns, compact, out);
}

bool QelDataBufferEncode(const QelDataBuffer* value, const char* name, const char* prefix,
                         const char* ns, bool, QelString* out)
{
    const size_t length = QelDataBufferGetLength(value);
    // Base64 turns each started group of 3 bytes into 4 characters: 4 input bytes make 2 groups,
    // so 8 characters, and the vector gets 9. The extra byte also keeps the vector non-empty when
    // the input has no bytes.
    std::vector<char> text(4 * ((length + 2) / 3) + 1);
    const char* end = QelBase64Encode(QelDataBufferGetDataConst(value), length, text.data());
    // The encoder's return value marks the end of the text, so the length is its distance from the
    // start. The Base64 alphabet has no markup characters, so escaping is skipped.
    return Element(name, prefix, ns, text.data(), static_cast<size_t>(end - text.data()), false,
                   out);
}

bool QelVectorQelDataBufferEncode(const QelVector_QelDataBuffer* value, const char* name,
                                  const char* prefix, const char* ns, bool compact, QelString* out)
{
    return EachEncoded(value, QelDataBufferEncode, name, prefix, ns, compact, out);
}

// Writes the string between the tags without escaping, so it must already be well-formed XML
// content; plain text belongs in QelStringEncode.
bool QelXmlRawStringEncode(const QelString* value, const char* name, const char* prefix,
                           const char* ns, bool, QelString* out)
{
    return Element(name, prefix, ns, QelStringGetCStr(value), QelStringGetLength(value), false,
                   out);
}

bool QelXmlRawStringVectorEncode(const QelVector_QelString* value, const char* name,
                                 const char* prefix, const char* ns, bool compact, QelString* out)
{
    return EachEncoded(value, QelXmlRawStringEncode, name, prefix, ns, compact, out);
}
