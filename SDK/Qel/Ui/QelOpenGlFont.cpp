// The glyph cache and text measurement.
#include "QelOpenGlFont.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "QelUiInternal.h"

namespace
{

const QelGlApi* Gl()
{
    return QelGlGetApi();
}

// Zero bytes serve as the empty state: a new page is a row of NULL slots, and a new character has
// list and buffer 0. Gives NULL when the allocation fails.
template <typename T> T* AllocateZeroed(QelAllocator* allocator, size_t count)
{
    void* p = QelAllocatorAllocate(allocator, sizeof(T) * count);
    if (p)
        std::memset(p, 0, sizeof(T) * count);
    return static_cast<T*>(p);
}

// Buffer mode draws with the vertex array on while a run of characters is
// drawn; the string forms turn it on and off once around the whole run.
void BeginBufferRun()
{
    Gl()->EnableClientState(GL_VERTEX_ARRAY);
}

void EndBufferRun()
{
    // With a buffer left bound, a later VertexPointer call that passes an address would have it
    // taken as an offset.
    Gl()->BindBuffer(GL_ARRAY_BUFFER, 0);
    Gl()->DisableClientState(GL_VERTEX_ARRAY);
}

// A character that cannot be loaded is skipped and leaves the pen where it is, so the rest of the
// run is still drawn.
void DrawOne(QelOpenGlFont* cache, uint16_t code)
{
    QelOpenGlCharacter* c = QelOpenGlFontGetCharacter(cache, code);
    if (!c)
        return;
    if (cache->displayListMode)
    {
        // The list carries its own translation by the advance, so nothing more is needed here.
        Gl()->CallList(c->displayList);
        return;
    }
    if (c->vertexBuffer)
    {
        Gl()->BindBuffer(GL_ARRAY_BUFFER, c->vertexBuffer);
        Gl()->VertexPointer(2, GL_FLOAT, 0, nullptr);
        // Each outline byte became one coordinate and a vertex takes two: 12 bytes are 6 vertices,
        // or two triangles.
        Gl()->DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(c->outlineByteCount / 2));
    }
    // Outside the test above, so a blank such as a space, which has no buffer, still moves the
    // pen.
    Gl()->Translatef(c->metrics->advance, 0.0f, 0.0f);
}

template <typename Char> void DrawRun(QelOpenGlFont* cache, const Char* text)
{
    if (!cache->displayListMode)
        BeginBufferRun();
    // Going through the unsigned type keeps a char above 127 from being sign-extended: byte 0xE9
    // gives code 233, not 0xFFE9. Each element is one character code; UTF-8 sequences are not
    // decoded here.
    for (; *text; ++text)
        DrawOne(cache, static_cast<uint16_t>(static_cast<std::make_unsigned_t<Char>>(*text)));
    if (!cache->displayListMode)
        EndBufferRun();
}

template <typename Char>
void MeasureRun(QelTextRectangle* r, QelOpenGlFont* cache, const Char* text)
{
    // Widens the characters as DrawRun does, so measuring and drawing look up the same glyphs.
    for (; *text; ++text)
        QelTextRectangleAddWideChar(
            r, cache, static_cast<uint16_t>(static_cast<std::make_unsigned_t<Char>>(*text)));
}

} // namespace

QelOpenGlFont* QelOpenGlFontConstruct(QelOpenGlFont* cache, QelOpenGlContext* context,
                                      const QelFont* font, QelAllocator* allocator)
{
    // When the default font cannot be made, nothing else has been set up yet, so the caller has
    // just the storage to give back.
    if (font)
        QelFontConstructCopy(&cache->font, font);
    else if (!QelFontConstruct(&cache->font, nullptr, 0, allocator))
        return nullptr;
    QelOpenGlFontConstruct_(cache, context, allocator);
    return cache;
}

void QelOpenGlFontConstruct_(QelOpenGlFont* cache, QelOpenGlContext* context,
                             QelAllocator* allocator)
{
    // The page table must start out NULL, because both lookup and destruction take any other value
    // for an allocated page.
    std::fill(std::begin(cache->pages), std::end(cache->pages), nullptr);
    cache->context = context;
    cache->allocator = allocator;
    const QelOpenGlVersion* v = QelOpenGlContextGetVersion(context);
    // 1.4 gives display lists, 1.5 and 2.0 give vertex buffers, which entered the core in 1.5.
    // Major 0, a version that could not be read, falls back to lists.
    cache->displayListMode = v->major == 0 || (v->major == 1 && v->minor <= 4);
}

QelOpenGlFont* QelOpenGlFontCachesGet_(QelVector_QelVoidPtr* caches, QelOpenGlContext* context,
                                       const QelFont* font, QelAllocator* allocator)
{
    // A linear search by font equality, not by pointer, so equal fonts held by different texts
    // share one cache.
    for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(caches); ++i)
    {
        auto* cached = static_cast<QelOpenGlFont*>(*QelVector_QelVoidPtrAt(caches, i));
        if (QelFontEqual(&cached->font, font))
            return cached;
    }
    auto* cache =
        static_cast<QelOpenGlFont*>(QelAllocatorAllocate(allocator, sizeof(QelOpenGlFont)));
    if (!cache)
        return nullptr;
    if (!QelOpenGlFontConstruct(cache, context, font, allocator))
    {
        QelAllocatorDeallocate(allocator, cache, sizeof(QelOpenGlFont));
        return nullptr;
    }
    QelVoidPtr entry = cache;
    // A cache that is not in the list would never be found or freed again, so a failed append
    // undoes the construction.
    if (!QelVector_QelVoidPtrPushBack(caches, &entry))
    {
        QelOpenGlFontDestruct(cache);
        QelAllocatorDeallocate(allocator, cache, sizeof(QelOpenGlFont));
        return nullptr;
    }
    return cache;
}

void QelOpenGlFontCachesDestruct_(QelVector_QelVoidPtr* caches, QelAllocator* allocator)
{
    for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(caches); ++i)
    {
        auto* cache = static_cast<QelOpenGlFont*>(*QelVector_QelVoidPtrAt(caches, i));
        QelOpenGlFontDestruct(cache);
        QelAllocatorDeallocate(allocator, cache, sizeof(QelOpenGlFont));
    }
    QelVector_QelVoidPtrClear(caches);
}

// The sizes passed back match those of the allocations: one record per character and a full table
// of pointers per page, however few slots are filled.
void QelOpenGlFontDestruct(QelOpenGlFont* cache)
{
    for (QelOpenGlCharacter**& page : cache->pages)
    {
        if (!page)
            continue;
        for (size_t i = 0; i < QEL_FONT_PAGE_SIZE; ++i)
        {
            if (page[i])
            {
                QelOpenGlCharacterDestruct_(page[i]);
                QelAllocatorDeallocate(cache->allocator, page[i], sizeof(QelOpenGlCharacter));
            }
        }
        QelAllocatorDeallocate(cache->allocator, page,
                               sizeof(QelOpenGlCharacter*) * QEL_FONT_PAGE_SIZE);
        page = nullptr;
    }
    QelOpenGlFontDestruct_(cache);
    // Goes last, because the character records point at metrics that belong to the font's glyphs.
    QelFontDestruct(&cache->font);
}

void QelOpenGlFontDestruct_(QelOpenGlFont*) {}

void QelOpenGlCharacterDestruct_(QelOpenGlCharacter*) {}

QelFont* QelOpenGlFontGetFont(QelOpenGlFont* cache)
{
    return &cache->font;
}

float QelOpenGlFontGetAscent(const QelOpenGlFont* cache)
{
    return QelFontGetAscent(&cache->font);
}

float QelOpenGlFontGetDescent(const QelOpenGlFont* cache)
{
    return QelFontGetDescent(&cache->font);
}

// With QelOpenGlFontGetCharIndex_ this splits a code into page and slot: 321 gives page 2 and slot
// 65, as 2 * 128 + 65 = 321.
uint32_t QelOpenGlFontGetPageIndex_(uint16_t code)
{
    return code >> 7;
}

uint32_t QelOpenGlFontGetCharIndex_(uint16_t code)
{
    return code & 127u;
}

QelOpenGlCharacter* QelOpenGlFontGetCharacter(QelOpenGlFont* cache, uint16_t code)
{
    // A reference into the table, so that the assignment below stores the new page in the cache.
    QelOpenGlCharacter**& page = cache->pages[QelOpenGlFontGetPageIndex_(code)];
    if (!page)
    {
        page = AllocateZeroed<QelOpenGlCharacter*>(cache->allocator, QEL_FONT_PAGE_SIZE);
        if (!page)
            return nullptr;
    }
    QelOpenGlCharacter*& slot = page[QelOpenGlFontGetCharIndex_(code)];
    if (slot)
        return slot;
    auto* c = AllocateZeroed<QelOpenGlCharacter>(cache->allocator, 1);
    if (!c)
        return nullptr;
    // The slot is filled after this has succeeded. A failure therefore leaves it NULL, and the
    // next lookup starts over.
    if (!QelOpenGlCharacterConstruct_(c, cache, code))
    {
        QelAllocatorDeallocate(cache->allocator, c, sizeof(QelOpenGlCharacter));
        return nullptr;
    }
    slot = c;
    return c;
}

// Turns the font's byte outline into float vertices and puts them in a display list or a vertex
// buffer. The floats are temporary, and the context must be current.
bool QelOpenGlCharacterConstruct_(QelOpenGlCharacter* c, QelOpenGlFont* cache, uint16_t code)
{
    const QelFontGlyph* glyph = QelFontGetGlyph(&cache->font, code);
    if (!glyph)
    {
        QEL_LOG_ERROR(QelUiLogCategory_(), "Error reading font file: %s",
                      QelFontGetTypeface(&cache->font));
        return false;
    }
    const QelFontGlyphMetrics& m = glyph->metrics;
    // Borrowed from the font, which has to outlive this record.
    c->metrics = &glyph->metrics;
    c->outlineByteCount = glyph->outline ? glyph->outlineSize : 0;
    const uint32_t n = c->outlineByteCount;
    float* floats = nullptr;
    if (n > 0)
    {
        floats = static_cast<float*>(QelAllocatorAllocate(cache->allocator, n * sizeof(float)));
        if (!floats)
            return false;
        for (uint32_t i = 0; i < n; ++i)
        {
            // Outline bytes alternate x and y as fractions of the glyph's box, 0 at its minimum
            // and 255 at its maximum. With minX 0 and maxX 0.5, byte 51 gives 0.2 * 0.5 = 0.1.
            const float t = glyph->outline[i] / 255.0f;
            floats[i] =
                i % 2 == 0 ? t * (m.maxX - m.minX) + m.minX : t * (m.maxY - m.minY) + m.minY;
        }
    }
    if (cache->displayListMode)
    {
        c->displayList = Gl()->GenLists(1);
        Gl()->NewList(c->displayList, GL_COMPILE);
        Gl()->EnableClientState(GL_VERTEX_ARRAY);
        // Array state is set at once rather than recorded, and DrawArrays copies the vertices into
        // the list while it is compiled. The floats can therefore be freed below.
        Gl()->VertexPointer(2, GL_FLOAT, 0, floats);
        Gl()->DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(n / 2));
        Gl()->DisableClientState(GL_VERTEX_ARRAY);
        // Recorded for blank glyphs too, so calling the list advances the pen in every case.
        Gl()->Translatef(m.advance, 0.0f, 0.0f);
        Gl()->EndList();
    }
    else if (n > 0)
    {
        QelOpenGlContextGenBuffers(cache->context, 1, &c->vertexBuffer);
        QelOpenGlContextBindBuffer(cache->context, GL_ARRAY_BUFFER, c->vertexBuffer);
        QelOpenGlContextBufferData(cache->context, GL_ARRAY_BUFFER,
                                   static_cast<GLsizeiptr>(n * sizeof(float)), floats,
                                   GL_STATIC_DRAW);
        // DrawOne binds the buffer it needs itself, so none has to stay bound after a glyph is
        // built in the middle of a run.
        QelOpenGlContextBindBuffer(cache->context, GL_ARRAY_BUFFER, 0);
    }
    if (floats)
        QelAllocatorDeallocate(cache->allocator, floats, n * sizeof(float));
    return true;
}

void QelOpenGlFontDrawCharWide(QelOpenGlFont* cache, uint16_t code)
{
    // Code 0 is the terminator of a run, so it draws nothing.
    const uint16_t text[2] = {code, 0};
    if (code)
        DrawRun(cache, text);
}

void QelOpenGlFontDrawChar(QelOpenGlFont* cache, uint8_t code)
{
    QelOpenGlFontDrawCharWide(cache, code);
}

void QelOpenGlFontDrawStringWide(QelOpenGlFont* cache, const uint16_t* text)
{
    DrawRun(cache, text);
}

void QelOpenGlFontDrawString(QelOpenGlFont* cache, const char* text)
{
    DrawRun(cache, text);
}

bool QelOpenGlHasGlyphs_(const char* utf8)
{
    // A short-lived default font answers the question, so neither a cache nor a context is needed.
    // False also covers the case where that font cannot be made.
    QelFont font;
    if (!QelFontConstruct(&font, nullptr, 0, QelMallocAllocatorGet()))
        return false;
    const bool has = QelFontHasGlyphs(&font, utf8);
    QelFontDestruct(&font);
    return has;
}

bool QelOpenGlHasGlyphsWide_(const uint16_t* text)
{
    QelFont font;
    if (!QelFontConstruct(&font, nullptr, 0, QelMallocAllocatorGet()))
        return false;
    const bool has = QelFontHasGlyphsWide(&font, text);
    QelFontDestruct(&font);
    return has;
}

// ---------------------------------------------------------------- measuring

QelTextRectangle* QelTextRectangleConstruct(QelTextRectangle* r)
{
    QelTextRectangleClear(r);
    return r;
}

void QelTextRectangleClear(QelTextRectangle* r)
{
    *r = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1};
}

void QelTextRectangleDestruct(QelTextRectangle*) {}

double QelTextRectangleGetXPosition(const QelTextRectangle* r)
{
    return r->minX;
}

double QelTextRectangleGetYPosition(const QelTextRectangle* r)
{
    return r->minY;
}

double QelTextRectangleGetWidth(const QelTextRectangle* r)
{
    return r->maxX - r->minX;
}

double QelTextRectangleGetHeight(const QelTextRectangle* r)
{
    return r->maxY - r->minY;
}

// Where the next character would start, which differs from the right edge of the box when the
// advance and the glyph's extent differ.
double QelTextRectangleGetOriginX(const QelTextRectangle* r)
{
    return r->penX;
}

double QelTextRectangleGetOriginY(const QelTextRectangle* r)
{
    return r->penY;
}

void QelTextRectangleAddWideChar(QelTextRectangle* r, QelOpenGlFont* cache, uint16_t code)
{
    const QelOpenGlCharacter* c = QelOpenGlFontGetCharacter(cache, code);
    if (!c)
        return;
    const QelFontGlyphMetrics& m = *c->metrics;
    const double x0 = r->penX + m.minX, y0 = r->penY + m.minY;
    const double x1 = r->penX + m.maxX, y1 = r->penY + m.maxY;
    // The first box is taken as it is. Merging it with the initial zeros would pull the left edge
    // to 0 for a glyph that starts at 0.1.
    if (r->empty)
    {
        r->minX = x0;
        r->minY = y0;
        r->maxX = x1;
        r->maxY = y1;
        r->empty = 0;
    }
    else
    {
        r->minX = std::min(r->minX, x0);
        r->minY = std::min(r->minY, y0);
        r->maxX = std::max(r->maxX, x1);
        r->maxY = std::max(r->maxY, y1);
    }
    // The advance moves the pen but does not widen the box. With an advance of 0.6, a second glyph
    // from 0.1 to 0.5 reaches from 0.7 to 1.1.
    r->penX += m.advance;
}

void QelTextRectangleAddText(QelTextRectangle* r, QelOpenGlFont* cache, const char* text)
{
    MeasureRun(r, cache, text);
}

void QelTextRectangleAddTextWide(QelTextRectangle* r, QelOpenGlFont* cache, const uint16_t* text)
{
    MeasureRun(r, cache, text);
}
