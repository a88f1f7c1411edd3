#pragma once
// The drawing back ends of a scene: the scene graph draws only through the
// 20 operations of a QelOpenGlSceneOps table, served either by the OpenGL 1.1
// kind (fixed function, client arrays, OpenGL's matrix stack) or by the
// OpenGL 2.0 kind (four shader programs, a matrix stack of its own kept in
// uniforms, one vertex buffer). All operations run on the drawing thread
// with the context current and the back-end lock held.
#include <cstdint>

#include "QelOpenGlContext.h"
#include "QelOpenGlFont.h"
#include "QelScene.h"
#include "QelShape.h"
#include "QelTransformationMatrix.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelUintVector.h"
#include "SDK/Qel/Utils/QelVector.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"

#define QEL_OPENGL_SCENE_STACK_SIZE 32

// Texture kinds.
enum
{
    QEL_OPENGL_SCENE_TEXTURE_NONE = 0,
    QEL_OPENGL_SCENE_TEXTURE_CONVERTED_YUV = 1, // converted on the CPU to RGBA (1.1 kind)
    QEL_OPENGL_SCENE_TEXTURE_RGBA = 2,
    QEL_OPENGL_SCENE_TEXTURE_PLANAR_YUV = 3, // three luminance planes (2.0 kind)
    // Cropped, scaled and converted on the CPU to the window pixels it
    // covers, BGRA, drawn one texel to a pixel (2.0 kind on a software
    // rasterizer).
    QEL_OPENGL_SCENE_TEXTURE_PIXEL_SIZED = 4,
};

// The texture state of one video screen: the screen owns it, the back end
// fills it.
struct QelOpenGlSceneTexture
{
    uint32_t textureWidth;
    uint32_t textureHeight;
    uint32_t imageWidth;
    uint32_t imageHeight;
    uint32_t kind;
    GLenum pixelFormat;
    uint32_t textureCount;
    GLuint textures[3];
    uint32_t pixelBufferCount;
    GLuint pixelBuffers[6]; // two per plane
    uint32_t pixelBufferIndex;
    uint8_t* conversionBuffer;
    size_t conversionBufferSize;
    QelAllocator* allocator;
};

QelOpenGlSceneTexture* QelOpenGlSceneTextureConstruct(QelOpenGlSceneTexture* texture,
                                                      QelAllocator* allocator);
// Frees the conversion buffer; the OpenGL names go to the back end's delete
// lists (QelOpenGlSceneReleaseTexture_) first.
void QelOpenGlSceneTextureDestruct(QelOpenGlSceneTexture* texture);

struct QelOpenGlScene;

struct QelOpenGlSceneOps
{
    bool (*InitContext)(QelOpenGlScene* b);
    void (*InitFrame)(QelOpenGlScene* b);
    void (*PushMatrix)(QelOpenGlScene* b);
    void (*PopMatrix)(QelOpenGlScene* b);
    void (*PushAndMultMatrix)(QelOpenGlScene* b, const QelTransformationMatrix* m);
    void (*Translate)(QelOpenGlScene* b, double x, double y, double z);
    void (*Scale)(QelOpenGlScene* b, double x, double y, double z);
    void (*SetColorAndAlpha)(QelOpenGlScene* b, const uint8_t rgb[3], uint8_t alpha);
    void (*EnableLighting)(QelOpenGlScene* b);
    void (*DisableLighting)(QelOpenGlScene* b);
    void (*DrawRect)(QelOpenGlScene* b, float x0, float y0, float x1, float y1);
    // Corners in fan order: (x0,y0) (x1,y0) (x1,y1) (x0,y1).
    void (*DrawSmoothShadedRect)(QelOpenGlScene* b, const uint8_t colors[4][3],
                                 const uint8_t alphas[4], float x0, float y0, float x1, float y1);
    void (*LoadVertexData)(QelOpenGlScene* b, const float* pairs, uint32_t bytes);
    void (*UnloadVertexData)(QelOpenGlScene* b);
    void (*LoadYuvTexture)(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,
                           const QelYuv420Image* image);
    void (*LoadRgbaTexture)(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,
                            const QelVideoFrame* frame);
    void (*DrawTexturedShape)(QelOpenGlScene* b, QelOpenGlSceneTexture* texture, QelShape* shape,
                              const QelTransformationMatrix* texMatrix);
    void (*JitterScene)(QelOpenGlScene* b, double dx, double dy);
    void (*DrawText)(QelOpenGlScene* b, const uint16_t* text, QelOpenGlFont* font);
    void (*Delete)(QelOpenGlScene* b, QelAllocator* allocator);
};

extern const QelOpenGlSceneOps kQelOpenGlSceneV1Ops;
extern const QelOpenGlSceneOps kQelOpenGlSceneV2Ops;

struct QelOpenGlScene
{
    const QelOpenGlSceneOps* ops;
    QelOpenGlContext context;
    QelVector_QelUint texturesToDelete;
    QelVector_QelUint buffersToDelete;
    QelMutex deleteListLock;        // innermost lock: nothing else is taken under it
    QelVector_QelVoidPtr fontCache; // QelOpenGlFont*, one per distinct font
    QelMutex lock;
    bool usePixelBuffers;
    bool initialised;
    bool offScreen;
    QelScene* scene;
    QelAllocator* allocator;
    // The 1.1 kind's projection of the current frame, for JitterScene.
    QelSceneView_ frameView;
    // Pictures are better scaled and converted on the CPU to the pixels
    // they cover (QelOpenGlSceneLoadPixelSizedYuvTexture_): a software
    // rasterizer spends far more on a filtering YUV shader than our own
    // kernels do. Set by the 2.0 kind's InitContext.
    bool picturesAtPixelSize;
};

struct QelSceneProgram
{
    GLuint program;
    GLint matrixStack[QEL_OPENGL_SCENE_STACK_SIZE];
    GLint stackIndex;
};

struct QelOpenGlScene2
{
    QelOpenGlScene base;
    QelSceneProgram flat;
    GLint jitter;
    GLint color;
    QelSceneProgram smooth;
    QelSceneProgram yuv;
    QelSceneProgram rgba;
    GLint yuvTexMatrix;
    GLint rgbaTexMatrix;
    QelTransformationMatrix matrixStack[QEL_OPENGL_SCENE_STACK_SIZE];
    int32_t stackIndex;
    GLuint vertexBuffer;
    GLint viewport[4]; // the frame's, read by InitFrame
};

// b has room for the kind of the table (QelOpenGlScene for the 1.1 table,
// QelOpenGlScene2 for the 2.0 table). NULL when the context cannot be made,
// its version is below minimum major.minor, or the lock cannot be created.
QelOpenGlScene* QelOpenGlSceneConstruct(QelOpenGlScene* b, const QelOpenGlSceneOps* table,
                                        uint32_t minimumMajor, uint32_t minimumMinor,
                                        QelScene* scene, QelNativeView window, uint32_t width,
                                        uint32_t height, const QelSceneRendererProperties* props,
                                        QelAllocator* allocator);
void QelOpenGlSceneDestruct(QelOpenGlScene* b);

// The 20 operations of each kind.
#define QEL_OPENGL_SCENE_DECLARE_KIND(K)                                                           \
    bool QelOpenGlScene##K##InitContext(QelOpenGlScene* b);                                        \
    void QelOpenGlScene##K##InitFrame(QelOpenGlScene* b);                                          \
    void QelOpenGlScene##K##PushMatrix(QelOpenGlScene* b);                                         \
    void QelOpenGlScene##K##PopMatrix(QelOpenGlScene* b);                                          \
    void QelOpenGlScene##K##PushAndMultMatrix(QelOpenGlScene* b,                                   \
                                              const QelTransformationMatrix* m);                   \
    void QelOpenGlScene##K##Translate(QelOpenGlScene* b, double x, double y, double z);            \
    void QelOpenGlScene##K##Scale(QelOpenGlScene* b, double x, double y, double z);                \
    void QelOpenGlScene##K##SetColorAndAlpha(QelOpenGlScene* b, const uint8_t rgb[3],              \
                                             uint8_t alpha);                                       \
    void QelOpenGlScene##K##EnableLighting(QelOpenGlScene* b);                                     \
    void QelOpenGlScene##K##DisableLighting(QelOpenGlScene* b);                                    \
    void QelOpenGlScene##K##DrawRect(QelOpenGlScene* b, float x0, float y0, float x1, float y1);   \
    void QelOpenGlScene##K##DrawSmoothShadedRect(QelOpenGlScene* b, const uint8_t colors[4][3],    \
                                                 const uint8_t alphas[4], float x0, float y0,      \
                                                 float x1, float y1);                              \
    void QelOpenGlScene##K##LoadVertexData(QelOpenGlScene* b, const float* pairs, uint32_t bytes); \
    void QelOpenGlScene##K##UnloadVertexData(QelOpenGlScene* b);                                   \
    void QelOpenGlScene##K##LoadYuvTexture(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,      \
                                           const QelYuv420Image* image);                           \
    void QelOpenGlScene##K##LoadRgbaTexture(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,     \
                                            const QelVideoFrame* frame);                           \
    void QelOpenGlScene##K##DrawTexturedShape(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,   \
                                              QelShape* shape,                                     \
                                              const QelTransformationMatrix* texMatrix);           \
    void QelOpenGlScene##K##JitterScene(QelOpenGlScene* b, double dx, double dy);                  \
    void QelOpenGlScene##K##DrawText(QelOpenGlScene* b, const uint16_t* text,                      \
                                     QelOpenGlFont* font);                                         \
    void QelOpenGlScene##K##Delete(QelOpenGlScene* b, QelAllocator* allocator);
QEL_OPENGL_SCENE_DECLARE_KIND(V1)
QEL_OPENGL_SCENE_DECLARE_KIND(V2)

// Shared helpers of the two kinds.
void QelOpenGlSceneLoadRgbaTexture_(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,
                                    const QelVideoFrame* videoFrame);
bool UpdateTex_(QelOpenGlScene* b, QelOpenGlSceneTexture* texture, uint32_t kind,
                uint32_t imageWidth, uint32_t imageHeight, uint32_t rowWidth, bool* kindChanged,
                bool* reallocate);
void LoadTex_(QelOpenGlContext* context, QelOpenGlSceneTexture* texture, uint32_t plane,
              bool kindChanged, bool reallocate, uint32_t width, uint32_t height,
              bool throughPixelBuffers, const void* bytes, size_t length);
bool QelSceneProgramBuild(QelOpenGlContext* context, QelSceneProgram* program, GLuint vertex,
                          GLuint fragment, bool texCoord, bool color);

// The rectangle (x0, y0)-(x1, y1) of the current coordinates in window
// pixels {left, bottom, right, top}, when the current transformation maps it
// upright and unmirrored onto the window (2.0 kind only); false otherwise.
bool QelOpenGlSceneWindowRect_(QelOpenGlScene* b, double x0, double y0, double x1, double y1,
                               double window[4]);
// The crop {x, y, width, height} of the picture (even numbers inside it)
// scaled to width x height (at least 2 x 2), converted to BGRA and loaded as
// a pixel-sized texture: imageWidth x imageHeight is width x height, the
// texture's size is that rounded up to even numbers. False, the texture as
// it was, when the crop is not inside the picture or there is no memory.
bool QelOpenGlSceneLoadPixelSizedYuvTexture_(QelOpenGlScene* b, QelOpenGlSceneTexture* texture,
                                             const QelYuv420Image* image, const uint32_t crop[4],
                                             uint32_t width, uint32_t height);

// The font cache entry for a font (made on first use; NULL when it cannot be).
QelOpenGlFont* QelOpenGlSceneGetFont_(QelOpenGlScene* b, const QelFont* font);
// Names queued from any thread (a screen detaching), deleted by the next
// frame on the drawing thread.
void QelOpenGlSceneReleaseTexture_(QelOpenGlScene* b, QelOpenGlSceneTexture* texture);
void QelOpenGlSceneDeleteQueuedNames_(QelOpenGlScene* b);
