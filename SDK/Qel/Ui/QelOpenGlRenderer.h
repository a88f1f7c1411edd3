#pragma once
// The OpenGL renderer of a window: created by the window's render thread on
// its first draw and called once per picture. It uploads the YUV 4:2:0
// picture and converts it on the GPU (OpenGL 2.0 shaders, with optional
// sharpening and dithering) or on the CPU (fixed-function OpenGL 1.x), draws
// it into the image rectangle over the background colour, draws the
// window's labels on top and presents the frame.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelRectangle.h"
#include "SDK/Qel/Utils/QelVector.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"
#include "QelOpenGlContext.h"
#include "QelOpenGlFont.h"

struct QelWindow;
struct QelLabel;

// One program converting YUV to RGB (variant bit 0 sharpens, bit 1 dithers).
struct QelOpenGlRendererYuvProgram
{
    GLuint program;
    uint8_t uniformsInitialised;
    GLint projection;
    GLint dx;
    GLint dy;
    GLint sharpenWeight;
    GLint ditherWeight;
};

// A label's background image as a texture; the scales are the fraction of
// the texture that the image covers.
struct QelOpenGlRendererLabelTex
{
    GLuint texture;
    double scaleX;
    double scaleY;
};

struct QelOpenGlRenderer
{
    QelWindow* window;
    QelOpenGlContext context;
    QelVector_QelVoidPtr fonts;         // QelOpenGlFont*, one per font used by labels
    QelVector_QelVoidPtr labelTextures; // QelOpenGlRendererLabelTex*
    uint32_t textureWidth;
    uint32_t textureHeight;
    QelAllocator* allocator;
    uint8_t fixedFunction; // OpenGL below 2.0: CPU conversion

    // OpenGL 1.x
    uint32_t pictureWidth;
    uint32_t pictureHeight;
    GLuint rgbaTexture;
    uint8_t* conversionBuffer;
    size_t conversionBufferSize;

    // OpenGL 2.0
    GLuint textureVertexShader;
    GLuint yuvFragmentShaders[4];
    GLuint rgbaFragmentShader;
    GLuint colorVertexShader;
    GLuint colorFragmentShader;
    QelOpenGlRendererYuvProgram yuvPrograms[4];
    GLuint rgbaProgram;
    GLint rgbaProjection;
    GLint rgbaTextureSampler;
    GLuint colorProgram;
    GLint colorProjection;
    GLint colorModelView;
    GLint colorColor;
    GLuint textures[3]; // Y, U, V
    GLuint noiseTexture;
    GLuint quadBuffer;
    GLuint noiseBuffer;
    float projection[16]; // column order
    float modelView[16];

    // What a redraw without a picture repeats.
    uint32_t lastWidth;
    uint32_t lastHeight;
    float lastRectangle[4]; // left, top, right, bottom
};

// Draw results.
#define QEL_OPENGL_RENDERER_DRAWN 1
#define QEL_OPENGL_RENDERER_NO_TEXTURE 3
#define QEL_OPENGL_RENDERER_GL_ERROR 5
#define QEL_OPENGL_RENDERER_NOT_CURRENT 6

// NULL when the renderer cannot be set up for the window.
QelOpenGlRenderer* QelOpenGlRendererConstruct(QelOpenGlRenderer* renderer, QelWindow* window,
                                              QelAllocator* allocator);
void QelOpenGlRendererDestruct(QelOpenGlRenderer* renderer);
// Draws the picture into the image rectangle (client coordinates, top-left
// origin); NULL repeats the last picture, an empty (0 x 0) one clears the
// window to its background colour.
int32_t QelOpenGlRendererRenderImage(QelOpenGlRenderer* renderer, const QelYuv420Image* image,
                                     const QelRectangle* rectangle);
// The fixed-function upload: converts the picture to RGBA on the CPU into
// the renderer's power-of-two texture. The context is current.
int32_t QelOpenGlRendererRenderImageToTextureV1(QelOpenGlRenderer* renderer,
                                                const QelYuv420Image* image, uint32_t width,
                                                uint32_t height);
// Draws the bound picture texture(s) into the rectangle.
void QelOpenGlRendererRenderTexturedRect(QelOpenGlRenderer* renderer, const float rectangle[4],
                                         uint32_t width, uint32_t height, int32_t clientHeight);
// One textured quad through the current program; (x0, y0) bottom-left.
void QelOpenGlRendererRenderTexturedRectV2_(QelOpenGlRenderer* renderer, float x0, float x1,
                                            float y0, float y1, float s, float t);
// The glyph cache of the font (the same font object gives the same cache);
// NULL when it cannot be made.
QelOpenGlFont* QelOpenGlRendererGetFont(QelOpenGlRenderer* renderer, const QelFont* font);
// Creates and binds a texture of the label's background image.
QelOpenGlRendererLabelTex* QelOpenGlRendererLabelTexConstruct(QelOpenGlRendererLabelTex* texture,
                                                              const QelLabel* label,
                                                              QelOpenGlContext* context);
