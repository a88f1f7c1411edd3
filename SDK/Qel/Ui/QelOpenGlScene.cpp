// The OpenGL 1.1 and 2.0 drawing back ends of a scene.
#include "QelOpenGlScene.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "QelSceneTesting.h"
#include "QelUiInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "SDK/Qel/Video/Common/QelOptFns_.h"
#include "SDK/Qel/Video/Common/QelResize.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"

namespace
{

const QelGlApi* Gl()
{
    return QelGlGetApi();
}

QelOpenGlScene2* Kind2(QelOpenGlScene* b)
{
    return reinterpret_cast<QelOpenGlScene2*>(b);
}

// Negative leaves the choice to IsSoftwareRasterizer, 0 forces the feature off and a positive
// value forces it on. QelOpenGlSceneV2InitContext reads it once, so a later change does not reach
// a scene that is already initialised.
std::atomic<int32_t> g_pixelSizedPictures{-1};

// Mesa's llvmpipe and softpipe, and software renderers that say so.
bool IsSoftwareRasterizer()
{
    // The query needs a current context. A null string counts as hardware, so the result is then
    // false.
    const char* renderer = reinterpret_cast<const char*>(Gl()->GetString(GL_RENDERER));
    return renderer && (std::strstr(renderer, "llvmpipe") || std::strstr(renderer, "softpipe") ||
                        std::strstr(renderer, "Software"));
}

// Rounds up to the next power of two and leaves exact powers alone: 640 gives 1024, 512 gives 512,
// and both 0 and 1 give 1.
uint32_t PowerOfTwo(uint32_t v)
{
    uint32_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

// A conversion buffer of at least `needed` bytes (its contents not kept).
bool ReserveConversionBuffer(QelOpenGlScene* b, QelOpenGlSceneTexture* texture, size_t needed)
{
    // The buffer grows but does not shrink: after a 640 x 480 picture (1,228,800 bytes) a 320 x
    // 240 one reuses the same memory.
    if (texture->conversionBufferSize >= needed)
        return true;
    // Frees the old block before asking for the larger one, so the two do not exist at once. It
    // also zeroes the recorded size, so after a failed allocation the next call tries again
    // instead of trusting a stale size.
    QelOpenGlSceneTextureDestruct(texture);
    // A record without an allocator takes over the scene's. It has to be stored in the record
    // because QelOpenGlSceneTextureDestruct frees the buffer through it.
    if (!texture->allocator)
        texture->allocator = b->allocator;
    texture->conversionBuffer =
        static_cast<uint8_t*>(QelAllocatorAllocate(texture->allocator, needed));
    if (!texture->conversionBuffer)
        return false;
    texture->conversionBufferSize = needed;
    return true;
}

// Copies the bytes into the mapped pixel buffer bound for unpacking.
void FillMapped(QelOpenGlContext* c, const void* bytes, size_t length)
{
    // Maps whatever buffer is bound to the unpack target, so Respecify must have run just before
    // with the same length. If mapping fails, the copy is skipped and the caller carries on.
    void* target = QelOpenGlContextMapBuffer(c, GL_PIXEL_UNPACK_BUFFER, GL_WRITE_ONLY);
    if (!target)
    {
        QEL_LOG_INFO(QelUiLogCategory_(), "Unable to map PBO");
        return;
    }
    std::memcpy(target, bytes, length);
    QelOpenGlContextUnmapBuffer(c, GL_PIXEL_UNPACK_BUFFER);
}

// Gives the buffer a new store of the given length with no contents. Passing null lets the driver
// hand out fresh memory instead of waiting for a transfer that still reads the old store. The
// buffer stays bound, which FillMapped relies on.
void Respecify(QelOpenGlContext* c, GLuint buffer, size_t length)
{
    QelOpenGlContextBindBuffer(c, GL_PIXEL_UNPACK_BUFFER, buffer);
    QelOpenGlContextBufferData(c, GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(length), nullptr,
                               GL_STREAM_DRAW);
}

// ---------------------------------------------------------------- 2.0 shaders

// Fragment shaders compiled for OpenGL ES need a default precision.
#define QEL_SCENE_PRECISION "#ifdef GL_ES\nprecision mediump float;\n#endif\n"

// The array length of 32 has to agree with QEL_OPENGL_SCENE_STACK_SIZE, because
// QelSceneProgramBuild looks up one location per slot. The jitter is added after the matrix, in
// clip space. This is the one program here with a jitter uniform.
const char* const kFlatVertex = "attribute vec4 myVertex;\n"
                                "uniform mat4 matrixStack[32];\n"
                                "uniform int stackIndex;\n"
                                "uniform vec2 jitter;\n"
                                "void main()\n"
                                "{\n"
                                "    gl_Position = matrixStack[stackIndex] * myVertex;\n"
                                "    gl_Position.xy += jitter;\n"
                                "}\n";
const char* const kFlatFragment = QEL_SCENE_PRECISION "uniform vec4 color;\n"
                                                      "void main() { gl_FragColor = color; }\n";
// Passes a colour per corner to the fragment stage, where it arrives interpolated across the
// rectangle. The colours come in through attribute 2.
const char* const kSmoothVertex = "attribute vec4 myVertex;\n"
                                  "attribute vec4 myColor;\n"
                                  "uniform mat4 matrixStack[32];\n"
                                  "uniform int stackIndex;\n"
                                  "varying vec4 yourColor;\n"
                                  "void main()\n"
                                  "{\n"
                                  "    gl_Position = matrixStack[stackIndex] * myVertex;\n"
                                  "    yourColor = myColor;\n"
                                  "}\n";
const char* const kSmoothFragment =
    QEL_SCENE_PRECISION "varying vec4 yourColor;\n"
                        "void main() { gl_FragColor = yourColor; }\n";
// Only the scale and the translation of the texture matrix are used.
const char* const kTextureVertex =
    "attribute vec4 myVertex;\n"
    "attribute vec2 myTexCoord;\n"
    "uniform mat4 matrixStack[32];\n"
    "uniform int stackIndex;\n"
    "uniform mat4 texMatrix;\n"
    "varying vec2 texCoord;\n"
    "void main()\n"
    "{\n"
    "    gl_Position = matrixStack[stackIndex] * myVertex;\n"
    "    texCoord = vec2(texMatrix[0][0] * myTexCoord.s + texMatrix[3][0],\n"
    "                    texMatrix[1][1] * myTexCoord.t + texMatrix[3][1]);\n"
    "}\n";
// BT.601 studio range, the offsets folded into the constants.
const char* const kYuvFragment =
    QEL_SCENE_PRECISION "uniform sampler2D textureY;\n"
                        "uniform sampler2D textureU;\n"
                        "uniform sampler2D textureV;\n"
                        "varying vec2 texCoord;\n"
                        "void main()\n"
                        "{\n"
                        "    float y = texture2D(textureY, texCoord).r;\n"
                        "    float u = texture2D(textureU, texCoord).r;\n"
                        "    float v = texture2D(textureV, texCoord).r;\n"
                        "    float yy = 1.164 * y;\n"
                        "    gl_FragColor = vec4(yy + 1.59375 * v - 0.8672,\n"
                        "                        yy - 0.390625 * u - 0.8125 * v + 0.53125,\n"
                        "                        yy + 2.015625 * u - 1.078125, 1.0);\n"
                        "}\n";
// Serves the pixel-sized BGRA pictures as well as the RGBA ones: BGRA describes just the bytes
// uploaded, and the texture itself is stored as RGBA, so no swizzle is needed here.
const char* const kRgbaFragment =
    QEL_SCENE_PRECISION "uniform sampler2D texture;\n"
                        "varying vec2 texCoord;\n"
                        "void main() { gl_FragColor = texture2D(texture, texCoord); }\n";

// Sends the top matrix and its index to the given program, which must be the current one, since
// glUniform calls act on that. One slot is enough because the shaders read matrixStack[stackIndex]
// and nothing else of the array. Uniforms belong to a program, so the smooth and textured programs
// need this call before each draw.
void UploadTop(QelOpenGlScene2* ogs2, const QelSceneProgram& p)
{
    QelOpenGlContext* c = &ogs2->base.context;
    const int32_t i = ogs2->stackIndex;
    QelOpenGlContextUniformMatrix4fv(c, p.matrixStack[i], 1, GL_FALSE, ogs2->matrixStack[i].m);
    QelOpenGlContextUniform1i(c, p.stackIndex, i);
}

// The flat program is the resting state between calls. The matrix, colour and jitter functions
// write its uniforms without selecting it first, so a function that switches to another program
// has to come back through here before it returns.
void UseFlat(QelOpenGlScene2* ogs2)
{
    QelOpenGlContextUseProgram(&ogs2->base.context, ogs2->flat.program);
}

// Fills the shared vertex buffer with four corners in fan order, (x0, y0), (x1, y0), (x1, y1),
// (x0, y1), followed by optional extra floats. At most 16 extra floats fit the local array. The
// buffer stays bound, so the caller can point another attribute at the extra part, which starts 32
// bytes in.
void LoadFan(QelOpenGlScene2* ogs2, float x0, float y0, float x1, float y1, const float* extra,
             size_t extraFloats)
{
    QelOpenGlContext* c = &ogs2->base.context;
    float data[8 + 16];
    const float fan[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
    std::memcpy(data, fan, sizeof(fan));
    if (extraFloats)
        std::memcpy(data + 8, extra, extraFloats * sizeof(float));
    QelOpenGlContextBindBuffer(c, GL_ARRAY_BUFFER, ogs2->vertexBuffer);
    QelOpenGlContextBufferData(c, GL_ARRAY_BUFFER,
                               static_cast<GLsizeiptr>((8 + extraFloats) * sizeof(float)), data,
                               GL_STATIC_DRAW);
    // With a buffer bound, the null pointer means offset 0 in it. The attribute remembers the
    // buffer bound at this moment, so the bind has to come first.
    QelOpenGlContextVertexAttribPointer(c, 0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    QelOpenGlContextEnableVertexAttribArray(c, 0);
}

} // namespace

// ---------------------------------------------------------------- texture record

QelOpenGlSceneTexture* QelOpenGlSceneTextureConstruct(QelOpenGlSceneTexture* texture,
                                                      QelAllocator* allocator)
{
    // A zeroed record owns no texture names, pixel buffers or conversion buffer. The GL names are
    // made later, by the first load that goes through UpdateTex_.
    std::memset(texture, 0, sizeof(*texture));
    texture->allocator = allocator;
    return texture;
}

// Frees the CPU conversion buffer and nothing else; the GL names go through
// QelOpenGlSceneReleaseTexture_. The fields are reset, so a second call does nothing, and
// ReserveConversionBuffer uses this function to drop a buffer that is too small.
void QelOpenGlSceneTextureDestruct(QelOpenGlSceneTexture* texture)
{
    if (texture->conversionBuffer)
        QelAllocatorDeallocate(texture->allocator, texture->conversionBuffer,
                               texture->conversionBufferSize);
    texture->conversionBuffer = nullptr;
    texture->conversionBufferSize = 0;
}

// ---------------------------------------------------------------- common part

QelOpenGlScene* QelOpenGlSceneConstruct(QelOpenGlScene* b, const QelOpenGlSceneOps* table,
                                        uint32_t minimumMajor, uint32_t minimumMinor,
                                        QelScene* scene, QelNativeView window, uint32_t width,
                                        uint32_t height, const QelSceneRendererProperties* props,
                                        QelAllocator* allocator)
{
    // The operations table also tells which structure the caller allocated. For the V2 table, b
    // must have room for a QelOpenGlScene2, and the part beyond the common base is cleared too.
    const size_t size =
        table == &kQelOpenGlSceneV2Ops ? sizeof(QelOpenGlScene2) : sizeof(QelOpenGlScene);
    std::memset(static_cast<void*>(b), 0, size);
    b->ops = table;
    QelOpenGlContextCapabilities caps;
    QelOpenGlContextCapabilitiesConstruct(&caps);
    QelOpenGlContextCapabilitiesSetDoubleBuffered(&caps, 1);
    QelOpenGlContextCapabilitiesSetDepthBits(&caps, 24);
    QelOpenGlContextCapabilitiesSetStencilBits(&caps, 1);
    QelOpenGlContextCapabilitiesSetMultisample(&caps, 1);
    // A null props means an on-screen context and, further down, no pixel buffers.
    b->offScreen = props && props->offScreen;
    if (b->offScreen)
    {
        if (!QelOpenGlContextConstructOffScreen(&b->context, width, height, &caps, allocator))
            return nullptr;
    }
    else
    {
        QelOpenGlContextConstructEx(&b->context, window ? &window : nullptr, &caps, allocator);
        // Success of the on-screen constructor is read from the context field. A failed one is
        // still destructed before giving up.
        if (!b->context.context)
        {
            QelOpenGlContextDestruct(&b->context);
            return nullptr;
        }
    }
    // The lock is attempted only when the version suffices, so on either failure the context is
    // the one thing to undo. From here on each failure path releases what was made before it, in
    // reverse order.
    if (!QelOpenGlVersionSupports(&b->context.version, minimumMajor, minimumMinor) ||
        !QelMutexConstruct(&b->deleteListLock))
    {
        QelOpenGlContextDestruct(&b->context);
        return nullptr;
    }
    if (!QelMutexConstruct(&b->lock))
    {
        QelMutexDestruct(&b->deleteListLock);
        QelOpenGlContextDestruct(&b->context);
        return nullptr;
    }
    QelVector_QelUintConstructDefault(&b->texturesToDelete, allocator);
    QelVector_QelUintConstructDefault(&b->buffersToDelete, allocator);
    QelVector_QelVoidPtrConstructDefault(&b->fontCache, allocator);
    const QelOpenGlVersion& v = b->context.version;
    // Pixel buffer objects became part of core OpenGL in 2.1, hence the test on the minor number:
    // 2.0 is refused, while 2.1 and 3.0 pass if the properties allow it.
    b->usePixelBuffers =
        props && props->allowPBO && (v.major > 2 || (v.major == 2 && v.minor != 0));
    QEL_LOG_INFO(QelUiLogCategory_(), "PBO %s", b->usePixelBuffers ? "enabled" : "disabled");
    // The shaders and fixed state are not set up here but by the InitContext operation of the
    // table.
    b->initialised = false;
    b->scene = scene;
    b->allocator = allocator;
    return b;
}

// Tears down in an order that keeps the context for last: the font caches were made with it. The
// base part is shared, so both Delete operations call this before they free their own structure.
void QelOpenGlSceneDestruct(QelOpenGlScene* b)
{
    QelOpenGlFontCachesDestruct_(&b->fontCache, b->allocator);
    QelVector_QelVoidPtrDestruct(&b->fontCache);
    QelMutexDestruct(&b->lock);
    QelVector_QelUintDestruct(&b->texturesToDelete);
    QelVector_QelUintDestruct(&b->buffersToDelete);
    QelMutexDestruct(&b->deleteListLock);
    QelOpenGlContextDestruct(&b->context);
}

// The cache list belongs to the scene, and QelOpenGlSceneDestruct takes it down with the context
// that the glyphs were made for.
QelOpenGlFont* QelOpenGlSceneGetFont_(QelOpenGlScene* b, const QelFont* font)
{
    return QelOpenGlFontCachesGet_(&b->fontCache, &b->context, font, b->allocator);
}

// Queues the GL names instead of deleting them, so it makes no GL call and needs no current
// context. QelOpenGlSceneDeleteQueuedNames_ does the deleting later. The conversion buffer stays
// with the record for reuse. The lock guards the two lists, not the record itself.
void QelOpenGlSceneReleaseTexture_(QelOpenGlScene* b, QelOpenGlSceneTexture* texture)
{
    {
        QelMutexLocker lock(&b->deleteListLock);
        for (uint32_t i = 0; i < texture->textureCount; ++i)
            QelVector_QelUintPushBack(&b->texturesToDelete, &texture->textures[i]);
        for (uint32_t i = 0; i < texture->pixelBufferCount; ++i)
            QelVector_QelUintPushBack(&b->buffersToDelete, &texture->pixelBuffers[i]);
    }
    // Zero counts make the next UpdateTex_ generate new names, and the reset kind makes that load
    // set the texture parameters and storage again. Without this the record would go on using
    // names that are about to be deleted.
    texture->textureCount = 0;
    texture->pixelBufferCount = 0;
    texture->kind = QEL_OPENGL_SCENE_TEXTURE_NONE;
    texture->textureWidth = texture->textureHeight = 0;
}

// Deletes the names that were queued by QelOpenGlSceneReleaseTexture_; the context must be
// current. The lock is held from reading the sizes to clearing the lists, since a name pushed in
// between would be cleared without having been deleted.
void QelOpenGlSceneDeleteQueuedNames_(QelOpenGlScene* b)
{
    QelMutexLocker lock(&b->deleteListLock);
    const QelSizeT textures = QelVector_QelUintSize(&b->texturesToDelete);
    // An empty list has no element 0 to point at, so the call is skipped.
    if (textures)
        Gl()->DeleteTextures(static_cast<GLsizei>(textures),
                             QelVector_QelUintAt(&b->texturesToDelete, 0));
    const QelSizeT buffers = QelVector_QelUintSize(&b->buffersToDelete);
    if (buffers)
        QelOpenGlContextDeleteBuffers(&b->context, static_cast<GLsizei>(buffers),
                                      QelVector_QelUintAt(&b->buffersToDelete, 0));
    QelVector_QelUintClear(&b->texturesToDelete);
    QelVector_QelUintClear(&b->buffersToDelete);
}

// ---------------------------------------------------------------- textures

bool UpdateTex_(QelOpenGlScene* b, QelOpenGlSceneTexture* texture, uint32_t kind,
                uint32_t imageWidth, uint32_t imageHeight, uint32_t rowWidth, bool* kindChanged,
                bool* reallocate)
{
    *kindChanged = *reallocate = kind != texture->kind;
    texture->kind = kind;
    if (imageWidth == 0 || imageHeight == 0)
        return false;
    // The image size is what is shown, the texture size what is stored. They differ when the rows
    // carry padding: a picture 638 wide with a pitch of 640 gets a texture 640 wide.
    texture->imageWidth = imageWidth;
    texture->imageHeight = imageHeight;
    uint32_t w = rowWidth, h = imageHeight;
    // OpenGL 1.x textures need power-of-two sides, so a 640 x 480 picture is stored in the corner
    // of a 1024 x 512 texture.
    if (b->context.version.major <= 1)
    {
        w = PowerOfTwo(w);
        h = PowerOfTwo(h);
    }
    // A new size keeps the texture names and asks for new storage only. The comparison is with the
    // rounded size, so on 1.x a picture may change size without a reallocation.
    if (w != texture->textureWidth || h != texture->textureHeight)
    {
        texture->textureWidth = w;
        texture->textureHeight = h;
        *reallocate = true;
    }
    if (*kindChanged)
    {
        const bool planar = kind == QEL_OPENGL_SCENE_TEXTURE_PLANAR_YUV;
        texture->pixelFormat = planar                                         ? GL_LUMINANCE
                               : kind == QEL_OPENGL_SCENE_TEXTURE_PIXEL_SIZED ? GL_BGRA
                                                                              : GL_RGBA;
        // Planar pictures take one texture for each of Y, U and V. Only the missing names are
        // generated: going from one texture to three adds two, starting at index 1. Going back to
        // one keeps the spare two, which are queued with the first at release.
        const uint32_t wanted = planar ? 3 : 1;
        if (texture->textureCount < wanted)
        {
            Gl()->GenTextures(static_cast<GLsizei>(wanted - texture->textureCount),
                              &texture->textures[texture->textureCount]);
            texture->textureCount = wanted;
        }
        // Six buffers make a pair for each of three planes. They are generated once, even for a
        // kind with a single plane, so a later switch to planar needs no more.
        if (b->usePixelBuffers && texture->pixelBufferCount == 0)
        {
            QelOpenGlContextGenBuffers(&b->context, 6, texture->pixelBuffers);
            texture->pixelBufferCount = 6;
            texture->pixelBufferIndex = 0;
        }
    }
    return true;
}

// Uploads one plane into its texture on the active unit. Through pixel buffers, each plane has a
// pair: the texture is filled from one buffer while the new bytes go into the other for the next
// call. The caller flips pixelBufferIndex once after its last plane; flipping here would make the
// planes of one picture use different halves. Unless storage was reallocated, the texture
// therefore shows the picture of the previous call.
void LoadTex_(QelOpenGlContext* context, QelOpenGlSceneTexture* texture, uint32_t plane,
              bool kindChanged, bool reallocate, uint32_t width, uint32_t height,
              bool throughPixelBuffers, const void* bytes, size_t length)
{
    const QelGlApi* gl = Gl();
    // GL assumes rows padded to 4 bytes by default. A luminance plane 638 wide has rows of 638
    // bytes, which GL would step over as 640, skewing the picture. Four-byte pixels are aligned at
    // any width, so for them the setting changes nothing.
    const bool unaligned = width % 4 != 0;
    if (unaligned)
        gl->PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl->BindTexture(GL_TEXTURE_2D, texture->textures[plane]);
    // Wrap and filter settings stay with the texture object, so they are set when its kind changes
    // and not on each picture. The minifying filter has to be set at least once: its default wants
    // mipmaps, and only level 0 is loaded here.
    if (kindChanged)
    {
        gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // One texel to a pixel needs no filtering, and unfiltered drawing
        // is what a software rasterizer does fastest.
        const GLint filter =
            texture->kind == QEL_OPENGL_SCENE_TEXTURE_PIXEL_SIZED ? GL_NEAREST : GL_LINEAR;
        gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    }
    // The converted picture's bytes are A, B, G, R in memory: read as one
    // 32-bit value each (8_8_8_8), every byte reaches its own component.
    const GLenum type = texture->kind == QEL_OPENGL_SCENE_TEXTURE_CONVERTED_YUV
                            ? GL_UNSIGNED_INT_8_8_8_8
                            : GL_UNSIGNED_BYTE;
    const GLenum format = texture->pixelFormat;
    // Plane 0 owns buffers 0 and 1, plane 1 owns 2 and 3, and plane 2 owns 4 and 5.
    GLuint* pair = &texture->pixelBuffers[plane * 2];
    const uint32_t current = texture->pixelBufferIndex;
    if (reallocate)
    {
        // The chroma planes of 4:2:0 have half the width and half the height of the luma plane.
        const GLsizei w =
            static_cast<GLsizei>(plane ? texture->textureWidth / 2 : texture->textureWidth);
        const GLsizei h =
            static_cast<GLsizei>(plane ? texture->textureHeight / 2 : texture->textureHeight);
        // BGRA is an order of the bytes given, not a format to store.
        const GLint stored = static_cast<GLint>(format == GL_BGRA ? GL_RGBA : format);
        // With no unpack buffer bound, null allocates storage and copies nothing. Were a pixel
        // buffer still bound, null would mean offset 0 in that buffer, which is why this function
        // unbinds it before leaving.
        gl->TexImage2D(GL_TEXTURE_2D, 0, stored, w, h, 0, format, type, nullptr);
        if (throughPixelBuffers)
        {
            // New storage has no previous picture to show, so the current buffer gets the new
            // bytes as well and the upload below has valid data. The current buffer comes second
            // because FillMapped writes to the one bound last.
            Respecify(context, pair[1 - current], length);
            Respecify(context, pair[current], length);
            FillMapped(context, bytes, length);
        }
    }
    if (throughPixelBuffers)
    {
        // Example: A, B and C arrive in turn at one size. Loading A fills buffer 0, uploads it and
        // leaves A in buffer 1. Loading B uploads A from buffer 1 and puts B in buffer 0. Loading
        // C uploads B. The upload can thus start without waiting for the copy of the newest
        // picture.
        QelOpenGlContextBindBuffer(context, GL_PIXEL_UNPACK_BUFFER, pair[current]);
        // Null is offset 0 in the bound pixel buffer, not a client pointer.
        gl->TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width),
                          static_cast<GLsizei>(height), format, type, nullptr);
        Respecify(context, pair[1 - current], length);
        FillMapped(context, bytes, length);
        // Leaving the buffer bound would turn the client pointers of later texture uploads into
        // buffer offsets.
        QelOpenGlContextBindBuffer(context, GL_PIXEL_UNPACK_BUFFER, 0);
    }
    else
    {
        gl->TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width),
                          static_cast<GLsizei>(height), format, type, bytes);
    }
    // Puts back the GL default, which the uploads that skip the change above count on.
    if (unaligned)
        gl->PixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

// Shared by both kinds of scene. The width is passed as the row width too, so the frame's rows
// must follow each other without padding. The caller selects the texture unit.
void QelOpenGlSceneLoadRgbaTexture_(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,
                                    const QelVideoFrame* videoFrame)
{
    QEL_ASSERT(QelMediaFormatToFourCC(QelVideoFrameGetFormat(videoFrame)) == QEL_MEDIAFORMAT_RGBA);
    const uint32_t w = static_cast<uint32_t>(QelVideoFrameGetWidth(videoFrame));
    const uint32_t h = static_cast<uint32_t>(QelVideoFrameGetHeight(videoFrame));
    bool kindChanged = false, reallocate = false;
    if (!UpdateTex_(b, texture, QEL_OPENGL_SCENE_TEXTURE_RGBA, w, h, w, &kindChanged, &reallocate))
        return;
    LoadTex_(&b->context, texture, 0, kindChanged, reallocate, w, h, b->usePixelBuffers,
             QelVideoFrameGetFrame(videoFrame), QelVideoFrameGetSize(videoFrame));
    // The buffer just filled becomes the source of the next upload.
    if (b->usePixelBuffers)
        texture->pixelBufferIndex ^= 1u;
}

// Scales the cropped part of the picture to the size it is drawn at and converts it to BGRA on the
// CPU, so that drawing needs neither filtering nor colour conversion. The crop is x, y, width and
// height. False means that no texture was loaded, and the caller has to draw the picture another
// way.
bool QelOpenGlSceneLoadPixelSizedYuvTexture_(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,
                                             const QelYuv420Image* image, const uint32_t crop[4],
                                             uint32_t width, uint32_t height)
{
    const uint64_t iw = QelYuv420ImageGetWidth(image), ih = QelYuv420ImageGetHeight(image);
    const uint32_t cx = crop[0], cy = crop[1], cw = crop[2], ch = crop[3];
    // The crop must be even because one chroma sample covers two columns and two rows; an odd edge
    // would fall inside a sample. The sums are taken in 64 bits, as a large offset plus a width
    // could wrap around in 32 bits and pass the test.
    if (((cx | cy | cw | ch) & 1u) != 0 || cw == 0 || ch == 0 || cx + uint64_t{cw} > iw ||
        cy + uint64_t{ch} > ih || width < 2 || height < 2)
        return false;
    // The kernels work on pairs of rows and columns.
    const uint32_t tw = (width + 1) & ~1u, th = (height + 1) & ~1u;
    // An output of 101 x 75 is rounded up to 102 x 76, which gives 7,752 luma bytes and 31,008
    // BGRA bytes.
    const size_t bgraBytes = size_t{tw} * th * 4, lumaBytes = size_t{tw} * th;
    const bool resize = cw != tw || ch != th;
    // One buffer serves both steps: the BGRA result comes first, the scaled planes after it. In
    // the example above the planes add 7,752 * 3 / 2 = 11,628 bytes. They are left out when the
    // crop already has the output size.
    if (!ReserveConversionBuffer(b, texture, bgraBytes + (resize ? lumaBytes * 3 / 2 : 0)))
        return false;
    uint32_t pitch[3] = {static_cast<uint32_t>(QelYuv420ImageGetPitchY(image)),
                         static_cast<uint32_t>(QelYuv420ImageGetPitchU(image)),
                         static_cast<uint32_t>(QelYuv420ImageGetPitchV(image))};
    // Moves the plane pointers to the corner of the crop. A crop at (16, 8) starts 8 rows and 16
    // bytes into Y, but 4 rows and 8 bytes into U and V.
    const uint8_t* plane[3] = {
        QelYuv420ImageGetStartPixelY(image) + size_t{cy} * pitch[0] + cx,
        QelYuv420ImageGetStartPixelU(image) + size_t{cy / 2} * pitch[1] + cx / 2,
        QelYuv420ImageGetStartPixelV(image) + size_t{cy / 2} * pitch[2] + cx / 2};
    uint8_t* bgra = texture->conversionBuffer;
    if (resize)
    {
        // Y, U and V lie one behind the other. Each chroma plane is a quarter of the luma size, so
        // V begins at 5/4 of it: with 7,752 luma bytes, U starts at 7,752 and V at 9,690.
        uint8_t* scaled[3] = {bgra + bgraBytes, bgra + bgraBytes + lumaBytes,
                              bgra + bgraBytes + lumaBytes * 5 / 4};
        QelI420Resize(plane[0], pitch[0], plane[1], pitch[1], plane[2], pitch[2],
                      static_cast<int32_t>(cw), static_cast<int32_t>(ch), scaled[0], tw, scaled[1],
                      tw / 2, scaled[2], tw / 2, static_cast<int32_t>(tw), static_cast<int32_t>(th),
                      b->allocator);
        for (int k = 0; k < 3; ++k)
        {
            // From here on the conversion reads the scaled planes, with their tight pitches, in
            // place of the source picture.
            plane[k] = scaled[k];
            pitch[k] = k ? tw / 2 : tw;
        }
    }
    QelI420ToBGRA_AUTO_(plane[0], pitch[0], plane[1], pitch[1], plane[2], pitch[2], bgra, tw * 4,
                        tw, th, 0);
    // The texture record is first touched here, after the steps that can fail, so an early false
    // leaves the kind and size of the texture as they were.
    bool kindChanged = false, reallocate = false;
    if (!UpdateTex_(b, texture, QEL_OPENGL_SCENE_TEXTURE_PIXEL_SIZED, tw, th, tw, &kindChanged,
                    &reallocate))
        return false;
    LoadTex_(&b->context, texture, 0, kindChanged, reallocate, tw, th, b->usePixelBuffers, bgra,
             bgraBytes);
    if (b->usePixelBuffers)
        texture->pixelBufferIndex ^= 1u;
    // What is shown of it: the texture's last column and row are padding
    // when the size is odd.
    texture->imageWidth = width;
    texture->imageHeight = height;
    return true;
}

// ---------------------------------------------------------------- 1.1 kind

bool QelOpenGlSceneV1InitContext(QelOpenGlScene* b)
{
    // The texture's colour replaces the current colour. With the GL default, modulation, a colour
    // left by an earlier SetColorAndAlpha would tint the pictures.
    Gl()->TexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    if (b->context.samples >= 2)
        Gl()->Enable(GL_MULTISAMPLE);
    return true;
}

namespace
{

// Builds the projection with the view volume shifted by (dx, dy) pixels. In a view 800 pixels wide
// with a half width of 4, one pixel is 8 / 800 = 0.01 units, so dx = 0.5 shifts it by 0.005. A
// zero width or height gives no shift instead of a division by zero.
void V1Projection(QelOpenGlScene* b, double dx, double dy)
{
    const QelSceneView_& v = b->frameView;
    const double sx = v.width ? dx * 2.0 * v.halfWidth / v.width : 0.0;
    const double sy = v.height ? dy * 2.0 * v.halfHeight / v.height : 0.0;
    const QelGlApi* gl = Gl();
    gl->MatrixMode(GL_PROJECTION);
    gl->LoadIdentity();
    if (v.orthographic)
        gl->Ortho(-v.halfWidth + sx, v.halfWidth + sx, -v.halfHeight + sy, v.halfHeight + sy,
                  v.nearValue, v.farValue);
    else
        gl->Frustum(-v.halfWidth + sx, v.halfWidth + sx, -v.halfHeight + sy, v.halfHeight + sy,
                    v.nearValue, v.farValue);
    // The push, translate and scale operations act on the current matrix mode and do not set it,
    // so this mode has to be restored.
    gl->MatrixMode(GL_MODELVIEW);
}

} // namespace

// The view is fetched first because V1Projection reads it from frameView, and
// QelOpenGlSceneV1JitterScene does so again later in the frame. V1Projection ends in modelview
// mode, so the identity goes to the modelview matrix and not over the new projection.
void QelOpenGlSceneV1InitFrame(QelOpenGlScene* b)
{
    QelSceneGetView_(b->scene, &b->frameView);
    V1Projection(b, 0.0, 0.0);
    Gl()->LoadIdentity();
}

void QelOpenGlSceneV1PushMatrix(QelOpenGlScene*)
{
    Gl()->PushMatrix();
}

void QelOpenGlSceneV1PopMatrix(QelOpenGlScene*)
{
    Gl()->PopMatrix();
}

// One QelOpenGlSceneV1PopMatrix undoes both the push and the multiplication.
void QelOpenGlSceneV1PushAndMultMatrix(QelOpenGlScene*, const QelTransformationMatrix* m)
{
    Gl()->PushMatrix();
    Gl()->MultMatrixf(m->m);
}

void QelOpenGlSceneV1Translate(QelOpenGlScene*, double x, double y, double z)
{
    Gl()->Translated(x, y, z);
}

void QelOpenGlSceneV1Scale(QelOpenGlScene*, double x, double y, double z)
{
    Gl()->Scaled(x, y, z);
}

void QelOpenGlSceneV1SetColorAndAlpha(QelOpenGlScene*, const uint8_t rgb[3], uint8_t alpha)
{
    Gl()->Color4ub(rgb[0], rgb[1], rgb[2], alpha);
}

void QelOpenGlSceneV1EnableLighting(QelOpenGlScene*)
{
    // GL_COLOR_MATERIAL lets the colour from SetColorAndAlpha still count once lighting is on, and
    // GL_NORMALIZE brings normals back to unit length after a scale.
    // QelOpenGlSceneV1DisableLighting switches off the same four.
    for (GLenum cap : {GL_NORMALIZE, GL_LIGHTING, GL_LIGHT0, GL_COLOR_MATERIAL})
        Gl()->Enable(cap);
}

void QelOpenGlSceneV1DisableLighting(QelOpenGlScene*)
{
    for (GLenum cap : {GL_COLOR_MATERIAL, GL_LIGHT0, GL_LIGHTING, GL_NORMALIZE})
        Gl()->Disable(cap);
}

void QelOpenGlSceneV1DrawRect(QelOpenGlScene*, float x0, float y0, float x1, float y1)
{
    Gl()->Rectf(x0, y0, x1, y1);
}

void QelOpenGlSceneV1DrawSmoothShadedRect(QelOpenGlScene*, const uint8_t colors[4][3],
                                          const uint8_t alphas[4], float x0, float y0, float x1,
                                          float y1)
{
    // colors[i] and alphas[i] belong to corner i in this order, which is also the order of
    // LoadFan, so both kinds of scene shade a rectangle alike.
    const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    const QelGlApi* gl = Gl();
    gl->Begin(GL_POLYGON);
    for (int i = 0; i < 4; ++i)
    {
        gl->Color4ub(colors[i][0], colors[i][1], colors[i][2], alphas[i]);
        gl->Vertex2f(corners[i][0], corners[i][1]);
    }
    gl->End();
}

// GL keeps the pointer and reads the pairs at the draw call, so they must stay valid until then.
// The same pairs serve as positions and as texture coordinates; the texture matrix maps one to the
// other. No array buffer may be bound here, or the pointer would be taken as an offset.
void QelOpenGlSceneV1LoadVertexData(QelOpenGlScene*, const float* pairs, uint32_t)
{
    Gl()->VertexPointer(2, GL_FLOAT, 0, pairs);
    Gl()->TexCoordPointer(2, GL_FLOAT, 0, pairs);
    Gl()->EnableClientState(GL_VERTEX_ARRAY);
}

// The texture coordinate array is not touched here: QelOpenGlSceneV1DrawTexturedShape enables and
// disables it around the shape.
void QelOpenGlSceneV1UnloadVertexData(QelOpenGlScene*)
{
    Gl()->DisableClientState(GL_VERTEX_ARRAY);
}

// The fixed-function path has no shader to convert with, so the picture becomes four bytes a pixel
// on the CPU first. An empty picture, or a buffer that cannot be allocated, leaves the texture as
// it was.
void QelOpenGlSceneV1LoadYuvTexture(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,
                                    const QelYuv420Image* image)
{
    const uint32_t w = static_cast<uint32_t>(QelYuv420ImageGetWidth(image));
    const uint32_t h = static_cast<uint32_t>(QelYuv420ImageGetHeight(image));
    if (w == 0 || h == 0)
        return;
    // The output is tightly packed: 640 x 480 needs 1,228,800 bytes. The size is computed in
    // size_t so that a large picture does not overflow 32 bits.
    const size_t needed = static_cast<size_t>(w) * h * 4;
    if (!ReserveConversionBuffer(b, texture, needed))
        return;
    QelYuv420ImageToABGR(image, texture->conversionBuffer, w * 4, 0);
    bool kindChanged = false, reallocate = false;
    if (!UpdateTex_(b, texture, QEL_OPENGL_SCENE_TEXTURE_CONVERTED_YUV, w, h, w, &kindChanged,
                    &reallocate))
        return;
    LoadTex_(&b->context, texture, 0, kindChanged, reallocate, w, h, b->usePixelBuffers,
             texture->conversionBuffer, needed);
    if (b->usePixelBuffers)
        texture->pixelBufferIndex ^= 1u;
}

void QelOpenGlSceneV1LoadRgbaTexture(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,
                                     const QelVideoFrame* frame)
{
    QelOpenGlSceneLoadRgbaTexture_(b, texture, frame);
}

void QelOpenGlSceneV1DrawTexturedShape(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,
                                       QelShape* shape, const QelTransformationMatrix* texMatrix)
{
    const QelGlApi* gl = Gl();
    gl->MatrixMode(GL_TEXTURE);
    // Maps the shape's own coordinates, which also act as its texture coordinates, onto the part
    // of the texture to show.
    gl->LoadMatrixf(texMatrix->m);
    // Switches back before the shape draws, so that matrix operations do not land on the texture
    // matrix.
    gl->MatrixMode(GL_MODELVIEW);
    gl->BindTexture(GL_TEXTURE_2D, texture->textures[0]);
    // The array and texturing are enabled around this one draw. Flat rectangles drawn afterwards
    // would otherwise take their colour from the texture that is still bound.
    gl->EnableClientState(GL_TEXTURE_COORD_ARRAY);
    gl->Enable(GL_TEXTURE_2D);
    shape->plugIn->Draw(shape, b->scene);
    gl->Disable(GL_TEXTURE_2D);
    gl->DisableClientState(GL_TEXTURE_COORD_ARRAY);
}

// Rebuilds the projection from the view that QelOpenGlSceneV1InitFrame stored, leaving the
// modelview matrix alone. Shifts do not add up, and (0, 0) removes the shift.
void QelOpenGlSceneV1JitterScene(QelOpenGlScene* b, double dx, double dy)
{
    V1Projection(b, dx, dy);
}

// Draws a zero-terminated string of 16-bit units, one glyph per unit. Fonts in display list mode
// have a list called for each glyph; for the others the outline triangles are drawn from a vertex
// buffer and the position is advanced here. A character the font cannot supply is skipped without
// an advance.
void QelOpenGlSceneV1DrawText(QelOpenGlScene*, const uint16_t* text, QelOpenGlFont* font)
{
    const QelGlApi* gl = Gl();
    if (font->displayListMode)
    {
        for (; *text; ++text)
        {
            if (QelOpenGlCharacter* c = QelOpenGlFontGetCharacter(font, *text))
                gl->CallList(c->displayList);
        }
        return;
    }
    gl->EnableClientState(GL_VERTEX_ARRAY);
    for (; *text; ++text)
    {
        QelOpenGlCharacter* c = QelOpenGlFontGetCharacter(font, *text);
        if (!c)
            continue;
        // A glyph without an outline buffer draws nothing but still moves the position on, as a
        // space must.
        if (c->vertexBuffer)
        {
            gl->BindBuffer(GL_ARRAY_BUFFER, c->vertexBuffer);
            gl->VertexPointer(2, GL_FLOAT, 0, nullptr);
            // Each vertex is a pair of floats, so the draw takes half of outlineByteCount as its
            // number of vertices.
            gl->DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(c->outlineByteCount / 2));
        }
        // The advance goes into the modelview matrix and is still there after the text. A caller
        // that needs its old position has to push before and pop after.
        gl->Translated(c->metrics->advance, 0.0, 0.0);
    }
    // QelOpenGlSceneV1LoadVertexData passes client memory, which GL would read as an offset if a
    // buffer were still bound.
    gl->BindBuffer(GL_ARRAY_BUFFER, 0);
    gl->DisableClientState(GL_VERTEX_ARRAY);
}

// The allocator must be the one the scene came from, and the size must match what was allocated,
// so each kind has its own Delete.
void QelOpenGlSceneV1Delete(QelOpenGlScene* b, QelAllocator* allocator)
{
    QelOpenGlSceneDestruct(b);
    QelAllocatorDeallocate(allocator, b, sizeof(QelOpenGlScene));
}

// ---------------------------------------------------------------- 2.0 kind

bool QelSceneProgramBuild(QelOpenGlContext* c, QelSceneProgram* p, GLuint vertex, GLuint fragment,
                          bool texCoord, bool color)
{
    p->program = QelOpenGlContextCreateProgram(c);
    QelOpenGlContextAttachShader(c, p->program, vertex);
    QelOpenGlContextAttachShader(c, p->program, fragment);
    // Attribute locations take effect at link time, so they are bound before it. The numbers are
    // fixed by the drawing code: 0 for positions, 1 for texture coordinates and 2 for colours.
    QelOpenGlContextBindAttribLocation(c, p->program, 0, "myVertex");
    if (texCoord)
        QelOpenGlContextBindAttribLocation(c, p->program, 1, "myTexCoord");
    if (color)
        QelOpenGlContextBindAttribLocation(c, p->program, 2, "myColor");
    if (!QelOpenGlContextLinkProgramAndCheck(c, p->program))
        return false;
    // GL does not promise that the elements of a uniform array have consecutive locations, so each
    // slot is looked up by name. The longest name, matrixStack[31], takes 16 bytes with its
    // terminator.
    for (int i = 0; i < QEL_OPENGL_SCENE_STACK_SIZE; ++i)
    {
        char name[24];
        std::snprintf(name, sizeof(name), "matrixStack[%d]", i);
        p->matrixStack[i] = QelOpenGlContextGetUniformLocation(c, p->program, name);
    }
    p->stackIndex = QelOpenGlContextGetUniformLocation(c, p->program, "stackIndex");
    return true;
}

// Builds the shaders and links four programs from them; the planar and RGBA programs share one
// vertex shader. A false result means that a shader did not compile or a program did not link. On
// success the flat program is current and the stack index is 0, the state that the other V2
// operations expect.
bool QelOpenGlSceneV2InitContext(QelOpenGlScene* b)
{
    QelOpenGlScene2* ogs2 = Kind2(b);
    QelOpenGlContext* c = &b->context;
    GLuint flatV = 0, flatF = 0, smoothV = 0, smoothF = 0, textureV = 0, yuvF = 0, rgbaF = 0;
    const struct
    {
        GLuint* shader;
        GLenum type;
        const char* source;
    } shaders[] = {
        {&flatV, GL_VERTEX_SHADER, kFlatVertex},
        {&flatF, GL_FRAGMENT_SHADER, kFlatFragment},
        {&smoothV, GL_VERTEX_SHADER, kSmoothVertex},
        {&smoothF, GL_FRAGMENT_SHADER, kSmoothFragment},
        {&textureV, GL_VERTEX_SHADER, kTextureVertex},
        {&yuvF, GL_FRAGMENT_SHADER, kYuvFragment},
        {&rgbaF, GL_FRAGMENT_SHADER, kRgbaFragment},
    };
    for (const auto& s : shaders)
    {
        if (!QelOpenGlContextBuildShaderEx(c, s.shader, s.type, &s.source, 1))
            return false;
    }
    if (!QelSceneProgramBuild(c, &ogs2->flat, flatV, flatF, false, false) ||
        !QelSceneProgramBuild(c, &ogs2->smooth, smoothV, smoothF, false, true) ||
        !QelSceneProgramBuild(c, &ogs2->yuv, textureV, yuvF, true, false) ||
        !QelSceneProgramBuild(c, &ogs2->rgba, textureV, rgbaF, true, false))
        return false;
    // Locations exist once a program is linked, so they are fetched after the builds and then kept
    // for the life of the context.
    ogs2->jitter = QelOpenGlContextGetUniformLocation(c, ogs2->flat.program, "jitter");
    ogs2->color = QelOpenGlContextGetUniformLocation(c, ogs2->flat.program, "color");
    ogs2->yuvTexMatrix = QelOpenGlContextGetUniformLocation(c, ogs2->yuv.program, "texMatrix");
    ogs2->rgbaTexMatrix = QelOpenGlContextGetUniformLocation(c, ogs2->rgba.program, "texMatrix");
    // Sampler units are stored in the program, so setting them once is enough, but the program
    // must be current for it. Y, U and V sit on units 0, 1 and 2, the order in which the planes
    // are loaded and bound.
    QelOpenGlContextUseProgram(c, ogs2->yuv.program);
    const char* samplers[] = {"textureY", "textureU", "textureV"};
    for (int i = 0; i < 3; ++i)
        QelOpenGlContextUniform1i(
            c, QelOpenGlContextGetUniformLocation(c, ogs2->yuv.program, samplers[i]), i);
    QelOpenGlContextUseProgram(c, ogs2->rgba.program);
    QelOpenGlContextUniform1i(
        c, QelOpenGlContextGetUniformLocation(c, ogs2->rgba.program, "texture"), 0);
    // A value set for testing wins over the check of the renderer's name.
    const int32_t forced = g_pixelSizedPictures.load();
    b->picturesAtPixelSize = forced >= 0 ? forced != 0 : IsSoftwareRasterizer();
    UseFlat(ogs2);
    QelOpenGlContextUniform1i(c, ogs2->flat.stackIndex, 0);
    QelOpenGlContextUniform2f(c, ogs2->jitter, 0.0f, 0.0f);
    ogs2->stackIndex = 0;
    // This one buffer is refilled by LoadFan and by QelOpenGlSceneV2LoadVertexData, so its
    // contents last only until the next of those calls.
    QelOpenGlContextGenBuffers(c, 1, &ogs2->vertexBuffer);
    return true;
}

// Puts the projection at the bottom of the matrix stack, where pushes multiply onto it; each slot
// therefore holds projection and model view in one matrix. The flat program must be current for
// the upload.
void QelOpenGlSceneV2InitFrame(QelOpenGlScene* b)
{
    QelOpenGlScene2* ogs2 = Kind2(b);
    // A frame has to start with each push of the previous one popped, because slot 0 is
    // overwritten here.
    QEL_ASSERT(ogs2->stackIndex == 0);
    QelSceneView_ v;
    QelSceneGetView_(b->scene, &v);
    // Kept for QelOpenGlSceneV2JitterScene, which needs the view's pixel size later in the frame.
    b->frameView = v;
    const float hw = static_cast<float>(v.halfWidth), hh = static_cast<float>(v.halfHeight);
    const float n = static_cast<float>(v.nearValue), f = static_cast<float>(v.farValue);
    if (v.orthographic)
        QelTransformationMatrixAssignOrtho(&ogs2->matrixStack[0], -hw, hw, -hh, hh, n, f);
    else
        QelTransformationMatrixAssignFrustum(&ogs2->matrixStack[0], -hw, hw, -hh, hh, n, f);
    QelOpenGlContextUniformMatrix4fv(&b->context, ogs2->flat.matrixStack[0], 1, GL_FALSE,
                                     ogs2->matrixStack[0].m);
    // Read once a frame for QelOpenGlSceneWindowRect_, which then needs no GL query of its own. A
    // viewport changed in the middle of a frame would not be noticed there.
    Gl()->GetIntegerv(GL_VIEWPORT, ogs2->viewport);
}

// Computes where a rectangle in the plane z = 0 lands in the window, in pixels, as x0, y0, x1, y1
// with the viewport's bottom-left origin. False means that it would not appear as an upright
// rectangle or that the scene is not of the 2.0 kind.
bool QelOpenGlSceneWindowRect_(QelOpenGlScene* b, double x0, double y0, double x1, double y1,
                               double window[4])
{
    // The matrix stack and the viewport exist only in the larger V2 structure, so the kind is
    // checked before the cast.
    if (b->ops != &kQelOpenGlSceneV2Ops)
        return false;
    QelOpenGlScene2* ogs2 = Kind2(b);
    const float* m = ogs2->matrixStack[ogs2->stackIndex].m; // column-major
    const GLint* vp = ogs2->viewport;
    // Upright: x depends on x alone and y on y alone, with w the same over
    // the plane (no perspective across it).
    constexpr float kFlat = 1e-6f;
    if (std::fabs(m[1]) > kFlat || std::fabs(m[4]) > kFlat || std::fabs(m[3]) > kFlat ||
        std::fabs(m[7]) > kFlat)
        return false;
    const double w = m[15];
    // Written as a negation so that a NaN is refused along with zero and negative values.
    if (!(w > 0))
        return false;
    const double cornersX[2] = {x0, x1}, cornersY[2] = {y0, y1};
    for (int i = 0; i < 2; ++i)
    {
        // With m[0] = 0.25, m[12] = 0 and w = 1, x = 2 gives 0.5 in normalised coordinates. In a
        // viewport starting at 0 and 800 wide that is pixel 1.5 * 0.5 * 800 = 600.
        const double ndcX = (m[0] * cornersX[i] + m[12]) / w;
        const double ndcY = (m[5] * cornersY[i] + m[13]) / w;
        window[2 * i] = vp[0] + (ndcX + 1) * 0.5 * vp[2];
        window[2 * i + 1] = vp[1] + (ndcY + 1) * 0.5 * vp[3];
    }
    // A mirrored or empty rectangle fails the two order tests, and an overflowing division fails
    // the finite ones. On false, window may already have been written.
    return std::isfinite(window[0]) && std::isfinite(window[1]) && std::isfinite(window[2]) &&
           std::isfinite(window[3]) && window[2] > window[0] && window[3] > window[1];
}

void QelOpenGlSceneV2PushMatrix(QelOpenGlScene* b)
{
    QelOpenGlScene2* ogs2 = Kind2(b);
    // The stack holds 32 matrices: a deeper push would write past it.
    QEL_ASSERT(ogs2->stackIndex + 1 < QEL_OPENGL_SCENE_STACK_SIZE);
    // The new top starts as a copy, so a push alone does not move anything, and later changes
    // leave the slot below intact.
    ogs2->matrixStack[ogs2->stackIndex + 1] = ogs2->matrixStack[ogs2->stackIndex];
    ogs2->stackIndex += 1;
    UploadTop(ogs2, ogs2->flat);
}

// Sending the index is enough: the slot below still holds its matrix in the flat program, since
// each matrix change was uploaded there when it was made.
void QelOpenGlSceneV2PopMatrix(QelOpenGlScene* b)
{
    QelOpenGlScene2* ogs2 = Kind2(b);
    ogs2->stackIndex -= 1;
    QEL_ASSERT(ogs2->stackIndex >= 0);
    QelOpenGlContextUniform1i(&b->context, ogs2->flat.stackIndex, ogs2->stackIndex);
}

void QelOpenGlSceneV2PushAndMultMatrix(QelOpenGlScene* b, const QelTransformationMatrix* m)
{
    QelOpenGlScene2* ogs2 = Kind2(b);
    QEL_ASSERT(ogs2->stackIndex + 1 < QEL_OPENGL_SCENE_STACK_SIZE);
    // The product is written to the slot above, so the parent matrix is unchanged and a pop
    // returns to it.
    QelTransformationMatrixMultiply(&ogs2->matrixStack[ogs2->stackIndex], m,
                                    &ogs2->matrixStack[ogs2->stackIndex + 1]);
    ogs2->stackIndex += 1;
    UploadTop(ogs2, ogs2->flat);
}

// Changes the top matrix in place. To get the old position back, push before and pop after.
void QelOpenGlSceneV2Translate(QelOpenGlScene* b, double x, double y, double z)
{
    QelOpenGlScene2* ogs2 = Kind2(b);
    QelTransformationMatrixMultTranslate(&ogs2->matrixStack[ogs2->stackIndex],
                                         static_cast<float>(x), static_cast<float>(y),
                                         static_cast<float>(z));
    UploadTop(ogs2, ogs2->flat);
}

void QelOpenGlSceneV2Scale(QelOpenGlScene* b, double x, double y, double z)
{
    QelOpenGlScene2* ogs2 = Kind2(b);
    QelTransformationMatrixMultScale(&ogs2->matrixStack[ogs2->stackIndex], static_cast<float>(x),
                                     static_cast<float>(y), static_cast<float>(z));
    UploadTop(ogs2, ogs2->flat);
}

// Scales bytes to the 0 to 1 range of the shader, so 255 becomes 1.0 and 51 becomes 0.2. The
// colour stays in the flat program until the next call, also across draws with other programs.
void QelOpenGlSceneV2SetColorAndAlpha(QelOpenGlScene* b, const uint8_t rgb[3], uint8_t alpha)
{
    QelOpenGlContextUniform4f(&b->context, Kind2(b)->color, rgb[0] / 255.0f, rgb[1] / 255.0f,
                              rgb[2] / 255.0f, alpha / 255.0f);
}

// The V2 shaders have no lights, so both lighting operations do nothing; they exist because the
// shared table has a place for them.
void QelOpenGlSceneV2EnableLighting(QelOpenGlScene*) {}

void QelOpenGlSceneV2DisableLighting(QelOpenGlScene*) {}

void QelOpenGlSceneV2DrawRect(QelOpenGlScene* b, float x0, float y0, float x1, float y1)
{
    LoadFan(Kind2(b), x0, y0, x1, y1, nullptr, 0);
    Gl()->DrawArrays(GL_TRIANGLE_FAN, 0, 4);
}

void QelOpenGlSceneV2DrawSmoothShadedRect(QelOpenGlScene* b, const uint8_t colors[4][3],
                                          const uint8_t alphas[4], float x0, float y0, float x1,
                                          float y1)
{
    QelOpenGlScene2* ogs2 = Kind2(b);
    QelOpenGlContext* c = &b->context;
    float rgba[16];
    for (int i = 0; i < 4; ++i)
    {
        for (int k = 0; k < 3; ++k)
            rgba[i * 4 + k] = colors[i][k] / 255.0f;
        rgba[i * 4 + 3] = alphas[i] / 255.0f;
    }
    // Positions and colours travel in one buffer: 8 floats of corners, then 16 floats with four
    // RGBA values.
    LoadFan(ogs2, x0, y0, x1, y1, rgba, 16);
    // The colours start behind the 8 position floats, at byte 32. A stride of 0 means that they
    // are tightly packed.
    QelOpenGlContextVertexAttribPointer(c, 2, 4, GL_FLOAT, GL_FALSE, 0,
                                        reinterpret_cast<const void*>(8 * sizeof(float)));
    QelOpenGlContextEnableVertexAttribArray(c, 2);
    QelOpenGlContextUseProgram(c, ogs2->smooth.program);
    // The smooth program does not follow matrix changes, so its top slot is brought up to date
    // here, after the program was made current.
    UploadTop(ogs2, ogs2->smooth);
    Gl()->DrawArrays(GL_TRIANGLE_FAN, 0, 4);
    // Colours are read by the smooth program alone. Left enabled, the array would stay in force
    // for later draws, which refill the same buffer without colours.
    QelOpenGlContextDisableVertexAttribArray(c, 2);
    UseFlat(ogs2);
}

// Copies the pairs into the shared buffer, so the caller may release them afterwards, unlike in
// the V1 kind. Attributes 0 and 1 read the same data: a vertex's position also gives its texture
// coordinate once the texture matrix is applied.
void QelOpenGlSceneV2LoadVertexData(QelOpenGlScene* b, const float* pairs, uint32_t bytes)
{
    QelOpenGlContext* c = &b->context;
    QelOpenGlContextBindBuffer(c, GL_ARRAY_BUFFER, Kind2(b)->vertexBuffer);
    QelOpenGlContextBufferData(c, GL_ARRAY_BUFFER, bytes, pairs, GL_STATIC_DRAW);
    for (GLuint attribute : {0u, 1u})
    {
        QelOpenGlContextVertexAttribPointer(c, attribute, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        QelOpenGlContextEnableVertexAttribArray(c, attribute);
    }
}

void QelOpenGlSceneV2UnloadVertexData(QelOpenGlScene* b)
{
    QelOpenGlContext* c = &b->context;
    QelOpenGlContextDisableVertexAttribArray(c, 1);
    QelOpenGlContextDisableVertexAttribArray(c, 0);
    QelOpenGlContextBindBuffer(c, GL_ARRAY_BUFFER, 0);
}

// Uploads the three planes as they are and leaves the colour conversion to the fragment shader.
// The luma pitch is used as the texture width, so padded rows need no repacking. This relies on U
// and V having a pitch of half the luma pitch.
void QelOpenGlSceneV2LoadYuvTexture(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,
                                    const QelYuv420Image* image)
{
    const uint32_t w = static_cast<uint32_t>(QelYuv420ImageGetWidth(image));
    const uint32_t h = static_cast<uint32_t>(QelYuv420ImageGetHeight(image));
    const uint32_t pitch = static_cast<uint32_t>(QelYuv420ImageGetPitchY(image));
    bool kindChanged = false, reallocate = false;
    if (!UpdateTex_(b, texture, QEL_OPENGL_SCENE_TEXTURE_PLANAR_YUV, w, h, pitch, &kindChanged,
                    &reallocate))
        return;
    QelOpenGlContext* c = &b->context;
    const uint8_t* planes[3] = {QelYuv420ImageGetStartPixelY(image),
                                QelYuv420ImageGetStartPixelU(image),
                                QelYuv420ImageGetStartPixelV(image)};
    for (uint32_t plane = 0; plane < 3; ++plane)
    {
        QelOpenGlContextActiveTexture(c, GL_TEXTURE0 + plane);
        const uint32_t pw = plane ? pitch / 2 : pitch;
        const uint32_t ph = plane ? h / 2 : h;
        // For 1920 x 1080 with a pitch of 1920, Y takes 2,073,600 bytes and U and V take 518,400
        // bytes each.
        const size_t length =
            plane ? static_cast<size_t>(pitch) * h / 4 : static_cast<size_t>(pitch) * h;
        LoadTex_(c, texture, plane, kindChanged, reallocate, pw, ph, b->usePixelBuffers,
                 planes[plane], length);
    }
    // The single-texture code expects unit 0 to be active.
    QelOpenGlContextActiveTexture(c, GL_TEXTURE0);
    // Flipped after the loop, so that the three planes of a picture come from the same half of
    // their pairs.
    if (b->usePixelBuffers)
        texture->pixelBufferIndex ^= 1u;
}

void QelOpenGlSceneV2LoadRgbaTexture(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,
                                     const QelVideoFrame* frame)
{
    // The shared loader binds on whichever unit is active, and the RGBA program samples unit 0.
    QelOpenGlContextActiveTexture(&b->context, GL_TEXTURE0);
    QelOpenGlSceneLoadRgbaTexture_(b, texture, frame);
}

void QelOpenGlSceneV2DrawTexturedShape(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,
                                       QelShape* shape, const QelTransformationMatrix* texMatrix)
{
    QelOpenGlScene2* ogs2 = Kind2(b);
    QelOpenGlContext* c = &b->context;
    // Pixel-sized pictures take this branch too: they are already RGB in a single texture.
    const bool rgba = texture->kind != QEL_OPENGL_SCENE_TEXTURE_PLANAR_YUV;
    const QelSceneProgram& p = rgba ? ogs2->rgba : ogs2->yuv;
    QelOpenGlContextUseProgram(c, p.program);
    const uint32_t units = rgba ? 1 : 3;
    // The test against textureCount keeps a released record, whose count is 0, from having its old
    // names bound.
    for (uint32_t i = 0; i < units && i < texture->textureCount; ++i)
    {
        QelOpenGlContextActiveTexture(c, GL_TEXTURE0 + i);
        Gl()->BindTexture(GL_TEXTURE_2D, texture->textures[i]);
    }
    QelOpenGlContextActiveTexture(c, GL_TEXTURE0);
    UploadTop(ogs2, p);
    QelOpenGlContextUniformMatrix4fv(c, rgba ? ogs2->rgbaTexMatrix : ogs2->yuvTexMatrix, 1,
                                     GL_FALSE, texMatrix->m);
    // The picture program is current while the shape draws. Matrix and colour operations address
    // the uniform locations of the flat program, so a shape's Draw must not call them.
    shape->plugIn->Draw(shape, b->scene);
    UseFlat(ogs2);
}

// Sets the offset that the flat shader adds to the position; it stays until the next call. The
// flat program must be current. With a width of 800, dx = 0.5 gives 0.000625. A zero width or
// height gives 0 instead of a division by zero.
void QelOpenGlSceneV2JitterScene(QelOpenGlScene* b, double dx, double dy)
{
    const QelSceneView_& v = b->frameView;
    QelOpenGlContextUniform2f(&b->context, Kind2(b)->jitter,
                              v.width ? static_cast<float>(dx / v.width) : 0.0f,
                              v.height ? static_cast<float>(dy / v.height) : 0.0f);
}

// Draws the outline triangles of each glyph with the flat program, in the colour set before. A
// missing character is skipped without an advance, while one without an outline still advances.
void QelOpenGlSceneV2DrawText(QelOpenGlScene* b, const uint16_t* text, QelOpenGlFont* font)
{
    QelOpenGlContext* c = &b->context;
    for (; *text; ++text)
    {
        QelOpenGlCharacter* ch = QelOpenGlFontGetCharacter(font, *text);
        if (!ch)
            continue;
        if (ch->vertexBuffer)
        {
            QelOpenGlContextBindBuffer(c, GL_ARRAY_BUFFER, ch->vertexBuffer);
            QelOpenGlContextVertexAttribPointer(c, 0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
            QelOpenGlContextEnableVertexAttribArray(c, 0);
            Gl()->DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(ch->outlineByteCount / 2));
        }
        // Moves the top matrix and uploads it before the next glyph. The shift remains after the
        // text, so a caller that needs its old position has to push and pop around the call.
        QelOpenGlSceneV2Translate(b, ch->metrics->advance, 0.0, 0.0);
    }
    QelOpenGlContextBindBuffer(c, GL_ARRAY_BUFFER, 0);
}

// Frees the size of the larger V2 structure. The size must match the allocation, which is why the
// V1 function cannot stand in for it.
void QelOpenGlSceneV2Delete(QelOpenGlScene* b, QelAllocator* allocator)
{
    QelOpenGlSceneDestruct(b);
    QelAllocatorDeallocate(allocator, b, sizeof(QelOpenGlScene2));
}

// Pastes the kind into each name, so K = V1 begins with QelOpenGlSceneV1InitContext. The entries
// are matched by position, so their order has to follow the fields of QelOpenGlSceneOps; a new
// operation needs a function for both kinds.
#define QEL_OPENGL_SCENE_TABLE(K)                                                                  \
    {                                                                                              \
        QelOpenGlScene##K##InitContext, QelOpenGlScene##K##InitFrame,                              \
            QelOpenGlScene##K##PushMatrix, QelOpenGlScene##K##PopMatrix,                           \
            QelOpenGlScene##K##PushAndMultMatrix, QelOpenGlScene##K##Translate,                    \
            QelOpenGlScene##K##Scale, QelOpenGlScene##K##SetColorAndAlpha,                         \
            QelOpenGlScene##K##EnableLighting, QelOpenGlScene##K##DisableLighting,                 \
            QelOpenGlScene##K##DrawRect, QelOpenGlScene##K##DrawSmoothShadedRect,                  \
            QelOpenGlScene##K##LoadVertexData, QelOpenGlScene##K##UnloadVertexData,                \
            QelOpenGlScene##K##LoadYuvTexture, QelOpenGlScene##K##LoadRgbaTexture,                 \
            QelOpenGlScene##K##DrawTexturedShape, QelOpenGlScene##K##JitterScene,                  \
            QelOpenGlScene##K##DrawText, QelOpenGlScene##K##Delete                                 \
    }

const QelOpenGlSceneOps kQelOpenGlSceneV1Ops = QEL_OPENGL_SCENE_TABLE(V1);
// The address of this table also identifies the kind: QelOpenGlSceneConstruct sizes the structure
// by it, and QelOpenGlSceneWindowRect_ tests it before casting. A copy of the table would not be
// recognised.
const QelOpenGlSceneOps kQelOpenGlSceneV2Ops = QEL_OPENGL_SCENE_TABLE(V2);

// Call it before the scene's context is initialised, as the value is read there. A negative mode
// returns the choice to the check of the renderer's name.
void QelOpenGlSceneSetPixelSizedPicturesForTesting(int32_t mode)
{
    g_pixelSizedPictures.store(mode);
}
