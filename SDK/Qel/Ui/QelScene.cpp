// The scene object: construction, the render thread, one frame, read-back
// and picking.
#include "QelScene.h"

#include <cstring>
#include <new>

#include "QelOpenGlScene.h"
#include "QelSceneTesting.h"
#include "QelUiInternal.h"
#include "QelWindow.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"

namespace
{

// Draws a tree of items through an OpenGL back end, either on a dedicated thread or one frame at a
// time on the caller's thread, and both ways go through Frame. Setters mostly store values that
// the next frame picks up, so GL calls stay on the thread that has the context current. stateLock
// guards the view, size and read-buffer settings, while the back end's lock covers a whole frame,
// the font cache and picking; where both are held, the back end's lock is taken first. A scene
// needs its back end in place before it can draw, and its thread must be stopped before the back
// end is deleted.
std::atomic<QelSceneSleepFn> g_sleepForTesting{nullptr};

constexpr QelTime kSecond = 1000000000;
// The rate is logged once more than this much time has passed.
constexpr QelTime kRateLogInterval = 3 * kSecond;
// A failing pixel-buffer call is logged once in this many occurrences.
constexpr uint32_t kPixelBufferLogEvery = 30;

const QelGlApi* Gl()
{
    return QelGlGetApi();
}

// The result goes to a %s in the log calls, so a null text is turned into an empty string.
const char* ErrorText(GLenum error)
{
    const char* text = QelGlPlatformGetOps()->errorString(error);
    return text ? text : "";
}

// The hook is loaded once into a local, so a change by another thread between the test and the
// call cannot lead to a call through null.
void Sleep(QelTime nanoseconds)
{
    if (QelSceneSleepFn hook = g_sleepForTesting.load())
        hook(nanoseconds);
    else
        QelThreadSleep(nanoseconds);
}

// Without a context the platform is not asked at all and the result is false, which the callers
// take as a reason not to draw.
bool MakeCurrent(QelOpenGlScene* b)
{
    return b->context.context && QelGlPlatformGetOps()->makeCurrent(b->context.context);
}

// glGetError hands back one recorded error per call, so it is called until nothing is left.
// Callers do this before a sequence of checked calls, so that an older error is not blamed on the
// first of them.
void DiscardErrors()
{
    while (Gl()->GetError() != GL_NO_ERROR)
    {
    }
}

// ---------------------------------------------------------------- construction

QelScene* ConstructCommon(QelScene* s, QelNativeView window, uint32_t width, uint32_t height,
                          const QelSceneRendererProperties* p, void* callbackData,
                          QelAllocator* allocator)
{
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    // Both missing properties and a maxFPS of 0 mean 60 frames per second. The rate becomes a
    // period in nanoseconds below: 60 gives 16666666, 25 gives 40000000.
    const uint32_t fps = p && p->maxFPS ? p->maxFPS : 60;
    if (!QelMutexConstruct(&s->stateLock))
        return nullptr;
    std::memset(s->backgroundColor, 0, sizeof(s->backgroundColor));
    s->window = window;
    if (!QelSceneGroupConstruct(&s->root, allocator))
    {
        // The mutex is the only thing built so far, so it alone is undone; the caller gets null
        // and must not destruct the scene.
        QelMutexDestruct(&s->stateLock);
        return nullptr;
    }
    s->width = width;
    s->height = height;
    // Makes the first frame set up the context and the viewport even if nobody calls
    // QelSceneResize.
    s->viewportDirty = true;
    s->threadState.store(QEL_SCENE_THREAD_STOPPED);
    s->frameNumber = 0;
    s->framesSinceLog = 0;
    s->pixelsSinceLog = 0;
    s->lastFrameTime = now;
    s->lastRateLogTime = now;
    s->framePeriod = kSecond / fps;
    s->frameCallback.store(nullptr);
    s->readFrameCallback.store(nullptr);
    s->readBuffer = {nullptr, 0, nullptr, nullptr};
    s->callbackData = callbackData;
    // The caller has to store a back end before the scene is attached or drawn; Frame uses it
    // without a check.
    s->backEnd = nullptr;
    s->allocator = allocator;
    s->viewExtentX = 1.0;
    s->viewExtentY = 1.0;
    s->nearValue = -1.0;
    s->farValue = 1.0;
    s->fitWholeView = true;
    s->orthographic = true;
    s->halfWidth = 0.5;
    s->halfHeight = 0.5;
    s->depthTest.store(false);
    s->readBackThroughPixelBuffers = false;
    s->pixelBuffers[0] = s->pixelBuffers[1] = 0;
    s->pixelBufferWidth = s->pixelBufferHeight = 0;
    std::memset(s->pixelBufferErrors, 0, sizeof(s->pixelBufferErrors));
    return s;
}

// size is that of the concrete back-end type, which may be larger than QelOpenGlScene, and the
// same value must go back to the allocator on failure. The scene's window must already be set,
// since it is passed on from there.
QelOpenGlScene* MakeBackEnd(QelScene* s, const QelOpenGlSceneOps* table, size_t size,
                            uint32_t major, uint32_t minor, uint32_t width, uint32_t height,
                            const QelSceneRendererProperties* p, QelAllocator* allocator)
{
    auto* b = static_cast<QelOpenGlScene*>(QelAllocatorAllocate(allocator, size));
    if (!b)
        return nullptr;
    if (!QelOpenGlSceneConstruct(b, table, major, minor, s, s->window, width, height, p, allocator))
    {
        QelAllocatorDeallocate(allocator, b, size);
        return nullptr;
    }
    return b;
}

// ---------------------------------------------------------------- pixel-pack buffers

// Logs a failing call of one site at most once in every 30 occurrences.
bool PixelBufferCallFailed(QelScene* s, int site, const char* format, uint32_t argument)
{
    const GLenum error = Gl()->GetError();
    if (error == GL_NO_ERROR)
        return false;
    // Each call site has its own counter, so a frequent failure at one site does not hide the
    // first failure at another. A site logs its 1st, 31st and 61st failure: the count runs from 0
    // to 29 and returns to 0 on the 30th.
    uint32_t& count = s->pixelBufferErrors[site];
    if (count == 0)
        QEL_LOG_ERROR(QelUiLogCategory_(), format, static_cast<int>(error), ErrorText(error),
                      static_cast<int>(argument));
    if (++count >= kPixelBufferLogEvery)
        count = 0;
    // True is returned for failures that were not logged too, so the caller's handling does not
    // depend on the log limit.
    return true;
}

bool CreationCallFailed(const char* format, int argument, int second = -1)
{
    const GLenum error = Gl()->GetError();
    if (error == GL_NO_ERROR)
        return false;
    // A negative second argument means the format has only three placeholders, so the number of
    // values passed must follow that choice.
    if (second >= 0)
        QEL_LOG_ERROR(QelUiLogCategory_(), format, static_cast<int>(error), ErrorText(error),
                      argument, second);
    else
        QEL_LOG_ERROR(QelUiLogCategory_(), format, static_cast<int>(error), ErrorText(error),
                      argument);
    return true;
}

// Gives both buffers width x height x 4 bytes of storage; false after a
// failing call (logged).
bool SizePixelBuffers(QelScene* s, uint32_t width, uint32_t height, bool log)
{
    QelOpenGlContext* c = &s->backEnd->context;
    // The cast comes first so that the product is computed in the pointer-sized type. A 640 x 480
    // picture needs 1228800 bytes in each buffer.
    const GLsizeiptr bytes = static_cast<GLsizeiptr>(width) * height * 4;
    for (int i = 0; i < 2; ++i)
    {
        QelOpenGlContextBindBuffer(c, GL_PIXEL_PACK_BUFFER, s->pixelBuffers[i]);
        if (CreationCallFailed("OpenGL error %d. (%s) at QelOpenGlContextBindBuffer([%d])",
                               static_cast<int>(s->pixelBuffers[i])))
            return false;
        QelOpenGlContextBufferData(c, GL_PIXEL_PACK_BUFFER, bytes, nullptr, GL_STREAM_READ);
        if (CreationCallFailed("OpenGL error %d. (%s) at QelOpenGlContextBufferData([%d], [%d])",
                               static_cast<int>(s->pixelBuffers[i]), static_cast<int>(bytes)))
            return false;
        if (log)
            QEL_LOG_INFO(QelUiLogCategory_(), "PBO:[%d] initialized with size:[%d]", i,
                         static_cast<int>(bytes));
    }
    // While a pixel-pack buffer is bound, glReadPixels takes its pointer as an offset into that
    // buffer. Plain reads into client memory therefore need the binding back at 0.
    QelOpenGlContextBindBuffer(c, GL_PIXEL_PACK_BUFFER, 0);
    if (CreationCallFailed("OpenGL error %d. (%s) at QelOpenGlContextBindBuffer(0)", 0))
        return false;
    // The size is recorded only once both buffers have their storage; ReadThroughPixelBuffers
    // compares it with the frame size before it reads or maps.
    s->pixelBufferWidth = width;
    s->pixelBufferHeight = height;
    return true;
}

// Decides once, when the render thread starts, whether read-back goes through pixel buffers. It
// needs a current context, a registered read callback and OpenGL 2.1. In all other cases the flag
// stays false and ReadBack reads plainly, as it also does for a callback first registered while
// the thread is running.
void CreatePixelBuffers(QelScene* s)
{
    s->readBackThroughPixelBuffers = false;
    QelOpenGlScene* b = s->backEnd;
    if (!b || !b->context.context)
    {
        QEL_LOG_ERROR(
            QelUiLogCategory_(), "QelSceneRenderThread NULL pointers, scene: %#x, context: %#x",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(s)),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(b ? &b->context : nullptr)));
        return;
    }
    bool bufferCallback;
    uint32_t width, height;
    {
        // The lock covers only the copying of the settings, so that the size and callback belong
        // together and setters are not held up by the GL calls below.
        QelMutexLocker lock(&s->stateLock);
        bufferCallback = s->readBuffer.callback != nullptr;
        width = s->width;
        height = s->height;
    }
    if (!s->readFrameCallback.load() && !bufferCallback)
    {
        QEL_LOG_INFO(QelUiLogCategory_(), "QelSceneRenderThread not using callbacks and PBO");
        return;
    }
    const QelOpenGlVersion& v = b->context.version;
    // Pixel buffer objects became part of core OpenGL in version 2.1.
    if (!QelOpenGlVersionSupports(&v, 2, 1))
    {
        QEL_LOG_ERROR(
            QelUiLogCategory_(), "QelSceneRenderThread Can't use PBO for OpenGL version: %d.%d.%d",
            static_cast<int>(v.major), static_cast<int>(v.minor), static_cast<int>(v.release));
        return;
    }
    DiscardErrors();
    QelOpenGlContextGenBuffers(&b->context, 2, s->pixelBuffers);
    bool ok = !CreationCallFailed("OpenGL error %d. (%s) at QelOpenGlContextGenBuffers(%d)", 2);
    if (ok)
    {
        QEL_LOG_INFO(QelUiLogCategory_(), "QelOpenGlContextGenBuffers(...) [%d] PBO created", 2);
        ok = SizePixelBuffers(s, width, height, true);
    }
    if (ok)
    {
        s->readBackThroughPixelBuffers = true;
        return;
    }
    // Reached when generating or sizing failed, possibly with one buffer already sized. Both names
    // are given up together, because the read-back alternates between two buffers and cannot work
    // with one.
    QelOpenGlContextDeleteBuffers(&b->context, 2, s->pixelBuffers);
    CreationCallFailed("OpenGL error %d. (%s) at QelOpenGlContextDeleteBuffers(%d) No PBO", 2);
    s->pixelBuffers[0] = s->pixelBuffers[1] = 0;
}

// Must run while the context is still current, which is why RenderThread calls it before
// QelOpenGlContextClearCurrent. The flag also tells whether there are names to delete.
void DeletePixelBuffers(QelScene* s)
{
    if (!s->readBackThroughPixelBuffers)
        return;
    DiscardErrors();
    QelOpenGlContextDeleteBuffers(&s->backEnd->context, 2, s->pixelBuffers);
    const GLenum error = Gl()->GetError();
    if (error == GL_NO_ERROR)
        QEL_LOG_INFO(QelUiLogCategory_(), "QelOpenGlContextDeleteBuffers(...) [%d] PBO deleted", 2);
    else
        QEL_LOG_INFO(QelUiLogCategory_(),
                     "OpenGL error %d. (%s) at QelOpenGlContextDeleteBuffers(%d)",
                     static_cast<int>(error), ErrorText(error), 2);
    s->pixelBuffers[0] = s->pixelBuffers[1] = 0;
    // One-shot drawing after the thread must not use the deleted names.
    s->readBackThroughPixelBuffers = false;
}

// Starts reading this frame into one buffer and delivers the other, which
// holds the previous frame: one frame of latency. Without a target the
// mapped BGRA bytes go to the read-buffer callback; otherwise the RGBA bytes
// are copied into target (the read-frame callback's buffer, which is served
// alone when both callbacks are registered). False when nothing was
// delivered (the caller then reads plainly).
bool ReadThroughPixelBuffers(QelScene* s, uint32_t width, uint32_t height, void* target,
                             uint32_t frameNumber)
{
    QelOpenGlScene* b = s->backEnd;
    if (!b || !s->readBackThroughPixelBuffers)
        return false;
    QelOpenGlContext* c = &b->context;
    DiscardErrors();
    // The settings are read here only when there is no target, and on that path ReadBack already
    // holds stateLock.
    const QelSceneReadBufferCallback bufferCallback = target ? nullptr : s->readBuffer.callback;
    const GLenum format = target ? GL_RGBA : GL_BGRA;
    // The parity of the frame number picks the buffer to fill, and the other one is delivered.
    // Frame 6 reads into buffer 0 and maps buffer 1, which frame 5 filled; frame 7 swaps the
    // roles.
    const uint32_t i = frameNumber & 1u;
    if (width != s->pixelBufferWidth || height != s->pixelBufferHeight)
    {
        // The buffers were made for another size: reading or mapping them
        // with this one would run past their storage. Make them anew for
        // this size, start this frame's read so that the next frame has an
        // image to deliver, and let the caller read this one plainly.
        if (!SizePixelBuffers(s, width, height, false))
        {
            QelOpenGlContextBindBuffer(c, GL_PIXEL_PACK_BUFFER, 0);
            // A zero size matches no frame that is drawn, so the next frame tries to size the
            // buffers again instead of using storage in an unknown state.
            s->pixelBufferWidth = s->pixelBufferHeight = 0;
            return false;
        }
        QelOpenGlContextBindBuffer(c, GL_PIXEL_PACK_BUFFER, s->pixelBuffers[i]);
        // The null pointer is offset 0 in the bound buffer, so the call can return before the
        // pixels have arrived. The next frame has the other parity and maps this very buffer.
        Gl()->ReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), format,
                         GL_UNSIGNED_BYTE, nullptr);
        QelOpenGlContextBindBuffer(c, GL_PIXEL_PACK_BUFFER, 0);
        DiscardErrors();
        return false;
    }
    bool delivered = false;
    QelOpenGlContextBindBuffer(c, GL_PIXEL_PACK_BUFFER, s->pixelBuffers[i]);
    if (!PixelBufferCallFailed(
            s, 0, "OpenGL error %d. (%s) at QelOpenGlContextBindBuffer(%d) frameNumber:[%d]",
            s->pixelBuffers[i]))
    {
        Gl()->ReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), format,
                         GL_UNSIGNED_BYTE, nullptr);
        // A failed read is logged but does not end the function: the other buffer is independent
        // of it and can still be delivered.
        PixelBufferCallFailed(s, 1, "OpenGL error %d. (%s) at glReadPixels() frameNumber:[%d]",
                              frameNumber);
        QelOpenGlContextBindBuffer(c, GL_PIXEL_PACK_BUFFER, s->pixelBuffers[1 - i]);
        const void* mapped = QelOpenGlContextMapBuffer(c, GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
        if (PixelBufferCallFailed(
                s, 2, "OpenGL error %d. (%s) at QelOpenGlContextMapBuffer() frameNumber:[%d]",
                frameNumber) ||
            !mapped)
        {
            mapped = nullptr;
        }
        if (mapped)
        {
            const uint32_t bytes = width * height * 4;
            // The callback gets the mapped memory itself, which is valid only until the unmap
            // below, so it must copy whatever it wants to keep.
            if (bufferCallback)
                bufferCallback(s, mapped, bytes, width, height, frameNumber, s->readBuffer.data);
            else if (target)
                std::memcpy(target, mapped, bytes);
            // The buffer has to be unmapped before the next frame can read pixels into it.
            QelOpenGlContextUnmapBuffer(c, GL_PIXEL_PACK_BUFFER);
            delivered = true;
        }
    }
    QelOpenGlContextBindBuffer(c, GL_PIXEL_PACK_BUFFER, 0);
    PixelBufferCallFailed(s, 3,
                          "OpenGL error %d. (%s) at QelOpenGlContextBindBuffer() frameNumber:[%d]",
                          frameNumber);
    return delivered;
}

// ---------------------------------------------------------------- one frame

void ReadBack(QelScene* s, uint32_t width, uint32_t height, uint32_t frameNumber)
{
    const QelGlApi* gl = Gl();
    // The callback is loaded once and used for the whole frame. When it is set, the function
    // returns from this block and the read-buffer callback is not served.
    if (QelSceneReadFrameCallback callback = s->readFrameCallback.load())
    {
        const uint32_t bytes = width * height * 4;
        void* buffer = QelAllocatorAllocate(s->allocator, bytes);
        if (!buffer)
            return;
        if (!ReadThroughPixelBuffers(s, width, height, buffer, frameNumber))
        {
            // Rows of four-byte pixels always end on a multiple of four, so this alignment adds no
            // padding and width x height x 4 bytes are exactly enough.
            gl->PixelStorei(GL_PACK_ALIGNMENT, 4);
            gl->ReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
                           GL_UNSIGNED_BYTE, buffer);
        }
        QelMediaFormat rgba;
        QelMediaFormatConstruct(&rgba, QEL_MEDIAFORMAT_RGBA);
        QelVideoFrame frame;
        // If the frame cannot be built the callback is skipped, but the format and buffer below
        // are still released.
        if (QelVideoFrameConstruct_(&frame, buffer, bytes, 0, &rgba, static_cast<int32_t>(width),
                                    static_cast<int32_t>(height), 1, 1, 0, 0, s->allocator))
        {
            callback(s, &frame, frameNumber, s->callbackData);
            QelVideoFrameDestruct(&frame);
        }
        QelMediaFormatDestruct(&rgba);
        // The pixels live in a buffer made for this frame alone and are released as soon as the
        // callback has returned.
        QelAllocatorDeallocate(s->allocator, buffer, bytes);
        return;
    }
    // Held until the callback has returned, so that no other thread can replace the buffer or its
    // settings in the middle of a read. Setters that take stateLock wait that long, which is a
    // reason to keep the callback short.
    QelMutexLocker lock(&s->stateLock);
    const QelSceneReadFrameWithSceneSizeConfig config = s->readBuffer;
    if (!config.callback)
        return;
    const uint64_t needed = uint64_t{width} * height * 4;
    // The frame is dropped rather than cut off when the buffer is too small: 640 x 480 needs
    // 1228800 bytes. The test comes before the pixel-buffer path too, although that path delivers
    // mapped memory and not this buffer.
    if (needed > config.bufferSize)
    {
        QEL_LOG_WARNING(
            QelUiLogCategory_(),
            "OpenGl readframe buffer size %u is higher than the buffer size %u provided",
            static_cast<unsigned>(needed), static_cast<unsigned>(config.bufferSize));
        return;
    }
    if (ReadThroughPixelBuffers(s, width, height, nullptr, frameNumber))
        return;
    gl->PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl->ReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_BGRA,
                   GL_UNSIGNED_BYTE, config.buffer);
    config.callback(s, config.buffer, static_cast<uint32_t>(needed), width, height, frameNumber,
                    config.data);
}

void Frame(QelScene* s, bool forceUpdate, bool swap)
{
    // Called before stateLock is taken, so the callback can use setters such as QelSceneResize or
    // QelSceneSetBackgroundColor and see them take effect in this very frame.
    if (QelSceneFrameCallback callback = s->frameCallback.load())
        callback(s, s->frameNumber, s->callbackData);
    QelOpenGlScene* b = s->backEnd;
    const QelGlApi* gl = Gl();
    QelMutexLock(&s->stateLock);
    if (forceUpdate || s->viewportDirty)
    {
        // On failure viewportDirty keeps its value, so a pending resize is tried again by the next
        // frame; the frame number does not advance.
        if (!QelOpenGlContextUpdate(&b->context))
        {
            QelMutexUnlock(&s->stateLock);
            return;
        }
        // The viewport is in physical pixels. A 400 x 300 scene in a window with a scale factor of
        // 2 gets an 800 x 600 viewport, while an off-screen scene is drawn one to one.
        const uint32_t scale = b->offScreen ? 1 : QelWindowGetPixelScaleFactor(&s->window);
        gl->Viewport(0, 0, static_cast<GLsizei>(s->width * scale),
                     static_cast<GLsizei>(s->height * scale));
        s->viewportDirty = false;
    }
    const uint32_t width = s->width, height = s->height;
    // An empty scene draws nothing, which also keeps the divisions by width and height below away
    // from zero. Pacing, swap and frame count still go on.
    if (width != 0 && height != 0)
    {
        // State that lasts as long as the context is set once, on the first drawn frame, because
        // only here is the context sure to be current. QelSceneReset clears the flag to have this
        // done again.
        if (!b->initialised)
        {
            b->ops->InitContext(b);
            QelOpenGlContextBlendOver();
            gl->PolygonOffset(-1.0f, -1.0f);
            // The read source must match where the frame is drawn: the colour attachment off
            // screen, otherwise the back buffer, which ReadBack reads before the swap.
            gl->ReadBuffer(b->offScreen ? GL_COLOR_ATTACHMENT0 : GL_BACK);
            b->initialised = true;
        }
        // Deleting GL names needs a current context, which is given at this point of the frame.
        QelOpenGlSceneDeleteQueuedNames_(b);
        gl->ClearColor(s->backgroundColor[0] / 255.0f, s->backgroundColor[1] / 255.0f,
                       s->backgroundColor[2] / 255.0f, 1.0f);
        if (s->depthTest.load())
        {
            // The stencil is cleared with the depth: nothing keeps stencil
            // values from one frame to the next, and a depth clear that must
            // leave the stencil alone costs a read-modify-write of every
            // pixel in software renderers.
            gl->Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            // With less-or-equal, an item drawn later at the same depth still covers the earlier
            // one; the GL default, less, would reject it.
            gl->DepthFunc(GL_LEQUAL);
            gl->Enable(GL_DEPTH_TEST);
        }
        else
            gl->Clear(GL_COLOR_BUFFER_BIT);
        const double X = s->viewExtentX, Y = s->viewExtentY;
        const double W = width, H = height;
        // The comparison asks whether the extent is wider in shape than the scene. For an extent
        // of 2 x 1 in a 100 x 100 scene, 200 > 100 holds: fitting keeps the width and gives half
        // sizes 1 and 1, so the whole extent shows. Without fitting the height is kept and the
        // half sizes are 0.5 and 0.5, which cuts off the sides.
        if ((X * H > W * Y) == s->fitWholeView)
        {
            s->halfWidth = X / 2;
            s->halfHeight = H * (X / 2) / W;
        }
        else
        {
            s->halfHeight = Y / 2;
            s->halfWidth = W * (Y / 2) / H;
        }
        // The half sizes are computed before this call and the items' Draw, so code that asks
        // QelSceneGetView_ during the frame gets this frame's values.
        b->ops->InitFrame(b);
        if (QelSceneItemIsVisible(&s->root.item))
            s->root.item.plugIn->Draw(&s->root.item, s);
        // Turned off even if it was not on, so that the next frame starts without it should the
        // depth test be disabled meanwhile.
        gl->Disable(GL_DEPTH_TEST);
        for (GLenum error = gl->GetError(); error != GL_NO_ERROR; error = gl->GetError())
            QEL_LOG_ERROR(QelUiLogCategory_(), "OpenGL error %d. (%s)", static_cast<int>(error),
                          ErrorText(error));
    }
    // Released before the pacing sleep, so that setters on other threads do not wait for the rest
    // of the frame period. ReadBack takes the lock again where it needs it.
    QelMutexUnlock(&s->stateLock);
    s->framesSinceLog += 1;
    s->pixelsSinceLog += width * height;

    const QelTime now = QelTimeGetCurrentMonotonicTime();
    // Keeps frames one period apart. With a period of 40 ms and 15 ms used, it sleeps 25 ms and
    // moves lastFrameTime on by exactly 40 ms, so an inexact sleep does not add up over time. A
    // late frame restarts from now instead, so lost frames are not made up in a burst.
    if (now - s->lastFrameTime < s->framePeriod)
    {
        Sleep(s->framePeriod - (now - s->lastFrameTime));
        s->lastFrameTime += s->framePeriod;
    }
    else
        s->lastFrameTime = now;
    const QelTime elapsed = now - s->lastRateLogTime;
    if (elapsed > kRateLogInterval)
    {
        // The counts are widened before the multiplication, since 240 frames times a billion does
        // not fit in 32 bits. Over 4 seconds those 240 frames are logged as 60.
        QEL_LOG_INFO(QelUiLogCategory_(), "FPS: %u, PPS: %u",
                     static_cast<unsigned>(uint64_t{s->framesSinceLog} * kSecond / elapsed),
                     static_cast<unsigned>(uint64_t{s->pixelsSinceLog} * kSecond / elapsed));
        s->framesSinceLog = 0;
        s->pixelsSinceLog = 0;
        s->lastRateLogTime = now;
    }
    // The picture is read from the buffer just drawn, before the swap. The
    // window layer resizes a window at any time, and the driver bounds a
    // read by the size it saw when the frame began: after a swap it may look
    // at the window again, shrink its buffers and read past them. Nor does
    // the front buffer hold the frame after a swap on every platform.
    if (width != 0 && height != 0)
        ReadBack(s, width, height, s->frameNumber);
    if (swap)
        QelOpenGlContextSwapBuffers(&b->context);
    // Advances by one per completed frame, which the alternation of the two pixel buffers depends
    // on.
    s->frameNumber += 1;
}

void* RenderThread(QelThread*, void* data)
{
    auto* s = static_cast<QelScene*>(data);
    QelOpenGlScene* b = s->backEnd;
    // The context has to be made current on this very thread. If that fails the thread ends
    // without drawing, and QelSceneStop still joins it.
    if (!MakeCurrent(b))
        return nullptr;
    {
        QelMutexLocker lock(&b->lock);
        CreatePixelBuffers(s);
    }
    // The lock is taken anew for each frame, which gives picking, font calls and QelSceneReset a
    // chance to run between two frames. A stop request is noticed after the frame in progress.
    while (s->threadState.load() == QEL_SCENE_THREAD_RUNNING)
    {
        QelMutexLocker lock(&b->lock);
        Frame(s, false, true);
    }
    {
        QelMutexLocker lock(&b->lock);
        DeletePixelBuffers(s);
    }
    // A context can be current on only one thread at a time, so it is released here for later use
    // by DrawOnce or a restarted thread.
    QelOpenGlContextClearCurrent(&b->context);
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------- properties

QelSceneRendererProperties* QelSceneRendererPropertiesConstruct(QelSceneRendererProperties* p)
{
    *p = {true, true, false, false, 0};
    return p;
}

// Nothing to release: the properties are plain flags and a number.
void QelSceneRendererPropertiesDestruct(QelSceneRendererProperties*) {}

void QelSceneRendererPropertiesAllowV1_1(QelSceneRendererProperties* p, bool allow)
{
    p->allowV1_1 = allow;
}

void QelSceneRendererPropertiesAllowV2_0(QelSceneRendererProperties* p, bool allow)
{
    p->allowV2_0 = allow;
}

void QelSceneRendererPropertiesAllowPBO(QelSceneRendererProperties* p, bool allow)
{
    p->allowPBO = allow;
}

void QelSceneRendererPropertiesSetOffScreen(QelSceneRendererProperties* p, bool offScreen)
{
    p->offScreen = offScreen;
}

// Zero selects the default of 60. The value is turned into a frame period when the scene is
// constructed, so a later change does not alter the pace of an existing scene.
void QelSceneRendererPropertiesMaxFPS(QelSceneRendererProperties* p, uint32_t fps)
{
    p->maxFPS = fps;
}

// ---------------------------------------------------------------- scene

QelScene* QelSceneConstructEx(QelScene* scene, QelWindow* window, uint32_t width, uint32_t height,
                              const QelSceneRendererProperties* properties, void* callbackData,
                              QelAllocator* allocator)
{
    QelNativeView handle = nullptr;
    if (window)
        QelWindowGetId(window, &handle);
    if (!ConstructCommon(scene, handle, width, height, properties, callbackData, allocator))
        return nullptr;
    QelOpenGlScene* b = nullptr;
    // Without properties both renderers are allowed. The 2.0 back end is tried first, and the 1.1
    // one is the fallback when 2.0 is forbidden or cannot be constructed.
    if (!properties || properties->allowV2_0)
    {
        b = MakeBackEnd(scene, &kQelOpenGlSceneV2Ops, sizeof(QelOpenGlScene2), 2, 0, width, height,
                        properties, allocator);
        if (b)
            QEL_LOG_INFO(QelUiLogCategory_(), "Using OpenGL 2.0 Scene Renderer");
    }
    if (!b && (!properties || properties->allowV1_1))
    {
        b = MakeBackEnd(scene, &kQelOpenGlSceneV1Ops, sizeof(QelOpenGlScene), 1, 1, width, height,
                        properties, allocator);
        if (b)
            QEL_LOG_INFO(QelUiLogCategory_(), "Using OpenGL 1.1 Scene Renderer");
    }
    if (!b)
    {
        // Undoes ConstructCommon in reverse order. A scene that comes back as null must not be
        // passed to QelSceneDestruct.
        QelSceneGroupDestruct(&scene->root);
        QelMutexDestruct(&scene->stateLock);
        return nullptr;
    }
    // Stored before the root is attached, since attaching hands the scene to the items and they
    // may reach for the back end.
    scene->backEnd = b;
    QelSceneItemAttach(&scene->root.item, scene);
    return scene;
}

QelScene* QelSceneConstruct(QelScene* scene, QelWindow* window, uint32_t width, uint32_t height,
                            void* callbackData, QelAllocator* allocator)
{
    return QelSceneConstructEx(scene, window, width, height, nullptr, callbackData, allocator);
}

// The order matters. The render thread must be gone before anything it uses is taken apart, and
// the items and fonts are let go while the back end still exists. stateLock comes last because
// QelSceneStop still uses it.
void QelSceneDestruct(QelScene* scene)
{
    QelSceneStop(scene);
    QelSceneItemDetach(&scene->root.item, scene);
    QelSceneDeleteFonts(scene);
    scene->backEnd->ops->Delete(scene->backEnd, scene->allocator);
    scene->backEnd = nullptr;
    QelSceneGroupDestruct(&scene->root);
    QelMutexDestruct(&scene->stateLock);
}

bool QelSceneStart(QelScene* scene)
{
    QelMutexLocker lock(&scene->stateLock);
    // Starting a scene whose thread already runs changes nothing and counts as success.
    if (scene->threadState.load() != QEL_SCENE_THREAD_STOPPED)
        return true;
    const int32_t priority = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
    if (!QelThreadConstruct(&scene->thread, "Scene", priority, 0, RenderThread, scene))
        return false;
    // Set before the thread starts, because RenderThread loops only while it sees this value; set
    // afterwards, a quick thread could find it stopped and end at once.
    scene->threadState.store(QEL_SCENE_THREAD_RUNNING);
    if (!QelThreadStart(&scene->thread))
    {
        scene->threadState.store(QEL_SCENE_THREAD_STOPPED);
        QelThreadDestruct(&scene->thread);
        return false;
    }
    return true;
}

// Must not be called from the render thread, for instance in a frame callback, as the thread would
// then wait for itself. A scene that is not running is left alone.
void QelSceneStop(QelScene* scene)
{
    QelMutexLocker lock(&scene->stateLock);
    if (scene->threadState.load() != QEL_SCENE_THREAD_RUNNING)
        return;
    scene->threadState.store(QEL_SCENE_THREAD_STOPPING);
    // The thread takes stateLock in each frame, so joining it with the lock held would never end.
    // The lock is taken back afterwards, both to change the state and because the locker releases
    // it on return.
    QelMutexUnlock(&scene->stateLock);
    QelThreadJoin(&scene->thread);
    QelMutexLock(&scene->stateLock);
    QelThreadDestruct(&scene->thread);
    scene->threadState.store(QEL_SCENE_THREAD_STOPPED);
}

namespace
{

// One frame on the caller's thread, in the scene's own context.
void DrawOnce(QelScene* scene, bool forceUpdate)
{
    QelOpenGlScene* b = scene->backEnd;
    if (!MakeCurrent(b))
        return;
    {
        QelMutexLocker lock(&b->lock);
        Frame(scene, forceUpdate, true);
    }
    // Leaves the calling thread without a current context, so that the render thread or another
    // caller can take it.
    QelOpenGlContextClearCurrent(&b->context);
}

} // namespace

void QelSceneRender(QelScene* scene)
{
    DrawOnce(scene, false);
}

// Unlike QelSceneRender, this updates the context and sets the viewport again even if no resize is
// pending.
void QelSceneUpdate(QelScene* scene)
{
    DrawOnce(scene, true);
}

// For a caller that has already made the context current and presents the picture itself: the
// context is neither switched nor released, and the buffers are not swapped.
void QelSceneRenderInCurrentContext(QelScene* scene)
{
    QelMutexLocker lock(&scene->backEnd->lock);
    Frame(scene, false, false);
}

// Makes no GL calls, so it needs no context. The next frame sees the dirty flag and changes the
// context and viewport on its own thread.
void QelSceneResize(QelScene* scene, uint32_t width, uint32_t height)
{
    QelMutexLocker lock(&scene->stateLock);
    scene->width = width;
    scene->height = height;
    scene->viewportDirty = true;
}

// Detaching and attaching again makes the items go through their set-up anew, and the cleared flag
// makes the next drawn frame repeat InitContext. QelSceneDeleteFonts locks the back end a second
// time, so this relies on a mutex that its owner can lock again.
void QelSceneReset(QelScene* scene)
{
    QelMutexLocker lock(&scene->backEnd->lock);
    QelSceneItemDetach(&scene->root.item, scene);
    QelSceneDeleteFonts(scene);
    scene->backEnd->initialised = false;
    QelSceneItemAttach(&scene->root.item, scene);
}

namespace
{

// All values change under one lock, so a frame never draws with a mix of old and new ones. The
// half sizes are not touched here; the next drawn frame derives them from the new extent and the
// scene's size.
void SetView(QelScene* scene, bool orthographic, bool fit, double extentX, double extentY,
             double nearValue, double farValue)
{
    QelMutexLocker lock(&scene->stateLock);
    scene->orthographic = orthographic;
    scene->fitWholeView = fit;
    scene->viewExtentX = extentX;
    scene->viewExtentY = extentY;
    scene->nearValue = nearValue;
    scene->farValue = farValue;
}

} // namespace

void QelSceneSetViewOrtho(QelScene* scene, bool fit, double extentX, double extentY,
                          double nearValue, double farValue)
{
    SetView(scene, true, fit, extentX, extentY, nearValue, farValue);
}

void QelSceneSetViewPerspective(QelScene* scene, bool fit, double extentX, double extentY,
                                double nearValue, double farValue)
{
    SetView(scene, false, fit, extentX, extentY, nearValue, farValue);
}

void QelSceneSetBackgroundColor(QelScene* scene, const uint8_t rgb[3])
{
    QelMutexLocker lock(&scene->stateLock);
    std::memcpy(scene->backgroundColor, rgb, 3);
}

// An atomic flag that needs no lock. It is read once per frame, so the clear and the depth test
// always agree.
void QelSceneEnableDepthTest(QelScene* scene, bool on)
{
    scene->depthTest.store(on);
}

void QelSceneRegisterFrameCallback(QelScene* scene, QelSceneFrameCallback callback)
{
    scene->frameCallback.store(callback);
}

void QelSceneRegisterReadFrameCallback(QelScene* scene, QelSceneReadFrameCallback callback)
{
    scene->readFrameCallback.store(callback);
}

// Changes only the callback; the buffer, its size and the user data stay as last configured.
void QelSceneRegisterReadFrameWithSceneSizeCallback(QelScene* scene,
                                                    QelSceneReadBufferCallback callback)
{
    QelMutexLocker lock(&scene->stateLock);
    scene->readBuffer.callback = callback;
}

// Replaces the whole configuration, including a callback registered separately. Only the struct is
// copied: the buffer it points to remains the caller's and has to stay valid as long as frames may
// be read into it.
void QelSceneSetReadFrameWithSceneSizeConfig(QelScene* scene,
                                             const QelSceneReadFrameWithSceneSizeConfig* config)
{
    QelMutexLocker lock(&scene->stateLock);
    scene->readBuffer = *config;
}

void QelSceneAddItem(QelScene* scene, QelSceneItem* item)
{
    QelSceneGroupAddItem(&scene->root, item);
}

void QelSceneRemoveItem(QelScene* scene, QelSceneItem* item)
{
    QelSceneGroupRemoveItem(&scene->root, item);
}

bool QelScenePickItem(QelScene* scene, int32_t x, int32_t y, void* data)
{
    double hw, hh, W, H, n, f;
    bool orthographic;
    {
        // Copies the values and lets go before the back end's lock is taken below. Frame takes the
        // two locks in the opposite order, so holding both here could deadlock with the render
        // thread.
        QelMutexLocker lock(&scene->stateLock);
        hw = scene->halfWidth;
        hh = scene->halfHeight;
        W = scene->width;
        H = scene->height;
        n = scene->nearValue;
        f = scene->farValue;
        orthographic = scene->orthographic;
    }
    // Maps the pixel onto the near plane, with y turned round because pixels count downwards. With
    // W = 200 and hw = 1, x = 50 gives 50 * 0.01 - 1 = -0.5, and y = 0 gives +hh. The viewer looks
    // along negative z, hence -n.
    const float p0[3] = {static_cast<float>(x * (2 * hw / W) - hw),
                         static_cast<float>(-(2 * hh / H) * y + hh), static_cast<float>(-n)};
    float p1[3] = {p0[0], p0[1], static_cast<float>(-f)};
    if (!orthographic)
    {
        // A perspective ray leaves the eye at the origin, so the far point is the near point
        // scaled by far over near. With near 1 and far 10, (0.5, 0.2, -1) becomes (5, 2, -10). The
        // near value must not be zero here.
        const double k = f / n;
        p1[0] = static_cast<float>(p0[0] * k);
        p1[1] = static_cast<float>(p0[1] * k);
        p1[2] = static_cast<float>(-n * k);
    }
    float t = 1.0f;
    QelSceneItemId path[QEL_SCENE_PICK_PATH_LENGTH] = {};
    QelSceneItem* root = &scene->root.item;
    // Checked by hand because the root has no parent group to do it; a hidden or unpickable root
    // ends the search for the whole scene.
    if (!root->visible.load() || !root->pickable.load())
        return false;
    bool hit;
    {
        // Labels place their text while picking, through the back end's
        // font cache: the back end's lock keeps the render thread out.
        QelMutexLocker lock(&scene->backEnd->lock);
        hit = root->plugIn->Intersect(root, scene, p0, p1, &t, path);
    }
    if (!hit)
        return false;
    // Runs after the back end's lock has been released, so the render thread is not held up while
    // the picked path is looked up.
    return root->plugIn->FindPicked(root, path, path + QEL_SCENE_PICK_PATH_LENGTH, data,
                                    scene->callbackData);
}

// Frees the fonts as well as the cache entries, so pointers obtained from QelSceneGetFont must not
// be used afterwards. The back end's lock keeps a frame from drawing with a font while it is
// freed.
void QelSceneDeleteFonts(QelScene* scene)
{
    QelOpenGlScene* b = scene->backEnd;
    QelMutexLocker lock(&b->lock);
    for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(&b->fontCache); ++i)
    {
        auto* font = static_cast<QelOpenGlFont*>(*QelVector_QelVoidPtrAt(&b->fontCache, i));
        QelOpenGlFontDestruct(font);
        QelAllocatorDeallocate(b->allocator, font, sizeof(QelOpenGlFont));
    }
    // The vector holds bare pointers, so it is emptied at once; otherwise later lookups would find
    // fonts that are already freed.
    QelVector_QelVoidPtrClear(&b->fontCache);
}

// The font cache is shared with drawing and picking, so the lookup runs under the back end's lock.
// The font stays in the cache's hands and the caller does not free it.
QelOpenGlFont* QelSceneGetFont(QelScene* scene, const QelFont* font)
{
    QelOpenGlScene* b = scene->backEnd;
    QelMutexLocker lock(&b->lock);
    return QelOpenGlSceneGetFont_(b, font);
}

// Takes no lock of its own. While Frame draws the items it holds stateLock, which keeps these
// values from changing between two reads.
void QelSceneGetView_(const QelScene* scene, QelSceneView_* view)
{
    *view = {scene->halfWidth, scene->halfHeight, scene->width,       scene->height,
             scene->nearValue, scene->farValue,   scene->orthographic};
}

// ---------------------------------------------------------------- test hooks

void QelSceneSetSleepForTesting(QelSceneSleepFn sleep)
{
    // Passing null brings back the real thread sleep. The hook is global and affects all scenes.
    g_sleepForTesting.store(sleep);
}

QelScene* QelSceneConstructWithBackEndForTesting(QelScene* scene, QelOpenGlScene* backEnd,
                                                 uint32_t width, uint32_t height,
                                                 const QelSceneRendererProperties* properties,
                                                 void* callbackData, QelAllocator* allocator)
{
    if (!ConstructCommon(scene, nullptr, width, height, properties, callbackData, allocator))
        return nullptr;
    scene->backEnd = backEnd;
    // A ready-made back end does not know its scene yet, so the link is set by hand before the
    // items are attached. QelSceneDestruct later hands this back end to its own Delete with the
    // scene's allocator, so it must be suited to that.
    backEnd->scene = scene;
    QelSceneItemAttach(&scene->root.item, scene);
    return scene;
}

QelScene* QelSceneCreateViewForTesting(uint32_t width, uint32_t height)
{
    auto* scene = new QelScene();
    // Half the pixel size as half extent makes one unit equal one pixel: a width of 200 gives x
    // from -100 to 100.
    const QelSceneView_ view = {width / 2.0, height / 2.0, width, height, -10.0, 10.0, true};
    // Only the view is filled in. The mutex, root group and back end are not constructed, so such
    // a scene serves for view queries and must be released with QelSceneDestroyViewForTesting, not
    // QelSceneDestruct.
    QelSceneSetViewForTesting(scene, &view);
    return scene;
}

// Writes the half sizes directly, without the lock and without Frame's aspect computation. On a
// real scene the next drawn frame replaces them with its own.
void QelSceneSetViewForTesting(QelScene* scene, const QelSceneView_* view)
{
    scene->halfWidth = view->halfWidth;
    scene->halfHeight = view->halfHeight;
    scene->width = view->width;
    scene->height = view->height;
    scene->nearValue = view->nearValue;
    scene->farValue = view->farValue;
    scene->orthographic = view->orthographic;
}

void QelSceneDestroyViewForTesting(QelScene* scene)
{
    delete scene;
}
