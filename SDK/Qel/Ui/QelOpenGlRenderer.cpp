// The window's OpenGL renderer: the picture converted on the GPU (OpenGL 2.0)
// or on the CPU (OpenGL 1.x), the window's labels on top.
#include "QelOpenGlRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"
#include "QelUiInternal.h"
#include "QelUiTesting.h"
#include "QelWindow.h"

namespace
{

// When set, it takes the place of construction, destruction and rendering as a whole, so none of
// the OpenGL code in those three functions runs.
const QelOpenGlRendererHooks* g_hooks = nullptr;

const QelGlApi* Gl()
{
    return QelGlGetApi();
}

// Whether a texture of tw x th fits the context's limit; when not, the
// picture (w x h) is reported and the renderer left without a texture.
bool TextureFits(QelOpenGlRenderer* r, uint32_t tw, uint32_t th, uint32_t w, uint32_t h)
{
    // Starts at 0, so a query that stores nothing makes the check fail instead of reading an
    // undefined limit.
    GLint maximum = 0;
    Gl()->GetIntegerv(GL_MAX_TEXTURE_SIZE, &maximum);
    if (static_cast<int64_t>(maximum) >= tw && static_cast<int64_t>(maximum) >= th)
        return true;
    QEL_LOG_ERROR(QelUiLogCategory_(), "Cannot render image (%ux%u). Max texture size = %d.", w, h,
                  maximum);
    // A size of 0 marks the renderer as having no texture: the next picture tries to create one
    // again, and a redraw without a picture skips the quad.
    r->textureWidth = r->textureHeight = 0;
    return false;
}

// Pictures from 1280 x 720 up are dithered when the window leaves it to us.
constexpr uint64_t kAutoDitherAbove = 921599;

// The smallest power of two not below v: 640 gives 1024, 512 stays 512 and 0 gives 1.
uint32_t PowerOfTwo(uint32_t v)
{
    uint32_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

bool Dithered(const QelWindow* w, uint32_t width, uint32_t height)
{
    // Setting 1 dithers at any size, 0 decides by the pixel count, and other values turn it off.
    // 1280 x 720 is 921600 and just passes; the product is formed in 64 bits so that it cannot
    // wrap.
    return w->dither == 1 || (w->dither == 0 && uint64_t{width} * height > kAutoDitherAbove);
}

// ---------------------------------------------------------------- shaders

#define QEL_RENDERER_PRECISION "#ifdef GL_ES\nprecision mediump float;\n#endif\n"

// Shared by the picture programs and the background image program. The latter does not read
// noiseCoord, so it binds just the first two attributes.
const char* const kTextureVertex = "attribute vec4 myVertex;\n"
                                   "attribute vec2 myTexCoord;\n"
                                   "attribute vec2 myNoiseCoord;\n"
                                   "uniform mat4 projection;\n"
                                   "varying vec2 texCoord;\n"
                                   "varying vec2 noiseCoord;\n"
                                   "void main()\n"
                                   "{\n"
                                   "    gl_Position = projection * myVertex;\n"
                                   "    texCoord = myTexCoord;\n"
                                   "    noiseCoord = myNoiseCoord;\n"
                                   "}\n";
const char* const kRgbaFragment =
    QEL_RENDERER_PRECISION "uniform sampler2D texture;\n"
                           "varying vec2 texCoord;\n"
                           "void main() { gl_FragColor = texture2D(texture, texCoord); }\n";
// Label text and its background box use this one. The separate modelView lets each glyph be placed
// by changing a matrix while its vertices stay in the buffer.
const char* const kColorVertex =
    "attribute vec4 myVertex;\n"
    "uniform mat4 projection;\n"
    "uniform mat4 modelView;\n"
    "void main() { gl_Position = projection * modelView * myVertex; }\n";
const char* const kColorFragment = QEL_RENDERER_PRECISION "uniform vec4 color;\n"
                                                          "void main() { gl_FragColor = color; }\n";
// BT.601 studio range, the offsets folded into the constants. The noise
// image is centred on 0.2, so the dither term has mean 0.
const char* const kYuvFragment = QEL_RENDERER_PRECISION
    "uniform sampler2D textureY;\n"
    "uniform sampler2D textureU;\n"
    "uniform sampler2D textureV;\n"
    "uniform sampler2D noiseTexture;\n"
    "uniform float dx;\n"
    "uniform float dy;\n"
    "uniform float sharpenWeight;\n"
    "uniform float ditherWeight;\n"
    "varying vec2 texCoord;\n"
    "varying vec2 noiseCoord;\n"
    "void main()\n"
    "{\n"
    "    float y = texture2D(textureY, texCoord).r;\n"
    "    float u = texture2D(textureU, texCoord).r;\n"
    "    float v = texture2D(textureV, texCoord).r;\n"
    "#ifdef DO_SHARPEN\n"
    "    float around = texture2D(textureY, texCoord + vec2(-dx, -dy)).r\n"
    "        + texture2D(textureY, texCoord + vec2(0.0, -dy)).r\n"
    "        + texture2D(textureY, texCoord + vec2(dx, -dy)).r\n"
    "        + texture2D(textureY, texCoord + vec2(-dx, 0.0)).r\n"
    "        + texture2D(textureY, texCoord + vec2(dx, 0.0)).r\n"
    "        + texture2D(textureY, texCoord + vec2(-dx, dy)).r\n"
    "        + texture2D(textureY, texCoord + vec2(0.0, dy)).r\n"
    "        + texture2D(textureY, texCoord + vec2(dx, dy)).r;\n"
    "    y += sharpenWeight * (8.0 * y - around);\n"
    "#endif\n"
    "#ifdef DO_DITHER\n"
    "    float n = ditherWeight * (texture2D(noiseTexture, noiseCoord).r - 0.2);\n"
    "    y += n;\n"
    "    u += n / 2.0;\n"
    "    v += n / 2.0;\n"
    "#endif\n"
    "    float yy = 1.164 * y;\n"
    "    gl_FragColor = vec4(yy + 1.59375 * v - 0.8672,\n"
    "                        yy - 0.390625 * u - 0.8125 * v + 0.53125,\n"
    "                        yy + 2.015625 * u - 1.078125, 1.0);\n"
    "}\n";

// ---------------------------------------------------------------- noise

constexpr int kNoiseSize = 512;

// 512 x 512 values from 33 to 69, symmetric about 51 (51 the most frequent,
// each v as frequent as 102 - v): the second half mirrors the first, each
// value drawn as 33 plus the sum of 36 fair coins from a fixed generator.
const uint8_t* NoiseImage()
{
    static uint8_t image[kNoiseSize * kNoiseSize];
    static std::once_flag once;
    // Built once for the process, however many renderers ask for it; concurrent first callers wait
    // until the image is complete.
    std::call_once(once,
                   []
                   {
                       constexpr size_t n = sizeof(image);
                       // A fixed start value makes the image the same in each run.
                       uint64_t state = 0x9e3779b97f4a7c15ull;
                       for (size_t i = 0; i < n / 2; ++i)
                       {
                           state = state * 6364136223846793005ull + 1442695040888963407ull;
                           // Takes the top 36 bits of the state, 28 to 63. Their count of ones is
                           // 0 to 36, which gives values from 33 to 69 with mean 33 + 18 = 51.
                           const uint64_t coins = (state >> 28) & ((uint64_t{1} << 36) - 1);
                           image[i] = static_cast<uint8_t>(33 + __builtin_popcountll(coins));
                       }
                       // Written before the mirroring below, so that the last eight values follow
                       // these and the symmetry holds.
                       constexpr uint8_t kFirst[] = {51, 52, 42, 53, 51, 52, 57, 55};
                       std::memcpy(image, kFirst, sizeof(kFirst));
                       // Pairs each value with its counterpart: 33 at the start puts 69 at the
                       // end. The mean is then exactly 51, or 51 / 255 = 0.2 as the shader samples
                       // it, the amount it subtracts.
                       for (size_t i = 0; i < n / 2; ++i)
                           image[n - 1 - i] = static_cast<uint8_t>(102 - image[i]);
                   });
    return image;
}

// ---------------------------------------------------------------- helpers

GLuint NewTexture(GLint filter)
{
    // Leaves the new texture bound on the active unit; Clamp and the TexImage2D calls that follow
    // depend on that.
    const QelGlApi* gl = Gl();
    GLuint t = 0;
    gl->GenTextures(1, &t);
    gl->BindTexture(GL_TEXTURE_2D, t);
    gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    return t;
}

// Acts on the texture bound at the moment. Pictures and label images use it so that filtering at
// an edge does not mix in the opposite one; the noise texture goes without, because it has to
// repeat.
void Clamp()
{
    Gl()->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    Gl()->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void Identity(float* m)
{
    std::fill_n(m, 16, 0.0f);
    m[0] = m[5] = m[10] = m[15] = 1.0f;
}

QelOpenGlRendererLabelTex* TexAt(QelVector_QelVoidPtr* list, QelSizeT i)
{
    return static_cast<QelOpenGlRendererLabelTex*>(*QelVector_QelVoidPtrAt(list, i));
}

// Drops every label's texture reference and deletes the textures of the list.
void DeleteLabelTextures(QelOpenGlRenderer* r, QelVector_QelVoidPtr* list)
{
    const QelSizeT n = QelVector_QelVoidPtrSize(list);
    if (n == 0)
        return;
    QelWindow* w = r->window;
    {
        // Labels belong to the window and are guarded by its mutex. The references are cleared
        // before the records are freed, so no label is left pointing at a freed one.
        QelMutexLocker lock(&w->labelMutex);
        for (QelSizeT i = 0; i < QelVector_QelLabelSize(&w->labels); ++i)
            QelVector_QelLabelAt(&w->labels, i)->texture = nullptr;
    }
    for (QelSizeT i = 0; i < n; ++i)
    {
        QelOpenGlRendererLabelTex* t = TexAt(list, i);
        Gl()->DeleteTextures(1, &t->texture);
        QelAllocatorDeallocate(r->allocator, t, sizeof(*t));
    }
    QelVector_QelVoidPtrClear(list);
}

// Links a vertex and a fragment shader, giving the first few names of the table the locations 0, 1
// and 2. Colour programs use one attribute, the background image program two, the picture programs
// three.
bool ConstructV2Program(QelOpenGlRenderer* r, GLuint* program, GLuint vertex, GLuint fragment,
                        int attributes)
{
    QelOpenGlContext* c = &r->context;
    static const char* const kAttributes[] = {"myVertex", "myTexCoord", "myNoiseCoord"};
    *program = QelOpenGlContextCreateProgram(c);
    QelOpenGlContextAttachShader(c, *program, vertex);
    QelOpenGlContextAttachShader(c, *program, fragment);
    // Must come before the link. The drawing code passes fixed indices 0 to 2 and never asks a
    // program for its locations.
    for (int i = 0; i < attributes; ++i)
        QelOpenGlContextBindAttribLocation(c, *program, static_cast<GLuint>(i), kAttributes[i]);
    return QelOpenGlContextLinkProgramAndCheck(c, *program);
}

bool QelOpenGlRendererConstructV2Items(QelOpenGlRenderer* r)
{
    QelOpenGlContext* c = &r->context;
    const struct
    {
        GLuint* shader;
        GLenum type;
        const char* source;
        const char* failure;
    } shaders[] = {
        {&r->textureVertexShader, GL_VERTEX_SHADER, kTextureVertex,
         "Unable to build textureVertexShader"},
        {&r->rgbaFragmentShader, GL_FRAGMENT_SHADER, kRgbaFragment,
         "Unable to build textureRgbaFragmentShader"},
        {&r->colorVertexShader, GL_VERTEX_SHADER, kColorVertex,
         "Unable to build colorVertexShader"},
        {&r->colorFragmentShader, GL_FRAGMENT_SHADER, kColorFragment,
         "Unable to build colorFragmentShader"},
    };
    // All four are built first, because the programs below attach them; the texture vertex shader
    // is shared by five programs.
    for (const auto& s : shaders)
    {
        if (!QelOpenGlContextBuildShader(c, s.shader, s.type, s.source))
        {
            QEL_LOG_WARNING(QelUiLogCategory_(), "%s", s.failure);
            return false;
        }
    }
    // The index is a pair of flags: bit 0 sharpens and bit 1 dithers, so variant 3 does both.
    // QelOpenGlRendererRenderTexturedRect computes the same index to choose a program.
    for (int i = 0; i < 4; ++i)
    {
        // An option that is off contributes an empty string, which keeps the count at three. The
        // defines come first because the body tests them.
        const char* sources[] = {(i & 1) ? "#define DO_SHARPEN\n" : "",
                                 (i & 2) ? "#define DO_DITHER\n" : "", kYuvFragment};
        if (!QelOpenGlContextBuildShaderEx(c, &r->yuvFragmentShaders[i], GL_FRAGMENT_SHADER,
                                           sources, 3))
        {
            QEL_LOG_WARNING(QelUiLogCategory_(), "Unable to build textureYuvFragmentShader%d", i);
            return false;
        }
        QelOpenGlRendererYuvProgram& p = r->yuvPrograms[i];
        if (!ConstructV2Program(r, &p.program, r->textureVertexShader, r->yuvFragmentShaders[i], 3))
            return false;
        // Sampler units and the dither weight are set when the program is first used, since
        // uniforms can be written just to the program in use.
        p.uniformsInitialised = 0;
        p.projection = QelOpenGlContextGetUniformLocation(c, p.program, "projection");
        // -1 marks a uniform the variant lacks; OpenGL ignores writes to that location.
        p.dx = p.dy = p.sharpenWeight = p.ditherWeight = -1;
        if (i & 1)
        {
            p.dx = QelOpenGlContextGetUniformLocation(c, p.program, "dx");
            p.dy = QelOpenGlContextGetUniformLocation(c, p.program, "dy");
            p.sharpenWeight = QelOpenGlContextGetUniformLocation(c, p.program, "sharpenWeight");
        }
        if (i & 2)
            p.ditherWeight = QelOpenGlContextGetUniformLocation(c, p.program, "ditherWeight");
    }
    if (!ConstructV2Program(r, &r->rgbaProgram, r->textureVertexShader, r->rgbaFragmentShader, 2))
        return false;
    r->rgbaProjection = QelOpenGlContextGetUniformLocation(c, r->rgbaProgram, "projection");
    r->rgbaTextureSampler = QelOpenGlContextGetUniformLocation(c, r->rgbaProgram, "texture");
    if (!ConstructV2Program(r, &r->colorProgram, r->colorVertexShader, r->colorFragmentShader, 1))
        return false;
    r->colorProjection = QelOpenGlContextGetUniformLocation(c, r->colorProgram, "projection");
    r->colorModelView = QelOpenGlContextGetUniformLocation(c, r->colorProgram, "modelView");
    r->colorColor = QelOpenGlContextGetUniformLocation(c, r->colorProgram, "color");
    // Created by the first dithered drawing, so a renderer that never dithers does not upload it.
    r->noiseTexture = 0;
    QelOpenGlContextGenBuffers(c, 1, &r->quadBuffer);
    QelOpenGlContextGenBuffers(c, 1, &r->noiseBuffer);
    return true;
}

// ---------------------------------------------------------------- picture upload

} // namespace

// Converts the picture on the CPU and uploads it as one RGBA texture. The texture sides are powers
// of two, so the picture usually fills just a corner and the caller has to scale its texture
// coordinates.
int32_t QelOpenGlRendererRenderImageToTextureV1(QelOpenGlRenderer* r, const QelYuv420Image* image,
                                                uint32_t w, uint32_t h)
{
    const QelGlApi* gl = Gl();
    if (w != r->pictureWidth || h != r->pictureHeight)
    {
        r->pictureWidth = w;
        r->pictureHeight = h;
    }
    // Widened to size_t before multiplying. A 640 x 480 picture needs 1228800 bytes.
    const size_t needed = size_t{w} * 4 * h;
    // The buffer grows and is never shrunk, so switching between picture sizes does not allocate
    // each time.
    if (r->conversionBufferSize < needed)
    {
        if (r->conversionBuffer)
            QelAllocatorDeallocate(r->allocator, r->conversionBuffer, r->conversionBufferSize);
        // Set to 0 until the new block exists. If the allocation fails, pointer and size agree
        // that there is no buffer, and the next picture tries again.
        r->conversionBufferSize = 0;
        r->conversionBuffer = static_cast<uint8_t*>(QelAllocatorAllocate(r->allocator, needed));
        if (!r->conversionBuffer)
            return QEL_OPENGL_RENDERER_NO_TEXTURE;
        r->conversionBufferSize = needed;
    }
    const uint32_t tw = PowerOfTwo(w), th = PowerOfTwo(h);
    // Compares the rounded sizes: going from 640 x 480 to 800 x 500 keeps the 1024 x 512 texture.
    if (tw != r->textureWidth || th != r->textureHeight)
    {
        if (r->rgbaTexture)
            gl->DeleteTextures(1, &r->rgbaTexture);
        // Cleared before the size check can return, so that neither the next picture nor the
        // destructor deletes the old name again.
        r->rgbaTexture = 0;
        if (!TextureFits(r, tw, th, w, h))
            return QEL_OPENGL_RENDERER_NO_TEXTURE;
        r->rgbaTexture = NewTexture(GL_LINEAR);
        Clamp();
        // 8 bits a component in the layout of the converted pictures: the
        // driver may then keep the texels in that layout and copy each
        // picture as it is, where a fixed RGBA8 layout costs a reorder of
        // every texel on each upload.
        gl->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(tw),
                       static_cast<GLsizei>(th), 0, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, nullptr);
        r->textureWidth = tw;
        r->textureHeight = th;
    }
    // Rows are packed without gaps at w * 4 bytes, which is what TexSubImage2D expects under the
    // default unpack settings.
    QelYuv420ImageToABGR(image, r->conversionBuffer, w * 4, Dithered(r->window, w, h) ? 2 : 0);
    gl->BindTexture(GL_TEXTURE_2D, r->rgbaTexture);
    // The converted bytes are A, B, G, R in memory: read as one 32-bit value
    // each (8_8_8_8), every byte reaches its own component.
    gl->TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h),
                      GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, r->conversionBuffer);
    return QEL_OPENGL_RENDERER_DRAWN;
}

namespace
{

// Uploads the three planes as separate one-channel textures on units 0 to 2 and leaves the colour
// conversion to the fragment shader. The textures have the picture's exact size and are reused
// until it changes.
int32_t QelOpenGlRendererRenderImageToTextureV2(QelOpenGlRenderer* r, const QelYuv420Image* image,
                                                uint32_t w, uint32_t h)
{
    const QelGlApi* gl = Gl();
    QelOpenGlContext* c = &r->context;
    if (w != r->textureWidth || h != r->textureHeight)
    {
        // A recorded size other than 0 means that the three names are in use.
        if (r->textureWidth || r->textureHeight)
            gl->DeleteTextures(3, r->textures);
        std::fill_n(r->textures, 3, 0u);
        GLint units = 0;
        gl->GetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
        if (units <= 2)
        {
            QEL_LOG_ERROR(QelUiLogCategory_(),
                          "Not enough texture units. Required: 3. Available: %d.", units);
            // Forgets the size, so the next picture comes back through this branch and a redraw
            // finds nothing to show.
            r->textureWidth = r->textureHeight = 0;
            return QEL_OPENGL_RENDERER_NO_TEXTURE;
        }
        if (!TextureFits(r, w, h, w, h))
            return QEL_OPENGL_RENDERER_NO_TEXTURE;
        r->textureWidth = w;
        r->textureHeight = h;
        // Unit i holds plane i in the order Y, U, V, the same order in which the sampler uniforms
        // are assigned.
        for (int i = 0; i < 3; ++i)
        {
            QelOpenGlContextActiveTexture(c, GL_TEXTURE0 + static_cast<GLenum>(i));
            r->textures[i] = NewTexture(GL_LINEAR);
            Clamp();
            // The colour planes have half the size in each direction, rounded down: a width of
            // 1281 gives 640.
            const GLsizei pw = static_cast<GLsizei>(i ? w / 2 : w);
            const GLsizei ph = static_cast<GLsizei>(i ? h / 2 : h);
            gl->TexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, pw, ph, 0, GL_LUMINANCE,
                           GL_UNSIGNED_BYTE, nullptr);
        }
        // An error here is logged but does not stop the upload.
        const GLenum error = gl->GetError();
        if (error != GL_NO_ERROR)
            QEL_LOG_ERROR(QelUiLogCategory_(),
                          "Failed to create OpenGL texture with %dx%d resolution error: %d",
                          static_cast<int>(w), static_cast<int>(h), static_cast<int>(error));
        QEL_LOG_INFO(QelUiLogCategory_(), "Created OpenGL texture with %dx%d resolution",
                     static_cast<int>(w), static_cast<int>(h));
    }
    const struct
    {
        const uint8_t* pixels;
        QelUint64 pitch;
        uint32_t width;
        uint32_t height;
    } planes[] = {
        {QelYuv420ImageGetStartPixelY(image), QelYuv420ImageGetPitchY(image), w, h},
        {QelYuv420ImageGetStartPixelU(image), QelYuv420ImageGetPitchU(image), w >> 1, h / 2},
        {QelYuv420ImageGetStartPixelV(image), QelYuv420ImageGetPitchV(image), w >> 1, h / 2},
    };
    // Plane rows may start at any byte, while the default alignment of 4 would make OpenGL assume
    // padding between them.
    gl->PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i)
    {
        QelOpenGlContextActiveTexture(c, GL_TEXTURE0 + static_cast<GLenum>(i));
        gl->BindTexture(GL_TEXTURE_2D, r->textures[i]);
        // The row length counts pixels. A luminance pixel is one byte, so the pitch in bytes can
        // be passed as it is; this skips the bytes between the end of a row and the next.
        gl->PixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(planes[i].pitch));
        gl->TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(planes[i].width),
                          static_cast<GLsizei>(planes[i].height), GL_LUMINANCE, GL_UNSIGNED_BYTE,
                          planes[i].pixels);
    }
    // Back to the OpenGL defaults, which the label image uploads rely on. A row length left over
    // from a plane would skew them.
    gl->PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl->PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Label images are bound and sampled on unit 0, so it has to be the active one from here on.
    QelOpenGlContextActiveTexture(c, GL_TEXTURE0);
    const GLenum error = gl->GetError();
    if (error != GL_NO_ERROR)
        QEL_LOG_ERROR(QelUiLogCategory_(), "OpenGL Rendering texture to image error: %d",
                      static_cast<int>(error));
    return QEL_OPENGL_RENDERER_DRAWN;
}

// Reuses the texture of the last picture. Binding is enough, as its texels stay in the texture
// between frames.
int32_t QelOpenGlRendererRedrawImageToTextureV1(QelOpenGlRenderer* r)
{
    Gl()->BindTexture(GL_TEXTURE_2D, r->rgbaTexture);
    const GLenum error = Gl()->GetError();
    if (error == GL_NO_ERROR)
        return QEL_OPENGL_RENDERER_DRAWN;
    QEL_LOG_ERROR(QelUiLogCategory_(), "OpenGL Rendering texture to image error: %d",
                  static_cast<int>(error));
    return QEL_OPENGL_RENDERER_GL_ERROR;
}

int32_t QelOpenGlRendererRedrawImageToTextureV2(QelOpenGlRenderer* r)
{
    // Drawing a label image binds its texture on unit 0, where the Y plane was, so the planes are
    // bound again for each redraw.
    for (int i = 0; i < 3; ++i)
    {
        QelOpenGlContextActiveTexture(&r->context, GL_TEXTURE0 + static_cast<GLenum>(i));
        Gl()->BindTexture(GL_TEXTURE_2D, r->textures[i]);
    }
    QelOpenGlContextActiveTexture(&r->context, GL_TEXTURE0);
    // GetError hands out an error recorded earlier as well, so a failure here need not come from
    // the binds above.
    const GLenum error = Gl()->GetError();
    if (error == GL_NO_ERROR)
        return QEL_OPENGL_RENDERER_DRAWN;
    QEL_LOG_ERROR(QelUiLogCategory_(), "OpenGL Rendering texture to image error: %d",
                  static_cast<int>(error));
    return QEL_OPENGL_RENDERER_GL_ERROR;
}

// ---------------------------------------------------------------- labels

struct LabelBox
{
    double x, y, width, height; // bottom-up pixels
};

// A textured quad at (x0, y0)-(x1, y1), bottom-up, the texture's first row
// at the top.
void DrawImageQuad(QelOpenGlRenderer* r, float x0, float y0, float x1, float y1, float s, float t)
{
    if (r->fixedFunction)
    {
        const QelGlApi* gl = Gl();
        // Corners run counter-clockwise from the bottom left. The coordinates pair t with the
        // bottom and 0 with the top, because row 0 of the image is its top row.
        const float vertices[] = {x0, y0, x1, y0, x1, y1, x0, y1};
        const float coordinates[] = {0, t, s, t, s, 0, 0, 0};
        // Enabled just around the quad: while texturing is on in replace mode, text and boxes
        // would take their colour from the texture instead of Color4ub.
        gl->Enable(GL_TEXTURE_2D);
        gl->EnableClientState(GL_VERTEX_ARRAY);
        gl->EnableClientState(GL_TEXTURE_COORD_ARRAY);
        gl->VertexPointer(2, GL_FLOAT, 0, vertices);
        gl->TexCoordPointer(2, GL_FLOAT, 0, coordinates);
        gl->DrawArrays(GL_TRIANGLE_FAN, 0, 4);
        gl->DisableClientState(GL_TEXTURE_COORD_ARRAY);
        gl->DisableClientState(GL_VERTEX_ARRAY);
        gl->Disable(GL_TEXTURE_2D);
        return;
    }
    QelOpenGlRendererRenderTexturedRectV2_(r, x0, x1, y0, y1, s, t);
}

// The label's cached texture, or a new one recorded in the renderer's list.
QelOpenGlRendererLabelTex* LabelTexture(QelOpenGlRenderer* r, QelLabel* label,
                                        QelVector_QelVoidPtr* unused)
{
    if (label->texture)
    {
        // Moves the record from the unused list to the renderer's own, which saves it from
        // deletion at the end of DrawLabels. When it is not in the unused list, nothing is moved.
        for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(unused); ++i)
        {
            if (TexAt(unused, i) == label->texture)
            {
                QelVoidPtr entry = label->texture;
                QelVector_QelVoidPtrErase(unused, QelVector_QelVoidPtrAt(unused, i));
                QelVector_QelVoidPtrPushBack(&r->labelTextures, &entry);
                break;
            }
        }
        // Both ways out with a texture leave it bound, as creating one binds it too; the caller
        // draws without binding.
        Gl()->BindTexture(GL_TEXTURE_2D, label->texture->texture);
        return label->texture;
    }
    auto* t = static_cast<QelOpenGlRendererLabelTex*>(
        QelAllocatorAllocate(r->allocator, sizeof(QelOpenGlRendererLabelTex)));
    if (!t)
        return nullptr;
    QelOpenGlRendererLabelTexConstruct(t, label, &r->context);
    QelVoidPtr entry = t;
    // The list is what frees the records later, so one that cannot be appended is undone here and
    // the label stays without a texture.
    if (!QelVector_QelVoidPtrPushBack(&r->labelTextures, &entry))
    {
        Gl()->DeleteTextures(1, &t->texture);
        QelAllocatorDeallocate(r->allocator, t, sizeof(*t));
        return nullptr;
    }
    label->texture = t;
    return t;
}

void DrawBackgroundImage(QelOpenGlRenderer* r, QelLabel* label, const LabelBox& box,
                         QelVector_QelVoidPtr* unused)
{
    const double iw = label->backgroundImageWidth, ih = label->backgroundImageHeight;
    QelOpenGlRendererLabelTex* t = LabelTexture(r, label, unused);
    if (!t)
        return;
    double x = box.x, y = box.y, w, h;
    // Compares the proportions of box and image without dividing. A 200 x 100 box with a 100 x 100
    // image is wider, so the image takes the height, is 100 wide and has 100 to spare: alignment 0
    // leaves it at the left, 2 moves it by 100 and other values by 50.
    if (box.width * ih > box.height * iw)
    {
        h = box.height;
        w = box.height * iw / ih;
        if (label->backgroundImageAlignment == 2)
            x = box.x + box.width - w;
        else if (label->backgroundImageAlignment != 0)
            x = box.x + (box.width - w) / 2;
    }
    else
    {
        // The image takes the full width and the spare room is above or below. In a 100 x 200 box
        // a square image is 100 high; alignment 0 adds 100 to y and puts it at the top, 2 leaves
        // it at the bottom.
        w = box.width;
        h = box.width * ih / iw;
        // Bottom-up: the box's top is at y + height.
        if (label->backgroundImageAlignment == 0)
            y = box.y + box.height - h;
        else if (label->backgroundImageAlignment != 2)
            y = box.y + (box.height - h) / 2;
    }
    QelOpenGlContext* c = &r->context;
    // The quad is given in window coordinates, so a leftover model-view transform must not move
    // it. The shader path needs no reset, because its vertex shader has no model-view matrix.
    if (r->fixedFunction)
        Gl()->LoadIdentity();
    else
    {
        QelOpenGlContextUseProgram(c, r->rgbaProgram);
        QelOpenGlContextUniformMatrix4fv(c, r->rgbaProjection, 1, GL_FALSE, r->projection);
        QelOpenGlContextUniform1i(c, r->rgbaTextureSampler, 0);
    }
    // The last two arguments limit sampling to the part of the texture the image fills; they are 1
    // unless the texture was rounded up to powers of two.
    DrawImageQuad(r, static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + w),
                  static_cast<float>(y + h), static_cast<float>(t->scaleX),
                  static_cast<float>(t->scaleY));
    // Text and boxes follow, and SetColor and LoadTransform write uniforms of the colour program,
    // which has to be in use again.
    if (!r->fixedFunction)
        QelOpenGlContextUseProgram(c, r->colorProgram);
}

void SetColor(QelOpenGlRenderer* r, QelTextColor color, uint8_t opacity, bool quarter)
{
    if (r->fixedFunction)
    {
        // Shifting by two quarters the opacity in whole steps: 200 gives 50 and 255 gives 63.
        Gl()->Color4ub(color.r, color.g, color.b,
                       quarter ? static_cast<uint8_t>(opacity >> 2) : opacity);
        return;
    }
    // 1020 is 4 * 255, so a quartered opacity of 255 becomes 0.25. The uniform goes to the program
    // in use, which must be the colour program.
    QelOpenGlContextUniform4f(&r->context, r->colorColor, color.r / 255.0f, color.g / 255.0f,
                              color.b / 255.0f, opacity / (quarter ? 1020.0f : 255.0f));
}

// The model-view transform: move to (x, y), then scale by s.
void LoadTransform(QelOpenGlRenderer* r, double x, double y, double s)
{
    if (r->fixedFunction)
    {
        // Fixed-function matrices are multiplied on the right, so a vertex is scaled first and
        // moved afterwards, although the translation is issued first.
        const QelGlApi* gl = Gl();
        gl->LoadIdentity();
        gl->Translated(x, y, 0.0);
        gl->Scaled(s, s, 1.0);
        return;
    }
    Identity(r->modelView);
    // Column-major: the scale is on the diagonal and the translation in the fourth column, so (x,
    // y) is in pixels and is not scaled by s.
    r->modelView[0] = r->modelView[5] = static_cast<float>(s);
    r->modelView[12] = static_cast<float>(x);
    r->modelView[13] = static_cast<float>(y);
    QelOpenGlContextUniformMatrix4fv(&r->context, r->colorModelView, 1, GL_FALSE, r->modelView);
}

// Draws one run from the current transform and leaves that transform at the end of the run, so the
// next run of a label continues there.
void DrawRun(QelOpenGlRenderer* r, QelOpenGlFont* font, const uint16_t* text, double s)
{
    const QelGlApi* gl = Gl();
    QelOpenGlContext* c = &r->context;
    // Versions up to 1.4. The lists contain both the triangles and the advance.
    if (r->fixedFunction && font->displayListMode)
    {
        for (; *text; ++text)
        {
            if (QelOpenGlCharacter* ch = QelOpenGlFontGetCharacter(font, *text))
                gl->CallList(ch->displayList);
        }
        return;
    }
    // Fixed function with vertex buffers is the path for version 1.5.
    if (r->fixedFunction)
        gl->EnableClientState(GL_VERTEX_ARRAY);
    for (; *text; ++text)
    {
        QelOpenGlCharacter* ch = QelOpenGlFontGetCharacter(font, *text);
        if (!ch)
            continue;
        if (ch->vertexBuffer)
        {
            QelOpenGlContextBindBuffer(c, GL_ARRAY_BUFFER, ch->vertexBuffer);
            if (r->fixedFunction)
                gl->VertexPointer(2, GL_FLOAT, 0, nullptr);
            else
            {
                QelOpenGlContextVertexAttribPointer(c, 0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
                QelOpenGlContextEnableVertexAttribArray(c, 0);
            }
            gl->DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(ch->outlineByteCount / 2));
        }
        // Blank characters have no buffer but still move the pen.
        if (r->fixedFunction)
            gl->Translated(ch->metrics->advance, 0.0, 0.0);
        else
        {
            // The translation is stored in pixels, so the advance has to be scaled here: 0.5 at s
            // = 40 moves by 20. The fixed-function Translated passes through the scale already in
            // the matrix.
            r->modelView[12] += static_cast<float>(ch->metrics->advance * s);
            QelOpenGlContextUniformMatrix4fv(c, r->colorModelView, 1, GL_FALSE, r->modelView);
        }
    }
    // Later fixed-function quads pass addresses of local arrays, which a bound buffer would turn
    // into offsets.
    QelOpenGlContextBindBuffer(c, GL_ARRAY_BUFFER, 0);
    if (r->fixedFunction)
        gl->DisableClientState(GL_VERTEX_ARRAY);
    else
        QelOpenGlContextDisableVertexAttribArray(c, 0);
}

void DrawLabel(QelOpenGlRenderer* r, QelLabel* label, double W, double H,
               QelVector_QelVoidPtr* unused)
{
    const QelSizeT runs = QelVector_QelTextSize(&label->texts);
    QelTextRectangle extent;
    QelTextRectangleConstruct(&extent);
    double d = 0, a = 0;
    // First pass: measures all runs as one line, since the pen of the extent carries on from run
    // to run. A font that cannot be loaded drops the whole label, background included.
    for (QelSizeT i = 0; i < runs; ++i)
    {
        QelText* text = QelVector_QelTextAt(&label->texts, i);
        QelOpenGlFont* font = QelOpenGlRendererGetFont(r, QelTextGetFont(text));
        if (!font)
            return;
        QelTextRectangleAddTextWide(&extent, font, QelTextGetDecodedText(text));
        // Both start at 0, so the lowest descent is never above the baseline and the highest
        // ascent never below it. Runs in different fonts share one line height, th = a - d.
        d = std::min(d, static_cast<double>(QelOpenGlFontGetDescent(font)));
        a = std::max(a, static_cast<double>(QelOpenGlFontGetAscent(font)));
    }
    const double minX = extent.empty ? 0 : extent.minX;
    const double tw = extent.empty ? 0 : extent.maxX - extent.minX;
    const double th = a - d;
    // Label places are percentages of the window measured from the top, the box is in bottom-up
    // units. With H = 500, y = 10 and height = 20 the bottom is at 70 / 100 * 500 = 350 and the
    // top at 450.
    const LabelBox box{label->x / 100.0 * W, (100 - label->height - label->y) / 100.0 * H,
                       label->width / 100.0 * W, label->height / 100.0 * H};
    // Text without extent has no scale that fits it: such a label shows its
    // background image only.
    const bool hasText = tw > 0 && th > 0;
    double s = 0, ox = box.x, oy = box.y;
    if (hasText)
    {
        // Picks the scale at which the text fits in both directions. A 200 x 50 box with text of 2
        // x 1 is the wider, so s = 50 and the text is 100 wide: justification 0 moves it by 50, 1
        // keeps it left, other values move it by 100.
        if (box.width * th > box.height * tw)
        {
            s = box.height / th;
            if (label->justification == 0)
                ox = box.x + (box.width - tw * s) / 2;
            else if (label->justification != 1)
                ox = box.x + box.width - tw * s;
        }
        else
        {
            // The width is the tighter limit: the text spans the box and is centred vertically,
            // whatever the justification.
            s = box.width / tw;
            oy = box.y + (box.height - th * s) / 2;
        }
    }
    const QelGlApi* gl = Gl();
    gl->Enable(GL_BLEND);
    QelOpenGlContextBlendOver();
    // A width or height of 0 means no image, and testing both also keeps the proportions inside
    // from dividing by 0.
    if (label->backgroundImageWidth && label->backgroundImageHeight)
        DrawBackgroundImage(r, label, box, unused);
    if (hasText && label->backgroundOpacity)
    {
        // The rectangle is drawn in text units from 0, 0 to tw, th, so it covers just the fitted
        // text and not the whole label box.
        LoadTransform(r, ox, oy, s);
        SetColor(r, label->backgroundColor, label->backgroundOpacity, false);
        if (r->fixedFunction)
            gl->Rectf(0.0f, 0.0f, static_cast<float>(tw), static_cast<float>(th));
        else
            QelOpenGlRendererRenderTexturedRectV2_(r, 0.0f, static_cast<float>(tw), 0.0f,
                                                   static_cast<float>(th), 0.0f, 0.0f);
    }
    // Four passes with sub-pixel offsets, a quarter of the opacity each,
    // smooth the glyphs' edges.
    static const double kJitter[4][2] = {
        {0.375, 0.25}, {0.125, 0.75}, {0.875, 0.25}, {0.625, 0.75}};
    for (int k = 0; hasText && k < 4; ++k)
    {
        // The transform is reset once per pass, not per run, because each run goes on where the
        // one before ended. Subtracting minX * s puts the left edge of the text on ox; subtracting
        // d * s, with d at most 0, lifts the baseline so that descenders rest on oy.
        LoadTransform(r, ox + kJitter[k][0] - minX * s, oy + kJitter[k][1] - d * s, s);
        for (QelSizeT i = 0; i < runs; ++i)
        {
            QelText* text = QelVector_QelTextAt(&label->texts, i);
            SetColor(r, QelTextGetColor(text), QelTextGetOpacity(text), true);
            // Found when measuring: the caches stay for the renderer's life.
            DrawRun(r, QelOpenGlRendererGetFont(r, QelTextGetFont(text)),
                    QelTextGetDecodedText(text), s);
        }
    }
    if (r->fixedFunction)
        gl->LoadIdentity();
    gl->Disable(GL_BLEND);
}

void DrawLabels(QelOpenGlRenderer* r, int32_t W, int32_t H)
{
    QelWindow* w = r->window;
    QelVector_QelVoidPtr unused;
    // All textures of the last frame start as unused. Labels that draw an image move theirs back
    // to the renderer's list, and what remains belongs to labels that are gone or no longer show
    // one.
    QelVector_QelVoidPtrConstructDefault(&unused, r->allocator);
    QelVector_QelVoidPtrSwap(&unused, &r->labelTextures);
    {
        // Held for the whole drawing, since the labels' texts are read and their texture pointers
        // written.
        QelMutexLocker lock(&w->labelMutex);
        for (QelSizeT i = 0; i < QelVector_QelLabelSize(&w->labels); ++i)
            DrawLabel(r, QelVector_QelLabelAt(&w->labels, i), W, H, &unused);
    }
    // Outside the locked block, because DeleteLabelTextures takes the same mutex itself.
    DeleteLabelTextures(r, &unused);
    QelVector_QelVoidPtrDestruct(&unused);
}

} // namespace

// ---------------------------------------------------------------- construction

QelOpenGlRenderer* QelOpenGlRendererConstruct(QelOpenGlRenderer* r, QelWindow* window,
                                              QelAllocator* allocator)
{
    if (g_hooks)
        return g_hooks->construct(r, window, allocator);
    // Zero is the empty state the rest depends on: no texture, no conversion buffer, no remembered
    // picture.
    std::memset(static_cast<void*>(r), 0, sizeof(*r));
    r->window = window;
    r->allocator = allocator;
    // Takes the address of the window's id, so this context draws into a view. The context comes
    // first because its version decides which renderer is set up.
    if (!QelOpenGlContextConstruct(&r->context, &window->windowId, allocator))
        return nullptr;
    QelVector_QelVoidPtrConstructDefault(&r->fonts, allocator);
    QelVector_QelVoidPtrConstructDefault(&r->labelTextures, allocator);
    if (r->context.version.major < 2)
    {
        r->fixedFunction = 1;
        QelOpenGlContextMakeCurrent(&r->context);
        // Replace mode shows texels as they are; otherwise the last text colour would tint the
        // picture.
        Gl()->TexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
        // The context draws into its view from its first swap on: without
        // this one the first picture would be lost.
        QelOpenGlContextSwapBuffers(&r->context);
        QelOpenGlContextClearCurrent(&r->context);
        QEL_LOG_INFO(QelUiLogCategory_(), "Using OpenGL version 1 renderer");
        return r;
    }
    QelOpenGlContextMakeCurrent(&r->context);
    // Undone in reverse order, with the context no longer current when it is destroyed.
    if (!QelOpenGlRendererConstructV2Items(r))
    {
        QelOpenGlContextClearCurrent(&r->context);
        QelVector_QelVoidPtrDestruct(&r->labelTextures);
        QelVector_QelVoidPtrDestruct(&r->fonts);
        QelOpenGlContextDestruct(&r->context);
        return nullptr;
    }
    QelOpenGlContextSwapBuffers(&r->context);
    QelOpenGlContextClearCurrent(&r->context);
    // Maps window coordinates to the range -1 to 1. The scales at indices 0 and 5 are filled in
    // for each frame: with W = 800, x = 0 gives -1 and x = 800 gives 800 * 2 / 800 - 1 = 1.
    Identity(r->projection);
    r->projection[10] = -1.0f;
    r->projection[12] = -1.0f;
    r->projection[13] = -1.0f;
    Identity(r->modelView);
    QEL_LOG_INFO(QelUiLogCategory_(), "Using OpenGL version 2 renderer");
    window->shaderRendererInUse = 1;
    return r;
}

void QelOpenGlRendererDestruct(QelOpenGlRenderer* r)
{
    if (g_hooks)
    {
        g_hooks->destruct(r);
        return;
    }
    QelOpenGlContext* c = &r->context;
    const QelGlApi* gl = Gl();
    // Textures, buffers and programs can be deleted just while their context is current, so this
    // comes before the clean-up and the clearing after it.
    QelOpenGlContextMakeCurrent(c);
    if (r->fixedFunction)
    {
        if (r->conversionBuffer)
            QelAllocatorDeallocate(r->allocator, r->conversionBuffer, r->conversionBufferSize);
        if (r->rgbaTexture)
            gl->DeleteTextures(1, &r->rgbaTexture);
    }
    else
    {
        const GLuint buffers[] = {r->quadBuffer, r->noiseBuffer};
        QelOpenGlContextDeleteBuffers(c, 2, buffers);
        QelOpenGlContextDeleteProgram(c, r->colorProgram);
        QelOpenGlContextDeleteProgram(c, r->rgbaProgram);
        for (const QelOpenGlRendererYuvProgram& p : r->yuvPrograms)
            QelOpenGlContextDeleteProgram(c, p.program);
        for (GLuint s : {r->textureVertexShader, r->rgbaFragmentShader, r->colorVertexShader,
                         r->colorFragmentShader})
            QelOpenGlContextDeleteShader(c, s);
        for (GLuint s : r->yuvFragmentShaders)
            QelOpenGlContextDeleteShader(c, s);
        // The three names are created together, so the first one stands for all of them.
        if (r->textures[0])
            gl->DeleteTextures(3, r->textures);
    }
    // Also clears the labels' pointers, since the window's labels can outlive the renderer.
    DeleteLabelTextures(r, &r->labelTextures);
    QelOpenGlFontCachesDestruct_(&r->fonts, r->allocator);
    QelOpenGlContextClearCurrent(c);
    QelVector_QelVoidPtrDestruct(&r->labelTextures);
    QelVector_QelVoidPtrDestruct(&r->fonts);
    QelOpenGlContextDestruct(c);
}

// Returns a cache owned by the renderer, made on first use, or NULL. Callers must not free it; it
// stays until the renderer is destroyed.
QelOpenGlFont* QelOpenGlRendererGetFont(QelOpenGlRenderer* r, const QelFont* font)
{
    return QelOpenGlFontCachesGet_(&r->fonts, &r->context, font, r->allocator);
}

// Uploads the label's image and leaves the texture bound. scaleX and scaleY record the part of the
// texture the image fills.
QelOpenGlRendererLabelTex* QelOpenGlRendererLabelTexConstruct(QelOpenGlRendererLabelTex* t,
                                                              const QelLabel* label,
                                                              QelOpenGlContext* context)
{
    const QelGlApi* gl = Gl();
    const uint32_t iw = label->backgroundImageWidth, ih = label->backgroundImageHeight;
    const uint8_t* pixels = QelDataBufferGetDataConst(&label->backgroundImage);
    t->texture = NewTexture(GL_LINEAR);
    Clamp();
    if (context->version.major < 2)
    {
        // Before 2.0 texture sides have to be powers of two. A 100 x 60 image goes into 128 x 64,
        // which gives the scales 0.78125 and 0.9375.
        const uint32_t tw = PowerOfTwo(iw), th = PowerOfTwo(ih);
        gl->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(tw),
                       static_cast<GLsizei>(th), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl->TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(iw),
                          static_cast<GLsizei>(ih), GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        t->scaleX = static_cast<double>(iw) / tw;
        t->scaleY = static_cast<double>(ih) / th;
        return t;
    }
    gl->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(iw), static_cast<GLsizei>(ih),
                   0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    t->scaleX = t->scaleY = 1.0;
    return t;
}

// ---------------------------------------------------------------- drawing

void QelOpenGlRendererRenderTexturedRectV2_(QelOpenGlRenderer* r, float x0, float x1, float y0,
                                            float y1, float s, float t)
{
    QelOpenGlContext* c = &r->context;
    // Four corners of x, y, s, t. Each takes 16 bytes, with the texture coordinates 8 bytes in,
    // which are the stride and offset given below. t belongs to the bottom and 0 to the top, so
    // the picture's first row is uppermost.
    const float vertices[] = {x0, y0, 0, t, x1, y0, s, t, x1, y1, s, 0, x0, y1, 0, 0};
    QelOpenGlContextBindBuffer(c, GL_ARRAY_BUFFER, r->quadBuffer);
    QelOpenGlContextBufferData(c, GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    QelOpenGlContextVertexAttribPointer(c, 0, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
    QelOpenGlContextEnableVertexAttribArray(c, 0);
    QelOpenGlContextVertexAttribPointer(c, 1, 2, GL_FLOAT, GL_FALSE, 16,
                                        reinterpret_cast<const void*>(8));
    QelOpenGlContextEnableVertexAttribArray(c, 1);
    Gl()->DrawArrays(GL_TRIANGLE_FAN, 0, 4);
    // Glyphs are drawn with attribute 0 alone. An attribute left enabled would make those draws
    // read this buffer past its four corners.
    QelOpenGlContextDisableVertexAttribArray(c, 1);
    QelOpenGlContextDisableVertexAttribArray(c, 0);
    QelOpenGlContextBindBuffer(c, GL_ARRAY_BUFFER, 0);
}

void QelOpenGlRendererRenderTexturedRect(QelOpenGlRenderer* r, const float rect[4], uint32_t w,
                                         uint32_t h, int32_t clientHeight)
{
    const float H = static_cast<float>(clientHeight);
    // The rectangle counts from the top of the window and OpenGL from the bottom: with a height of
    // 600, a top of 100 becomes 500 and a bottom of 400 becomes 200.
    const float left = rect[0], top = H - rect[1], right = rect[2], bottom = H - rect[3];
    // The share of the texture the picture covers: 640 / 1024 = 0.625 for a rounded texture, 1
    // when the sizes are equal. The callers get here just with a texture size other than 0.
    const float s = static_cast<float>(w) / static_cast<float>(r->textureWidth);
    const float t = static_cast<float>(h) / static_cast<float>(r->textureHeight);
    const QelGlApi* gl = Gl();
    if (r->fixedFunction)
    {
        gl->LoadIdentity();
        gl->BindTexture(GL_TEXTURE_2D, r->rgbaTexture);
        DrawImageQuad(r, left, bottom, right, top, s, t);
        return;
    }
    QelWindow* window = r->window;
    QelOpenGlContext* c = &r->context;
    // Read once, so that the chosen variant and the weight set below agree even if the level
    // changes meanwhile.
    const int32_t sharpen = window->sharpenLevel.load();
    const bool dither = Dithered(window, w, h);
    QelOpenGlRendererYuvProgram& p = r->yuvPrograms[(sharpen ? 1 : 0) | (dither ? 2 : 0)];
    QelOpenGlContextUseProgram(c, p.program);
    // These values stay in the program, so they are written on its first use. Sampler i reads unit
    // i; a name the variant lacks gives location -1 and is ignored.
    if (!p.uniformsInitialised)
    {
        const char* samplers[] = {"textureY", "textureU", "textureV", "noiseTexture"};
        for (int i = 0; i < 4; ++i)
            QelOpenGlContextUniform1i(
                c, QelOpenGlContextGetUniformLocation(c, p.program, samplers[i]), i);
        if (dither)
        {
            // The noise strays at most 18 / 255 from its mean, so a weight of 0.25 shifts the
            // brightness by no more than 4.5 of 255 levels.
            QelOpenGlContextUniform1f(c, p.ditherWeight, 0.25f);
            // One texture serves both dithered variants, so the second one to be used finds it
            // already made.
            if (!r->noiseTexture)
            {
                QelOpenGlContextActiveTexture(c, GL_TEXTURE3);
                r->noiseTexture = NewTexture(GL_LINEAR);
                gl->PixelStorei(GL_UNPACK_ALIGNMENT, 1);
                gl->TexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, kNoiseSize, kNoiseSize, 0,
                               GL_LUMINANCE, GL_UNSIGNED_BYTE, NoiseImage());
                gl->PixelStorei(GL_UNPACK_ALIGNMENT, 4);
                QelOpenGlContextActiveTexture(c, GL_TEXTURE0);
            }
        }
        p.uniformsInitialised = 1;
    }
    if (sharpen)
    {
        // The size of one texel in texture coordinates, for reaching the eight neighbours.
        QelOpenGlContextUniform1f(c, p.dx, 1.0f / static_cast<float>(w));
        QelOpenGlContextUniform1f(c, p.dy, 1.0f / static_cast<float>(h));
        // Doubles with each level: 1 gives 2 / 64 = 0.03125 and 3 gives 8 / 64 = 0.125.
        QelOpenGlContextUniform1f(c, p.sharpenWeight, std::ldexp(1.0f, sharpen) / 64.0f);
    }
    if (dither)
    {
        // A new random offset for each drawing keeps the noise from standing still on the screen.
        // The bytes reach 255 / 512, just under half the image.
        uint8_t offset[2] = {0, 0};
        QelRandomGetBytes(offset, sizeof(offset));
        const float ox = offset[0] / 512.0f, oy = offset[1] / 512.0f;
        // One noise texel per unit of the window: 800 units span 1.5625 noise images, and the
        // default repeat mode supplies the part beyond 1.
        const float nw = (right - left) / 512.0f, nh = (top - bottom) / 512.0f;
        // In the same corner order as the quad's vertices, from the bottom left counter-clockwise,
        // since both arrays are walked together.
        const float noise[] = {ox, oy, ox + nw, oy, ox + nw, oy + nh, ox, oy + nh};
        QelOpenGlContextActiveTexture(c, GL_TEXTURE3);
        gl->BindTexture(GL_TEXTURE_2D, r->noiseTexture);
        QelOpenGlContextActiveTexture(c, GL_TEXTURE0);
        QelOpenGlContextBindBuffer(c, GL_ARRAY_BUFFER, r->noiseBuffer);
        QelOpenGlContextBufferData(c, GL_ARRAY_BUFFER, sizeof(noise), noise, GL_STATIC_DRAW);
        // Attribute 2 stays tied to the noise buffer although the quad binds its own next.
        QelOpenGlContextVertexAttribPointer(c, 2, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        QelOpenGlContextEnableVertexAttribArray(c, 2);
    }
    QelOpenGlContextUniformMatrix4fv(c, p.projection, 1, GL_FALSE, r->projection);
    QelOpenGlRendererRenderTexturedRectV2_(r, left, right, bottom, top, s, t);
    // Has no effect when the noise attribute was not enabled, so it needs no test.
    QelOpenGlContextDisableVertexAttribArray(c, 2);
}

// Draws one whole frame: background, picture, labels, swap. A NULL image repeats the last picture
// from its texture at its last place, and the rectangle is then not read.
int32_t QelOpenGlRendererRenderImage(QelOpenGlRenderer* r, const QelYuv420Image* image,
                                     const QelRectangle* rectangle)
{
    if (g_hooks)
        return g_hooks->render(r, image, rectangle);
    QelWindow* window = r->window;
    const int32_t W = QelRectangleGetWidth(&window->clientArea);
    const int32_t H = QelRectangleGetHeight(&window->clientArea);
    const uint32_t w = image ? static_cast<uint32_t>(QelYuv420ImageGetWidth(image)) : 0;
    const uint32_t h = image ? static_cast<uint32_t>(QelYuv420ImageGetHeight(image)) : 0;
    if (image)
    {
        // Remembered for later calls without an image. A picture of width or height 0 is recorded
        // too, which makes those calls show background and labels alone.
        r->lastWidth = w;
        r->lastHeight = h;
        r->lastRectangle[0] = static_cast<float>(rectangle->minX);
        r->lastRectangle[1] = static_cast<float>(rectangle->minY);
        r->lastRectangle[2] = static_cast<float>(rectangle->maxX);
        r->lastRectangle[3] = static_cast<float>(rectangle->maxY);
    }
    // Goes to the platform directly to learn whether it worked; nothing has been drawn and nothing
    // needs clearing when it did not.
    if (!QelGlPlatformGetOps()->makeCurrent(r->context.context))
        return QEL_OPENGL_RENDERER_NOT_CURRENT;
    QelOpenGlContextUpdate(&r->context);
    const QelGlApi* gl = Gl();
    const QelWindowColor bg = window->backgroundColor;
    gl->ClearColor(bg.r / 255.0f, bg.g / 255.0f, bg.b / 255.0f, 0.0f);
    gl->Clear(GL_COLOR_BUFFER_BIT);
    const uint32_t scale = QelWindowGetPixelScaleFactor(&window->windowId);
    // The viewport is in device pixels, while projection and labels use window units. At a scale
    // of 2 an 800 wide window has a viewport 1600 wide and still addresses x from 0 to 800.
    gl->Viewport(0, 0, static_cast<GLsizei>(W * scale), static_cast<GLsizei>(H * scale));
    if (r->fixedFunction)
    {
        gl->MatrixMode(GL_PROJECTION);
        gl->LoadIdentity();
        QelGlPlatformGetOps()->ortho2D(0, W, 0, H);
        gl->MatrixMode(GL_MODELVIEW);
        gl->LoadIdentity();
    }
    else
    {
        // Recomputed for each frame because the window can change size; an empty client area uses
        // 1 to avoid dividing by 0.
        r->projection[0] = W ? 2.0f / static_cast<float>(W) : 1.0f;
        r->projection[5] = H ? 2.0f / static_cast<float>(H) : 1.0f;
    }
    int32_t result = QEL_OPENGL_RENDERER_DRAWN;
    if (w && h)
    {
        result = r->fixedFunction ? QelOpenGlRendererRenderImageToTextureV1(r, image, w, h)
                                  : QelOpenGlRendererRenderImageToTextureV2(r, image, w, h);
        // Leaves without a swap, so the cleared buffer is not presented, and gives the context up
        // so that it does not stay current on this thread.
        if (result != QEL_OPENGL_RENDERER_DRAWN)
        {
            QelOpenGlContextClearCurrent(&r->context);
            return result;
        }
        QelOpenGlRendererRenderTexturedRect(r, r->lastRectangle, w, h, H);
    }
    else if (r->lastWidth && r->lastHeight && r->textureWidth && r->textureHeight)
    {
        result = r->fixedFunction ? QelOpenGlRendererRedrawImageToTextureV1(r)
                                  : QelOpenGlRendererRedrawImageToTextureV2(r);
        if (result != QEL_OPENGL_RENDERER_DRAWN)
        {
            QelOpenGlContextClearCurrent(&r->context);
            return result;
        }
        QelOpenGlRendererRenderTexturedRect(r, r->lastRectangle, r->lastWidth, r->lastHeight, H);
    }
    if (!r->fixedFunction)
    {
        // The label code expects the colour program in use and its projection set when it starts.
        QelOpenGlContextUseProgram(&r->context, r->colorProgram);
        QelOpenGlContextUniformMatrix4fv(&r->context, r->colorProjection, 1, GL_FALSE,
                                         r->projection);
    }
    DrawLabels(r, W, H);
    QelOpenGlContextSwapBuffers(&r->context);
    // Read while the context is still current, since there is nothing to ask afterwards. The frame
    // has been swapped by then, so an error is reported but takes nothing back.
    const GLenum error = gl->GetError();
    QelOpenGlContextClearCurrent(&r->context);
    if (error == GL_NO_ERROR)
        return QEL_OPENGL_RENDERER_DRAWN;
    const char* text = QelGlPlatformGetOps()->errorString(error);
    QEL_LOG_ERROR(QelUiLogCategory_(), "OpenGL error: %s", text ? text : "");
    return QEL_OPENGL_RENDERER_GL_ERROR;
}

// The pointer is kept, not the contents, so the hooks must outlive their use; NULL brings the real
// renderer back. Change it while no renderer exists, because one made by the hooks' construct must
// also go through their destruct.
void QelOpenGlRendererSetHooksForTesting(const QelOpenGlRendererHooks* hooks)
{
    g_hooks = hooks;
}
