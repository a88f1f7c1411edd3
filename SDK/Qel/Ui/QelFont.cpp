// Font loading with lazily read outlines, the built-in font and the
// process-wide default font.
#include "QelFont.h"

#include <cstring>

#include "SDK/Qel/Utils/QelSharedPtrT.h"
#include "SDK/Qel/Utils/QelUtf8.h"

namespace
{

constexpr float kUnit = 1.0f / 4096.0f;
constexpr float kBuiltInAscent = 0.842285f;
constexpr float kBuiltInDescent = -0.206299f;

// Guards g_defaultFont, which a null-path construction may copy while another thread replaces it.
// An empty g_defaultFont stands for the built-in font.
QelMutex g_defaultMutex;
QelFont g_defaultFont;

// Assembles the value low byte first, whatever the host's byte order: bytes 34 12 (hex) give
// 0x1234. A short read leaves *value untouched.
bool ReadUint16(QelFile* file, uint16_t* value)
{
    uint8_t b[2];
    if (QelFileRead(file, b, 2) != 2)
        return false;
    *value = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
}

bool ReadUint32(QelFile* file, uint32_t* value)
{
    uint8_t b[4];
    if (QelFileRead(file, b, 4) != 4)
        return false;
    *value = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
             (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return true;
}

bool ReadScaled(QelFile* file, float* value)
{
    uint16_t raw;
    if (!ReadUint16(file, &raw))
        return false;
    *value = static_cast<float>(static_cast<int16_t>(raw)) * kUnit;
    return true;
}

// The && chain reads the five values in file order and stops at the first failure. Together they
// take 10 bytes, which LoadPages relies on to find the outline.
bool ReadGlyphMetrics(QelFile* file, QelFontGlyphMetrics* m)
{
    return ReadScaled(file, &m->minX) && ReadScaled(file, &m->minY) && ReadScaled(file, &m->maxX) &&
           ReadScaled(file, &m->maxY) && ReadScaled(file, &m->advance);
}

// Reads the triangle count and the corners at the file's position. A glyph
// whose read fails keeps no outline.
bool ReadGlyphOutline(QelFontImpl* impl, QelFontGlyph* glyph)
{
    glyph->outline = nullptr;
    glyph->outlineSize = 0;
    uint16_t n;
    if (!ReadUint16(&impl->file, &n))
        return false;
    // A glyph without triangles is valid: it succeeds with a null outline and size 0.
    if (n == 0)
        return true;
    // Six bytes per triangle, so 2 triangles take 12 bytes. The largest count, 65535, gives
    // 393210, which cannot overflow.
    const uint32_t size = 6u * n;
    auto* bytes = static_cast<uint8_t*>(QelAllocatorAllocate(impl->allocator, size));
    if (!bytes)
        return false;
    if (QelFileRead(&impl->file, bytes, size) != size)
    {
        QelAllocatorDeallocate(impl->allocator, bytes, size);
        return false;
    }
    glyph->outline = bytes;
    // The size is kept because the allocator needs it again in FreeOutline.
    glyph->outlineSize = size;
    return true;
}

void FreeOutline(QelFontImpl* impl, QelFontGlyph* glyph)
{
    if (glyph->outline)
        QelAllocatorDeallocate(impl->allocator, const_cast<uint8_t*>(glyph->outline),
                               glyph->outlineSize);
    glyph->outline = nullptr;
    glyph->outlineSize = 0;
}

} // namespace

// Also runs on a font whose loading stopped halfway, so it must accept null pages and null slots.
// Each outline goes before its glyph, and the glyphs before the page that points to them.
void QelFontImplDestruct(QelFontImpl* impl)
{
    // The default glyph is embedded in the impl, so only its outline is freed.
    FreeOutline(impl, &impl->defaultGlyph);
    for (QelFontGlyph**& page : impl->pages)
    {
        if (!page)
            continue;
        for (int i = 0; i < QEL_FONT_PAGE_SIZE; ++i)
        {
            if (!page[i])
                continue;
            FreeOutline(impl, page[i]);
            QelAllocatorDeallocate(impl->allocator, page[i], sizeof(QelFontGlyph));
        }
        QelAllocatorDeallocate(impl->allocator, page, QEL_FONT_PAGE_SIZE * sizeof(QelFontGlyph*));
        page = nullptr;
    }
    QelFileClose(&impl->file);
    QelFileDestruct(&impl->file);
    QelStringDestruct(&impl->name);
    QelMutexDestruct(&impl->mutex);
}

namespace
{

void DeleteImpl(QelFontImpl* impl, QelAllocator* allocator)
{
    QelFontImplDestruct(impl);
    QelAllocatorDeallocate(allocator, impl, sizeof(QelFontImpl));
}

// Builds the sparse two-level glyph table; an offset of 0 marks an absent page or glyph. On
// failure it frees nothing: whatever was allocated is already linked into impl, where
// QelFontImplDestruct finds it.
bool LoadPages(QelFontImpl* impl, const uint32_t* pageOffsets)
{
    for (int p = 0; p < QEL_FONT_PAGES; ++p)
    {
        if (!pageOffsets[p])
            continue;
        const size_t pageBytes = QEL_FONT_PAGE_SIZE * sizeof(QelFontGlyph*);
        auto* page = static_cast<QelFontGlyph**>(QelAllocatorAllocate(impl->allocator, pageBytes));
        if (!page)
            return false;
        // Cleared before it is linked, so that a failure further down leaves null slots rather
        // than stray pointers for the destructor.
        std::memset(page, 0, pageBytes);
        impl->pages[p] = page;
        uint32_t glyphOffsets[QEL_FONT_PAGE_SIZE];
        if (!QelFileSetPosition(&impl->file, pageOffsets[p]))
            return false;
        // The whole offset table is read before any glyph, because reading a glyph moves the file
        // position away from it.
        for (uint32_t& offset : glyphOffsets)
            if (!ReadUint32(&impl->file, &offset))
                return false;
        for (int i = 0; i < QEL_FONT_PAGE_SIZE; ++i)
        {
            if (!glyphOffsets[i])
                continue;
            auto* glyph = static_cast<QelFontGlyph*>(
                QelAllocatorAllocate(impl->allocator, sizeof(QelFontGlyph)));
            if (!glyph)
                return false;
            *glyph = QelFontGlyph{};
            // Linked before its metrics are read, so a failed read does not leak the glyph.
            page[i] = glyph;
            if (!QelFileSetPosition(&impl->file, glyphOffsets[i]) ||
                !ReadGlyphMetrics(&impl->file, &glyph->metrics))
                return false;
            // The outline follows the metrics; it is read on first use.
            glyph->pendingOutline = glyphOffsets[i] + 10;
        }
    }
    return true;
}

// Fills raw memory and returns impl, or null on failure. A null result still leaves the members
// constructed, and the caller must pass impl to DeleteImpl.
QelFontImpl* LoadFile(QelFontImpl* impl, const char* path, QelAllocator* allocator)
{
    // Null pages and outlines are what make destruction possible after a failure at any later
    // step.
    std::memset(impl, 0, sizeof(*impl));
    impl->allocator = allocator;
    QelMutexConstruct(&impl->mutex);
    QelStringConstructCStr(&impl->name, path, allocator);
    QelFileConstructDefault(&impl->file);
    if (!QelFileOpen(&impl->file, path, 9))
        return nullptr;
    // The header takes 16 bytes: magic, version, descent, ascent (in that order) and the default
    // glyph's offset. The page offsets follow directly.
    char magic[4];
    uint32_t version, defaultOffset;
    uint32_t pageOffsets[QEL_FONT_PAGES];
    if (QelFileRead(&impl->file, magic, 4) != 4 || std::memcmp(magic, "ZEF!", 4) != 0 ||
        !ReadUint32(&impl->file, &version) || version != 1 ||
        !ReadScaled(&impl->file, &impl->descent) || !ReadScaled(&impl->file, &impl->ascent) ||
        !ReadUint32(&impl->file, &defaultOffset))
        return nullptr;
    for (uint32_t& offset : pageOffsets)
        if (!ReadUint32(&impl->file, &offset))
            return nullptr;
    if (!LoadPages(impl, pageOffsets))
        return nullptr;
    // The default glyph's outline is read at once, so QelFontGetGlyph can hand it out without
    // locking.
    if (!QelFileSetPosition(&impl->file, defaultOffset) ||
        !ReadGlyphMetrics(&impl->file, &impl->defaultGlyph.metrics) ||
        !ReadGlyphOutline(impl, &impl->defaultGlyph))
        return nullptr;
    return impl;
}

const QelFontGlyph* LoadedGlyph(const QelFontImpl* impl, uint32_t code)
{
    // Only the low 16 bits count, which limits the page index to 511. Code 0xE9 (233) lands in
    // page 1, slot 105.
    const uint16_t c = static_cast<uint16_t>(code);
    QelFontGlyph** page = impl->pages[c >> 7];
    return page ? page[c & 127] : nullptr;
}

} // namespace

// The default deleter destroys the font and frees it.
QEL_SHARED_PTR_DEFINE(QelFontImpl)

QelFont* QelFontConstruct(QelFont* font, const char* path, int32_t, QelAllocator* allocator)
{
    // A null path shares the current default font instead of loading anything. If that default is
    // empty, the new font is empty too and answers from the built-in table.
    if (!path)
    {
        QelMutexLocker lock(&g_defaultMutex);
        return QelSharedPtr_QelFontImplConstructCopy(font, &g_defaultFont);
    }
    // The impl keeps this allocator for its pages, glyphs and outlines, so the allocator must
    // outlive every copy of the font.
    auto* impl = static_cast<QelFontImpl*>(QelAllocatorAllocate(allocator, sizeof(QelFontImpl)));
    if (!impl)
        return nullptr;
    if (!LoadFile(impl, path, allocator))
    {
        DeleteImpl(impl, allocator);
        return nullptr;
    }
    if (!QelSharedPtr_QelFontImplConstruct(font, impl, allocator))
    {
        DeleteImpl(impl, allocator);
        return nullptr;
    }
    return font;
}

QelFont* QelFontConstructCopy(QelFont* font, const QelFont* other)
{
    return QelSharedPtr_QelFontImplConstructCopy(font, other);
}

QelFont* QelFontAssign(QelFont* font, const QelFont* other)
{
    return QelSharedPtr_QelFontImplAssign(font, other);
}

void QelFontDestruct(QelFont* font)
{
    QelSharedPtr_QelFontImplDestruct(font);
}

// Compares identity, not content: copies of one font are equal, but loading the same path twice
// gives two unequal fonts. Two empty fonts are equal.
bool QelFontEqual(const QelFont* a, const QelFont* b)
{
    return QelSharedPtr_QelFontImplGet(a) == QelSharedPtr_QelFontImplGet(b);
}

bool QelFontLess(const QelFont*, const QelFont*)
{
    return false;
}

// Affects only later null-path constructions; fonts that already share the old default keep it.
// Passing an empty font brings back the built-in one.
void QelFontSetDefault(const QelFont* font)
{
    QelMutexLocker lock(&g_defaultMutex);
    QelSharedPtr_QelFontImplAssign(&g_defaultFont, font);
}

// For a loaded font this is the path it was loaded from. The string belongs to the impl, so it is
// valid only while some font still shares that impl.
const char* QelFontGetTypeface(const QelFont* font)
{
    const QelFontImpl* impl = QelSharedPtr_QelFontImplGet(font);
    return impl ? QelStringGetCStr(&impl->name) : "System";
}

int32_t QelFontGetStyle(const QelFont*)
{
    return 0;
}

float QelFontGetAscent(const QelFont* font)
{
    const QelFontImpl* impl = QelSharedPtr_QelFontImplGet(font);
    return impl ? impl->ascent : kBuiltInAscent;
}

float QelFontGetDescent(const QelFont* font)
{
    const QelFontImpl* impl = QelSharedPtr_QelFontImplGet(font);
    return impl ? impl->descent : kBuiltInDescent;
}

QelFontImpl* QelFontGetImpl(QelFont* font)
{
    return QelSharedPtr_QelFontImplGet(font);
}

const QelFontImpl* QelFontGetImplConst(const QelFont* font)
{
    return QelSharedPtr_QelFontImplGet(font);
}

bool QelFontHasGlyph(const QelFont* font, uint32_t code)
{
    const QelFontImpl* impl = QelSharedPtr_QelFontImplGet(font);
    return impl ? LoadedGlyph(impl, code) != nullptr : QelFontTableHasGlyph(code);
}

// An empty string gives true; a sequence the decoder rejects gives false, just like a missing
// glyph.
bool QelFontHasGlyphs(const QelFont* font, const char* utf8)
{
    const char* cursor = utf8;
    while (*cursor)
    {
        uint16_t c;
        if (!QelUtf8DecodeChar(&cursor, &c) || !QelFontHasGlyph(font, c))
            return false;
    }
    return true;
}

bool QelFontHasGlyphsWide(const QelFont* font, const uint16_t* text)
{
    for (; *text; ++text)
        if (!QelFontHasGlyph(font, *text))
            return false;
    return true;
}

// Needs no lock, because pages and metrics do not change once the font is loaded. A missing glyph
// yields the default glyph's metrics.
QelFontGlyphMetrics QelFontGetGlyphMetrics(const QelFont* font, uint32_t code)
{
    const QelFontImpl* impl = QelSharedPtr_QelFontImplGet(font);
    if (!impl)
        return QelFontTableGetGlyph(code)->metrics;
    const QelFontGlyph* glyph = LoadedGlyph(impl, code);
    return glyph ? glyph->metrics : impl->defaultGlyph.metrics;
}

// Reads the outline on the first request for a glyph. The result points into the impl or the
// built-in table, so the caller must not free it and must keep the font alive while using it.
const QelFontGlyph* QelFontGetGlyph(const QelFont* font, uint32_t code)
{
    QelFontImpl* impl = QelSharedPtr_QelFontImplGet(font);
    if (!impl)
        return QelFontTableGetGlyph(code);
    auto* glyph = const_cast<QelFontGlyph*>(LoadedGlyph(impl, code));
    if (!glyph)
        return &impl->defaultGlyph;
    // Covers both the glyph's outline fields and the shared file position: another thread's seek
    // between this seek and its read would load the wrong bytes.
    QelMutexLocker lock(&impl->mutex);
    if (glyph->pendingOutline)
    {
        const uint32_t position = glyph->pendingOutline;
        // Cleared before the read, so the read is tried only once. The call in which it fails
        // returns null; later calls return the glyph with its metrics and no outline.
        glyph->pendingOutline = 0;
        if (!QelFileSetPosition(&impl->file, position) || !ReadGlyphOutline(impl, glyph))
            return nullptr;
    }
    return glyph;
}

bool QelFontTableHasGlyph(uint32_t code)
{
    // The range check must come first, as it keeps the index inside the table.
    return code < QEL_FONT_TABLE_SIZE && glyphIndex[code] != nullptr;
}

// Never returns null, so QelFontGetGlyphMetrics can dereference the result directly.
const QelFontGlyph* QelFontTableGetGlyph(uint32_t code)
{
    return QelFontTableHasGlyph(code) ? glyphIndex[code] : &glyph_DefaultChar;
}

// Must succeed before any font is constructed with a null path or made the default, since both
// lock this mutex.
bool QelFontInitialize()
{
    if (!QelMutexConstruct(&g_defaultMutex))
        return false;
    QelSharedPtr_QelFontImplConstructDefault(&g_defaultFont);
    return true;
}

void QelFontUninitialize()
{
    // Reverse order of QelFontInitialize. Dropping this reference destroys the default font only
    // if no other font shares it.
    QelSharedPtr_QelFontImplDestruct(&g_defaultFont);
    QelMutexDestruct(&g_defaultMutex);
}
