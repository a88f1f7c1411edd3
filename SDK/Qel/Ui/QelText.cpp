// Text runs: each form is rebuilt from the other on demand.
#include "QelText.h"

#include <cstdio>

#include "SDK/Qel/Utils/QelUtf8.h"
#include "SDK/Qel/Utils/QelVectorT.h"

// Keeps a run of text as UTF-8 and as 16-bit characters with a terminating NUL, each with a flag
// that says whether it is current. A setter stores one form and marks the other stale; a getter
// rebuilds the form it needs and then both are valid. Getters of text therefore write to the run,
// and threads that share one must lock even to read. The pointers they return lead into the run
// and hold only until its text changes. Font, color and opacity sit beside the text and do not
// affect the flags.
QEL_VECTOR_DEFINE(QelText)

namespace
{

// Rebuilds the 16-bit form from UTF-8; an invalid sequence gives an empty text.
bool RefreshDecoded(QelText* t)
{
    if (t->decodedValid)
        return true;
    const size_t length = QelStringGetLength(&t->text);
    const uint16_t zero = 0;
    // One element for each UTF-8 byte is enough, as no character takes more 16-bit units than
    // bytes; the extra one is for the NUL. "aé" is 3 bytes, so it gets 4 elements and needs 3.
    if (!QelVector_QelUint16Resize(&t->decoded, length + 1, &zero))
        return false;
    size_t count = 0;
    uint16_t* out = QelVector_QelUint16At(&t->decoded, 0);
    if (!QelUtf8Decode(QelStringGetCStr(&t->text), out, &count))
        count = 0;
    out[count] = 0;
    // Cuts the vector to the characters and their NUL, the size from which
    // QelTextGetDecodedTextLength works.
    QelVector_QelUint16Resize(&t->decoded, count + 1, &zero);
    // Set after a failed decoding too, so invalid UTF-8 is not decoded again at each call; the
    // UTF-8 form itself stays as it was.
    t->decodedValid = 1;
    return true;
}

// Rebuilds UTF-8 from the 16-bit form (at most 3 bytes per character).
bool RefreshText(QelText* t)
{
    if (t->textValid)
        return true;
    const size_t units = QelVector_QelUint16Size(&t->decoded);
    // The units include the NUL. Up to 85 units fit the local buffer (3 * 85 + 1 = 256); 86 need
    // 259 bytes from the allocator.
    const size_t room = 3 * units + 1;
    char small[256];
    char* buffer = room <= sizeof(small)
                       ? small
                       : static_cast<char*>(QelAllocatorAllocate(t->allocator, room));
    if (!buffer)
        return false;
    buffer[0] = '\0';
    size_t length = 0;
    // The encoder is given no length, so the NUL that the setters keep at the end has to stop it.
    if (units)
        length = QelUtf8Encode(QelVector_QelUint16AtConst(&t->decoded, 0), buffer);
    const bool ok = QelStringAssignCStrLen(&t->text, buffer, length) != nullptr;
    if (buffer != small)
        QelAllocatorDeallocate(t->allocator, buffer, room);
    // On failure the form stays stale, and the next getter tries again.
    if (ok)
        t->textValid = 1;
    return ok;
}

// Copies the forms and flags of other (each form only when it is valid).
bool CopyForms(QelText* t, const QelText* other)
{
    // A stale form is emptied and not copied; its flag is copied as stale below, so the next
    // getter rebuilds it from the other form.
    if (other->textValid ? !QelStringAssign(&t->text, &other->text)
                         : !QelStringAssignCStr(&t->text, ""))
        return false;
    if (other->decodedValid)
    {
        if (!QelVector_QelUint16Assign(&t->decoded, &other->decoded))
            return false;
    }
    else
        QelVector_QelUint16Clear(&t->decoded);
    t->textValid = other->textValid;
    t->decodedValid = other->decodedValid;
    // The user data is left out: a new copy starts with null and an assigned run keeps its own.
    QelFontAssign(&t->font, &other->font);
    t->color = other->color;
    t->opacity = other->opacity;
    return true;
}

} // namespace

QelText* QelTextConstruct(QelText* text, const char* utf8, const QelFont* font, QelTextColor color,
                          QelAllocator* allocator)
{
    text->allocator = allocator;
    if (!QelStringConstructCStr(&text->text, utf8 ? utf8 : "", allocator))
        return nullptr;
    // The 16-bit form starts empty and stale, and is built only when someone asks for it.
    QelVector_QelUint16ConstructDefault(&text->decoded, allocator);
    if (font)
        QelFontConstructCopy(&text->font, font);
    else if (!QelFontConstruct(&text->font, nullptr, 0, allocator))
    {
        QelStringDestruct(&text->text);
        return nullptr;
    }
    text->textValid = 1;
    text->decodedValid = 0;
    text->color = color;
    text->opacity = 255;
    text->userData = nullptr;
    return text;
}

QelText* QelTextConstructCopy(QelText* text, const QelText* other)
{
    text->allocator = other->allocator;
    // Every member is constructed before CopyForms, which assigns to them, and so that
    // QelTextDestruct can clean up after a failure.
    QelStringConstructDefault(&text->text, other->allocator);
    QelVector_QelUint16ConstructDefault(&text->decoded, other->allocator);
    QelSharedPtr_QelFontImplConstructDefault(&text->font);
    text->userData = nullptr;
    if (!CopyForms(text, other))
    {
        QelTextDestruct(text);
        return nullptr;
    }
    return text;
}

QelText* QelTextAssign(QelText* text, const QelText* other)
{
    if (text == other)
        return text;
    return CopyForms(text, other) ? text : nullptr;
}

void QelTextDestruct(QelText* text)
{
    QelStringDestruct(&text->text);
    QelVector_QelUint16Destruct(&text->decoded);
    QelFontDestruct(&text->font);
}

// Identity, not content: two runs with the same text and font are unequal.
bool QelTextEqual(const QelText* a, const QelText* b)
{
    return a == b;
}

// No run comes before another, so a sort by this order treats all of them as equivalent.
bool QelTextLess(const QelText*, const QelText*)
{
    return false;
}

void QelTextSetText(QelText* text, const char* utf8)
{
    // The flags change only once the new text is stored; after a failure they still describe the
    // forms as before.
    if (QelStringAssignCStr(&text->text, utf8 ? utf8 : ""))
    {
        text->textValid = 1;
        text->decodedValid = 0;
    }
}

void QelTextSetTextFormatted(QelText* text, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    QelTextSetTextVFormatted(text, format, args);
    va_end(args);
}

void QelTextSetTextVFormatted(QelText* text, const char* format, va_list args)
{
    if (QelStringAssignVFormatted(&text->text, format, args))
    {
        text->textValid = 1;
        text->decodedValid = 0;
    }
}

void QelTextSetDecodedText(QelText* text, const uint16_t* chars)
{
    size_t n = 0;
    while (chars[n])
        ++n;
    // Built aside, so that a failure leaves the run as it was.
    QelVector_QelUint16 fresh;
    // The range takes in the NUL, so "hi" is stored as 3 elements. As the copy is made before the
    // swap, chars may point into this run's own 16-bit text.
    if (!QelVector_QelUint16ConstructRange(&fresh, chars, chars + n + 1, text->allocator))
        return;
    QelVector_QelUint16Swap(&fresh, &text->decoded);
    QelVector_QelUint16Destruct(&fresh);
    text->decodedValid = 1;
    text->textValid = 0;
}

void QelTextSetDecodedTextString(QelText* text, const QelVector_QelUint16* chars)
{
    if (!QelVector_QelUint16Assign(&text->decoded, chars))
        return;
    // The vector carries its own terminating NUL; add one when it lacks it.
    if (QelVector_QelUint16Empty(&text->decoded) ||
        *QelVector_QelUint16BackConst(&text->decoded) != 0)
    {
        const uint16_t nul = 0;
        if (!QelVector_QelUint16PushBack(&text->decoded, &nul))
            return;
    }
    text->decodedValid = 1;
    text->textValid = 0;
}

const char* QelTextGetText(QelText* text)
{
    if (!RefreshText(text))
        return "";
    const char* s = QelStringGetCStr(&text->text);
    return s ? s : "";
}

// Counts UTF-8 bytes, not characters, and gives 0 when the form cannot be rebuilt.
size_t QelTextGetTextLength(QelText* text)
{
    return RefreshText(text) ? QelStringGetLength(&text->text) : 0;
}

const uint16_t* QelTextGetDecodedText(QelText* text)
{
    // Static, so the pointer outlives the call and callers get an empty text in place of null.
    static const uint16_t kEmpty[1] = {0};
    if (!RefreshDecoded(text) || QelVector_QelUint16Empty(&text->decoded))
        return kEmpty;
    return QelVector_QelUint16AtConst(&text->decoded, 0);
}

// The vector includes the terminating NUL, so its size is one more than
// QelTextGetDecodedTextLength reports.
const QelVector_QelUint16* QelTextGetDecodedTextString(QelText* text)
{
    RefreshDecoded(text);
    return &text->decoded;
}

size_t QelTextGetDecodedTextLength(QelText* text)
{
    // The test for an empty vector also keeps the subtraction below from wrapping round; "hi" has
    // 3 elements and gives 2.
    if (!RefreshDecoded(text) || QelVector_QelUint16Empty(&text->decoded))
        return 0;
    return QelVector_QelUint16Size(&text->decoded) - 1;
}

bool QelTextSetFont(QelText* text, const QelFont* font)
{
    if (font)
        return QelFontAssign(&text->font, font) != nullptr;
    // A null font selects the same font as a null one in QelTextConstruct. The font is a shared
    // pointer, so the run keeps its own reference when the local one is destructed.
    QelFont current;
    if (!QelFontConstruct(&current, nullptr, 0, text->allocator))
        return false;
    QelFontAssign(&text->font, &current);
    QelFontDestruct(&current);
    return true;
}

const QelFont* QelTextGetFont(const QelText* text)
{
    return &text->font;
}

void QelTextSetColor(QelText* text, QelTextColor color)
{
    text->color = color;
}

QelTextColor QelTextGetColor(const QelText* text)
{
    return text->color;
}

void QelTextSetOpacity(QelText* text, uint8_t opacity)
{
    text->opacity = opacity;
}

uint8_t QelTextGetOpacity(const QelText* text)
{
    return text->opacity;
}

void QelTextSetUserData(QelText* text, void* userData)
{
    text->userData = userData;
}

void* QelTextGetUserData(const QelText* text)
{
    return text->userData;
}
