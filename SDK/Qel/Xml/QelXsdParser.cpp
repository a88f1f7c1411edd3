/*
 * Turns XML text into C++ objects as directed by schema tables: the tokenizer calls the handlers
 * registered in QelXsdParserConstruct, and these match each tag against particles (elements,
 * sequences, choices, extension bases) kept on a stack of contexts in a fixed pool. A start tag is
 * looked up from the top of the stack, climbing out of finished groups; text gathers in the open
 * element and is converted at its end tag by the leaf type. A value reaches its parent when its
 * context is popped, and the finished root goes either to the root callback or into the parser's
 * result. Handlers share errorState: once it is set, contexts still free what they hold but store
 * nothing more. Start-up is meant to run through QelXsdParserInitialize, which registers the log
 * category used throughout.
 */
#include "QelXsdParser.h"

#include "QelXmlWriter.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "SDK/Qel/Utils/QelBase64.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelLog.h"

namespace
{

// Stays invalid until QelXsdParserLogInit registers the category.
QelLogCategory g_category = QEL_LOG_CATEGORY_INVALID;

// Only number trace lines; shared by every parser.
std::atomic<int> g_beginCounter{0};
std::atomic<int> g_endCounter{0};
std::atomic<int> g_attrCounter{0};

// ---------------------------------------------------------------- leaf types
bool ConvString(void* v, const QelString* t, QelAllocator*)
{
    // QelStringConvXml2C returns nothing, so a copy that failed is noticed by comparing the
    // lengths of source and target.
    QelString* value = static_cast<QelString*>(v);
    QelStringConvXml2C(value, t);
    return QelStringGetLength(value) == QelStringGetLength(t);
}
// The number conversions have no failure to report: strtol and its relatives give 0 for text
// without digits, so "abc" is stored as 0 and the document goes on.
bool ConvInt(void* v, const QelString* t, QelAllocator*)
{
    QelIntConvXml2C(static_cast<QelInt*>(v), t);
    return true;
}
bool ConvUint(void* v, const QelString* t, QelAllocator*)
{
    QelUintConvXml2C(static_cast<QelUint*>(v), t);
    return true;
}
bool ConvUint16(void* v, const QelString* t, QelAllocator*)
{
    QelUint16ConvXml2C(static_cast<QelUint16*>(v), t);
    return true;
}
bool ConvInt64(void* v, const QelString* t, QelAllocator*)
{
    QelInt64ConvXml2C(static_cast<QelInt64*>(v), t);
    return true;
}
bool ConvUint64(void* v, const QelString* t, QelAllocator*)
{
    QelUint64ConvXml2C(static_cast<QelUint64*>(v), t);
    return true;
}
bool ConvBool(void* v, const QelString* t, QelAllocator*)
{
    QelBoolConvXml2C(static_cast<QelBool*>(v), t);
    return true;
}
// Declared ahead because ConvDataBuffer needs it here, while the definition follows the public
// conversions.
bool DecodeBase64Into(QelDataBuffer* value, const QelString* text, QelAllocator* allocator,
                      bool* noMemory);

// Text that is no base64 leaves an empty buffer, as the conversion says; only
// a buffer that cannot be made fails the document.
bool ConvDataBuffer(void* v, const QelString* t, QelAllocator* a)
{
    bool noMemory = false;
    DecodeBase64Into(static_cast<QelDataBuffer*>(v), t, a, &noMemory);
    return !noMemory;
}

// Gives the typed constructor the void pointer signature that the leaf type table takes;
// ConstructDataBuffer does the same for buffers.
void* ConstructString(void* v, QelAllocator* a)
{
    return QelXsdConstruct_QelString(static_cast<QelString*>(v), a);
}
void* ConstructDataBuffer(void* v, QelAllocator* a)
{
    return QelXsdConstruct_QelDataBuffer(static_cast<QelDataBuffer*>(v), a);
}

} // namespace

// Accepts whatever the conversion stored; neither the restriction nor the value is looked at. The
// unsigned, string and data buffer validators work the same way.
bool QelXsdValidate_QelInt(const QelXsdRestriction*, const void*)
{
    return true;
}

bool QelXsdValidate_QelUint(const QelXsdRestriction*, const void*)
{
    return true;
}

bool QelXsdValidate_QelString(const QelXsdRestriction*, const void*)
{
    return true;
}

bool QelXsdValidate_QelDataBuffer(const QelXsdRestriction*, const void*)
{
    return true;
}

bool QelXsdValidate_QelBool(const QelXsdRestriction*, const void* value)
{
    // Looks at the stored byte itself instead of reading it as a truth value, so a byte such as 2
    // is told apart from 1 and refused.
    const unsigned char byte = *static_cast<const unsigned char*>(value);
    return byte == 0 || byte == 1;
}

// Each leaf entry ties a name to its validator, its text conversion and its constructor. The
// scalar types carry NULL as constructor.
const QelXsdBaseType BaseType_QelString = {"QelString", QelXsdValidate_QelString, ConvString,
                                           ConstructString};
const QelXsdBaseType BaseType_QelInt = {"QelInt", QelXsdValidate_QelInt, ConvInt, nullptr};
const QelXsdBaseType BaseType_QelUint = {"QelUint", QelXsdValidate_QelUint, ConvUint, nullptr};
// The 16-bit and 64-bit types borrow the validators of QelUint and QelInt. That works because
// those validators never read through the value pointer; one that did would have to know the real
// width.
const QelXsdBaseType BaseType_QelUint16 = {"QelUint16", QelXsdValidate_QelUint, ConvUint16,
                                           nullptr};
const QelXsdBaseType BaseType_QelInt64 = {"QelInt64", QelXsdValidate_QelInt, ConvInt64, nullptr};
const QelXsdBaseType BaseType_QelUint64 = {"QelUint64", QelXsdValidate_QelUint, ConvUint64,
                                           nullptr};
const QelXsdBaseType BaseType_QelBool = {"QelBool", QelXsdValidate_QelBool, ConvBool, nullptr};
const QelXsdBaseType BaseType_QelDataBuffer = {"QelDataBuffer", QelXsdValidate_QelDataBuffer,
                                               ConvDataBuffer, ConstructDataBuffer};

// A built-in type has just its text and its leaf type. With no extension base, no attributes and
// no content, LeafOwner answers with the type itself and PushContent pushes nothing.
#define QEL_XSD_BUILTIN(var, text, leaf)                                                           \
    const QelXsdTypeInfo var = {text,    nullptr, nullptr, nullptr, 0,                             \
                                nullptr, nullptr, nullptr, &leaf,   nullptr};

// Several entries share the same text, so the text does not identify a type. Code that needs a
// certain type compares addresses, as StartElemHdlr does with TypeInfo_xsanyType.
QEL_XSD_BUILTIN(TypeInfo_xsstring, "string", BaseType_QelString)
QEL_XSD_BUILTIN(TypeInfo_xsnormalizedString, "normalizedString", BaseType_QelString)
QEL_XSD_BUILTIN(TypeInfo_xsname, "string", BaseType_QelString)
QEL_XSD_BUILTIN(TypeInfo_xsanyURI, "anyURI", BaseType_QelString)
QEL_XSD_BUILTIN(TypeInfo_xsanyType, "anyType", BaseType_QelString)
QEL_XSD_BUILTIN(TypeInfo_xsduration, "duration", BaseType_QelString)
QEL_XSD_BUILTIN(TypeInfo_xsNMTOKEN, "NM Token", BaseType_QelString)
QEL_XSD_BUILTIN(TypeInfo_xsboolean, "boolean", BaseType_QelBool)
QEL_XSD_BUILTIN(TypeInfo_xspositiveInteger, "positiveInteger", BaseType_QelInt)
QEL_XSD_BUILTIN(TypeInfo_xsinteger, "positiveInteger", BaseType_QelInt)
QEL_XSD_BUILTIN(TypeInfo_xsint, "int", BaseType_QelInt)
QEL_XSD_BUILTIN(TypeInfo_xslong, "positiveInteger", BaseType_QelInt64)
QEL_XSD_BUILTIN(TypeInfo_xsunsignedInt, "positiveInteger", BaseType_QelUint)
QEL_XSD_BUILTIN(TypeInfo_xsunsignedByte, "positiveInteger", BaseType_QelUint)
QEL_XSD_BUILTIN(TypeInfo_xsunsignedShort, "unsignedShort", BaseType_QelUint16)
QEL_XSD_BUILTIN(TypeInfo_xsunsignedLong, "64bit unsigned integer", BaseType_QelUint64)
QEL_XSD_BUILTIN(TypeInfo_xsbase64Binary, "base64 encoded binary data", BaseType_QelDataBuffer)

void QelStringConvXml2C(QelString* value, const QelString* text)
{
    // A failed copy is only logged here; ConvString turns it into a failure of the document.
    if (QelStringAssign(value, text) == nullptr)
        QEL_LOG_ERROR(g_category, "Error in data conversion to string.");
}

// Base 0 lets the text choose its base, so "0x10" gives 16. The cast through uint32_t keeps the
// low 32 bits: where long has 64 bits, "4294967297" is stored as 1.
void QelIntConvXml2C(QelInt* value, const QelString* text)
{
    *value = static_cast<QelInt>(static_cast<uint32_t>(strtol(QelStringGetCStr(text), nullptr, 0)));
}

void QelUintConvXml2C(QelUint* value, const QelString* text)
{
    *value = static_cast<QelUint>(strtoul(QelStringGetCStr(text), nullptr, 0));
}

void QelUint16ConvXml2C(QelUint16* value, const QelString* text)
{
    *value = static_cast<QelUint16>(strtoul(QelStringGetCStr(text), nullptr, 0));
}

// Reads base 10, unlike the 32-bit conversions, which take the base from the text's prefix.
void QelInt64ConvXml2C(QelInt64* value, const QelString* text)
{
    *value = static_cast<QelInt64>(strtoll(QelStringGetCStr(text), nullptr, 10));
}

void QelUint64ConvXml2C(QelUint64* value, const QelString* text)
{
    *value = static_cast<QelUint64>(strtoull(QelStringGetCStr(text), nullptr, 10));
}

// Letter case does not matter, so "TRUE" is stored as true.
void QelBoolConvXml2C(QelBool* value, const QelString* text)
{
    *value = strcasecmp(QelStringGetCStr(text), "true") == 0;
}

namespace
{

// Text that is no base64 gives an empty buffer (and false); *noMemory tells
// that the buffer could not be made at all.
bool DecodeBase64Into(QelDataBuffer* value, const QelString* text, QelAllocator* allocator,
                      bool* noMemory)
{
    // Empty text is a valid empty value and not an error. The old buffer is destructed before it
    // is constructed again, so value must already be a constructed buffer when it comes in.
    const size_t length = QelStringGetLength(text);
    if (length == 0)
    {
        QelDataBufferDestruct(value);
        QelDataBufferConstruct(value, 0, allocator);
        return true;
    }
    bool ok = false;
    // Base64 comes in groups of four characters, so shorter text goes straight to the error branch
    // without a buffer being made.
    if (length >= 4)
    {
        QelDataBuffer decoded;
        // Four characters carry three bytes, so 12 characters get room for 9. Padding makes the
        // real result shorter, which is why the length is set again after decoding.
        const size_t room = length / 4 * 3;
        if (QelDataBufferConstruct(&decoded, room, allocator) == nullptr)
            *noMemory = true;
        else
        {
            size_t n = 0;
            // The decoder reports the byte count in n: "QUI=" has room for 3 bytes but decodes to
            // the 2 bytes "AB", and the length is cut to 2.
            if (QelBase64Decode(QelStringGetCStr(text), QelDataBufferGetData(&decoded), &n) &&
                QelDataBufferSetLength(&decoded, n))
            {
                QelDataBufferAssign(value, &decoded);
                ok = true;
            }
            // The temporary buffer is released whether or not decoding worked; value is replaced
            // only by a complete result.
            QelDataBufferDestruct(&decoded);
        }
    }
    if (!ok)
    {
        QEL_LOG_ERROR(g_category, "Error while decoding base64Binary");
        QelDataBufferDestruct(value);
        QelDataBufferConstruct(value, 0, allocator);
    }
    return ok;
}

} // namespace

// Returns false both for text that is not base64 and for a buffer that could not be made; the flag
// that tells the two apart stays inside. In either case value is rebuilt as an empty buffer.
bool QelDataBufferConvXml2C(QelDataBuffer* value, const QelString* text, QelAllocator* allocator)
{
    bool noMemory = false;
    return DecodeBase64Into(value, text, allocator, &noMemory);
}

QelString* QelXsdConstruct_QelString(QelString* s, QelAllocator* allocator)
{
    if (QelStringConstructDefault(s, allocator) == nullptr)
        return nullptr;
    // The result of the reserve is not looked at; only a failed construction makes this function
    // return NULL.
    QelStringReserve(s, 80);
    return s;
}

QelDataBuffer* QelXsdConstruct_QelDataBuffer(QelDataBuffer* b, QelAllocator* allocator)
{
    return QelDataBufferConstruct(b, 0, allocator);
}

QelString* QelStringConstructAsExtnBase_(QelString* s, QelAllocator* allocator)
{
    return QelStringConstructDefault(s, allocator);
}

// The result is the position in values, so the order of that table fixes the enum numbers: with
// {"red", "green"}, "green" gives 1. If a text occurs twice the first position wins, and an
// unknown text or an empty table gives -1.
int32_t QelXsdEnumFromText(const char* const* values, int32_t count, const QelString* text)
{
    for (int32_t i = 0; i < count; ++i)
        if (QelStringEqualCStr(text, values[i]))
            return i;
    return -1;
}

// ---------------------------------------------------------------- parser internals
namespace
{

// Answers of the search functions when no particle is returned. kNotHere lets the caller look
// further on, kCannotStart says that a sequence stopped at its first part, and kHardFailure ends
// the search in StartElemHdlr.
enum Status
{
    kHardFailure = -1,
    kCannotStart = -2,
    kNotHere = 1,
};

// Keeps the storage, so that the text of a pooled context can grow again without a new allocation.
// A string without capacity has no byte to put the terminator in.
inline void Empty(QelString* s)
{
    if (s->capacity > 0)
        s->data[0] = '\0';
    s->length = 0;
}

QelXsdParser* ParserOf(QelXmlParser* xml)
{
    return static_cast<QelXsdParser*>(QelXmlParserGetUserData(xml));
}

// The pointer leads into the fixed pool, so it stays valid while further contexts are pushed.
// After a Pop the same slot is handed out again by the next Push.
QelXsdParserCtxt* Top(QelXsdParser* p)
{
    return p->contextCount > 0 ? &p->contexts[p->contextCount - 1] : nullptr;
}

void SetMessage(QelXsdParser* p, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 255 characters is cut off. The message is stored and logged, but errorState is left
// alone: callers that mean to fail the document set it themselves.
void SetMessage(QelXsdParser* p, const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    QelXmlParserSetMessage(&p->xmlParser, buffer);
    QEL_LOG_ERROR(g_category, "%s", buffer);
}

// A particle that may occur at least twice collects into value and builds each occurrence in item;
// with maxOccurs 1 the value is filled directly. AttrHdlr and EndElemHdlr pick their target by
// this test.
bool AllowsMany(const QelXsdParticle* particle)
{
    return particle->maxOccurs >= 2;
}

// Opens a context for another occurrence. A fresh item is made if the last one was destroyed,
// while value is kept because it collects all the occurrences. The complete flag is left as it is
// on purpose: see Deactivate.
void Activate(QelXsdParser* p, QelXsdParserCtxt* c)
{
    if (c->item == nullptr && c->particle->createItem != nullptr)
    {
        c->item = c->particle->createItem(p->allocator);
        if (c->item != nullptr)
            c->currentObject = c->item;
        else
            p->errorState = QEL_XSD_ERROR_FAILED;
    }
    c->inactive = false;
    c->hasData = false;
    // Every occurrence enters its type's extension chain again.
    c->first = true;
}

// Closes the current occurrence: an item that received data is appended to the value, and then the
// item is destroyed in any case. A second call does nothing, because the context is already
// inactive. After an error nothing is appended and only the cleaning up is done.
void Deactivate(QelXsdParser* p, QelXsdParserCtxt* c)
{
    if (c->inactive)
        return;
    if (p->errorState == QEL_XSD_ERROR_NONE && c->hasData)
    {
        if (AllowsMany(c->particle) && c->particle->append != nullptr && c->item != nullptr)
        {
            // An item that cannot be appended fails the document rather than
            // go missing from it.
            if (!c->particle->append(c->value, c->item))
            {
                QEL_LOG_ERROR(g_category, "Error in appending an item");
                p->errorState = QEL_XSD_ERROR_FAILED;
            }
            c->hasData = false;
        }
        // Activate does not clear this flag. Once one occurrence had data, Pop stores the
        // collected value even if a later occurrence was tried and stayed empty.
        c->complete = true;
    }
    Empty(&c->text);
    if (c->item != nullptr)
    {
        if (c->particle->destroyItem != nullptr)
            c->particle->destroyItem(c->item, p->allocator);
        c->item = nullptr;
        // The item is gone, so the current object must not point to it any more.
        c->currentObject = c->value;
    }
    c->inactive = true;
}

// Pushes a context for the particle; NULL when the pool is exhausted (the
// caller fails the document) or the value could not be created.
QelXsdParserCtxt* Push(QelXsdParser* p, const QelXsdParticle* particle)
{
    if (p->contextCount >= QEL_XSD_MAX_CONTEXTS)
    {
        SetMessage(p, "Schema context depth %d exceeded", QEL_XSD_MAX_CONTEXTS);
        p->errorState = QEL_XSD_ERROR_FAILED;
        return nullptr;
    }
    // Must be read before contextCount grows, since Top would then return the new context.
    QelXsdParserCtxt* below = Top(p);
    QelXsdParserCtxt* c = &p->contexts[p->contextCount];
    c->particle = particle;
    c->parentObject = c->value = c->item = c->currentObject = nullptr;
    c->missingAttrs = 0;
    c->matchedName[0] = '\0';
    // Stands for a content model that has not been searched yet; FindElemInList steps to part 0
    // first.
    c->index = -1;
    c->count = 0;
    c->inactive = c->hasData = c->complete = c->open = false;
    c->first = true;
    // Inside a choice, or a sequence that may be absent as a whole, an
    // element that never occurs only means that the enclosing particle is
    // not here.
    c->inChoice = particle->kind == QEL_XSD_KIND_CHOICE ||
                  (particle->kind == QEL_XSD_KIND_SEQUENCE && particle->minOccurs == 0) ||
                  (below != nullptr && below->inChoice);
    Empty(&c->text);
    // Counted before the value is created, so that a context whose creation fails halfway is still
    // popped later and frees what it got.
    ++p->contextCount;
    // A particle with a create function owns its value and has it stored in the parent when
    // popped. The others, in the branches below, borrow the objects of the context beneath them.
    if (particle->create != nullptr)
    {
        if (below == nullptr)
        {
            c->parentObject = p->result;
        }
        else
        {
            if (below->currentObject == nullptr)
                QEL_LOG_ERROR(g_category, "Error in parent ptr calc");
            c->parentObject = below->currentObject;
        }
        c->value = particle->create(p->allocator);
        if (c->value == nullptr)
        {
            QEL_LOG_ERROR(g_category, "Error in mem alloc.");
            QelXmlParserSetMessage(&p->xmlParser, "Error in mem alloc.");
            p->errorState = QEL_XSD_ERROR_FAILED;
            return nullptr;
        }
        if (particle->createItem != nullptr)
        {
            c->item = particle->createItem(p->allocator);
            if (c->item == nullptr)
            {
                QEL_LOG_ERROR(g_category, "Error in mem alloc.");
                QelXmlParserSetMessage(&p->xmlParser, "Error in mem alloc.");
                p->errorState = QEL_XSD_ERROR_FAILED;
                return nullptr;
            }
            c->currentObject = c->item;
        }
        else
        {
            c->currentObject = c->value;
        }
    }
    else if (particle->kind == QEL_XSD_KIND_SEQUENCE && below != nullptr)
    {
        // Below a repeated element the members belong to the occurrence being built, so the
        // sequence works on the item and not on the list that will take it.
        c->value = AllowsMany(below->particle) ? below->item : below->value;
        c->currentObject = below->currentObject;
        c->parentObject = below->parentObject;
    }
    else if (below != nullptr)
    {
        c->parentObject = below->parentObject;
        c->currentObject = below->currentObject;
        c->value = below->value;
    }
    return c;
}

// Ends a context and hands its value to the parent. The order matters: Deactivate appends the last
// item, then the value is stored through modify, and only after that is the value destroyed.
void Pop(QelXsdParser* p)
{
    QelXsdParserCtxt* c = Top(p);
    if (c == nullptr)
        return;
    Deactivate(p, c);
    // From here on Top is the parent, while c still points to the slot that was just left. Nothing
    // may be pushed until c is done with.
    --p->contextCount;
    if (p->errorState == QEL_XSD_ERROR_NONE && c->complete)
    {
        // Data climbs one level with each Pop, so a group counts as present as soon as something
        // inside it was completed.
        if (QelXsdParserCtxt* top = Top(p))
            top->hasData = true;
        if (c->particle->modify != nullptr && c->value != nullptr &&
            !c->particle->modify(c->parentObject, c->value))
        {
            QEL_LOG_ERROR(g_category, "Error in storing a value");
            p->errorState = QEL_XSD_ERROR_FAILED;
        }
    }
    // Runs after a failed parse too, when nothing was stored. A borrowed value is left alone
    // because its particle has no create function; another context owns it.
    if (c->particle->create != nullptr && c->value != nullptr && c->particle->destroy != nullptr)
        c->particle->destroy(c->value, p->allocator);
    // An item is left here only if the context was already inactive, as Deactivate then returns at
    // once. The root is in that state right after it is pushed.
    if (c->item != nullptr && c->particle->destroyItem != nullptr)
        c->particle->destroyItem(c->item, p->allocator);
    c->value = c->item = c->currentObject = nullptr;
}

// The first occurrence uses the context as Push left it; a later one closes the previous
// occurrence and opens a new one. The count goes up before the caller has checked maxOccurs, and
// the caller takes it back when the match is refused.
void StartNewOccurrence(QelXsdParser* p, QelXsdParserCtxt* c)
{
    if (c->count != 0 && !c->inactive)
    {
        Deactivate(p, c);
        Activate(p, c);
    }
    ++c->count;
}

// Names are compared without a prefix, because CopyStripped has removed it. A particle can have a
// second, short name, and a wildcard takes any name.
bool NameMatches(const QelXsdParticle* particle, const QelString* name)
{
    if (particle->wildcard)
        return true;
    if (QelStringEqualCStr(name, particle->name))
        return true;
    return particle->shortName != nullptr && QelStringEqualCStr(name, particle->shortName);
}

// Declared ahead because the two search functions call each other: a list searches its parts, and
// a part may be a list again.
const QelXsdParticle* FindElemByName(QelXsdParser* p, const QelString* name, int* status);

// Tries the parts that follow c->index, pushing each one and popping it again if it does not
// match. On success the contexts down to the matched element stay on the stack. The index survives
// between tags, so a sequence resumes at the part after the one that matched last.
const QelXsdParticle* FindElemInList(QelXsdParser* p, QelXsdParserCtxt* c, const QelString* name,
                                     int* status)
{
    if (*status != kNotHere)
        return nullptr;
    const bool isChoice = c->particle->kind == QEL_XSD_KIND_CHOICE;
    for (;;)
    {
        ++c->index;
        // Running out of parts leaves the status at kNotHere, which lets the caller start the
        // group again or leave it.
        if (c->index >= c->particle->partCount)
            return nullptr;
        if (Push(p, c->particle->parts[c->index]) == nullptr)
        {
            *status = kHardFailure;
            return nullptr;
        }
        const QelXsdParticle* found = FindElemByName(p, name, status);
        if (found != nullptr)
            return found;
        Pop(p);
        if (*status == kNotHere)
            continue;
        // An alternative that could not begin does not rule out the others, so a choice moves on
        // to the next part. In a sequence the same answer is final, and it is turned into a hard
        // failure below.
        if (*status == kCannotStart && isChoice)
        {
            *status = kNotHere;
            continue;
        }
        if (*status == kCannotStart)
            *status = kHardFailure;
        return nullptr;
    }
}

// Sets the status and the message but not errorState. FindElemByName relies on this difference,
// because a sequence may still turn the failure into kCannotStart.
void FailOccurrences(QelXsdParser* p, const QelXsdParserCtxt* c, int* status)
{
    *status = kHardFailure;
    SetMessage(p, "Occurrences of %s < %d", c->particle->name, c->particle->minOccurs);
}

// A match refused because its group already reached its maximum leaves the
// contexts pushed on the way to it: take them off again.
void PopTo(QelXsdParser* p, int32_t depth)
{
    // This also removes a context whose Push failed after it had been counted.
    while (p->contextCount > depth)
        Pop(p);
}

// Looks for the name at the top context and below it. On a match the particle is returned and its
// context is on top; otherwise the result is NULL, status tells why, and the stack is back at its
// depth on entry.
const QelXsdParticle* FindElemByName(QelXsdParser* p, const QelString* name, int* status)
{
    QelXsdParserCtxt* c = Top(p);
    const int32_t depth = p->contextCount;
    const QelXsdParticle* particle = c->particle;
    switch (particle->kind)
    {
    case QEL_XSD_KIND_ELEMENT:
    {
        // Counts the attempt before knowing whether the name fits. With maxOccurs 3 the fourth
        // attempt raises the count to 4, is refused, and the count goes back to 3.
        StartNewOccurrence(p, c);
        if (NameMatches(particle, name) && c->count <= particle->maxOccurs)
        {
            // The kept name serves the messages of EndElemHdlr, so a long one is simply cut to fit
            // with its terminator.
            const size_t n = QelStringGetLength(name) < QEL_XSD_MATCHED_NAME_SIZE - 1
                                 ? QelStringGetLength(name)
                                 : QEL_XSD_MATCHED_NAME_SIZE - 1;
            memcpy(c->matchedName, QelStringGetCStr(name), n);
            c->matchedName[n] = '\0';
            return particle;
        }
        --c->count;
        // With minOccurs 2 and one occurrence so far, another name fails here, even inside a
        // choice, because the count is no longer 0. With no occurrence at all, an element inside a
        // choice merely is not here.
        if (c->count >= particle->minOccurs || (c->inChoice && c->count == 0))
        {
            *status = kNotHere;
        }
        else
        {
            FailOccurrences(p, c, status);
        }
        return nullptr;
    }
    case QEL_XSD_KIND_SEQUENCE:
    {
        const QelXsdParticle* found = nullptr;
        // An index of -1 means that no part was tried yet, so this search opens an occurrence of
        // the sequence. Otherwise the sequence is already under way and goes on behind its last
        // match without being counted again.
        if (c->index == -1)
        {
            StartNewOccurrence(p, c);
            found = FindElemInList(p, c, name, status);
            if (found != nullptr && c->count <= particle->maxOccurs)
                return found;
            PopTo(p, depth);
            --c->count;
        }
        else
        {
            found = FindElemInList(p, c, name, status);
            if (found != nullptr && c->count <= particle->maxOccurs)
                return found;
            PopTo(p, depth);
            // The rest of the parts did not match, so the sequence may begin again. For parts a, b
            // with maxOccurs 2 and the tags a, b, a: the last tag runs past b, the index goes back
            // to -1, the count becomes 2, and a matches as part 0.
            if (found == nullptr && *status == kNotHere && c->count < particle->maxOccurs)
            {
                c->index = -1;
                StartNewOccurrence(p, c);
                found = FindElemInList(p, c, name, status);
                if (found != nullptr && c->count <= particle->maxOccurs)
                    return found;
                PopTo(p, depth);
                --c->count;
            }
        }
        // A hard failure with errorState set comes from memory or from the context pool, and must
        // not be softened into an answer that lets the search go on.
        if (*status == kHardFailure && p->errorState != QEL_XSD_ERROR_NONE)
            return nullptr;
        // The search stopped at the first part, so nothing of this sequence was read. An enclosing
        // choice can then try its next alternative.
        if (c->index == 0)
        {
            *status = kCannotStart;
        }
        else if (c->count >= particle->minOccurs || (c->inChoice && c->count == 0))
        {
            *status = kNotHere;
        }
        else
        {
            FailOccurrences(p, c, status);
        }
        return nullptr;
    }
    case QEL_XSD_KIND_CHOICE:
    {
        // Each occurrence of a choice may take any alternative, so the search begins again at the
        // first part, unlike in a sequence.
        c->index = -1;
        StartNewOccurrence(p, c);
        const QelXsdParticle* found = FindElemInList(p, c, name, status);
        if (found != nullptr && c->count <= particle->maxOccurs)
            return found;
        PopTo(p, depth);
        if (*status == kHardFailure && p->errorState != QEL_XSD_ERROR_NONE)
            return nullptr;
        --c->count;
        // A choice that was never taken is reported as not here even if minOccurs asks for it;
        // only one that occurred too few times fails.
        if (c->count < particle->minOccurs && c->count != 0)
        {
            FailOccurrences(p, c, status);
        }
        else
        {
            *status = kNotHere;
        }
        return nullptr;
    }
    default:
        *status = kNotHere;
        return nullptr;
    }
}

// Pushes the content model (choice first, else sequence) of a type.
bool PushContent(QelXsdParser* p, const QelXsdTypeInfo* type)
{
    const QelXsdParticle* content = type->choice != nullptr ? type->choice : type->sequence;
    // Nothing is pushed for a type without content. An open element then stays on top, and
    // StartElemHdlr refuses the tag found inside it.
    if (content == nullptr)
        return true;
    return Push(p, content) != nullptr;
}

const QelXsdTypeInfo* ElementType(const QelXsdParserCtxt* c)
{
    return c->particle->type;
}

// The attributes of a type are its own followed by those of its extension
// bases (a derived record begins with its base, so the base's setters work
// on it). Visits them in that order with a running index.
template <typename Fn> void ForEachAttr(const QelXsdTypeInfo* type, Fn&& fn)
{
    // The index runs on across the bases: if a type has 2 attributes of its own, the first one of
    // its base has index 2. The bits of missingAttrs use these numbers. The walk stops when fn
    // returns true.
    int32_t index = 0;
    for (; type != nullptr;
         type = type->extensionBase != nullptr ? type->extensionBase->type : nullptr)
        for (int32_t i = 0; i < type->attrCount; ++i, ++index)
            if (fn(type->attrs[i], index))
                return;
}

// Index of the attribute named `name`, else -1 with the wildcard attribute
// (if any) in *attr.
int32_t FindAttr(const QelXsdTypeInfo* type, const QelString* name, const QelXsdAttrInfo** attr)
{
    int32_t found = -1;
    *attr = nullptr;
    ForEachAttr(type,
                [&](const QelXsdAttrInfo* a, int32_t index)
                {
                    if (QelStringEqualCStr(name, a->name))
                    {
                        *attr = a;
                        found = index;
                        return true;
                    }
                    return false;
                });
    // The wildcard attribute is looked for only after the whole chain has no match by name, so a
    // named attribute of a base wins over a wildcard in the derived type.
    if (*attr == nullptr)
        ForEachAttr(type,
                    [&](const QelXsdAttrInfo* a, int32_t)
                    {
                        if (a->use != QEL_XSD_USE_ANY)
                            return false;
                        *attr = a;
                        return true;
                    });
    return found;
}

// True where markup is kept as text: in an element matched by a wildcard, and in tags nested
// inside an element of type TypeInfo_xsanyType.
bool InWildcardContent(const QelXsdParser* p, const QelXsdParserCtxt* c)
{
    return c->particle->wildcard || (p->wildcardMode && p->wildcardDepth != 0);
}

// Element text and rebuilt raw XML that cannot grow fail the document rather
// than lose what was read.
bool Grew(QelXsdParser* p, bool ok)
{
    if (!ok)
    {
        QEL_LOG_ERROR(g_category, "Error in appending text");
        p->errorState = QEL_XSD_ERROR_FAILED;
    }
    return ok;
}

// A failure partway leaves a piece of the tag in out, but Grew then sets errorState, so that text
// is never stored.
bool AppendTag(QelXsdParser* p, QelString* out, const char* open, const QelString* name,
               const char* close)
{
    return Grew(p, QelStringAppendCStr(out, open) != nullptr &&
                       QelStringAppend(out, name) != nullptr &&
                       QelStringAppendCStr(out, close) != nullptr);
}

// The result is false in every case, so that a handler can report the error and return in one
// statement.
bool NotFound(QelXsdParser* p, const QelString* stripped)
{
    SetMessage(p, "Could not find element %s in schema", QelStringGetCStr(stripped));
    p->errorState = QEL_XSD_ERROR_FAILED;
    return false;
}

// Leaves the local name in the shared scratch string, which the next start or end tag overwrites.
// For "soap:Body" the colon is at 4, the first five characters go, and "Body" remains. A name
// without a colon is kept whole.
bool CopyStripped(QelXsdParser* p, const QelString* name, const char* handler)
{
    if (QelStringAssign(&p->scratch, name) == nullptr)
    {
        p->errorState = QEL_XSD_ERROR_FAILED;
        QEL_LOG_ERROR(g_category, "%s<%s>: StringConstructCopy failed.", handler,
                      QelStringGetCStr(name));
        return false;
    }
    const size_t colon = QelStringFindFirstOfChar(&p->scratch, 0, ':');
    if (colon != QEL_STRING_NPOS)
        QelStringEraseSubstring(&p->scratch, 0, colon + 1);
    return true;
}

// Finds the particle for a new tag and leaves its context on top, marked open. The schema is
// searched from the current position, leaving finished groups one by one, until a particle takes
// the name or the parent element is reached.
bool StartElemHdlr(QelXmlParser* xml, const QelString* name)
{
    QelXsdParser* p = ParserOf(xml);
    if (p->errorState != QEL_XSD_ERROR_NONE)
    {
        QEL_LOG_ERROR(g_category, "Start<%s>:Parser already in error.", QelStringGetCStr(name));
        return false;
    }
    if (!CopyStripped(p, name, "Start"))
        return false;
    const QelString* stripped = &p->scratch;
    QEL_LOG_INFO(g_category, "%d. Processing B<%s>", ++g_beginCounter, QelStringGetCStr(name));
    QEL_LOG_INFO(g_category, "Converted name = <%s>", QelStringGetCStr(stripped));

    QelXsdParserCtxt* top = Top(p);
    if (top == nullptr)
    {
        QEL_LOG_ERROR(g_category, "%s: NULL context.", "StartElemHdlr");
        return NotFound(p, stripped);
    }
    // Inside raw content tags are not looked up in the schema; only their depth is counted, so
    // that EndElemHdlr can tell which end tag closes the element itself.
    if (p->wildcardMode)
    {
        ++p->wildcardDepth;
    }
    else
    {
        // The top element was closed but kept, as the next tag may be another occurrence of it. It
        // is opened again before the search; if the name differs, the new item is dropped without
        // having been appended.
        if (top->inactive)
        {
            Activate(p, top);
        }
        else if (top->particle->kind == QEL_XSD_KIND_ELEMENT ||
                 top->particle->kind == QEL_XSD_KIND_EXTENSION)
        {
            const QelXsdTypeInfo* type = ElementType(top);
            if (type == nullptr)
            {
                QEL_LOG_ERROR(g_category, "Null Type from Context.");
                return NotFound(p, stripped);
            }
            // The extension bases are pushed once for each occurrence. If D extends B and B
            // extends A, the contexts for B and A go on the stack in that order, and A's content
            // is then pushed on top, so A's elements are matched first.
            if (top->first)
            {
                top->first = false;
                // The deepest base's content comes first.
                while (type->extensionBase != nullptr)
                {
                    if (Push(p, type->extensionBase) == nullptr)
                        return false;
                    type = type->extensionBase->type;
                }
            }
            if (!PushContent(p, type))
                return false;
        }
        // An element that is still open is the parent of this tag: the tag
        // is matched inside its content, never as its sibling.
        int status = kNotHere;
        if (Top(p)->open)
            return NotFound(p, stripped);
        const QelXsdParticle* found = FindElemByName(p, stripped, &status);
        // Every round pops a context; the bound only guards against a table
        // that would make the search go round in circles.
        for (int rounds = 0; found == nullptr && status != kHardFailure; ++rounds)
        {
            if (rounds > 4 * QEL_XSD_MAX_CONTEXTS)
                return NotFound(p, stripped);
            QelXsdParserCtxt* popped = Top(p);
            // Taken before Pop because the climbing below may push a new context into the same
            // slot.
            const int32_t poppedKind = popped->particle->kind;
            Pop(p);
            if (Top(p) == nullptr)
                return NotFound(p, stripped);
            // Climb out of finished extension bases. When a base's content is
            // done, the type that extends it continues with its own content.
            bool baseDone = poppedKind == QEL_XSD_KIND_EXTENSION;
            // For D extending B the stack is D, the extension B, and B's content. When B's content
            // is done it is popped, the extension follows, and D is on top with baseDone set, so
            // D's own content is pushed and searched next.
            for (;;)
            {
                QelXsdParserCtxt* t = Top(p);
                if (t == nullptr)
                    return NotFound(p, stripped);
                if (t->particle->kind == QEL_XSD_KIND_EXTENSION && !baseDone)
                {
                    Pop(p);
                    baseDone = true;
                    continue;
                }
                if (baseDone &&
                    (t->particle->kind == QEL_XSD_KIND_EXTENSION ||
                     t->particle->kind == QEL_XSD_KIND_ELEMENT) &&
                    !t->inactive && t->particle->type != nullptr &&
                    t->particle->type->extensionBase != nullptr)
                {
                    if (!PushContent(p, t->particle->type))
                        return false;
                }
                break;
            }
            if (p->errorState != QEL_XSD_ERROR_NONE)
                return false;
            // Popping has reached the element that encloses this tag and its content has no place
            // for it, so climbing further would match the tag outside its parent.
            if (Top(p)->open)
                return NotFound(p, stripped);
            status = kNotHere;
            found = FindElemByName(p, stripped, &status);
        }
        if (found == nullptr)
        {
            // A failure that set the error state (no memory, no context left)
            // keeps its own message.
            if (p->errorState != QEL_XSD_ERROR_NONE)
                return false;
            return NotFound(p, stripped);
        }
        top = Top(p);
        // The element itself was matched by the schema and has depth 0; raw handling begins with
        // its children.
        if (top->particle->type == &TypeInfo_xsanyType)
        {
            p->wildcardMode = true;
            p->wildcardDepth = 0;
        }
    }
    top = Top(p);
    // Only an element matched by the schema is marked open. Nested raw tags have no context of
    // their own and are followed by wildcardDepth alone.
    if (!p->wildcardMode || p->wildcardDepth == 0)
        top->open = true;
    // A wildcard element keeps its own tag in the text. For a plain anyType element v, the input
    // <v><a>t</a></v> keeps just <a>t</a>. The name is written with its prefix, not the stripped
    // one.
    if (top->particle->wildcard || p->wildcardDepth != 0)
    {
        if (!AppendTag(p, &top->text, "<", name, ""))
            return false;
    }
    else
    {
        // One bit stands for each required attribute: with indexes 0 and 2 required the mask is 5.
        // AttrHdlr clears the bits and EndOfStartElemHdlr checks that none is left. Indexes from
        // 64 on have no bit and are not followed.
        top->missingAttrs = 0;
        ForEachAttr(ElementType(top),
                    [&](const QelXsdAttrInfo* a, int32_t index)
                    {
                        if (a->use == QEL_XSD_USE_REQUIRED && index < 64)
                            top->missingAttrs |= uint64_t{1} << index;
                        return false;
                    });
    }
    return true;
}

// Stores an attribute through its setter, or writes it into the raw text when the element's markup
// is being kept.
bool AttrHdlr(QelXmlParser* xml, const QelString* name, const QelString* value)
{
    QelXsdParser* p = ParserOf(xml);
    QEL_LOG_DEBUG(g_category, "%d. Processing A<%s>=<%s>", ++g_attrCounter, QelStringGetCStr(name),
                  QelStringGetCStr(value));
    // The test covers both "xmlns" and names such as "xmlns:a". Declarations have no entry in the
    // attribute tables, so without this they would fail as unknown attributes.
    if (strncasecmp(QelStringGetCStr(name), "xmlns", 5) == 0)
    {
        QEL_LOG_DEBUG(g_category, "Ignoring the namespcae attr %s=%s", QelStringGetCStr(name),
                      QelStringGetCStr(value));
        return true;
    }
    QelXsdParserCtxt* top = Top(p);
    if (top == nullptr)
        return false;
    if (!InWildcardContent(p, top))
    {
        const QelXsdAttrInfo* attr = nullptr;
        int32_t index = FindAttr(ElementType(top), name, &attr);
        if (attr == nullptr)
        {
            SetMessage(p, "Attribute \"%s\" NOT FOUND.", QelStringGetCStr(name));
            p->errorState = QEL_XSD_ERROR_FAILED;
            return false;
        }
        // The setter must reach the occurrence being built: the item of a repeated element, else
        // the value itself.
        void* target = AllowsMany(top->particle) ? top->item : top->value;
        if (target == nullptr || !attr->set(target, value, p->allocator))
        {
            QEL_LOG_ERROR(g_category, "Error in setting XML value");
            p->errorState = QEL_XSD_ERROR_FAILED;
            return false;
        }
        top->hasData = true;
        // A wildcard match has index -1 and clears no bit; shifting by a negative amount would be
        // undefined.
        if (index >= 0 && index < 64)
            top->missingAttrs &= ~(uint64_t{1} << index);
        return true;
    }
    // The value is escaped while it is written, so that a quote inside it does not end the
    // attribute in the kept text: a"b becomes a&quot;b.
    return AppendTag(p, &top->text, " ", name, "=\"") &&
           Grew(p, QelXsdParserPrintEscaped_(QelStringGetCStr(value), QelStringGetLength(value),
                                             &top->text) &&
                       QelStringAppendChar(&top->text, '"') != nullptr);
}

bool EndOfStartElemHdlr(QelXmlParser* xml, const QelString* name)
{
    QelXsdParser* p = ParserOf(xml);
    QelXsdParserCtxt* top = Top(p);
    if (top == nullptr)
        return false;
    if (!p->wildcardMode)
    {
        // The tag's attributes have all been handled by now, so any bit still set is a required
        // attribute that did not appear. Their names are logged before the document fails.
        if (top->missingAttrs != 0)
        {
            QEL_LOG_ERROR(g_category,
                          "Missing attributes for element <%s>:", QelStringGetCStr(name));
            ForEachAttr(ElementType(top),
                        [&](const QelXsdAttrInfo* a, int32_t index)
                        {
                            if (index < 64 && (top->missingAttrs & (uint64_t{1} << index)))
                                QEL_LOG_ERROR(g_category, "  \"%s\"", a->name);
                            return false;
                        });
            p->errorState = QEL_XSD_ERROR_FAILED;
            return false; // the tokenizer reports "Semantic error"
        }
    }
    else if (top->particle->wildcard || p->wildcardDepth != 0)
    {
        // Closes the tag that StartElemHdlr began with "<" and the name; the attributes were
        // written in between.
        return Grew(p, QelStringAppendChar(&top->text, '>') != nullptr);
    }
    return true;
}

// Collects text for the element on top. Nothing is converted yet, because one value can arrive in
// several calls.
bool CharHdlr(QelXmlParser* xml, const QelString* text)
{
    QelXsdParser* p = ParserOf(xml);
    QelXsdParserCtxt* top = Top(p);
    // Text between elements, such as the line breaks after a closed child, belongs to no value and
    // is dropped. Text before the first child does gather in the parent, but a complex type has no
    // leaf conversion that would read it.
    if (top == nullptr || top->inactive || top->particle->kind != QEL_XSD_KIND_ELEMENT)
        return true;
    QEL_LOG_DEBUG(g_category, "Appended [%s]\n", QelStringGetCStr(text));
    if (InWildcardContent(p, top))
    {
        // Character data comes in pieces, so a "]]>" may straddle two of
        // them; its ">" must still be escaped for the kept text to be XML.
        const char* data = QelStringGetCStr(text);
        size_t length = QelStringGetLength(text);
        const char* kept = QelStringGetCStr(&top->text);
        const size_t keptLength = QelStringGetLength(&top->text);
        // Looks back at the last one or two kept characters to see whether "]]" or "]" is waiting
        // for the rest of the mark.
        const bool oneBefore = keptLength >= 1 && kept[keptLength - 1] == ']';
        const bool twoBefore = oneBefore && keptLength >= 2 && kept[keptLength - 2] == ']';
        const char* prefix = nullptr;
        if (twoBefore && length >= 1 && data[0] == '>')
            prefix = "&gt;";
        else if (oneBefore && length >= 2 && data[0] == ']' && data[1] == '>')
            prefix = "]&gt;";
        if (prefix != nullptr)
        {
            // These characters are already covered by the prefix and must not be written twice. If
            // "x]" is kept and "]>y" arrives, "]&gt;" is added, two characters are skipped and "y"
            // follows, giving "x]]&gt;y".
            const size_t used = prefix[0] == ']' ? 2 : 1;
            if (!Grew(p, QelStringAppendCStr(&top->text, prefix) != nullptr))
                return false;
            data += used;
            length -= used;
        }
        return Grew(p, QelXsdParserPrintEscaped_(data, length, &top->text));
    }
    return Grew(p, QelStringAppend(&top->text, text) != nullptr);
}

// Finds the type whose leaf conversion reads the element's text: the type itself, the type it
// restricts, or the same two steps on its extension bases. NULL means that no conversion applies,
// and EndElemHdlr treats the element as a complex type.
const QelXsdTypeInfo* LeafOwner(const QelXsdTypeInfo* type)
{
    while (type != nullptr)
    {
        if (type->leafType != nullptr)
            return type;
        if (type->restrictedType != nullptr && type->restrictedType->leafType != nullptr)
            return type->restrictedType;
        if (type->extensionBase == nullptr)
            return nullptr;
        type = type->extensionBase->type;
    }
    return nullptr;
}

// Hands over the finished root. With a callback the value still belongs to the root context, and
// the reset destroys it right after the call, so the callback must not keep pointers into it. The
// reset also makes the parser ready for another root.
void DeliverRoot(QelXsdParser* p)
{
    QelXsdParserCtxt* root = Top(p);
    void* value = root->value;
    if (p->rootCallback != nullptr)
    {
        // A callback that returns false is only logged; it does not stop the parse.
        if (!p->rootCallback(p, value, p->rootCallbackData))
            QEL_LOG_ERROR(g_category, "In packet callback.");
        QelXsdParserReset(p);
    }
    else
    {
        p->result = value;
        // Ownership moves to p->result. If the context kept the pointer, Pop would destroy the
        // value as well.
        root->value = nullptr;
        root->currentObject = nullptr;
    }
}

// Completes the open element: converts and checks its text, closes the occurrence, and delivers
// the root once nothing else is on the stack.
bool EndElemHdlr(QelXmlParser* xml, const QelString* name)
{
    QelXsdParser* p = ParserOf(xml);
    if (p->errorState != QEL_XSD_ERROR_NONE)
    {
        QEL_LOG_ERROR(g_category, "End<%s>:Parser is in error.", QelStringGetCStr(name));
        return false;
    }
    if (QelStringAssign(&p->scratch, name) == nullptr)
    {
        p->errorState = QEL_XSD_ERROR_FAILED;
        QEL_LOG_ERROR(g_category, "Start<%s>: StringConstructCopy failed.", QelStringGetCStr(name));
        return false;
    }
    QEL_LOG_INFO(g_category, "%d. Processing E<%s>", ++g_endCounter, QelStringGetCStr(name));

    // Closed children and finished groups may still lie above the element that ends here. Popping
    // them stores their values in their parents, which has to happen before the element itself is
    // closed.
    while (Top(p) != nullptr && !(Top(p)->particle->kind == QEL_XSD_KIND_ELEMENT && Top(p)->open))
        Pop(p);
    QelXsdParserCtxt* top = Top(p);
    // With no open element left the end tag has no partner. The pops above can also have failed
    // while storing a value.
    if (top == nullptr || p->errorState != QEL_XSD_ERROR_NONE)
    {
        p->errorState = QEL_XSD_ERROR_FAILED;
        return false;
    }
    // This tag ends a nested raw element; the element that owns the text stays open.
    if (p->wildcardMode && p->wildcardDepth > 0)
    {
        --p->wildcardDepth;
        return AppendTag(p, &top->text, "</", name, ">");
    }
    p->wildcardMode = false;
    top->open = false;
    if (top->particle->wildcard && !AppendTag(p, &top->text, "</", name, ">"))
        return false;
    void* target = AllowsMany(top->particle) ? top->item : top->value;
    const QelXsdTypeInfo* owner = LeafOwner(ElementType(top));
    if (owner == nullptr)
    {
        // An element of complex type is an occurrence even without content
        // (a list item whose members are all optional): it is appended like
        // any other item instead of going missing.
        top->complete = true;
        top->hasData = true;
    }
    else if (target != nullptr)
    {
        if (!owner->leafType->convert(target, &top->text, p->allocator))
        {
            QEL_LOG_ERROR(g_category, "Error in data conversion of %s", top->matchedName);
            p->errorState = QEL_XSD_ERROR_FAILED;
            return false;
        }
        const QelXsdTypeInfo* v = ElementType(top);
        // Follows the restrictions to a type with a leaf. The comparison with v ends the walk at a
        // type that names itself, which would otherwise loop for ever. If nothing is found, the
        // owner from LeafOwner is used.
        while (v != nullptr && v->leafType == nullptr)
            v = v->restrictedType != v ? v->restrictedType : nullptr;
        if (v == nullptr)
            v = owner;
        if (!v->leafType->validate(v->restriction, target))
        {
            SetMessage(p, "Validation failure for value of %s", top->matchedName);
            p->errorState = QEL_XSD_ERROR_FAILED;
            return false;
        }
        top->hasData = true;
    }
    // The context stays on the stack after this, so that a following element of the same name can
    // join it; the value reaches the parent when the context is popped.
    Deactivate(p, top);
    // A single alternative completes one occurrence of its choice. A
    // repeated alternative stays, so that its next occurrence joins it.
    if (p->contextCount >= 2 &&
        p->contexts[p->contextCount - 2].particle->kind == QEL_XSD_KIND_CHOICE &&
        !AllowsMany(top->particle))
    {
        Pop(p);
        Deactivate(p, Top(p));
    }
    // Only the root context is left, so the tag that just ended was the root's.
    if (p->contextCount == 1)
        DeliverRoot(p);
    return true;
}

// Pops every context and destroys a root value nobody took.
void PopAll(QelXsdParser* p)
{
    // Both callers set errorState to QEL_XSD_ERROR_RESETTING first. Pop then only frees and does
    // not store half-built values in their parents.
    while (p->contextCount > 0)
        Pop(p);
    if (p->result != nullptr && p->schema != nullptr && p->schema->root->destroy != nullptr)
        p->schema->root->destroy(p->result, p->allocator);
    p->result = nullptr;
}

// Reads from a pair of pointers: the first is the next byte and moves on, the second is the end.
// The end is found by position, so a zero byte in the text does not stop the reading.
int ReadCharFromBuffer_(QelUtf8Stream* stream, uint8_t* byte)
{
    auto* cursor = static_cast<const char**>(stream->data);
    if (cursor[0] >= cursor[1])
        return QEL_UTF8_STREAM_END;
    *byte = static_cast<uint8_t>(*cursor[0]++);
    return QEL_UTF8_STREAM_OK;
}

} // namespace

// Prepares the strings, the tokenizer and the root context, in that order. When NULL is returned
// everything has been taken down again, so the caller must not destruct the parser, only release
// its memory.
QelXsdParser* QelXsdParserConstruct(QelXsdParser* parser, const QelXsdSchema* schema,
                                    QelAllocator* allocator)
{
    parser->errorState = QEL_XSD_ERROR_NONE;
    parser->contextCount = 0;
    parser->allocator = allocator;
    parser->result = nullptr;
    parser->rootCallback = nullptr;
    parser->rootCallbackData = nullptr;
    parser->errorCallback = nullptr;
    parser->errorCallbackData = nullptr;
    parser->schema = schema;
    parser->wildcardMode = false;
    parser->wildcardDepth = 0;
    for (QelXsdParserCtxt& c : parser->contexts)
    {
        // Clears the whole slot before the string is constructed inside it; the other way round
        // the string would be wiped.
        memset(static_cast<void*>(&c), 0, sizeof c);
        QelStringConstructDefault(&c.text, allocator);
    }
    QelStringConstructDefault(&parser->scratch, allocator);
    if (QelXmlParserConstruct(&parser->xmlParser, 4, parser, allocator) == nullptr)
    {
        for (QelXsdParserCtxt& c : parser->contexts)
            QelStringDestruct(&c.text);
        QelStringDestruct(&parser->scratch);
        return nullptr;
    }
    QelXmlParserRegisterStartOfStartTagCallback(&parser->xmlParser, StartElemHdlr);
    QelXmlParserRegisterEndOfStartTagCallback(&parser->xmlParser, EndOfStartElemHdlr);
    QelXmlParserRegisterEndTagCallback(&parser->xmlParser, EndElemHdlr);
    QelXmlParserRegisterAttributeCallback(&parser->xmlParser, AttrHdlr);
    QelXmlParserRegisterContentCallback(&parser->xmlParser, CharHdlr);
    // Push can write a message into the XML parser, so the root is pushed only after that parser
    // has been constructed.
    QelXsdParserCtxt* root =
        schema != nullptr && schema->root != nullptr ? Push(parser, schema->root) : nullptr;
    if (root == nullptr)
    {
        QEL_LOG_ERROR(g_category, "No root element found in schema.");
        QelXmlParserSetMessage(&parser->xmlParser, "No root element found in schema.");
        parser->errorState = QEL_XSD_ERROR_FAILED;
        QelXsdParserDestruct(parser);
        return nullptr;
    }
    // Makes the first tag match the root itself. If the root were active, StartElemHdlr would take
    // it for the parent and look for the tag in its content.
    root->inactive = true;
    return parser;
}

void QelXsdParserDestruct(QelXsdParser* parser)
{
    QelXmlParserDestruct(&parser->xmlParser);
    // Keeps Pop from storing anything while the contexts are taken down. The strings of the
    // contexts go last, because popping still empties them.
    parser->errorState = QEL_XSD_ERROR_RESETTING;
    PopAll(parser);
    for (QelXsdParserCtxt& c : parser->contexts)
        QelStringDestruct(&c.text);
    QelStringDestruct(&parser->scratch);
}

// Throws away the values built so far, including a result nobody has taken, and starts again with
// an inactive root. The registered callbacks are kept.
void QelXsdParserReset(QelXsdParser* parser)
{
    parser->errorState = QEL_XSD_ERROR_RESETTING;
    PopAll(parser);
    parser->wildcardMode = false;
    parser->wildcardDepth = 0;
    QelXsdParserCtxt* root = Push(parser, parser->schema->root);
    if (root != nullptr)
        root->inactive = true;
    parser->errorState = root != nullptr ? QEL_XSD_ERROR_NONE : QEL_XSD_ERROR_FAILED;
}

// An error left by an earlier document is cleared first, so a failed parse does not block the next
// one. Without a root callback the object stays in the parser, and the next reset or the
// destructor destroys it.
bool QelXsdParserParse(QelXsdParser* parser, QelUtf8Stream* stream)
{
    if (parser->errorState != QEL_XSD_ERROR_NONE)
        QelXsdParserReset(parser);
    if (!QelXmlParserParse(&parser->xmlParser, stream))
    {
        parser->errorState = QEL_XSD_ERROR_FAILED;
        return false;
    }
    return true;
}

// Removes any root callback, since the object would otherwise go there instead of into result. The
// returned object belongs to the caller; NULL means that parsing failed or that no root element
// was completed.
void* QelXsdParserSynchronizedParse(QelXsdParser* parser, QelUtf8Stream* stream)
{
    parser->rootCallback = nullptr;
    parser->rootCallbackData = nullptr;
    if (!QelXmlParserParse(&parser->xmlParser, stream))
        return nullptr;
    void* result = parser->result;
    // Cleared so that PopAll does not destroy the object that was given away.
    parser->result = nullptr;
    return result;
}

// The callback is looked up when a root ends, so it can be changed between documents. NULL brings
// back delivery through the parser's result.
void QelXsdParserRegisterRootCallback(QelXsdParser* parser, QelXsdRootCallback callback, void* data)
{
    parser->rootCallback = callback;
    parser->rootCallbackData = data;
}

void QelXsdParserGetXsdRootCallbackInfo(QelXsdParser* parser, QelXsdRootCallback* callback,
                                        void** data)
{
    // Either output may be NULL if the caller does not want it.
    if (callback != nullptr)
        *callback = parser->rootCallback;
    if (data != nullptr)
        *data = parser->rootCallbackData;
}

void QelXsdParserRegisterErrorCallback(QelXsdParser* parser, QelXsdErrorCallback callback,
                                       void* data)
{
    parser->errorCallback = callback;
    parser->errorCallbackData = data;
}

QelAllocator* QelXsdParserGetAllocator(QelXsdParser* parser)
{
    return parser->allocator;
}

// Parses a text in memory with a parser made for this one call. The returned object comes from the
// given allocator and outlives the parser; the caller has to destroy it.
void* QelXmlRootCreateFromXmlWithLength_(const char* text, size_t length,
                                         const QelXsdSchema* schema, QelAllocator* allocator)
{
    if (text == nullptr || schema == nullptr || allocator == nullptr)
        return nullptr;
    // The parser is large (its context pool); keep it off the caller's stack.
    auto* parser =
        static_cast<QelXsdParser*>(QelAllocatorAllocate(allocator, sizeof(QelXsdParser)));
    if (parser == nullptr)
        return nullptr;
    void* result = nullptr;
    if (QelXsdParserConstruct(parser, schema, allocator) != nullptr)
    {
        // Start and end of the text for ReadCharFromBuffer_. The stream refers to this array, so
        // it has to live until the parse is over.
        const char* cursor[2] = {text, text + length};
        QelUtf8Stream stream;
        QelUtf8StreamConstruct(&stream, ReadCharFromBuffer_, cursor);
        result = QelXsdParserSynchronizedParse(parser, &stream);
        if (result == nullptr)
            QEL_LOG_ERROR(g_category, "%s", QelStringGetCStr(QelXsdParserGetMessage(parser)));
        // Comes after the message has been read, because the message belongs to the parser. It
        // runs only when the construction worked, while the memory is released in both cases.
        QelXsdParserDestruct(parser);
    }
    QelAllocatorDeallocate(allocator, parser, sizeof(QelXsdParser));
    return result;
}

void* QelXmlRootCreateFromXml_(const char* text, const QelXsdSchema* schema,
                               QelAllocator* allocator)
{
    // Checked here as well because strlen must not be given NULL.
    if (text == nullptr)
        return nullptr;
    return QelXmlRootCreateFromXmlWithLength_(text, strlen(text), schema, allocator);
}

namespace
{

bool QelXsdParserLogInit()
{
    // A category whose name can still be looked up is kept, so repeated calls do not register it
    // again. If the lookup finds nothing, a new one is registered.
    if (g_category == QEL_LOG_CATEGORY_INVALID || QelLogCategoryGetName(g_category) == nullptr)
        g_category = QelLogRegisterCategory("QelXsdParser", "XSD Parser");
    return g_category != QEL_LOG_CATEGORY_INVALID;
}

const QelInitTableEntry kXsdTable[] = {{QelXsdParserLogInit, nullptr}};
// Passed to both the initialize and the uninitialize call, which therefore work on the same count.
int g_xsdInitCount = 0;

} // namespace

bool QelXsdParserInitialize()
{
    return QelInitTableInitializeEx(kXsdTable, 1, &g_xsdInitCount);
}

void QelXsdParserUninitialize()
{
    QelInitTableUninitializeEx(kXsdTable, 1, &g_xsdInitCount);
}
