/*
 * Turns a byte stream into callbacks for tags, attributes, text, comments and processing
 * instructions, using a table-driven state machine that can pause between two bytes and go on
 * later. QelXmlParserParse takes bytes from the stream; Step maps each to a class, finds a
 * transition through parseTable and stores the state it returns. When the stream shows a window,
 * ParseWindow first lets TakeRunOfState consume whole runs with the same results. Transitions
 * collect bytes in the name, text and referenceName buffers, keep the open tags on a stack, and
 * return kFail once a message is set.
 */
#include "QelXmlParser.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelUtf8.h"

QelUtf8Stream* QelUtf8StreamConstruct(QelUtf8Stream* stream, QelUtf8StreamReadFn read, void* data)
{
    stream->read = read;
    stream->data = data;
    stream->next = stream->end = nullptr;
    return stream;
}

namespace
{

// Reached once the window of a buffer source is empty.
int ReadPastBuffer(QelUtf8Stream*, uint8_t*)
{
    return QEL_UTF8_STREAM_END;
}

} // namespace

QelUtf8Stream* QelUtf8StreamConstructBuffer(QelUtf8Stream* stream, const void* bytes,
                                            QelSizeT length)
{
    stream->read = ReadPastBuffer;
    stream->data = nullptr;
    stream->next = static_cast<const uint8_t*>(bytes);
    // A null pointer gives an empty window whatever the length says, so the first read reports the
    // end of input.
    stream->end = stream->next + (bytes != nullptr ? length : 0);
    return stream;
}

namespace
{

// ---------------------------------------------------------------- byte classes
enum Class : uint8_t
{
    kAmp = 0,
    kSlash,
    kSemicolon,
    kBang,
    kMinus,
    kEquals,
    kQuestion,
    kHash,
    kColon,
    kDot,
    kApos,
    kQuot,
    kLess,
    kGreater,
    kOpenBracket,
    kCloseBracket,
    kSpace,
    kDigit,
    // Kept apart from kLetter in the table, yet IsLetter treats both alike, so no transition
    // depends on the difference.
    kLetterAH,
    kLetter,
    // Remaining punctuation, control characters and, through Step, bytes from 0x80 up: accepted in
    // text and attribute values, an error in names.
    kOther,
    // Number of classes, not a class itself; it sizes the rows of parseTable.
    kClassCount
};

constexpr std::array<uint8_t, 128> MakeTokenTable()
{
    std::array<uint8_t, 128> t{};
    // Needed because a zero-filled entry would read as kAmp.
    for (auto& c : t)
        c = kOther;
    t['&'] = kAmp;
    t['/'] = kSlash;
    t[';'] = kSemicolon;
    t['!'] = kBang;
    t['-'] = kMinus;
    t['='] = kEquals;
    t['?'] = kQuestion;
    t['#'] = kHash;
    t[':'] = kColon;
    t['.'] = kDot;
    t['\''] = kApos;
    t['"'] = kQuot;
    t['<'] = kLess;
    t['>'] = kGreater;
    t['['] = kOpenBracket;
    t[']'] = kCloseBracket;
    t['\t'] = kSpace;
    t['\n'] = kSpace;
    t['\r'] = kSpace;
    t[' '] = kSpace;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = kDigit;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = kLetter;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = kLetter;
    // Must run after the two letter loops, because it overwrites some of their entries.
    for (const char* p = "ABCDEHabcdeh"; *p; ++p)
        t[static_cast<uint8_t>(*p)] = kLetterAH;
    t['_'] = kLetter;
    return t;
}

constexpr std::array<uint8_t, 128> tokenTable = MakeTokenTable();

constexpr bool IsLetter(int cls)
{
    return cls == kLetter || cls == kLetterAH;
}
constexpr bool IsLetterOrDigit(int cls)
{
    return IsLetter(cls) || cls == kDigit;
}
// Characters that may continue a name. The first one has to pass IsLetter instead, so "a-1" is a
// name and "1a" is not.
constexpr bool IsNameChar(int cls)
{
    return IsLetterOrDigit(cls) || cls == kMinus || cls == kColon || cls == kDot;
}

// ---------------------------------------------------------------- helpers
constexpr uint8_t kFail = QEL_XML_STATE_DONE;

// The fast path relies on capacity leaving out the terminator: after the last byte that fits, the
// zero goes to data[capacity]. A missing or full buffer is left to QelStringAppendChar.
inline bool AppendByte(QelString* s, char c)
{
    if (s->data != nullptr && s->length < s->capacity)
    {
        s->data[s->length++] = c;
        s->data[s->length] = '\0';
        return true;
    }
    return QelStringAppendChar(s, c) != nullptr;
}

inline void Empty(QelString* s)
{
    // With no capacity there may be no buffer to terminate. Otherwise the storage is kept, so the
    // next token reuses it.
    if (s->capacity > 0)
        s->data[0] = '\0';
    s->length = 0;
}

// Sets the message and returns the failure state in one go, so a transition can end with it. The
// parse fails even if there is no memory for the text.
uint8_t Fail(QelXmlParser* p, const char* text)
{
    QelString* m = &p->message;
    if (QelStringAssignCStr(m, "XML: ") != nullptr)
        QelStringAppendCStr(m, text);
    // Refused compares this count from before and after a callback to learn whether a message was
    // set meanwhile.
    ++p->messageGeneration;
    return kFail;
}

// A refusing callback that left no message of its own.
uint8_t Refused(QelXmlParser* p, QelUint generationBefore)
{
    // An unchanged count means that the text still there belongs to an earlier error, since
    // messages survive a reset.
    if (p->messageGeneration == generationBefore || QelStringGetLength(&p->message) == 0)
    {
        QelStringAssignCStr(&p->message, "Semantic error");
        ++p->messageGeneration;
    }
    return kFail;
}

// Appends one byte to a buffer under its limit.
inline bool AppendLimited(QelXmlParser* p, QelString* s, size_t limit, char c,
                          const char* limitText, uint8_t* failState)
{
    // Checked before adding, so exactly limit bytes fit and the next one fails.
    if (s->length >= limit)
    {
        *failState = Fail(p, limitText);
        return false;
    }
    if (!AppendByte(s, c))
    {
        *failState = Fail(p, "Out of memory");
        return false;
    }
    return true;
}

// Text buffer limits by the kind of text being collected.
constexpr const char* kContentLimit = "Maximum content length exceeded";
constexpr const char* kCommentLimit = "Maximum comment length exceeded";
constexpr const char* kPiLimit = "Maximum processing instruction length exceeded";
constexpr const char* kValueLimit = "Maximum attribute value length exceeded";
constexpr const char* kValueEntityLimit = "Maximum attribute length exceeded";
constexpr const char* kNameLimit = "Maximum name length exceeded";
constexpr const char* kReferenceLimit = "Maximum reference name length exceeded";

// Returns from the calling transition on both outcomes, so no statement after it runs.
#define APPEND_TEXT(p, c, limitText, next)                                                         \
    do                                                                                             \
    {                                                                                              \
        uint8_t failState_;                                                                        \
        if (!AppendLimited(p, &(p)->text, QEL_XML_MAX_TEXT_LENGTH, static_cast<char>(c),           \
                           limitText, &failState_))                                                \
            return failState_;                                                                     \
        return next;                                                                               \
    } while (0)

// Puts back a byte held as a possible terminator, together with the one that proved it was not. In
// the comment text "a-b", state 14 holds the '-' and then appends '-' and 'b' here.
uint8_t AppendText2(QelXmlParser* p, char a, char b, const char* limitText, uint8_t next)
{
    uint8_t failState;
    if (!AppendLimited(p, &p->text, QEL_XML_MAX_TEXT_LENGTH, a, limitText, &failState))
        return failState;
    if (!AppendLimited(p, &p->text, QEL_XML_MAX_TEXT_LENGTH, b, limitText, &failState))
        return failState;
    return next;
}

// Does the same for two held bytes, such as "]]x" in CDATA. Bytes already added stay in the buffer
// when a later one fails.
uint8_t AppendText3(QelXmlParser* p, char a, char b, char c, const char* limitText, uint8_t next)
{
    if (AppendText2(p, a, b, limitText, next) == kFail)
        return kFail;
    APPEND_TEXT(p, c, limitText, next);
}

// One name buffer serves start tags, end tags, attributes and the CDATA keyword, so each user must
// leave it empty for the next.
uint8_t AppendName(QelXmlParser* p, uint8_t c, uint8_t next)
{
    uint8_t failState;
    if (!AppendLimited(p, &p->name, QEL_XML_MAX_NAME_LENGTH, static_cast<char>(c), kNameLimit,
                       &failState))
        return failState;
    return next;
}

// References need a buffer of their own, because one may stand in an attribute value whose earlier
// part is already in text.
uint8_t AppendReference(QelXmlParser* p, uint8_t c, uint8_t next)
{
    uint8_t failState;
    if (!AppendLimited(p, &p->referenceName, QEL_XML_MAX_REFERENCE_LENGTH, static_cast<char>(c),
                       kReferenceLimit, &failState))
        return failState;
    return next;
}

// Runs at each '<' or '&' in content and at the end of CDATA, so the callback gets text in pieces:
// "a&amp;b" followed by a tag arrives as "a" and then "&b". Two adjacent tags give an empty
// string.
uint8_t Flush(QelXmlParser* p, uint8_t next)
{
    if (p->content != nullptr)
    {
        const QelUint before = p->messageGeneration;
        if (!p->content(p, &p->text))
            return Refused(p, before);
    }
    Empty(&p->text);
    return next;
}

// Resolves the named entity in referenceName and appends its character.
uint8_t ResolveNamedEntity(QelXmlParser* p, const char* limitText, uint8_t next)
{
    static constexpr struct
    {
        const char* name;
        char c;
    } kEntities[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& e : kEntities)
    {
        if (QelStringEqualCStr(&p->referenceName, e.name))
        {
            Empty(&p->referenceName);
            uint8_t failState;
            // The character is appended as data and does not pass through the state machine again,
            // so "&lt;" in content cannot open a tag.
            if (!AppendLimited(p, &p->text, QEL_XML_MAX_TEXT_LENGTH, e.c, limitText, &failState))
                return failState;
            return next;
        }
    }
    uint8_t result;
    // A callback that claims the name still ends in an error, and what it put in scratch is not
    // used.
    if (p->entityReference != nullptr && p->entityReference(p, &p->referenceName, &p->scratch))
    {
        result = Fail(p, "Entity reference replacement not supported");
    }
    else
    {
        QelString m;
        if (QelStringConstructCStr(&m, "Unknown entity reference ", p->message.allocator) !=
            nullptr)
        {
            QelStringAppend(&m, &p->referenceName);
            result = Fail(p, QelStringGetCStr(&m));
            QelStringDestruct(&m);
        }
        else
        {
            // Building the longer message needs memory. Without it the entity's name is missing
            // from the text, but the error stands.
            result = Fail(p, "Unknown entity reference ");
        }
    }
    Empty(&p->referenceName);
    return result;
}

// Parses the reference name (digits or x + hex digits, then ';'). Returns
// false unless the number ends exactly at the ';' and is below 0x110000.
bool ParseCharacterReference(const QelString* ref, uint32_t* value)
{
    const char* s = QelStringGetCStr(ref);
    const bool hex = s[0] == 'x';
    if (hex)
        ++s;
    // For "x41;" v becomes 4 and then 4 * 16 + 1 = 65; "65;" reaches the same value as 6 * 10 + 5.
    // With 64 bits, even the saturated value times 16 plus a digit cannot wrap before the range
    // check.
    uint64_t v = 0;
    for (;; ++s)
    {
        const char c = *s;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        if (v >= 0x110000)
            v = 0x110000; // saturate: too large stays too large
    }
    // Rejects what state 3 lets through byte by byte, such as "xZ;" or "12a;", where the digits
    // stop before the ';'.
    if (*s != ';' || s + 1 != QelStringGetCStr(ref) + QelStringGetLength(ref))
        return false;
    *value = static_cast<uint32_t>(v);
    return v < 0x110000;
}

uint8_t ResolveCharacterReference(QelXmlParser* p, const char* limitText, uint8_t next)
{
    uint8_t failState;
    // The ';' is stored with the digits because ParseCharacterReference expects it as the end
    // mark, so it counts against the limit too.
    if (!AppendLimited(p, &p->referenceName, QEL_XML_MAX_REFERENCE_LENGTH, ';', kReferenceLimit,
                       &failState))
        return failState;
    uint32_t value = 0;
    const bool valid = ParseCharacterReference(&p->referenceName, &value);
    // The value is already taken, so the buffer is cleared before the checks and the exits below
    // all leave it empty.
    Empty(&p->referenceName);
    if (!valid)
        return Fail(p, "Invalid Character Reference");
    // "&#0;" appends nothing, rather than a zero byte that would cut the text short for readers of
    // C strings.
    if (value == 0)
        return next;
    uint8_t bytes[4];
    // UTF-8 needs one to four bytes in this range: 65 gives one, 8364 gives three (E2 82 AC). Each
    // byte is checked against the text limit.
    const size_t n = QelUcs4ToUtf8(value, bytes);
    for (size_t i = 0; i < n; ++i)
        if (!AppendLimited(p, &p->text, QEL_XML_MAX_TEXT_LENGTH, static_cast<char>(bytes[i]),
                           limitText, &failState))
            return failState;
    return next;
}

// Pushes the name being read. Every start tag counts against the depth
// limit, so nesting from a remote peer cannot grow the stack without bound.
bool PushTag(QelXmlParser* p, uint8_t* failState)
{
    // Depth is also the index of the next free slot, so openTags must have at least
    // QEL_XML_MAX_DEPTH slots.
    if (p->depth >= QEL_XML_MAX_DEPTH)
    {
        *failState = Fail(p, "Maximum stack depth exceeded");
        return false;
    }
    // A slot left behind by a closed tag is simply overwritten; its string lives until
    // QelXmlParserDestruct.
    QelString* slot = &p->openTags[p->depth];
    if (QelStringAssign(slot, &p->name) == nullptr)
    {
        *failState = Fail(p, "Out of memory");
        return false;
    }
    // Raised only after the copy succeeded, so each slot below depth holds a complete name.
    ++p->depth;
    return true;
}

// Needs a depth above 0. Transitions call it after PushTag or while inside a start tag whose name
// is still pushed; CloseElement checks the depth first.
inline const QelString* Innermost(const QelXmlParser* p)
{
    return &p->openTags[p->depth - 1];
}

// A callback that is not registered counts as consent. On a refusal failState receives the state
// that the transition must return.
bool CallStart(QelXmlParser* p, const QelString* name, uint8_t* failState)
{
    if (p->startOfStartTag == nullptr)
        return true;
    const QelUint before = p->messageGeneration;
    if (p->startOfStartTag(p, name))
        return true;
    *failState = Refused(p, before);
    return false;
}

// Marks the point where the attributes are complete. Self-closing tags pass through here as well.
bool CallEndOfStart(QelXmlParser* p, const QelString* name, uint8_t* failState)
{
    if (p->endOfStartTag == nullptr)
        return true;
    const QelUint before = p->messageGeneration;
    if (p->endOfStartTag(p, name))
        return true;
    *failState = Refused(p, before);
    return false;
}

// Runs before the tag is popped, both for end tags and for self-closing tags, so during the
// callback depth still counts the element.
bool CallEnd(QelXmlParser* p, const QelString* name, uint8_t* failState)
{
    if (p->endTag == nullptr)
        return true;
    const QelUint before = p->messageGeneration;
    if (p->endTag(p, name))
        return true;
    *failState = Refused(p, before);
    return false;
}

// Runs at the '>' of an end tag, with its name in the name buffer. "</b>" while "a" is innermost
// fails; a match reports the end and then pops the tag. The result 0 leads back to the content
// state.
uint8_t CloseElement(QelXmlParser* p)
{
    uint8_t result = 0;
    if (p->depth == 0)
    {
        QelString m;
        if (QelStringConstructFormatted(&m, p->message.allocator,
                                        "No End-Tag expected, but found End-Tag %s",
                                        QelStringGetCStr(&p->name)) != nullptr)
        {
            result = Fail(p, QelStringGetCStr(&m));
            QelStringDestruct(&m);
        }
        else
        {
            result = Fail(p, "No End-Tag expected, but found End-Tag ");
        }
    }
    else if (!QelStringEqual(Innermost(p), &p->name))
    {
        QelString m;
        if (QelStringConstructFormatted(
                &m, p->message.allocator, "Expecting End-Tag %s, but found End-Tag %s",
                QelStringGetCStr(Innermost(p)), QelStringGetCStr(&p->name)) != nullptr)
        {
            result = Fail(p, QelStringGetCStr(&m));
            QelStringDestruct(&m);
        }
        else
        {
            result = Fail(p, "Expecting End-Tag ");
        }
    }
    else
    {
        uint8_t failState;
        if (!CallEnd(p, &p->name, &failState))
            result = failState;
        else
            --p->depth;
    }
    // Cleared last, because the messages above quote the name, and on failure as well as on
    // success.
    Empty(&p->name);
    return result;
}

uint8_t EndProcessingInstruction(QelXmlParser* p)
{
    // The first space, tab or line feed splits the target from the data: "<?pi x=1?>" arrives as
    // "pi x=1" and splits at 2 into "pi" and "x=1". Without a separator, as in "<?pi?>", the
    // instruction is an error. The target "xml", the XML declaration, is accepted without calling
    // the callback.
    const size_t sep = QelStringFindFirstOfCStr(&p->text, 0, " \t\n", 3);
    uint8_t result = 0;
    if (sep == QEL_STRING_NPOS)
    {
        result = Fail(p, "Invalid Processing Instruction");
    }
    else if (!(sep == 3 && memcmp(QelStringGetCStr(&p->text), "xml", 3) == 0) &&
             p->processingInstruction != nullptr)
    {
        // The target goes to the name buffer (empty here), the data stays.
        if (QelStringAssignCStrLen(&p->name, QelStringGetCStr(&p->text), sep) == nullptr ||
            QelStringEraseSubstring(&p->text, 0, sep + 1) == nullptr)
        {
            result = Fail(p, "Out of memory");
        }
        else if (!p->processingInstruction(p, &p->name, &p->text))
        {
            // Unlike Refused, this overwrites a message that the callback may have set.
            result = Fail(p, "Invalid Processing Instruction");
        }
    }
    Empty(&p->name);
    Empty(&p->text);
    return result;
}

// ---------------------------------------------------------------- transitions
// One function per (state, class group), in table order: tNN_a, tNN_b, ...
typedef uint8_t (*Transition)(QelXmlParser* p, int cls, uint8_t c);

// Entry 0 of transitionTable, chosen wherever Letter gives -1.
uint8_t error(QelXmlParser* p, int, uint8_t)
{
    return Fail(p, "Syntax error");
}

// 0: text content
uint8_t t00_a(QelXmlParser* p, int, uint8_t)
{
    return Flush(p, 1);
}
uint8_t t00_b(QelXmlParser* p, int, uint8_t)
{
    return Flush(p, 4);
}
uint8_t t00_c(QelXmlParser* p, int, uint8_t c)
{
    APPEND_TEXT(p, c, kContentLimit, 0);
}
// 1: after & in content
uint8_t t01_a(QelXmlParser*, int, uint8_t)
{
    return 3;
}
uint8_t t01_b(QelXmlParser* p, int, uint8_t c)
{
    return AppendReference(p, c, 2);
}
// 2: entity name in content
uint8_t t02_a(QelXmlParser* p, int, uint8_t c)
{
    return AppendReference(p, c, 2);
}
uint8_t t02_b(QelXmlParser* p, int, uint8_t)
{
    return ResolveNamedEntity(p, kContentLimit, 0);
}
// 3: after &# in content
uint8_t t03_a(QelXmlParser* p, int, uint8_t c)
{
    return AppendReference(p, c, 3);
}
uint8_t t03_b(QelXmlParser* p, int, uint8_t)
{
    return ResolveCharacterReference(p, kContentLimit, 0);
}
// 4: after <
uint8_t t04_a(QelXmlParser*, int, uint8_t)
{
    return 4;
}
uint8_t t04_b(QelXmlParser*, int, uint8_t)
{
    return 7;
}
uint8_t t04_c(QelXmlParser*, int, uint8_t)
{
    return 16;
}
uint8_t t04_d(QelXmlParser*, int, uint8_t)
{
    return 5;
}
uint8_t t04_e(QelXmlParser* p, int, uint8_t c)
{
    // This byte is already the first letter of the tag name, so it is stored before state 19
    // collects the rest.
    return AppendName(p, c, 19);
}
// 5: processing instruction
uint8_t t05_a(QelXmlParser*, int, uint8_t)
{
    return 6;
}
uint8_t t05_b(QelXmlParser* p, int, uint8_t c)
{
    APPEND_TEXT(p, c, kPiLimit, 5);
}
// 6: after ? in a processing instruction
uint8_t t06_a(QelXmlParser* p, int, uint8_t)
{
    const uint8_t s = EndProcessingInstruction(p);
    return s == kFail ? s : 0;
}
uint8_t t06_b(QelXmlParser* p, int, uint8_t)
{
    APPEND_TEXT(p, '?', kPiLimit, 6);
}
uint8_t t06_c(QelXmlParser* p, int, uint8_t c)
{
    return AppendText2(p, '?', static_cast<char>(c), kPiLimit, 5);
}
// 7: after <!
uint8_t t07_a(QelXmlParser*, int, uint8_t)
{
    return 7;
}
uint8_t t07_b(QelXmlParser*, int, uint8_t)
{
    return 8;
}
uint8_t t07_c(QelXmlParser*, int, uint8_t)
{
    return 12;
}
// 8: keyword after <![
uint8_t t08_a(QelXmlParser* p, int, uint8_t c)
{
    return AppendName(p, c, 8);
}
uint8_t t08_b(QelXmlParser* p, int, uint8_t)
{
    // CDATA is the one keyword accepted, so "<![INCLUDE[" fails here. The name is cleared either
    // way because later tags collect into the same buffer.
    const bool cdata = QelStringEqualCStr(&p->name, "CDATA");
    Empty(&p->name);
    return cdata ? 9 : Fail(p, "Syntax Error");
}
// 9: CDATA text
uint8_t t09_a(QelXmlParser*, int, uint8_t)
{
    return 10;
}
uint8_t t09_b(QelXmlParser* p, int, uint8_t c)
{
    APPEND_TEXT(p, c, kContentLimit, 9);
}
// 10: after ] in CDATA
uint8_t t10_a(QelXmlParser*, int, uint8_t)
{
    return 11;
}
uint8_t t10_b(QelXmlParser* p, int, uint8_t c)
{
    return AppendText2(p, ']', static_cast<char>(c), kContentLimit, 9);
}
// 11: after ]] in CDATA
uint8_t t11_a(QelXmlParser* p, int, uint8_t)
{
    // The two held brackets are dropped together with the '>'. The text reaches the same callback
    // as ordinary content, with '<' and '&' left as they were.
    return Flush(p, 0);
}
uint8_t t11_b(QelXmlParser* p, int, uint8_t)
{
    // In "]]]>" the first bracket is text and the last two still end the section, so one is
    // appended and two stay held.
    APPEND_TEXT(p, ']', kContentLimit, 11);
}
uint8_t t11_c(QelXmlParser* p, int, uint8_t c)
{
    return AppendText3(p, ']', ']', static_cast<char>(c), kContentLimit, 9);
}
// 12: after <!-
uint8_t t12_a(QelXmlParser*, int, uint8_t)
{
    return 13;
}
// 13: comment text
uint8_t t13_a(QelXmlParser*, int, uint8_t)
{
    return 14;
}
uint8_t t13_b(QelXmlParser* p, int, uint8_t c)
{
    APPEND_TEXT(p, c, kCommentLimit, 13);
}
// 14: after - in a comment
uint8_t t14_a(QelXmlParser*, int, uint8_t)
{
    return 15;
}
uint8_t t14_b(QelXmlParser* p, int, uint8_t c)
{
    return AppendText2(p, '-', static_cast<char>(c), kCommentLimit, 13);
}
// 15: after -- in a comment
uint8_t t15_a(QelXmlParser* p, int, uint8_t)
{
    // Content before the comment was flushed at its '<', so the text buffer holds nothing but the
    // comment.
    if (p->comment != nullptr)
    {
        const QelUint before = p->messageGeneration;
        if (!p->comment(p, &p->text))
            return Refused(p, before);
    }
    Empty(&p->text);
    return 0;
}
uint8_t t15_b(QelXmlParser* p, int, uint8_t)
{
    // Handles "--->": one '-' becomes the last character of the comment and two stay held for the
    // '>'.
    APPEND_TEXT(p, '-', kCommentLimit, 15);
}
uint8_t t15_c(QelXmlParser* p, int, uint8_t c)
{
    return AppendText3(p, '-', '-', static_cast<char>(c), kCommentLimit, 13);
}
// 16: after </
uint8_t t16_a(QelXmlParser*, int, uint8_t)
{
    return 16;
}
uint8_t t16_b(QelXmlParser* p, int, uint8_t c)
{
    return AppendName(p, c, 17);
}
// 17: end-tag name
uint8_t t17_a(QelXmlParser* p, int, uint8_t c)
{
    return AppendName(p, c, 17);
}
uint8_t t17_b(QelXmlParser*, int, uint8_t)
{
    // The name stays in its buffer over trailing blanks until CloseElement compares it.
    return 18;
}
uint8_t t17_c(QelXmlParser* p, int, uint8_t)
{
    return CloseElement(p);
}
// 18: after the end-tag name
uint8_t t18_a(QelXmlParser*, int, uint8_t)
{
    return 18;
}
uint8_t t18_b(QelXmlParser* p, int, uint8_t)
{
    return CloseElement(p);
}
// 19: start-tag name
uint8_t t19_a(QelXmlParser* p, int, uint8_t c)
{
    return AppendName(p, c, 19);
}
uint8_t t19_b(QelXmlParser* p, int, uint8_t)
{
    uint8_t failState;
    // PushTag comes first because Innermost reads the slot it fills. The callback gets that copy
    // rather than the name buffer, which is then emptied for attribute names.
    if (!PushTag(p, &failState) || !CallStart(p, Innermost(p), &failState))
        return failState;
    Empty(&p->name);
    return 21;
}
uint8_t t19_c(QelXmlParser* p, int, uint8_t)
{
    uint8_t failState;
    // At the '/' of "<a/>" the three callbacks run in the same order as for "<a></a>", and the
    // first refusal stops the chain. The tag is popped at once, and state 20 only waits for the
    // '>'.
    if (!PushTag(p, &failState) || !CallStart(p, Innermost(p), &failState) ||
        !CallEndOfStart(p, Innermost(p), &failState) || !CallEnd(p, Innermost(p), &failState))
        return failState;
    --p->depth;
    Empty(&p->name);
    return 20;
}
uint8_t t19_d(QelXmlParser* p, int, uint8_t)
{
    uint8_t failState;
    if (!PushTag(p, &failState) || !CallStart(p, Innermost(p), &failState) ||
        !CallEndOfStart(p, Innermost(p), &failState))
        return failState;
    Empty(&p->name);
    return 0;
}
// 20: after / in a start tag
uint8_t t20_a(QelXmlParser*, int, uint8_t)
{
    return 20;
}
uint8_t t20_b(QelXmlParser*, int, uint8_t)
{
    return 0;
}
// 21: inside a start tag
uint8_t t21_a(QelXmlParser*, int, uint8_t)
{
    return 21;
}
uint8_t t21_b(QelXmlParser* p, int, uint8_t)
{
    uint8_t failState;
    // The start callback already ran in t19_b when the name ended, so just the last two are due.
    if (!CallEndOfStart(p, Innermost(p), &failState) || !CallEnd(p, Innermost(p), &failState))
        return failState;
    --p->depth;
    return 20;
}
uint8_t t21_c(QelXmlParser* p, int, uint8_t c)
{
    return AppendName(p, c, 22);
}
uint8_t t21_d(QelXmlParser* p, int, uint8_t)
{
    uint8_t failState;
    // The tag stays on the stack until CloseElement meets its end tag.
    if (!CallEndOfStart(p, Innermost(p), &failState))
        return failState;
    return 0;
}
// 22: attribute name
uint8_t t22_a(QelXmlParser* p, int, uint8_t c)
{
    return AppendName(p, c, 22);
}
uint8_t t22_b(QelXmlParser*, int, uint8_t)
{
    return 23;
}
uint8_t t22_c(QelXmlParser*, int, uint8_t)
{
    return 24;
}
// 23: after an attribute name
uint8_t t23_a(QelXmlParser*, int, uint8_t)
{
    return 23;
}
uint8_t t23_b(QelXmlParser*, int, uint8_t)
{
    return 24;
}
// 24: after =
uint8_t t24_a(QelXmlParser*, int, uint8_t)
{
    return 24;
}
uint8_t t24_b(QelXmlParser* p, int, uint8_t c)
{
    // Either quote may open a value but only the same one closes it, so in "it's" between double
    // quotes the apostrophe is text.
    p->quote = static_cast<char>(c);
    return 25;
}
// 25: attribute value
uint8_t t25_a(QelXmlParser*, int, uint8_t)
{
    return 26;
}
uint8_t t25_b(QelXmlParser* p, int, uint8_t c)
{
    // Both quotes and ordinary bytes arrive here, so the byte itself is compared. As APPEND_TEXT
    // returns, what follows runs for the closing quote alone.
    if (static_cast<char>(c) != p->quote)
        APPEND_TEXT(p, c, kValueLimit, 25);
    if (p->attribute != nullptr)
    {
        const QelUint before = p->messageGeneration;
        if (!p->attribute(p, &p->name, &p->text))
            return Refused(p, before);
    }
    // Emptied after the callback has read them; state 21 may start the next attribute name right
    // away.
    Empty(&p->name);
    Empty(&p->text);
    return 21;
}
// 26: after & in a value
uint8_t t26_a(QelXmlParser*, int, uint8_t)
{
    return 28;
}
uint8_t t26_b(QelXmlParser* p, int, uint8_t c)
{
    return AppendReference(p, c, 27);
}
// 27: entity name in a value
uint8_t t27_a(QelXmlParser* p, int, uint8_t c)
{
    return AppendReference(p, c, 27);
}
uint8_t t27_b(QelXmlParser* p, int, uint8_t)
{
    // A quote that comes from "&quot;" is appended as data without being compared with p->quote,
    // so it cannot close the value.
    return ResolveNamedEntity(p, kValueEntityLimit, 25);
}
// 28: after &# in a value
uint8_t t28_a(QelXmlParser* p, int, uint8_t c)
{
    return AppendReference(p, c, 28);
}
uint8_t t28_b(QelXmlParser* p, int, uint8_t)
{
    return ResolveCharacterReference(p, kValueLimit, 25);
}

// Holds the transitions in order of state and letter, after the error function at index 0.
// Inserting one shifts all later indexes, so kFirst, Letter and the static_asserts have to change
// with it.
constexpr Transition transitionTable[] = {
    error, t00_a, t00_b, t00_c, t01_a, t01_b, t02_a, t02_b, t03_a, t03_b, t04_a, t04_b,
    t04_c, t04_d, t04_e, t05_a, t05_b, t06_a, t06_b, t06_c, t07_a, t07_b, t07_c, t08_a,
    t08_b, t09_a, t09_b, t10_a, t10_b, t11_a, t11_b, t11_c, t12_a, t13_a, t13_b, t14_a,
    t14_b, t15_a, t15_b, t15_c, t16_a, t16_b, t17_a, t17_b, t17_c, t18_a, t18_b, t19_a,
    t19_b, t19_c, t19_d, t20_a, t20_b, t21_a, t21_b, t21_c, t21_d, t22_a, t22_b, t22_c,
    t23_a, t23_b, t24_a, t24_b, t25_a, t25_b, t26_a, t26_b, t27_a, t27_b, t28_a, t28_b,
};
// One error entry plus 71 transitions.
static_assert(sizeof(transitionTable) / sizeof(transitionTable[0]) == 72);

// States run from 0 to 28. Transitions return kFail in the same byte as a next state, so it must
// not equal one of these.
constexpr int kStateCount = 29;

// Index of the first transition of each state in transitionTable.
constexpr int kFirst[kStateCount] = {1,  4,  6,  8,  10, 15, 17, 20, 23, 25, 27, 29, 32, 33, 35,
                                     37, 40, 42, 45, 47, 51, 53, 57, 60, 62, 64, 66, 68, 70};

// For each state, the letter (0 = a, ...) of the transition a class takes,
// or -1 for error.
constexpr int Letter(int state, int cls)
{
    const bool ws = cls == kSpace, letter = IsLetter(cls), ld = IsLetterOrDigit(cls),
               nc = IsNameChar(cls);
    switch (state)
    {
    case 0:
        // Content has no error entry: what is neither '&' nor '<' is appended, including '>' and
        // quotes.
        return cls == kAmp ? 0 : cls == kLess ? 1 : 2;
    case 1:
        return cls == kHash ? 0 : letter ? 1 : -1;
    case 2:
    case 3:
    case 27:
    case 28:
        // Letters and digits are not checked against the kind of reference here; the resolving
        // functions judge the whole name at the ';'.
        return ld ? 0 : cls == kSemicolon ? 1 : -1;
    case 4:
        return ws                 ? 0
               : cls == kBang     ? 1
               : cls == kSlash    ? 2
               : cls == kQuestion ? 3
               : letter           ? 4
                                  : -1;
    case 5:
        // States 5, 6, 9 to 11 and 13 to 15 have no error entry either, since a byte there is
        // either part of the end mark or text.
        return cls == kQuestion ? 0 : 1;
    case 6:
        return cls == kGreater ? 0 : cls == kQuestion ? 1 : 2;
    case 7:
        return ws ? 0 : cls == kOpenBracket ? 1 : cls == kMinus ? 2 : -1;
    case 8:
        return letter ? 0 : cls == kOpenBracket ? 1 : -1;
    case 9:
        return cls == kCloseBracket ? 0 : 1;
    case 10:
        return cls == kCloseBracket ? 0 : 1;
    case 11:
        return cls == kGreater ? 0 : cls == kCloseBracket ? 1 : 2;
    case 12:
        return cls == kMinus ? 0 : -1;
    case 13:
    case 14:
        return cls == kMinus ? 0 : 1;
    case 15:
        return cls == kGreater ? 0 : cls == kMinus ? 1 : 2;
    case 16:
        return ws ? 0 : letter ? 1 : -1;
    case 17:
        return nc ? 0 : ws ? 1 : cls == kGreater ? 2 : -1;
    case 18:
        return ws ? 0 : cls == kGreater ? 1 : -1;
    case 19:
        // The ':' is a name character, so "ns:item" is collected, pushed and compared as one name,
        // prefix included.
        return nc ? 0 : ws ? 1 : cls == kSlash ? 2 : cls == kGreater ? 3 : -1;
    case 20:
        return ws ? 0 : cls == kGreater ? 1 : -1;
    case 21:
        return ws ? 0 : cls == kSlash ? 1 : letter ? 2 : cls == kGreater ? 3 : -1;
    case 22:
        return nc ? 0 : ws ? 1 : cls == kEquals ? 2 : -1;
    case 23:
        return ws ? 0 : cls == kEquals ? 1 : -1;
    case 24:
        return ws ? 0 : (cls == kApos || cls == kQuot) ? 1 : -1;
    case 25:
        return cls == kAmp ? 0 : 1;
    case 26:
        return cls == kHash ? 0 : letter ? 1 : -1;
    default:
        return -1;
    }
}

struct ParseTable
{
    // Zero marks an error, and a byte is wide enough because the indexes end at 71.
    uint8_t entry[kStateCount][kClassCount];
};

constexpr ParseTable MakeParseTable()
{
    ParseTable t{};
    for (int s = 0; s < kStateCount; ++s)
        for (int c = 0; c < kClassCount; ++c)
        {
            const int letter = Letter(s, c);
            // In state 4 the byte 'b' has class kLetterAH and letter 4, so the entry is 10 + 4 =
            // 14, which is t04_e.
            t.entry[s][c] = static_cast<uint8_t>(letter < 0 ? 0 : kFirst[s] + letter);
        }
    return t;
}

constexpr ParseTable parseTable = MakeParseTable();
// State 28 starts at 70 and ';' has letter 1, so this entry must be t28_b, the last function in
// transitionTable.
static_assert(parseTable.entry[28][kSemicolon] == 71);

// ---------------------------------------------------------------- runs
// The window path takes, in one step, the whole run of bytes that would each
// take the same "append and stay" (or "skip whitespace and stay") transition
// of the current state, appends it at once and counts lines and columns over
// it; the byte that ends the run goes through the state machine as always.
// A run stops where a limit or a failed allocation would stop the byte path,
// with the position counted up to that byte, so errors and positions are the
// same on both paths.

// Position after the bytes [a, b), as the byte path counts it.
void Advance(QelXmlParser* p, const uint8_t* a, const uint8_t* b)
{
    // Only the bytes after the last line feed matter for the column, so that one is searched from
    // the end and the bytes before it just count lines.
    if (const void* nl = memrchr(a, '\n', static_cast<size_t>(b - a)))
    {
        for (const uint8_t* q = a; q != nl; ++q)
            p->line += *q == '\n';
        // Adds the last line feed, where the loop stopped.
        ++p->line;
        p->column = 1;
        a = static_cast<const uint8_t*>(nl) + 1;
    }
    QelUint64 tabs = 0;
    for (const uint8_t* q = a; q != b; ++q)
        tabs += *q == '\t';
    // With a tabWidth of 4, the bytes 'a', tab, 'b' add 3 - 1 + 1 * 4 = 6, the same as 1 + 4 + 1
    // in Step. A tab adds a fixed width and does not align to a tab stop.
    p->column += static_cast<QelUint64>(b - a) - tabs + tabs * p->tabWidth;
}

// The first byte in [at, end) equal to x or y, or end.
const uint8_t* FindEither(const uint8_t* at, const uint8_t* end, uint8_t x, uint8_t y)
{
    // Callers with a single stop byte pass it twice.
    const __m128i vx = _mm_set1_epi8(static_cast<char>(x));
    const __m128i vy = _mm_set1_epi8(static_cast<char>(y));
    // Loads 16 bytes only while that many remain, so nothing past end is read; the byte loop below
    // handles the last 0 to 15.
    for (; end - at >= 16; at += 16)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const int hits =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, vx), _mm_cmpeq_epi8(v, vy)));
        // Bit i of the mask stands for byte i, so the count of trailing zeros is the offset of the
        // first match: a mask of binary 1000 gives at + 3.
        if (hits != 0)
            return at + __builtin_ctz(static_cast<unsigned>(hits));
    }
    while (at != end && *at != x && *at != y)
        ++at;
    return at;
}

// Appends n bytes as n single appends would: bytes that fit the capacity are
// copied at once, a byte that needs room grows the string by its own rule.
// Returns how many bytes were appended (fewer when an allocation failed).
size_t AppendRun(QelString* s, const uint8_t* bytes, size_t n)
{
    size_t done = 0;
    while (done < n)
    {
        // Only the byte that finds the string full takes this path. With capacity 256, length 250
        // and a run of 20, 6 bytes are copied, the seventh makes the string grow, and the next
        // round copies what fits of the other 13.
        if (s->data == nullptr || s->length >= s->capacity)
        {
            if (QelStringAppendChar(s, static_cast<char>(bytes[done])) == nullptr)
                return done;
            ++done;
            continue;
        }
        const size_t k = std::min(n - done, s->capacity - s->length);
        memcpy(s->data + s->length, bytes + done, k);
        s->length += k;
        s->data[s->length] = '\0';
        done += k;
    }
    return done;
}

// Appends the run [at, runEnd) to s under its limit; returns where the
// window continues. On a limit or a failed allocation the parse fails at
// that byte. `counted`: the run may hold line feeds and tabs (a name holds
// neither, so its bytes only advance the column).
const uint8_t* TakeRun(QelXmlParser* p, QelString* s, size_t limit, const char* limitText,
                       const uint8_t* at, const uint8_t* runEnd, bool counted)
{
    const size_t n = static_cast<size_t>(runEnd - at);
    // The comparison keeps the unsigned subtraction from wrapping when the length is at or over
    // the limit.
    const size_t room = s->length >= limit ? 0 : limit - s->length;
    // With room for 3 bytes and a run of 5, take is 3. Once those are appended the fourth byte is
    // the one that fails, just as in AppendLimited.
    const size_t take = std::min(n, room);
    const size_t appended = AppendRun(s, at, take);
    if (appended == n)
    {
        if (counted)
            Advance(p, at, runEnd);
        else
            p->column += n;
        return runEnd;
    }
    // Counts the failing byte as well, because Step moves the position before it runs the
    // transition.
    const uint8_t* failed = at + appended + 1;
    if (counted)
        Advance(p, at, failed);
    else
        p->column += appended + 1;
    // Fewer bytes than take means the string could not grow; otherwise the limit cut the run
    // short.
    p->state = Fail(p, appended < take ? "Out of memory" : limitText);
    return failed;
}

constexpr std::array<bool, 256> MakeNameTable()
{
    // Entries from 0x80 up stay false, which agrees with Step giving those bytes the class kOther.
    std::array<bool, 256> t{};
    for (int c = 0; c < 128; ++c)
        t[c] = IsNameChar(tokenTable[c]);
    return t;
}
constexpr std::array<bool, 256> kNameByte = MakeNameTable();

// Has to accept exactly the bytes that tokenTable maps to kSpace, or the two paths would differ.
inline bool IsSpace(uint8_t c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// A run of the text buffer: up to the first byte equal to x or y.
const uint8_t* TextRun(QelXmlParser* p, const uint8_t* at, const uint8_t* end,
                       const char* limitText, uint8_t x, uint8_t y)
{
    // The run may be empty. TakeRun then changes nothing, even when the buffer is already at its
    // limit.
    return TakeRun(p, &p->text, QEL_XML_MAX_TEXT_LENGTH, limitText, at, FindEither(at, end, x, y),
                   true);
}

// Takes the run that the current state would take byte by byte; returns
// where the window continues (at itself when the state has no run or the
// next byte ends it).
const uint8_t* TakeRunOfState(QelXmlParser* p, const uint8_t* at, const uint8_t* end)
{
    // The stop bytes of each state must match the classes that leave it in Letter. A new exit
    // added there but not here would be swallowed as text whenever the input comes through a
    // window.
    switch (p->state)
    {
    case 0:
        return TextRun(p, at, end, kContentLimit, '<', '&');
    case 5:
        return TextRun(p, at, end, kPiLimit, '?', '?');
    case 9:
        return TextRun(p, at, end, kContentLimit, ']', ']');
    case 13:
        return TextRun(p, at, end, kCommentLimit, '-', '-');
    case 25:
        // The other kind of quote stays in the run, since t25_b would append it as well.
        return TextRun(p, at, end, kValueLimit, static_cast<uint8_t>(p->quote), '&');
    case 17:
    case 19:
    case 22:
    {
        const uint8_t* q = at;
        while (q != end && kNameByte[*q])
            ++q;
        return TakeRun(p, &p->name, QEL_XML_MAX_NAME_LENGTH, kNameLimit, at, q, false);
    }
    // In these states white space stores nothing and leads back to the same state. States 17, 19
    // and 22 are handled above instead, because a blank ends their name and has to go through
    // Step.
    case 4:
    case 7:
    case 16:
    case 18:
    case 20:
    case 21:
    case 23:
    case 24:
    {
        const uint8_t* q = at;
        while (q != end && IsSpace(*q))
            ++q;
        Advance(p, at, q);
        return q;
    }
    default:
        // The other states either hold part of an end mark or collect short names, and go byte by
        // byte.
        return at;
    }
}

// One byte through the state machine: position, class, transition.
inline bool Step(QelXmlParser* parser, uint8_t byte)
{
    // The position moves before the transition runs, so callbacks and errors see the column after
    // the current byte. A carriage return counts as one ordinary column.
    if (byte == '\t')
    {
        parser->column += parser->tabWidth;
    }
    else if (byte == '\n')
    {
        ++parser->line;
        parser->column = 1;
    }
    else
    {
        ++parser->column;
    }
    // The table has 128 entries, so higher bytes must not index it.
    const int cls = byte >= 0x80 ? static_cast<int>(kOther) : tokenTable[byte];
    // The state must be below kStateCount here; callers stop as soon as Step or a run sets
    // QEL_XML_STATE_DONE.
    const uint8_t next = transitionTable[parseTable.entry[parser->state][cls]](parser, cls, byte);
    parser->state = next;
    return next != QEL_XML_STATE_DONE;
}

// Consumes the stream's window; false on an error (the window then starts
// after the byte that failed).
bool ParseWindow(QelXmlParser* parser, QelUtf8Stream* stream)
{
    const uint8_t* at = stream->next;
    const uint8_t* const end = stream->end;
    bool ok = true;
    while (at != end)
    {
        at = TakeRunOfState(parser, at, end);
        // TakeRun reports a failure through the state alone, so this check has to come before Step
        // uses that state as an index.
        if (parser->state == QEL_XML_STATE_DONE)
        {
            ok = false;
            break;
        }
        if (at == end)
            break;
        if (!Step(parser, *at++))
        {
            ok = false;
            break;
        }
    }
    // Written back after an error too, so the stream does not hand out consumed bytes again.
    // During the loop, callbacks still see the old value.
    stream->next = at;
    return ok;
}

QelLogCategory g_category = QEL_LOG_CATEGORY_INVALID;

} // namespace

QelXmlParser* QelXmlParserConstruct(QelXmlParser* parser, QelUint tabWidth, void* userData,
                                    QelAllocator* allocator)
{
    // Clears the callbacks, the depth and the message count, and must precede the construction of
    // the strings.
    memset(static_cast<void*>(parser), 0, sizeof *parser);
    parser->tabWidth = tabWidth;
    parser->line = 1;
    parser->column = 1;
    parser->state = 0;
    parser->userData = userData;
    QelStringConstructDefault(&parser->message, allocator);
    QelStringConstructDefault(&parser->referenceName, allocator);
    QelStringConstructDefault(&parser->name, allocator);
    QelStringConstructDefault(&parser->text, allocator);
    QelStringConstructDefault(&parser->scratch, allocator);
    // All strings are constructed before the first reserve, so the failure path below can destruct
    // every one of them.
    for (QelString& tag : parser->openTags)
        QelStringConstructDefault(&tag, allocator);
    // Reserve so that short messages parse without growing the buffers.
    if (!QelStringReserve(&parser->message, 80) || !QelStringReserve(&parser->referenceName, 16) ||
        !QelStringReserve(&parser->name, 32) || !QelStringReserve(&parser->text, 256))
    {
        // A null result means the strings are already released, and the caller has nothing left to
        // destruct.
        QelXmlParserDestruct(parser);
        return nullptr;
    }
    return parser;
}

void QelXmlParserDestruct(QelXmlParser* parser)
{
    QelStringDestruct(&parser->message);
    QelStringDestruct(&parser->referenceName);
    QelStringDestruct(&parser->name);
    QelStringDestruct(&parser->text);
    QelStringDestruct(&parser->scratch);
    for (QelString& tag : parser->openTags)
        QelStringDestruct(&tag);
    parser->depth = 0;
}

// Prepares for a new document but keeps the callbacks, userData, tab width and last message. The
// buffers are cleared because a failed transition can leave part of a name or text in them.
void QelXmlParserReset(QelXmlParser* parser)
{
    parser->line = 1;
    parser->column = 1;
    parser->state = 0;
    Empty(&parser->referenceName);
    Empty(&parser->name);
    Empty(&parser->text);
    parser->depth = 0;
}

bool QelXmlParserParse(QelXmlParser* parser, QelUtf8Stream* stream)
{
    // The previous document ended or failed, so this call starts a new one. In other states it
    // continues where the last call ran out of bytes.
    if (parser->state == QEL_XML_STATE_DONE)
        QelXmlParserReset(parser);
    for (;;)
    {
        if (stream->next != stream->end)
        {
            if (!ParseWindow(parser, stream))
                return false;
            continue;
        }
        uint8_t byte = 0;
        const int status = stream->read(stream, &byte);
        if (status == QEL_UTF8_STREAM_END)
        {
            parser->state = QEL_XML_STATE_DONE;
            // An element still open, as in "<a><b></b>", turns the end of input into an error. The
            // state is already DONE, so the next call starts afresh in both cases.
            if (parser->depth > 0)
            {
                Fail(parser, "Missing end-tag(s)");
                return false;
            }
            return true;
        }
        // Having no byte now is not an error. The state is kept for the next call, and it tells
        // this result apart from a finished document, where it is DONE.
        if (status != QEL_UTF8_STREAM_OK)
            return true;
        // This byte goes first, because a read that refills the window leaves only the bytes after
        // it there.
        if (!Step(parser, byte))
            return false;
    }
}

const QelString* QelXmlParserGetMessage(const QelXmlParser* parser)
{
    return &parser->message;
}

// Lets a callback explain its refusal: the raised count keeps Refused from replacing a text that
// is not empty. The text is stored as given, without the "XML: " that Fail puts in front.
void QelXmlParserSetMessage(QelXmlParser* parser, const char* message)
{
    QelStringAssignCStr(&parser->message, message);
    ++parser->messageGeneration;
}

// Defines a setter that returns the previous callback, so that a caller can restore it or call it
// from its own. Passing null switches the event off.
#define QEL_XML_REGISTER(Name, field, Type)                                                        \
    Type QelXmlParserRegister##Name##Callback(QelXmlParser* parser, Type cb)                       \
    {                                                                                              \
        Type old = parser->field;                                                                  \
        parser->field = cb;                                                                        \
        return old;                                                                                \
    }

QEL_XML_REGISTER(StartOfStartTag, startOfStartTag, QelXmlParserStartOfStartTagCallback)
QEL_XML_REGISTER(EndOfStartTag, endOfStartTag, QelXmlParserEndOfStartTagCallback)
QEL_XML_REGISTER(EndTag, endTag, QelXmlParserEndTagCallback)
QEL_XML_REGISTER(Attribute, attribute, QelXmlParserAttributeCallback)
QEL_XML_REGISTER(Content, content, QelXmlParserContentCallback)
QEL_XML_REGISTER(EntityReference, entityReference, QelXmlParserEntityReferenceCallback)
QEL_XML_REGISTER(Comment, comment, QelXmlParserCommentCallback)
QEL_XML_REGISTER(ProcessingInstruction, processingInstruction,
                 QelXmlParserProcessingInstructionCallback)

bool QelXmlParserInitialize()
{
    g_category = QelLogRegisterCategory("QelXmlParser", "XML Parser");
    return g_category != QEL_LOG_CATEGORY_INVALID;
}

// Does nothing, but kXmlTable needs a function to pair with QelXmlParserInitialize.
void QelXmlParserUninitialize() {}
