// The scene label item.
#include "QelSceneLabel.h"

#include <algorithm>
#include <cstring>

#include "QelOpenGlScene.h"
#include "QelScene.h"

namespace
{

// Measures, draws and picks a one-line label that the scene reaches through a plug-in table
// holding LabelDraw and LabelIntersect. Both hooks turn the item pointer back into the label,
// which works because item is the label's first member. Each then calls Locate under the label's
// mutex, so what is drawn and what can be hit come from the same fitting sums. The setters store
// values under that mutex and no layout is kept, so the next draw or pick works it out again.
QelSceneLabel* Label(QelSceneItem* item)
{
    return reinterpret_cast<QelSceneLabel*>(item);
}

// The same box as QelTextRectangleAddWideChar, from the font's glyph metrics
// alone: picking runs off the drawing thread, where no glyph objects may be
// built.
void MeasureFromMetrics(QelTextRectangle* r, const QelFont* font, const uint16_t* text)
{
    // Each 16-bit unit up to the terminating zero is measured as one glyph. With the pen at 10, a
    // glyph with minX 1, maxX 7 and advance 8 covers 11 to 17 and moves the pen to 18.
    for (; *text; ++text)
    {
        const QelFontGlyphMetrics m = QelFontGetGlyphMetrics(font, *text);
        const double x0 = r->penX + m.minX, y0 = r->penY + m.minY;
        const double x1 = r->penX + m.maxX, y1 = r->penY + m.maxY;
        // The first glyph sets the bounds instead of widening them, or the box would also take in
        // the rectangle's starting values.
        if (r->empty)
        {
            *r = {r->penX, r->penY, x0, y0, x1, y1, 0};
        }
        else
        {
            r->minX = std::min(r->minX, x0);
            r->minY = std::min(r->minY, y0);
            r->maxX = std::max(r->maxX, x1);
            r->maxY = std::max(r->maxY, y1);
        }
        r->penX += m.advance;
    }
}

// Under the label's mutex. glyphObjects: measure through the OpenGL fonts
// (drawing thread) rather than from the metrics.
bool Locate(QelSceneLabel* l, QelScene* scene, bool glyphObjects, QelSceneLabelBox* box,
            QelSceneLabelOrigin* origin)
{
    QelTextRectangle r;
    QelTextRectangleConstruct(&r);
    // Both start at 0, so the baseline lies within the line's height whatever the fonts report.
    double lowest = 0, highest = 0;
    for (QelSizeT i = 0; i < QelVector_QelTextSize(&l->text); ++i)
    {
        QelText* run = QelVector_QelTextAt(&l->text, i);
        // A missing font ends the call before box or origin is written, so callers must not read
        // them after false.
        QelOpenGlFont* font = QelSceneGetFont(scene, QelTextGetFont(run));
        if (!font)
            return false;
        lowest = std::min<double>(lowest, QelFontGetDescent(QelTextGetFont(run)));
        highest = std::max<double>(highest, QelFontGetAscent(QelTextGetFont(run)));
        const uint16_t* wide = QelTextGetDecodedText(run);
        if (glyphObjects)
            QelTextRectangleAddTextWide(&r, font, wide);
        else
            MeasureFromMetrics(&r, QelTextGetFont(run), wide);
    }
    const double W = l->x1 - l->x0, H = l->y1 - l->y0;
    const double m = std::min(W, H) * 0.1;
    const double tw = QelTextRectangleGetWidth(&r);
    const double th = highest - lowest;
    double k, dx = 0, dy = 0;
    // Compares the scales that height and width would allow, cross-multiplied so that a zero text
    // size divides nothing. For a 200 x 50 rectangle m is 5, leaving 190 x 40. Text of 50 x 20
    // gives 3800 > 2000, so height decides and k is 2; text of 100 x 20 gives 3800 against 4000,
    // so width decides and k is 1.9.
    if ((W - 2 * m) * th > (H - 2 * m) * tw)
    {
        k = th > 0 ? (H - 2 * m) / th : 0;
        // Only here is there spare width to share out. With W 200, m 5 and scaled text 100 wide,
        // centring gives dx 45 and a box from 45 to 155; right justification gives dx 90 and a box
        // from 90 to 200.
        if (l->justification == QEL_SCENE_LABEL_CENTRE)
            dx = (W - tw * k) / 2 - m;
        else if (l->justification != QEL_SCENE_LABEL_LEFT)
            dx = W - tw * k - 2 * m;
    }
    else
    {
        k = tw > 0 ? (W - 2 * m) / tw : 0;
        // The box already fills the width, so justification has no effect and the text is centred
        // vertically. At k 1.9 a height of 20 becomes 38, and dy is (50 - 38) / 2 - 5 = 1.
        dy = (H - th * k) / 2 - m;
    }
    box->left = l->x0 + dx;
    box->bottom = l->y0 + dy;
    box->right = box->left + tw * k + 2 * m;
    box->top = box->bottom + th * k + 2 * m;
    if (origin)
    {
        origin->scale = k;
        // Taking off the text's own scaled x position puts its left edge, not the pen's start, on
        // the margin.
        origin->x = box->left + m - QelTextRectangleGetXPosition(&r) * k;
        // A descent below the baseline is negative, so subtracting it lifts the baseline: lowest
        // -4 at k 1.9 raises it by 7.6 above the margin.
        origin->y = box->bottom + m - lowest * k;
    }
    return true;
}

void Rgb(const QelTextColor& c, uint8_t rgb[3])
{
    rgb[0] = c.r;
    rgb[1] = c.g;
    rgb[2] = c.b;
}

// Holds the mutex for the whole draw, so the runs cannot change between measuring and drawing. The
// font check comes before any matrix is pushed, so the early return has nothing to undo.
void LabelDraw(QelSceneItem* item, QelScene* scene)
{
    QelSceneLabel* l = Label(item);
    QelOpenGlScene* b = scene->backEnd;
    const QelGlApi* gl = QelGlGetApi();
    QelMutexLocker lock(&l->mutex);
    QelSceneLabelBox box;
    QelSceneLabelOrigin origin;
    if (!Locate(l, scene, true, &box, &origin))
        return;
    // Read once and kept, so the push here and the pop at the end stay paired even if the
    // transform pointer changes in between.
    const bool ownMatrix = item->transform.load() == nullptr;
    if (ownMatrix)
        b->ops->PushMatrix(b);
    b->ops->Translate(b, 0, 0, l->z);
    const float x0 = static_cast<float>(box.left), y0 = static_cast<float>(box.bottom);
    const float x1 = static_cast<float>(box.right), y1 = static_cast<float>(box.top);
    // The background goes down before the text so that the text blends over it, and before the
    // text's translate and scale because the box is in unscaled label units. A gradient takes the
    // place of the plain colour and ignores backgroundOpacity.
    if (l->gradient)
    {
        gl->Enable(GL_BLEND);
        b->ops->DrawSmoothShadedRect(b, l->cornerColors, l->cornerOpacities, x0, y0, x1, y1);
        gl->Disable(GL_BLEND);
    }
    else if (l->backgroundOpacity != 0)
    {
        b->ops->SetColorAndAlpha(b, l->backgroundColor, l->backgroundOpacity);
        gl->Enable(GL_BLEND);
        b->ops->DrawRect(b, x0, y0, x1, y1);
        gl->Disable(GL_BLEND);
    }
    b->ops->Translate(b, origin.x, origin.y, 0);
    b->ops->Scale(b, origin.scale, origin.scale, origin.scale);
    const QelSizeT runs = QelVector_QelTextSize(&l->text);
    uint8_t rgb[3];
    if (b->context.samples == 1)
    {
        // No multisampling: four passes at sub-pixel offsets, a quarter of
        // the opacity each, smooth the glyphs' edges.
        static const double kOffsets[4][2] = {
            {0.375, 0.25}, {0.125, 0.75}, {0.875, 0.25}, {0.625, 0.75}};
        gl->Enable(GL_BLEND);
        for (const auto& offset : kOffsets)
        {
            b->ops->JitterScene(b, offset[0], offset[1]);
            // No move is made between runs, so the line relies on DrawText carrying the pen on.
            // The push and pop bring every pass back to the start of the line.
            b->ops->PushMatrix(b);
            for (QelSizeT i = 0; i < runs; ++i)
            {
                QelText* run = QelVector_QelTextAt(&l->text, i);
                Rgb(QelTextGetColor(run), rgb);
                b->ops->SetColorAndAlpha(b, rgb, QelTextGetOpacity(run) / 4);
                b->ops->DrawText(b, QelTextGetDecodedText(run),
                                 QelSceneGetFont(scene, QelTextGetFont(run)));
            }
            b->ops->PopMatrix(b);
        }
        // Clears the offset, which would otherwise shift whatever is drawn next.
        b->ops->JitterScene(b, 0, 0);
        gl->Disable(GL_BLEND);
    }
    else
    {
        for (QelSizeT i = 0; i < runs; ++i)
        {
            QelText* run = QelVector_QelTextAt(&l->text, i);
            Rgb(QelTextGetColor(run), rgb);
            const uint8_t opacity = QelTextGetOpacity(run);
            b->ops->SetColorAndAlpha(b, rgb, opacity);
            // One pass is enough here, so an opaque run needs no blending.
            if (opacity < 255)
                gl->Enable(GL_BLEND);
            b->ops->DrawText(b, QelTextGetDecodedText(run),
                             QelSceneGetFont(scene, QelTextGetFont(run)));
            if (opacity < 255)
                gl->Disable(GL_BLEND);
        }
    }
    if (ownMatrix)
        b->ops->PopMatrix(b);
}

// Finds where the line from p0 to p1 crosses the label's plane. On entry *t is the limit a hit
// must beat, and it is written only on a hit. The cheap plane test comes first, so text is
// measured only for a crossing within range.
bool LabelIntersect(QelSceneItem* item, QelScene* scene, const float p0[3], const float p1[3],
                    float* t, QelSceneItemId*)
{
    QelSceneLabel* l = Label(item);
    double x0, y0, x1, y1;
    QelSceneLabelBox box;
    float s;
    {
        QelMutexLocker lock(&l->mutex);
        const float a = static_cast<float>(l->z) - p0[2];
        const float dz = p1[2] - p0[2];
        // A line parallel to the plane has no single crossing and would divide by zero.
        if (dz == 0)
            return false;
        // From z 10 to z -10 with the label at 0, this is -10 / -20 = 0.5.
        s = a / dz;
        if (!(s >= 0 && s < *t))
            return false;
        if (!Locate(l, scene, false, &box, nullptr))
            return false;
        // The rectangle is copied out in the same locked section as Locate, so both belong to one
        // state of the label.
        x0 = l->x0;
        y0 = l->y0;
        x1 = l->x1;
        y1 = l->y1;
    }
    const double x = p0[0] + (p1[0] - p0[0]) * s;
    const double y = p0[1] + (p1[1] - p0[1]) * s;
    // The point must lie in the label's rectangle and in the text's box, so the empty part beside
    // short text is not hit.
    if (x < x0 || x > x1 || y < y0 || y > y1 || x < box.left || x > box.right || y < box.bottom ||
        y > box.top)
        return false;
    *t = s;
    return true;
}

const QelSceneItemPlugIn kLabelPlugIn = {nullptr, nullptr, LabelDraw, LabelIntersect,
                                         QelSceneItemFindPickedDefault};

} // namespace

// Starts with no text and no background, over a unit square at z 0. Null means the mutex could not
// be made; the text list is not constructed then, so the label must not be destructed.
QelSceneLabel* QelSceneLabelConstruct(QelSceneLabel* label, QelAllocator* allocator)
{
    QelSceneItemConstructBase(&label->item, &kLabelPlugIn);
    if (!QelMutexConstruct(&label->mutex))
        return nullptr;
    QelVector_QelTextConstructDefault(&label->text, allocator);
    std::memset(label->backgroundColor, 0, sizeof(label->backgroundColor));
    label->backgroundOpacity = 0;
    std::memset(label->cornerColors, 0, sizeof(label->cornerColors));
    std::memset(label->cornerOpacities, 0, sizeof(label->cornerOpacities));
    label->gradient = false;
    label->justification = QEL_SCENE_LABEL_LEFT;
    label->x0 = label->y0 = 0;
    label->x1 = label->y1 = 1;
    label->z = 0;
    return label;
}

// Takes no lock, so no other thread may still be drawing, picking or changing the label.
void QelSceneLabelDestruct(QelSceneLabel* label)
{
    QelVector_QelTextDestruct(&label->text);
    QelMutexDestruct(&label->mutex);
}

QelSceneItem* QelSceneLabelGetItem(QelSceneLabel* label)
{
    return &label->item;
}

// Unchecked: the item must be the one inside a QelSceneLabel.
QelSceneLabel* QelSceneLabelCastFromItem(QelSceneItem* item)
{
    return Label(item);
}

// Clearing and refilling under one lock keeps a draw from seeing half the runs. The old runs go
// first, so the new ones must not point into this label's text.
void QelSceneLabelSetText(QelSceneLabel* label, const QelText* runs, uint32_t count)
{
    QelMutexLocker lock(&label->mutex);
    QelVector_QelTextClear(&label->text);
    for (uint32_t i = 0; i < count; ++i)
        QelVector_QelTextPushBack(&label->text, &runs[i]);
}

void QelSceneLabelAddText(QelSceneLabel* label, const QelText* run)
{
    QelMutexLocker lock(&label->mutex);
    QelVector_QelTextPushBack(&label->text, run);
}

void QelSceneLabelClearText(QelSceneLabel* label)
{
    QelMutexLocker lock(&label->mutex);
    QelVector_QelTextClear(&label->text);
}

void QelSceneLabelSetTextFormatted(QelSceneLabel* label, const char* format, ...)
{
    QelMutexLocker lock(&label->mutex);
    const QelSizeT n = QelVector_QelTextSize(&label->text);
    if (n == 0)
        return;
    va_list args;
    va_start(args, format);
    // Formatting happens under the lock, so a draw cannot read the run while it is being
    // rewritten.
    QelTextSetTextVFormatted(QelVector_QelTextAt(&label->text, n - 1), format, args);
    va_end(args);
}

// Leaves the opacity alone, so on a new label the colour stays invisible until an opacity is set.
void QelSceneLabelSetBackgroundColor(QelSceneLabel* label, const uint8_t rgb[3])
{
    QelMutexLocker lock(&label->mutex);
    std::memcpy(label->backgroundColor, rgb, 3);
    label->gradient = false;
}

// Also ends gradient mode: after QelSceneLabelSetBackgroundColors, this brings back the stored
// plain colour at the given opacity.
void QelSceneLabelSetBackgroundOpacity(QelSceneLabel* label, uint8_t opacity)
{
    QelMutexLocker lock(&label->mutex);
    label->backgroundOpacity = opacity;
    label->gradient = false;
}

void QelSceneLabelSetBackgroundColors(QelSceneLabel* label, const uint8_t rgb0[3], uint8_t alpha0,
                                      const uint8_t rgb1[3], uint8_t alpha1, const uint8_t rgb2[3],
                                      uint8_t alpha2, const uint8_t rgb3[3], uint8_t alpha3)
{
    QelMutexLocker lock(&label->mutex);
    const uint8_t* colors[4] = {rgb0, rgb1, rgb2, rgb3};
    const uint8_t alphas[4] = {alpha0, alpha1, alpha2, alpha3};
    for (int i = 0; i < 4; ++i)
    {
        std::memcpy(label->cornerColors[i], colors[i], 3);
        label->cornerOpacities[i] = alphas[i];
    }
    label->gradient = true;
}

void QelSceneLabelSetJustification(QelSceneLabel* label, uint32_t value)
{
    QelMutexLocker lock(&label->mutex);
    label->justification = value;
}

// Locate and the hit test both take x0 <= x1 and y0 <= y1 for granted; nothing here reorders the
// corners.
void QelSceneLabelSetRect(QelSceneLabel* label, double x0, double y0, double x1, double y1,
                          double z)
{
    QelMutexLocker lock(&label->mutex);
    label->x0 = x0;
    label->y0 = y0;
    label->x1 = x1;
    label->y1 = y1;
    label->z = z;
}

// Measures as LabelDraw does, so the answer matches the next frame if nothing changes before it.
// origin may be null; box may not.
bool QelSceneLabelLocateText(QelSceneLabel* label, QelScene* scene, QelSceneLabelBox* box,
                             QelSceneLabelOrigin* origin)
{
    QelMutexLocker lock(&label->mutex);
    return Locate(label, scene, true, box, origin);
}
