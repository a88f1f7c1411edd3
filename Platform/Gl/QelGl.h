// OpenGL contexts for the user interface's drawing threads, and the OpenGL
// entry points they draw with.
//
// Back ends (a QelGlOps table each, chosen at the layer's initialisation):
// - Linux (kQelGlGlxOps): GLX on the display of $DISPLAY. Every context has
//   a display connection of its own, so render threads never share the
//   connection that carries window events, and a 1x1 pbuffer that it draws
//   into until its view is attached (and for ever when it has no view);
// - stub (QelGlTesting.h): the GLX back end with a recording, scriptable
//   layer over some entry points.
//
// Entry points are reached only through QelGlGetApi(), loaded through the
// chosen back end's getProcAddress.
#ifndef QEL_PLATFORM_GL_H
#define QEL_PLATFORM_GL_H

// Prototypes for every entry point: the table below is typed from them. A
// file that includes GL/gl.h itself must include this header first.
#ifdef __gl_h_
#error "Platform/Gl/QelGl.h must come before GL/gl.h"
#endif
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <stdint.h>

#include "Platform/Window/QelWindow.h"

typedef struct QelGlContextConfig
{
    bool doubleBuffered;
    int32_t depthBits;   // 0: no depth buffer
    int32_t stencilBits; // 0: no stencil buffer
    bool multisample;    // 4 samples when the display offers them
} QelGlContextConfig;

typedef struct QelGlNativeContext QelGlNativeContext;

typedef struct QelGlOps
{
    const char* name;
    // A legacy (compatibility) context for the view, or with a NULL view for
    // drawing off screen. NULL when no configuration or context can be had.
    QelGlNativeContext* (*create)(QelNativeView view, const QelGlContextConfig* config);
    void (*destroy)(QelGlNativeContext* context);
    bool (*makeCurrent)(QelGlNativeContext* context);
    // No context is current on the calling thread any more.
    void (*clearCurrent)(QelGlNativeContext* context);
    // Drawing goes to the view from now on; true when the context has one.
    bool (*attachView)(QelGlNativeContext* context);
    // Presents the back buffer (the context is current).
    void (*swapBuffers)(QelGlNativeContext* context);
    // The view may have moved or changed size.
    void (*update)(QelGlNativeContext* context);
    // Swaps wait for this many display refreshes, where the display allows.
    void (*setSwapInterval)(QelGlNativeContext* context, int32_t interval);
    int32_t (*getSamples)(QelGlNativeContext* context);
    void* (*getProcAddress)(const char* name);
    // The utility library's orthographic projection and error texts.
    void (*ortho2D)(double left, double right, double bottom, double top);
    const char* (*errorString)(uint32_t error);
} QelGlOps;

// The Linux back end.
extern const QelGlOps kQelGlGlxOps;

// Chooses the back end (NULL: the Linux back end, also the choice when this
// is never called) and forgets the entry points loaded so far.
void QelGlPlatformInitialize(const QelGlOps* ops);
const QelGlOps* QelGlPlatformGetOps();

// Every entry point the drawing code calls.
// clang-format off
#define QEL_GL_ENTRY_POINTS(X) \
    X(GetString) X(GetIntegerv) X(GetFloatv) X(GetError) X(Enable) X(Disable) X(TexEnvi) \
    X(MatrixMode) X(LoadIdentity) X(LoadMatrixf) X(Ortho) X(Frustum) X(PushMatrix) X(PopMatrix) \
    X(MultMatrixf) X(Translated) X(Translatef) X(Scaled) X(Color4ub) X(Rectf) X(Begin) X(End) \
    X(Vertex2f) X(VertexPointer) X(TexCoordPointer) X(EnableClientState) X(DisableClientState) \
    X(DrawArrays) X(BindTexture) X(GenTextures) X(DeleteTextures) X(TexParameteri) X(TexImage2D) \
    X(TexSubImage2D) X(PixelStorei) X(GenLists) X(NewList) X(EndList) X(CallList) X(ReadPixels) \
    X(ClearColor) X(Clear) X(Viewport) X(Finish) X(Flush) X(BlendFunc) X(ActiveTexture) \
    X(GenBuffers) X(DeleteBuffers) X(BindBuffer) X(BufferData) X(BufferSubData) \
    X(GetBufferParameteriv) X(MapBuffer) X(UnmapBuffer) X(CreateShader) X(DeleteShader) \
    X(ShaderSource) X(CompileShader) X(GetShaderiv) X(GetShaderInfoLog) X(GetShaderSource) \
    X(CreateProgram) X(DeleteProgram) X(AttachShader) X(DetachShader) X(LinkProgram) \
    X(UseProgram) X(GetProgramiv) X(GetProgramInfoLog) X(BindAttribLocation) \
    X(VertexAttribPointer) X(EnableVertexAttribArray) X(DisableVertexAttribArray) \
    X(GetUniformLocation) X(Uniform1i) X(Uniform2i) X(Uniform3i) X(Uniform4i) X(Uniform1f) \
    X(Uniform2f) X(Uniform3f) X(Uniform4f) X(Uniform1iv) X(Uniform2iv) X(Uniform3iv) \
    X(Uniform4iv) X(Uniform1fv) X(Uniform2fv) X(Uniform3fv) X(Uniform4fv) X(UniformMatrix2fv) \
    X(UniformMatrix3fv) X(UniformMatrix4fv) X(GenFramebuffers) X(DeleteFramebuffers) \
    X(BindFramebuffer) X(CheckFramebufferStatus) X(GenRenderbuffers) X(DeleteRenderbuffers) \
    X(BindRenderbuffer) X(FramebufferRenderbuffer) X(RenderbufferStorage) X(ReadBuffer) \
    X(StencilFunc) X(StencilOp) X(PolygonOffset) X(DepthFunc) X(DrawElements) \
    X(BlendFuncSeparate)
// clang-format on

typedef struct QelGlApi
{
#define QEL_GL_API_MEMBER(name) decltype(&::gl##name) name;
    QEL_GL_ENTRY_POINTS(QEL_GL_API_MEMBER)
#undef QEL_GL_API_MEMBER
} QelGlApi;

// The entry points of the chosen back end, loaded on first use. A name the
// implementation does not know stays NULL.
const QelGlApi* QelGlGetApi();

#endif
