// The video screen item.
#include "QelVideoScreen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "QelScene.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"

namespace
{

const QelGlApi* Gl()
{
    return QelGlGetApi();
}

// The cast relies on item being the first member of QelVideoScreen, so the two share an address.
// The plug-in functions below use it to get from the item they are handed to the screen.
QelVideoScreen* Screen(QelSceneItem* item)
{
    return reinterpret_cast<QelVideoScreen*>(item);
}

double Clamp01(double v)
{
    return std::clamp(v, 0.0, 1.0);
}

// RGBA frames go to the texture as they are; other formats are first turned into a 4:2:0 image
// that lives just for the load. DrawImage clears textureStale whatever happens here, so a failed
// conversion is tried again on the next draw only while the texture is empty or pixel-sized, and
// otherwise when the next frame arrives.
void Upload(QelVideoScreen* v, QelOpenGlScene* b, QelScene* scene)
{
    const QelVideoFrame* frame = &v->currentFrame;
    if (QelMediaFormatToFourCC(QelVideoFrameGetFormat(frame)) == QEL_MEDIAFORMAT_RGBA)
    {
        b->ops->LoadRgbaTexture(b, v->texture, frame);
        return;
    }
    QelYuv420Image image;
    if (!QelYuv420ImageConstructFromVideoFrame(&image, frame, scene->allocator))
        return; // the previous picture stays
    b->ops->LoadYuvTexture(b, v->texture, &image);
    QelYuv420ImageDestruct(&image);
}

// Fills the shape, which callers have loaded already. It draws even at opacity 0, because the
// clipped path in DrawImage relies on this pass to write the stencil as well as the colours.
void DrawBackground(QelVideoScreen* v, QelOpenGlScene* b, QelShape* shape, QelScene* scene)
{
    b->ops->SetColorAndAlpha(b, v->backgroundColor, v->backgroundOpacity);
    const bool blend = v->backgroundOpacity < 255;
    if (blend)
        Gl()->Enable(GL_BLEND);
    QelShapeDraw(shape, scene);
    if (blend)
        Gl()->Disable(GL_BLEND);
}

// A point of the rectangle (relative to its corner) in the unit square that
// a custom shape is drawn in: the largest centred square.
void ToUnitSquare(double rw, double rh, double& x, double& y)
{
    // For a 16 by 9 rectangle the square is 9 wide and starts at x = 3.5, so x = 3.5 gives 0 and x
    // = 12.5 gives 1. Points beside the square land outside 0..1. ScreenDraw's translate and scale
    // are the inverse of this mapping, so the two must change together.
    if (rw > rh)
    {
        x = (x - (rw - rh) / 2) / rh;
        y = y / rh;
    }
    else
    {
        x = x / rw;
        y = (y - (rh - rw) / 2) / rw;
    }
}

// Where the zoomed picture lies in the rectangle (y up).
struct Placement
{
    // Relative to the rectangle's corner. With a zoomed or cropped picture left and bottom may be
    // negative, and right and top may exceed the rectangle's size.
    double left, right, bottom, top;
};

// An even number nearest x, within lo..hi (both even).
uint32_t EvenWithin(double x, uint32_t lo, uint32_t hi)
{
    // Halves round up: 5 gives 6, while 4.9 gives 4. Clamping happens in double, before the cast,
    // so a negative x becomes lo instead of an invalid unsigned conversion. The caller must keep
    // lo <= hi, which std::clamp requires.
    const double even = 2 * std::floor(x / 2 + 0.5);
    return static_cast<uint32_t>(
        std::clamp(even, static_cast<double>(lo), static_cast<double>(hi)));
}

// Draws the part of the picture inside the rectangle from a texture of
// exactly the window pixels it covers, made on the CPU, when the back end
// asks for that and the screen is an upright, unshaped rectangle. False,
// with nothing drawn, otherwise.
bool DrawPixelSized(QelVideoScreen* v, QelOpenGlScene* b, QelShape* shape, QelScene* scene,
                    const Placement& at, double rw, double rh, bool fitted)
{
    const QelVideoFrame* frame = &v->currentFrame;
    // A custom shape needs the stencil path, and RGBA frames have no 4:2:0 planes to crop, so both
    // go back to the general path in DrawImage.
    if (!b->picturesAtPixelSize || v->shape ||
        QelMediaFormatToFourCC(QelVideoFrameGetFormat(frame)) == QEL_MEDIAFORMAT_RGBA)
        return false;
    const uint32_t iw = static_cast<uint32_t>(QelVideoFrameGetWidth(frame));
    const uint32_t ih = static_cast<uint32_t>(QelVideoFrameGetHeight(frame));
    // The visible part: the picture's placement cut to the rectangle.
    const double x0 = std::max(at.left, 0.0), x1 = std::min(at.right, rw);
    const double y0 = std::max(at.bottom, 0.0), y1 = std::min(at.top, rh);
    double window[4];
    // The picture needs at least 2 by 2 pixels, or evenW - 2 and evenH - 2 below would wrap
    // around. The negated comparison also turns away NaN coordinates.
    if (iw < 2 || ih < 2 || !(x1 > x0 && y1 > y0) ||
        !QelOpenGlSceneWindowRect_(b, x0, y0, x1, y1, window))
        return false;
    // The pixels whose centres lie inside: those the rasterizer fills.
    const double px0 = std::round(window[0]), py0 = std::round(window[1]);
    // With window edges 10.3 and 20.6, px0 is 10 and pw is 21 - 10 = 11: pixels 10 to 20, whose
    // centres run from 10.5 to 20.5.
    const double pw = std::round(window[2]) - px0, ph = std::round(window[3]) - py0;
    if (pw < 2 || ph < 2 || pw > 8192 || ph > 8192)
        return false;
    // Those pixels in the rectangle's coordinates, then in the picture's.
    const double kx = (x1 - x0) / (window[2] - window[0]), ky = (y1 - y0) / (window[3] - window[1]);
    const double qx0 = x0 + (px0 - window[0]) * kx, qw = pw * kx;
    const double qy0 = y0 + (py0 - window[1]) * ky, qh = ph * ky;
    // Picture pixels per rectangle unit. The placement already includes the pixel aspect ratio, so
    // sx and sy differ for pictures whose pixels are not square.
    const double sx = iw / (at.right - at.left), sy = ih / (at.top - at.bottom);
    double u0 = (qx0 - at.left) * sx, u1 = (qx0 + qw - at.left) * sx;
    // Mirroring reflects the wanted columns about the picture's width: in a 640 wide picture,
    // columns 100 to 300 become 340 to 540. The crop itself is stored unmirrored, and the texture
    // matrix does the flip.
    if (v->mirrored)
        std::tie(u0, u1) = std::make_pair(iw - u1, iw - u0);
    // Rows count from the top while the rectangle's y points up, so the quad's top edge gives the
    // first row.
    const double v0 = (at.top - (qy0 + qh)) * sy, v1 = (at.top - qy0) * sy;
    // In 4:2:0 one chroma sample serves two by two pixels, so the crop starts and ends on even
    // coordinates. An odd last column or row is left out.
    const uint32_t evenW = iw & ~1u, evenH = ih & ~1u;
    // The start is held at least 2 below the even size, which keeps cx + 2 <= evenW and so gives a
    // crop at least 2 wide. The same holds for the rows.
    const uint32_t cx = EvenWithin(u0, 0, evenW - 2), cy = EvenWithin(v0, 0, evenH - 2);
    const uint32_t cw = EvenWithin(u1, cx + 2, evenW) - cx;
    const uint32_t ch = EvenWithin(v1, cy + 2, evenH) - cy;
    // Everything the texture's content depends on apart from the frame. If all six values match
    // the last load and no new frame came, the texture is used again without any CPU work.
    const uint32_t made[6] = {cx, cy, cw, ch, static_cast<uint32_t>(pw), static_cast<uint32_t>(ph)};
    QelOpenGlSceneTexture* tex = v->texture;
    if (v->textureStale || tex->kind != QEL_OPENGL_SCENE_TEXTURE_PIXEL_SIZED ||
        !std::equal(made, made + 6, v->pixelSized))
    {
        QelYuv420Image image;
        // On failure textureStale stays set, so the general path that DrawImage falls back to
        // loads the frame itself.
        if (!QelYuv420ImageConstructFromVideoFrame(&image, frame, scene->allocator))
            return false;
        const bool loaded =
            QelOpenGlSceneLoadPixelSizedYuvTexture_(b, tex, &image, made, made[4], made[5]);
        QelYuv420ImageDestruct(&image);
        if (!loaded)
            return false;
        // Recorded after a successful load, so that a failed one cannot pass for a match on the
        // next draw.
        std::copy_n(made, 6, v->pixelSized);
        v->textureStale = false;
    }
    if (fitted)
        DrawBackground(v, b, shape, scene); // the bars beside the picture
    // The caller's shape makes way for the quad and is loaded again at the end, because ScreenDraw
    // still outlines and unloads it after the return.
    QelShapeUnload(shape, scene);
    b->ops->PushMatrix(b);
    b->ops->Translate(b, qx0, qy0, 0);
    QelRectShape_ rect;
    QelShape* quad =
        &QelRectShapeConstruct_(&rect, static_cast<float>(qw), static_cast<float>(qh), 0)->shape;
    QelShapeLoad(quad, scene);
    // Texel (i, j) on pixel (i, j) from the top left; the texture's padding
    // column and row stay outside.
    const float fw = static_cast<float>(tex->imageWidth) / static_cast<float>(tex->textureWidth);
    const float fh = static_cast<float>(tex->imageHeight) / static_cast<float>(tex->textureHeight);
    QelTransformationMatrix tm;
    // The steps act on a point in reverse order of the calls. The last one moves the quad's top
    // edge to 0, the scale then turns the bottom edge into fh, and mirroring finally maps x to fw
    // - x.
    QelTransformationMatrixConstructIdentity(&tm);
    if (v->mirrored)
    {
        QelTransformationMatrixMultTranslate(&tm, fw, 0, 0);
        QelTransformationMatrixMultScale(&tm, -1, 1, 1);
    }
    QelTransformationMatrixMultScale(&tm, fw / static_cast<float>(qw), -fh / static_cast<float>(qh),
                                     1);
    QelTransformationMatrixMultTranslate(&tm, 0, -static_cast<float>(qh), 0);
    b->ops->DrawTexturedShape(b, tex, quad, &tm);
    QelShapeUnload(quad, scene);
    b->ops->PopMatrix(b);
    QelShapeLoad(shape, scene);
    return true;
}

// Works out the picture's size from the scaling mode, then zoom and scroll, and so where it lies
// in the rectangle. It draws through DrawPixelSized if that applies and otherwise from a texture
// of the whole picture. Along the way it writes the limited zoom and the overflow back to the
// screen for later Zoom and Scroll calls.
void DrawImage(QelVideoScreen* v, QelOpenGlScene* b, QelShape* shape, QelScene* scene, double rw,
               double rh)
{
    const QelGlApi* gl = Gl();
    QelOpenGlSceneTexture* tex = v->texture;
    const double iw = QelVideoFrameGetWidth(&v->currentFrame);
    const double ih = QelVideoFrameGetHeight(&v->currentFrame);
    uint32_t parNumerator = 1, parDenominator = 1;
    QelVideoFrameGetPixelAspectRatio(&v->currentFrame, &parNumerator, &parDenominator);
    // A ratio with a zero in it counts as square pixels, which also avoids dividing by zero below.
    if (parNumerator == 0 || parDenominator == 0)
        parNumerator = parDenominator = 1;
    // The width as displayed: 720 columns with a 16:15 pixel ratio count as 768.
    const double dw = iw * parNumerator / parDenominator;
    const double dh = ih;

    double W, H;
    const bool wider = dw / dh > rw / rh;
    switch (v->imageScaling)
    {
    case QEL_VIDEO_SCREEN_FILL:
    case QEL_VIDEO_SCREEN_FIT:
        // True when the height is the side to match: a wider picture that fills, or a narrower one
        // that fits. A 1920x1080 picture in a 400x300 rectangle is wider, so filling gives
        // 533.3x300 and fitting gives 400x225.
        if (wider == (v->imageScaling == QEL_VIDEO_SCREEN_FILL))
        {
            H = rh;
            W = rh * dw / dh;
        }
        else
        {
            W = rw;
            H = rw * dh / dw;
        }
        break;
    case QEL_VIDEO_SCREEN_INTEGER:
    {
        // A 320x240 picture in a 1000x700 rectangle allows 3.125 and 2.92 times, so k is 2 and the
        // picture 640x480. A picture larger than the rectangle keeps k = 1 and is cropped.
        const double k = std::max(1.0, std::floor(std::min(rw / dw, rh / dh)));
        W = k * dw;
        H = k * dh;
        break;
    }
    default:
        W = dw;
        H = dh;
        break;
    }

    if (v->zoom > 4)
        v->zoom = 4;
    else
    {
        // The smallest zoom is 1 if the unzoomed picture fits, and otherwise the zoom at which all
        // of it just shows. A picture filled to 533.3x300 in 400x300 may shrink to 0.75, which is
        // 400x225 with bars.
        const double smallest = W <= rw && H <= rh ? 1.0 : wider ? rw / W : rh / H;
        if (v->zoom < smallest)
            v->zoom = smallest;
    }
    const double zw = W * v->zoom, zh = H * v->zoom;

    // Positive where the picture exceeds the rectangle and can scroll, negative where bars remain.
    v->overflowX = zw - rw;
    v->overflowY = zh - rh;
    // An axis without overflow ignores the scroll position and centres the picture.
    const double sx = v->overflowX > 0 ? v->scrollX : 0.5;
    const double sy = v->overflowY > 0 ? v->scrollY : 0.5;
    // With an overflow of 200 and scrollX 0.25, right is rw + 50 and left is -150. Scroll 0 thus
    // shows the picture's right end and 1 its left end; vertically 0 shows the top and 1 the
    // bottom.
    double right = rw + sx * v->overflowX;
    double left = right - zw;
    double top = rh + sy * v->overflowY;
    double bottom = top - zh;
    // Decided before the overflow is replaced below, since the signs are what tell that bars are
    // needed.
    const bool clip = v->overflowX < 0 || v->overflowY < 0 || v->shape;
    // QelVideoScreenScroll divides by the overflow, so values near zero or negative are replaced
    // by 1.
    if (v->overflowX < 0.01)
        v->overflowX = 1;
    if (v->overflowY < 0.01)
        v->overflowY = 1;
    if (DrawPixelSized(v, b, shape, scene, {left, right, bottom, top}, rw, rh, clip))
        return;
    // A pixel-sized texture holds one crop at window size, so it cannot serve here, where the
    // whole picture is mapped, and is loaded anew.
    if (v->textureStale || tex->kind == QEL_OPENGL_SCENE_TEXTURE_NONE ||
        tex->kind == QEL_OPENGL_SCENE_TEXTURE_PIXEL_SIZED)
    {
        Upload(v, b, scene);
        v->textureStale = false;
    }
    if (tex->kind == QEL_OPENGL_SCENE_TEXTURE_NONE ||
        tex->kind == QEL_OPENGL_SCENE_TEXTURE_PIXEL_SIZED || !tex->imageWidth || !tex->imageHeight)
    {
        DrawBackground(v, b, shape, scene); // no picture could be loaded
        return;
    }
    // The texture may be larger than the picture in it; fw and fh are the fractions the picture
    // takes up.
    const double fw = static_cast<double>(tex->imageWidth) / tex->textureWidth;
    const double fh = static_cast<double>(tex->imageHeight) / tex->textureHeight;
    if (v->shape)
    {
        // A custom shape is drawn under ScreenDraw's unit-square scale, so the picture's edges
        // have to move into those coordinates too.
        ToUnitSquare(rw, rh, left, bottom);
        ToUnitSquare(rw, rh, right, top);
    }

    // Frames are stored top row first: the top edge maps to the first row.
    QelTransformationMatrix tm;
    // The steps act on a point in reverse order of the calls: (left, top) moves to (0, 0), and the
    // scale then takes (right, bottom) to (fw, fh).
    QelTransformationMatrixConstructIdentity(&tm);
    if (v->mirrored)
    {
        QelTransformationMatrixMultTranslate(&tm, static_cast<float>(fw), 0, 0);
        QelTransformationMatrixMultScale(&tm, -1, 1, 1);
    }
    QelTransformationMatrixMultScale(&tm, static_cast<float>(fw / (right - left)),
                                     static_cast<float>(fh / (bottom - top)), 1);
    QelTransformationMatrixMultTranslate(&tm, static_cast<float>(-left), static_cast<float>(-top),
                                         0);

    const bool rgba = tex->kind == QEL_OPENGL_SCENE_TEXTURE_RGBA;
    if (clip)
    {
        // Three passes limit the picture to the overlap of shape and picture. The background pass
        // writes 0 across the shape, which clears marks left there by earlier drawing; the
        // picture's rectangle then writes 1; and the textured shape is drawn where the stencil
        // holds 1.
        gl->Enable(GL_STENCIL_TEST);
        gl->StencilFunc(GL_ALWAYS, 0, 0xff);
        gl->StencilOp(GL_REPLACE, GL_REPLACE, GL_REPLACE);
        DrawBackground(v, b, shape, scene);
        QelShapeUnload(shape, scene);
        // Marks the picture's area; nothing reaches the colours.
        gl->StencilFunc(GL_NEVER, 1, 0xff);
        b->ops->DrawRect(b, static_cast<float>(left), static_cast<float>(bottom),
                         static_cast<float>(right), static_cast<float>(top));
        QelShapeLoad(shape, scene);
        // From here the stencil is tested but not changed.
        gl->StencilFunc(GL_EQUAL, 1, 0xff);
        gl->StencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    }
    else if (rgba && v->backgroundOpacity != 0)
    {
        DrawBackground(v, b, shape, scene); // RGBA pictures may be transparent
    }
    if (rgba)
        gl->Enable(GL_BLEND);
    b->ops->DrawTexturedShape(b, tex, shape, &tm);
    if (rgba)
        gl->Disable(GL_BLEND);
    if (clip)
        gl->Disable(GL_STENCIL_TEST);
}

// Holds the screen's mutex for the whole draw, so a setter on another thread waits and its change
// shows in the next frame. The steps depend on their order: place the shape, load it, take a frame
// from the image buffer, draw picture or background, outline, unload.
void ScreenDraw(QelSceneItem* item, QelScene* scene)
{
    QelVideoScreen* v = Screen(item);
    QelOpenGlScene* b = scene->backEnd;
    QelMutexLocker lock(&v->mutex);
    // With a transform the group has pushed already.
    const bool ownMatrix = item->transform.load() == nullptr;
    if (ownMatrix)
        b->ops->PushMatrix(b);
    // From here all drawing is relative to the rectangle's lower corner.
    b->ops->Translate(b, v->x0, v->y0, v->z);
    const double rw = v->x1 - v->x0, rh = v->y1 - v->y0;
    QelRectShape_ rect;
    QelShape* shape = v->shape;
    if (shape)
    {
        // Centres the largest square: a 16 by 9 rectangle is shifted by 3.5 and scaled by 9.
        // ToUnitSquare must match this.
        if (rw > rh)
        {
            b->ops->Translate(b, (rw - rh) / 2, 0, 0);
            b->ops->Scale(b, rh, rh, 1);
        }
        else
        {
            b->ops->Translate(b, 0, (rh - rw) / 2, 0);
            b->ops->Scale(b, rw, rw, 1);
        }
    }
    else
        shape = &QelRectShapeConstruct_(&rect, static_cast<float>(rw), static_cast<float>(rh),
                                        static_cast<float>(v->borderWidth))
                     ->shape;
    QelShapeLoad(shape, scene);

    QelOpenGlSceneTexture* tex = v->texture;
    const bool fresh = QelVideoBufferGetFrame(&v->imageBuffer, &v->currentFrame);
    const bool empty = QelVideoFrameGetWidth(&v->currentFrame) == 0 ||
                       QelVideoFrameGetHeight(&v->currentFrame) == 0;
    if (fresh)
        v->textureStale = true; // loaded when drawn, at the size it is drawn
    // After QelVideoScreenClearImage the frame is empty, and its texture is let go here, where the
    // back end is at hand.
    if (empty && tex->kind != QEL_OPENGL_SCENE_TEXTURE_NONE)
        QelOpenGlSceneReleaseTexture_(b, tex);

    // A rectangle without area skips DrawImage, which divides by its width and height.
    if (!empty && rw > 0 && rh > 0)
        DrawImage(v, b, shape, scene, rw, rh);
    else
        DrawBackground(v, b, shape, scene);

    if (v->borderShown && v->borderOpacity != 0)
    {
        const QelGlApi* gl = Gl();
        b->ops->SetColorAndAlpha(b, v->borderColor, v->borderOpacity);
        // The outline lies in the same plane as the picture, so its depth is offset to keep the
        // two from competing in the depth test.
        gl->Enable(GL_POLYGON_OFFSET_FILL);
        const bool blend = v->borderOpacity < 255;
        if (blend)
            gl->Enable(GL_BLEND);
        QelShapeOutline(shape, scene);
        if (blend)
            gl->Disable(GL_BLEND);
        gl->Disable(GL_POLYGON_OFFSET_FILL);
    }
    QelShapeUnload(shape, scene);
    if (ownMatrix)
        b->ops->PopMatrix(b);
}

// Finds where the line from p0 to p1 meets the plane at z, as a fraction s of the way: from z 5 to
// z -5, a screen at 0 gives 0.5. On entry *t holds the limit to beat, and it is changed only by a
// nearer hit inside the outline.
bool ScreenIntersect(QelSceneItem* item, QelScene*, const float p0[3], const float p1[3], float* t,
                     QelSceneItemId*)
{
    QelVideoScreen* v = Screen(item);
    QelMutexLocker lock(&v->mutex);
    const float a = static_cast<float>(v->z) - p0[2];
    const float dz = p1[2] - p0[2];
    if (dz == 0)
        return false; // parallel to the screen's plane
    const float s = a / dz;
    // Written as a negation so that a NaN is turned away too.
    if (!(s >= 0 && s < *t))
        return false;
    double x = p0[0] + (p1[0] - p0[0]) * s;
    double y = p0[1] + (p1[1] - p0[1]) * s;
    if (v->shape)
    {
        // The shape is asked in the same unit square it is drawn in, so picking follows the
        // visible outline and not the whole rectangle.
        x -= v->x0;
        y -= v->y0;
        ToUnitSquare(v->x1 - v->x0, v->y1 - v->y0, x, y);
        if (!QelShapeContains(v->shape, static_cast<float>(x), static_cast<float>(y)))
            return false;
    }
    else if (x < v->x0 || x > v->x1 || y < v->y0 || y > v->y1)
        return false;
    *t = s;
    return true;
}

// Gives up the texture through this scene's back end. The texture record itself stays allocated
// until QelVideoScreenDestruct.
void ScreenDetach(QelSceneItem* item, QelScene* scene)
{
    QelVideoScreen* v = Screen(item);
    QelMutexLocker lock(&v->mutex);
    QelOpenGlSceneReleaseTexture_(scene->backEnd, v->texture);
}

const QelSceneItemPlugIn kScreenPlugIn = {nullptr, ScreenDetach, ScreenDraw, ScreenIntersect,
                                          QelSceneItemFindPickedDefault};

// Setters: the field under the screen's mutex.
template <typename T> void Set(QelVideoScreen* screen, T QelVideoScreen::*field, T value)
{
    // ScreenDraw and ScreenIntersect hold the same mutex, so neither sees a field change halfway
    // through its work.
    QelMutexLocker lock(&screen->mutex);
    screen->*field = value;
}

void SetColor(QelVideoScreen* screen, uint8_t (QelVideoScreen::*field)[3], const uint8_t rgb[3])
{
    QelMutexLocker lock(&screen->mutex);
    std::memcpy(screen->*field, rgb, 3);
}

} // namespace

// Each step that fails undoes the earlier ones in reverse and returns null, so after a null the
// caller has nothing to destruct.
QelVideoScreen* QelVideoScreenConstruct(QelVideoScreen* screen, QelAllocator* allocator)
{
    QelSceneItemConstructBase(&screen->item, &kScreenPlugIn);
    if (!QelMutexConstruct(&screen->mutex))
        return nullptr;
    screen->imageScaling = QEL_VIDEO_SCREEN_FILL;
    screen->mirrored = false;
    const uint8_t background[3] = {32, 32, 32}, border[3] = {128, 128, 128};
    std::memcpy(screen->backgroundColor, background, 3);
    screen->backgroundOpacity = 255;
    screen->borderShown = false;
    std::memcpy(screen->borderColor, border, 3);
    screen->borderOpacity = 255;
    screen->borderWidth = 0.02;
    screen->shape = nullptr;
    screen->x0 = screen->y0 = 0;
    screen->x1 = screen->y1 = 1;
    screen->z = 0;
    screen->scrollX = screen->scrollY = 0.5;
    // No draw has measured the overflow yet; 1 lets QelVideoScreenScroll divide before the first
    // frame.
    screen->overflowX = screen->overflowY = 1;
    screen->zoom = 1;
    screen->allocator = allocator;
    screen->textureStale = true;
    // Cannot match a real load, whose crop and pixel sizes are at least 2.
    std::fill_n(screen->pixelSized, 6, 0u);
    if (!QelVideoBufferConstruct(&screen->imageBuffer, allocator))
    {
        QelMutexDestruct(&screen->mutex);
        return nullptr;
    }
    if (!QelVideoFrameConstructDefault(&screen->currentFrame, allocator))
    {
        QelVideoBufferDestruct(&screen->imageBuffer);
        QelMutexDestruct(&screen->mutex);
        return nullptr;
    }
    screen->texture = static_cast<QelOpenGlSceneTexture*>(
        QelAllocatorAllocate(allocator, sizeof(QelOpenGlSceneTexture)));
    if (!screen->texture)
    {
        QelVideoFrameDestruct(&screen->currentFrame);
        QelVideoBufferDestruct(&screen->imageBuffer);
        QelMutexDestruct(&screen->mutex);
        return nullptr;
    }
    QelOpenGlSceneTextureConstruct(screen->texture, allocator);
    screen->texture->pixelFormat = GL_RGBA;
    return screen;
}

// The texture's contents go before its memory, and the mutex goes last. The shape is not owned and
// is left alone.
void QelVideoScreenDestruct(QelVideoScreen* screen)
{
    QelOpenGlSceneTextureDestruct(screen->texture);
    QelAllocatorDeallocate(screen->allocator, screen->texture, sizeof(QelOpenGlSceneTexture));
    screen->texture = nullptr;
    QelVideoFrameDestruct(&screen->currentFrame);
    QelVideoBufferDestruct(&screen->imageBuffer);
    QelMutexDestruct(&screen->mutex);
}

QelSceneItem* QelVideoScreenGetItem(QelVideoScreen* screen)
{
    return &screen->item;
}

// Unchecked: the caller must know that the item belongs to a video screen.
QelVideoScreen* QelVideoScreenCastFromItem(QelSceneItem* item)
{
    return Screen(item);
}

// All five values change under one lock, so no frame is drawn with a half-moved rectangle. If x1
// <= x0 or y1 <= y0 the picture is not drawn.
void QelVideoScreenSetRect(QelVideoScreen* screen, double x0, double y0, double x1, double y1,
                           double z)
{
    QelMutexLocker lock(&screen->mutex);
    screen->x0 = x0;
    screen->y0 = y0;
    screen->x1 = x1;
    screen->y1 = y1;
    screen->z = z;
}

void QelVideoScreenSetShape(QelVideoScreen* screen, QelShape* shape)
{
    Set(screen, &QelVideoScreen::shape, shape);
}

void QelVideoScreenSetImageScaling(QelVideoScreen* screen, uint32_t mode)
{
    Set(screen, &QelVideoScreen::imageScaling, mode);
}

void QelVideoScreenSetImageMirrored(QelVideoScreen* screen, bool on)
{
    Set(screen, &QelVideoScreen::mirrored, on);
}

void QelVideoScreenSetBackgroundColor(QelVideoScreen* screen, const uint8_t rgb[3])
{
    SetColor(screen, &QelVideoScreen::backgroundColor, rgb);
}

void QelVideoScreenSetBackgroundOpacity(QelVideoScreen* screen, uint8_t opacity)
{
    Set(screen, &QelVideoScreen::backgroundOpacity, opacity);
}

void QelVideoScreenEnableBorder(QelVideoScreen* screen, bool on)
{
    Set(screen, &QelVideoScreen::borderShown, on);
}

void QelVideoScreenSetBorderColor(QelVideoScreen* screen, const uint8_t rgb[3])
{
    SetColor(screen, &QelVideoScreen::borderColor, rgb);
}

void QelVideoScreenSetBorderOpacity(QelVideoScreen* screen, uint8_t opacity)
{
    Set(screen, &QelVideoScreen::borderOpacity, opacity);
}

void QelVideoScreenSetBorderWidth(QelVideoScreen* screen, double width)
{
    Set(screen, &QelVideoScreen::borderWidth, width);
}

// Values outside 0..1 are clamped. The position counts on an axis only while the zoomed picture
// overflows there.
void QelVideoScreenSetScrollPosition(QelVideoScreen* screen, double x, double y)
{
    QelMutexLocker lock(&screen->mutex);
    screen->scrollX = Clamp01(x);
    screen->scrollY = Clamp01(y);
}

// Divides by the overflow of the last draw, so the picture moves by dx and dy themselves: with an
// overflow of 200, a dx of 50 takes scrollX from 0.5 to 0.75 and shifts the picture 50 units to
// the right.
void QelVideoScreenScroll(QelVideoScreen* screen, double dx, double dy)
{
    QelMutexLocker lock(&screen->mutex);
    screen->scrollX = Clamp01(screen->scrollX + dx / screen->overflowX);
    screen->scrollY = Clamp01(screen->scrollY + dy / screen->overflowY);
}

// Limited at the next draw and not here, so calls between two draws multiply freely: 3 times 2
// gives 6, which DrawImage then brings down to 4.
void QelVideoScreenZoom(QelVideoScreen* screen, double factor)
{
    QelMutexLocker lock(&screen->mutex);
    screen->zoom *= factor;
}

// The frame waits in the image buffer until a ScreenDraw collects it.
void QelVideoScreenSetImage(QelVideoScreen* screen, const QelVideoFrame* frame)
{
    QelVideoBufferAddFrame(&screen->imageBuffer, frame);
}

void QelVideoScreenSetImageBufferThresholds(QelVideoScreen* screen, QelTime minimumDelay,
                                            QelTime maximumDelay)
{
    QelVideoBufferSetThresholds(&screen->imageBuffer, minimumDelay, maximumDelay);
}

void QelVideoScreenClearImage(QelVideoScreen* screen)
{
    // The buffer is emptied first, so that a draw after this call cannot fetch an old frame again.
    // Replacing currentFrame with an empty one then makes ScreenDraw show the background and
    // release the texture.
    QelVideoBufferClear(&screen->imageBuffer);
    QelMutexLocker lock(&screen->mutex);
    QelVideoFrame empty;
    if (QelVideoFrameConstructDefault(&empty, screen->allocator))
    {
        QelVideoFrameAssign(&screen->currentFrame, &empty);
        QelVideoFrameDestruct(&empty);
    }
}

void QelVideoScreenSetDebugLabel(QelVideoScreen* screen, const char* text)
{
    // The label belongs to the image buffer, so its mutex is taken here and not the screen's.
    QelMutexLocker lock(&screen->imageBuffer.mutex);
    QelVideoBufferSetLabel(&screen->imageBuffer, text);
}

QelVideoBufferDebugInfo* QelVideoScreenGetDebugInfo(QelVideoScreen* screen,
                                                    QelVideoBufferDebugInfo* info)
{
    return QelVideoBufferGetDebugInfo(&screen->imageBuffer, info);
}
