// placeholder until the generator runs
#include "QelFont.h"
// Supplies a one-byte default glyph outline and a glyph index whose entries are null.
static const uint8_t kDefaultOutline[] = {0};
const QelFontGlyph glyph_DefaultChar = {
    kDefaultOutline, 0, {0.081055f, 0, 0.434082f, 0.613281f, 0.515625f}, 0};
const QelFontGlyph* const glyphIndex[QEL_FONT_TABLE_SIZE] = {};
