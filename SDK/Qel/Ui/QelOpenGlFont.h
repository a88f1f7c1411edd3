#pragma once
// The glyphs of one font as OpenGL drawing objects, built on first use and
// cached per character: display lists up to OpenGL 1.4, vertex buffers
// above. A cache is used only on the thread that holds its context current.
#include <cstdint>

#include "SDK/Qel/Utils/QelVector.h"
#include "QelFont.h"
#include "QelOpenGlContext.h"

struct QelOpenGlCharacter
{
    const QelFontGlyphMetrics* metrics;
    GLuint displayList;        // display-list mode
    GLuint vertexBuffer;       // buffer mode; 0 without an outline
    uint32_t outlineByteCount; // 6 a triangle; half of it is the vertex count
};

struct QelOpenGlFont
{
    QelFont font;
    QelOpenGlCharacter** pages[QEL_FONT_PAGES]; // 128 characters each, made on first use
    uint8_t displayListMode;
    QelOpenGlContext* context;
    QelAllocator* allocator;
};

// Shares the font, or takes the current default font when it is NULL (NULL
// when that fails).
QelOpenGlFont* QelOpenGlFontConstruct(QelOpenGlFont* cache, QelOpenGlContext* context,
                                      const QelFont* font, QelAllocator* allocator);
void QelOpenGlFontConstruct_(QelOpenGlFont* cache, QelOpenGlContext* context,
                             QelAllocator* allocator);
// Frees the character records; the lists and buffers go with the context.
void QelOpenGlFontDestruct(QelOpenGlFont* cache);
void QelOpenGlFontDestruct_(QelOpenGlFont* cache);
void QelOpenGlCharacterDestruct_(QelOpenGlCharacter* character);
QelFont* QelOpenGlFontGetFont(QelOpenGlFont* cache);
float QelOpenGlFontGetAscent(const QelOpenGlFont* cache);
float QelOpenGlFontGetDescent(const QelOpenGlFont* cache);
uint32_t QelOpenGlFontGetPageIndex_(uint16_t code);
uint32_t QelOpenGlFontGetCharIndex_(uint16_t code);
// NULL when the glyph cannot be read (a later call tries again).
QelOpenGlCharacter* QelOpenGlFontGetCharacter(QelOpenGlFont* cache, uint16_t code);
bool QelOpenGlCharacterConstruct_(QelOpenGlCharacter* character, QelOpenGlFont* cache,
                                  uint16_t code);
// Fixed-function drawing at the current transform; each character moves it
// on by its advance.
void QelOpenGlFontDrawCharWide(QelOpenGlFont* cache, uint16_t code);
void QelOpenGlFontDrawChar(QelOpenGlFont* cache, uint8_t code);
void QelOpenGlFontDrawStringWide(QelOpenGlFont* cache, const uint16_t* text);
void QelOpenGlFontDrawString(QelOpenGlFont* cache, const char* text);

// A list of caches (QelOpenGlFont*) on one context, one per font: the cache
// of the font, made and appended on first use; NULL when that fails.
QelOpenGlFont* QelOpenGlFontCachesGet_(QelVector_QelVoidPtr* caches, QelOpenGlContext* context,
                                       const QelFont* font, QelAllocator* allocator);
// Destroys and frees every cache of the list and empties it.
void QelOpenGlFontCachesDestruct_(QelVector_QelVoidPtr* caches, QelAllocator* allocator);

// Whether the current default font has a glyph for every character.
bool QelOpenGlHasGlyphs_(const char* utf8);
bool QelOpenGlHasGlyphsWide_(const uint16_t* text);

// The box of a run of characters measured from a pen that starts at 0, 0.
struct QelTextRectangle
{
    double penX;
    double penY;
    double minX;
    double minY;
    double maxX;
    double maxY;
    uint8_t empty;
};

QelTextRectangle* QelTextRectangleConstruct(QelTextRectangle* r);
void QelTextRectangleClear(QelTextRectangle* r);
void QelTextRectangleDestruct(QelTextRectangle* r);
double QelTextRectangleGetXPosition(const QelTextRectangle* r);
double QelTextRectangleGetYPosition(const QelTextRectangle* r);
double QelTextRectangleGetWidth(const QelTextRectangle* r);
double QelTextRectangleGetHeight(const QelTextRectangle* r);
double QelTextRectangleGetOriginX(const QelTextRectangle* r);
double QelTextRectangleGetOriginY(const QelTextRectangle* r);
void QelTextRectangleAddWideChar(QelTextRectangle* r, QelOpenGlFont* cache, uint16_t code);
void QelTextRectangleAddText(QelTextRectangle* r, QelOpenGlFont* cache, const char* text);
void QelTextRectangleAddTextWide(QelTextRectangle* r, QelOpenGlFont* cache, const uint16_t* text);
